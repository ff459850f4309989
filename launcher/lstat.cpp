// The launcher's status record and DoStat, the one routine that changes it
// and the event tables beside it.
#include <cstring>
#include <ctime>

#include "launchsvc.h"
#include "lstat.h"
#include "vesputil.h"

extern "C" {

LauncherStatusRecord vespStat;
pthread_mutex_t gmtStatus = PTHREAD_MUTEX_INITIALIZER;
int gnStopSocThreadsNow = 0;

}  // extern "C"

namespace {

// Every word is written atomically: words 5 and 16 have lock-free readers,
// and one rule for all words keeps it so.
uint32_t Word(unsigned w) { return __atomic_load_n(&vespStat.dwWord[w], __ATOMIC_RELAXED); }
void SetWord(unsigned w, uint32_t value) { __atomic_store_n(&vespStat.dwWord[w], value, __ATOMIC_RELEASE); }
void AddWord(unsigned w, uint32_t value) { SetWord(w, Word(w) + value); }  // 32-bit wrap-around

bool FinalStop() {
  return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1 &&
         __atomic_load_n(&gnStopSocThreadsNow, __ATOMIC_ACQUIRE) == 1;
}

void Reset() {
  for (unsigned w = 0; w < STAT_WORDS; ++w)
    if (w != STAT_WORD_UP_TIME) SetWord(w, 0);
  SetWord(STAT_WORD_LENGTH, sizeof(LauncherStatusRecord));
  SetWord(STAT_WORD_COUNT, 1);
  SetWord(STAT_WORD_STATE, STAT_STATE_STARTING);
  SetWord(STAT_WORD_START_TIME, static_cast<uint32_t>(time(nullptr)));
}

void Apply(uint32_t kind, uint32_t value, void* context) {
  uint32_t length = 0, count = 0;
  switch (kind) {
    case STAT_RESET:
      Reset();
      break;
    case STAT_MAP_STARTED:
      AddWord(STAT_WORD_MAPS_STARTED, 1);
      AddWord(STAT_WORD_MAPS_RUNNING, 1);
      // The routine takes a slot with value 1 and frees one with value 0.
      if (value == 1) DoEventRunningMaps(context, value, 1, &length, &count);
      break;
    case STAT_MAP_ENDED:
      AddWord(STAT_WORD_MAPS_RUNNING, static_cast<uint32_t>(-1));
      if (value == 0) DoEventRunningMaps(context, value, 1, &length, &count);
      break;
    case STAT_MAP_FAILED:
      AddWord(STAT_WORD_MAPS_FAILED, 1);
      AddWord(STAT_WORD_FAILURE_SECONDS, value);
      DoEventFailures(context, value, 1, &length, &count);
      break;
    case STAT_MAP_SUCCEEDED:
      AddWord(STAT_WORD_SUCCESS_SECONDS, value);
      break;
    case STAT_PENDING_STARTS:
      AddWord(STAT_WORD_PENDING_STARTS, value);
      if (static_cast<int32_t>(Word(STAT_WORD_PENDING_STARTS)) > static_cast<int32_t>(Word(STAT_WORD_PENDING_HIGHEST)))
        SetWord(STAT_WORD_PENDING_HIGHEST, Word(STAT_WORD_PENDING_STARTS));
      DoEventInitPending(context, value, 1, &length, &count);
      break;
    case STAT_WATCH_COUNT:
      SetWord(STAT_WORD_WATCHES, value);
      DoEventWatches(context, value, 1, &length, &count);
      break;
    case STAT_WATCHED_DIRS:
      SetWord(STAT_WORD_WATCHED_DIRS, value);
      DoEventWatchDirs(context, value, 1, &length, &count);
      break;
    case STAT_HIGHEST_PENDING:
      SetWord(STAT_WORD_PENDING_HIGHEST, value);
      break;
    case STAT_EXIT:
      AddWord(STAT_WORD_EXITS, 1);
      DoEventExits(context, value, 1, &length, &count);
      break;
    case STAT_MAPS_STARTING:
      AddWord(STAT_WORD_MAPS_STARTING, value);
      break;
    case STAT_LAUNCHER_STATE: {
      SendStateChange(value);
      SetWord(STAT_WORD_STATE, value);
      if (value == STAT_STATE_ERROR) {
        // The error record (tpDebug): the error kind where a run keeps its
        // run-entry id, the errno where it keeps its warning mask.
        const auto* error = static_cast<const THREADPARAM*>(context);
        SetWord(STAT_WORD_ERROR_KIND, error != nullptr ? static_cast<uint32_t>(error->qwRunEntry) : 0);
        SetWord(STAT_WORD_ERROR_ERRNO, error != nullptr ? error->dwWarningMask : 0);
      }
      break;
    }
    case STAT_FUNCTION_FAILURE:
      AddWord(STAT_WORD_FUNCTION_FAILURES, 1);
      DoEventFunctionFailures(context, value, 1, &length, &count);
      break;
    default:  // 6 (card opened or closed), 12 and above 14: nothing
      break;
  }
}

}  // namespace

extern "C" {

int DoStat(uint32_t dwKind, uint32_t dwValue, void* pContext) {
  if (FinalStop()) return 0;
  pthread_mutex_lock(&gmtStatus);
  // Once the tables are released the launcher is in its final stop.
  int applied = gbEventLogFreed ? 0 : 1;
  if (applied) Apply(dwKind & 0xffff, dwValue, pContext);
  pthread_mutex_unlock(&gmtStatus);
  return applied;
}

void GetCPUandMemUsage(LauncherStatusRecord* pRecord) {
  if (pRecord == nullptr) return;
  __atomic_store_n(&pRecord->dwWord[STAT_WORD_CPU], 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&pRecord->dwWord[STAT_WORD_MEMORY], 0u, __ATOMIC_RELEASE);
}

}  // extern "C"

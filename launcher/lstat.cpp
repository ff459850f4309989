// The launcher's status record and the one routine that changes it.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "launchsvc.h"
#include "success.h"
#include "vesputil.h"

extern "C" {

LauncherStatusRecord vespStat;
pthread_mutex_t gmtStatus = PTHREAD_MUTEX_INITIALIZER;
int gnStopSocThreadsNow = 0;
FunctionFailureRecord* pffi = nullptr;
uint32_t pffiCnt = 0;

}  // extern "C"

namespace {

// Appends a copy of the run's failure record (entry 0 is never used).
void AddFunctionFailure(const THREADPARAM* run) {
  if (run == nullptr || run->pFunctionFailure == nullptr) return;
  uint32_t count = pffiCnt == 0 ? 1 : pffiCnt;
  void* grown = realloc(pffi, (static_cast<size_t>(count) + 1) * sizeof(FunctionFailureRecord));
  if (grown == nullptr) {
    QZLogMsg(4122, "function status failures", static_cast<uint32_t>(-1), "eventlog", __LINE__);
    return;
  }
  pffi = static_cast<FunctionFailureRecord*>(grown);
  if (pffiCnt == 0) memset(&pffi[0], 0, sizeof(pffi[0]));
  memcpy(&pffi[count], run->pFunctionFailure, sizeof(FunctionFailureRecord));
  pffi[count].wStored = 1;
  pffiCnt = count + 1;
}

}  // namespace

extern "C" {

int DoStat(uint32_t dwKind, uint32_t dwValue, void* pContext) {
  if (__atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1 &&
      __atomic_load_n(&gnStopSocThreadsNow, __ATOMIC_ACQUIRE) == 1)
    return 0;
  pthread_mutex_lock(&gmtStatus);
  switch (dwKind & 0xffff) {
    case STAT_RESET: {
      uint32_t state = STAT_STATE_STARTING;
      uint32_t upTime = vespStat.dwWord[3];
      memset(&vespStat, 0, sizeof(vespStat));
      vespStat.dwWord[0] = sizeof(vespStat);
      vespStat.dwWord[2] = 1;
      vespStat.dwWord[3] = upTime;
      vespStat.dwWord[9] = static_cast<uint32_t>(time(nullptr));
      vespStat.dwWord[STAT_WORD_STATE] = state;
      break;
    }
    case STAT_WATCH_COUNT:
      vespStat.dwWord[12] = dwValue;
      break;
    case STAT_WATCHED_DIRS:
      vespStat.dwWord[13] = dwValue;
      break;
    case STAT_LAUNCHER_STATE:
      vespStat.dwWord[STAT_WORD_STATE] = dwValue;
      break;
    case STAT_FUNCTION_FAILURE:
      vespStat.dwWord[STAT_WORD_FUNCTION_FAILURES] += 1;
      AddFunctionFailure(static_cast<const THREADPARAM*>(pContext));
      break;
    default:  // kind 6 (card wait) changes nothing
      break;
  }
  pthread_mutex_unlock(&gmtStatus);
  return 1;
}

}  // extern "C"

// The map-thread pool: the slots of the workers, the hand-over of a run to
// an idle worker or a new one, the return of a slot, and the report of a run
// whose set-up failed before the engine ran.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cardrunstate.h"
#include "launcher.h"
#include "launchsvc.h"
#include "lnchreport.h"
#include "mapthread.h"
#include "pending.h"
#include "platform/rmclient.h"
#include "runvespex.h"
#include "vespfile.h"
#include "vesputil.h"
#include "watch.h"

extern "C" {

MapThreadSlot* pmapThread = nullptr;
uint32_t nmapThreadCnt = 0;
uint32_t nmapThreadMax = 0;
THREADPARAM tpDebug;

}  // extern "C"

namespace {

constexpr const char* kSource = "es_misc";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);
constexpr uint64_t kWorkerFlags = 6;
constexpr uint32_t kStackFactor = 4;
constexpr long kStartedPollMs = 2;
constexpr long kSimulatedRunMs = 200;

bool Stopping() { return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1; }

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void Lock() { ezrCriticalSectionEnter(&csMapThread); }
void Unlock() { ezrCriticalSectionLeave(&csMapThread); }

void RaiseThreadNo() {
  EnterCriticalSection(&gmtThreadCount);
  __atomic_add_fetch(&gnThreadNo, 1, __ATOMIC_ACQ_REL);
  LeaveCriticalSection(&gmtThreadCount);
}

// Gives the run to a slot and wakes its worker; the pool lock is held.
void Assign(MapThreadSlot& slot, THREADPARAM* run) {
  slot.bBusy = 1;
  slot.pParam = run;
  RaiseThreadNo();
  ezrEventSet(slot.hEvent);
}

// The default stack size of a new thread, or 0 when it cannot be read.
size_t DefaultStackSize() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attributes, &size) != 0) size = 0;
  pthread_attr_destroy(&attributes);
  return size;
}

// Makes room for one more slot; false when the array cannot be made or grown.
bool Reserve() {
  if (pmapThread == nullptr) {
    pmapThread = static_cast<MapThreadSlot*>(calloc(MAPTHREAD_FIRST_SLOTS, sizeof(MapThreadSlot)));
    if (pmapThread == nullptr) return false;
    nmapThreadMax = MAPTHREAD_FIRST_SLOTS;
  }
  if (nmapThreadCnt + 1 == nmapThreadMax) {
    size_t slots = static_cast<size_t>(nmapThreadMax) + MAPTHREAD_GROWTH;
    auto* grown = static_cast<MapThreadSlot*>(realloc(pmapThread, slots * sizeof(MapThreadSlot)));
    if (grown == nullptr) return false;
    memset(grown + nmapThreadMax, 0, MAPTHREAD_GROWTH * sizeof(MapThreadSlot));
    pmapThread = grown;
    nmapThreadMax += MAPTHREAD_GROWTH;
  }
  return true;
}

// Creates the worker of the next slot and hands it the run; the pool lock
// is held. A slot counts as made only once its worker runs: a slot without
// a worker would take runs that nobody ends.
bool StartWorker(THREADPARAM* run, size_t stackSize) {
  uint32_t index = nmapThreadCnt;
  MapThreadSlot* slot = &pmapThread[index];
  memset(slot, 0, sizeof(*slot));
  slot->hEvent = ezrEventCreate(nullptr, 0, 0, nullptr);
  if (slot->hEvent == nullptr) return false;
  slot->dwIndex = index;
  slot->bStarted = 0;
  EzrThreadAttributes attributes;
  memset(&attributes, 0, sizeof(attributes));
  attributes.qwReserved8 = 0;
  attributes.dwStackSize = static_cast<uint32_t>(stackSize * kStackFactor);
  if (ezrThreadCreate(VesperanThread, &slot->qwThreadId, kWorkerFlags, &attributes, slot) != 0) {
    ezrEventDestroy(slot->hEvent);
    memset(slot, 0, sizeof(*slot));
    return false;
  }
  nmapThreadCnt = index + 1;
  run->qwThreadId = slot->qwThreadId;
  char text[64];
  snprintf(text, sizeof(text), "created mappingthread %x", static_cast<uint32_t>(slot->qwThreadId));
  QZLogMsg(1125, text, kNoInstance, kSource, __LINE__);
  // The worker sets bStarted without the lock, which this thread holds so
  // that the array cannot move while the worker copies its slot.
  while (__atomic_load_n(&slot->bStarted, __ATOMIC_ACQUIRE) == 0) SleepMs(kStartedPollMs);
  Assign(*slot, run);
  return true;
}

// Frees a run record the pool or a dispatcher owns, with its card array.
void FreeRun(THREADPARAM* run) {
  if (run == nullptr) return;
  if (run->bCardsAllocated) FreeThreadParam(run);
  free(run);
}

// Releases what a run's map-run record holds, then the record itself.
void FreeMapRunRecord(THREADPARAM* run) {
  MAPSTORUN* map = run->pMapRun;
  if (map == nullptr) return;
  if (map->pCardState != nullptr)
    for (uint32_t i = 0; i < map->opts.dwCardCount; ++i) {
      free(map->pCardState[i].pszText);
      free(map->pCardState[i].pDBInfo);
    }
  if (map->pEcho != nullptr)
    for (uint32_t i = 0; i < map->nEchoCount; ++i)
      if (!map->pEcho[i].bNotOwned) free(map->pEcho[i].pData);
  free(map->pEcho);
  FreeMaskedAliasesCommandLines(map);
  free(map->opts.pCardInfo);
  free(map->pdwPending);
  free(map->pCardState);
  vespReleaseShadow(map->pszAuditShadow);
  free(map->pszAuditShadow);
  free(map);
  run->pMapRun = nullptr;
}

}  // namespace

extern "C" {

int CallMappingThread(THREADPARAM* run, int slot) {
  if (slot != -1) {
    THREADPARAM* done = nullptr;
    Lock();
    if (slot >= 0 && static_cast<uint32_t>(slot) < nmapThreadCnt) {
      MapThreadSlot& s = pmapThread[slot];
      done = s.pParam;
      s.pParam = nullptr;
      s.bBusy = 0;
    }
    Unlock();
    FreeRun(done);
    return 1;
  }
  if (run == nullptr) return MAPTHREAD_FAILED;

  Lock();
  size_t stackSize = DefaultStackSize();
  if (stackSize == 0 || (pmapThread == nullptr && !Reserve())) {
    Unlock();
    return MAPTHREAD_FAILED;
  }
  for (uint32_t i = 0; i < nmapThreadCnt; ++i) {
    MapThreadSlot& s = pmapThread[i];
    if (s.bBusy) continue;
    run->qwThreadId = s.qwThreadId;
    Assign(s, run);
    Unlock();
    QZLogMsg(1126, "", kNoInstance, kSource, __LINE__);
    return MAPTHREAD_HANDED;
  }
  // A stopping launcher starts no worker: the run is not counted.
  if (Stopping()) {
    Unlock();
    return MAPTHREAD_REFUSED;
  }
  if (!Reserve() || !StartWorker(run, stackSize)) {
    Unlock();
    return MAPTHREAD_FAILED;
  }
  Unlock();
  return MAPTHREAD_HANDED;
}

THREADPARAM* MapThreadSlotRun(uint32_t dwSlot) {
  THREADPARAM* run = nullptr;
  Lock();
  if (dwSlot < nmapThreadCnt) run = pmapThread[dwSlot].pParam;
  Unlock();
  return run;
}

void LowerThreadNo(void) {
  EnterCriticalSection(&gmtThreadCount);
  __atomic_sub_fetch(&gnThreadNo, 1, __ATOMIC_ACQ_REL);
  LeaveCriticalSection(&gmtThreadCount);
}

void WakeMapThreads(void) {
  Lock();
  // A busy slot keeps its run: its worker returns the slot, which frees the
  // run, and then finds the stop flag.
  for (uint32_t i = 0; i < nmapThreadCnt; ++i) {
    if (!pmapThread[i].bBusy) pmapThread[i].pParam = nullptr;
    ezrEventSet(pmapThread[i].hEvent);
  }
  Unlock();
}

void SimulateMapRun(THREADPARAM* run, uint16_t code) {
  if (run == nullptr) return;
  // 1. The pending entries of its inputs go.
  if (run->pIO != nullptr && run->bCardsAllocated)
    for (uint16_t i = 0; i < run->wInputs; ++i) {
      THREADIO& io = run->pIO[i];
      if (!io.bRegistered) continue;
      RMRemovePendingEntry(hpt, io.qwPendingId, static_cast<uint32_t>(gpidNo));
      io.bRegistered = 0;
    }
  // 2. and 3. The run record made so far goes; a placeholder with one card
  // numbered 65535 stands in for it while the run is reported.
  FreeMapRunRecord(run);
  CARDINFO card;
  memset(&card, 0, sizeof(card));
  card.wCardNumber = SIMRUN_PLACEHOLDER_CARD;
  auto* placeholder = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  if (placeholder != nullptr) {
    placeholder->pThreadParam = run;
    placeholder->hAudit = -1;
    placeholder->opts.hAudit = -1;
    placeholder->opts.pCardInfo = &card;
    placeholder->opts.dwCardCount = 1;
    if (run->pszMapPath != nullptr)
      snprintf(placeholder->szMapPath, sizeof(placeholder->szMapPath), "%s", run->pszMapPath);
  }
  run->pMapRun = placeholder;
  const char* mapPath = run->pszMapPath != nullptr ? run->pszMapPath : "";

  // 4. and 5.
  DoStat(STAT_MAP_STARTED, 1, run);
  run->tStart = static_cast<int64_t>(time(nullptr));
  DoMonitor(run, 1);
  run->wReturnCode = code;
  SleepMs(kSimulatedRunMs);
  QZLogMsg(4110, mapPath, run->dwInstance, kSource, __LINE__);
  DoStat(STAT_MAP_ENDED, 0, run);
  int64_t seconds = static_cast<int64_t>(time(nullptr)) - run->tStart;
  DoStat(STAT_MAP_FAILED, static_cast<uint32_t>(seconds < 0 ? 0 : seconds), run);
  LLogWarningsAndErrors(run, 0, 1, code);

  // 6.
  if (se.ppet != nullptr && run->dwWatch < se.dwCount && run->dwWatch < MAX_WATCHES) {
    TIMETORUN& t = ttr[run->dwWatch];
    EnterCriticalSection(&t.runLock);
    if (t.dwLiveRuns != 0) t.dwLiveRuns -= 1;
    __atomic_store_n(&t.bRunActive, 0u, __ATOMIC_RELEASE);
    LeaveCriticalSection(&t.runLock);
  }
  DoMonitor(run, 0);
  run->pMapRun = nullptr;
  free(placeholder);
  if (run->bCardsAllocated) FreeThreadParam(run);
  if (run->bHeapEntry) free(run);
}

}  // extern "C"

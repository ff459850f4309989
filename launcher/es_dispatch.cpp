// The two dispatchers of the worker pool: the pending dispatcher, which
// visits the watches' pending queues in turn and hands the first ready entry
// of a watch to the pool, and the timer thread, which fires the watches
// whose time trigger is due.
#include <pthread.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "launcher.h"
#include "launchsvc.h"
#include "mapthread.h"
#include "pending.h"
#include "triggers.h"
#include "vesputil.h"
#include "watch.h"

namespace {

constexpr const char* kSource = "es_misc";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);
constexpr long kDispatcherStartPollMs = 5;
constexpr long kTimerStartPollMs = 50;
constexpr long kTimerFirstSleepMs = 2000;
constexpr long kTimerStepMs = 100;
constexpr uint32_t kIdlePassesPerSleep = 51;
constexpr const char kExpiredName[] = "(expired)";
constexpr const char kHandOverFailed[] = "Error: VespTimerProc(); In Creating Delvorin Thread.";

// Guards tpDebug from its filling to the state change that reads it.
pthread_mutex_t gmtStateError = PTHREAD_MUTEX_INITIALIZER;

template <typename T>
T Load(const T* value) {
  return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}
template <typename T>
void Store(T* value, T v) {
  __atomic_store_n(value, v, __ATOMIC_RELEASE);
}

bool Stopping() { return Load(&gnStopLauncher) == 1; }

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void Log(uint32_t message, const char* text, int line) { QZLogMsg(message, text, kNoInstance, kSource, line); }

void Debug(int line, int err, const char* message) {
  fnDoDebug(kSource, line, err, message, nullptr, VESP_DEBUG_INFO);
}

EVENT_TRIGGER* WatchRecord(uint32_t watch) {
  if (se.ppet == nullptr || *se.ppet == nullptr || watch >= se.dwCount || watch >= MAX_WATCHES) return nullptr;
  return &(*se.ppet)[watch];
}

void LowerAdminThreads() {
  EnterCriticalSection(&gmtThreadCount);
  __atomic_sub_fetch(&gnAdminThreadNo, 1, __ATOMIC_ACQ_REL);
  LeaveCriticalSection(&gmtThreadCount);
}


// The capacity test; the caller holds the watch's run lock.
bool HasCapacityLocked(uint32_t watch, const EVENT_TRIGGER& et) {
  const TIMETORUN& t = ttr[watch];
  int64_t running = static_cast<int64_t>(t.dwLiveRuns) - static_cast<int64_t>(Load(&t.dwPending));
  if (et.wMaxRuns != 0) return running < static_cast<int64_t>(et.wMaxRuns);
  return static_cast<int64_t>(Load(&gnThreadNo)) < static_cast<int64_t>(gnMaxThreads) &&
         running < static_cast<int64_t>(gnWatchMaxThreads);
}

enum class Claim { kClaimed, kBusy, kNoCapacity };

// Whether a run of the watch may start now; a one-run-at-a-time watch is
// marked active in the same step, so that no second run starts beside it.
Claim ClaimRun(uint32_t watch, const EVENT_TRIGGER& et) {
  TIMETORUN& t = ttr[watch];
  Claim claim;
  EnterCriticalSection(&t.runLock);
  const bool oneRun = Load(&t.bOneAtATime) != 0;
  if (oneRun && Load(&t.bRunActive) != 0) {
    claim = Claim::kBusy;
  } else if (!HasCapacityLocked(watch, et)) {
    claim = Claim::kNoCapacity;
  } else {
    claim = Claim::kClaimed;
    if (oneRun) Store(&t.bRunActive, 1u);
  }
  LeaveCriticalSection(&t.runLock);
  return claim;
}

// Gives the mark back when the claimed run did not reach a worker.
void UnclaimRun(uint32_t watch) {
  TIMETORUN& t = ttr[watch];
  if (Load(&t.bOneAtATime) == 0) return;
  EnterCriticalSection(&t.runLock);
  Store(&t.bRunActive, 0u);
  LeaveCriticalSection(&t.runLock);
}

// An armed only-once watch fires once: its time trigger is disarmed.
void FireOnlyOnce(TIMETORUN& t) {
  uint16_t armed = 1;
  if (__atomic_compare_exchange_n(&t.wOnlyOnce, &armed, static_cast<uint16_t>(2), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    Store(&t.bTimeArmed, 0u);
}

// A run that will not run: its card array goes and the watch has one live
// run less.
void DropRun(THREADPARAM* run, uint32_t watch) {
  if (run->bCardsAllocated) FreeThreadParam(run);
  TIMETORUN& t = ttr[watch];
  EnterCriticalSection(&t.runLock);
  if (t.dwLiveRuns != 0) t.dwLiveRuns -= 1;
  LeaveCriticalSection(&t.runLock);
}

void FreeCopy(THREADPARAM* copy) {
  if (copy->bCardsAllocated) FreeThreadParam(copy);
  free(copy);
}

void ExpireEntry(PendingEntry* entry) {
  if (entry->pIO != nullptr)
    for (uint16_t i = 0; i < entry->wInputs; ++i) {
      THREADIO& io = entry->pIO[i];
      if (io.bArrived) continue;
      memcpy(io.szName, kExpiredName, sizeof(kExpiredName));
      io.bArrived = 1;
    }
  entry->bReady = 1;
  entry->bExpired = 1;
}

int* DispatcherSuspended() { return reinterpret_cast<int*>(&ttr[0].bDispatcherSuspended); }

void PauseDispatcher() { SuspendThreadForPause(pthread_self(), DispatcherSuspended(), &gnPauseLauncher); }

void RemoveEntry(PendingEntry* entry, uint32_t watch) {
  UnlinkPendingThread(entry, watch);
  FreeThreadParam(entry);
  free(entry);
}

// Step 5 of a dispatcher pass: the chosen entry goes to the pool when the
// watch may start a run. The pending lock is held.
int DispatchEntry(uint32_t watch, const EVENT_TRIGGER& et, PendingEntry* entry) {
  if (ClaimRun(watch, et) != Claim::kClaimed) return VESP_PASS_OK;
  auto* copy = static_cast<THREADPARAM*>(calloc(1, sizeof(THREADPARAM)));
  if (copy == nullptr) {
    Log(5111, "VespInitPendingProc - failed to allocate memory", __LINE__);
    UnclaimRun(watch);
    return VESP_PASS_OK;
  }
  entry->bHold = 0;
  FireOnlyOnce(ttr[watch]);
  // A copy that could not be made is neither queued nor dispatched: the
  // entry waits for the next pass.
  if (!CopyThreadParam(copy, entry)) {
    free(copy);
    UnclaimRun(watch);
    return VESP_PASS_OK;
  }
  int handed = CallMappingThread(copy, -1);
  if (handed == MAPTHREAD_HANDED) {
    RemoveEntry(entry, watch);
    return VESP_PASS_OK;
  }
  int err = errno;
  FreeCopy(copy);
  UnclaimRun(watch);
  // Refused at a stop: the entry stays queued for the shutdown's account.
  if (handed == MAPTHREAD_REFUSED) return VESP_PASS_OK;
  Log(5111, "callmappingtherad", __LINE__);
  RemoveEntry(entry, watch);
  errno = err;
  return VESP_PASS_FATAL;
}

// The timer's parameter goes onto the watch's queue, ready; false when it
// could not be queued (the parameter is then released).
bool QueueTimerRun(THREADPARAM* param, uint32_t watch) {
  param->bReady = 1;
  if (LinkPendingThread(param, watch) != nullptr) return true;
  DropRun(param, watch);
  return false;
}

void EndTimer() {
  LowerAdminThreads();
  Store(&gnVespTimerIsRunning, 0);
}

// Steps 3 to 7 of the timer for one due watch: VESP_PASS_OK, VESP_PASS_FATAL
// (the timer ends), VESP_PASS_STOP, or -1 when the rest of the pass is
// skipped.
int FireWatch(uint32_t watch, const EVENT_TRIGGER& et) {
  TIMETORUN& t = ttr[watch];
  const TIME_TRIGGER* trigger = &et.timeTrigger;
  if (Load(&t.bRunActive) != 0 && trigger->bSkipIfBusy) {
    Store(&t.tNext, FindNextRunTime(trigger, Load(&t.tNext), 0));
    return VESP_PASS_OK;
  }
  FireOnlyOnce(t);
  THREADPARAM param;
  if (!AllocThreadParam(&param, et.wInputs, et.wOutputs)) {
    Debug(__LINE__, errno, "Error: VespTimerProc(); In Allocating Thread Param.");
    Store(&gnStopLauncher, 1);
    return VESP_PASS_FATAL;
  }
  FillThreadParam(&param, static_cast<uint16_t>(watch), NO_ARRIVING_CARD);
  Store(&t.tNext, FindNextRunTime(trigger, Load(&t.tNext), 0));

  switch (ClaimRun(watch, et)) {
    case Claim::kBusy:
      return QueueTimerRun(&param, watch) ? VESP_PASS_OK : VESP_PASS_FATAL;
    case Claim::kNoCapacity:
      if (!QueueTimerRun(&param, watch)) return VESP_PASS_FATAL;
      Log(2129, "", __LINE__);
      return VESP_PASS_OK;
    case Claim::kClaimed:
      break;
  }
  auto* copy = static_cast<THREADPARAM*>(calloc(1, sizeof(THREADPARAM)));
  param.bHold = 0;
  if (copy == nullptr || !CopyThreadParam(copy, &param)) {
    if (copy == nullptr) Log(5111, "VespTimerProc - failed to allocate memory", __LINE__);
    free(copy);
    DropRun(&param, watch);
    UnclaimRun(watch);
    return -1;
  }
  int handed = CallMappingThread(copy, -1);
  if (handed == MAPTHREAD_HANDED) {
    FreeThreadParam(&param);
    return VESP_PASS_OK;
  }
  int err = errno;
  FreeCopy(copy);
  DropRun(&param, watch);
  UnclaimRun(watch);
  if (handed == MAPTHREAD_REFUSED) return VESP_PASS_STOP;
  Log(5111, "timerproc", __LINE__);
  PublishLauncherError(STAT_ERROR_TIMER, err);
  Debug(__LINE__, err, kHandOverFailed);
  return VESP_PASS_FATAL;
}

}  // namespace

extern "C" {

void PublishLauncherError(uint64_t kind, int err) {
  pthread_mutex_lock(&gmtStateError);
  tpDebug.qwRunEntry = kind;
  tpDebug.dwWarningMask = static_cast<uint32_t>(err);
  DoStat(STAT_LAUNCHER_STATE, STAT_STATE_ERROR, &tpDebug);
  pthread_mutex_unlock(&gmtStateError);
}

int WatchHasCapacity(uint32_t dwWatch) {
  const EVENT_TRIGGER* et = WatchRecord(dwWatch);
  if (et == nullptr) return 0;
  EnterCriticalSection(&ttr[dwWatch].runLock);
  bool capacity = HasCapacityLocked(dwWatch, *et);
  LeaveCriticalSection(&ttr[dwWatch].runLock);
  return capacity ? 1 : 0;
}

uint32_t NextPendingWatch(uint32_t dwCurrent) {
  uint32_t count = se.dwCount < MAX_WATCHES ? se.dwCount : MAX_WATCHES;
  if (count == 0) return 0;
  for (uint32_t k = 1; k <= count; ++k) {
    uint32_t w = (dwCurrent + k) % count;
    if (Load(&ttr[w].dwPending) != 0) return w;
  }
  return dwCurrent;
}

uint32_t PendingIdleMs(uint32_t dwPass) {
  uint32_t idle = Load(&dwInitPendingIdleMS);
  if (idle != 0) return idle;
  return dwPass % kIdlePassesPerSleep == 0 ? 1 : 0;
}

// Whether a pass over the watch can change anything. An empty queue has
// nothing to walk; without an input expiry a walk only chooses an entry,
// which stays queued while the launcher's run limit is reached or the
// watch's one run is active. Read without the locks, which the intake and
// the workers need for every run: a pass left out on a view just gone stale
// comes again at the next pass.
bool PassCanAct(const TIMETORUN& t, const EVENT_TRIGGER& et) {
  if (Load(&t.dwPending) == 0) return false;
  if (t.dwInputExpiry != 0) return true;
  if (Load(&t.bOneAtATime) != 0 && Load(&t.bRunActive) != 0) return false;
  return et.wMaxRuns != 0 || static_cast<int64_t>(Load(&gnThreadNo)) < static_cast<int64_t>(gnMaxThreads);
}

int VespInitPendingPass(uint32_t dwWatch, int64_t tNow) {
  const EVENT_TRIGGER* et = WatchRecord(dwWatch);
  if (et == nullptr) return VESP_PASS_OK;
  TIMETORUN& t = ttr[dwWatch];
  if (!PassCanAct(t, *et)) return VESP_PASS_OK;
  EnterCriticalSection(&t.pendingLock);
  const bool arrival = t.bArrivalOrder != 0;
  const int64_t expiry = t.dwInputExpiry;
  PendingEntry* chosen = nullptr;
  for (PendingEntry* e = arrival ? t.pArrivalHead : t.pNameHead; e != nullptr;
       e = arrival ? e->pArrivalNext : e->pNameNext) {
    if (Stopping()) {
      LeaveCriticalSection(&t.pendingLock);
      return VESP_PASS_STOP;
    }
    // A pause suspends the walk where it is; the lock stays held.
    if (Load(&gnPauseLauncher) != 0) PauseDispatcher();
    if (expiry != 0 && !e->bReady && tNow > e->tQueued + expiry) ExpireEntry(e);
    if (e->bReady && e->tEarliest <= tNow) {
      chosen = e;
      break;
    }
    if (arrival) break;  // only the head of an arrival queue is ever considered
  }
  int result = chosen != nullptr ? DispatchEntry(dwWatch, *et, chosen) : VESP_PASS_OK;
  int err = errno;
  LeaveCriticalSection(&t.pendingLock);
  if (result == VESP_PASS_FATAL) {
    PublishLauncherError(STAT_ERROR_DISPATCHER, err);
    Debug(__LINE__, err, kHandOverFailed);
    Store(&gnStopLauncher, 1);
  }
  return result;
}

void* VespInitPendingProc(void* startFlag) {
  initThreadSpecificData(&gpnTsd);
  if (startFlag != nullptr) Store(static_cast<int*>(startFlag), -1);
  while (Load(&gnInitedLauncher) != 1) {
    if (Stopping()) {
      LowerAdminThreads();
      return nullptr;
    }
    SleepMs(kDispatcherStartPollMs);
  }
  // Its idle sleeps of a millisecond or two last what they ask for, not up
  // to the default timer slack of 50 microseconds more: a run waits for the
  // next pass at most that long.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  uint32_t current = se.dwCount != 0 ? se.dwCount - 1 : 0;
  for (uint32_t pass = 1;; ++pass) {
    if (Stopping()) break;
    if (Load(&gnPauseLauncher) != 0) PauseDispatcher();
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (se.dwCount != 0) {
      current = NextPendingWatch(current);
      if (VespInitPendingPass(current, now) != VESP_PASS_OK) break;
    }
    uint32_t idle = PendingIdleMs(pass);
    if (idle != 0) SleepMs(idle);
  }
  LowerAdminThreads();
  return nullptr;
}

int VespTimerPass(int64_t tNow) {
  if (Stopping()) return VESP_PASS_STOP;
  uint32_t count = se.dwCount < MAX_WATCHES ? se.dwCount : MAX_WATCHES;
  for (uint32_t w = 0; w < count; ++w) {
    if (Stopping()) return VESP_PASS_STOP;
    const EVENT_TRIGGER* et = WatchRecord(w);
    TIMETORUN& t = ttr[w];
    uint16_t mode = t.wTimeMode;
    if (mode == 0 || mode == 1 || Load(&t.bTimeArmed) == 0 || tNow < Load(&t.tNext)) continue;
    int result = FireWatch(w, *et);
    if (result == -1) break;
    if (result != VESP_PASS_OK) return result;
  }
  // Watches that wait for their inputs and their time together move on to
  // their next time once it has come.
  for (uint32_t w = 0; w < count; ++w) {
    TIMETORUN& t = ttr[w];
    int64_t next = Load(&t.tNext);
    if (t.wTimeMode == 1 && next != 0 && next <= tNow)
      Store(&t.tNext, FindNextRunTime(&WatchRecord(w)->timeTrigger, next, 0));
  }
  return VESP_PASS_OK;
}

void* VespTimerProc(void* /*unused*/) {
  Store(&gnVespTimerIsRunning, 1);
  Store(&gbVespTimerNotStarted, 0);
  initThreadSpecificData(&gpnTsd);
  while (Load(&gnInitedLauncher) != 1) {
    if (Stopping()) {
      EndTimer();
      return nullptr;
    }
    SleepMs(kTimerStartPollMs);
  }
  SleepMs(kTimerFirstSleepMs);
  for (;;) {
    int64_t start = static_cast<int64_t>(time(nullptr));
    if (VespTimerPass(start) != VESP_PASS_OK) break;
    SuspendThreadForPause(pthread_self(), &gbVespTimerProcIsSuspended, &gnPauseLauncher);
    // A clock set back counts as no time passed: the timer never sleeps
    // longer than one step.
    int64_t elapsed = static_cast<int64_t>(time(nullptr)) - start;
    if (elapsed < 0) elapsed = 0;
    if (elapsed < 2) SleepMs((1 - elapsed) * kTimerStepMs);
  }
  EndTimer();
  return nullptr;
}

}  // extern "C"

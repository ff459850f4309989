// The worker pool, the pending dispatcher, the timer thread and the report
// of a run whose set-up failed. The linker puts the test's own worker and
// probes in place of VesperanThread, DoStat, DoMonitor and
// LLogWarningsAndErrors (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../logcapture.h"
#include "../watchfix.h"
#include "../../../platform/rm/rmtest.h"
#include "launcher.h"
#include "launchsvc.h"
#include "mapthread.h"
#include "pending.h"
#include "platform/rmclient.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

using vesptest::CardSpec;
using vesptest::WatchSpec;
using vesptest::WatchTable;

// Size of the counter arrays below. The worker takes the watch number modulo this value, so two
// watches whose numbers differ by 4 would share their counters; the tests stay below that.
constexpr uint32_t kWatches = 4;

// What the test's workers and probes saw.
struct Seen {
  // The counters are atomic because many workers change them at once without taking the lock. They
  // are kept per watch, so a test can tell one watch's runs from another's.
  std::atomic<int> running[kWatches];
  std::atomic<int> mostRunning[kWatches];
  std::atomic<int> ended[kWatches];
  std::atomic<int> workers;       // alive
  std::atomic<bool> hold;         // workers keep their runs while set
  std::atomic<int> holdMs;        // each run lasts this long otherwise
  std::mutex lock;                // guards the records below
  std::vector<std::string> firstNames;  // first card of each run taken
  std::vector<std::string> calls;       // DoStat kinds 1-3, DoMonitor, report
  bool placeholderAtReport = false;
  // The elapsed time starts at 99 because the expected value is 0: a report that was never made
  // could otherwise pass for a correct one.
  uint32_t reportError = 0, reportElapsed = 99;
  uint16_t reportCode = 0;
};
// Global because the linker-placed functions below have fixed signatures and get no pointer to the
// fixture.
Seen gSeen;

bool Stopping() { return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1; }

void Note(const std::string& call) {
  std::lock_guard<std::mutex> g(gSeen.lock);
  gSeen.calls.push_back(call);
}

// Waits, at most 20 s, until the condition holds.
template <typename F>
bool WaitFor(F condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, so that a condition that became true during the final pause still counts.
  return condition();
}

}  // namespace

extern "C" {
// With the linker's wrap option, a call to DoStat lands in __wrap_DoStat, and __real_DoStat names
// the original. The worker and the report have no such declaration because their originals are not
// called here.
int __real_DoStat(uint32_t dwKind, uint32_t dwValue, void* pContext);
void __real_DoMonitor(THREADPARAM* run, uint32_t bStart);

// The test's worker keeps the pool's hand-over as the map-run worker does
// and ends each run the way a finished run ends.
void* __wrap_VesperanThread(void* slot) {
  auto* given = static_cast<MapThreadSlot*>(slot);
  // The slot is copied before bStarted is set, and afterwards only the copy is used. The slot
  // array grows while workers are alive, so the record passed in may not stay where it is.
  const MapThreadSlot self = *given;
  __atomic_store_n(&given->bStarted, 1u, __ATOMIC_RELEASE);
  ++gSeen.workers;
  for (;;) {
    if (Stopping()) break;
    ezrWaitForSingleObject(self.hEvent, EZR_INFINITE);
    THREADPARAM* run = MapThreadSlotRun(self.dwIndex);
    // A wake-up without a run sends the worker back to the top of the loop, where it sees the stop
    // flag. This is how idle workers end when WakeMapThreads is called.
    if (run == nullptr) continue;
    uint32_t w = run->dwWatch % kWatches;
    int now = ++gSeen.running[w];
    // Raises the maximum without a lock. If another worker changed it in between, the exchange
    // fails and loads the new value into most, and the loop goes on only while now is still
    // larger. With a stored 1 and now = 2 it ends at 2.
    for (int most = gSeen.mostRunning[w]; now > most && !gSeen.mostRunning[w].compare_exchange_weak(most, now);) {
    }
    {
      std::lock_guard<std::mutex> g(gSeen.lock);
      gSeen.firstNames.push_back(run->pIO != nullptr && run->wInputs ? run->pIO[0].szName : "");
    }
    // The hold ends by itself after 20000 pauses, so a test that fails while holding cannot hang
    // for ever.
    for (int i = 0; gSeen.hold && i < 20000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (gSeen.holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(gSeen.holdMs));
    // Counted down before bRunActive is cleared below. The other way round, the next run of a
    // one-run watch could start while this one still counted, and mostRunning would show 2
    // although no two runs overlapped.
    --gSeen.running[w];
    ++gSeen.ended[w];
    if (run->dwWatch < se.dwCount) {
      TIMETORUN& t = ttr[run->dwWatch];
      EnterCriticalSection(&t.runLock);
      // Runs handed straight to the pool were not counted as live. Without the check the unsigned
      // count would wrap from 0 to 4294967295, and the watch would look full.
      if (t.dwLiveRuns) t.dwLiveRuns -= 1;
      __atomic_store_n(&t.bRunActive, 0u, __ATOMIC_RELEASE);
      LeaveCriticalSection(&t.runLock);
    }
    FreeThreadParam(run);
    // Hands the slot back with no run, which makes this worker available again. The thread count
    // is lowered after that, so once gnThreadNo is 0 every slot can be reused; the tests and the
    // tear-down wait for exactly this.
    CallMappingThread(nullptr, static_cast<int>(self.dwIndex));
    LowerThreadNo();
  }
  --gSeen.workers;
  return nullptr;
}

int __wrap_DoStat(uint32_t dwKind, uint32_t dwValue, void* pContext) {
  // Kinds outside this range pass through unrecorded. A missing run adds a suffix to the note, so
  // a plain "stat1" in the expected list also proves that the run was passed along.
  if (dwKind >= STAT_MAP_STARTED && dwKind <= STAT_MAP_FAILED)
    Note("stat" + std::to_string(dwKind) + (pContext != nullptr ? "" : " without run"));
  return __real_DoStat(dwKind, dwValue, pContext);
}

void __wrap_DoMonitor(THREADPARAM* run, uint32_t bStart) {
  Note(bStart ? "monitor start" : "monitor end");
  __real_DoMonitor(run, bStart);
}

uint32_t __wrap_LLogWarningsAndErrors(THREADPARAM* run, uint32_t elapsedMs, uint32_t isError, uint16_t code) {
  // Note takes gSeen.lock itself, so it has to come before the guard below; with the lock already
  // held, the non-recursive mutex would deadlock.
  Note("report");
  std::lock_guard<std::mutex> g(gSeen.lock);
  // The run record is looked at here, while the report is being made, because SimulateMapRun
  // releases it before the test can look.
  const MAPSTORUN* map = run->pMapRun;
  gSeen.placeholderAtReport = map != nullptr && map->opts.dwCardCount == 1 && map->opts.pCardInfo != nullptr &&
                              map->opts.pCardInfo[0].wCardNumber == SIMRUN_PLACEHOLDER_CARD;
  gSeen.reportError = isError;
  gSeen.reportElapsed = elapsedMs;
  gSeen.reportCode = code;
  return 1;
}
}  // extern "C"

namespace {

// A pool with an empty slot array and watches of one triggering input and
// one output each; the workers are ended and the pool released afterwards.
class Pool : public vesptest::VespTest {
 protected:
  void SetUp() override {
    __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gnThreadNo, 0, __ATOMIC_RELEASE);
    for (uint32_t w = 0; w < kWatches; ++w) gSeen.running[w] = gSeen.mostRunning[w] = gSeen.ended[w] = 0;
    gSeen.hold = false;
    gSeen.holdMs = 0;
    gSeen.firstNames.clear();
    gSeen.calls.clear();
    ezrCriticalSectionInitialize(&csMapThread);
    // Both limits are well above what most tests start, so capacity plays no part unless a test
    // lowers them.
    gnMaxThreads = 80;
    gnWatchMaxThreads = 80;
    dwInitPendingIdleMS = 1;
  }
  void TearDown() override {
    // The order matters. Held runs are let go first, then the stop is set and the count awaited,
    // so that no run is under way. Only then are the idle workers woken, and once they are gone
    // their events and the slot array can be released without a thread still waiting on them.
    gSeen.hold = false;
    __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
    EXPECT_TRUE(WaitFor([] { return __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE) == 0; }));
    WakeMapThreads();
    EXPECT_TRUE(WaitFor([] { return gSeen.workers == 0; }));
    // What is still queued goes before the watches do.
    for (uint32_t w = 0; table_ != nullptr && w < se.dwCount; ++w) {
      EnterCriticalSection(&ttr[w].pendingLock);
      // The head is read anew each time, because unlinking an entry makes the next one the head.
      // The list is the one the watch uses, by arrival or by name.
      while (PendingEntry* e = ttr[w].bArrivalOrder ? ttr[w].pArrivalHead : ttr[w].pNameHead) {
        UnlinkPendingThread(e, w);
        FreeThreadParam(e);
        free(e);
      }
      LeaveCriticalSection(&ttr[w].pendingLock);
    }
    table_.reset();
    for (uint32_t i = 0; i < nmapThreadCnt; ++i) ezrEventDestroy(pmapThread[i].hEvent);
    free(pmapThread);
    pmapThread = nullptr;
    nmapThreadCnt = nmapThreadMax = 0;
    ezrCriticalSectionDestroy(&csMapThread);
  }

  WatchTable& Watches(const std::vector<WatchSpec>& specs) {
    table_ = std::make_unique<WatchTable>(specs);
    return *table_;
  }

  static WatchSpec OneInput() {
    WatchSpec s;
    s.inputs = {{"/in/a*.dat", 0, true}};
    s.outputs = {{"/out/o.txt", 0, false}};
    return s;
  }

  // A ready run of watch w queued with the given first input name.
  static PendingEntry* Queue(uint32_t w, const std::string& name, bool ready = true) {
    // Built on the stack; LinkPendingThread returns the heap entry made from it. The tear-down
    // frees the entries that were not dispatched.
    THREADPARAM p;
    const EVENT_TRIGGER& et = (*se.ppet)[w];
    EXPECT_EQ(1, AllocThreadParam(&p, et.wInputs, et.wOutputs));
    EXPECT_EQ(1, FillThreadParam(&p, static_cast<uint16_t>(w), 0));
    // Without ready the first card keeps its pattern as its name and stays without an arrival,
    // like a run that still waits for its input.
    if (ready) {
      snprintf(p.pIO[0].szName, sizeof(p.pIO[0].szName), "%s", name.c_str());
      p.pIO[0].bArrived = 1;
      p.bReady = 1;
    }
    return LinkPendingThread(&p, w);
  }

  // A run made for the pool directly (as the dispatchers' copies are).
  static THREADPARAM* Run(uint32_t w) {
    // On the heap because it is handed to a worker that outlasts the caller's scope. If the pool
    // refuses it, it still belongs to the caller. It is not counted in the watch's live runs.
    auto* run = static_cast<THREADPARAM*>(calloc(1, sizeof(THREADPARAM)));
    EXPECT_EQ(1, AllocThreadParam(run, 1, 1));
    run->dwWatch = w;
    return run;
  }

  static int Dispatched() {
    // Workers append to the list at any time, so even its size is read under the lock.
    std::lock_guard<std::mutex> g(gSeen.lock);
    return static_cast<int>(gSeen.firstNames.size());
  }

  std::unique_ptr<WatchTable> table_;
};

struct CapacityCase {
  uint16_t ownLimit;
  uint32_t live, pending;
  int threadNo;
  uint32_t maxThreads, watchMaxThreads;
  int expected;
};

class Capacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(Capacity, FollowsTheWatchLimitOrTheGlobalOnes) {
  // Queued runs count as live, so live minus pending is what is really running. With a limit of 1,
  // one live and none pending leaves no room (1 is not below 1), while one live and one pending
  // does (0 is). In the last row 0 - 2 = -2 is below 0; in unsigned arithmetic it would be a huge
  // number and the watch would look full.
  const CapacityCase& c = GetParam();
  WatchTable table({WatchSpec{}});
  table.watch(0).wMaxRuns = c.ownLimit;
  ttr[0].dwLiveRuns = c.live;
  ttr[0].dwPending = c.pending;
  gnThreadNo = c.threadNo;
  gnMaxThreads = c.maxThreads;
  gnWatchMaxThreads = c.watchMaxThreads;
  EXPECT_EQ(c.expected, WatchHasCapacity(0));
  gnThreadNo = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Capacity,
    ::testing::Values(
        // A limit of its own: one run active is all, whatever MaxThreads says.
        CapacityCase{1, 1, 0, 0, 80, 80, 0}, CapacityCase{1, 1, 1, 0, 80, 80, 1},
        CapacityCase{2, 1, 0, 500, 80, 80, 1},
        // The global limits: MaxThreads over every run, WatchMaxThreads per watch.
        CapacityCase{0, 0, 0, 79, 80, 80, 1}, CapacityCase{0, 0, 0, 80, 80, 80, 0},
        CapacityCase{0, 3, 1, 0, 80, 2, 0}, CapacityCase{0, 2, 1, 0, 80, 2, 1},
        // Signed: more queued than live leaves room even below a limit of 0.
        CapacityCase{0, 0, 2, 0, 80, 0, 1}));

TEST(PendingIdle, ZeroSleepsOneMillisecondEvery51stPass) {
  dwInitPendingIdleMS = 0;
  std::vector<uint32_t> sleeping;
  // With a setting of 0 the passes follow each other without a pause, except that every multiple
  // of 51 sleeps 1 ms; of 102 passes these are 51 and 102. A setting of 7 sleeps 7 ms on the first
  // pass already.
  for (uint32_t pass = 1; pass <= 102; ++pass)
    if (PendingIdleMs(pass) != 0) sleeping.push_back(pass);
  EXPECT_EQ((std::vector<uint32_t>{51, 102}), sleeping);
  EXPECT_EQ(1u, PendingIdleMs(51));
  dwInitPendingIdleMS = 7;
  EXPECT_EQ(7u, PendingIdleMs(1));
  dwInitPendingIdleMS = 1;
}

TEST_F(Pool, DispatcherVisitsWatchesWithPendingRunsInTurn) {
  Watches({OneInput(), OneInput(), OneInput()});
  EXPECT_EQ(1u, NextPendingWatch(1));  // nothing pending anywhere: it stays
  // Just the counts are set and the lists stay empty, since the choice of the next watch goes by
  // dwPending alone.
  ttr[0].dwPending = 1;
  ttr[2].dwPending = 3;
  // The search starts behind the given watch and wraps round: from 2 it comes to 0, and from 0 it
  // skips the idle watch 1 and stops at 2. Starting behind the last one keeps a busy watch from
  // crowding out the others.
  EXPECT_EQ(0u, NextPendingWatch(2));
  EXPECT_EQ(2u, NextPendingWatch(0));
  ttr[2].dwPending = 0;
  EXPECT_EQ(0u, NextPendingWatch(0));  // the only one comes round again
  ttr[0].dwPending = 0;
}

struct ExpiryCase {
  uint32_t expiry;
  int64_t after;  // seconds after queuing
  bool expired;
};

class Expiry : public Pool, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(Expiry, MissingInputsExpireOnlyAfterTheirTime) {
  const ExpiryCase& c = GetParam();
  Watches({OneInput()});
  ttr[0].bArrivalOrder = 1;
  ttr[0].dwInputExpiry = c.expiry;
  PendingEntry* entry = Queue(0, "", false);
  ASSERT_NE(nullptr, entry);
  const int64_t queued = 1000000;
  // Queuing time and pass time are both given, so nothing has to wait. With an expiry of 10, an
  // age of 10 seconds is not enough and 11 is; an expiry of 0 means the entry waits without limit.
  entry->tQueued = queued;
  ASSERT_EQ(VESP_PASS_OK, VespInitPendingPass(0, queued + c.after));
  if (!c.expired) {
    EXPECT_EQ(1u, ttr[0].dwPending);
    EXPECT_EQ(0u, entry->bReady);
    EXPECT_STREQ("/in/a*.dat", entry->pIO[0].szName);
    return;
  }
  ASSERT_TRUE(WaitFor([] { return Dispatched() == 1; }));
  EXPECT_EQ(0u, ttr[0].dwPending);
  std::lock_guard<std::mutex> g(gSeen.lock);
  // An expired run is not thrown away: it is dispatched, with this text in place of the name of
  // the missing input.
  EXPECT_EQ("(expired)", gSeen.firstNames[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, Expiry,
                         ::testing::Values(ExpiryCase{10, 10, false}, ExpiryCase{10, 11, true},
                                           ExpiryCase{0, 100000, false}));

struct WalkCase {
  bool arrivalOrder;
  bool headReady;
  int64_t secondEarliest;  // relative to the pass
  const char* dispatched;  // "" none
};

class Walk : public Pool, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(Walk, FirstReadyEntryWhoseTimeHasCome) {
  const WalkCase& c = GetParam();
  Watches({OneInput()});
  ttr[0].bArrivalOrder = c.arrivalOrder;
  const int64_t now = time(nullptr);
  PendingEntry* head = Queue(0, "/in/a1.dat", c.headReady);
  PendingEntry* second = Queue(0, "/in/a2.dat");
  ASSERT_NE(nullptr, head);
  ASSERT_NE(nullptr, second);
  // The time is compared with the pass's own now: an entry due exactly then may run, and one due a
  // second later has to wait.
  second->tEarliest = now + c.secondEarliest;
  ASSERT_EQ(VESP_PASS_OK, VespInitPendingPass(0, now));
  if (*c.dispatched == '\0') {
    EXPECT_EQ(2u, ttr[0].dwPending);
    return;
  }
  ASSERT_TRUE(WaitFor([] { return Dispatched() == 1; }));
  // One pass hands out one run. In the first row both entries are ready and due, and still the
  // second stays queued.
  EXPECT_EQ(1u, ttr[0].dwPending);
  std::lock_guard<std::mutex> g(gSeen.lock);
  EXPECT_EQ(c.dispatched, gSeen.firstNames[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, Walk,
                         ::testing::Values(WalkCase{true, true, 0, "/in/a1.dat"},
                                           // An arrival queue is only ever looked at at its head.
                                           WalkCase{true, false, 0, ""},
                                           WalkCase{false, false, 0, "/in/a2.dat"},
                                           WalkCase{false, false, 1, ""}));

TEST_F(Pool, HundredthWorkerGrowsThePoolTo150AndWorkersAreReused) {
  Watches({OneInput()});
  // Keeps every worker busy, so that no slot becomes free and each call has to start another
  // worker.
  gSeen.hold = true;
  for (int i = 0; i < 99; ++i) ASSERT_EQ(MAPTHREAD_HANDED, CallMappingThread(Run(0), -1));
  // The first 100 slots take 99 workers without growing. The hundredth call adds 50 slots, and its
  // worker gets the last of the old ones, index 99.
  EXPECT_EQ(99u, nmapThreadCnt);
  EXPECT_EQ(100u, nmapThreadMax);
  THREADPARAM* hundredth = Run(0);
  ASSERT_EQ(MAPTHREAD_HANDED, CallMappingThread(hundredth, -1));
  EXPECT_EQ(100u, nmapThreadCnt);
  EXPECT_EQ(150u, nmapThreadMax);
  EXPECT_EQ(99u, pmapThread[99].dwIndex);
  // The hundredth run can still be read after it was handed over, because the hold keeps its
  // worker from releasing it.
  EXPECT_EQ(pmapThread[99].qwThreadId, hundredth->qwThreadId);
  EXPECT_EQ(100, __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE));

  gSeen.hold = false;
  ASSERT_TRUE(WaitFor([] { return __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE) == 0; }));
  ASSERT_EQ(MAPTHREAD_HANDED, CallMappingThread(Run(0), -1));
  // All slots are free again, so the next run goes to a worker that is already there and no new
  // one is started.
  EXPECT_EQ(100u, nmapThreadCnt);
  EXPECT_EQ(100, gSeen.workers.load());
}

TEST_F(Pool, StopRefusesRunsWithoutCountingThemAndEndsAtZero) {
  Watches({OneInput()});
  gSeen.hold = true;
  ASSERT_EQ(MAPTHREAD_HANDED, CallMappingThread(Run(0), -1));
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  THREADPARAM* refused = Run(0);
  EXPECT_EQ(MAPTHREAD_REFUSED, CallMappingThread(refused, -1));
  // The refused run left no trace: the one thread counted is the run still being held. Had the
  // refusal been counted, nobody would lower the number again and the wait for 0 at shutdown would
  // not end.
  EXPECT_EQ(1, __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE));
  EXPECT_EQ(1u, nmapThreadCnt);
  FreeThreadParam(refused);  // still the caller's
  free(refused);
  // The dispatchers give up at once.
  EXPECT_EQ(VESP_PASS_STOP, VespTimerPass(time(nullptr)));
  gSeen.hold = false;
  EXPECT_TRUE(WaitFor([] { return __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE) == 0; }));
}

struct TimerCase {
  const char* what;
  uint16_t mode;
  bool oneRun, active, skipIfBusy;
  uint32_t maxThreads;
  uint16_t onlyOnce;
  int dispatched, queued;
  bool advanced;  // the next time moved on
};

class Timer : public Pool, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(Timer, DueWatchRunsQueuesOrSkips) {
  const TimerCase& c = GetParam();
  vesptest::LogCapture log(env);
  WatchSpec spec;
  spec.outputs = {{"/out/t.txt", 0, false}};
  spec.intervalCount = 30;
  spec.intervalUnit = 4;
  WatchTable& table = Watches({spec});
  table.watch(0).timeTrigger.bSkipIfBusy = c.skipIfBusy;
  // A fixed time, passed in as the pass's now. An interval of 30 in unit 4 is 30 seconds, so a
  // watch that was handled moves on to now + 30.
  const int64_t now = 2000000000;
  TIMETORUN& t = ttr[0];
  t.wTimeMode = c.mode;
  t.bTimeArmed = 1;
  t.bArrivalOrder = 1;
  t.tNext = now;
  t.bOneAtATime = c.oneRun;
  t.bRunActive = c.active;
  t.wOnlyOnce = c.onlyOnce;
  // A limit of 0 leaves no capacity for any run, which forces the due run into the queue. This is
  // also the one case that logs 2129.
  gnMaxThreads = c.maxThreads;

  ASSERT_EQ(VESP_PASS_OK, VespTimerPass(now)) << c.what;
  if (c.dispatched) {
    ASSERT_TRUE(WaitFor([] { return Dispatched() == 1; })) << c.what;
  }
  // Also covers the rows that expect no run, for which there is nothing to wait for.
  EXPECT_EQ(c.dispatched, Dispatched()) << c.what;
  EXPECT_EQ(static_cast<uint32_t>(c.queued), t.dwPending) << c.what;
  if (c.queued) {
    EXPECT_EQ(1u, t.pArrivalHead->bReady) << c.what;
  }
  // The next time moves on even when the run is queued or skipped, or the same due time would be
  // handled again on the next pass. The watch with trigger inputs (mode 0) keeps its time; there
  // it moves when an arrival makes a new run.
  EXPECT_EQ(c.advanced ? now + 30 : now, t.tNext) << c.what;
  EXPECT_EQ(c.maxThreads == 0 ? 1 : 0, log.count(2129)) << c.what;
  if (c.onlyOnce) {
    // The single run is used up and the timer disarmed in the same pass, so a later pass finds
    // nothing due.
    EXPECT_EQ(2u, t.wOnlyOnce) << c.what;
    EXPECT_EQ(0u, t.bTimeArmed) << c.what;
  }
  // Every queued run still counts as live; dispatched ones until they end.
  EXPECT_TRUE(WaitFor([&] { return t.dwLiveRuns == static_cast<uint32_t>(c.queued); })) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Timer,
    ::testing::Values(TimerCase{"idle watch runs at once", 2, true, false, false, 80, 0, 1, 0, true},
                      TimerCase{"one-run watch busy queues", 2, true, true, false, 80, 0, 0, 1, true},
                      TimerCase{"busy and skip-if-busy skips", 2, true, true, true, 80, 0, 0, 0, true},
                      TimerCase{"no capacity queues", 2, false, false, false, 0, 0, 0, 1, true},
                      TimerCase{"only once fires once", 2, false, false, false, 80, 1, 1, 0, true},
                      TimerCase{"watch with trigger inputs", 0, false, false, false, 80, 0, 0, 0, false},
                      TimerCase{"all-or-none is only rescheduled", 1, false, false, false, 80, 0, 0, 0, true}));

TEST_F(Pool, BusyWatchQueuedByTheTimerRunsOnceItsRunEnds) {
  WatchSpec spec;
  spec.intervalCount = 30;
  spec.intervalUnit = 4;
  Watches({spec});
  TIMETORUN& t = ttr[0];
  t.wTimeMode = 2;
  t.bTimeArmed = 1;
  t.bArrivalOrder = 1;
  t.bOneAtATime = 1;
  t.bRunActive = 1;
  const int64_t now = time(nullptr);
  t.tNext = now;
  ASSERT_EQ(VESP_PASS_OK, VespTimerPass(now));
  ASSERT_EQ(VESP_PASS_OK, VespInitPendingPass(0, now));
  // The entry is ready and due, and still the dispatcher leaves it in the queue, because the
  // one-run watch has a run active. Clearing the flag by hand below stands for the end of that
  // run.
  EXPECT_EQ(1u, t.dwPending);  // still busy
  t.bRunActive = 0;
  ASSERT_EQ(VESP_PASS_OK, VespInitPendingPass(0, now));
  EXPECT_TRUE(WaitFor([] { return gSeen.ended[0] == 1; }));
  EXPECT_EQ(0u, t.dwPending);
}

TEST_F(Pool, OneRunWatchNeverRunsTwoAtOnceUnderArrivalsAndItsTimer) {
  WatchSpec spec = OneInput();
  spec.intervalCount = 1;
  spec.intervalUnit = 4;
  Watches({spec, OneInput()});
  TIMETORUN& t = ttr[0];
  t.bOneAtATime = 1;
  t.bArrivalOrder = 1;
  t.wTimeMode = 2;
  t.bTimeArmed = 1;
  t.tNext = 1;  // long overdue: due on every timer pass
  ttr[1].bArrivalOrder = 1;
  // Lets the dispatcher go round almost without a pause, so that its passes overlap with those of
  // the timer and the workers as often as possible.
  dwInitPendingIdleMS = 0;
  gSeen.holdMs = 1;
  gnInitedLauncher = 1;
  gnAdminThreadNo = 1;
  int started = 0;
  pthread_t dispatcher;
  ASSERT_EQ(0, pthread_create(&dispatcher, nullptr, VespInitPendingProc, &started));

  constexpr int kArrivals = 60;
  std::thread timer([] {
    for (int i = 0; i < kArrivals; ++i) {
      VespTimerPass(time(nullptr));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < kArrivals; ++i) {
    // The arrivals alternate between the two watches, 30 each. The second watch has no limit of
    // its own and shows that the first one does not hold it up.
    ASSERT_NE(nullptr, Queue(i % 2, "/in/a" + std::to_string(i) + ".dat"));
    if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timer.join();
  // Empty queues alone would not do, since a dispatched run may still be going. Each worker raises
  // ended before it lowers the thread count, so at 0 the totals checked below are final.
  EXPECT_TRUE(WaitFor([&] {
    return t.dwPending == 0 && ttr[1].dwPending == 0 && __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE) == 0;
  }));
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  pthread_join(dispatcher, nullptr);
  EXPECT_EQ(-1, started);
  EXPECT_EQ(0, gnAdminThreadNo);
  EXPECT_EQ(1, gSeen.mostRunning[0].load());
  // 60 / 2 = 30 arrivals and 60 timer passes make 90 runs. A timer pass that meets an active run
  // queues its own instead of dropping it, so none is lost.
  EXPECT_EQ(kArrivals / 2 + kArrivals, gSeen.ended[0].load());  // its arrivals and every timer pass
  EXPECT_EQ(kArrivals / 2, gSeen.ended[1].load());
  EXPECT_EQ(0u, t.dwLiveRuns);
  gnInitedLauncher = 0;
}

TEST_F(Pool, SimulatedRunIsCountedReportedAndReleased) {
  vesptest::LogCapture log(env);
  Watches({OneInput()});
  hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  ASSERT_NE(nullptr, hrm);
  TIMETORUN& t = ttr[0];
  t.bOneAtATime = 1;
  // The watch is marked busy as if this run had been started. The simulated run has to clear the
  // mark, or a one-run watch would never start again.
  t.bRunActive = 1;

  auto* run = static_cast<THREADPARAM*>(calloc(1, sizeof(THREADPARAM)));
  ASSERT_EQ(1, AllocThreadParam(run, 1, 1));
  ASSERT_EQ(1, FillThreadParam(run, 0, 0));
  // Tells the release that the record itself came from the heap and is to be freed along with what
  // it holds.
  run->bHeapEntry = 1;
  run->dwInstance = 7;
  uint64_t pending = RMAddPendingEntry(hrm, 0, 0, "/in/a1.dat", 0, 0, static_cast<uint32_t>(gpidNo));
  ASSERT_NE(static_cast<uint64_t>(-1), pending);
  // The card carries the id of a real entry in the manager, so the test can check that the
  // simulated run removes it.
  run->pIO[0].qwPendingId = pending;
  run->pIO[0].bRegistered = 1;
  // A run record made half-way: everything it holds goes with it.
  auto* map = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  map->opts.dwCardCount = 2;
  map->opts.pCardInfo = static_cast<CARDINFO*>(calloc(2, sizeof(CARDINFO)));
  map->pCardState = static_cast<CardRunState*>(calloc(2, sizeof(CardRunState)));
  map->pCardState[1].pszText = strdup("lib,get,cmd");
  map->pdwPending = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
  map->pszAuditShadow = strdup("/tmp/a.log.tmp");
  run->pMapRun = map;

  SimulateMapRun(run, SIMRUN_OVERRIDES);  // frees the heap record

  // Checked through the id kept in a local variable, because the run that held it has been freed.
  EXPECT_EQ(0, RMHasPendingEntry(pending));
  EXPECT_EQ(0u, t.dwLiveRuns);
  EXPECT_EQ(0u, t.bRunActive);
  EXPECT_EQ(1, log.count(4110, "/maps/m.vmc"));
  std::lock_guard<std::mutex> g(gSeen.lock);
  // A run that never started still passes through all stages, so that started and ended runs
  // balance in the statistics and the monitor. The report comes before the monitor's end, while
  // the run record still exists.
  EXPECT_EQ((std::vector<std::string>{"stat1", "monitor start", "stat2", "stat3", "report", "monitor end"}),
            gSeen.calls);
  EXPECT_TRUE(gSeen.placeholderAtReport);  // the report's "no sources" card
  EXPECT_EQ(1u, gSeen.reportError);
  EXPECT_EQ(0u, gSeen.reportElapsed);
  EXPECT_EQ(SIMRUN_OVERRIDES, gSeen.reportCode);
  // This fixture does not create a manager, so the test ends its own and clears the handle for the
  // tests after it.
  RMDestroy(hrm, static_cast<uint32_t>(gpidNo));
  hrm = nullptr;
}

}  // namespace

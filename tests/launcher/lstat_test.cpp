// The status record, DoStat and the event tables beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lstat.h"
#include "platform/engine.h"
#include "success.h"
#include "vespioex.h"
#include "vesputil.h"

namespace {

// The record, the stop flags and the event tables are globals of the process, so SetUp puts them
// back to a known start. Tests that release the tables themselves must set them up again, because
// TearDown releases whatever is there.
class StatusRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&vespStat, 0, sizeof(vespStat));
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    ASSERT_EQ(1, InitEventLogStuff());
  }
  void TearDown() override {
    FreeEventLogStuff();
    gbEventLogFreed = 0;  // later tests of the process start without tables
  }
};

// A run for the kinds that take one; tpDebug-like for kind 13 with state 7.
struct Step {
  // Passed to DoStat whole; the low 16 bits choose the kind, so 0x10004 acts as kind 4.
  uint32_t kind;
  // Counters that go down take their step as a wrapped negative, so -1 travels as 0xffffffff.
  uint32_t value;
  THREADPARAM* context = nullptr;
};

// Fills the two fields that kind 13 with state 7 copies into the record: kind 3 and error 11 come
// out as words 17 and 18. The rest stays zero.
THREADPARAM ErrorRecord(uint64_t kind, uint32_t error) {
  THREADPARAM record;
  memset(&record, 0, sizeof(record));
  record.qwRunEntry = kind;
  record.dwWarningMask = error;
  return record;
}

// Compares the full record, so a kind that touches a word outside its own fails too. The event
// tables are not cleared between cases; just the words are compared.
TEST_F(StatusRecord, KindsChangeTheirWords) {
  THREADPARAM dispatcherError = ErrorRecord(3, 11);
  THREADPARAM run;
  memset(&run, 0, sizeof(run));
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<unsigned, uint32_t> words;  // every other word as after the reset
  };
  const uint32_t minus1 = static_cast<uint32_t>(-1);
  // In the first case word 10 goes 1, 2, 3 and back to 2, while word 14 keeps the peak of 3. In
  // "failed and succeeded" the values 40 and 2 sum to 42 in word 8 with two failures counted in
  // word 6, and 7 and 5 sum to 12 in word 7.
  const std::vector<Case> cases = {
      {"pending high-water", {{5, 1}, {5, 1}, {5, 1}, {5, minus1}}, {{10, 2}, {14, 3}}},
      // Word 10 below 0 is not above the high-water, compared signed.
      {"pending below zero", {{5, minus1}}, {{10, minus1}, {14, 0}}},
      {"error survives later states",
       {{13, 7, &dispatcherError}, {13, 4}, {13, 1}},
       {{16, 1}, {17, 3}, {18, 11}}},
      {"started and ended", {{1, 1, &run}, {1, 1, &run}, {2, 0, &run}}, {{4, 2}, {5, 1}}},
      {"failed and succeeded", {{3, 40}, {3, 2}, {4, 7}, {4, 5}}, {{6, 2}, {8, 42}, {7, 12}}},
      {"starting, watches, dirs", {{11, 1}, {11, 1}, {11, minus1}, {7, 12}, {8, 0}}, {{11, 1}, {12, 12}}},
      {"highest and exits only", {{9, 77}, {10, 0}, {10, 0}}, {{14, 77}, {15, 2}}},
      {"no-effect kinds", {{6, 1}, {6, minus1}, {12, 5}, {15, 5}, {0x7fff, 1}, {0x10006, 1}}, {}},
      {"low 16 bits are the kind", {{0x10004, 9}}, {{7, 9}}},
      {"function failure counted", {{14, 0, &run}}, {{30, 1}}},  // run without a record: counted only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // STAT_RESET keeps word 3, so the record is zeroed first to stop one case from leaking into
    // the next.
    memset(&vespStat, 0, sizeof(vespStat));
    ASSERT_EQ(1, DoStat(STAT_RESET, 0, nullptr));
    // Copied after the reset so that the baseline already holds the start time in word 9 and the
    // starting state in word 16; the comparison then does not depend on the clock.
    LauncherStatusRecord expected = vespStat;
    for (const auto& [word, value] : c.words) expected.dwWord[word] = value;
    for (const Step& s : c.steps) EXPECT_EQ(1, DoStat(s.kind, s.value, s.context));
    for (unsigned w = 0; w < STAT_WORDS; ++w) EXPECT_EQ(expected.dwWord[w], vespStat.dwWord[w]) << "word " << w;
  }
}

TEST_F(StatusRecord, ResetKeepsUpTimeAndStampsTheStart) {
  // Distinct values tell a kept word from a rewritten one: word 3 must still read 1003 afterwards.
  for (unsigned w = 0; w < STAT_WORDS; ++w) vespStat.dwWord[w] = 1000 + w;
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(1, DoStat(STAT_RESET, 0, nullptr));
  uint32_t after = static_cast<uint32_t>(time(nullptr));
  EXPECT_EQ(124u, vespStat.dwWord[0]);
  EXPECT_EQ(0u, vespStat.dwWord[1]);
  EXPECT_EQ(1u, vespStat.dwWord[2]);
  EXPECT_EQ(1003u, vespStat.dwWord[3]);
  // The stamp is bracketed by two clock readings, so a second that ticks over during the reset
  // does not fail the test.
  EXPECT_GE(vespStat.dwWord[9], before);
  EXPECT_LE(vespStat.dwWord[9], after);
  EXPECT_EQ(STAT_STATE_STARTING, vespStat.dwWord[16]);
  for (unsigned w = 4; w < STAT_WORDS; ++w) {
    if (w == 9 || w == 16) continue;
    EXPECT_EQ(0u, vespStat.dwWord[w]) << "word " << w;
  }
}

// Events are refused once both stop flags are set. With gnStopLauncher alone they are still
// counted, so runs that end during the stop reach the record.
TEST_F(StatusRecord, FinalStopChangesNothing) {
  THREADPARAM run;
  memset(&run, 0, sizeof(run));
  gnStopLauncher = 1;
  EXPECT_EQ(1, DoStat(STAT_MAP_STARTED, 1, &run));  // stopping: still counted
  gnStopSocThreadsNow = 1;
  // Taken after the accepted start, so the baseline includes that run and its slot.
  LauncherStatusRecord before = vespStat;
  uint32_t slots = prunmapCnt;
  for (uint32_t kind = 0; kind <= 15; ++kind) EXPECT_EQ(0, DoStat(kind, 1, &run)) << "kind " << kind;
  EXPECT_EQ(0, memcmp(&before, &vespStat, sizeof(before)));
  EXPECT_EQ(slots, prunmapCnt);
}

TEST_F(StatusRecord, ReleasedTablesTakeNoEvents) {
  THREADPARAM run;
  memset(&run, 0, sizeof(run));
  // The early release leaves the start below with no table to enter; the refused event must not
  // count in word 4 either.
  FreeEventLogStuff();
  EXPECT_EQ(0, DoStat(STAT_MAP_STARTED, 1, &run));
  EXPECT_EQ(nullptr, prunmapi);
  EXPECT_EQ(0u, vespStat.dwWord[4]);
  gbEventLogFreed = 0;
  ASSERT_EQ(1, InitEventLogStuff());
  // Both failure tables start with a count of 1: entry 0 is set aside, so the first recorded
  // failure lands at index 1.
  EXPECT_EQ(1u, pesiCnt);
  EXPECT_EQ(1u, pffiCnt);
  EXPECT_EQ(100u, prunmapAlloced);
  EXPECT_EQ(nullptr, pti);
}

TEST_F(StatusRecord, RunningMapTableGrowsAndReusesTheLowestSlot) {
  // Sized once and never grown, because the table keeps the address of each run and a reallocation
  // would leave those pointers dangling.
  std::vector<THREADPARAM> runs(103);
  for (auto& r : runs) memset(&r, 0, sizeof(r));
  // The first 100 starts fill slots 0 to 99. The 101st finds no free one, the table grows from 100
  // to 200 entries, and the run gets index 100.
  for (int i = 0; i < 101; ++i) ASSERT_EQ(1, DoStat(STAT_MAP_STARTED, 1, &runs[i]));
  EXPECT_EQ(200u, prunmapAlloced);
  EXPECT_EQ(101u, prunmapCnt);
  EXPECT_EQ(100u, runs[100].dwRunningSlot);  // the first slot of the grown table
  EXPECT_EQ(&runs[100], prunmapi[100].pRun);
  // The added entries must come up as unused, or the search for a free slot would pass over them.
  for (uint32_t s = 101; s < 200; ++s) EXPECT_EQ(0u, prunmapi[s].bUsed);

  // Slot 17 is freed before slot 5, yet the next start gets 5 and the one after it 17: the lowest
  // free index wins, not the one released first. The count is of used slots, so it drops from 101
  // to 99.
  DoStat(STAT_MAP_ENDED, 0, &runs[17]);
  DoStat(STAT_MAP_ENDED, 0, &runs[5]);
  EXPECT_EQ(99u, prunmapCnt);
  DoStat(STAT_MAP_STARTED, 1, &runs[101]);
  DoStat(STAT_MAP_STARTED, 1, &runs[102]);
  EXPECT_EQ(5u, runs[101].dwRunningSlot);
  EXPECT_EQ(17u, runs[102].dwRunningSlot);

  // Only kind 1 with value 1 takes a slot and kind 2 with value 0 frees one.
  THREADPARAM other;
  memset(&other, 0, sizeof(other));
  DoStat(STAT_MAP_STARTED, 0, &other);
  DoStat(STAT_MAP_ENDED, 1, &runs[0]);
  // The two restarts brought the count from 99 back to 101, and neither call above moved it.
  EXPECT_EQ(101u, prunmapCnt);
  EXPECT_EQ(1u, prunmapi[0].bUsed);
}

// Freeing a slot takes more than a valid index: the entry must also point to the run that ends.
// Otherwise a zeroed run, whose index reads 0, would release the slot of another.
TEST_F(StatusRecord, EndOfARunWithoutItsSlotFreesNothing) {
  THREADPARAM holder, stranger, noSlot;
  for (THREADPARAM* r : {&holder, &stranger, &noSlot}) memset(r, 0, sizeof(*r));
  DoStat(STAT_MAP_STARTED, 1, &holder);
  ASSERT_EQ(0u, holder.dwRunningSlot);
  stranger.dwRunningSlot = 0;  // never took a slot: its index names the holder's
  noSlot.dwRunningSlot = RUNMAP_NO_SLOT;
  DoStat(STAT_MAP_ENDED, 0, &stranger);
  DoStat(STAT_MAP_ENDED, 0, &noSlot);
  EXPECT_EQ(1u, prunmapCnt);
  EXPECT_EQ(&holder, prunmapi[0].pRun);
  DoStat(STAT_MAP_ENDED, 0, &holder);
  DoStat(STAT_MAP_ENDED, 0, &holder);  // a second end finds no slot
  EXPECT_EQ(0u, prunmapCnt);
}

TEST_F(StatusRecord, FailuresAreRecordedFromTheRun) {
  MAPSTORUN mapRun;
  memset(&mapRun, 0, sizeof(mapRun));
  // These two fields feed the failed card and its result in the failure entry, so 3 and -3 must
  // reappear there.
  mapRun.nCardsFinished = 3;
  mapRun.dwRunState = static_cast<uint32_t>(-3);
  THREADPARAM run;
  memset(&run, 0, sizeof(run));
  run.dwWatch = 2;
  run.dwInstance = 9;
  run.tStart = 0x100000005LL;
  run.wReturnCode = 12;
  run.pMapRun = &mapRun;
  ASSERT_EQ(1, DoStat(STAT_MAP_FAILED, 4, &run));
  ASSERT_EQ(2u, pesiCnt);
  const MapFailureRecord& f = pesi[1];
  EXPECT_EQ(2u, f.dwWatch);
  EXPECT_EQ(9u, f.dwInstance);
  EXPECT_EQ(5u, f.dwStartTime);  // low 32 bits
  EXPECT_EQ(12u, f.wReturnCode);
  EXPECT_EQ(3u, f.wFailedCard);
  EXPECT_EQ(static_cast<uint32_t>(-3), f.dwCardResult);

  // Without a run nothing is recorded, without a run record no card.
  DoStat(STAT_MAP_FAILED, 1, nullptr);
  run.pMapRun = nullptr;
  DoStat(STAT_MAP_FAILED, 1, &run);
  // Entry 0 plus the two failures that had a run makes 3; the call with a null run adds no entry.
  ASSERT_EQ(3u, pesiCnt);
  EXPECT_EQ(0u, pesi[2].wFailedCard);
  // The counters do not depend on the run: three failures are counted and their values 4, 1 and 1
  // sum to 6.
  EXPECT_EQ(3u, vespStat.dwWord[6]);
  EXPECT_EQ(6u, vespStat.dwWord[8]);
}

TEST_F(StatusRecord, FunctionFailureCopyIsTerminated) {
  FunctionFailureRecord record;
  memset(&record, 'x', sizeof(record));  // a name that fills its field
  // Starts at 0 so that the 1 found in the copy can come from DoStat alone.
  record.wStored = 0;
  THREADPARAM run;
  memset(&run, 0, sizeof(run));
  run.pFunctionFailure = &record;
  ASSERT_EQ(1, DoStat(STAT_FUNCTION_FAILURE, 0, &run));
  ASSERT_EQ(2u, pffiCnt);
  EXPECT_EQ(1, pffi[1].wStored);
  // The source has no NUL in its name, so strlen is bounded just by the terminator that the copy
  // writes over the last character.
  EXPECT_EQ(33u, strlen(pffi[1].szName));  // the last byte of the field is a NUL
  EXPECT_EQ(0, memcmp(&pffi[1], &record, 16));
}

TEST_F(StatusRecord, ListSidesReportNothingYet) {
  using Routine = char* (*)(void*, uint32_t, uint32_t, uint32_t*, uint32_t*);
  for (Routine r : {DoEventRunningMaps, DoEventFailures, DoEventFunctionFailures, DoEventInitPending,
                    DoEventWatches, DoEventWatchDirs, DoEventExits}) {
    // 7 is a marker: it shows whether a routine wrote the two results or left them alone.
    uint32_t length = 7, count = 7;
    EXPECT_EQ(nullptr, r(nullptr, 0, 0, &length, &count));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0u, count);
    length = count = 7;
    EXPECT_EQ(nullptr, r(nullptr, 0, 1, &length, &count));  // update: the addresses untouched
    EXPECT_EQ(7u, length);
    EXPECT_EQ(7u, count);
  }
}

TEST_F(StatusRecord, CpuAndMemoryAreZero) {
  // Nonzero beforehand, so the zeros below prove that the call writes both words.
  vespStat.dwWord[19] = vespStat.dwWord[20] = 5;
  GetCPUandMemUsage(&vespStat);
  EXPECT_EQ(0u, vespStat.dwWord[19]);
  EXPECT_EQ(0u, vespStat.dwWord[20]);
}

// A run of four cards (two inputs, two outputs), each served by its own
// handle with the given result.
struct CardRun {
  // The members point at each other and into the two vectors, so an object must stay where it was
  // built; a copy would still refer to the original. At least two results are expected, because
  // the number of input cards is fixed at 2.
  explicit CardRun(const std::vector<int32_t>& results) {
    memset(&vector, 0, sizeof(vector));
    memset(&context, 0, sizeof(context));
    memset(&run, 0, sizeof(run));
    // One handle more than there are cards, since card k uses handle k + 1 and no card refers to
    // handle 0.
    handles.assign(results.size() + 1, IoHandle{});
    states.assign(results.size(), CardRunState{});
    for (size_t k = 0; k < results.size(); ++k) {
      handles[k + 1].nResult = results[k];
      states[k].bInput = k < 2;
      // Numbers restart for the outputs: k = 2 becomes output 0 and k = 3 output 1.
      states[k].nNumber = static_cast<uint32_t>(k < 2 ? k : k - 2);
      states[k].nHandle = static_cast<uint32_t>(k + 1);
    }
    vector.pContext = &context;
    context.pHandles = handles.data();
    context.wHandleCount = static_cast<uint16_t>(handles.size());
    context.pRun = &run;
    run.pCardState = states.data();
    run.nInputCards = 2;
    run.opts.dwCardCount = static_cast<uint32_t>(results.size());
    // Neither 99 is an expected outcome, so a run without a failed card must have both fields
    // written to 0.
    run.nCardsFinished = 99;
    run.dwRunState = 99;
  }
  EngineIoVector vector;
  EngineIoContext context;
  MAPSTORUN run;
  std::vector<IoHandle> handles;
  std::vector<CardRunState> states;
};

TEST(FailedCard, FirstNegativeResultIsRecorded) {
  struct Case {
    std::vector<int32_t> results;
    uint32_t card;
    int32_t result;
  };
  // Cards are numbered from 1 across inputs and outputs. With 0, 5, -3, -1 the third is the first
  // below zero, giving card 3 and result -3; positive results do not count as failures, so the
  // second case gives 0 and 0.
  for (const Case& c : std::vector<Case>{{{0, 5, -3, -1}, 3, -3}, {{0, 5, 3, 1}, 0, 0}, {{-7, 0, 0, 0}, 1, -7}}) {
    CardRun r(c.results);
    EXPECT_EQ(1, PMIOtoLPTP(&r.vector, &r.run));
    EXPECT_EQ(c.card, r.run.nCardsFinished);
    EXPECT_EQ(c.result, static_cast<int32_t>(r.run.dwRunState));
  }
}

TEST_F(StatusRecord, ConcurrentRunsAndSnapshots) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 500;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> mostRunning{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Words 4 and 5 are changed together under this lock. A copy made without it could pair a
      // new running count with an old total and break the comparison below.
      pthread_mutex_lock(&gmtStatus);
      LauncherStatusRecord snapshot = vespStat;
      pthread_mutex_unlock(&gmtStatus);
      uint32_t running = __atomic_load_n(&vespStat.dwWord[STAT_WORD_MAPS_RUNNING], __ATOMIC_ACQUIRE);
      // A plain compare and store is enough, because no other thread writes mostRunning.
      if (running > mostRunning.load()) mostRunning = running;
      EXPECT_LE(snapshot.dwWord[5], snapshot.dwWord[4]);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([t] {
      // Each worker reuses one run, ended before it is started again. At most 8 slots are
      // therefore taken at a time and the table stays at 100 entries.
      THREADPARAM run;
      memset(&run, 0, sizeof(run));
      run.dwWatch = static_cast<uint32_t>(t);
      for (int i = 0; i < kRuns; ++i) {
        DoStat(STAT_PENDING_STARTS, 1, nullptr);
        DoStat(STAT_PENDING_STARTS, static_cast<uint32_t>(-1), nullptr);
        DoStat(STAT_MAP_STARTED, 1, &run);
        DoStat(STAT_MAP_ENDED, 0, &run);
        // Hit at i = 0, 50, up to 450, which is 10 failures per worker. With 8 workers and the
        // entry set aside, pesiCnt ends at 81.
        if (i % 50 == 0) DoStat(STAT_MAP_FAILED, 1, &run);
        else DoStat(STAT_MAP_SUCCEEDED, 1, &run);
      }
    });
  for (auto& w : workers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(static_cast<uint32_t>(kThreads * kRuns), vespStat.dwWord[4]);
  EXPECT_EQ(0u, vespStat.dwWord[5]);
  EXPECT_EQ(0u, vespStat.dwWord[10]);
  // A worker has at most one start pending, so the high-water cannot pass the number of workers,
  // though how close it gets depends on scheduling.
  EXPECT_LE(vespStat.dwWord[14], static_cast<uint32_t>(kThreads));
  EXPECT_EQ(0u, prunmapCnt);
  EXPECT_EQ(100u, prunmapAlloced);
  EXPECT_EQ(1u + kThreads * (kRuns / 50), pesiCnt);
  EXPECT_LE(mostRunning.load(), static_cast<uint32_t>(kThreads));
}

}  // namespace

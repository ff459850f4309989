// The launcher services the map-run driver calls: status updates and the
// file-journal hook.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "launchsvc.h"
#include "success.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// The status record, the failure list and the stop flags are process-wide, so each test starts
// from zeroed ones. The list is freed here and not at the end, which means a test may leave its
// entries behind.
class StatusUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&vespStat, 0, sizeof(vespStat));
    free(pffi);
    pffi = nullptr;
    pffiCnt = 0;
    gnStopLauncher = 0;
    gnStopSocThreadsNow = 0;
    memset(&run_, 0, sizeof(run_));
  }
  THREADPARAM run_;
};

TEST_F(StatusUpdates, FunctionFailureIsCountedAndCopied) {
  FunctionFailureRecord record;
  memset(&record, 0, sizeof(record));
  record.dwWatch = 3;
  record.dwResult = static_cast<uint32_t>(-99999);
  strcpy(record.szName, "lookup");
  // Both rounds pass the same record, with the watch number changed from 3 to 4 after the first
  // call. Entry 1 must still say 3; had only the pointer been kept, both entries would show 4.
  for (int i = 0; i < 2; ++i) {
    run_.pFunctionFailure = &record;
    EXPECT_EQ(1, DoStat(STAT_FUNCTION_FAILURE, 0, &run_));
    record.dwWatch = 4;  // the caller may reuse its record once the call returns
  }
  EXPECT_EQ(2u, vespStat.dwWord[STAT_WORD_FUNCTION_FAILURES]);
  ASSERT_EQ(3u, pffiCnt);  // entry 0 is never used
  EXPECT_EQ(3u, pffi[1].dwWatch);
  EXPECT_EQ(4u, pffi[2].dwWatch);
  // The caller's record had 0 here, so the mark is made in the stored copy.
  EXPECT_EQ(1, pffi[1].wStored);
  EXPECT_STREQ("lookup", pffi[2].szName);
}

TEST_F(StatusUpdates, CardWaitChangesNothing) {
  EXPECT_EQ(1, DoStat(STAT_CARD_WAIT, 1, nullptr));
  EXPECT_EQ(1, DoStat(STAT_CARD_WAIT, static_cast<uint32_t>(-1), nullptr));
  // A byte comparison of the whole record is sound because both sides were cleared with memset,
  // padding included.
  LauncherStatusRecord zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, memcmp(&zero, &vespStat, sizeof(zero)));
}

// The launcher stop flag alone does not close the status service; the failure is still counted.
// Once the socket flag is set as well, the call returns 0 and the count stays at 1.
TEST_F(StatusUpdates, FinalStopIgnoresEvents) {
  FunctionFailureRecord record;
  memset(&record, 0, sizeof(record));
  run_.pFunctionFailure = &record;
  gnStopLauncher = 1;
  EXPECT_EQ(1, DoStat(STAT_FUNCTION_FAILURE, 0, &run_));  // stopping, sockets still served
  gnStopSocThreadsNow = 1;
  EXPECT_EQ(0, DoStat(STAT_FUNCTION_FAILURE, 0, &run_));
  EXPECT_EQ(1u, vespStat.dwWord[STAT_WORD_FUNCTION_FAILURES]);
  // LauncherExit below has no fixture and expects gnStopLauncher to be 0 in this process, so the
  // flags must not stay set.
  gnStopLauncher = 0;
  gnStopSocThreadsNow = 0;
}

std::vector<RunParmBlock> gJournalCalls;
// Stores a copy, because the block belongs to the caller and may be gone once the hook returns.
int RecordJournal(RunParmBlock* block) {
  gJournalCalls.push_back(*block);
  return 1;
}

// A null run, an inactive journal, no slot, and slot 2 of 2 entries are all skipped quietly: the
// call still returns 1, and the hook is not reached. With a valid slot, the status is written to
// that entry alone and the hook is called for each stage.
TEST(FileJournal, UpdatesOnlyAnActiveJournalSlot) {
  gJournalCalls.clear();
  lpfnJournalFileTrigger = RecordJournal;
  JournalOutput outputs[2];
  memset(outputs, 0, sizeof(outputs));
  THREADPARAM run;
  memset(&run, 0, sizeof(run));
  run.dwInstance = 77;
  run.journal.wOutputs = 2;
  run.journal.pOutputs = outputs;

  EXPECT_EQ(1u, UpdateK4FileJournal(nullptr, JOURNAL_BEFORE_COMMIT, 0));
  EXPECT_EQ(1u, UpdateK4FileJournal(&run, JOURNAL_BEFORE_COMMIT, 0));  // not active
  run.journal.bActive = 1;
  EXPECT_EQ(1u, UpdateK4FileJournal(&run, JOURNAL_BEFORE_COMMIT, JOURNAL_SLOT_NONE));
  EXPECT_EQ(1u, UpdateK4FileJournal(&run, JOURNAL_BEFORE_COMMIT, 2));  // past the entries
  EXPECT_TRUE(gJournalCalls.empty());

  EXPECT_EQ(1u, UpdateK4FileJournal(&run, JOURNAL_BEFORE_COMMIT, 1));
  EXPECT_EQ(JOURNAL_BEFORE_COMMIT, outputs[1].wStatus);
  EXPECT_EQ(1u, UpdateK4FileJournal(&run, JOURNAL_AFTER_COMMIT, 1));
  EXPECT_EQ(JOURNAL_AFTER_COMMIT, outputs[1].wStatus);
  EXPECT_EQ(0, outputs[0].wStatus);
  ASSERT_EQ(2u, gJournalCalls.size());
  const RunParmBlock& b = gJournalCalls[0];
  EXPECT_EQ(808u, b.dwSize);
  EXPECT_EQ(77u, b.dwInstance);
  EXPECT_EQ(&run.journal, b.pInput);
  EXPECT_EQ(1, b.wNumber);
  EXPECT_EQ(JOURNAL_OP_COMMIT, b.wScope);
  // The hook is global, so it is taken out again before other tests run.
  lpfnJournalFileTrigger = nullptr;
}

// The card states themselves are covered with their watch in es_override_test.
TEST(FileOverrides, RefuseARunWithoutRecordOrWatch) {
  MAPSTORUN* map = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  THREADPARAM run;
  memset(&run, 0, sizeof(run));
  EXPECT_EQ(0, DoFileOverrides(&run, nullptr));  // no run record yet
  run.pMapRun = map;
  // Three cards are announced but no card state exists, so the call must refuse the run and leave
  // pCardState null rather than allocate it.
  map->opts.dwCardCount = 3;
  EXPECT_EQ(0, DoFileOverrides(&run, nullptr));  // no cards and no loaded watch
  EXPECT_EQ(nullptr, map->pCardState);
  free(map);
}

TEST(LauncherExit, EndsTheProcessWithItsCode) {
  // launcherExit ends its process, so it runs in a child. What it changes there, such as the stop
  // flag, does not reach this process.
  auto child = vesptest::runChild([]() -> int {
    gnVespDoFileLocks = 0;
    launcherExit(3);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(3, child.code);
  EXPECT_EQ(0, gnStopLauncher);  // only the child stopped
}

TEST(NumberedLog, ClosedLogWritesNothing) {
  EXPECT_EQ(0, QZLogMsg(2104, "text", static_cast<uint32_t>(-1), "launcher", 1));
}

}  // namespace

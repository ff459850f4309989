// The file adapter library: its journal of the launcher's runs, its start
// line in its log, and the removal of consumed inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/k4file.h"
#include "threadparam.h"
#include "vesptest.h"

namespace {

// Zeroes the whole block first, so a test sets just the fields its call reads. dwSize has to be
// stored after the memset, which would otherwise wipe it.
RunParmBlock Block() {
  RunParmBlock block;
  memset(&block, 0, sizeof block);
  block.dwSize = RUNPARMBLOCK_SIZE;
  return block;
}

TEST(K4File, TheJournalRecordsEveryCallOfARunAsItWasGiven) {
  vesptest::TempEnv env;
  // The path holds a real tab. Tabs separate the journal's fields, so the expected input line
  // below shows it escaped, as a backslash and a t.
  JournalInput in[1] = {{const_cast<char*>("/in/a\t17.dat"), 5, 0, 1700000000}};
  JournalOutput out[2] = {{const_cast<char*>("/out/o.txt"), const_cast<char*>("/out/.o.shadow"), 0, 1, 0},
                          {const_cast<char*>("/logs/m.log"), const_cast<char*>("/logs/.m.shadow"), 0, 0, 0}};
  JournalRecord record{0, 1, 2, in, out, 0, 0};
  RunParmBlock call = Block();
  call.dwInstance = 7;
  call.pInput = &record;
  call.wScope = K4FILE_RUN_STARTS;
  // This must run before a SetJournalDir call has succeeded in the process: the library keeps the
  // directory between calls, and later calls with this same block succeed.
  EXPECT_EQ(JournalFileTrigger(&call), -1) << "no journal directory yet";

  RunParmBlock dir = Block();
  dir.pszMapPath = const_cast<char*>("");
  // An empty path and a directory that does not exist are both refused. The call does not create
  // the directory, so the test makes it before the call that succeeds.
  EXPECT_EQ(SetJournalDir(&dir), -1);
  const std::string missing = env.tmpPath("missing");
  dir.pszMapPath = const_cast<char*>(missing.c_str());
  EXPECT_EQ(SetJournalDir(&dir), -1);
  const std::string journal = env.tmpPath("journal");
  ASSERT_EQ(mkdir(journal.c_str(), 0777), 0);
  dir.pszMapPath = const_cast<char*>(journal.c_str());
  ASSERT_EQ(SetJournalDir(&dir), 0);

  ASSERT_EQ(JournalFileTrigger(&call), 0);
  // The record is read at the time of each call, so changing the status between two calls with the
  // same scope gives two different commit lines, with 5 and then 6 in the status field.
  out[0].wStatus = JOURNAL_BEFORE_COMMIT;
  call.wScope = K4FILE_OUTPUT_COMMITTED;
  call.wNumber = 0;
  ASSERT_EQ(JournalFileTrigger(&call), 0);
  out[0].wStatus = JOURNAL_AFTER_COMMIT;
  ASSERT_EQ(JournalFileTrigger(&call), 0);
  // The record has two outputs, so slots 0 and 1 exist and 2 is the first one past the end.
  call.wNumber = 2;
  EXPECT_EQ(JournalFileTrigger(&call), -1) << "a slot the record does not have";
  call.wScope = K4FILE_RUN_ENDS;
  ASSERT_EQ(JournalFileTrigger(&call), 0);
  call.wScope = 9;
  EXPECT_EQ(JournalFileTrigger(&call), -1);

  // Comparing the whole file also proves that the refused calls, slot 2 and scope 9, left no line
  // behind.
  EXPECT_EQ(vesptest::readFile(journal + "/" + K4FILE_JOURNAL_NAME),
            "start\t7\t1\t2\n"
            "input\t7\t0\t5\t1700000000\t/in/a\\t17.dat\n"
            "output\t7\t0\t0\t1\t/out/o.txt\t/out/.o.shadow\n"
            "output\t7\t1\t0\t0\t/logs/m.log\t/logs/.m.shadow\n"
            "commit\t7\t0\t5\t1\t/out/o.txt\t/out/.o.shadow\n"
            "commit\t7\t0\t6\t1\t/out/o.txt\t/out/.o.shadow\n"
            "end\t7\n");
}

TEST(K4File, ItsSettingsWriteItsStartLineWithTheRunMarker) {
  vesptest::TempEnv env;
  const std::string log = env.tmpPath("k4file.log");
  ASSERT_TRUE(vesptest::writeFile(log, "earlier\n"));
  FileAdapterExtras extras{log.c_str(), "_42_", 25, 50, 60, 2};
  RunParmBlock block = Block();
  block.pContext = &extras;
  ASSERT_EQ(SetK4FileExtras(&block), 0);
  // The line is appended: the text already in the log stays in front of it.
  EXPECT_EQ(vesptest::readFile(log),
            "earlier\n_42_ k4file started: FileListenCount=25 ListenSleepTime=50 DirScanWaitTime=60 TriggerTime=2\n");
  extras.pszLogPath = "";
  EXPECT_EQ(SetK4FileExtras(&block), 0) << "no log: nothing written";
  block.pContext = nullptr;
  EXPECT_EQ(SetK4FileExtras(&block), -1);
}

TEST(K4File, FileDeleteRemovesAConsumedInput) {
  vesptest::TempEnv env;
  const std::string file = env.tmpPath("consumed.dat");
  ASSERT_TRUE(vesptest::writeFile(file, "x"));
  RunParmBlock block = Block();
  block.pszCommand = const_cast<char*>(file.c_str());
  EXPECT_EQ(FileDelete(&block), 0);
  EXPECT_FALSE(vesptest::fileExists(file));
  // A file that is already missing counts as success, so a removal can be repeated.
  EXPECT_EQ(FileDelete(&block), 0) << "already gone";

  const std::string dir = env.tmpPath("adir");
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  block.pszCommand = const_cast<char*>(dir.c_str());
  // A directory is not removed. The failure shows in the result and in nReturn, and the message
  // names the path.
  EXPECT_EQ(FileDelete(&block), -1);
  EXPECT_EQ(block.nReturn, -1);
  EXPECT_NE(std::string(block.szMessage).find(dir), std::string::npos);
  block.pszCommand = nullptr;
  EXPECT_EQ(FileDelete(&block), -1);
}

}  // namespace

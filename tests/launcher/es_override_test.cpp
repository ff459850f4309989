// The cards of a launcher run: the watch's card settings and the arrived
// names merged into the run's card copy and card run states.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "es_misc.h"
#include "launchsvc.h"
#include "logcapture.h"
#include "runfix.h"
#include "runvespex.h"
#include "vesptest.h"
#include "watchfix.h"

namespace {

using vesptest::RunFixture;
using vesptest::WatchSpec;
using vesptest::WatchTable;

// Only the address of this function matters to the tests: it is placed in lpfnFileDelete, and the
// run state of a file card is expected to end up holding it.
int FileDeleteStub(RunParmBlock*) { return 1; }

// Two inputs (the second a trigger card), one file output.
WatchSpec CardWatch() {
  // Run cards are indexed inputs first, then outputs, so in the checks below cards 0 and 1 are
  // these inputs and card 2 is the output.
  WatchSpec s;
  s.inputs = {{"/in/a.dat", 0, false}, {"/in/b*.dat", 0, true}};
  s.outputs = {{"/out/o.txt", 0, false}};
  return s;
}

struct OverrideCase {
  const char* name;
  // Called after MakeCards and before DoFileOverrides, so a case can prepare the watch's settings
  // as well as values already present in the run's cards, record or arrived names.
  std::function<void(EVENT_TRIGGER&, RunFixture&)> set;
  std::function<void(RunFixture&)> check;
};

class CardOverrides : public ::testing::TestWithParam<OverrideCase> {
 protected:
  // Fixes two globals the expected results depend on: the delete function handed to file cards and
  // the text inside unique backup names, so that those names can be written out in full below.
  void SetUp() override {
    saved_ = lpfnFileDelete;
    lpfnFileDelete = FileDeleteStub;
    snprintf(szPIDandTIME, sizeof szPIDandTIME, "_42T_");
  }
  // The delete function is a process-wide pointer; without this, later tests in the same binary
  // would find the stub in it.
  void TearDown() override {
    lpfnFileDelete = saved_;
    szPIDandTIME[0] = '\0';
  }
  CardDeleteFn saved_ = nullptr;
};

TEST_P(CardOverrides, MergeTheWatchIntoTheRun) {
  vesptest::TempEnv env;
  vesptest::LogCapture log(env);
  WatchTable table({CardWatch()});
  RunFixture f(0);
  f.MakeCards();
  GetParam().set(table.watch(0), f);
  ASSERT_EQ(1, DoFileOverrides(&f.run, nullptr));
  GetParam().check(f);
}

// Unique backups are expected in this directory although their cases configure /bak/x.bak, so the
// configured directory has no part in the composed path.
const std::string kBackupDir = "/maps/";

const OverrideCase kOverrideCases[] = {
    {"NumbersCommandsAndDeleteFunctions", [](EVENT_TRIGGER&, RunFixture&) {},
     [](RunFixture& f) {
       EXPECT_EQ(2u, f.record().nInputCards);
       // nNumber counts inputs and outputs separately: the inputs get 0 and 1, then the output
       // starts again at 0. It identifies a card only together with bInput.
       EXPECT_EQ(0u, f.state(0).nNumber);
       EXPECT_EQ(1u, f.state(1).nNumber);
       EXPECT_EQ(0u, f.state(2).nNumber);
       EXPECT_EQ(1u, f.state(1).bInput);
       EXPECT_EQ(0u, f.state(2).bInput);
       EXPECT_STREQ("/out/o.txt", f.card(2).szCommand);
       EXPECT_EQ(&FileDeleteStub, f.state(2).lpfnDelete);
       EXPECT_EQ(0, f.state(2).wBackup);
       // The merge leaves every card it checks here without a slot; numbering is done later, by
       // InitializeK4FileJournal.
       EXPECT_EQ(JOURNAL_SLOT_NONE, f.state(0).wJournalSlot);
     }},
    {"ExpiredInputKeepsItsText",
     [](EVENT_TRIGGER&, RunFixture& f) { snprintf(f.run.pIO[0].szName, sizeof f.run.pIO[0].szName, "(expired)"); },
     [](RunFixture& f) { EXPECT_STREQ("(expired)", f.card(0).szCommand); }},
    {"TransactionsPropagateToLaterOutputs",
     [](EVENT_TRIGGER& w, RunFixture&) {
       // The output's own flag is switched off on purpose: its bBurst of 1 below can then only
       // come from the first input. The second input, with no flag, gets bNoBurst instead.
       w.pInputs[0].bTransaction = 1;
       w.pOutputs[0].bTransaction = 0;
     },
     [](RunFixture& f) {
       EXPECT_EQ(1u, f.state(0).bBurst);
       EXPECT_EQ(0u, f.state(1).bBurst);
       EXPECT_EQ(1u, f.state(2).bBurst);
       EXPECT_EQ(1u, f.card(1).bNoBurst);
       EXPECT_EQ(1u, f.record().bBurstCard);
     }},
    {"OutputsOwnTransactionFlagOnlyReachesItsCard",
     [](EVENT_TRIGGER& w, RunFixture&) { w.pOutputs[0].bTransaction = 1; },
     [](RunFixture& f) {
       // A flag set on an output alone starts no burst for the card or the run; its bNoBurst
       // merely stays clear.
       EXPECT_EQ(0u, f.state(2).bBurst);
       EXPECT_EQ(0u, f.card(2).bNoBurst);
       EXPECT_EQ(0u, f.record().bBurstCard);
     }},
    {"UniqueBackupOfTheSecondInput",
     [](EVENT_TRIGGER& w, RunFixture&) {
       w.pInputs[1].wBackupBits = 4 | 32 | 1;
       snprintf(w.pInputs[1].szBackup, sizeof(PFILE), "/bak/x.bak");
     },
     [](RunFixture& f) {
       // The _42T_ part is szPIDandTIME from SetUp. I2 counts cards from one, whereas nNumber of
       // this same card is 1.
       EXPECT_EQ(kBackupDir + "Ves_orders_42T_7.I2.bak", f.card(1).szBackupPath);
       EXPECT_EQ(BACKUP_ALWAYS, f.state(1).wBackup);
     }},
    {"UniqueBackupOfTheFirstOutput",
     [](EVENT_TRIGGER& w, RunFixture&) {
       w.pOutputs[0].wBackupBits = 4 | 32 | 2;
       snprintf(w.pOutputs[0].szBackup, sizeof(PFILE), "/bak/x.bak");
     },
     [](RunFixture& f) {
       // The O1 shows that outputs are counted apart from inputs: this is card 2 of the run but
       // the first output. With 2 in the bits instead of 1, the mode is on error with append, not
       // always.
       EXPECT_EQ(kBackupDir + "Ves_orders_42T_7.O1.bak", f.card(2).szBackupPath);
       EXPECT_EQ(BACKUP_ON_ERROR | BACKUP_APPEND, f.state(2).wBackup);
     }},
    {"RelativeBackupInItsOwnDirectory",
     [](EVENT_TRIGGER& w, RunFixture&) {
       // With 16 in the bits, the relative path keeps its own directory below the map directory:
       // logs/in.bak becomes /maps/logs/in.bak. The next case leaves 16 out and only the file name
       // survives, giving /maps/in.bak.
       w.pInputs[0].wBackupBits = 4 | 16;
       snprintf(w.pInputs[0].szBackup, sizeof(PFILE), "logs/in.bak");
     },
     [](RunFixture& f) { EXPECT_STREQ("/maps/logs/in.bak", f.card(0).szBackupPath); }},
    {"RelativeBackupInTheMapDirectory",
     [](EVENT_TRIGGER& w, RunFixture&) {
       w.pInputs[0].wBackupBits = 4;
       snprintf(w.pInputs[0].szBackup, sizeof(PFILE), "logs/in.bak");
     },
     [](RunFixture& f) { EXPECT_STREQ("/maps/in.bak", f.card(0).szBackupPath); }},
    {"EmptyBackupPathMeansNoBackup",
     [](EVENT_TRIGGER& w, RunFixture&) { w.pInputs[0].wBackupBits = 4 | 1 | 32; },
     [](RunFixture& f) {
       // The missing path wins over the mode bits: no unique name is composed and the backup mode
       // itself is cleared, so later steps see a card without a backup.
       EXPECT_EQ(0, f.state(0).wBackup);
       EXPECT_STREQ("", f.card(0).szBackupPath);
     }},
    {"StarInTheBackupTakesTheMatch",
     [](EVENT_TRIGGER& w, RunFixture& f) {
       w.pInputs[0].wBackupBits = 4 | 16;
       snprintf(w.pInputs[0].szBackup, sizeof(PFILE), "/bak/in_*.dat");
       // The match belongs to input 1, whose pattern has the star, while the backup belongs to
       // input 0. A star in one card's backup is thus filled from the run's wildcard card:
       // in_*.dat with A7 gives in_A7.dat.
       f.run.wWildCard = 1;
       f.Match(1, "A7");
     },
     [](RunFixture& f) { EXPECT_STREQ("/bak/in_A7.dat", f.card(0).szBackupPath); }},
    {"EchoInputBecomesAnEchoEntry",
     [](EVENT_TRIGGER& w, RunFixture& f) {
       w.pInputs[0].wType = ADAPTER_ECHO;
       f.run.pIO[0].wAdapterType = ADAPTER_ECHO;
       // For an echo card the arrived name is the data itself, not a path. The merge moves it to
       // an echo entry, and the command keeps only a placeholder text.
       snprintf(f.run.pIO[0].szName, sizeof f.run.pIO[0].szName, "abc");
     },
     [](RunFixture& f) {
       ASSERT_EQ(1u, f.record().nEchoCount);
       // The size is that of the text without its terminating zero, which is why the data is
       // compared with memcmp. The entry's wCard counts from one, so 1 means card 0.
       EXPECT_EQ(3u, f.record().pEcho[0].dwSize);
       EXPECT_EQ(1, f.record().pEcho[0].wCard);
       EXPECT_EQ(1u, f.record().pEcho[0].bInput);
       EXPECT_EQ(0, memcmp("abc", f.record().pEcho[0].pData, 3));
       EXPECT_STREQ("%lt;data;%gt;", f.card(0).szCommand);
       EXPECT_EQ(&DummyDelete, f.state(0).lpfnDelete);
     }},
    {"WithoutAliasTableNoDisplayTexts",
     [](EVENT_TRIGGER&, RunFixture& f) { f.run.pIO[2].wAdapterType = ADAPTER_APPLICATION; },
     [](RunFixture& f) {
       for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(nullptr, f.card(i).pDisplay);
       // The adapter type comes from the run's arrived entry, as the watch still has type 0 for
       // this output. Being no file card, it gets the empty delete function even though the stub
       // is installed.
       EXPECT_EQ(ADAPTER_APPLICATION, f.card(2).wAdapterType);
       EXPECT_EQ(&DummyDelete, f.state(2).lpfnDelete);
     }},
    {"ActionsAreRecoded",
     [](EVENT_TRIGGER& w, RunFixture& f) {
       w.pInputs[0].wAction = 1;
       w.pInputs[1].wAction = 3;
       w.pOutputs[0].wAction = 2;
       // Preset so that the outcome for a watch action of 3 is visible: the run state takes the 3
       // as it is, and the card still says append afterwards.
       f.card(1).wAction = CARDINFO_ACTION_APPEND;
     },
     [](RunFixture& f) {
       EXPECT_EQ(ACTION_DELETE, f.state(0).wAction);
       EXPECT_EQ(CARDINFO_ACTION_DELETE, f.card(0).wAction);
       EXPECT_EQ(3, f.state(1).wAction);
       EXPECT_EQ(CARDINFO_ACTION_APPEND, f.card(1).wAction);
       EXPECT_EQ(CARDINFO_ACTION_DELETE_EMPTY, f.card(2).wAction);
     }},
    {"KeepWorkAndAppendFlags",
     [](EVENT_TRIGGER& w, RunFixture&) {
       w.pInputs[0].bKeepWork = 1;
       w.pOutputs[0].bAppend = 1;
       w.pOutputs[0].bRollback = 1;
       w.pOutputs[0].nRetryCount = 4;
     },
     [](RunFixture& f) {
       EXPECT_TRUE(f.card(0).bFlags & CARD_FLAG_REUSE_WORK);
       EXPECT_TRUE(f.card(2).bFlags & CARD_FLAG_APPEND);
       EXPECT_EQ(1u, f.state(2).bRollback);
       EXPECT_EQ(4u, f.state(2).nRetryCount);
     }},
    {"KeepWorkNotWithWorkFilesInMemory",
     [](EVENT_TRIGGER& w, RunFixture& f) {
       w.pInputs[0].bKeepWork = 1;
       // Set beforehand to prove that the merge actively clears the flag when work files are in
       // memory, rather than just not setting it.
       f.card(0).bFlags |= CARD_FLAG_REUSE_WORK;
       f.record().bWorkInMemory = 1;
     },
     [](RunFixture& f) { EXPECT_FALSE(f.card(0).bFlags & CARD_FLAG_REUSE_WORK); }},
};

INSTANTIATE_TEST_SUITE_P(RunCards, CardOverrides, ::testing::ValuesIn(kOverrideCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunCards, StarInTheBackupIsLogged) {
  vesptest::TempEnv env;
  vesptest::LogCapture log(env);
  WatchTable table({CardWatch()});
  table.watch(0).pInputs[0].wBackupBits = 4 | 16;
  snprintf(table.watch(0).pInputs[0].szBackup, sizeof(PFILE), "/bak/in_*.dat");
  RunFixture f(0);
  f.MakeCards();
  f.run.wWildCard = 1;
  f.Match(1, "A7");
  ASSERT_EQ(1, DoFileOverrides(&f.run, nullptr));
  // The message carries the path after the star has been replaced, and appears once although the
  // run has three cards.
  EXPECT_EQ(1, log.count(1127, "/bak/in_A7.dat"));
}

// Without the file adapter's delete function a file card keeps the empty
// one: the run never calls a null function.
TEST(RunCards, MissingFileDeleteLeavesTheEmptyOne) {
  vesptest::TempEnv env;
  vesptest::LogCapture log(env);
  CardDeleteFn saved = lpfnFileDelete;
  lpfnFileDelete = nullptr;
  WatchTable table({CardWatch()});
  RunFixture f(0);
  f.MakeCards();
  ASSERT_EQ(1, DoFileOverrides(&f.run, nullptr));
  lpfnFileDelete = saved;
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(&DummyDelete, f.state(i).lpfnDelete);
  // One message for each of the three file cards, so the missing function is reported per card and
  // not once per run.
  EXPECT_EQ(3, log.count(3110));
}

// A composed backup path longer than the card's field fails the cards.
TEST(RunCards, BackupPathTooLongFailsTheCards) {
  vesptest::TempEnv env;
  vesptest::LogCapture log(env);
  WatchTable table({CardWatch()});
  table.watch(0).pInputs[0].wBackupBits = 4 | 16;
  // The slash and 250 letters make 251 characters. Being absolute, the path is taken as it stands
  // and nothing is put before it.
  snprintf(table.watch(0).pInputs[0].szBackup, sizeof(PFILE), "/%s", std::string(250, 'b').c_str());
  RunFixture f(0);
  f.MakeCards();
  snprintf(f.record().szMapDir, sizeof f.record().szMapDir, "/maps");
  // 251 characters fit; the relative form under the map directory does not.
  ASSERT_EQ(1, DoFileOverrides(&f.run, nullptr));
  // Without a leading slash the map directory goes in front, so 252 letters plus /maps/ come to
  // 258 characters. A new run is used because the first one has already been merged.
  snprintf(table.watch(0).pInputs[0].szBackup, sizeof(PFILE), "%s", std::string(252, 'b').c_str());
  RunFixture g(0);
  g.MakeCards();
  EXPECT_EQ(0, DoFileOverrides(&g.run, nullptr));
  // The log covers both runs, so a count of one also proves that the 251-character path raised no
  // message.
  EXPECT_EQ(1, log.count(4110, "backup path too long"));
}

}  // namespace

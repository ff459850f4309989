// End-of-run commit and rollback on real files through the virtual file
// layer: the shadow rule matrix, retries of a failing rename, 76 and the
// rollback of the other cards, delete when empty, backups, deferred entries,
// the end-of-card and end-of-burst callbacks, and maps run by the engine
// stand-in that are killed part-way.

#include "commit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/adpt.h"
#include "platform/engine.h"
#include "launchdouble.h"
#include "platform/ezrobj.h"
#include "success.h"
#include "vespexit.h"
#include "vespfile.h"
#include "vespio.h"
#include "vespioex.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// A run record bound to a real vector, with its own card arrays.
struct CommitRun {
  CommitRun(uint32_t cards, uint32_t inputs)
      : run(static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)))),
        info(static_cast<CARDINFO*>(calloc(cards, sizeof(CARDINFO)))),
        states(static_cast<CardRunState*>(calloc(cards, sizeof(CardRunState)))),
        vector(InitVespIO()) {
    memset(&list, 0, sizeof list);
    memset(&extension, 0, sizeof extension);
    list.pExtension = &extension;
    run->pRunList = &list;
    run->opts.pCardInfo = info;
    run->opts.dwCardCount = cards;
    run->pCardState = states;
    run->nInputCards = inputs;
    run->dwInstance = 7;
    run->hAudit = -1;
    strcpy(run->szMapPath, "/maps/commit.vmc");
    for (uint32_t i = 0; i < cards; ++i) {
      bool input = i < inputs;
      info[i].wCardNumber = static_cast<uint16_t>(i + 1);
      info[i].bFlags = input ? CARD_FLAG_INPUT : 0;
      info[i].wAction = CARDINFO_ACTION_KEEP;
      info[i].wScope = SCOPE_MAP;
      states[i].bInput = input ? 1 : 0;
      states[i].nNumber = input ? i : i - inputs;
      states[i].wScope = SCOPE_MAP;
      states[i].wJournalSlot = JOURNAL_SLOT_NONE;
      states[i].lpfnDelete = DummyDelete;
    }
    context()->pRun = run;
    context()->pRunList = &list;
  }
  ~CommitRun() {
    for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) free(states[i].pszText);
    FreeVespIO(&vector);
    free(states);
    free(info);
    free(run);
  }
  CommitRun(const CommitRun&) = delete;
  CommitRun& operator=(const CommitRun&) = delete;

  EngineIoContext* context() { return vector->pContext; }

  // A file card; an empty shadow name gives the card no shadow.
  void fileCard(uint32_t i, const std::string& command, const std::string& shadow = "") {
    info[i].wAdapterType = ADAPTER_FILE;
    snprintf(info[i].szCommand, sizeof info[i].szCommand, "%s", command.c_str());
    free(states[i].pszText);
    states[i].pszText = shadow.empty() ? nullptr : strdup(shadow.c_str());
  }
  void rollback(uint32_t i) { states[i].bRollback = info[i].bRollback = 1; }

  // Opens card i (cards open in order) as the engine does; the handle number.
  int32_t open(uint32_t i) {
    EXPECT_EQ(run->nCardsOpened, i);
    const char* name = info[i].szCommand;
    return states[i].bInput ? vespOpen(context(), name, info[i].wAdapterType, 0)
                            : vespCreat(context(), name, info[i].wAdapterType, 0);
  }
  // Writes an output card through the layer and closes it.
  void produce(uint32_t i, const std::string& data) {
    int32_t h = open(i);
    ASSERT_GE(h, 2);
    if (!data.empty()) {
      ASSERT_EQ(vespWrite(context(), h, data.data(), static_cast<uint32_t>(data.size())),
                static_cast<int32_t>(data.size()));
    }
    ASSERT_EQ(vespClose(context(), h, 0), 0);
  }
  IoHandle& handle(uint32_t i) { return context()->pHandles[states[i].nHandle]; }

  MAPSTORUN* run;
  CARDINFO* info;
  CardRunState* states;
  EngineIoVector* vector;
  MapRunList list;
  RunParmExtension extension;
};

std::string Text(const char* key) {
  char text[IOHANDLE_MESSAGE_SIZE];
  GetStringFromResource(0, key, text, sizeof text);
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A target that no rename can replace: a directory with a file in it.
void MakeBusyTarget(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_TRUE(vesptest::writeFile(path + "/keep", "x"));
}
void ClearBusyTarget(const std::string& path) {
  unlink((path + "/keep").c_str());
  rmdir(path.c_str());
}

// Entries of a directory, hidden ones included.
int DirectoryEntries(const std::string& path) {
  return vesptest::fileExists(path) ? static_cast<int>(vesptest::dirEntries(path).size()) : -1;
}

// Waits (bounded) until the file holds exactly the text.
bool WaitForContent(const std::string& path, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (vesptest::readFile(path) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class CommitTest : public vesptest::VespTest {};

TEST_F(CommitTest, ShadowRuleMatrixOnRealFiles) {
  const uint16_t actions[] = {ACTION_KEEP, ACTION_DELETE, ACTION_DELETE_EMPTY, ACTION_APPEND};
  // 14 is a warning that the mask 0 accepts; 12 a failure.
  const uint32_t codes[] = {0, 14, 12};
  for (uint32_t code : codes) {
    const bool success = code != 12;
    CommitRun t(64, 0);
    struct Card {
      std::string target, shadow, label;
      int rollback, empty, append, present;
      uint16_t action;
    };
    std::vector<Card> cards;
    for (int rollback = 0; rollback <= 1; ++rollback)
      for (uint16_t action : actions)
        for (int empty = 0; empty <= 1; ++empty)
          for (int append = 0; append <= 1; ++append)
            for (int present = 0; present <= 1; ++present) {
              std::string label = "c" + std::to_string(code) + "r" + std::to_string(rollback) + "a" +
                                  std::to_string(action) + "e" + std::to_string(empty) + "p" +
                                  std::to_string(append) + "t" + std::to_string(present);
              cards.push_back({env.tmpPath(label + ".out"), env.tmpPath(label + ".tmp"), label, rollback, empty,
                               append, present, action});
            }
    for (uint32_t i = 0; i < cards.size(); ++i) {
      const Card& c = cards[i];
      if (c.present) {
        ASSERT_TRUE(vesptest::writeFile(c.target, "old\n"));
      }
      t.fileCard(i, c.target, c.shadow);
      if (c.rollback) t.rollback(i);
      t.states[i].wAction = c.action;
      if (c.append) t.info[i].bFlags |= CARD_FLAG_APPEND;
    }
    for (uint32_t i = 0; i < cards.size(); ++i) t.produce(i, cards[i].empty ? "" : "new\n");

    EXPECT_EQ(DoCleanup(t.run, t.vector, code, 1, CLEANUP_ALL_CARDS), code);

    for (uint32_t i = 0; i < cards.size(); ++i) {
      const Card& c = cards[i];
      bool put;
      if (success)
        put = c.action == ACTION_KEEP || c.action == ACTION_APPEND || (c.action == ACTION_DELETE_EMPTY && !c.empty);
      else
        put = !c.rollback;
      std::string data = c.empty ? "" : "new\n";
      std::string old = c.present ? "old\n" : "";
      std::string expected = put ? (c.append ? old + data : data) : old;
      EXPECT_EQ(vesptest::readFile(c.target), expected) << c.label;
      EXPECT_EQ(Exists(c.target), put || c.present) << c.label;
      EXPECT_FALSE(Exists(c.shadow)) << c.label;
      bool deleted = success && c.action == ACTION_DELETE_EMPTY && c.empty && !c.append;
      EXPECT_EQ(t.states[i].wAction, deleted ? ACTION_DELETE : c.action) << c.label;
      EXPECT_EQ(t.states[i].pszText, nullptr) << c.label;
      EXPECT_EQ(t.handle(i).bCommitted, 1u) << c.label;
      EXPECT_EQ(t.handle(i).nResult, 0) << c.label;
    }
  }
}

TEST_F(CommitTest, FailedRenameKeepsTheShadowSoARetrySucceeds) {
  CommitRun t(1, 0);
  std::string target = env.tmpPath("busy.out"), shadow = env.tmpPath("busy.tmp");
  MakeBusyTarget(target);
  t.fileCard(0, target, shadow);
  t.states[0].nRetryCount = 1;
  t.states[0].nRetryInterval = 1;
  t.produce(0, "complete output\n");
  // The target frees up during the pause before the second attempt.
  std::thread freeUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ClearBusyTarget(target);
  });
  uint16_t code = DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS);
  freeUp.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(vesptest::readFile(target), "complete output\n");
  EXPECT_FALSE(Exists(shadow));
  EXPECT_EQ(t.handle(0).nResult, 0);
}

TEST_F(CommitTest, RenameThatKeepsFailingKeepsTheShadowAndFailsTheMapWith76) {
  CommitRun t(1, 0);
  std::string target = env.tmpPath("busy.out"), shadow = env.tmpPath("busy.tmp");
  MakeBusyTarget(target);
  t.fileCard(0, target, shadow);
  t.produce(0, "output\n");
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), MAPCODE_OUTPUT_ADAPTER_FAILED);
  EXPECT_EQ(vesptest::readFile(shadow), "output\n");  // kept for recovery
  EXPECT_EQ(t.handle(0).nResult, RESULT_RENAME_FAILED);
  EXPECT_EQ(std::string(t.handle(0).szMessage), Text("AdptShadowRenameFail").substr(0, 99));
  ClearBusyTarget(target);
}

TEST_F(CommitTest, OutputFailureGives76AndRollsBackTheOtherCards) {
  // Input 0 (rollback, delete), output 1 (cannot be renamed), output 2
  // (rollback), output 3 (no rollback).
  CommitRun t(4, 1);
  std::string in = env.tmpPath("in.txt");
  std::string out1 = env.tmpPath("out1"), out2 = env.tmpPath("out2"), out3 = env.tmpPath("out3");
  ASSERT_TRUE(vesptest::writeFile(in, "input\n"));
  MakeBusyTarget(out1);
  ASSERT_TRUE(vesptest::writeFile(out2, "old2\n"));
  ASSERT_TRUE(vesptest::writeFile(out3, "old3\n"));
  t.fileCard(0, in);
  t.rollback(0);
  t.states[0].wAction = ACTION_DELETE;
  t.fileCard(1, out1, out1 + ".tmp");
  t.fileCard(2, out2, out2 + ".tmp");
  t.rollback(2);
  t.fileCard(3, out3, out3 + ".tmp");
  int32_t h = t.open(0);
  ASSERT_GE(h, 2);
  ASSERT_EQ(vespClose(t.context(), h, 0), 0);
  t.produce(1, "new1\n");
  t.produce(2, "new2\n");
  t.produce(3, "new3\n");

  uint16_t code = DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS);
  EXPECT_EQ(code, MAPCODE_OUTPUT_ADAPTER_FAILED);
  EXPECT_EQ(t.handle(1).nResult, RESULT_RENAME_FAILED);
  EXPECT_EQ(vesptest::readFile(out1 + ".tmp"), "new1\n");
  EXPECT_EQ(vesptest::readFile(out2), "old2\n");
  EXPECT_FALSE(Exists(out2 + ".tmp"));
  EXPECT_EQ(vesptest::readFile(out3), "new3\n");
  EXPECT_EQ(t.handle(2).nResult, 0);

  int16_t effective = 0;
  EXPECT_EQ(DeleteIOfiles(t.vector, IsSuccess(&effective, 0, code)), 1);
  EXPECT_EQ(vesptest::readFile(in), "input\n");
  ClearBusyTarget(out1);
}

TEST_F(CommitTest, DeleteWhenEmptyRemovesTheTargetAndTheInputReadingIt) {
  CommitRun t(2, 1);
  std::string file = env.tmpPath("shared.txt");
  ASSERT_TRUE(vesptest::writeFile(file, "old\n"));
  t.fileCard(0, file);
  t.fileCard(1, file, file + ".tmp");
  t.states[1].wAction = ACTION_DELETE_EMPTY;
  int32_t h = t.open(0);
  ASSERT_GE(h, 2);
  ASSERT_EQ(vespClose(t.context(), h, 0), 0);
  t.produce(1, "");

  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_FALSE(Exists(file + ".tmp"));
  EXPECT_EQ(t.states[0].wAction, ACTION_DELETE);
  EXPECT_EQ(t.states[1].wAction, ACTION_DELETE);
  EXPECT_EQ(DeleteIOfiles(t.vector, 1), 1);
  EXPECT_FALSE(Exists(file));
}

TEST_F(CommitTest, AppendThatFailsPartWayLeavesTheTargetAsItWas) {
  CommitRun t(1, 0);
  std::string target = env.tmpPath("log.txt");
  ASSERT_TRUE(vesptest::writeFile(target, "old\n"));
  t.fileCard(0, target, env.tmpPath("log.tmp"));
  t.info[0].bFlags |= CARD_FLAG_APPEND;
  t.produce(0, "new\n");
  // A directory as shadow: it opens, but its read fails after the target is
  // already open and positioned at its end.
  std::string dir = env.tmpPath("shadowdir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(RenameShadowFile(t.context(), t.run, dir.c_str(), target.c_str(), 0, 1, 0), RESULT_RENAME_FAILED);
  EXPECT_EQ(vesptest::readFile(target), "old\n");
  EXPECT_TRUE(Exists(dir));
  // A write that fails after the first piece is already appended: the file
  // size limit stops the target at 40000 bytes.
  std::string big = env.tmpPath("big.tmp");
  ASSERT_TRUE(vesptest::writeFile(big, std::string(100000, 'x')));
  vesptest::ChildResult r = vesptest::runChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {40000, 40000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return RenameShadowFile(t.context(), t.run, big.c_str(), target.c_str(), 0, 1, 0) == RESULT_RENAME_FAILED ? 0 : 1;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(vesptest::readFile(target), "old\n");
  EXPECT_TRUE(Exists(big));
  // The real shadow appends once.
  EXPECT_EQ(RenameShadowFile(t.context(), t.run, env.tmpPath("log.tmp").c_str(), target.c_str(), 0, 1, 0), 0);
  EXPECT_EQ(vesptest::readFile(target), "old\nnew\n");
  EXPECT_FALSE(Exists(env.tmpPath("log.tmp")));
}

TEST_F(CommitTest, BackupOnErrorIsWrittenForAnAcceptedWarning) {
  struct Case {
    uint32_t code;
    bool backup;
  } cases[] = {{14, true}, {0, false}};
  for (const Case& c : cases) {
    CommitRun t(1, 0);
    std::string target = env.tmpPath("out" + std::to_string(c.code));
    std::string backup = target + ".bak";
    t.fileCard(0, target, target + ".tmp");
    t.states[0].wBackup = BACKUP_ON_ERROR;
    snprintf(t.info[0].szBackupPath, sizeof t.info[0].szBackupPath, "%s", backup.c_str());
    t.produce(0, "data\n");
    t.context()->dwBurstCount = 1;  // after the run's one burst
    EXPECT_EQ(DoCleanup(t.run, t.vector, c.code, 1, CLEANUP_ALL_CARDS), c.code);
    EXPECT_EQ(vesptest::readFile(target), "data\n");
    EXPECT_EQ(Exists(backup), c.backup) << c.code;
    if (c.backup) {
      EXPECT_EQ(vesptest::readFile(backup), "data\n");
      EXPECT_EQ(t.states[0].nLastBackupBurst, 1u);
    }
    EXPECT_EQ(t.states[0].hBackup, 0);
  }
}

TEST_F(CommitTest, BackupThatCannotBeOpenedSwitchesTheCardsBackupsOff) {
  CommitRun t(1, 0);
  std::string target = env.tmpPath("out");
  t.fileCard(0, target, target + ".tmp");
  t.states[0].wBackup = BACKUP_ALWAYS | BACKUP_APPEND;
  snprintf(t.info[0].szBackupPath, sizeof t.info[0].szBackupPath, "%s", env.tmpPath("no/such/dir/b").c_str());
  t.produce(0, "data\n");
  t.context()->dwBurstCount = 1;
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_EQ(vesptest::readFile(target), "data\n");
  EXPECT_EQ(t.states[0].wBackup, 0);
  EXPECT_EQ(t.states[0].wSavedBackup, BACKUP_ALWAYS | BACKUP_APPEND);
}

TEST_F(CommitTest, OneCardNotFinalSettlesOnlyThatCard) {
  // Two application cards of card scope with open transactions whose exit
  // index names no registry entry: only card 1 is called.
  CommitRun t(2, 0);
  for (uint32_t i = 0; i < 2; ++i) {
    t.info[i].wAdapterType = ADAPTER_APPLICATION;
    t.states[i].wScope = SCOPE_CARD;
    t.states[i].bTransactionOpen = 1;
    t.states[i].nExitIndex = i == 0 ? EXIT_INDEX_NONE : UINT32_MAX;
    t.states[i].wBackup = BACKUP_ALWAYS;
    snprintf(t.info[i].szBackupPath, sizeof t.info[i].szBackupPath, "%s", env.tmpPath("b" + std::to_string(i)).c_str());
    ASSERT_GE(t.open(i), 2);
  }
  t.context()->dwBurstCount = 1;
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 0, 1), MAPCODE_OUTPUT_ADAPTER_FAILED);
  EXPECT_EQ(t.handle(1).bCommitted, 1u);
  EXPECT_EQ(t.handle(1).nResult, RESULT_NOT_FOUND);
  EXPECT_EQ(t.handle(0).bCommitted, 0u);
  EXPECT_EQ(t.handle(0).nResult, 0);
  EXPECT_FALSE(Exists(env.tmpPath("b0")));
  EXPECT_FALSE(Exists(env.tmpPath("b1")));
}

TEST_F(CommitTest, InputCommitFailureGives75AndKeepsItsOwnMessage) {
  CommitRun t(1, 1);
  t.info[0].wAdapterType = ADAPTER_APPLICATION;
  t.states[0].bTransactionOpen = 1;
  t.states[0].nExitIndex = EXIT_INDEX_NONE;  // never indexes the registry
  ASSERT_GE(t.open(0), 2);
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), MAPCODE_INPUT_ADAPTER_FAILED);
  EXPECT_EQ(t.handle(0).nResult, RESULT_NOT_FOUND);
  EXPECT_EQ(std::string(t.handle(0).szMessage), Text("AdptAdaptNotFound").substr(0, 98));
  // A map that had already failed keeps its own code.
  CommitRun u(1, 1);
  u.info[0].wAdapterType = ADAPTER_APPLICATION;
  u.states[0].bTransactionOpen = 1;
  u.states[0].nExitIndex = UINT32_MAX;
  ASSERT_GE(u.open(0), 2);
  EXPECT_EQ(DoCleanup(u.run, u.vector, 12, 1, CLEANUP_ALL_CARDS), 12);
  EXPECT_EQ(u.handle(0).nResult, RESULT_NOT_FOUND);
}

std::vector<std::string> gLog;
int RecordLog(uint32_t id, const char* text, uint32_t, const char*, uint32_t) {
  gLog.push_back(std::to_string(id) + " " + text);
  return 1;
}

TEST_F(CommitTest, DeferredEntriesOfTheCurrentLevelAreSettledOnce) {
  CommitRun t(1, 0);
  t.info[0].wAdapterType = ADAPTER_APPLICATION;  // no handle: the card pass skips it
  DeferredCleanupList* list = FindCleanupList(t.context());
  ASSERT_NE(list, nullptr);

  std::string target = env.tmpPath("deferred.out"), shadow = env.tmpPath("deferred.tmp");
  ASSERT_TRUE(vesptest::writeFile(target, "old"));
  ASSERT_TRUE(vesptest::writeFile(shadow, "new"));
  DeferredCleanupEntry file{};
  file.wAdapterType = 0;
  file.pAdapterData1 = strdup(target.c_str());
  file.pAdapterData2 = strdup(shadow.c_str());
  file.wExitIndex = ACTION_KEEP;
  DeferredCleanupEntry exitless{};
  exitless.wAdapterType = ADAPTER_APPLICATION;
  exitless.wExitIndex = EXIT_INDEX_NONE;  // never indexes the registry
  DeferredCleanupEntry child = exitless;
  child.dwLevel = 1;
  ASSERT_EQ(AppendCleanupEntry(list, &file), 1);
  ASSERT_EQ(AppendCleanupEntry(list, &exitless), 1);
  ASSERT_EQ(AppendCleanupEntry(list, &child), 1);

  // A RUN child's end at level 1 settles only its own entry.
  LogMsgFn saved = runmap_LogMsg;
  runmap_LogMsg = RecordLog;
  gLog.clear();
  list->wLevel = 1;
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  ASSERT_EQ(list->wEntryCount, 3);
  EXPECT_EQ(list->pEntries[2].bDone, 1u);
  EXPECT_EQ(list->pEntries[0].bDone, 0u);
  EXPECT_EQ(list->pEntries[1].bDone, 0u);
  EXPECT_EQ(vesptest::readFile(target), "old");
  ASSERT_EQ(gLog.size(), 2u);
  EXPECT_EQ(gLog[0], "114 RUN map : CLEANUP: adpt=6 src=0 (rule)");
  EXPECT_EQ(gLog[1], "115 RUN map : CLEANUP: adpt=6 src=0 rc=-99999 (rule)");

  // The top-level end settles the rest and frees the array.
  list->wLevel = 0;
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  runmap_LogMsg = saved;
  EXPECT_EQ(list->wEntryCount, 0);
  EXPECT_EQ(list->pEntries, nullptr);
  EXPECT_EQ(vesptest::readFile(target), "new");
  EXPECT_FALSE(Exists(shadow));
  EXPECT_EQ(t.run->wExitCall, 0);
}

TEST_F(CommitTest, EndCardOfAdapterInputInBurstModeMustUseTheWholeBurst) {
  CommitRun t(1, 1);
  t.info[0].wAdapterType = ADAPTER_APPLICATION;
  int32_t h = t.open(0);
  ASSERT_GE(h, 2);
  IoHandle* entry = IoHandleOf(t.context(), h);
  entry->dwSize = 10;
  EXPECT_EQ(vespEndCard(t.context(), h, 4, 1, 0), -1);
  EXPECT_EQ(t.context()->bBurstOffsetMode, 1u);
  EXPECT_EQ(vespEndCard(t.context(), h, 10, 1, 0), 0);
  entry = IoHandleOf(t.context(), h);
  entry->bEndOfData = 1;
  EXPECT_EQ(vespEndCard(t.context(), h, 10, 1, 0), 1);
  EXPECT_EQ(entry->dwEndCardCount, 10u);
  EXPECT_EQ(vespEndCard(t.context(), 99, 0, 0, 0), -1);
}

TEST_F(CommitTest, EndBurstAcceptsAWarningButKeepsIt) {
  CommitRun t(1, 0);
  std::string target = env.tmpPath("out");
  t.fileCard(0, target, target + ".tmp");
  t.produce(0, "data");
  EXPECT_EQ(vespEndBurst(t.context(), 14, 0), 0u);
  EXPECT_EQ(t.run->wReturnCode, 14);
  EXPECT_EQ(t.context()->dwBurstCount, 1u);
  EXPECT_EQ(t.run->dwRunState, RUNSTATE_INPUT_SIDE);
  // File cards wait for the end of the run.
  EXPECT_TRUE(Exists(target + ".tmp"));
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(vespEndBurst(t.context(), 12, 0), 12u);
  EXPECT_EQ(t.run->wReturnCode, 12);
  t.run->dwWarningMask = WarningFatalBit(0);
  EXPECT_EQ(vespEndBurst(t.context(), 14, 0), 14u);
}

TEST_F(CommitTest, MemoryDataWrittenAgainAfterItsEndGrowsItsFlatCopy) {
  CommitRun t(1, 0);
  EchoEntry echo{};
  t.run->pEcho = &echo;
  t.run->nEchoCount = 1;
  t.info[0].wAdapterType = ADAPTER_ECHO;
  int32_t h = t.open(0);
  ASSERT_GE(h, 2);
  ASSERT_EQ(vespWrite(t.context(), h, "abc", 3), 3);
  ASSERT_EQ(vespEndCard(t.context(), h, 3, 0, 0), 0);
  IoHandle* entry = IoHandleOf(t.context(), h);
  ASSERT_NE(entry->pFlatData, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->pFlatData), 3), "abc");
  EXPECT_EQ(entry->wWriteState, 1);
  ASSERT_EQ(vespWrite(t.context(), h, "defghijk", 8), 8);
  EXPECT_EQ(entry->wWriteState, 2);
  EXPECT_EQ(vespEndBurst(t.context(), 0, 0), 0u);
  entry = IoHandleOf(t.context(), h);
  ASSERT_NE(entry->pFlatData, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->pFlatData), 11), "abcdefghijk");
  ASSERT_EQ(entry->nSegments, 1u);
  EXPECT_EQ(entry->pSegments[0].pData, entry->pFlatData);
  EXPECT_EQ(entry->pSegments[0].dwLength, 11u);
  EXPECT_EQ(entry->wWriteState, 0);
}

// A map that stops after writing a memory card again past its end of card
// (no end of burst refreshed the flat copy): the final backup holds the whole
// data and reads nothing beyond the older, shorter flat copy.
TEST_F(CommitTest, FinalBackupOfDataWrittenAfterItsEndOfCardHoldsAllOfIt) {
  CommitRun t(1, 0);
  EchoEntry echo{};
  t.run->pEcho = &echo;
  t.run->nEchoCount = 1;
  t.info[0].wAdapterType = ADAPTER_ECHO;
  std::string backup = env.tmpPath("echo.bak");
  t.states[0].wBackup = BACKUP_ALWAYS;
  snprintf(t.info[0].szBackupPath, sizeof t.info[0].szBackupPath, "%s", backup.c_str());
  int32_t h = t.open(0);
  ASSERT_GE(h, 2);
  ASSERT_EQ(vespWrite(t.context(), h, "abc", 3), 3);
  ASSERT_EQ(vespEndCard(t.context(), h, 3, 0, 0), 0);
  ASSERT_EQ(vespWrite(t.context(), h, "defghijk", 8), 8);
  ASSERT_EQ(IoHandleOf(t.context(), h)->wWriteState, 2);
  t.context()->dwBurstCount = 1;
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_EQ(vesptest::readFile(backup), "abcdefghijk");
}

// A card-scope output of the directory store: ended by the engine, its
// message is delivered and committed at once; a map-scope one waits for the
// end of the run.
TEST_F(CommitTest, CardScopeOutputIsCommittedAtItsEndOfCard) {
  for (uint16_t scope : {SCOPE_CARD, SCOPE_MAP}) {
    std::string dir = env.tmpPath("store" + std::to_string(scope));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    CommitRun t(1, 0);
    t.info[0].wAdapterType = ADPT_TYPE_VDIR;
    t.info[0].wScope = scope;
    snprintf(t.info[0].szCommand, sizeof t.info[0].szCommand, "%s", dir.c_str());
    t.states[0].wScope = scope;
    t.states[0].bRMServed = 1;
    t.states[0].pszText = strdup(("vespvdir,VdirPut," + dir).c_str());
    ASSERT_EQ(ezrMapCreateAllObjects(&t.run->hMapObject, t.run->szMapPath, &t.run->exeOpts, t.info, 1, nullptr,
                                     nullptr),
              0);
    int32_t h = t.open(0);
    ASSERT_GE(h, 2);
    ASSERT_EQ(vespWrite(t.context(), h, "message", 7), 7);
    ASSERT_EQ(vespEndCard(t.context(), h, 7, 0, 0), 0);
    const std::string message = dir + "/0000000001.msg";
    EXPECT_EQ(Exists(message), scope == SCOPE_CARD) << scope;
    // A second end of the same card delivers nothing.
    ASSERT_EQ(vespEndCard(t.context(), h, 7, 0, 0), 0);
    EXPECT_FALSE(Exists(dir + "/0000000002.msg"));
    ASSERT_EQ(vespClose(t.context(), h, 0), 0);
    EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
    EXPECT_EQ(vesptest::readFile(message), "message") << scope;
    EXPECT_FALSE(Exists(dir + "/0000000002.msg"));
    ezrObjectDestroy(t.run->hMapObject);
  }
}

TEST_F(CommitTest, RenameInALauncherRunReportsToTheFileJournal) {
  CommitRun t(1, 0);
  THREADPARAM launcherRun{};
  launcherRun.dwInstance = 42;
  t.run->pThreadParam = &launcherRun;
  std::string target = env.tmpPath("journaled.out");
  t.fileCard(0, target, target + ".tmp");
  t.states[0].wJournalSlot = 3;
  t.produce(0, "data");
  launchdouble::Reset();
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  std::vector<launchdouble::Call> calls = launchdouble::CallsOf("UpdateK4FileJournal");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].a, 5u);
  EXPECT_EQ(calls[0].b, 3u);
  EXPECT_EQ(calls[1].a, 6u);
  EXPECT_EQ(calls[0].run, &launcherRun);
  EXPECT_EQ(vesptest::readFile(target), "data");
}

// ---- Maps run by the engine stand-in ----

const char kCopyScript[] =
    "open in card 1\n"
    "create out card 2\n"
    "read in all\n"
    "write out data upper\n"
    "STATUS"
    "endcard in auto\n"
    "endcard out auto\n"
    "close in\n"
    "close out\n"
    "endburst 0\n";

std::string CopyMap(const std::string& in, const std::string& out, bool pause) {
  std::string script = kCopyScript;
  script.replace(script.find("STATUS"), 6, pause ? "status 0 0 0 0\n" : "");
  return "VSPEXEC.MAP 1\ninput in 0 \"" + in + "\"\noutput out 0 \"" + out + "\"\nscript\n" + script;
}

int Stall(void*, char*, EngineStatusRecord*) {
  sleep(60);
  return 1;
}

// The card information of a map of two cards into the run's cards: the
// number of cards the map has, 0 when it cannot be read.
uint16_t TakeCards(CommitRun& t, const std::string& mapPath) {
  uint16_t count = 0, error = 0;
  CARDINFO* cards = GetCardInfo(mapPath.c_str(), &count, t.vector, &t.run->exeOpts, &error);
  if (!cards) return 0;
  if (count == 2) memcpy(t.info, cards, 2 * sizeof(CARDINFO));
  free(cards);
  return count;
}

// Runs a loaded map on the run's vector: the engine's code.
uint16_t RunLoaded(CommitRun& t, void* map) {
  t.context()->bRunning = 1;
  struct {
    char* text;
    uint32_t length;
  } failure{};  // the engine writes the text's length behind the pointer
  uint16_t code = RunVespMap(map, nullptr, 0, nullptr, -1, t.vector, &failure.text, nullptr);
  free(failure.text);
  return code;
}

// Runs the map through the engine stand-in with the run's shadows, then the
// final commit; the map's code after the commit.
uint16_t RunCopyMap(const std::string& mapPath, const std::string& shadow, RunStatusProc status) {
  CommitRun t(2, 1);
  if (TakeCards(t, mapPath) != 2) return 10;
  t.states[1].pszText = strdup(shadow.c_str());
  uint16_t error = 0;
  void* map = LoadVespMap(mapPath.c_str(), status, nullptr, t.vector, VespExitProc, &error);
  if (!map) return error;
  uint16_t code = RunLoaded(t, map);
  code = DoCleanup(t.run, t.vector, code, 1, CLEANUP_ALL_CARDS);
  UnLoadVespMap(map, t.vector);
  return code;
}

TEST_F(CommitTest, EngineRunLeavesItsTargetCompleteAndNew) {
  std::string in = env.tmpPath("in.txt"), out = env.tmpPath("out.txt"), map = env.tmpPath("copy.vmc");
  ASSERT_TRUE(vesptest::writeFile(in, "some input\n"));
  ASSERT_TRUE(vesptest::writeFile(out, "old\n"));
  ASSERT_TRUE(vesptest::writeFile(map, CopyMap(in, out, false)));
  EXPECT_EQ(RunCopyMap(map, out + ".tmp", nullptr), 0);
  EXPECT_EQ(vesptest::readFile(out), "SOME INPUT\n");
  EXPECT_FALSE(Exists(out + ".tmp"));
}

TEST_F(CommitTest, EngineRunKilledBeforeItsCommitLeavesTheTargetAsItWas) {
  std::string in = env.tmpPath("in.txt"), out = env.tmpPath("out.txt"), map = env.tmpPath("copy.vmc");
  ASSERT_TRUE(vesptest::writeFile(in, "some input\n"));
  ASSERT_TRUE(vesptest::writeFile(out, "old\n"));
  ASSERT_TRUE(vesptest::writeFile(map, CopyMap(in, out, true)));
  pid_t child = vesptest::startChild([&] { return RunCopyMap(map, out + ".tmp", Stall); });
  bool written = WaitForContent(out + ".tmp", "SOME INPUT\n");
  kill(child, SIGKILL);
  vesptest::ChildResult r = vesptest::waitChild(child);
  ASSERT_TRUE(written);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(vesptest::readFile(out), "old\n");
}

TEST_F(CommitTest, ProcessKilledBetweenTwoCardsLeavesNoHalfWrittenTarget) {
  std::string first = env.tmpPath("first.out"), second = env.tmpPath("second.out");
  ASSERT_TRUE(vesptest::writeFile(first, "old first\n"));
  MakeBusyTarget(second);
  pid_t child = vesptest::startChild([&] {
    CommitRun t(2, 0);
    t.fileCard(0, first, first + ".tmp");
    t.fileCard(1, second, second + ".tmp");
    // The second card keeps retrying until the process is killed.
    t.states[1].nRetryCount = 60;
    t.states[1].nRetryInterval = 1;
    t.produce(0, "new first\n");
    t.produce(1, "new second\n");
    return static_cast<int>(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS));
  });
  bool committed = WaitForContent(first, "new first\n");
  kill(child, SIGKILL);
  vesptest::ChildResult r = vesptest::waitChild(child);
  ASSERT_TRUE(committed);
  EXPECT_TRUE(r.signaled);
  EXPECT_FALSE(Exists(first + ".tmp"));
  EXPECT_TRUE(Exists(second + "/keep"));
  EXPECT_EQ(vesptest::readFile(second + ".tmp"), "new second\n");
  ClearBusyTarget(second);
}

// Three messages of the directory store read one per burst: each burst's
// commit deletes the burst's message, and the output file is put in place
// whole at the end of the run.
TEST_F(CommitTest, BurstInputOfTheStoreIsCommittedAtEveryEndOfBurst) {
  std::string dir = env.tmpPath("inbox"), out = env.tmpPath("all.txt"), map = env.tmpPath("burst.vmc");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(vesptest::writeFile(dir + "/m" + std::to_string(i), "message " + std::to_string(i) + "\n"));
  ASSERT_TRUE(vesptest::writeFile(map, "VSPEXEC.MAP 1\n"
                                       "input in 120 \"" + dir + "\" scope=2 fetch=1\n"
                                       "output out 0 \"" + out + "\"\n"
                                       "script\n"
                                       "open in card 1\n"
                                       "create out card 2\n"
                                       "repeat in max 10\n"
                                       "read in all\n"
                                       "write out data\n"
                                       "endcard out auto\n"
                                       "endcard in auto burst 1\n"
                                       "endburst 0\n"
                                       "end\n"
                                       "close in\n"
                                       "close out\n"));
  CommitRun t(2, 1);
  ASSERT_EQ(TakeCards(t, map), 2);
  t.run->bBurstCard = 1;
  t.states[0].bRMServed = 1;
  t.states[0].bBurst = 1;
  t.states[0].wScope = SCOPE_BURST;
  t.states[0].nFetchUnit = 1;
  t.states[0].pszText = strdup(("vespvdir,VdirGet," + dir).c_str());
  t.states[1].bBurst = 1;
  t.states[1].pszText = strdup((out + ".tmp").c_str());
  ASSERT_EQ(ezrMapCreateAllObjects(&t.run->hMapObject, map.c_str(), &t.run->exeOpts, t.info, 2, nullptr, nullptr),
            0);
  uint16_t error = 0;
  void* loaded = LoadVespMap(map.c_str(), nullptr, nullptr, t.vector, VespExitProc, &error);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(RunLoaded(t, loaded), 0);
  EXPECT_EQ(t.context()->dwBurstCount, 3u);
  // Every burst's message is gone before the end of the run; the output
  // still waits in its shadow.
  EXPECT_FALSE(Exists(out));
  EXPECT_EQ(DirectoryEntries(dir), 0);  // taken messages wait hidden until their commit
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_EQ(vesptest::readFile(out), "message 1\nmessage 2\nmessage 3\n");
  UnLoadVespMap(loaded, t.vector);
  ezrObjectDestroy(t.run->hMapObject);
  t.run->hMapObject = nullptr;
}

// An application input that keeps its resource open, read in two bursts
// through its exit function: every end of burst makes the commit call, and
// the memory handle is emptied for the next burst.
TEST_F(CommitTest, ApplicationInputIsCommittedThroughItsExitAtEveryBurst) {
  const std::string lib = std::string(VESP_EXIT_FIXTURE_DIR) + "/libvespexitfix.so";
  std::string out = env.tmpPath("bursts.txt"), map = env.tmpPath("app.vmc");
  const char* burst =
      "read in all\n"
      "write out data\n"
      "endcard out auto\n"
      "endcard in auto burst 1\n"
      "endburst 0\n";
  ASSERT_TRUE(vesptest::writeFile(map, "VSPEXEC.MAP 1\n"
                                       "input in 6 \"" + lib + ",KeepExit,more\" scope=2\n"
                                       "output out 0 \"" + out + "\"\n"
                                       "script\n"
                                       "open in card 1\n"
                                       "create out card 2\n" +
                                       std::string(burst) + burst +
                                       "close in\n"
                                       "close out\n"));
  CommitRun t(2, 1);
  ASSERT_EQ(TakeCards(t, map), 2);
  t.run->bBurstCard = 1;
  t.states[0].bBurst = 1;
  t.states[0].wScope = SCOPE_BURST;
  t.states[0].pszText = strdup(t.info[0].szCommand);  // the card text the adapter calls read
  t.states[1].bBurst = 1;
  t.states[1].pszText = strdup((out + ".tmp").c_str());
  uint16_t error = 0;
  void* loaded = LoadVespMap(map.c_str(), nullptr, nullptr, t.vector, VespExitProc, &error);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(RunLoaded(t, loaded), 0);
  EXPECT_EQ(t.context()->dwBurstCount, 2u);

  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto calls = reinterpret_cast<int (*)()>(dlsym(handle, "ExitCallCount"));
  auto last = reinterpret_cast<const RunParmBlock* (*)()>(dlsym(handle, "ExitLastBlock"));
  ASSERT_TRUE(calls && last);
  EXPECT_EQ(calls(), 4);  // a fetch and a commit per burst
  const RunParmBlock* commit = last();
  EXPECT_EQ(commit->bKeepOpen, 1u);
  EXPECT_EQ(commit->nReturn, 0);
  EXPECT_EQ(commit->bRead, 1u);
  EXPECT_EQ(commit->wScope, SCOPE_BURST);
  EXPECT_EQ(commit->bBurst, 1u);
  EXPECT_EQ(std::string(commit->pszCommand ? commit->pszCommand : ""), "more");
  dlclose(handle);

  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_EQ(vesptest::readFile(out), "burstburst");
  UnLoadVespMap(loaded, t.vector);
}

}  // namespace

// ---- What a crash leaves behind ----

class CrashTest : public CommitTest {
protected:
  void SetUp() override {
    CommitTest::SetUp();
    // Owner records of shadows live in the temporary directory.
    snprintf(gszVespTmpDir, sizeof gszVespTmpDir, "%s", env.tmpDir().c_str());
    dir = env.tmpPath("out");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  }
  void TearDown() override {
    gszVespTmpDir[0] = '\0';
    CommitTest::TearDown();
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // A file of the size given, made of one repeated character.
  static std::string Fill(char c, size_t n) { return std::string(n, c); }
  std::string dir;
};

// A child that appends to target and dies part-way, holding the append
// record; alive keeps it waiting (signalled through the pipe) until killed.
pid_t HalfAppend(const std::string& target, bool alive, int ready) {
  return vesptest::startChild([=] {
    int fd = open(target.c_str(), O_RDWR);
    if (fd < 0 || vespBeginAppend(fd, target.c_str()) != 0) return 1;
    if (lseek(fd, 0, SEEK_END) < 0 || write(fd, "half", 4) != 4) return 1;
    if (!alive) raise(SIGKILL);
    if (write(ready, "r", 1) != 1) return 1;
    sleep(60);
    return 0;
  });
}

TEST_F(CrashTest, UnfinishedAppendIsCutBackByTheLauncherOrTheNextCommit) {
  for (bool byCommit : {false, true}) {
    SCOPED_TRACE(byCommit ? "next commit" : "launcher start-up");
    const std::string target = path("log.txt");
    ASSERT_TRUE(vesptest::writeFile(target, "old\n"));
    vesptest::ChildResult r = vesptest::waitChild(HalfAppend(target, false, -1));
    ASSERT_TRUE(r.signaled);
    ASSERT_EQ(vesptest::readFile(target), "old\nhalf");
    EXPECT_TRUE(Exists(path(".log.txt.vappend")));
    if (byCommit) {
      CommitRun t(1, 0);
      t.fileCard(0, target, path("log.tmp"));
      t.info[0].bFlags |= CARD_FLAG_APPEND;
      t.produce(0, "new\n");
      EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
      EXPECT_EQ(vesptest::readFile(target), "old\nnew\n");
    } else {
      EXPECT_EQ(vespRecoverTarget(target.c_str()), 1);
      EXPECT_EQ(vesptest::readFile(target), "old\n");
      EXPECT_EQ(vespRecoverTarget(target.c_str()), 0);
    }
    EXPECT_FALSE(Exists(path(".log.txt.vappend")));
  }
}

TEST_F(CrashTest, AFolderRecoveryCutsBackEveryUnfinishedAppendInIt) {
  // Two half appends and a record its writer never put in place, beside
  // targets a pattern names; a target nobody appended to is left alone.
  const std::string a = path("a.log"), b = path("b.log"), c = path("c.log"), d = path("d.log");
  for (const std::string& t : {a, b, c, d}) ASSERT_TRUE(vesptest::writeFile(t, "old\n"));
  for (const std::string& t : {a, b}) ASSERT_TRUE(vesptest::waitChild(HalfAppend(t, false, -1)).signaled);
  ASSERT_TRUE(vesptest::writeFile(path(".c.log.vappend.new"), "cut off"));
  EXPECT_EQ(vespRecoverFolder(dir.c_str()), 1);
  for (const std::string& t : {a, b, c, d}) EXPECT_EQ(vesptest::readFile(t), "old\n") << t;
  for (const char* record : {".a.log.vappend", ".b.log.vappend", ".c.log.vappend.new"})
    EXPECT_FALSE(Exists(path(record))) << record;
  EXPECT_EQ(vespRecoverFolder(dir.c_str()), 0);
  EXPECT_EQ(vespRecoverFolder(path("missing").c_str()), 0);
}

TEST_F(CrashTest, AFolderRecoveryLeavesFilesThatOnlyLookLikeAppendRecordsAlone) {
  // A user's file and a link named like records, beside targets.
  const std::string notes = path("notes"), linked = path("linked");
  for (const std::string& t : {notes, linked}) ASSERT_TRUE(vesptest::writeFile(t, "old\n"));
  ASSERT_TRUE(vesptest::writeFile(path(".notes.vappend"), "my own notes, not a record\n"));
  ASSERT_EQ(symlink(notes.c_str(), path(".linked.vappend").c_str()), 0);
  EXPECT_EQ(vespRecoverFolder(dir.c_str()), 0);
  for (const std::string& t : {notes, linked}) EXPECT_EQ(vesptest::readFile(t), "old\n") << t;
  EXPECT_EQ(vesptest::readFile(path(".notes.vappend")), "my own notes, not a record\n");
  EXPECT_TRUE(Exists(path(".linked.vappend")));
}

TEST_F(CrashTest, AppendInProgressInALiveProcessIsLeftAlone) {
  const std::string target = path("log.txt");
  ASSERT_TRUE(vesptest::writeFile(target, "old\n"));
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  pid_t child = HalfAppend(target, true, pipes[1]);
  char c = 0;
  ASSERT_EQ(read(pipes[0], &c, 1), 1);
  EXPECT_EQ(vespRecoverTarget(target.c_str()), 0);
  EXPECT_EQ(vesptest::readFile(target), "old\nhalf");
  kill(child, SIGKILL);
  vesptest::waitChild(child);
  EXPECT_EQ(vespRecoverTarget(target.c_str()), 1);
  EXPECT_EQ(vesptest::readFile(target), "old\n");
  close(pipes[0]);
  close(pipes[1]);
}

TEST_F(CrashTest, OrphanShadowOfAGoneRunIsRemovedByTheNextCommitToItsTarget) {
  const std::string target = path("t.out"), other = path("other.out");
  const std::string precious = env.tmpPath("precious");
  ASSERT_TRUE(vesptest::writeFile(precious, "keep"));
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // Shadows of runs that are gone (for target, for another target, and one
  // whose claim names a file outside its target's directory) and of a run
  // that is alive (for target).
  auto shadowOf = [&](const std::string& forTarget, const std::string& shadow, bool alive) {
    return vesptest::startChild([=] {
      if (vespClaimShadow(forTarget.c_str(), shadow.c_str()) != 1) return 1;
      if (shadow != precious && !vesptest::writeFile(shadow, "partial")) return 1;
      if (!alive) raise(SIGKILL);
      if (write(pipes[1], "r", 1) != 1) return 1;
      sleep(60);
      return 0;
    });
  };
  vesptest::waitChild(shadowOf(target, path("Ves_gone.O1.tmp"), false));
  vesptest::waitChild(shadowOf(other, path("O0100001.tmp"), false));
  vesptest::waitChild(shadowOf(target, precious, false));
  pid_t live = shadowOf(target, path("Ves_live.O1.tmp"), true);
  char c = 0;
  ASSERT_EQ(read(pipes[0], &c, 1), 1);
  // Nor does a file planted among the owners' records.
  ASSERT_TRUE(vesptest::writeFile(env.tmpPath(".vespShadows/own.planted"), target + "\n" + precious + "\n"));

  CommitRun t(1, 0);
  t.fileCard(0, target, path("Ves_next.O1.tmp"));
  ASSERT_EQ(vespClaimShadow(target.c_str(), path("Ves_next.O1.tmp").c_str()), 1);
  t.produce(0, "new\n");
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_EQ(vesptest::readFile(target), "new\n");
  EXPECT_FALSE(Exists(path("Ves_gone.O1.tmp")));
  EXPECT_TRUE(Exists(path("Ves_live.O1.tmp")));
  EXPECT_EQ(vesptest::readFile(precious), "keep");
  kill(live, SIGKILL);
  vesptest::waitChild(live);
  // The launcher's start-up recovery of both targets leaves only them (the
  // other target's orphan may already have gone with the commit).
  EXPECT_EQ(vespRecoverTarget(target.c_str()), 1);
  EXPECT_GE(vespRecoverTarget(other.c_str()), 0);
  EXPECT_EQ(vesptest::dirEntries(dir), std::vector<std::string>{"t.out"});
  EXPECT_EQ(vesptest::readFile(precious), "keep");
  // Of the owners' records only this process's own is left.
  EXPECT_LE(vesptest::dirEntries(env.tmpPath(".vespShadows")).size(), 1u);
  close(pipes[0]);
  close(pipes[1]);
}

// Short shadow names come round again (a restarted launcher counts from the
// start): a gone run's orphan whose name this run now uses (emptied and
// written again) is this run's.
TEST_F(CrashTest, ShortShadowNameOfAGoneRunUsedAgainIsNotRemoved) {
  const std::string target = path("t.out"), shadow = path("O0100001.tmp");
  ASSERT_TRUE(vesptest::writeFile(target, "old\n"));
  vesptest::waitChild(vesptest::startChild([&] {
    if (vespClaimShadow(target.c_str(), shadow.c_str()) != 1 || !vesptest::writeFile(shadow, "partial")) return 1;
    raise(SIGKILL);
    return 0;
  }));
  CommitRun t(1, 0);
  t.fileCard(0, target, shadow);
  ASSERT_EQ(vespClaimShadow(target.c_str(), shadow.c_str()), 1);
  t.produce(0, "new\n");
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_EQ(vesptest::readFile(target), "new\n");
}

// A process that claims and releases shadows for a long time keeps its
// records short, and its claims still outlive the compaction: killed, its
// unreleased shadow is removed and a released one kept.
TEST_F(CrashTest, LongLivedProcessKeepsItsRecordsShortAndItsClaims) {
  for (bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "a shadow held throughout" : "nothing held between runs");
    const std::string target = path("t.out"), held = path("Ves_held.O1.tmp"), kept = path("Ves_kept.O1.tmp");
    constexpr int kRuns = 3000;
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    pid_t child = vesptest::startChild([&] {
      // A shadow kept for the operator after its claim ended.
      if (vespClaimShadow(target.c_str(), kept.c_str()) != 1 || !vesptest::writeFile(kept, "kept")) return 1;
      vespReleaseShadow(kept.c_str());
      if (holding && (vespClaimShadow(target.c_str(), held.c_str()) != 1 || !vesptest::writeFile(held, "held")))
        return 1;
      for (int i = 0; i < kRuns; ++i) {
        const std::string shadow = path("Ves_run" + std::to_string(i) + ".O1.tmp");
        if (vespClaimShadow(target.c_str(), shadow.c_str()) != 1) return 1;
        vespReleaseShadow(shadow.c_str());
      }
      if (write(pipes[1], "r", 1) != 1) return 1;
      sleep(60);
      return 0;
    });
    char c = 0;
    ASSERT_EQ(read(pipes[0], &c, 1), 1);
    off_t records = 0;
    for (const std::string& name : vesptest::dirEntries(env.tmpPath(".vespShadows"))) {
      struct stat st;
      if (stat(env.tmpPath(".vespShadows/" + name).c_str(), &st) == 0) records += st.st_size;
    }
    // Every run wrote a claim and a release of more than 100 bytes.
    EXPECT_LT(records, kRuns * 100 / 2);
    EXPECT_EQ(vespSweepOrphans(target.c_str()), 0);
    kill(child, SIGKILL);
    vesptest::waitChild(child);
    EXPECT_EQ(vespSweepOrphans(target.c_str()), holding ? 1 : 0);
    EXPECT_FALSE(Exists(held));
    EXPECT_EQ(vesptest::readFile(kept), "kept");
    unlink(kept.c_str());
    close(pipes[0]);
    close(pipes[1]);
  }
}

// A cleaner of the temporary directory that removes a live process's
// records does not cost it its claims: its next commit makes them again.
TEST_F(CrashTest, RecordsRemovedFromUnderALiveProcessAreMadeAgain) {
  for (bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "a shadow held" : "nothing held");
    const std::string target = path("t.out"), held = path("Ves_held.O1.tmp"), later = path("Ves_later.O1.tmp");
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = vesptest::startChild([&] {
      const std::string first = holding ? held : path("Ves_done.O1.tmp");
      if (vespClaimShadow(target.c_str(), first.c_str()) != 1 || !vesptest::writeFile(first, "x")) return 1;
      if (!holding) {
        vespReleaseShadow(first.c_str());
        unlink(first.c_str());
      }
      char c = 0;
      if (write(toParent[1], "r", 1) != 1 || read(toChild[0], &c, 1) != 1) return 1;
      vespSweepOrphans(target.c_str());  // the next run's commit
      if (vespClaimShadow(target.c_str(), later.c_str()) != 1 || !vesptest::writeFile(later, "x")) return 1;
      if (write(toParent[1], "r", 1) != 1) return 1;
      sleep(60);
      return 0;
    });
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    for (const std::string& name : vesptest::dirEntries(env.tmpPath(".vespShadows")))
      unlink(env.tmpPath(".vespShadows/" + name).c_str());
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    kill(child, SIGKILL);
    vesptest::waitChild(child);
    EXPECT_EQ(vespSweepOrphans(target.c_str()), holding ? 2 : 1);
    EXPECT_EQ(vesptest::dirEntries(dir), std::vector<std::string>{});
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
  }
}

TEST_F(CrashTest, CommitKeepsTheTargetsPermissionBits) {
  const struct {
    bool existing;
    mode_t target, shadow, expected;
  } cases[] = {{true, 0600, 0644, 0600}, {true, 0640, 0600, 0640}, {false, 0, 0640, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string target = path("mode.out");
    unlink(target.c_str());
    if (c.existing) {
      ASSERT_TRUE(vesptest::writeFile(target, "old\n"));
      ASSERT_EQ(chmod(target.c_str(), c.target), 0);
    }
    CommitRun t(1, 0);
    t.fileCard(0, target, path("mode.tmp"));
    t.produce(0, "new\n");
    ASSERT_EQ(chmod(path("mode.tmp").c_str(), c.shadow), 0);
    EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(vesptest::readFile(target), "new\n");
  }
}

// A backup that runs out of room (the file size limit stands in for a full
// file system) keeps the old backup whole, reports the failure on the card
// and leaves no temporary file; the map's code stays.
TEST_F(CrashTest, BackupOntoAFullFileSystemKeepsTheOldBackup) {
  for (uint16_t mode : {uint16_t{BACKUP_ALWAYS}, uint16_t{BACKUP_ALWAYS | BACKUP_APPEND}}) {
    SCOPED_TRACE(mode);
    const std::string target = path("big.out"), backup = path("big.bak");
    ASSERT_TRUE(vesptest::writeFile(backup, "old backup\n"));
    CommitRun t(1, 0);
    t.fileCard(0, target, path("big.tmp"));
    t.states[0].wBackup = mode;
    snprintf(t.info[0].szBackupPath, sizeof t.info[0].szBackupPath, "%s", backup.c_str());
    t.produce(0, Fill('x', 100000));
    t.context()->dwBurstCount = 1;
    vesptest::ChildResult r = vesptest::runChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {40000, 40000};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      if (DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS) != 0) return 3;
      if (t.handle(0).nResult != RESULT_OPEN_FAILED) return 4;
      if (std::string(t.handle(0).szMessage) != Text("AdptBackupFail").substr(0, 99)) return 5;
      if (t.states[0].wBackup != 0 || t.states[0].wSavedBackup != mode) return 6;
      return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(vesptest::readFile(backup), "old backup\n");
    EXPECT_EQ(vesptest::readFile(target).size(), 100000u);
    EXPECT_EQ(vesptest::dirEntries(dir), (std::vector<std::string>{"big.bak", "big.out"}));
    unlink(target.c_str());
  }
}

// Runs with a rename, an append and a backed-up output, killed at spread
// moments of their commit: each target is old or new (old or old + new for
// the append), the backup old or new, and after the launcher's recovery and
// the next run nothing of the killed run is left.
TEST_F(CrashTest, RunsKilledAtRandomMomentsLeaveWholeTargets) {
  const std::string renamed = path("r.out"), appended = path("a.out"), backup = path("r.bak");
  const std::string newR = Fill('R', 1 << 20), newA = Fill('A', 1 << 20);
  const std::string oldR = "old r\n", oldA = "old a\n", oldB = "old backup\n";
  auto commit = [&](int trial) {
    CommitRun t(2, 0);
    const std::string sr = path("Ves_r" + std::to_string(trial) + ".O1.tmp");
    const std::string sa = path("Ves_a" + std::to_string(trial) + ".O2.tmp");
    t.fileCard(0, renamed, sr);
    t.fileCard(1, appended, sa);
    t.info[1].bFlags |= CARD_FLAG_APPEND;
    t.states[0].wBackup = BACKUP_ALWAYS;
    snprintf(t.info[0].szBackupPath, sizeof t.info[0].szBackupPath, "%s", backup.c_str());
    vespClaimShadow(renamed.c_str(), sr.c_str());
    vespClaimShadow(appended.c_str(), sa.c_str());
    t.produce(0, newR);
    t.produce(1, newA);
    t.context()->dwBurstCount = 1;
    return static_cast<int>(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS));
  };
  constexpr int kTrials = 16;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    ASSERT_TRUE(vesptest::writeFile(renamed, oldR));
    ASSERT_TRUE(vesptest::writeFile(appended, oldA));
    ASSERT_TRUE(vesptest::writeFile(backup, oldB));
    pid_t child = vesptest::startChild([&] { return commit(trial); });
    // Spread over the writing of the shadows and the commit (from 0.1 ms,
    // growing by a third per trial, so slow and fast builds both meet it).
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(100 * pow(1.35, trial))));
    kill(child, SIGKILL);
    vesptest::waitChild(child);
    for (const std::string& target : {renamed, appended, backup}) EXPECT_GE(vespRecoverTarget(target.c_str()), 0);
    const std::string r = vesptest::readFile(renamed), a = vesptest::readFile(appended);
    const std::string b = vesptest::readFile(backup);
    EXPECT_TRUE(r == oldR || r == newR) << r.size();
    EXPECT_TRUE(a == oldA || a == oldA + newA) << a.size();
    EXPECT_TRUE(b == oldB || b == newR) << b.size();
    // The next run finds nothing of the killed one in its way.
    ASSERT_EQ(commit(kTrials + trial), 0);
    EXPECT_EQ(vesptest::readFile(renamed), newR);
    EXPECT_EQ(vesptest::readFile(appended), a + newA);
    EXPECT_EQ(vesptest::readFile(backup), newR);
    EXPECT_EQ(vesptest::dirEntries(dir), (std::vector<std::string>{"a.out", "r.bak", "r.out"}));
  }
}

// Cards that append to one backup take turns: both pieces get in.
TEST_F(CrashTest, CardsAppendingToOneBackupBothGetIn) {
  const std::string backup = path("all.bak");
  ASSERT_TRUE(vesptest::writeFile(backup, "old\n"));
  CommitRun t(2, 0);
  for (uint32_t i = 0; i < 2; ++i) {
    const std::string target = path("out" + std::to_string(i));
    t.fileCard(i, target, target + ".tmp");
    t.states[i].wBackup = BACKUP_ALWAYS | BACKUP_APPEND;
    snprintf(t.info[i].szBackupPath, sizeof t.info[i].szBackupPath, "%s", backup.c_str());
    t.produce(i, "card " + std::to_string(i) + "\n");
  }
  t.context()->dwBurstCount = 1;
  EXPECT_EQ(DoCleanup(t.run, t.vector, 0, 1, CLEANUP_ALL_CARDS), 0);
  EXPECT_EQ(vesptest::readFile(backup), "old\ncard 0\ncard 1\n");
  EXPECT_EQ(t.handle(0).nResult, 0);
  EXPECT_EQ(t.handle(1).nResult, 0);
  EXPECT_FALSE(Exists(path(".all.bak.vappend")));
}

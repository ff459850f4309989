// The file journal of a launcher run: which cards it names, the records and
// blocks the file adapter receives at the start of a run, at each commit and
// at its end, and a demo run journaled by the file adapter library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commit.h"
#include "e2e/e2efix.h"
#include "es_misc.h"
#include "launchsvc.h"
#include "runfix.h"
#include "vesptest.h"
#include "watchfix.h"

namespace {

using vesptest::RunFixture;
using vesptest::WatchSpec;
using vesptest::WatchTable;

// One journal call as the library saw it: the block and a copy of the
// record's entries at the call.
struct Call {
  RunParmBlock block;
  JournalRecord record;
  std::vector<JournalInput> inputs;
  std::vector<JournalOutput> outputs;
  std::vector<std::string> outputPaths;
};
std::vector<Call> gCalls;

int RecordCall(RunParmBlock* block) {
  Call c;
  c.block = *block;
  c.record = *static_cast<JournalRecord*>(block->pInput);
  for (uint16_t i = 0; i < c.record.wInputs; ++i) c.inputs.push_back(c.record.pInputs[i]);
  for (uint16_t j = 0; j < c.record.wOutputs; ++j) {
    c.outputs.push_back(c.record.pOutputs[j]);
    c.outputPaths.push_back(c.record.pOutputs[j].pszPath);
  }
  gCalls.push_back(c);
  return -1;  // the launcher never looks at the result
}

// The block a call must carry: zero but for its size, the instance, the
// record, the operation and (for a commit) the slot.
RunParmBlock Expected(const THREADPARAM& run, uint16_t operation, uint16_t slot) {
  RunParmBlock b;
  memset(&b, 0, sizeof b);
  b.dwSize = 808;
  b.dwInstance = run.dwInstance;
  b.pInput = const_cast<JournalRecord*>(&run.journal);
  b.wNumber = slot;
  b.wScope = operation;
  return b;
}

struct CardSetup {
  bool trigger;
  uint16_t type;
  uint16_t action;
};

class FileJournalHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    lpfnJournalFileTrigger = RecordCall;
  }
  void TearDown() override {
    lpfnJournalFileTrigger = nullptr;
    if (run_ != nullptr) {
      free(record().pszAuditShadow);
      record().pszAuditShadow = nullptr;
    }
  }

  // A run of a watch with these inputs and outputs, the card copy's commands
  // naming files in the temporary directory, each file output with its
  // shadow; with `audit` an audit log with a shadow.
  void Make(const std::vector<CardSetup>& inputs, const std::vector<CardSetup>& outputs, bool audit) {
    WatchSpec spec;
    for (const CardSetup& c : inputs) spec.inputs.push_back({"", c.type, c.trigger});
    for (const CardSetup& c : outputs) spec.outputs.push_back({"", c.type, false});
    table_ = std::make_unique<WatchTable>(std::vector<WatchSpec>{spec});
    run_ = std::make_unique<RunFixture>(0);
    run_->MakeCards();
    run_->run.dwInstance = 31;
    MAPSTORUN& r = run_->record();
    const uint32_t n = static_cast<uint32_t>(inputs.size() + outputs.size());
    r.pCardState = static_cast<CardRunState*>(calloc(n, sizeof(CardRunState)));
    for (uint32_t i = 0; i < n; ++i) {
      const bool input = i < inputs.size();
      const CardSetup& c = input ? inputs[i] : outputs[i - inputs.size()];
      CardRunState& s = run_->state(i);
      s.wJournalSlot = JOURNAL_SLOT_NONE;
      s.bInput = input;
      s.wAction = c.action;
      const std::string path = env_.tmpPath((input ? "in" : "out") + std::to_string(i));
      snprintf(run_->card(i).szCommand, sizeof run_->card(i).szCommand, "%s", path.c_str());
      if (!input && c.type == ADAPTER_FILE) s.pszText = strdup((path + ".shadow").c_str());
    }
    r.wAuditJournalSlot = 0;  // a fresh run record
    if (audit) {
      snprintf(r.szAuditFile, sizeof r.szAuditFile, "%s", env_.tmpPath("run.log").c_str());
      r.pszAuditShadow = strdup(env_.tmpPath("run.log.shadow").c_str());
    }
  }

  THREADPARAM& run() { return run_->run; }
  MAPSTORUN& record() { return run_->record(); }
  uint16_t slot(uint32_t card) { return run_->state(card).wJournalSlot; }

  vesptest::TempEnv env_;
  std::unique_ptr<WatchTable> table_;
  std::unique_ptr<RunFixture> run_;
};

TEST_F(FileJournalHooks, AnnounceConsumedTriggersAndFileOutputsThenCommitsAndTheEnd) {
  // Inputs: a deleted trigger file (4 GiB and 5 bytes, sparse), a kept
  // trigger, a deleted input that is no trigger, a deleted database trigger
  // and a deleted trigger file already gone. Outputs: a file, a queue, a file.
  Make({{true, ADAPTER_FILE, ACTION_DELETE},
        {true, ADAPTER_FILE, ACTION_KEEP},
        {false, ADAPTER_FILE, ACTION_DELETE},
        {true, ADAPTER_DATABASE, ACTION_DELETE},
        {true, ADAPTER_FILE, ACTION_DELETE}},
       {{false, ADAPTER_FILE, ACTION_APPEND}, {false, 120, ACTION_KEEP}, {false, ADAPTER_FILE, ACTION_KEEP}}, true);
  const int fd = open(run_->card(0).szCommand, O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, (off_t{1} << 32) + 5));
  close(fd);
  struct stat st;
  ASSERT_EQ(0, stat(run_->card(0).szCommand, &st));

  ASSERT_EQ(1u, InitializeK4FileJournal(&run()));
  const std::vector<uint16_t> slots = {0, JOURNAL_SLOT_NONE, JOURNAL_SLOT_NONE, JOURNAL_SLOT_NONE, 1,
                                       0, JOURNAL_SLOT_NONE, 1};
  for (uint32_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], slot(i)) << "card " << i;
  EXPECT_EQ(2, record().wAuditJournalSlot);
  EXPECT_EQ(1u, run().journal.bActive);

  ASSERT_EQ(1u, gCalls.size());
  const Call& start = gCalls[0];
  RunParmBlock want = Expected(run(), 1, 0);
  EXPECT_EQ(0, memcmp(&want, &start.block, sizeof want));
  EXPECT_EQ(0u, start.record.bActive);  // set once the library has the run
  ASSERT_EQ(2u, start.inputs.size());
  EXPECT_EQ(run_->card(0).szCommand, start.inputs[0].pszPath);
  EXPECT_EQ(5u, start.inputs[0].dwSize);
  EXPECT_EQ(static_cast<int64_t>(st.st_mtime), start.inputs[0].tModified);
  EXPECT_EQ(run_->card(4).szCommand, start.inputs[1].pszPath);
  EXPECT_EQ(0u, start.inputs[1].dwSize);
  EXPECT_EQ(0, start.inputs[1].tModified);
  ASSERT_EQ(3u, start.outputs.size());
  const struct {
    const char* path;
    const char* shadow;
    uint16_t action;
  } outputs[] = {{run_->card(5).szCommand, run_->state(5).pszText, ACTION_APPEND},
                 {run_->card(7).szCommand, run_->state(7).pszText, ACTION_KEEP},
                 {record().szAuditFile, record().pszAuditShadow, 0}};
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(outputs[j].path, start.outputs[j].pszPath) << j;
    EXPECT_EQ(outputs[j].shadow, start.outputs[j].pszShadow) << j;
    EXPECT_EQ(outputs[j].action, start.outputs[j].wAction) << j;
    EXPECT_EQ(0, start.outputs[j].wStatus) << j;
  }

  // Commits: the first output 5 then 6, the audit log appended 6; a slot
  // past the entries and the slot of no entry change nothing.
  UpdateK4FileJournal(&run(), JOURNAL_BEFORE_COMMIT, 0);
  UpdateK4FileJournal(&run(), JOURNAL_AFTER_COMMIT, 0);
  UpdateK4FileJournal(&run(), JOURNAL_AFTER_COMMIT, 3);
  UpdateK4FileJournal(&run(), JOURNAL_AFTER_COMMIT, JOURNAL_SLOT_NONE);
  UpdateK4FileJournal(&run(), JOURNAL_AFTER_COMMIT, record().wAuditJournalSlot);
  ASSERT_EQ(4u, gCalls.size());
  const struct {
    uint16_t slot;
    std::vector<uint16_t> statuses;
  } commits[] = {{0, {5, 0, 0}}, {0, {6, 0, 0}}, {2, {6, 0, 6}}};
  for (size_t k = 0; k < 3; ++k) {
    const Call& c = gCalls[1 + k];
    want = Expected(run(), 2, commits[k].slot);
    EXPECT_EQ(0, memcmp(&want, &c.block, sizeof want)) << k;
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(commits[k].statuses[j], c.outputs[j].wStatus) << k << " " << j;
  }

  EXPECT_EQ(1u, TerminateK4FileJournal(&run()));
  ASSERT_EQ(5u, gCalls.size());
  want = Expected(run(), 3, 0);
  EXPECT_EQ(0, memcmp(&want, &gCalls[4].block, sizeof want));
  EXPECT_EQ(1u, gCalls[4].record.bActive);
  EXPECT_EQ(3u, gCalls[4].outputs.size());
  // Nothing released stays reachable: later hooks do nothing.
  const JournalRecord none{};
  EXPECT_EQ(0, memcmp(&none, &run().journal, sizeof none));
  UpdateK4FileJournal(&run(), JOURNAL_AFTER_COMMIT, 0);
  TerminateK4FileJournal(&run());
  EXPECT_EQ(5u, gCalls.size());
}

// Runs the library hears nothing of: the record stays inactive and empty.
struct SilentCase {
  const char* name;
  std::vector<CardSetup> inputs, outputs;
  bool audit;
  uint16_t outputSlot;  // of the first output card after the announcement
};

class SilentRuns : public FileJournalHooks, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentRuns, CallNothingAndLeaveNoJournal) {
  const SilentCase& c = GetParam();
  Make(c.inputs, c.outputs, c.audit);
  EXPECT_EQ(1u, InitializeK4FileJournal(&run()));
  EXPECT_EQ(c.outputSlot, slot(static_cast<uint32_t>(c.inputs.size())));
  const JournalRecord none{};
  EXPECT_EQ(0, memcmp(&none, &run().journal, sizeof none));
  UpdateK4FileJournal(&run(), JOURNAL_BEFORE_COMMIT, 0);
  UpdateK4FileJournal(&run(), JOURNAL_AFTER_COMMIT, record().wAuditJournalSlot);
  EXPECT_EQ(1u, TerminateK4FileJournal(&run()));
  EXPECT_TRUE(gCalls.empty());
}

const SilentCase kSilentCases[] = {
    // The only trigger stays in place: the outputs are not even numbered.
    {"NoConsumedTrigger", {{true, ADAPTER_FILE, ACTION_KEEP}}, {{false, ADAPTER_FILE, ACTION_KEEP}}, true,
     JOURNAL_SLOT_NONE},
    {"OnlyAQueueOutputAndNoAudit", {{true, ADAPTER_FILE, ACTION_DELETE}}, {{false, 120, ACTION_KEEP}}, false,
     JOURNAL_SLOT_NONE},
};
INSTANTIATE_TEST_SUITE_P(FileJournal, SilentRuns, ::testing::ValuesIn(kSilentCases),
                         [](const ::testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

TEST_F(FileJournalHooks, TheDriversShadowRenameReportsBeforeAndAfter) {
  Make({{true, ADAPTER_FILE, ACTION_DELETE}}, {{false, ADAPTER_FILE, ACTION_KEEP}}, false);
  ASSERT_EQ(1u, InitializeK4FileJournal(&run()));
  ASSERT_EQ(1u, gCalls.size());
  const char* shadow = run_->state(1).pszText;
  const char* target = run_->card(1).szCommand;
  ASSERT_TRUE(vesptest::writeFile(shadow, "out\n"));
  record().pThreadParam = &run();
  ASSERT_EQ(0, RenameShadowFile(nullptr, &record(), shadow, target, 0, 0, 1));
  EXPECT_EQ("out\n", vesptest::readFile(target));
  ASSERT_EQ(3u, gCalls.size());
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(2, gCalls[1 + k].block.wScope);
    EXPECT_EQ(0, gCalls[1 + k].block.wNumber);
    EXPECT_EQ(k == 0 ? 5 : 6, gCalls[1 + k].outputs[0].wStatus);
  }
  TerminateK4FileJournal(&run());
}

TEST(FileJournal, RunsOutsideTheLauncherAreIgnored) {
  gCalls.clear();
  lpfnJournalFileTrigger = RecordCall;
  EXPECT_EQ(1u, InitializeK4FileJournal(nullptr));
  EXPECT_EQ(1u, UpdateK4FileJournal(nullptr, JOURNAL_AFTER_COMMIT, 0));
  EXPECT_EQ(1u, TerminateK4FileJournal(nullptr));
  EXPECT_TRUE(gCalls.empty());
  lpfnJournalFileTrigger = nullptr;
}


// The demo journaled: every run consuming a file of the input folder is
// announced, commits its output (status 5, then 6) and ends, in that order.
TEST(FileJournal, DemoRunsReachTheFileAdapterLibrary) {
  constexpr int kFiles = 3;
  vesptest::TempEnv env;
  const std::string home = env.homeDir();
  for (const char* dir : {"config", "systems", "maps", "input", "output", "journal"})
    ASSERT_EQ(0, mkdir((home + "/" + dir).c_str(), 0755)) << dir;
  const std::string demo = std::string(VESP_SOURCE_DIR) + "/demo";
  const std::string ini = vesptest::readFile(demo + "/config/vrn.ini");
  ASSERT_NE(std::string::npos, ini.find("[K4File]\n"));
  std::string journaled = ini;
  journaled.insert(ini.find("[K4File]\n") + 9, "Journaling = " + home + "/journal\n");
  ASSERT_TRUE(vesptest::writeFile(home + "/config/vrn.ini", journaled));
  ASSERT_TRUE(vesptest::writeFile(home + "/maps/copy.vmc", vesptest::readFile(demo + "/maps/copy.vmc")));
  ASSERT_TRUE(vesptest::writeFile(home + "/systems/demo.vsl", vesptest::readFile(VESP_DEMO_VSL)));

  e2e::Launcher launcher(env);
  ASSERT_TRUE(launcher.Start());
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(vesptest::writeFile(home + "/input/f" + std::to_string(i) + ".txt", "data\n"));
  const std::string journalFile = home + "/journal/k4file.journal";
  auto count = [&](const std::string& word) {
    std::string text = vesptest::readFile(journalFile);
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
      if (at == 0 || text[at - 1] == '\n') ++n;
    return n;
  };
  for (int k = 0; k < 300 && count("end\t") < static_cast<size_t>(kFiles); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vesptest::ChildResult end = launcher.Stop(60);
  EXPECT_TRUE(end.exited && !end.timedOut);

  // Per run instance, its lines in order.
  std::map<std::string, std::vector<std::string>> runs;
  std::string text = vesptest::readFile(journalFile);
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    const size_t tab = line.find('\t');
    const size_t tab2 = line.find('\t', tab + 1);
    ASSERT_NE(std::string::npos, tab) << line;
    runs[line.substr(tab + 1, tab2 - tab - 1)].push_back(line.substr(0, tab) +
                                                         (tab2 == std::string::npos ? "" : line.substr(tab2)));
  }
  EXPECT_EQ(static_cast<size_t>(kFiles), runs.size()) << text;
  for (const auto& [instance, lines] : runs) {
    ASSERT_GE(lines.size(), 6u) << text;
    EXPECT_EQ(0u, lines[0].rfind("start\t1\t", 0)) << lines[0];
    EXPECT_EQ(0u, lines[1].rfind("input\t0\t5\t", 0)) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find("/input/f")) << lines[1];
    EXPECT_EQ(0u, lines[2].rfind("output\t0\t0\t", 0)) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find("/output/f")) << lines[2];
    std::vector<std::string> commits;
    for (const std::string& l : lines)
      if (l.rfind("commit\t0\t", 0) == 0) commits.push_back(l.substr(9, 1));
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), commits) << text;
    EXPECT_EQ("end", lines.back()) << text;
  }
}

}  // namespace

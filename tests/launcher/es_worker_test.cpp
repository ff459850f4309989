// The map-run worker: runs handed to the pool are set up, run, committed and
// released; a run whose set-up fails is reported with its code and leaves
// every count where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "launcher.h"
#include "launchsvc.h"
#include "logcapture.h"
#include "mapthread.h"
#include "pending.h"
#include "platform/rmclient.h"
#include "../../platform/engine/enginetest.h"
#include "../../platform/rm/rmtest.h"
#include "runvespex.h"
#include "triggers.h"
#include "vesptest.h"
#include "watchfix.h"

namespace {

using vesptest::WatchSpec;
using vesptest::WatchTable;

ExitFunction NoExitFunction(const char*, const char*) { return nullptr; }

class Worker : public vesptest::VespTest {
 protected:
  void SetUp() override {
    lpfnExitFn = NoExitFunction;
    gpidNo = getpid();
    mrah = nullptr;
    snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d_", static_cast<int>(getpid()));
    std::string map = vesptest::readFile(std::string(VESP_SOURCE_DIR) + "/demo/maps/copy.vmc");
    ASSERT_TRUE(vesptest::writeFile(env.homePath("copy.vmc"), map));
    ASSERT_EQ(0, mkdir(env.homePath("in").c_str(), 0755));
    ASSERT_EQ(0, mkdir(env.homePath("out").c_str(), 0755));
    log_ = std::make_unique<vesptest::LogCapture>(env);
  }
  void TearDown() override {
    DestroyTriggers();
    table_.reset();
    log_.reset();
    lpfnExitFn = nullptr;
  }

  // One watch copying in/NAME to out/NAME and deleting the input.
  EVENT_TRIGGER& Watch() {
    WatchSpec s;
    s.mapPath = env.homePath("copy.vmc");
    s.inputs = {{env.homePath("in/x.txt"), 0, true}};
    s.outputs = {{env.homePath("out/x.txt"), 0, false}};
    table_ = std::make_unique<WatchTable>(std::vector<WatchSpec>{s});
    EVENT_TRIGGER& w = table_->watch(0);
    w.pInputs[0].wAction = 1;
    w.pInputs[0].bRollback = 1;  // a failed run keeps its input
    w.pInputs[0].wScope = 1;
    w.pOutputs[0].wScope = 1;
    w.exeOpts.dwWorkFileMode = 2;
    return w;
  }
  bool Load() { return LoadTriggers(&se) == 1; }

  // Hands a run of watch 0 to the pool and waits (at most 20 s) until it
  // has ended. registered: its input is registered as a pending entry.
  void RunOnce(bool registered = false, const std::function<void()>& beforeHandOver = nullptr) {
    auto* run = static_cast<THREADPARAM*>(calloc(1, sizeof(THREADPARAM)));
    const EVENT_TRIGGER& w = (*se.ppet)[0];
    ASSERT_EQ(1, AllocThreadParam(run, w.wInputs, w.wOutputs));
    ASSERT_EQ(1, FillThreadParam(run, 0, 0));
    run->pIO[0].bArrived = 1;
    if (registered) {
      run->pIO[0].qwPendingId = RMAddPendingEntry(hrm, 0, 0, run->pIO[0].szName, 0, 1, getpid());
      ASSERT_NE(UINT64_MAX, run->pIO[0].qwPendingId);
      run->pIO[0].bRegistered = 1;
    }
    if (beforeHandOver) beforeHandOver();
    ASSERT_EQ(MAPTHREAD_HANDED, CallMappingThread(run, -1));
    for (int i = 0; i < 2000 && __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0, __atomic_load_n(&gnThreadNo, __ATOMIC_ACQUIRE));
  }

  // What every ended run leaves: no counts, entries or busy slots.
  void ExpectSettled() {
    EXPECT_EQ(0u, ttr[0].dwLiveRuns);
    EXPECT_EQ(0u, ttr[0].bRunActive);
    EXPECT_EQ(0u, RMRunEntryCount());
    EXPECT_EQ(0u, RMPendingEntryCount());
    for (uint32_t s = 0; s < nmapThreadCnt; ++s) EXPECT_EQ(nullptr, MapThreadSlotRun(s));
    EXPECT_EQ(words5_, vespStat.dwWord[5]);
    EXPECT_EQ(words11_, vespStat.dwWord[11]);
  }

  std::unique_ptr<WatchTable> table_;
  std::unique_ptr<vesptest::LogCapture> log_;
  uint32_t words5_ = vespStat.dwWord[5], words11_ = vespStat.dwWord[11];
};

TEST_F(Worker, RunsTheMapCommitsTheOutputAndConsumesTheInput) {
  Watch();
  ASSERT_TRUE(Load());
  ttr[0].dwStartDelay = 1500;
  ASSERT_TRUE(vesptest::writeFile(env.homePath("in/x.txt"), "hello\n"));
  auto started = std::chrono::steady_clock::now();
  RunOnce(true);
  // The start delay is slept before the run entry is made.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ("hello\n", vesptest::readFile(env.homePath("out/x.txt")));
  EXPECT_NE(0, access(env.homePath("in/x.txt").c_str(), F_OK));
  EXPECT_EQ(1, log_->count(2121));
  EXPECT_EQ(1, log_->count(2122));
  EXPECT_EQ(0, log_->count(4103));
  EXPECT_EQ(0, log_->count(4110));
  ExpectSettled();
  // The worker is reused for the next run.
  uint32_t workers = nmapThreadCnt;
  ASSERT_TRUE(vesptest::writeFile(env.homePath("in/x.txt"), "again\n"));
  ttr[0].dwStartDelay = 0;
  RunOnce();
  EXPECT_EQ("again\n", vesptest::readFile(env.homePath("out/x.txt")));
  EXPECT_EQ(workers, nmapThreadCnt);
}

TEST_F(Worker, AdapterTraceFileGetsBannersOnlyInMode3) {
  Watch();
  ASSERT_TRUE(Load());
  std::string trace = env.homePath("adapter.trc");
  for (uint8_t mode : {ADAPTER_TRACE_OFF, ADAPTER_TRACE_OWN, ADAPTER_TRACE_FILE}) {
    ttr[0].trace.bMode = mode;
    snprintf(ttr[0].trace.szText, sizeof ttr[0].trace.szText, "%s", trace.c_str());
    ASSERT_TRUE(vesptest::writeFile(env.homePath("in/x.txt"), "t\n"));
    RunOnce();
    std::string text = vesptest::readFile(trace);
    if (mode == ADAPTER_TRACE_FILE) {
      EXPECT_NE(std::string::npos, text.find("START")) << text;
      EXPECT_NE(std::string::npos, text.find("END")) << text;
    } else {
      EXPECT_EQ("", text) << int(mode);
    }
  }
  ExpectSettled();
}

// A warning the map's mask ignores is a success: the output is committed
// and no failure is logged; the same warning made fatal fails the run.
TEST_F(Worker, MaskedWarningIsASuccess) {
  EVENT_TRIGGER& w = Watch();
  std::string map = vesptest::readFile(env.homePath("copy.vmc")) + "return 21\n";
  ASSERT_TRUE(vesptest::writeFile(env.homePath("copy.vmc"), map));
  w.exeOpts.dwWarningMask = WarningIgnoredBit(2);  // 21 is warning number 2
  ASSERT_TRUE(Load());
  ASSERT_TRUE(vesptest::writeFile(env.homePath("in/x.txt"), "w\n"));
  RunOnce();
  EXPECT_EQ("w\n", vesptest::readFile(env.homePath("out/x.txt")));
  EXPECT_EQ(0, log_->count(4103));
  (*se.ppet)[0].exeOpts.dwWarningMask = WarningFatalBit(2);
  ASSERT_TRUE(vesptest::writeFile(env.homePath("in/x.txt"), "v\n"));
  RunOnce();
  EXPECT_EQ(1, log_->count(4103, "return code -21"));
  ExpectSettled();
}

TEST_F(Worker, AuditOffStillMakesTheCardReports) {
  EVENT_TRIGGER& w = Watch();
  w.exeOpts.bAuditOn = 1;  // with no section selected the run writes no audit
  snprintf(w.exeOpts.szAuditPath, sizeof w.exeOpts.szAuditPath, "%s", env.homePath("a.log").c_str());
  ASSERT_TRUE(Load());
  ASSERT_TRUE(vesptest::writeFile(env.homePath("in/x.txt"), "a\n"));
  RunOnce();
  EXPECT_EQ("a\n", vesptest::readFile(env.homePath("out/x.txt")));
  EXPECT_NE(0, access(env.homePath("a.log").c_str(), F_OK));
  ExpectSettled();
}

struct FailCase {
  const char* name;
  std::function<void(EVENT_TRIGGER&, const vesptest::TempEnv&)> before;  // before the watch is loaded
  std::function<void()> inject;                                          // after it is loaded
  std::function<void(EVENT_TRIGGER&)> repair;                            // after the failed run
  const char* reason;  // the text of message 4110, or null for none
  bool started;        // counted as started: completed as a failed run (message 4103)
};

class WorkerFailure : public Worker, public ::testing::WithParamInterface<FailCase> {};

int gNotAManager;

TEST_P(WorkerFailure, IsReportedAndLeavesNothingBehind) {
  const FailCase& c = GetParam();
  EVENT_TRIGGER& w = Watch();
  if (c.before) c.before(w, env);
  ASSERT_TRUE(Load());
  ASSERT_TRUE(vesptest::writeFile(env.homePath("in/x.txt"), "f\n"));
  void* manager = hrm;
  RunOnce(true, c.inject);
  hrm = manager;
  if (c.reason != nullptr) {
    EXPECT_EQ(1, log_->count(4110, c.reason)) << c.reason;
  }
  EXPECT_EQ(c.started ? 1 : 0, log_->count(4103));
  EXPECT_NE(0, access(env.homePath("out/x.txt").c_str(), F_OK));
  EXPECT_EQ("f\n", vesptest::readFile(env.homePath("in/x.txt")));
  ExpectSettled();
  // The worker takes the next run as usual.
  if (c.repair) c.repair((*se.ppet)[0]);
  RunOnce();
  EXPECT_EQ("f\n", vesptest::readFile(env.homePath("out/x.txt")));
  ExpectSettled();
}

const FailCase kFailCases[] = {
    {"RecordPathTooLong52",
     [](EVENT_TRIGGER& w, const vesptest::TempEnv&) {
       memset(w.exeOpts.szTracePath, 't', sizeof w.exeOpts.szTracePath - 1);
       w.exeOpts.szTracePath[0] = '/';
     },
     nullptr, [](EVENT_TRIGGER& w) { w.exeOpts.szTracePath[0] = '\0'; }, "mapstorun init failure", false},
    {"CardOverrides51",
     [](EVENT_TRIGGER& w, const vesptest::TempEnv&) {
       w.pOutputs[0].wBackupBits = 4 | 16;
       memset(w.pOutputs[0].szBackup, 'b', 252);
     },
     nullptr, [](EVENT_TRIGGER& w) { w.pOutputs[0].wBackupBits = 0; }, "file override failure", false},
    {"RunEntry73", nullptr, [] { hrm = &gNotAManager; }, nullptr, "Add Run Entry failure", false},
    {"Audit53",
     [](EVENT_TRIGGER& w, const vesptest::TempEnv& env) {
       w.exeOpts.bAuditOn = 1;
       w.exeOpts.dwExecSummaryLevel = 1;
       snprintf(w.exeOpts.szAuditPath, sizeof w.exeOpts.szAuditPath, "%s", env.homePath("none/a.log").c_str());
     },
     nullptr, [](EVENT_TRIGGER& w) { w.exeOpts.bAuditOn = 0; }, "open audit failed", false},
    {"MapObjects50", nullptr, [] { EngineTestFailNext("ezrMapCreateAllObjects", UINT32_MAX, 1); }, nullptr,
     "object creation failed", true},
    {"Properties50", nullptr, [] { EngineTestFailNext("ezrPropertySetInteger", 165, 1); }, nullptr, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Worker, WorkerFailure, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The run record of a launcher run filled from its watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "es_misc.h"
#include "launcher.h"
#include "logcapture.h"
#include "runfix.h"
#include "vesptest.h"
#include "watchfix.h"

namespace {

using vesptest::RunFixture;
using vesptest::WatchSpec;
using vesptest::WatchTable;

// Input 0 is no trigger card, input 1 is.
WatchSpec AuditWatch() {
  WatchSpec s;
  s.inputs = {{"/in/lookup.txt", 0, false}, {"/in/o*.dat", 0, true}};
  s.outputs = {{"/out/o*.txt", 0, false}};
  return s;
}

// One row of the options table: set edits the watch's options before the run is initialised, and
// check then looks at the filled record and at the run it belongs to.
struct OptionsCase {
  const char* name;
  std::function<void(EXEOPTS&)> set;
  std::function<void(const MAPSTORUN&, const THREADPARAM&)> check;
};

class ExecutionOptions : public ::testing::TestWithParam<OptionsCase> {};

// Runs one row: the options are changed in the watch table first, because LauncherInitStuff fills
// the record from the watch the run names. The second argument 0 asks for the full initialisation,
// unlike the options-only call tested further down.
TEST_P(ExecutionOptions, BecomeTheRecordsFields) {
  vesptest::TempEnv env;
  WatchTable table({AuditWatch()});
  GetParam().set(table.watch(0).exeOpts);
  // Every row gets these two values on the watch itself, outside its options. The retry rows rely
  // on them: 3 and 10 must show up when retry is on, and must be dropped when it is off.
  table.watch(0).nRetryCount = 3;
  table.watch(0).nRetryInterval = 10;
  RunFixture f(0);
  ASSERT_EQ(1, LauncherInitStuff(&f.run, 0));
  GetParam().check(f.record(), f.run);
}

// Several rows also fill options whose switch is off, or give the same setting a different value
// elsewhere, so that a plain copy into the record would fail the check.
const OptionsCase kOptionsCases[] = {
    {"TraceBitsOnlyWithTheSwitch",
     [](EXEOPTS& e) { e.bTraceInputs = e.bTraceOutputs = e.bTraceSummary = 1; },
     [](const MAPSTORUN& r, const THREADPARAM&) { EXPECT_EQ(0, r.opts.bTraceBits); }},
    {"TraceInputByCardAndSummary",
     [](EXEOPTS& e) {
       e.bTraceOn = e.bTraceInputs = e.bTraceSummary = 1;
       e.wInputTraceKind = 2;
       // Input kind 2 selects a single card, so 3 reaches the record. Card 4 is given for outputs
       // although output tracing is not requested, so it must not.
       e.wTraceInputCard = 3;
       e.wTraceOutputCard = 4;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       // Inputs and summary together give 1 | 4 = 5; the bit for outputs, 2, stays clear.
       EXPECT_EQ(1 | 4, r.opts.bTraceBits);
       EXPECT_EQ(3, r.opts.wTraceInput);
       EXPECT_EQ(0, r.opts.wTraceOutput);
       EXPECT_EQ(0u, r.opts.dwTraceFirst);
     }},
    {"TraceRangeOnlyForInputKind3",
     [](EXEOPTS& e) {
       e.bTraceOn = e.bTraceInputs = e.bTraceOutputs = 1;
       e.wInputTraceKind = 3;
       // Kind 3 on the output side has no effect on the range or the card: the range 5 to 9 comes
       // with input kind 3, and output card 2 is left out because only kind 2 takes it.
       e.wOutputTraceKind = 3;
       e.dwTraceFirst = 5;
       e.dwTraceLast = 9;
       e.wTraceOutputCard = 2;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(1 | 2, r.opts.bTraceBits);
       EXPECT_EQ(5u, r.opts.dwTraceFirst);
       EXPECT_EQ(9u, r.opts.dwTraceLast);
       EXPECT_EQ(0, r.opts.wTraceOutput);
     }},
    {"OutputTraceCardForKind2",
     [](EXEOPTS& e) {
       e.bTraceOn = e.bTraceOutputs = 1;
       e.wOutputTraceKind = 2;
       e.wTraceOutputCard = 2;
       // Input tracing itself is off here, so kind 3 alone must not bring the first value 5 into
       // the record.
       e.wInputTraceKind = 3;
       e.dwTraceFirst = 5;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(2, r.opts.wTraceOutput);
       EXPECT_EQ(0u, r.opts.dwTraceFirst);
     }},
    {"ValidationOption1AndSize",
     [](EXEOPTS& e) {
       e.bValidationApplies = 1;
       e.dwIgnoreRestrictions = 1;
       e.bIgnoreSize = 1;
       // Any nonzero value will do: the record holds 1, not the 7 given here.
       e.bValidateFirstError = 7;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(1 | 2, r.opts.bValidationIgnore);
       EXPECT_EQ(1, r.opts.wValidateFirstError);
     }},
    {"ValidationOption2AndPresentation",
     [](EXEOPTS& e) {
       e.bValidationApplies = 1;
       e.dwIgnoreRestrictions = 2;
       e.bIgnorePresentation = 1;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) { EXPECT_EQ(8 | 4, r.opts.bValidationIgnore); }},
    {"ValidationOption3SetsNeither",
     [](EXEOPTS& e) {
       e.bValidationApplies = 1;
       // Value 3 adds no ignore bit, while 1 and 2 in the rows above each do.
       e.dwIgnoreRestrictions = 3;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) { EXPECT_EQ(0, r.opts.bValidationIgnore); }},
    {"ValidationOffIgnoresItsOptions",
     [](EXEOPTS& e) {
       // bValidationApplies is left unset, so none of the three options below may reach the
       // record.
       e.dwIgnoreRestrictions = 1;
       e.bIgnoreSize = 1;
       e.bValidateFirstError = 1;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(0, r.opts.bValidationIgnore);
       EXPECT_EQ(0, r.opts.wValidateFirstError);
     }},
    {"PagingCenturyAndAuditHandle",
     [](EXEOPTS& e) {
       e.wPageSizeKB = 64;
       e.wPageCount = 12;
       e.bCenturyOn = 1;
       e.wCenturyYear = 1950;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       // The option counts kilobytes and the record bytes: 64 becomes 64 << 10 = 65536.
       EXPECT_EQ(64u << 10, r.opts.dwPageSize);
       EXPECT_EQ(12, r.opts.wPageCount);
       EXPECT_EQ(1950, r.opts.wCentury);
       // Initialisation opens no audit, so the handle is still -1 when it returns.
       EXPECT_EQ(-1, r.opts.hAudit);
     }},
    {"UniqueWorkFilesAreNotDeleted",
     [](EXEOPTS& e) { e.dwWorkFileMode = 1; },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(1u, r.bUniqueWork);
       EXPECT_EQ(0u, r.bWorkInMemory);
       EXPECT_EQ(0u, r.bDeleteWork);
     }},
    {"WorkFilesInMemoryAndDeleted",
     [](EXEOPTS& e) {
       // The mode yields two separate flags: 1 sets only bUniqueWork, 2 only bWorkInMemory.
       e.dwWorkFileMode = 2;
       e.bDeleteWork = 1;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(0u, r.bUniqueWork);
       EXPECT_EQ(1u, r.bWorkInMemory);
       EXPECT_EQ(1u, r.bDeleteWork);
     }},
    {"AuditWithoutSectionsIsSwitchedOffInTheRun",
     [](EXEOPTS& e) {
       // Audit is on but no section level is chosen, which leaves nothing to write.
       e.bAuditOn = 1;
       e.bAppendAudit = 1;
     },
     [](const MAPSTORUN& r, const THREADPARAM& run) {
       EXPECT_EQ(0u, r.exeOpts.bAuditOn);
       // The record works on its own copy of the options: switching audit off for this run must
       // leave the watch's setting at 1 for later runs.
       EXPECT_EQ(1u, (*se.ppet)[run.dwWatch].exeOpts.bAuditOn);
     }},
    {"AuditSectionsAndSizeValidation",
     [](EXEOPTS& e) {
       e.bAuditOn = 1;
       e.dwDataAuditLevel = 0x10001;
       e.dwExecSummaryLevel = 2;
       e.bUniqueAudit = 1;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(1u, r.exeOpts.bAuditOn);
       EXPECT_EQ(0x10001u, r.dwDataAuditLevel);
       EXPECT_EQ(2u, r.nExecSummaryLevel);
       EXPECT_EQ(1u, r.bUniqueAudit);
       EXPECT_EQ(1, r.opts.bSizeAudit);
     }},
    {"AuditOffClearsTheSelections",
     [](EXEOPTS& e) {
       // With audit off, the level and the append flag are cleared, yet the audit path is still
       // copied.
       e.dwExecSummaryLevel = 1;
       e.bAppendAudit = 1;
       snprintf(e.szAuditPath, sizeof e.szAuditPath, "/audit/a.log");
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(0u, r.nExecSummaryLevel);
       EXPECT_EQ(0u, r.bAppendAudit);
       EXPECT_STREQ("/audit/a.log", r.szAuditFile);
     }},
    {"RetryComesFromTheWatch",
     [](EXEOPTS& e) {
       // The switch is reduced to 1, and the 9 and 99 below must lose to the watch's own 3 and 10.
       e.bRetryOn = 5;
       e.wRetryCount = 9;
       e.wRetryInterval = 99;
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(1u, r.exeOpts.bRetryOn);
       EXPECT_EQ(3u, r.nRetryCount);
       EXPECT_EQ(10u, r.nRetryInterval);
     }},
    {"RetryOffLeavesNone",
     [](EXEOPTS&) {},
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_EQ(0u, r.nRetryCount);
       EXPECT_EQ(0u, r.nRetryInterval);
     }},
    {"PathsWarningsAndLinks",
     [](EXEOPTS& e) {
       e.dwWarningMask = 0x10002;
       snprintf(e.szTracePath, sizeof e.szTracePath, "/trace/t.vtr");
       snprintf(e.szWorkDir, sizeof e.szWorkDir, "/work");
     },
     [](const MAPSTORUN& r, const THREADPARAM& run) {
       EXPECT_EQ(0x10002u, r.dwWarningMask);
       EXPECT_EQ(0x10002u, run.dwWarningMask);
       EXPECT_STREQ("/trace/t.vtr", r.szTraceFile);
       EXPECT_STREQ("/work", r.szWorkPrefix);
       // The record points back to its run, so the run must stay in place while the record is in
       // use.
       EXPECT_EQ(&run, r.pThreadParam);
       // EXPECT_EQ on char pointers compares addresses, not text: the run borrows these strings
       // from the watch's tables instead of copying them, so the tables must outlive the run.
       EXPECT_EQ(ttr[run.dwWatch].szSystemFile, run.pszSystemFile);
       EXPECT_EQ((*se.ppet)[run.dwWatch].szMapPath, run.pszMapPath);
     }},
    {"FlaggedPathsStayEmpty",
     [](EXEOPTS& e) {
       // These flags win over the explicit paths filled in below, so all three record fields end
       // up empty.
       e.bTraceInMapDir = e.bDefaultTraceName = 1;
       e.bAuditInMapDir = e.bDefaultAuditName = 1;
       e.bWorkInMapDir = 1;
       snprintf(e.szTracePath, sizeof e.szTracePath, "/trace/t.vtr");
       snprintf(e.szAuditPath, sizeof e.szAuditPath, "/audit/a.log");
       snprintf(e.szWorkDir, sizeof e.szWorkDir, "/work");
     },
     [](const MAPSTORUN& r, const THREADPARAM&) {
       EXPECT_STREQ("", r.szTraceFile);
       EXPECT_STREQ("", r.szAuditFile);
       EXPECT_STREQ("", r.szWorkPrefix);
     }},
};

// The row's name becomes the test's suffix, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(RunRecord, ExecutionOptions, ::testing::ValuesIn(kOptionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With 1 as second argument only the options are filled: the warning mask arrives, but no instance
// number is drawn, the trace path stays empty and the record gets no link to its run.
TEST(RunRecord, OptionsOnlyTakesNoInstanceAndNoPaths) {
  vesptest::TempEnv env;
  WatchTable table({AuditWatch()});
  snprintf(table.watch(0).exeOpts.szTracePath, sizeof table.watch(0).exeOpts.szTracePath, "/t");
  table.watch(0).exeOpts.dwWarningMask = 4;
  RunFixture f(0);
  uint32_t before = dwInstance;
  ASSERT_EQ(1, LauncherInitStuff(&f.run, 1));
  EXPECT_EQ(before, dwInstance);
  EXPECT_STREQ("", f.record().szTraceFile);
  EXPECT_EQ(4u, f.record().dwWarningMask);
  EXPECT_EQ(nullptr, f.record().pThreadParam);
}

// Four threads initialise 100 runs each against one shared watch, and every run must draw its own
// instance number.
TEST(RunRecord, InstancesAreUniqueUnderConcurrency) {
  vesptest::TempEnv env;
  WatchTable table({AuditWatch()});
  constexpr int kThreads = 4, kRuns = 100;
  // Sized before the threads start, so each thread appends to its own vector without a lock and no
  // element moves.
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&taken, t] {
      for (int k = 0; k < kRuns; ++k) {
        RunFixture f(0);
        // A failed initialisation adds no number, so it shows up as a total below 400 in the final
        // check.
        if (LauncherInitStuff(&f.run, 0) == 1) taken[t].push_back(f.run.dwInstance);
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& v : taken) {
    // Each thread must see its numbers rise. Equal neighbours would pass here, but they would
    // shrink the set counted below.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kRuns), all.size());
}

// One audit path row. The expected text serves twice: as the record's path and as the text looked
// for in message 1110.
struct AuditCase {
  const char* name;
  const char* path;
  bool wildcard;      // the run has a wildcard card
  const char* match;  // trigger input 1's match text, or null
  const char* expected;
};

class AuditPath : public ::testing::TestWithParam<AuditCase> {};

TEST_P(AuditPath, TakesTheTriggerInputsMatch) {
  const AuditCase& c = GetParam();
  vesptest::TempEnv env;
  vesptest::LogCapture log(env);
  WatchTable table({AuditWatch()});
  snprintf(table.watch(0).exeOpts.szAuditPath, sizeof table.watch(0).exeOpts.szAuditPath, "%s", c.path);
  RunFixture f(0);
  f.Match(0, "zz");  // input 0 is no trigger card: its match is never taken
  if (c.match != nullptr) f.Match(1, c.match);
  // Set before initialisation, which decides by this field whether a star is replaced.
  f.run.wWildCard = c.wildcard ? 1 : WILDCARD_NONE;
  ASSERT_EQ(1, LauncherInitStuff(&f.run, 0));
  EXPECT_STREQ(c.expected, f.record().szAuditFile);
  // Message 1110 is due only when a star is really resolved, which takes both a wildcard card and
  // a star in the path. A missing match still counts: run_*.log becomes run_.log and is logged.
  bool resolved = c.wildcard && strchr(c.path, '*') != nullptr;
  EXPECT_EQ(resolved ? 1 : 0, log.count(1110, c.expected));
}

// Only the first star is replaced, so a*b*c with X gives aXb*c. A trailing slash is removed unless
// it is the whole path.
const AuditCase kAuditCases[] = {
    {"MatchReplacesTheStar", "/audit/run_*.log", true, "abc", "/audit/run_abc.log"},
    {"NoMatchDropsTheStar", "/audit/run_*.log", true, nullptr, "/audit/run_.log"},
    {"NoWildcardCardKeepsTheStar", "/audit/run_*.log", false, "abc", "/audit/run_*.log"},
    {"OnlyTheFirstStar", "/audit/a*b*c.log", true, "X", "/audit/aXb*c.log"},
    {"TrailingSlashDropped", "/audit/logs/", true, "X", "/audit/logs"},
    {"LoneSlashStays", "/", true, "X", "/"},
};

INSTANTIATE_TEST_SUITE_P(RunRecord, AuditPath, ::testing::ValuesIn(kAuditCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A path that does not fit the record fails the run instead of being cut.
TEST(RunRecord, PathsTooLongForTheRecordFailTheRun) {
  vesptest::TempEnv env;
  vesptest::LogCapture log(env);
  // 260 characters plus the terminator fit the 264 bytes given to snprintf below, so the watch
  // holds the name uncut and it is the copy into the record that has to fail.
  const std::string longName = "/" + std::string(259, 'a');
  for (int field = 0; field < 3; ++field) {
    // A fresh table on each pass keeps just one path too long at a time, in the order trace, work,
    // audit.
    WatchTable table({AuditWatch()});
    EXEOPTS& e = table.watch(0).exeOpts;
    char* text = field == 0 ? e.szTracePath : field == 1 ? e.szWorkDir : e.szAuditPath;
    snprintf(text, 264, "%s", longName.c_str());
    RunFixture f(0);
    EXPECT_EQ(0, LauncherInitStuff(&f.run, 0)) << field;
  }
  // The audit path grown past the field by the wildcard text.
  WatchTable table({AuditWatch()});
  // The pattern is 252 characters and shorter than the name above. Replacing the star by 20
  // characters makes it 251 + 20 = 271, so the length has to be checked after the replacement.
  snprintf(table.watch(0).exeOpts.szAuditPath, 264, "/%s*", std::string(250, 'a').c_str());
  RunFixture f(0);
  f.run.wWildCard = 1;
  f.Match(1, std::string(20, 'm').c_str());
  EXPECT_EQ(0, LauncherInitStuff(&f.run, 0));
  // Three failures from the loop and one from the grown audit path, each logged once.
  EXPECT_EQ(4, log.count(4110, "too long"));
}

}  // namespace

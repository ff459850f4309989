// Per-map run settings derived from a map's execution options.

#include "vespinit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cardinfo.h"
#include "maprun.h"
#include "parsearg.h"

namespace {

// Checks how InitStuff turns the execution options in a run record into the run's own settings.
// Each table row pairs a setup that edits the options with a check of the result, and the
// parameterised test runs one row on a fresh zeroed record: setup, InitStuff, check. Since input
// and output share one record, the options have to be filled in before the call. Separate tests
// cover the clearing of old state, a map that cannot be read, and FixDirString.
struct ExeOptsCase {
  const char* name;
  std::function<void(EXEOPTS&)> setup;
  std::function<void(const MAPSTORUN&)> check;
};

// The field arrives as a pointer, so its size cannot be taken here. The field passed in must have
// at least 264 bytes; longer text is cut to 263 characters.
void SetPath(char* field, const std::string& text) { snprintf(field, 264, "%s", text.c_str()); }

const std::vector<ExeOptsCase>& Cases() {
  // Built once on first use and then shared, so an index from the suite's range always means the
  // same row in the test body.
  static const std::vector<ExeOptsCase> cases = {
      {"AuditOnWithoutSections", [](EXEOPTS& e) { e.bAuditOn = 1; e.bUniqueAudit = 1; },
       [](const MAPSTORUN& m) {
         // The switch was set to 1 by the setup and is turned off again because no audit level is
         // given.
         EXPECT_EQ(m.exeOpts.bAuditOn, 0u);  // nothing to write: no audit log
         EXPECT_EQ(m.opts.bSizeAudit, 0);
       }},
      {"AuditCopied",
       [](EXEOPTS& e) {
         e.bAuditOn = 1;
         e.dwDataAuditLevel = 0x10002;
         e.dwExecSummaryLevel = 3;
         e.dwMapSettingsLevel = 1;
         e.dwDataSettingsLevel = 2;
         e.dwBurstLogLevel = 1;
         e.bAppendAudit = 1;
         e.bUniqueAudit = 1;
         e.bAuditInMemory = 1;
         e.bSizedMemAudit = 1;
       },
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.exeOpts.bAuditOn, 1u);
         EXPECT_EQ(m.dwDataAuditLevel, 0x10002u);
         EXPECT_EQ(m.nExecSummaryLevel, 3u);
         EXPECT_EQ(m.nMapSettingsLevel, 1u);
         EXPECT_EQ(m.nDataSettingsLevel, 2u);
         EXPECT_EQ(m.nBurstLogLevel, 1u);
         EXPECT_EQ(m.bAppendAudit, 1u);
         EXPECT_EQ(m.bUniqueAudit, 1u);
         EXPECT_EQ(m.bAuditInMemory, 1u);
         EXPECT_EQ(m.bSizedMemAudit, 1u);
         EXPECT_EQ(m.opts.bSizeAudit, 1);
       }},
      {"AuditOffClearsLevels", [](EXEOPTS& e) { e.dwExecSummaryLevel = 1; e.bAppendAudit = 1; },
       [](const MAPSTORUN& m) {
         // The audit switch was never set, so the level and append flag from the setup are
         // dropped.
         EXPECT_EQ(m.nExecSummaryLevel, 0u);
         EXPECT_EQ(m.bAppendAudit, 0u);
       }},
      {"UniqueWorkFilesAlwaysDeleted", [](EXEOPTS& e) { e.dwWorkFileMode = WORKFILES_UNIQUE; },
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.bUniqueWork, 1u);
         // The setup does not ask for deletion; the unique mode alone turns it on.
         EXPECT_EQ(m.bDeleteWork, 1u);
         EXPECT_EQ(m.bWorkInMemory, 0u);
       }},
      {"WorkFilesInMemory", [](EXEOPTS& e) { e.dwWorkFileMode = WORKFILES_MEMORY; },
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.bWorkInMemory, 1u);
         EXPECT_EQ(m.bDeleteWork, 0u);
         EXPECT_EQ(m.bUniqueWork, 0u);
       }},
      {"NamedWorkFilesDeleteSwitch", [](EXEOPTS& e) { e.bDeleteWork = 1; },
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.bDeleteWork, 1u);
         EXPECT_EQ(m.bUniqueWork, 0u);
       }},
      {"Retry", [](EXEOPTS& e) { e.bRetryOn = 1; e.wRetryCount = 3; e.wRetryInterval = 7; },
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.nRetryCount, 3u);
         EXPECT_EQ(m.nRetryInterval, 7u);
       }},
      {"RetryOff", [](EXEOPTS& e) { e.wRetryCount = 3; e.wRetryInterval = 7; },
       [](const MAPSTORUN& m) { EXPECT_EQ(m.nRetryCount, 0u); }},
      {"Validation",
       [](EXEOPTS& e) {
         e.bValidationApplies = 1;
         e.dwIgnoreRestrictions = 2;
         e.bIgnorePresentation = 1;
         e.bIgnoreSize = 1;
         e.bValidateFirstError = 1;
       },
       [](const MAPSTORUN& m) {
         // Three separate options are merged into one byte, here 8 + 4 + 2 = 14. The next row
         // leaves bValidationApplies at 0, and the byte stays 0 whatever else is set.
         EXPECT_EQ(m.opts.bValidationIgnore, 8 | 4 | 2);
         EXPECT_EQ(m.opts.wValidateFirstError, 1);
       }},
      {"ValidationSwitchOff", [](EXEOPTS& e) { e.dwIgnoreRestrictions = 1; e.bValidateFirstError = 1; },
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.opts.bValidationIgnore, 0);
         EXPECT_EQ(m.opts.wValidateFirstError, 0);
       }},
      {"TraceRangeAndCards",
       [](EXEOPTS& e) {
         e.bTraceOn = 1;
         e.bTraceInputs = 1;
         e.wInputTraceKind = TRACE_KIND_RANGE;
         e.dwTraceFirst = 10;
         e.dwTraceLast = 20;
         e.wTraceInputCard = 5;
         e.bTraceOutputs = 1;
         e.wOutputTraceKind = TRACE_KIND_CARD;
         e.wTraceOutputCard = 4;
         e.bTraceSummary = 1;
       },
       [](const MAPSTORUN& m) {
         // Input, output and summary tracing are all on, which gives 7. In the TraceOff row
         // bTraceOn is missing and the result is 0.
         EXPECT_EQ(m.opts.bTraceBits, 7);
         EXPECT_EQ(m.opts.dwTraceFirst, 10u);
         EXPECT_EQ(m.opts.dwTraceLast, 20u);
         // The trace kind decides which values count: inputs are traced by range, so card 5 is
         // ignored, while outputs are traced by card and keep their 4.
         EXPECT_EQ(m.opts.wTraceInput, 0);
         EXPECT_EQ(m.opts.wTraceOutput, 4);
       }},
      {"TraceOff", [](EXEOPTS& e) { e.bTraceInputs = 1; }, [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.bTraceBits, 0); }},
      {"CenturyPagingWarnings",
       [](EXEOPTS& e) {
         e.bCenturyOn = 1;
         e.wCenturyYear = 1950;
         e.wPageSizeKB = 64;
         e.wPageCount = 12;
         e.dwWarningMask = 0x20002;
       },
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.opts.wCentury, 1950);
         // The option is in kilobytes and the run setting in bytes: 64 * 1024 = 65536.
         EXPECT_EQ(m.opts.dwPageSize, 65536u);
         EXPECT_EQ(m.opts.wPageCount, 12);
         EXPECT_EQ(m.dwWarningMask, 0x20002u);
         // The record starts zeroed, so -1 shows that InitStuff sets the audit handle itself.
         EXPECT_EQ(m.opts.hAudit, -1);
       }},
      {"CenturyOff", [](EXEOPTS& e) { e.wCenturyYear = 1950; }, [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wCentury, 0); }},
      {"WorkDirectory", [](EXEOPTS& e) { SetPath(e.szWorkDir, "/work/dir"); },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szWorkPrefix, "/work/dir"); }},
      {"WorkInMapDirectory", [](EXEOPTS& e) { SetPath(e.szWorkDir, "/work/dir"); e.bWorkInMapDir = 1; },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szWorkPrefix, ""); }},
      {"TracePathLosesSlash", [](EXEOPTS& e) { SetPath(e.szTracePath, "/tmp/tr/"); },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szTraceFile, "/tmp/tr"); }},
      {"ShortTracePathKeepsSlash", [](EXEOPTS& e) { SetPath(e.szTracePath, "/a/"); },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szTraceFile, "/a/"); }},
      {"TraceInMapDirectory", [](EXEOPTS& e) { SetPath(e.szTracePath, "/x/y/t.trc"); e.bTraceInMapDir = 1; },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szTraceFile, "t.trc"); }},
      {"AuditInMapDirectory", [](EXEOPTS& e) { SetPath(e.szAuditPath, "/a/b/c.log"); e.bAuditInMapDir = 1; },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szAuditFile, "c.log"); }},
      {"AuditDefaultName",
       [](EXEOPTS& e) {
         SetPath(e.szAuditPath, "/a/b/c.log");
         e.bAuditInMapDir = 1;
         // Wins over bAuditInMapDir: the same path gives "c.log" in the row above but an empty
         // name here.
         e.bDefaultAuditName = 1;
       },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szAuditFile, ""); }},
      {"OverlongPathIsNotCut",
       [](EXEOPTS& e) {
         // Without a terminator the field may only be read up to its size. The expected result is
         // an empty name, not a shortened path that would point to another file.
         memset(e.szAuditPath, 'a', sizeof(e.szAuditPath));  // not even terminated
         e.szAuditPath[0] = '/';
       },
       [](const MAPSTORUN& m) { EXPECT_STREQ(m.szAuditFile, ""); }},
  };
  return cases;
}

class InitStuffTest : public ::testing::TestWithParam<size_t> {};

TEST_P(InitStuffTest, FromExeOpts) {
  const ExeOptsCase& c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  auto* m = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  ASSERT_NE(m, nullptr);
  c.setup(m->exeOpts);
  // Must follow the setup, because InitStuff derives the settings from the options at the moment
  // of the call.
  InitStuff(m, 0);
  c.check(*m);
  free(m);
}

// The range excludes its end, so it covers every row, and a new row is picked up without a change
// here.
INSTANTIATE_TEST_SUITE_P(Table, InitStuffTest, ::testing::Range<size_t>(0, Cases().size()));

TEST(InitStuff, ClearsRecordAndSwitches) {
  auto* m = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  ASSERT_NE(m, nullptr);
  // Starts from leftover values, unlike the table rows, to show that InitStuff clears the record
  // and does not rely on a zeroed one.
  m->nEchoCount = 3;
  m->nOverrides = 2;
  m->bReturnsEcho = 1;
  m->bTraceGiven = 1;
  m->bPagingGiven = 1;
  snprintf(m->szMapDir, sizeof(m->szMapDir), "/old");
  snprintf(m->szMapName, sizeof(m->szMapName), "old");
  // These switches are globals, so they would leak from one run into the next if InitStuff did not
  // reset them.
  bEditCards = bListCardInfo = bHasInterval = 1;
  bUsage = 1;
  InitStuff(m, 0);
  EXPECT_EQ(m->nEchoCount, 0u);
  EXPECT_EQ(m->nOverrides, 0u);
  EXPECT_EQ(m->bReturnsEcho, 0u);
  EXPECT_EQ(m->bTraceGiven, 0u);
  EXPECT_EQ(m->bPagingGiven, 0u);
  EXPECT_STREQ(m->szMapDir, "");
  EXPECT_STREQ(m->szMapName, "");
  EXPECT_EQ(bEditCards, 0);
  EXPECT_EQ(bListCardInfo, 0);
  EXPECT_EQ(bHasInterval, 0);
  EXPECT_EQ(bUsage, 0);
  EXPECT_STREQ(szShortAppName, "zemr");
  free(m);
}

TEST(InitStuff, UnreadableMapLeavesNoCards) {
  auto* m = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  ASSERT_NE(m, nullptr);
  snprintf(m->szMapPath, sizeof(m->szMapPath), "/nonexistent/dir/none.vmc");
  // The second argument is 1 only in this test. The failed read must leave the card pointer and
  // the count consistent: null and 0.
  InitStuff(m, 1);
  EXPECT_EQ(m->opts.pCardInfo, nullptr);
  EXPECT_EQ(m->opts.dwCardCount, 0u);
  free(m);
}

TEST(FixDirString, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"/", "/"}, {"/a/", "/a/"}, {"/ab/", "/ab"}, {"/ab//", "/ab/"}, {"/abc", "/abc"}};
  for (const Case& c : cases) {
    // FixDirString edits the text in place, so each literal is first copied into a writable
    // buffer.
    char text[16];
    snprintf(text, sizeof(text), "%s", c.in);
    // One closing slash is removed, and only from texts longer than three characters: "/a/" stays,
    // "/ab/" becomes "/ab", and "/ab//" loses just one and becomes "/ab/".
    FixDirString(text);
    EXPECT_STREQ(text, c.out) << c.in;
  }
  // Null has to be accepted; returning without a crash is the whole check.
  FixDirString(nullptr);
}

}  // namespace

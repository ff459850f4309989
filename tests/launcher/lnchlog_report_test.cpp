// The launcher report file: options and location, the configuration,
// start-up and run sections, the exit statistics, and sections larger than
// the buffer. Texts come from a marked test bundle: a key's text is its name
// in brackets, with the formats the sections fill.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "launcher.h"
#include "launchsvc.h"
#include "lnchreport.h"
#include "maprun.h"
#include "vesptest.h"
#include "vesputil.h"
#include "watchfix.h"

namespace {

// These tests drive the report through its options string and compare the text that lands in the
// file. LLogInit comes first in a test that writes, because it picks the sections and the location
// and, with a section on, removes the old report; the section writers then append to that file.
// Options, counters, the text source and the stop flag are process globals, so the fixture sets
// them before a test and resets them after it. This table replaces the real texts with short
// formats, which keeps the expected strings short and independent of the shipped wording.
const std::map<std::string, std::string> kFormats = {
    {"LnchLogYes", "Y"}, {"LnchLogNo", "N"}, {"LnchLogNone", "-"},
    {"LnchLogTraceInput", "TI, "}, {"LnchLogTraceOutput", "TO, "}, {"LnchLogTraceSummary", "TS, "},
    {"LnchLogDaySat", "Sat, "}, {"LnchLogDaySun", "Sun, "}, {"LnchLogTimeAM", "am"}, {"LnchLogTimePM", "pm"},
    {"LnchLogTrace", "trace=%s"}, {"LnchLogTimeTrigger", "time=%s"}, {"LnchLogTimeTriggerStart", "start=%s|%s"},
    {"LnchLogTimeTriggerOmit", "omit=%s"}, {"LnchLogTimeAfter", "%02d:%02d:%02d"}, {"LnchLogTimeEvery", "every "},
    {"LnchLogTimeDays", "days"}, {"LnchLogTimeOnThe", "on"}, {"LnchLogStopOnFirst", "stop=%s"},
    {"LnchLogWatch", "watch %d"}, {"LnchLogInInput", "in %d"}, {"LnchLogInInputTrig", "trig %d"},
    {"LnchLogOutOutput", "out %d"}, {"LnchLogAuditFile", "audit=%s"}, {"LnchLogBurstData", "data %s;"},
    {"LnchLogBurstExecution", "burst %s;"}, {"LnchLogSummaryExe", "sum %s;"}, {"LnchLogDataSettings", "ds %s;"},
    {"LnchLogMapSettings", "ms %s;"}, {"LnchLogAuditNever", "never"}, {"LnchLogAuditAlways", "always"},
    {"LnchLogAuditOnError", "onerr"}, {"LnchLogAuditOnWarn", "onwarn"},
    {"LnchLogStartupOpenVSL", "[OpenVSL]"}, {"LnchLogStartupNoINI", "noini %s"},
    {"LnchLogStartupMemory", "[Memory]"}, {"LnchLogUnknownPath", "missing watch %d %s"},
    {"LnchLogWarningInput", "input"}, {"LnchLogRunTime", "time=%s"}, {"LnchLogMapReturn", "code=%d %s"},
    {"LnchLogMapNoSources", "[NoSources]"}, {"LnchLogMapInput", "in %u %s %s"},
    {"LnchLogMapOutput", "out %u %s %s"}, {"LnchLogMapAudit", "audit=%s"}, {"LnchLogUpTime", "up=%s"},
    {"LnchLogSuccessTime", "ok=%s"}, {"LnchLogTotalMaps", "maps=%u"}, {"LnchLogFailures", "failed=%u"},
    {"LnchLogMapError", "[MapError]"}, {"LnchLogStartup", "S, "}, {"LnchLogExit", "H, "},
    {"LnchLogLogging", "logging=%s"}, {"LnchLogMapWarning", "[MapWarning]"},
};

// A key missing from the table comes back as its own name in brackets, so LnchLogExitStatus gives
// "[LnchLogExitStatus]" and a test can look for it without an entry here.
char* markedText(int, const char* key, char* buffer, int size) {
  auto it = kFormats.find(key);
  // The temporary string lives until the end of the full expression, so its c_str() is still valid
  // while snprintf copies it. Longer texts are cut to size - 1 characters and terminated.
  snprintf(buffer, static_cast<size_t>(size), "%s", it != kFormats.end() ? it->second.c_str() : ("[" + std::string(key) + "]").c_str());
  return buffer;
}

class Report : public vesptest::VespTest {
 protected:
  // The text source must be in place before the first section is written, and the stop flag must
  // be 0, since a run entry is refused while it is set.
  void SetUp() override {
    snprintf(gszVespHomeDir, sizeof gszVespHomeDir, "%s", env.homeDir().c_str());
    lpfnLLogText = markedText;
    logFilePermissions = 0640;
    __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELEASE);
  }
  // Sections go off and the text source is set to the resource lookup, because both outlive the
  // fixture and would otherwise reach the next test in this process.
  void TearDown() override {
    LLogFree();
    wLLogType = 0;
    lpfnLLogText = GetStringFromResource;
  }
  // Sections and the report in the home directory.
  void init(const char* options) { ASSERT_EQ(LLogInit(options, 1), 1u); }
  // Reads the default name only; a test whose options give another location has to read that path
  // itself.
  std::string report() { return vesptest::readFile(env.homePath("launcher.txt")); }
};

// Letters count in either case, and an unknown one such as x adds no section. A quoted value may
// hold blanks, and a doubled quote inside it stands for one: 'it''s' becomes it's. A value naming
// an existing directory gets the default file name appended.
TEST_F(Report, OptionsGiveSectionsAndLocation) {
  const std::string dir = env.tmpPath("logs");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The case table keeps only a pointer into this string, so it has to outlive the loop.
  const std::string opts = "C=" + dir;
  struct Case {
    const char* first;   // the configuration's value, reset 1
    const char* second;  // -L, reset 0 (null: none)
    uint16_t sections;
    std::string path;
  } cases[] = {
      {"ew=/tmp/a.txt", "S", LLOG_ERRORS | LLOG_WARNINGS | LLOG_STARTUP, env.homePath("launcher.txt")},
      {"CSEWH='my report.txt'", nullptr, 31, env.homePath("my report.txt")},
      {"='it''s'", nullptr, 0, env.homePath("it's")},
      {opts.c_str(), nullptr, LLOG_CONFIG, dir + "/launcher.txt"},
      {"hx", nullptr, LLOG_EXIT, env.homePath("launcher.txt")},
  };
  // Reset 1 starts afresh: the second case leaves all five bits on (31), yet the third expects 0.
  // Reset 0 adds to what is there, so E and W followed by S give three sections.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(LLogInit(c.first, 1), 1u);
    if (c.second) {
      ASSERT_EQ(LLogInit(c.second, 0), 1u);
    }
    EXPECT_EQ(wLLogType, c.sections);
    EXPECT_EQ(std::string(szLLogLoc), c.path);
  }
}

// X selects no section, so the old file stays; S selects one and the file goes.
TEST_F(Report, AnOldReportIsRemovedOnlyWhenASectionIsOn) {
  const std::string path = env.homePath("launcher.txt");
  ASSERT_TRUE(vesptest::writeFile(path, "old"));
  init("X");
  EXPECT_TRUE(vesptest::fileExists(path));
  // Recorded start-up errors are held in memory until an init drops them, which the zero count
  // below checks.
  LLogAddNoIniToStartup("kept until the next init");
  init("S");
  EXPECT_FALSE(vesptest::fileExists(path));
  EXPECT_EQ(dwLLogSUerrCnt, 0u);
  EXPECT_EQ(LLogHeader(), 1u);
  // The section list is built from "S, " and loses its trailing comma and blank.
  EXPECT_NE(report().find("logging=S\n\n"), std::string::npos);
}

TEST_F(Report, AnExistingReportTakesTheConfiguredPermissions) {
  const std::string path = env.homePath("launcher.txt");
  // The init has to precede the writing of the old text, because with H on it would delete the
  // file.
  init("H");
  ASSERT_TRUE(vesptest::writeFile(path, "before\n"));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(LLogConfigEnd(), 0u);  // C off
  // The writer appends to the file and changes its mode from 0600 to the configured 0640.
  // Searching backwards from position 0 makes the check below a "starts with" test.
  ASSERT_EQ(LLogExitStatistics(), 1u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(report().rfind("before\n[LnchLogExitStatus]\n\n", 0), 0u);
}

// One watch with the settings the configuration block shows.
vesptest::WatchSpec TracedWatch() {
  // The first input is the trigger and carries a password, so one card checks both the trigger
  // line and the masking. A count of 2 with unit 3 is shown as "every 2 days".
  vesptest::WatchSpec spec;
  spec.inputs = {{"/data/in/a.dat -PW secret", 0, true}, {"./in/b.dat", 0, false}};
  spec.outputs = {{"/data/out/c.dat", 0, false}};
  spec.intervalCount = 2;
  spec.intervalUnit = 3;
  return spec;
}

TEST_F(Report, TheConfigurationBlockShowsTheWatchSettings) {
  // Both watches start out equal; only the settings changed below make their blocks differ.
  vesptest::WatchTable table({TracedWatch(), TracedWatch()});
  EVENT_TRIGGER* et = *se.ppet;
  EXEOPTS& e = et[0].exeOpts;
  e.bTraceOn = 1;
  e.bTraceInputs = 1;
  e.bTraceSummary = 1;
  e.bValidateFirstError = 0;
  e.bAuditOn = 1;
  // The level is taken from the low part: 0x10002 reads as 2, "onerr", and the higher bit leaves
  // the text unchanged. Levels 1 and 3 below give "always" and "onwarn".
  e.dwDataAuditLevel = 0x10002;
  e.dwBurstLogLevel = 1;
  e.dwExecSummaryLevel = 3;
  // Bits 5 and 6 are Saturday and Sunday. In the hours mask bit 0 is 12am and bit 13 is 1pm.
  et[0].timeTrigger.wExcludedDays = (1 << 5) | (1 << 6);
  et[0].timeTrigger.dwExcludedHours = (1u << 0) | (1u << 13);
  et[0].timeTrigger.wOnTheHour = 4;
  et[0].timeTrigger.wOnTheMinute = 5;
  et[0].timeTrigger.wOnTheSecond = 6;
  et[1].exeOpts.bValidateFirstError = 1;
  et[1].timeTrigger.dwOptions = TIME_ONLY_ONCE;
  init("C");
  // The last argument is the watch index from zero: index 1 prints as "watch 2", and the
  // configuration heading comes with index 0 only.
  ASSERT_EQ(LLogCfg(&et[0], const_cast<char*>("sys.vsl"), const_cast<char*>("Sys"), 0), 1u);
  ASSERT_EQ(LLogCfg(&et[1], const_cast<char*>("sys.vsl"), const_cast<char*>("Sys"), 1), 1u);
  ASSERT_EQ(LLogConfigEnd(), 1u);
  const std::string text = report();
  // The text is cut where the second watch begins, so that a line found in one block cannot
  // satisfy a check meant for the other.
  const size_t second = text.find("watch 2\n");
  ASSERT_NE(second, std::string::npos);
  const std::string first = text.substr(0, second), other = text.substr(second);
  for (const char* line : {"trace=TI, TS\n\n", "stop=N\n\n", "time=every 2 days[LnchLogTimeAll]\n",
                           "start=00:00:00| on 04:05:06\n", "omit=Sat, Sun, 12am, 1pm\n\n",
                           "trig 1\tFile: /data/in/a.dat -PW ********\n", "in 2\tFile: ./in/b.dat\n",
                           "out 1\tFile: /data/out/c.dat\n", "audit=data onerr;\nburst always;\nsum onwarn;\nds never;\nms never;\n\n"})
    EXPECT_NE(first.find(line), std::string::npos) << line;
  EXPECT_EQ(first.find("secret"), std::string::npos);
  EXPECT_EQ(first.rfind("[LnchLogConfiguration]\n\n", 0), 0u);
  EXPECT_EQ(other.find("[LnchLogConfiguration]"), std::string::npos);
  for (const char* line : {"stop=Y\n\n", "time=[LnchLogTimeOnce]\n", "start=00:00:00|\n", "audit=-\n\n"})
    EXPECT_NE(other.find(line), std::string::npos) << line;
  // The closing rule is 78 equals signs and two line feeds, hence the last 80 characters.
  EXPECT_EQ(text.substr(text.size() - 80), std::string(78, '=') + "\n\n");
}

TEST_F(Report, AWatchWithThousandsOfLongCardsReachesTheFileWhole) {
  vesptest::WatchSpec spec;
  // 1500 names of 2040 characters make over 3 million, more than the buffer holds, so the block
  // must reach the file in pieces. The letter changes from card to card; the last is 'a' + 17, an
  // r.
  for (int i = 0; i < 1500; ++i) spec.inputs.push_back({std::string(2040, 'a' + i % 26), 0, false});
  vesptest::WatchTable table({spec});
  init("C");
  ASSERT_EQ(LLogCfg(*se.ppet, const_cast<char*>("s"), const_cast<char*>("S"), 0), 1u);
  const std::string text = report();
  EXPECT_GT(text.size(), LLOG_BUFFER_SIZE);
  EXPECT_NE(text.find("in 1\tFile: aaaa"), std::string::npos);
  EXPECT_NE(text.find("in 1500\tFile: " + std::string(2040, 'a' + 1499 % 26) + "\n"), std::string::npos);
  EXPECT_NE(text.find("audit=-\n\n"), std::string::npos);
}

// Argument 0 lists recorded errors, or the memory text when none was recorded; argument 1 checks
// the directories of the watch table instead.
TEST_F(Report, TheStartUpSectionListsTheRecordedErrorsOrTheMissingDirectories) {
  init("S");
  ASSERT_EQ(LLogStartUp(0), 1u);  // nothing recorded
  LLogAddCantOpenVSLErrorToStartup("/sys/a.vsl");
  LLogAddCantOpenVSLErrorToStartup("/sys/b.vsl");
  LLogAddNoIniToStartup("/etc/l.ini");
  ASSERT_EQ(LLogStartUp(0), 1u);
  std::string text = report();
  EXPECT_NE(text.find("[LnchLogStartupErrors]\n[Memory]\n\n===="), std::string::npos);
  EXPECT_NE(text.find("[LnchLogStartupErrors]\n[OpenVSL]\n\t\t/sys/a.vsl\n[OpenVSL]\n\t\t/sys/b.vsl\nnoini "
                      "/etc/l.ini\n\n\n===="),
            std::string::npos);

  // The table must exist before the call with argument 1, which walks the watches.
  vesptest::WatchTable table({TracedWatch()});
  (*se.ppet)[0].pInputs[0].bTrigger = 0;
  snprintf((*se.ppet)[0].pInputs[0].szName, 30, "%s", "/no/such/dir/x.dat");
  init("S");
  ASSERT_EQ(LLogStartUp(1), 1u);
  text = report();
  EXPECT_NE(text.find("missing watch 1 input\n/no/such/dir\n"), std::string::npos);
  EXPECT_EQ(text.find("./in"), std::string::npos);  // relative: not looked at
  // The output's directory is reported as well, which relies on the test machine having no
  // /data/out.
  EXPECT_NE(text.find("/data/out"), std::string::npos);
}

// The last slash is dropped with the name, so "/x" and "x" both give an empty directory.
TEST_F(Report, DirectoryOfAPath) {
  struct Case {
    const char* path;
    const char* directory;
  } cases[] = {{"/x", ""}, {"x", ""}, {"a/b/c", "a/b"}, {"/a/b", "/a"}, {"", ""}};
  for (const Case& c : cases) {
    char out[16];
    GetDirectoryFromPath(c.path, out);
    EXPECT_STREQ(out, c.directory) << c.path;
  }
}

// Milliseconds are padded to three digits and not turned into minutes: 5 gives 0.005, 60000 gives
// 60.000. Durations take seconds as decimal text; 90061 is 86400 + 3600 + 60 + 1, hence
// 1:01:01:01. Below one day a single-digit leading part is preceded by a blank.
TEST_F(Report, SecondsAndDurations) {
  struct Ms {
    uint32_t ms;
    const char* text;
  } ms[] = {{0, "0.000"}, {5, "0.005"}, {42, "0.042"}, {123, "0.123"}, {2500, "2.500"}, {60000, "60.000"}};
  for (const Ms& c : ms) {
    char out[16];
    LLogGetSeconds(c.ms, out);
    EXPECT_STREQ(out, c.text);
  }
  struct Dur {
    const char* seconds;
    const char* text;
  } durations[] = {{"59", " 0:59"}, {"3600", " 1:00:00"}, {"90061", "1:01:01:01"}, {"0", " 0:00"},
                     {"4294967295", "49710:06:28:15"}};
  for (const Dur& c : durations) {
    char out[32];
    FormatTimeString(c.seconds, out);
    EXPECT_STREQ(out, c.text);
  }
}

TEST_F(Report, ExitStatisticsShowDurationsWithoutTheLeadingBlank) {
  const uint32_t seconds[] = {3725, 65, 90061};
  const char* texts[] = {"ok=1:02:05\n", "ok=1:05\n", "ok=1:01:01:01\n"};
  for (int i = 0; i < 3; ++i) {
    // Each init removes the previous round's report, so the text read back holds one set of
    // statistics.
    init("H");
    // Word 7 supplies the seconds of the success time and word 4 the map total; 3725 is 3600 + 2 *
    // 60 + 5, shown as 1:02:05.
    vespStat.dwWord[7] = seconds[i];
    vespStat.dwWord[4] = 7;
    ASSERT_EQ(LLogExitStatistics(), 1u);
    const std::string text = report();
    EXPECT_NE(text.find(texts[i]), std::string::npos) << text;
    EXPECT_NE(text.find("maps=7\n"), std::string::npos);
    EXPECT_EQ(text.find("===="), std::string::npos);
  }
  vespStat.dwWord[4] = vespStat.dwWord[7] = 0;
}

// A run of watch 0 with the given cards (flag 1 inputs).
struct RunFixture {
  // The run points to the map member and the map to the card array, so a fixture must stay where
  // it was built; a copy would still point into the original.
  explicit RunFixture(std::vector<std::pair<uint8_t, const char*>> cardSpecs) : cards(cardSpecs.size()) {
    memset(&run, 0, sizeof run);
    memset(&map, 0, sizeof map);
    for (size_t i = 0; i < cardSpecs.size(); ++i) {
      memset(&cards[i], 0, sizeof cards[i]);
      // Cards are numbered through from 1, but the report counts inputs and outputs separately:
      // the third card of the first run below prints as "out 1".
      cards[i].wCardNumber = static_cast<uint16_t>(i + 1);
      cards[i].bFlags = cardSpecs[i].first;
      snprintf(cards[i].szCommand, sizeof cards[i].szCommand, "%s", cardSpecs[i].second);
    }
    map.opts.pCardInfo = cards.data();
    map.opts.dwCardCount = static_cast<uint32_t>(cards.size());
    snprintf(map.szMapPath, sizeof map.szMapPath, "%s", "/maps/m.vmc");
    run.pMapRun = &map;
    run.tStart = time(nullptr);
  }
  THREADPARAM run;
  MAPSTORUN map;
  std::vector<CARDINFO> cards;
};

TEST_F(Report, RunEntries) {
  vesptest::WatchTable table({TracedWatch()});
  RunFixture failed({{1, "in1"}, {1, "in2 -PW pw"}, {0, "out1"}, {0, "out2"}});
  failed.run.wReturnCode = 12;
  init("E");
  ASSERT_EQ(LLogWarningsAndErrors(&failed.run, 2500, 1, 12), 1u);
  std::string text = report();
  char code12[100];
  // The expected message is fetched from the same function the report uses, so the test does not
  // depend on its wording.
  LLogReturnMsg(12, code12, sizeof code12);
  EXPECT_EQ(text.rfind("[MapError]\n\n", 0), 0u);
  for (const std::string& line : {std::string("time=2.500\n"), "code=12 " + std::string(code12) + "\n\n",
                                 std::string("in 1 File in1\nin 2 File in2 -PW ********\nout 1 File out1\nout 2 "
                                             "File out2\n\naudit=-\n\n")})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  // A warning made fatal arrives negative; the text is that of the run's code.
  RunFixture warned({{1, "in1"}});
  warned.run.wReturnCode = 14;
  // Level and audit file are both set here; the runs that leave them zero and empty show
  // "audit=-".
  warned.map.nExecSummaryLevel = 1;
  snprintf(warned.map.szAuditFile, sizeof warned.map.szAuditFile, "%s", "/a/m.log");
  char code14[100];
  LLogReturnMsg(14, code14, sizeof code14);
  init("E");
  // The cast stores -14 as 65522 in 16 bits, and the report must turn it back into the signed
  // value.
  ASSERT_EQ(LLogWarningsAndErrors(&warned.run, 0, 1, static_cast<uint16_t>(-14)), 1u);
  text = report();
  EXPECT_NE(text.find("code=-14 " + std::string(code14) + "\n"), std::string::npos);
  EXPECT_NE(text.find("audit=/a/m.log\n"), std::string::npos);

  // Set-up failed before the engine ran: the placeholder card.
  RunFixture early({{1, ""}});
  // The temporary card number makes the report print the no-sources text in place of card lines.
  early.cards[0].wCardNumber = CARD_NUMBER_TEMPORARY;
  init("E");
  ASSERT_EQ(LLogWarningsAndErrors(&early.run, 0, 1, 8), 1u);
  text = report();
  EXPECT_NE(text.find("time=0.000\n"), std::string::npos);
  EXPECT_NE(text.find("[NoSources]\n\n\naudit=-"), std::string::npos);

  // W off, or the launcher stopping: nothing is written.
  init("E");
  EXPECT_EQ(LLogWarningsAndErrors(&warned.run, 10, 0, 14), 0u);
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  // The same run with the same code was written above, so here the stop flag alone decides.
  EXPECT_EQ(LLogWarningsAndErrors(&failed.run, 10, 1, 12), 0u);
  __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELEASE);
  EXPECT_FALSE(vesptest::fileExists(env.homePath("launcher.txt")));
}

}  // namespace

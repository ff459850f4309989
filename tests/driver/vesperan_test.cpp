// The console runner front end: the status callbacks (stop, abort, progress
// line, call-interval adjustment), the help sections selected by "-?", the
// card listing of -L and the console teardown.
#include "vesperan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "maprun.h"
#include "mprintf.h"
#include "parsearg.h"
#include "success.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// Needs ICU open, which the Console fixture takes care of for the tests that call it.
std::string Text(const char* key) {
  char buffer[512];
  return GetStringFromResource(0, key, buffer, sizeof buffer);
}

// Counts newline characters, so a last line without one does not count; the progress line test
// relies on this.
size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The status callbacks keep their state in globals, so each test starts from a known set: no
// abort, no stop, map not done, display off because nInterval is 0, and an empty ms snapshot.
class Console : public vesptest::VespTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, init_kovaICU());
    __atomic_store_n(&bVespCCAbort, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELAXED);
    bDone = 0;
    nInterval = 0;
    nUpdateInterval = 0;
    bScreenControl = 0;
    memset(&ms, 0, sizeof ms);
  }
  // The stop flags are cleared again so that a test which raised them does not stop callbacks run
  // by later tests.
  void TearDown() override {
    __atomic_store_n(&bVespCCAbort, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELAXED);
    nInterval = 0;
    close_kovaICU();
  }
};

// The offsets fix the binary layout of the record. dwInterval at byte 32 is the ninth 32-bit word,
// which the interval tests below call word 8 because they count from 0.
TEST(EngineStatusRecordLayout, FortyFourBytes) {
  VESP_EXPECT_LAYOUT(EngineStatusRecord, 44,
                     {VESP_FIELD(EngineStatusRecord, dwInputCount, 4), VESP_FIELD(EngineStatusRecord, dwOutputCount, 12),
                      VESP_FIELD(EngineStatusRecord, dwObjectsFound, 16),
                      VESP_FIELD(EngineStatusRecord, dwObjectsBuilt, 20),
                      VESP_FIELD(EngineStatusRecord, dwInterval, 32), VESP_FIELD(EngineStatusRecord, dwPhase, 36)});
  VESP_EXPECT_LAYOUT(VespHelpRow, 8, {VESP_FIELD(VespHelpRow, lines, 4)});
}

// ---- Status callbacks -------------------------------------------------------

TEST_F(Console, LauncherStopStopsBothCallbacks) {
  // The stop flag turns the answer of both callbacks from 1 (go on) to 0 (stop). A null record
  // must be accepted too.
  EngineStatusRecord r{};
  EXPECT_EQ(1, SetVespMapStatus(nullptr, nullptr, nullptr));
  EXPECT_EQ(1, MapStatusProc(nullptr, nullptr, &r));
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELAXED);
  EXPECT_EQ(0, SetVespMapStatus(nullptr, nullptr, nullptr));
  EXPECT_EQ(0, MapStatusProc(nullptr, nullptr, &r));
  EXPECT_EQ(0, MapStatusProc(nullptr, nullptr, nullptr));
}

// nInterval stays 0 from SetUp, which means no display. The object counts still go to their own
// globals, while the ms snapshot, the record's interval and stderr stay untouched.
TEST_F(Console, WithoutDisplayOnlyTheObjectCountsChange) {
  EngineStatusRecord r{};
  r.dwObjectsFound = 7;
  r.dwObjectsBuilt = 3;
  r.dwInterval = 100;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, MapStatusProc(nullptr, const_cast<char*>("text"), &r));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(7u, dwObjectsFound);
  EXPECT_EQ(3u, dwObjectsBuilt);
  EXPECT_EQ(100u, r.dwInterval);
  EXPECT_EQ(0u, ms.dwObjectsFound) << "ms unchanged";
  EXPECT_EQ(1, MapStatusProc(nullptr, nullptr, nullptr));
}

TEST_F(Console, AbortStopsEveryLaterCallbackWithoutOutput) {
  // Switches the display on, so the empty stderr below comes from the abort and not from a display
  // that was off.
  nInterval = 1;
  EngineStatusRecord r{};
  // The handler is called as a plain function; no signal is raised, so the test process is not at
  // risk.
  CCHandler(SIGINT);
  EXPECT_EQ(1, __atomic_load_n(&bVespCCAbort, __ATOMIC_RELAXED));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, MapStatusProc(nullptr, nullptr, &r));
  EXPECT_EQ(1, bDone);
  // bDone is already 1 here. The answer remains 0 because the abort flag still counts, whereas
  // bDone alone gives 1, as the next test shows.
  EXPECT_EQ(0, MapStatusProc(nullptr, nullptr, &r));
  EXPECT_EQ(0, MapStatusProc(nullptr, nullptr, nullptr));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// bDone without an abort silences the display and leaves the snapshot alone, but the map may go
// on.
TEST_F(Console, AFinishedMapGoesOnQuietly) {
  nInterval = 1;
  bDone = 1;
  EngineStatusRecord r{};
  r.dwObjectsFound = 9;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, MapStatusProc(nullptr, nullptr, &r));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0u, ms.dwObjectsFound);
}

TEST_F(Console, ProgressLineWithHours) {
  nInterval = 1;
  // Kept above 1 so that the countdown does not run out in this call and the interval adjustment
  // stays out of the picture.
  nUpdateInterval = 5;
  EngineStatusRecord r{};
  r.dwInputCount = 11;
  r.dwObjectsFound = 22;
  r.dwOutputCount = 33;
  r.dwObjectsBuilt = 44;
  // 3725 seconds are 3600 + 120 + 5, shown as 1:02:05. The search string leaves out the last digit
  // to allow for a moving clock.
  tmStart = time(nullptr) - 3725;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, MapStatusProc(nullptr, const_cast<char*>("phase"), &r));
  std::string line = testing::internal::GetCapturedStderr();
  // Hours 1, minutes 2, seconds 5 (or 6 when the clock moved on meanwhile).
  EXPECT_NE(std::string::npos, line.find("1:02:0")) << line;
  EXPECT_NE(std::string::npos, line.find("phase\n")) << line;
  EXPECT_NE(std::string::npos, line.find("11")) << line;
  EXPECT_EQ(44u, ms.dwObjectsBuilt);
  EXPECT_EQ(4, nUpdateInterval) << "the countdown only decreases";
}

// 65 seconds give 1:05, with no hour part. Only a text brings a newline with it, so without one
// the output must contain none.
TEST_F(Console, ProgressLineWithoutHoursEndsWithoutNewlineWhenNoText) {
  nInterval = 1;
  nUpdateInterval = 5;
  EngineStatusRecord r{};
  tmStart = time(nullptr) - 65;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, MapStatusProc(nullptr, nullptr, &r));
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, line.find("1:0")) << line;
  EXPECT_EQ(0u, Lines(line)) << line;
}

struct IntervalCase {
  long gap;          // seconds since the last adjustment
  uint32_t before;   // word 8
  uint32_t after;
};

// Found by gtest through argument lookup, so a failing case is named by its values and not by a
// byte dump.
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.gap << "s " << c.before; }

class IntervalTable : public Console, public ::testing::WithParamInterface<IntervalCase> {};

// The interval steers how often the callback is called. Adjustments in the same second double it,
// a gap of two seconds or more halves it, and a gap of one second leaves it as it is.
TEST_P(IntervalTable, AdjustmentOfWordEight) {
  const IntervalCase& c = GetParam();
  testing::internal::CaptureStderr();
  // A same-second case is repeated when the clock moved on during the call.
  for (int attempt = 0; attempt < 5; ++attempt) {
    nInterval = 3;
    // A countdown of 0 makes the adjustment due in this very call.
    nUpdateInterval = 0;
    EngineStatusRecord r{};
    r.dwInterval = c.before;
    // Read before and after the call: if the second changed in between, the gap seen by the
    // callback may differ from the one in the case, so the attempt is discarded.
    const time_t now = time(nullptr);
    tmIntervalLast = now - c.gap;
    EXPECT_EQ(1, MapStatusProc(nullptr, nullptr, &r));
    if (time(nullptr) != now) continue;
    EXPECT_EQ(c.after, r.dwInterval);
    // The countdown is reloaded from nInterval, so the next adjustment waits for three calls'
    // worth of counting again.
    EXPECT_EQ(3, nUpdateInterval);
    EXPECT_EQ(now, tmIntervalLast);
    // The snapshot is taken after the adjustment and holds the new interval, not the one passed
    // in.
    EXPECT_EQ(c.after, ms.dwInterval);
    break;
  }
  testing::internal::GetCapturedStderr();
}

// Doubling applies below 8192: 8191 becomes 16382 and 8192 stays. Halving rounds down, so 101
// gives 50 and 3 gives 1, but 2 is left at 2. An interval of 0 stays 0.
const IntervalCase kIntervals[] = {
    {0, 100, 200}, {0, 8191, 16382}, {0, 8192, 8192}, {2, 3, 1},
    {2, 2, 2},     {1, 100, 100},    {5, 101, 50},    {0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Status, IntervalTable, ::testing::ValuesIn(kIntervals));

// ---- Help ---------------------------------------------------------------------

struct HelpCase {
  const char* text;
  int section;  // -1: no section, DoExtendedHelpUsage returns 0
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class HelpSelection : public Console, public ::testing::WithParamInterface<HelpCase> {};

// The argument selects a row of vesphelp, which gives the number of the first QWBHelp string and
// how many follow. Without a matching section the function returns 0 and prints nothing.
TEST_P(HelpSelection, SectionOfTheLetter) {
  const HelpCase& c = GetParam();
  testing::internal::CaptureStderr();
  const int shown = DoExtendedHelpUsage(c.text);
  std::string out = testing::internal::GetCapturedStderr();
  if (c.section < 0) {
    EXPECT_EQ(0, shown);
    EXPECT_EQ("", out);
    return;
  }
  EXPECT_EQ(1, shown);
  const VespHelpRow& row = vesphelp[c.section];
  EXPECT_EQ(static_cast<size_t>(row.lines), Lines(out));
  std::string first = Text(("QWBHelp" + std::to_string(row.first)).c_str());
  // The newline is part of the comparison, so the first output line must be the whole string and
  // not merely begin with it.
  EXPECT_EQ(first + "\n", out.substr(0, first.size() + 1));
}

// Letters count in either case, and one leading backslash is skipped. A second backslash, a
// backslash alone, an empty text and letters without a section, such as Q and B, select nothing.
const HelpCase kHelp[] = {
    {"A", 1},  {"\\A", 1}, {"a", 1},   {"E", 3},   {"g", 4},   {"I", 5},   {"L", 6},   {"o", 7},
    {"P", 8},  {"R", 9},   {"T", 11},  {"W", 12},  {"v", 13},  {"@", 14},  {"Y", 15},  {"Q", -1},
    {"", -1},  {"\\", -1}, {"\\\\A", -1}, {"B", -1},
};
INSTANTIATE_TEST_SUITE_P(Help, HelpSelection, ::testing::ValuesIn(kHelp));

// Walks the whole table, so a changed line count or a missing string is caught even in sections
// that no letter in kHelp reaches.
TEST_F(Console, SectionsAndTheirLines) {
  int total = 0;
  for (int s = 0; s < HELP_SECTIONS; ++s) {
    testing::internal::CaptureStderr();
    DoHelp(s);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<size_t>(vesphelp[s].lines), Lines(out)) << s;
    total += vesphelp[s].lines;
    // An empty string would still print as a line and pass the count above, so each text is
    // checked by itself.
    for (int i = 0; i < vesphelp[s].lines; ++i)
      EXPECT_FALSE(Text(("QWBHelp" + std::to_string(vesphelp[s].first + i)).c_str()).empty()) << s << " " << i;
  }
  // The total and the two counts below pin the table itself. Adding or removing help lines means
  // changing these numbers along with it.
  EXPECT_EQ(314, total);
  EXPECT_EQ(38, vesphelp[0].lines);
  EXPECT_EQ(0, vesphelp[10].lines);
  testing::internal::CaptureStderr();
  DoHelp(-1);
  // One past 15, the highest section chosen in kHelp; like -1 it must be ignored without output.
  DoHelp(16);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// ---- Card listing -------------------------------------------------------------

TEST_F(Console, ListedOutputsAreNumberedWithinTheirDirection) {
  // The map is a small text file that mixes both directions and several adapter numbers. The
  // listing restarts its count at 1 for the first output, and shows adapter 0 as F, 5 as D and 6
  // as A.
  const std::string path = env.tmpPath("cards.vmc");
  ASSERT_TRUE(vesptest::writeFile(path,
                                  "VSPEXEC.MAP 1\n"
                                  "input  first  0 \"a.txt\"\n"
                                  "input  second 5 \"db\"\n"
                                  "output one    0 \"x.txt\"\n"
                                  "output two    6 \"app\"\n"
                                  "output three  0 \"y.txt\"\n"
                                  "script\n"));
  MAPSTORUN* m = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  MapRunList list{};
  // The run list lives on the stack and is only borrowed by m, so it must remain in scope until
  // the listing is done.
  m->pRunList = &list;
  strcpy(m->szMapPath, path.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, ListCardInfo(m));
  std::string out = testing::internal::GetCapturedStderr();
  const std::string in = Text("ListInput"), outWord = Text("ListOutput");
  char line[256];
  const struct {
    const std::string* word;
    int number;
    const char* name;
    char kind;
    const char* command;
  } rows[] = {{&in, 1, "first", 'F', "a.txt"},
              {&in, 2, "second", 'D', "db"},
              {&outWord, 1, "one", 'F', "x.txt"},
              {&outWord, 2, "two", 'A', "app"},
              {&outWord, 3, "three", 'F', "y.txt"}};
  for (const auto& r : rows) {
    // Repeats the column layout of the listing, so a changed width or order there has to be
    // changed here as well.
    snprintf(line, sizeof line, "%6s # %3d  %-20s %c %s\n", r.word->c_str(), r.number, r.name, r.kind, r.command);
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\nin\n" << out;
  }
  EXPECT_NE(std::string::npos, out.find("              ----                 - ----\n"));
  EXPECT_NE(std::string::npos, out.find(path)) << "the heading names the map";
  // The card information is gone from the options once the listing ends, so m holds none when it
  // is freed.
  EXPECT_EQ(nullptr, m->opts.pCardInfo);
  free(m);
}

// A map that cannot be opened gives 0 and exactly the text of message 108 with a newline, so no
// heading or partial table comes first. EditCards accepts the same map and returns 1.
TEST_F(Console, ListingAMissingMapFails) {
  MAPSTORUN* m = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  strcpy(m->szMapPath, env.tmpPath("missing.vmc").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, ListCardInfo(m));
  std::string out = testing::internal::GetCapturedStderr();
  char message[MESSAGE_BUFFER_SIZE];
  GetMessage(108, message, sizeof message);
  EXPECT_EQ(std::string(message) + "\n", out);
  EXPECT_EQ(1, EditCards(m));
  free(m);
}

// ---- Console host -------------------------------------------------------------

TEST_F(Console, PortAndTeardown) {
  // Starts from 0 so that the 25 lines can only come from InitPortStuff.
  nScreenLines = 0;
  InitPortStuff();
  EXPECT_EQ(25, nScreenLines);
  // mainExit ends the process, so it runs in a child. If it came back, the child would return 0
  // and the check for code 7 would fail.
  vesptest::ChildResult r = vesptest::runChild([] {
    mainExit(7);
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(7, r.code);
}

}  // namespace

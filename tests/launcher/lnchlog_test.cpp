// The numbered message log: catalogue runs and their index, the line
// format, filtering by number and flag, the flag-change messages, the
// closed log, concurrent writers and masked passwords.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"
#include "lnchlog.h"
#include "platform/ini.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// A text source for the catalogue: a key has a text when it is listed.
std::map<std::string, std::string> gTexts;

// An unlisted key yields an empty string, which is how the catalogue learns that a number has no
// message.
char* fakeLookup(int, const char* key, char* buffer, int size) {
  auto it = gTexts.find(key);
  std::snprintf(buffer, static_cast<size_t>(size), "%s", it == gTexts.end() ? "" : it->second.c_str());
  return buffer;
}

// Keys are four digits with leading zeros, so 101 is looked up as "0101".
std::string key(uint32_t id) {
  char k[8];
  std::snprintf(k, sizeof k, "%04u", id);
  return k;
}

// Texts for base + 1 ... base + count of a run.
void addRun(uint32_t base, uint32_t count) {
  // The base itself gets no text: base 100 with count 3 fills 101, 102 and 103.
  for (uint32_t id = base + 1; id <= base + count; ++id) gTexts[key(id)] = "text " + std::to_string(id);
}

// As an instance number this is printed signed in six columns, "    -1".
constexpr uint32_t kNone = static_cast<uint32_t>(-1);

// The 24 characters of a ctime text: "Sat Dec 19 08:32:29 2026".
bool timeShape(const std::string& t) {
  // The length is settled first, so the fixed positions below all exist.
  if (t.size() != 24) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // Blanks stand at 3, 7, 10 and 19 and colons at 13 and 16. Position 8 may be a blank, because
    // ctime pads a one-digit day. The casts are needed as a negative char is not a valid argument
    // for isalpha or isdigit.
    const char c = t[i];
    const bool ok = (i == 3 || i == 7 || i == 10 || i == 19) ? c == ' '
                    : (i == 13 || i == 16)        ? c == ':'
                    : i < 3 || (i > 3 && i < 7)   ? std::isalpha(static_cast<unsigned char>(c)) != 0
                    : i == 8                      ? c == ' ' || std::isdigit(static_cast<unsigned char>(c))
                                                  : std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// A log line: tag " - " time " - tid:" a number of at least 6 columns
// " inst:" the instance " - " and then the rest, which must begin with
// `rest` (the whole rest when `whole`).
bool lineShape(const std::string& line, const std::string& tag, const std::string& inst, const std::string& rest,
               bool whole = true) {
  size_t at = tag.size() + 3;
  // The length test comes before substr, so a short line fails the check and does not throw.
  if (line.compare(0, at, tag + " - ") != 0 || line.size() < at + 24 || !timeShape(line.substr(at, 24))) return false;
  at += 24;
  if (line.compare(at, 7, " - tid:") != 0) return false;
  at += 7;
  const size_t number = at;
  while (at < line.size() && line[at] == ' ') ++at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  // The width counts padding and digits together: "   123" is six columns. A blank just before the
  // stop means there were no digits.
  if (at - number < 6 || line[at - 1] == ' ') return false;
  const std::string tail = " inst:" + inst + " - " + rest;
  // With whole false, text after the expected part is ignored, for lines whose end varies.
  return whole ? line.substr(at) == tail : line.compare(at, tail.size(), tail) == 0;
}

// Each test gets its own log file, while the catalogue, flags and file name are process globals
// that set-up fills and tear-down resets. Tests open the log through open() and read it back
// through lines().
class MessageLog : public vesptest::VespTest {
protected:
  void SetUp() override {
    log_ = env.tmpPath("vrn.log");
    std::snprintf(gszYarlDebugFile, sizeof gszYarlDebugFile, "%s", log_.c_str());
    logFilePermissions = 0640;
    static const int bundle = init_kovaICU();  // once per process: opening it again leaks the first
    ASSERT_EQ(bundle, 1);
    // Rebuilt for each test, because some tests replace the global catalogue with one made from
    // fake texts.
    InitLogMsgs();
  }
  // The log is closed before its name is emptied, and the flags go to zero so that later tests
  // start with no message enabled.
  void TearDown() override {
    TerminateKOVALog();
    SetLoggingFlags({0, 0, 0});
    gszYarlDebugFile[0] = '\0';
    gTexts.clear();
  }

  // Opens the log with the flags of an INI file of these lines.
  void open(const std::string& ini) {
    std::string path = env.tmpPath("vrn.ini");
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(vesptest::writeFile(path, ini));
    void* profile = myOpenPrivateProfile(path.c_str(), 1024);
    ASSERT_NE(profile, nullptr);
    // This call sets the flags and also opens the log, so the file name must be set before it.
    // Flags that come on are themselves logged, which is why tests count one extra line per flag.
    INILoggingFlags(profile);
    myClosePrivateProfile(profile);
  }

  // The file is read afresh on each call while the log may still be open, so a message has to be
  // in the file by the time QZLogMsg returns.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(vesptest::readFile(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string log_;
};

TEST_F(MessageLog, AFatalLineCarriesTagTimeThreadInstanceCatalogueTextAndSource) {
  open("[Launcher]\nLogFatal=1\n");
  struct stat st;
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(ReportError("Missing INI file."), 1);
  auto written = lines();
  ASSERT_EQ(written.size(), 2u) << "5101 (fatal on), then 5116";
  EXPECT_EQ(written[0].substr(0, 13), "VRNLN5101F - ");
  char text[100];
  // The text comes from the bundle, so a reworded message does not break the test.
  GetStringFromResource(0, "5116", text, sizeof text);
  EXPECT_TRUE(lineShape(written[1], "VRNLN5116F", "    -1", std::string(text) + " : Missing INI file. (ldebug:110)"))
      << written[1];
}

TEST_F(MessageLog, NumbersOutsideTheCatalogueOrWithTheirFlagOffWriteNothing) {
  open("[Launcher]\nLogInfo=1\n[Resource Manager]\nLogError=1\n");
  const size_t before = lines().size();  // 2101 and 4301
  struct Case {
    uint32_t id;
    int offset;  // GetLogMessageOffset with the flags in force
  } cases[] = {
      {0, -1}, {100, -1}, {2100, -1},  // below 101, a run's base
      {2199, -1},                      // no text under its key
      {1103, -2},                      // debug is off
      {4303, 0},                       // resource-manager error is on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The lookup tells two refusals apart: -1 for a number not in the catalogue, -2 for one whose
    // flag is off. QZLogMsg returns 0 for both.
    int offset = GetLogMessageOffset(c.id, GetLoggingFlags());
    if (c.offset < 0) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(QZLogMsg(c.id, "x", kNone, "test", 1), 0);
    } else {
      ASSERT_GE(offset, 0);
      EXPECT_EQ(esLog[offset].dwId, c.id);
      EXPECT_STREQ(esLog[offset].szTag, "VRNRM4303E");
    }
  }
  // The refused calls wrote nothing, and 4303 was only looked up, so the count has not moved.
  EXPECT_EQ(lines().size(), before);
  EXPECT_EQ(QZLogMsg(2104, nullptr, 7, "test", 2), 1) << "a null text is empty";
  EXPECT_NE(lines().back().find("inst:     7 - "), std::string::npos);
}

TEST_F(MessageLog, FlagChangesLogOnlyWhatTheNewFlagsLet) {
  open("");
  EXPECT_TRUE(lines().empty());
  // The new flags are set before the change is logged, because a message is filtered by the flags
  // then in force.
  SetLoggingFlags({LOG_TRACE, 0, 0});
  LogLoggingFlags({0, 0, 0}, {LOG_TRACE, 0, 0});
  SetLoggingFlags({0, 0, 0});
  LogLoggingFlags({LOG_TRACE, 0, 0}, {0, 0, 0});  // 102 is a trace message: its flag is off now
  auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].substr(0, 11), "VRNLN0101T ");
  EXPECT_NE(written[0].find("(lnchlog:"), std::string::npos);

  // Every subsystem and severity has its on and off messages.
  const LogSeverityMasks all = {63, 63, 63};
  SetLoggingFlags(all);
  LogLoggingFlags({0, 0, 0}, all);
  // Three subsystems with six severities each give 18 lines, after the one already there.
  EXPECT_EQ(lines().size(), 1u + 18u);
  EXPECT_EQ(lines().back().substr(0, 11), "VRNCM5501F ");
  LogLoggingFlags(all, all);  // no change, no line
  EXPECT_EQ(lines().size(), 1u + 18u);
}

TEST_F(MessageLog, NoLineAfterTheLogIsClosedOrWithoutAFileName) {
  open("[Launcher]\nLogInfo=1\n");
  EXPECT_EQ(QZLogMsg(2104, "up", kNone, "test", 1), 1);
  // A closed log stays closed: the next message returns 0 and does not reopen the file. The two
  // lines counted are the flag message and "up".
  TerminateKOVALog();
  EXPECT_EQ(QZLogMsg(2104, "down", kNone, "test", 2), 0);
  EXPECT_EQ(lines().size(), 2u);
  gszYarlDebugFile[0] = '\0';
  open("[Launcher]\nLogInfo=1\n");
  EXPECT_EQ(bkovaLogClosed, 1);
  EXPECT_EQ(QZLogMsg(2104, "none", kNone, "test", 3), 0);
}

TEST_F(MessageLog, ThePasswordOfALoggedNameIsMasked) {
  open("[Launcher]\nLogInfo=1\n");
  // Only the word after -PW is replaced, and by eight asterisks although it has six letters; the
  // options around it stay.
  ASSERT_EQ(QZLogMsg(2147, "-Q orders -PW secret -US scott", kNone, "test", 1), 1);
  std::string last = lines().back();
  EXPECT_EQ(last.find("secret"), std::string::npos) << last;
  EXPECT_NE(last.find("-Q orders -PW ******** -US scott"), std::string::npos) << last;
}

TEST_F(MessageLog, EightThreadsLoggingAtOnceWriteWholeLines) {
  open("[Launcher]\nLogInfo=1\n");
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The instance number identifies the thread, and i is passed as the source line, so line
      // endings differ.
      for (int i = 0; i < 200; ++i) QZLogMsg(2147, payload.c_str(), static_cast<uint32_t>(t), "test", i);
    });
  for (auto& th : threads) th.join();
  auto written = lines();
  ASSERT_EQ(written.size(), 1u + 8u * 200u);
  char text[100];
  GetStringFromResource(0, "2147", text, sizeof text);
  for (size_t i = 1; i < written.size(); ++i) {
    const std::string& l = written[i];
    // " inst:" takes 6 characters and the number is padded to 6 columns, so the single digit is at
    // 6 + 5 = 11. This holds for thread numbers below 10.
    const std::string inst = "     " + l.substr(l.find(" inst:") + 11, 1);
    ASSERT_TRUE(lineShape(l, "VRNLN2147I", inst, std::string(text) + " : " + payload + " (test:", false)) << l;
    // With the exact line count above, the closing bracket shows that no line was cut or mixed
    // with another.
    ASSERT_EQ(l.back(), ')') << l;
  }
}

TEST(LogCatalogue, HoldsAtMost499MessagesThenTheEndMarker) {
  // Five runs of 150 offer 750 texts for 499 places. Three runs fill 450, leaving 49 for the run
  // at 1100, so 1149 is the last number held.
  for (uint32_t base : {100u, 300u, 500u, 1100u, 1300u}) addRun(base, 150);
  InitLogMsgsFrom(fakeLookup);
  EXPECT_EQ(nhighestLogOffset, 499u);
  EXPECT_EQ(esLog[498].dwId, 1149u) << "150 + 150 + 150 + 49";
  EXPECT_EQ(esLog[499].dwId, 0u);
  EXPECT_EQ(esLog[499].szTag[0], '\0');
  const LogSeverityMasks all = {63, 63, 63};
  EXPECT_EQ(GetLogMessageOffset(1149, all), 498);
  // 1150 has a text but no place was left for it, so it counts as unknown.
  EXPECT_EQ(GetLogMessageOffset(1150, all), -1);
  EXPECT_EQ(GetLogMessageOffset(1301, all), -1) << "its run was never reached";
  EXPECT_STREQ(esLog[0].szTag, "VRNLN0101T");
  EXPECT_STREQ(esLog[0].szText, "text 101");
  // This test has no fixture to clear the shared texts.
  gTexts.clear();
}

TEST_F(MessageLog, ARunWithoutMessagesHidesNoLaterRun) {
  addRun(100, 3);
  addRun(1100, 2);   // run 300 and 500 missing, run 1300 missing
  addRun(2100, 10);
  // Reading a run stops at its first missing number, here 2111, so 2112 is not found although it
  // has a text.
  gTexts[key(2112)] = "after a gap: not catalogued";
  InitLogMsgsFrom(fakeLookup);
  const LogSeverityMasks all = {63, 63, 63};
  struct Case {
    uint32_t id;
    int offset;
  } cases[] = {
      {101, 0}, {103, 2}, {104, -1}, {301, -1}, {1101, 3}, {1102, 4},
      {2104, 8}, {2110, 14}, {2111, -1}, {2112, -1}, {5501, -1},
  };
  // Offsets count across the runs: 101 to 103 take 0 to 2, 1101 and 1102 take 3 and 4, and 2101
  // starts at 5, which puts 2104 at 8.
  for (const Case& c : cases) EXPECT_EQ(GetLogMessageOffset(c.id, all), c.offset) << c.id;
  EXPECT_EQ(nlogOffset[1], 3u) << "an empty run begins where the next one does";
  // The entry after the last run holds the total, 3 + 2 + 10 = 15.
  EXPECT_EQ(nlogOffset[18], 15u);
  // With only the info bit cleared the number is still known, so the answer is -2, not -1.
  EXPECT_EQ(GetLogMessageOffset(2104, {static_cast<uint16_t>(63 & ~LOG_INFO), 63, 63}), -2);
  open("[Launcher]\nLogInfo=1\n");
  EXPECT_EQ(QZLogMsg(2104, "vrn -Msystem", kNone, "launcher", 9), 1);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_TRUE(lineShape(lines()[1], "VRNLN2104I", "    -1", "text 2104 : vrn -Msystem (launcher:9)")) << lines()[1];
}

TEST(LogTime, IsTheTwentyFourCharactersOfACtimeText) {
  char now[32];
  ASSERT_EQ(ctimeString(now), 0);
  // ctime itself ends its text with a line feed as the 25th character; it must be gone here, or
  // each log line would break after the time.
  EXPECT_EQ(std::strlen(now), 24u);
  EXPECT_TRUE(timeShape(now)) << now;
}

}  // namespace

// The INI reader: sections and keys in either case, trimmed values, first
// key wins, integers with their defaults, texts cut to the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ini.h"
#include "vesptest.h"

namespace {

// Writes a small INI file for each fixture test, opens it and compares lookups with the text,
// where most lines stand for one parsing rule. The handle in profile_ is opened in SetUp, used by
// the lookups and closed in TearDown, which expects 1 for a real profile. Text lookups mostly go
// through a helper that also checks the returned length. Two tests outside the fixture cover
// malformed lines and null handles.
class IniReader : public vesptest::VespTest {
protected:
  void SetUp() override {
    file_ = env.tmpPath("vrn.ini");
    // Line ends are mixed, MaxThreads appears twice in different case, and the launcher section is
    // opened again after another one. A change to one of these lines alters what the tests below
    // prove.
    ASSERT_TRUE(vesptest::writeFile(file_,
                                    "top = before any section\n"
                                    "; comment\n"
                                    "# comment = not a key\n"
                                    "[Launcher]\r\n"
                                    "  MaxThreads =  12  \r\n"
                                    "maxthreads = 99\n"
                                    "RunMapCacheMaxNum=-1\n"
                                    "PauseTimeout = 5s\n"
                                    "TriggerTime =\n"
                                    "Huge = 99999999999\n"
                                    "LauncherLog = ABC=/var/log/launcher.log\n"
                                    "a line without equals\n"
                                    "[ K4File ]\n"
                                    "Journaling = /journal\n"
                                    "[launcher]\n"
                                    "DebugLog = debug.log\n"));
    profile_ = myOpenPrivateProfile(file_.c_str(), 1024);
    ASSERT_NE(profile_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(myClosePrivateProfile(profile_), 1); }

  // size is what the reader is told and must not exceed the 64 bytes of out. The fill holds no
  // zero byte, so the terminator that strlen finds was written by the reader. A size of 0 cannot
  // go through here, as nothing would be terminated.
  std::string text(const char* section, const char* key, const char* def = "dflt", uint32_t size = 64) {
    char out[64];
    memset(out, 'x', sizeof out);
    uint32_t n = myGetPrivateProfileString(profile_, section, key, def, out, size);
    EXPECT_EQ(n, strlen(out));
    return out;
  }

  std::string file_;
  void* profile_ = nullptr;
};

TEST_F(IniReader, Integers) {
  // Each lookup passes 7 as its default, so an expected 7 means that the value was missing or
  // refused. "5s" is refused as a whole and not read as 5, and 99999999999 does not fit a 32-bit
  // int.
  struct Case {
    const char* section;
    const char* key;
    int expected;
  } cases[] = {
      {"Launcher", "MaxThreads", 12},         // trimmed; the first of two keys counts
      {"LAUNCHER", "maxTHREADS", 12},         // names in either case
      {"Launcher", "RunMapCacheMaxNum", -1},  // signed
      {"Launcher", "PauseTimeout", 7},        // not a whole number: the default
      {"Launcher", "TriggerTime", 7},         // empty value
      {"Launcher", "Huge", 7},                // out of range
      {"Launcher", "Missing", 7},
      {"K4File", "MaxThreads", 7},            // another section
  };
  for (const Case& c : cases)
    EXPECT_EQ(myGetPrivateProfileInt(profile_, c.section, c.key, 7), c.expected) << c.section << "/" << c.key;
}

TEST_F(IniReader, Texts) {
  EXPECT_EQ(text("Launcher", "LauncherLog"), "ABC=/var/log/launcher.log");  // the rest after the first "="
  EXPECT_EQ(text("K4File", "Journaling"), "/journal");                     // section name trimmed
  EXPECT_EQ(text("Launcher", "DebugLog"), "debug.log");                    // a section given twice
  EXPECT_EQ(text("", "top"), "before any section");
  EXPECT_EQ(text("Launcher", "TriggerTime"), "");                          // present but empty
  EXPECT_EQ(text("Launcher", "Missing"), "dflt");
  EXPECT_EQ(text("Launcher", "Missing", nullptr), "");
  EXPECT_EQ(text("#", "comment"), "dflt");
  EXPECT_EQ(text("Launcher", "a line without equals"), "dflt");
  // Four bytes hold three characters and the terminator. The helper also requires the count to be
  // 3, the length stored and not the length of the full value.
  EXPECT_EQ(text("Launcher", "LauncherLog", "", 4), "ABC");                // cut to the buffer
  EXPECT_EQ(text("Launcher", "LauncherLog", "", 1), "");
  char untouched = 'x';
  // With size 0 there is no room even for a terminator, so the buffer must stay as it was.
  EXPECT_EQ(myGetPrivateProfileString(profile_, "Launcher", "DebugLog", "", &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
}

TEST(IniReaderLines, MalformedLinesAreReportedWithTheirNumberAndSkipped) {
  vesptest::TempEnv env;
  const std::string file = env.tmpPath("bad.ini");
  ASSERT_TRUE(vesptest::writeFile(file, "[Launcher\nA=1\n= no key\njust words\n[K4File]\nB=2"));
  // The capture surrounds just the open call, because the file is parsed and its bad lines are
  // reported there and not at the first lookup.
  testing::internal::CaptureStderr();
  void* profile = myOpenPrivateProfile(file.c_str(), 1024);
  std::string report = testing::internal::GetCapturedStderr();
  // Malformed lines do not make the open fail; the good lines around them stay usable.
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(report, file + ": line 1 is neither a section, a key nor a comment; skipped\n" + file +
                        ": line 3 is neither a section, a key nor a comment; skipped\n" + file +
                        ": line 4 is neither a section, a key nor a comment; skipped\n");
  EXPECT_EQ(myGetPrivateProfileInt(profile, "", "A", 0), 1);  // the broken header opened no section
  EXPECT_EQ(myGetPrivateProfileInt(profile, "K4File", "B", 0), 2);  // last line without its line end
  myClosePrivateProfile(profile);
}

TEST(IniReaderHandle, MissingFileAndNullHandle) {
  EXPECT_EQ(myOpenPrivateProfile("/nonexistent/dir/vrn.ini", 1024), nullptr);
  EXPECT_EQ(myOpenPrivateProfile(nullptr, 1024), nullptr);
  // A null profile answers with the caller's defaults, so a program can go on when its file is
  // missing. The count 4 is the length of "none".
  EXPECT_EQ(myGetPrivateProfileInt(nullptr, "Launcher", "MaxThreads", 80), 80);
  char out[8];
  EXPECT_EQ(myGetPrivateProfileString(nullptr, "Launcher", "LauncherLog", "none", out, sizeof out), 4u);
  EXPECT_STREQ(out, "none");
  // Closing null is harmless and returns 0, in contrast to the 1 for an open profile.
  EXPECT_EQ(myClosePrivateProfile(nullptr), 0);
}

}  // namespace

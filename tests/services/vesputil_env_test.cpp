// Environment set-up: bounds, fallbacks, refusals and their order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "vesptest.h"
#include "vesputil.h"

namespace {

// Runs vespEnvSetup against controlled environments and checks its status, the globals it fills
// and what it writes to stderr. Set-up cases go through apply(), which clears the listed
// variables, sets the case's own and resets the globals, so a case does not depend on the one
// before it. The expected values show one order of work: debug flag, file locking, temporary
// directory, home directory, with a refusal ending the run. The last two tests cover the message
// bundle behind the refusal texts and vespGetEnv, the bounded read of one variable.
const char* const kVars[] = {"VRN_DBG_FILE_SIZE", "VESP_DBG_FILE_SIZE", "VRN_DEBUG", "VESP_DEBUG",
                             "VRN_FILE_LOCKING", "VESP_FILE_LOCKING", "VRN_TMP_DIR",
                             "VRN_HOME_DIR"};

class EnvSetup : public vesptest::VespTest {
protected:
  // Sets exactly the given variables; "$TMP"/"$HOME" stand for the private
  // directories, "$FILE" for a regular file, "$MISSING" for a missing path.
  void apply(const std::map<std::string, std::string>& vars) {
    // A value left by the calling shell or the previous case would change the result, so a
    // variable newly read by the set-up must be added to kVars too.
    for (const char* v : kVars) unsetenv(v);
    vesptest::writeFile(env.tmpPath("plain"), "x");
    for (const auto& [k, v] : vars) {
      std::string val = v;
      if (val == "$TMP") val = env.tmpDir();
      if (val == "$HOME") val = env.homeDir();
      if (val == "$FILE") val = env.tmpPath("plain");
      if (val == "$MISSING") val = env.tmpPath("missing");
      setenv(k.c_str(), val.c_str(), 1);
    }
    // No case expects -7 from a flag that was read, so finding it afterwards shows that the set-up
    // stopped earlier.
    gnVespDoDebug = gnVespDoFileLocks = -7; // untouched marker
    glMaxDebugFileSize = 0;
    gszVespTmpDir[0] = gszVespHomeDir[0] = '\0';
  }
};

using Vars = std::map<std::string, std::string>;
const Vars kDirs = {{"VRN_TMP_DIR", "$TMP"}, {"VRN_HOME_DIR", "$HOME"}};
// Entries in extra replace those of kDirs: a VRN_HOME_DIR of "" keeps the good temporary directory
// and empties only the home one. An entry can't be removed this way, so a case with a directory
// unset builds its Vars directly.
Vars with(Vars extra) {
  Vars v = kDirs;
  for (auto& [k, val] : extra) v[k] = val;
  return v;
}

// The limit is held between 524288 and 10000000: 524287 goes up to the lower bound and 99999999
// down to the upper. Nine digits are not clamped but dropped, which gives the lower bound. A bad
// size is no refusal, so the status stays 0.
TEST_F(EnvSetup, SizeLimit) {
  struct Case {
    Vars vars;
    int limit;
  } cases[] = {
      {kDirs, 524288},
      {with({{"VRN_DBG_FILE_SIZE", "123456789"}}), 524288}, // nine digits: ignored
      {with({{"VRN_DBG_FILE_SIZE", "99999999"}}), 10000000},
      {with({{"VRN_DBG_FILE_SIZE", "600000"}}), 600000},
      {with({{"VRN_DBG_FILE_SIZE", "524287"}}), 524288},
      {with({{"VRN_DBG_FILE_SIZE", "abc"}}), 524288},
      {with({{"VRN_DBG_FILE_SIZE", "-5"}}), 524288},
      {with({{"VESP_DBG_FILE_SIZE", "700000"}}), 700000},
      // The fallback is read only when the first name is not set at all.
      {with({{"VRN_DBG_FILE_SIZE", ""}, {"VESP_DBG_FILE_SIZE", "700000"}}), 524288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    apply(c.vars);
    EXPECT_EQ(0, vespEnvSetup(0));
    EXPECT_EQ(c.limit, glMaxDebugFileSize);
  }
}

// The first letter decides a flag, in either case, and up to five characters are accepted: "Tabcd"
// gives 1. Rows with two bad values fix the order, as when both directories are missing and 167
// for the temporary one wins over 168 for the home one.
TEST_F(EnvSetup, FlagsAndRefusals) {
  struct Case {
    Vars vars;
    int status;
    int debug, locks; // -7: not read
    bool dirsRead;
  } cases[] = {
      {kDirs, 0, 0, 0, true},
      {with({{"VRN_DEBUG", "TRUE"}, {"VRN_FILE_LOCKING", "true"}}), 0, 1, 1, true},
      {with({{"VRN_DEBUG", "t"}}), 0, 1, 0, true},
      {with({{"VRN_DEBUG", "Tabcd"}}), 0, 1, 0, true},
      {with({{"VRN_DEBUG", "false"}}), 0, 0, 0, true},
      {with({{"VRN_DEBUG", ""}}), 0, 0, 0, true},
      {with({{"VESP_DEBUG", "Tx"}, {"VESP_FILE_LOCKING", "T"}}), 0, 1, 1, true},
      {with({{"VRN_DEBUG", "F"}, {"VESP_DEBUG", "T"}}), 0, 0, 0, true},
      // Six characters: refused at once, nothing later is read.
      {with({{"VRN_DEBUG", "TRUEXX"}, {"VRN_FILE_LOCKING", "TOOLONG"}}), 165, -7, -7, false},
      {with({{"VESP_DEBUG", "TRUEXX"}}), 165, -7, -7, false},
      {with({{"VRN_FILE_LOCKING", "TRUEXX"}, {"VRN_TMP_DIR", "$MISSING"}}), 166, 0, -7, false},
      {with({{"VRN_TMP_DIR", "$MISSING"}, {"VRN_HOME_DIR", "$MISSING"}}), 167, 0, 0, false},
      {with({{"VRN_TMP_DIR", "$FILE"}}), 167, 0, 0, false},
      {with({{"VRN_TMP_DIR", "/" + std::string(259, 'x')}}), 167, 0, 0, false},
      {with({{"VRN_HOME_DIR", ""}}), 168, 0, 0, false},
      {Vars{{"VRN_TMP_DIR", "$TMP"}}, 168, 0, 0, false},
      {with({{"VRN_HOME_DIR", "$MISSING"}}), 168, 0, 0, false},
      {with({{"VRN_HOME_DIR", "$FILE"}}), 168, 0, 0, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    // Many rows share a status, so the zero-based row number is what identifies a failing case.
    SCOPED_TRACE(row++);
    apply(c.vars);
    EXPECT_EQ(c.status, vespEnvSetup(0));
    EXPECT_EQ(c.debug, gnVespDoDebug);
    EXPECT_EQ(c.locks, gnVespDoFileLocks);
    if (c.dirsRead) {
      EXPECT_EQ(env.tmpDir(), gszVespTmpDir);
      EXPECT_EQ(env.homeDir(), gszVespHomeDir);
    } else {
      // Only the home directory is checked here, because in the 168 rows the temporary directory
      // has already been accepted.
      EXPECT_STREQ("", gszVespHomeDir);
    }
  }
}

// Unset and empty both lead to /tmp, whereas an unset or empty home directory is refused with 168.
TEST_F(EnvSetup, TmpDirDefaultsToSlashTmp) {
  apply({{"VRN_HOME_DIR", "$HOME"}});
  EXPECT_EQ(0, vespEnvSetup(0));
  EXPECT_STREQ("/tmp", gszVespTmpDir);
  apply({{"VRN_HOME_DIR", "$HOME"}, {"VRN_TMP_DIR", ""}});
  EXPECT_EQ(0, vespEnvSetup(0));
  EXPECT_STREQ("/tmp", gszVespTmpDir);
}

TEST_F(EnvSetup, RefusalPrintsItsTextOnlyWhenAsked) {
  ASSERT_EQ(1, init_kovaICU());
  char expected[2000];
  // The expected text comes from the bundle itself, so the test does not depend on its wording or
  // language.
  GetStringFromResource(0, "ErrorHomeDir", expected, sizeof expected);
  // With an empty text the later comparison would accept a bare newline.
  ASSERT_STRNE("", expected);
  apply({{"VRN_TMP_DIR", "$TMP"}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(168, vespEnvSetup(0));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  EXPECT_EQ(168, vespEnvSetup(1));
  EXPECT_EQ(std::string(expected) + "\n", testing::internal::GetCapturedStderr());
  close_kovaICU();
}

TEST(MessageBundle, ASecondOpenKeepsTheOpenBundle) {
  ASSERT_EQ(1, init_kovaICU());
  KOVAICU_HANDLE first = kih;
  // Opening again succeeds without replacing the handle, and opens are not counted: the single
  // close below is enough to clear kih.
  ASSERT_EQ(1, init_kovaICU());
  EXPECT_EQ(first, kih);
  close_kovaICU();
  EXPECT_EQ(nullptr, kih);
}

TEST(VespGetEnv, CopiesClearsAndBounds) {
  char buf[8];
  // The junk fill lets the check for an unset variable prove that all eight bytes are cleared, not
  // just the first.
  memset(buf, 'q', sizeof buf);
  unsetenv("VESP_TEST_VAR");
  EXPECT_EQ(1, vespGetEnv("VESP_TEST_VAR", buf, sizeof buf));
  EXPECT_EQ(std::string(8, '\0'), std::string(buf, 8));
  // Seven characters and the terminator exactly fill the eight bytes; one character more returns
  // -1.
  setenv("VESP_TEST_VAR", "1234567", 1);
  EXPECT_EQ(0, vespGetEnv("VESP_TEST_VAR", buf, sizeof buf));
  EXPECT_STREQ("1234567", buf);
  setenv("VESP_TEST_VAR", "12345678", 1);
  EXPECT_EQ(-1, vespGetEnv("VESP_TEST_VAR", buf, sizeof buf));
  char big[260];
  setenv("VESP_TEST_VAR", std::string(259, 'a').c_str(), 1);
  EXPECT_EQ(0, vespGetEnv("VESP_TEST_VAR", big, 0)); // 0 means 260
  setenv("VESP_TEST_VAR", std::string(260, 'a').c_str(), 1);
  EXPECT_EQ(-1, vespGetEnv("VESP_TEST_VAR", big, 0));
  unsetenv("VESP_TEST_VAR");
}

} // namespace

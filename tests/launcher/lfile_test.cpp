// The launcher's bookkeeping files: the pid file's name, the exit-status
// file's contents and permissions, and the removal of home and temporary
// files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

class LauncherFiles : public vesptest::VespTest {
 protected:
  void SetUp() override {
    snprintf(gszVespHomeDir, sizeof gszVespHomeDir, "%s", env.homeDir().c_str());
    snprintf(gszVespTmpDir, sizeof gszVespTmpDir, "%s", env.tmpDir().c_str());
  }
};

TEST(PidFileName, FollowsTheNumberedLogsName) {
  const struct {
    const char* log;
    const char* pidFile;
  } rows[] = {
      {"/tmp/run1.log", "H/.run1PID"},
      // The dot lies beyond 20 and the cut falls before the last "/".
      {"/var/log/launcher_one.log", "H/.launcher_one.logPID"},
      // The dot beyond 20 with the cut after the last "/": 20 characters less.
      {"/l/abcdefghijklmnopqrstuvwxyz.log", "H/.abcdefPID"},
      {"/var/log/messages", "H/.launcherPID"},        // no dot
      {"/var/log.d/messages", "H/.logPID"},           // the last dot is in the directory part
      {"run1.log", "H/.launcherPID"},                 // no directory part
      {"/run1.log", "H/.launcherPID"},                // a "/" at position 0 counts as none
      {".log", "H/.launcherPID"},                     // a dot at position 0 counts as none
      {"", "H/.launcherPID"},
  };
  for (const auto& row : rows) {
    char out[VESP_MAX_PATH + 32];
    PidFileName("H", row.log, out, sizeof out);
    EXPECT_STREQ(row.pidFile, out) << row.log;
  }
}

TEST_F(LauncherFiles, PidFileHoldsTheProcessIdAndGoesAtRemoval) {
  gpidNo = getpid();
  snprintf(gszYarlDebugFile, sizeof gszYarlDebugFile, "%s", "/tmp/run1.log");
  ASSERT_TRUE(vesptest::writeFile(env.homePath(".run1PID"), "stale contents, longer than a pid"));
  umask(077);
  ASSERT_EQ(0, makePidFile());
  umask(022);
  EXPECT_EQ(env.homePath(".run1PID"), szpidFile);
  EXPECT_EQ(std::to_string(getpid()) + std::string(1, '\0'), vesptest::readFile(szpidFile));
  struct stat st;
  ASSERT_EQ(0, stat(szpidFile, &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);
  EXPECT_EQ(0, removePidFile());
  EXPECT_FALSE(vesptest::fileExists(env.homePath(".run1PID")));
  EXPECT_EQ(0, removePidFile());  // nothing left to remove
  gszYarlDebugFile[0] = '\0';
  // getPidNo reads the fixed name only.
  EXPECT_EQ(-1, getPidNo());
  ASSERT_TRUE(vesptest::writeFile(env.homePath(".launcherPID"), std::string("4321", 5)));
  EXPECT_EQ(4321, getPidNo());
}

TEST_F(LauncherFiles, ExitStatusFileHoldsTheCodeUnsigned) {
  const std::string path = env.homePath(".launcherExitStatus");
  int code = 7;
  EXPECT_EQ(0, getLExitStat(&code));
  logFilePermissions = 0640;
  ASSERT_EQ(1, updateLExitStatFile(static_cast<uint32_t>(-1)));
  logFilePermissions = 0666;
  EXPECT_EQ(std::string("4294967295", 11), vesptest::readFile(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(1, getLExitStat(&code));
  EXPECT_EQ(-1, code);
  // The file is not emptied: a shorter code is read back up to its zero byte.
  ASSERT_EQ(1, updateLExitStatFile(0));
  ASSERT_EQ(1, getLExitStat(&code));
  EXPECT_EQ(0, code);
  // A home directory that does not exist: nothing written.
  snprintf(gszVespHomeDir, sizeof gszVespHomeDir, "%s", env.homePath("missing").c_str());
  EXPECT_EQ(0, updateLExitStatFile(3));
  EXPECT_EQ(0, getLExitStat(&code));
}

TEST_F(LauncherFiles, RemovesHomeAndTemporaryFiles) {
  const std::string tooLong = "/" + std::string(VESP_MAX_PATH, 'x');
  const struct {
    int (*remove)(const char*);
    std::string path;
  } rows[] = {{removeHomeFile, env.homePath("gone")}, {removeErrLog, env.tmpPath("gone")}};
  for (const auto& [remove, path] : rows) {
    ASSERT_TRUE(vesptest::writeFile(path, "x"));
    EXPECT_EQ(0, remove("/gone"));
    EXPECT_FALSE(vesptest::fileExists(path));
    EXPECT_EQ(0, remove("/gone"));  // already absent
    EXPECT_EQ(-1, remove(tooLong.c_str()));
  }
  EXPECT_EQ(1, FreeLastTriggerFiles());
}

}  // namespace

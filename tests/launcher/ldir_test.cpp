// The client of the directory-monitor program, against a stand-in program
// in a private home's bin, and the main loop's supervision on it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "debugcapture.h"
#include "launcher.h"
#include "launchsvc.h"
#include "ldir.h"
#include "lstat.h"
#include "vesptest.h"

namespace {

// Drives getChangedDir, which starts the program, sends it records over one pipe and reads changed
// indexes from another, and then vespWatchDirs, which loops on top of it. Each test scripts the
// replies with InstallMonitor before the first request and can compare what the program logged
// afterwards. Process id, pipe ends and stop and pause flags are globals shared by both layers, so
// SetUp and TearDown put them back. A program must be told to stop before Reap waits for it, or
// the wait runs to its limit.
class MonitorClient : public vesptest::VespTest {
 protected:
  void SetUp() override {
    // With the signal ignored, writing to a program that has already ended gives an error instead
    // of killing the test process.
    signal(SIGPIPE, SIG_IGN);  // the launcher's handler does nothing either
    gnRezeraScanDelay = 300;
    gnStopLauncher = gnPauseLauncher = 0;
    gpidChildNo = -1;
    for (const char* name : {"a", "bb", "ccc"}) {
      dirs_.push_back(env.tmpPath(name));
      mkdir(dirs_.back().c_str(), 0755);
    }
    // The pointers are taken in a second loop, once dirs_ has its final size: growing the vector
    // moves the strings and could leave earlier pointers dangling.
    for (std::string& d : dirs_) list_.push_back(d.data());
  }
  void TearDown() override {
    // The stop request goes first so that the program can end by itself; a test that has already
    // stopped it gets here with nothing left to reap.
    getChangedDir(REZERA_CMD_STOP, 0, nullptr);
    Reap();
    tCnt = 0;
    pchangeHandle = nullptr;
    gnStopLauncher = gnPauseLauncher = 0;
  }

  // The stand-in as home/bin/scrivel, answering requests with these lines.
  void InstallMonitor(const std::vector<std::string>& replies) {
    std::filesystem::create_directories(env.homePath("bin"));
    // copy_file throws if the target exists, so a test that installs twice must remove the old
    // program first.
    std::filesystem::copy_file(VESP_MONITOR_STUB, env.homePath("bin/scrivel"));
    chmod(env.homePath("bin/scrivel").c_str(), 0755);
    std::string script;
    for (const std::string& r : replies) script += r + "\n";
    ASSERT_TRUE(vesptest::writeFile(env.homePath("monitor.replies"), script));
  }

  // Waits (bounded) until the program ended; true when it exited by itself.
  bool Reap() {
    const pid_t pid = gpidChildNo;
    if (pid == -1) return true;
    // Cleared before the wait, so a second Reap returns true at once instead of waiting for a
    // process id already collected. The loop allows 500 waits of 10 ms, about 5 seconds, before
    // the program is killed and collected.
    gpidChildNo = -1;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }

  // The records the program received, once it ended.
  std::vector<std::string> Received() {
    // The log is complete only after the program has ended, so it is read after the wait.
    EXPECT_TRUE(Reap());
    std::vector<std::string> lines;
    std::istringstream in(vesptest::readFile(env.homePath("monitor.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A record is a code, the length of its text and the text: code 5 with the path "/t/a" gives "5
  // 4 /t/a".
  std::string DirRecord(uint32_t code, size_t i) {
    return std::to_string(code) + " " + std::to_string(dirs_[i].size()) + " " + dirs_[i];
  }

  static size_t OpenDescriptors() {
    // The listing can include the descriptor it uses itself, so compare two counts rather than
    // rely on one.
    return vesptest::dirEntries("/proc/self/fd").size();
  }

  vesptest::DebugCapture debug{env};
  std::vector<std::string> dirs_;
  std::vector<char*> list_;
};

// START already waits for an answer, so it returns 2 and NEXT returns 0. The expected log has the
// delay, the directories with code 1 marking the last, one "4 0 " for each of the two answers, and
// the stop record.
TEST_F(MonitorClient, SendsTheDirectoriesAndReportsEachChangedIndex) {
  InstallMonitor({"index 2", "index 0"});
  EXPECT_EQ(2, getChangedDir(REZERA_CMD_START, 3, list_.data()));
  EXPECT_EQ(0, getChangedDir(REZERA_CMD_NEXT, 3, list_.data()));
  EXPECT_EQ(0, getChangedDir(REZERA_CMD_STOP, 0, nullptr));
  EXPECT_EQ(-1, gfdToMon[1]);
  EXPECT_EQ(-1, gfdFromMon[0]);
  const std::vector<std::string> expected = {"5 300 ", DirRecord(5, 0), DirRecord(5, 1), DirRecord(1, 2),
                                             "4 0 ",   "4 0 ",          "2 0 "};
  EXPECT_EQ(expected, Received());
}

TEST_F(MonitorClient, WithoutDirectoriesOnlyTheDelayRecordPrecedesTheRequest) {
  gnRezeraScanDelay = 25;
  InstallMonitor({"index 0"});
  EXPECT_EQ(0, getChangedDir(REZERA_CMD_START, 0, nullptr));
  getChangedDir(REZERA_CMD_STOP, 0, nullptr);
  EXPECT_EQ((std::vector<std::string>{"5 25 ", "4 0 ", "2 0 "}), Received());
}

TEST_F(MonitorClient, AnswersOfTheProgram) {
  struct Case {
    const char* reply;
    int result;
    int stopFlag;
    const char* debugText;  // "" when none is looked for
  } cases[] = {
      {"close", -1, 0, ""},                                    // end of the pipe
      {"stop", -1, 1, "getChangedDir - Directory Monitor Is Shutting Down."},
      {"short 1", 1, 0, ""},                                   // a short record as it came, the rest zero
      {"index x1", -1, 0, "getChangedDir - Error, Invalid Dir Index: "},
      {"index 12", 12, 0, ""},                                 // the caller judges the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    remove(env.homePath("bin/scrivel").c_str());
    InstallMonitor({c.reply});
    EXPECT_EQ(c.result, getChangedDir(REZERA_CMD_START, 3, list_.data()));
    EXPECT_EQ(c.stopFlag, gnStopLauncher);
    if (*c.debugText != '\0') {
      EXPECT_TRUE(debug.has(c.debugText));
    }
    getChangedDir(REZERA_CMD_STOP, 0, nullptr);
    EXPECT_TRUE(Reap());
    // The "stop" row raises this flag and the rows after it expect 0.
    gnStopLauncher = 0;
  }
}

TEST_F(MonitorClient, RefusalsStartNothing) {
  const size_t before = OpenDescriptors();
  EXPECT_EQ(-1, getChangedDir(REZERA_CMD_START, 3, list_.data()));  // no program in home/bin
  EXPECT_TRUE(debug.has("getChangedDir - Error: Unable To Locate 'scrivel': [" + env.homePath("bin/scrivel") + "]"));
  // With the program in place, the next two refusals must come from the path of 1000 characters
  // and from the unknown command.
  InstallMonitor({"index 0"});
  std::string tooLong = "/" + std::string(999, 'd');
  char* longList[] = {list_[0], tooLong.data()};
  EXPECT_EQ(-1, getChangedDir(REZERA_CMD_START, 2, longList));
  EXPECT_EQ(-1, getChangedDir(7, 0, nullptr));
  EXPECT_TRUE(debug.has("getChangedDir - Error, Invalid Command: 7"));
  EXPECT_EQ(-1, gpidChildNo);
  EXPECT_EQ(before, OpenDescriptors());
  EXPECT_FALSE(vesptest::fileExists(env.homePath("monitor.log")));
}

TEST_F(MonitorClient, DirectoriesForTheListAreChecked) {
  // The result is a separate heap copy that the caller must free.
  char* copy = rezEraitorCheck(dirs_[1].c_str());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(dirs_[1], copy);
  EXPECT_NE(dirs_[1].c_str(), copy);
  free(copy);
  EXPECT_EQ(nullptr, rezEraitorCheck(nullptr));
  EXPECT_EQ(nullptr, rezEraitorCheck(env.tmpPath("missing").c_str()));
  EXPECT_TRUE(debug.has("rezEraitorCheck - Error, Dir For Monitoring Is NULL."));
  EXPECT_TRUE(debug.has("info: [rezEraitorCheck - Error, Unable To Access Dir For Monitoring.]"));
}

// ---- The main loop's supervision ----

TEST_F(MonitorClient, WithoutWatchedDirectoriesNoPipeAndNoProgram) {
  InstallMonitor({"index 0"});
  const size_t before = OpenDescriptors();
  EXPECT_EQ(WATCHDIRS_NONE, vespWatchDirs(1));
  EXPECT_EQ(-1, gpidChildNo);
  EXPECT_EQ(before, OpenDescriptors());
  EXPECT_FALSE(vesptest::fileExists(env.homePath("monitor.log")));
}

TEST_F(MonitorClient, SupervisionLogsChangesUntilTheProgramStops) {
  InstallMonitor({"index 1", "stop"});
  // vespWatchDirs takes its directories from these two globals; with a count of 0 it returns
  // WATCHDIRS_NONE.
  tCnt = 3;
  pchangeHandle = list_.data();
  EXPECT_EQ(WATCHDIRS_STOP, vespWatchDirs(1));
  EXPECT_EQ(1, gnStopLauncher);
  EXPECT_TRUE(debug.has("Detected File Change In Dir: " + dirs_[1] + "."));
  EXPECT_TRUE(debug.has("DBG: Shutting down Launcher"));
  const std::vector<std::string> received = Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ("2 0 ", received.back());
}

TEST_F(MonitorClient, SupervisionLeavesForAPauseWithTheProgramRunning) {
  InstallMonitor({"index 1", "index 2"});
  tCnt = 3;
  pchangeHandle = list_.data();
  gnPauseLauncher = 1;
  EXPECT_EQ(WATCHDIRS_PAUSE, vespWatchDirs(1));
  EXPECT_TRUE(debug.has("DBG: Pausing Launcher"));
  EXPECT_NE(-1, gpidChildNo);
  // Signal 0 delivers nothing and just checks that the process exists.
  EXPECT_EQ(0, kill(gpidChildNo, 0));
  // The next pass waits again on the running program.
  gnPauseLauncher = 0;
  gnStopLauncher = 1;
  // The argument 0 continues with the running program: the log shows the directories once but two
  // requests, one from each vespWatchDirs call.
  EXPECT_EQ(WATCHDIRS_STOP, vespWatchDirs(0));
  const std::vector<std::string> expected = {"5 300 ", DirRecord(5, 0), DirRecord(5, 1), DirRecord(1, 2),
                                             "4 0 ",   "4 0 ",          "2 0 "};
  EXPECT_EQ(expected, Received());
}

TEST_F(MonitorClient, SupervisionPublishesAClientFailure) {
  memset(&vespStat, 0, sizeof vespStat);
  ASSERT_EQ(1, InitEventLogStuff());
  InstallMonitor({"close"});
  tCnt = 3;
  pchangeHandle = list_.data();
  EXPECT_EQ(WATCHDIRS_ERROR, vespWatchDirs(1));
  // A broken pipe is reported as an error and, unlike a "stop" reply, does not raise the stop
  // flag.
  EXPECT_EQ(0, gnStopLauncher);
  EXPECT_TRUE(debug.has("main() - Error: Detected In Seeking Dir Change."));
  EXPECT_EQ(STAT_STATE_ERROR, vespStat.dwWord[STAT_WORD_STATE]);
  EXPECT_EQ(1u, vespStat.dwWord[STAT_WORD_ERROR_KIND]);
  EXPECT_EQ(-1, gfdToMon[1]);  // the program was stopped
  FreeEventLogStuff();
  gbEventLogFreed = 0;
}

// getChangedDir passes 7 on unchecked, and vespWatchDirs rejects it because three directories
// allow 0 to 2. That ends the process, hence the child; an exit status of -1 is seen as 255.
TEST_F(MonitorClient, AnIndexOutOfRangeEndsTheLauncherAsAFailure) {
  InstallMonitor({"index 7"});
  tCnt = 3;
  pchangeHandle = list_.data();
  auto child = vesptest::runChild([]() -> int {
    gnVespDoFileLocks = 0;
    vespWatchDirs(1);
    return 0;  // not reached
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(255, child.code);
  EXPECT_TRUE(debug.has("main() - Error: Index For Changed Dir Out Of Range: 7"));
}

}  // namespace

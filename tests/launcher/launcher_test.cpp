// The launcher process: its start-up failures and exit statuses, a normal
// start and stop, and the pause and resume protocol of the main loop. Each
// case runs the launcher's main in a child process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "launcher.h"
#include "launchsvc.h"
#include "../../platform/rm/rmtest.h"
#include "sockfix.h"
#include "vesptest.h"
#include "vesputil.h"
#include "watch.h"
#include "vslwrite.h"

namespace {

// Service threads of a running launcher without clients: the signal thread,
// the timer, the pending dispatcher and the status, monitor and control
// listeners.
constexpr int kServiceThreads = 6;

using vesptest::FreePort;

// Sends one command word and reads the u32 reply: the reply, or ~0u.
uint32_t ControlCommand(int fd, uint32_t command) {
  uint32_t word = htonl(command);
  if (send(fd, &word, sizeof word, MSG_NOSIGNAL) != sizeof word) return ~0u;
  uint8_t reply[4];
  if (!vesptest::ReadAll(fd, reply, sizeof reply)) return ~0u;
  memcpy(&word, reply, sizeof word);
  return ntohl(word);
}

using Clock = std::chrono::steady_clock;

class Launcher : public vesptest::VespTest {
 protected:
  void SetUp() override {
    for (const char* dir : {"config", "systems", "in", "out"})
      ASSERT_EQ(0, mkdir(env.homePath(dir).c_str(), 0755));
    Install();
    out_ = env.root() + "/stdout.txt";
    controlPort_ = FreePort();
    verdict_ = env.root() + "/verdict.txt";
  }

  // The installation: the configuration file and one system whose watch
  // copies the folder "in" to "out".
  void Install() {
    ASSERT_TRUE(vesptest::writeFile(env.homePath("config/vrn.ini"), "[Launcher]\nMaxThreads=4\n"));
    ASSERT_TRUE(vslwrite::WriteFile("section 25 Test\nwatch\n  map copy.vmc\n"
                                    "input\n  name in/*\n  trigger 1\noutput\n  name out/*\n",
                                    env.homePath("systems/test.vsl"), nullptr));
    ASSERT_TRUE(vesptest::writeFile(env.homePath("copy.vmc"),
                                    "VSPEXEC.MAP 1\ninput in 0 in\noutput out 0 out\nscript\n"
                                    "open in card 1\nopen out card 2\nread in all\nwrite out data\n"));
  }

  // Runs the launcher's main in a child after prepare (run in the child);
  // its standard output goes to out_.
  vesptest::ChildResult Run(const std::function<void()>& prepare, std::vector<std::string> args = {},
                            int seconds = 60) {
    return vesptest::runChild(
        [&]() -> int {
          int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(fd, 1);
          close(fd);
          prepare();
          std::vector<char*> argv{const_cast<char*>("launcher")};
          for (std::string& a : args) argv.push_back(a.data());
          // The services listen on ports of their own, never the shared defaults.
          std::string ports = "-S" + std::to_string(FreePort()) + "," + std::to_string(FreePort()) + "," +
                              std::to_string(controlPort_);
          argv.push_back(ports.data());
          argv.push_back(nullptr);
          LauncherMain(static_cast<int>(argv.size() - 1), argv.data());
        },
        seconds);
  }

  // Runs the launcher with an observer thread in the same process: it waits
  // until the launcher runs, does what the case asks and then sends SIGUSR1;
  // its verdict ("ok" or what went wrong) is written to verdict_.
  vesptest::ChildResult RunObserved(const std::function<std::string()>& observe, std::vector<std::string> args = {},
                                    const std::function<void()>& stop = [] { kill(getpid(), SIGUSR1); }) {
    return Run(
        [&] {
      // The observer takes no launcher signal, as every launcher thread.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGUSR1);
      sigaddset(&set, SIGCHLD);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::thread([this, observe, stop] {
        std::string verdict = WaitState(STAT_STATE_RUNNING) ? observe() : "never running";
        vesptest::writeFile(verdict_, verdict);
        stop();
      }).detach();
        },
        std::move(args));
  }

  static uint32_t State() {
    return __atomic_load_n(&vespStat.dwWord[STAT_WORD_STATE], __ATOMIC_ACQUIRE);
  }
  static int Flag(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
  static bool WaitUntil(const std::function<bool()>& pred, int seconds = 20) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  static bool WaitState(uint32_t state) { return WaitUntil([state] { return State() == state; }); }
  static void SetMapsRunning(uint32_t count) {
    EnterCriticalSection(&gmtStatus);
    __atomic_store_n(&vespStat.dwWord[STAT_WORD_MAPS_RUNNING], count, __ATOMIC_RELEASE);
    LeaveCriticalSection(&gmtStatus);
  }
  // What the control service's pause and resume do.
  static void Pause() { __atomic_store_n(&gnPauseLauncher, 1, __ATOMIC_RELEASE); }
  static void Resume() {
    __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
    EnterCriticalSection(&gmtThreadResume);
    ResumeSuspendedThread(tidMain, &gbMainIsSuspended);
    LeaveCriticalSection(&gmtThreadResume);
  }

  std::string out_, verdict_;
  uint16_t controlPort_ = 0;
};

TEST_F(Launcher, StartUpFailuresEndWithTheirStatus) {
  const std::string noBundle = env.root() + "/nobundle";
  ASSERT_EQ(0, mkdir(noBundle.c_str(), 0755));
  const std::string ini = env.homePath("config/vrn.ini");
  const std::string vsl = env.homePath("systems/test.vsl");
  const std::string map = env.homePath("copy.vmc");
  const struct {
    const char* name;
    std::function<void()> prepare;
    int code;
    const char* console;  // what standard output shows; null: not checked
    bool exitStatus;      // the failure came after startupInit: its exit is recorded
  } rows[] = {
      {"home directory unset", [] { unsetenv("VRN_HOME_DIR"); }, 168, "Fatal error: VRN_HOME_DIR not set\n", false},
      {"temporary directory missing", [] { setenv("VRN_TMP_DIR", "/nonexistent/tmp", 1); }, 167, "", false},
      {"debug switch too long", [] { setenv("VRN_DEBUG", "TRUEXX", 1); }, 165, "", false},
      {"no message bundle", [&] { setenv("KOVAICU_DATA", noBundle.c_str(), 1); }, 255,
       "\nUnable to load string resource library\n", false},
      {"configuration file missing", [&] { unlink(ini.c_str()); }, 255, nullptr, true},
      {"resource manager cannot start", [] { RMTestFailInit(1); }, 255, nullptr, true},
      {"no system-definition file", [&] { unlink(vsl.c_str()); }, 255, nullptr, true},
      {"watch's map missing", [&] { unlink(map.c_str()); }, 255, nullptr, true},
  };
  const std::string pidFile = env.homePath(".launcherPID");
  const std::string exitStatus = env.homePath(".launcherExitStatus");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Install();
    unlink(pidFile.c_str());
    unlink(exitStatus.c_str());
    vesptest::ChildResult r = Run(row.prepare);
    ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
    EXPECT_EQ(row.code, r.code);
    if (row.console != nullptr) {
      EXPECT_EQ(row.console, vesptest::readFile(out_));
    }
    // The pid file, once written, goes with every exit.
    EXPECT_FALSE(vesptest::fileExists(pidFile));
    if (row.exitStatus)
      EXPECT_EQ(std::string("4294967295", 11), vesptest::readFile(exitStatus));
    else
      EXPECT_FALSE(vesptest::fileExists(exitStatus));
  }
}

TEST_F(Launcher, StartsRunningWithItsPidFileAndStopsOnSigusr1) {
  const std::string log = env.root() + "/messages";
  // The pid file is named after the numbered log.
  char pidPath[VESP_MAX_PATH + 32];
  PidFileName(env.homeDir().c_str(), log.c_str(), pidPath, sizeof pidPath);
  const std::string pidFile = pidPath;
  ASSERT_TRUE(vesptest::writeFile(env.homePath("config/vrn.ini"), "[Launcher]\nLogInfo=1\nDebugLog=" + log + "\n"));
  vesptest::ChildResult r = RunObserved([&] {
    std::string pid = vesptest::readFile(pidFile);
    if (pid != std::to_string(getpid()) + std::string(1, '\0')) return "pid file holds '" + pid + "'";
    if (Flag(&gnInitedLauncher) != 1 || Flag(&gnLauncherStartUp) != 1) return std::string("start-up not marked");
    if (Flag(&gnAdminThreadNo) != kServiceThreads) return "service threads " + std::to_string(Flag(&gnAdminThreadNo));
    return std::string("ok");
  }, {"-M3", "-T5"});
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
  // The numbered log opened with the configuration: the joined command line
  // (each word followed by a blank) and the stop seen by main.
  std::string lines = vesptest::readFile(log);
  size_t commandLine = lines.find("VRNLN2104I");
  ASSERT_NE(std::string::npos, commandLine) << lines;
  EXPECT_NE(std::string::npos, lines.find("-M3 -T5 ", commandLine)) << lines;
  EXPECT_NE(std::string::npos, lines.find("VRNLN2128I")) << lines;
  // The stop is recorded and the pid file gone.
  EXPECT_EQ(std::string("0", 2), vesptest::readFile(env.homePath(".launcherExitStatus")));
  EXPECT_FALSE(vesptest::fileExists(pidFile));
}

TEST_F(Launcher, PauseCompletesOnlyOnceNoMapRuns) {
  vesptest::ChildResult r = RunObserved([] {
    SetMapsRunning(1);  // a long map is running
    Pause();
    if (!WaitUntil([] { return State() == STAT_STATE_PAUSING && Flag(&gbMainIsSuspended) == 1; }))
      return std::string("main never suspended");
    // While the map runs, the pause stays incomplete.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (State() != STAT_STATE_PAUSING || Flag(&bReallyPaused) != 0) return std::string("paused while a map ran");
    SetMapsRunning(0);
    if (!WaitState(STAT_STATE_PAUSED) || Flag(&bReallyPaused) != 1) return std::string("never paused");
    if (RMTestPauseAllCalls() != 1 || RMTestContinueAllCalls() != 0) return std::string("triggers not paused once");
    Resume();
    if (!WaitState(STAT_STATE_RUNNING) || Flag(&bReallyPaused) != 0) return std::string("never running again");
    if (RMTestContinueAllCalls() != 1) return std::string("triggers not continued");
    if (!WaitUntil([] { return Flag(&gnAdminThreadNo) == kServiceThreads; })) return std::string("pause thread still counted");
    return std::string("ok");
  });
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
}

TEST_F(Launcher, ResumeBeforeThePauseCompletesWithdrawsIt) {
  vesptest::ChildResult r = RunObserved([] {
    SetMapsRunning(1);
    Pause();
    if (!WaitUntil([] { return Flag(&gbMainIsSuspended) == 1; })) return std::string("main never suspended");
    Resume();
    if (!WaitState(STAT_STATE_RUNNING)) return std::string("never running again");
    // The pause thread ends without reporting a pause that was lifted.
    if (!WaitUntil([] { return Flag(&gnAdminThreadNo) == kServiceThreads; })) return std::string("pause thread still counted");
    SetMapsRunning(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (State() != STAT_STATE_RUNNING || Flag(&bReallyPaused) != 0) return std::string("paused after the resume");
    return std::string("ok");
  });
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
}

TEST_F(Launcher, ControlClientPausesResumesAndStops) {
  const uint16_t port = controlPort_;
  vesptest::ChildResult r = RunObserved(
      [port] {
        int fd = vesptest::ConnectLoopback(port);
        if (fd < 0) return std::string("no control service");
        auto state = [fd] { return ControlCommand(fd, 4); };
        std::string verdict = "ok";
        SetMapsRunning(1);  // the pause waits for the running map
        if (ControlCommand(fd, 2) != 2)
          verdict = "pause not echoed";
        else if (!WaitUntil([&] { return state() == STAT_STATE_PAUSING; }))
          verdict = "state never 2";
        SetMapsRunning(0);
        if (verdict == "ok" && !WaitUntil([&] { return state() == STAT_STATE_PAUSED; }))
          verdict = "state never 3";
        else if (verdict == "ok" && ControlCommand(fd, 3) != 3)
          verdict = "resume not echoed";
        else if (verdict == "ok" && !WaitUntil([&] { return state() == STAT_STATE_RUNNING; }))
          verdict = "state never 4 again";
        // Paused again, the stop ends the pause and the launcher.
        if (verdict == "ok" && (ControlCommand(fd, 2) != 2 || !WaitUntil([&] { return state() == STAT_STATE_PAUSED; })))
          verdict = "second pause";
        if (verdict == "ok" && ControlCommand(fd, 1) != 1) verdict = "stop not echoed";
        close(fd);
        return verdict;
      },
      {}, [] {});
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
}

TEST_F(Launcher, Sigusr1WhilePausedStops) {
  vesptest::ChildResult r = RunObserved([] {
    Pause();
    return WaitState(STAT_STATE_PAUSED) ? std::string("ok") : std::string("never paused");
  });
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
}

// A stop flag set during a pause by someone who does not resume main (a
// failing service thread) still ends the process.
TEST_F(Launcher, StopWithoutResumeDuringAPauseEnds) {
  vesptest::ChildResult r = RunObserved(
      [] {
        Pause();
        return WaitState(STAT_STATE_PAUSED) ? std::string("ok") : std::string("never paused");
      },
      {}, [] { __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE); });
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
}

// Before a shutdown SIGINT is ignored (the services still answer) and the
// SIGCHLD of a child the launcher did not start is left to its parent; the
// stop then leaves the exit status and no registry or debug-log semaphore.
TEST_F(Launcher, SignalsBeforeAShutdownLeaveItRunning) {
  const uint16_t port = controlPort_;
  vesptest::ChildResult r = RunObserved([port] {
    pid_t child = fork();
    if (child == 0) _exit(5);
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 5)
      return std::string("the child was reaped by the launcher");
    if (Flag(&gnStopLauncher) != 0 || Flag(&gnAdminThreadNo) != kServiceThreads)
      return std::string("SIGINT stopped something");
    int fd = vesptest::ConnectLoopback(port);
    if (fd < 0) return std::string("no control service");
    uint32_t state = ControlCommand(fd, 4);
    close(fd);
    return state == STAT_STATE_RUNNING ? std::string("ok") : "state " + std::to_string(state);
  });
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
  EXPECT_EQ(std::string("0", 2), vesptest::readFile(env.homePath(".launcherExitStatus")));
  for (int project : {711, 712}) {
    SCOPED_TRACE(project);
    EXPECT_EQ(-1, semget(ftok(env.tmpDir().c_str(), project), 0, 0));
  }
}

// Runs still waiting for an input at the stop are logged, each with its
// inputs (number, arrived flag, source name), before they are freed.
TEST_F(Launcher, StopLogsEveryPendingRunWithItsInputs) {
  const std::string log = env.root() + "/messages";
  ASSERT_TRUE(vesptest::writeFile(env.homePath("config/vrn.ini"), "[Launcher]\nLogInfo=1\nDebugLog=" + log + "\n"));
  ASSERT_TRUE(vslwrite::WriteFile("section 25 Test\nwatch\n  map copy2.vmc\n"
                                  "input\n  name " + env.homePath("in") + "/*.txt\n  trigger 1\n"
                                  "input\n  name " + env.homePath("in") + "/second.dat\n  trigger 1\n"
                                  "output\n  name " + env.homePath("out") + "/*.txt\n",
                                  env.homePath("systems/test.vsl"), nullptr));
  ASSERT_TRUE(vesptest::writeFile(env.homePath("copy2.vmc"),
                                  "VSPEXEC.MAP 1\ninput a 0 a\ninput b 0 b\noutput out 0 out\nscript\n"
                                  "open a card 1\nopen out card 3\nread a all\nwrite out data\n"));
  const std::string in = env.homePath("in");
  vesptest::ChildResult r = RunObserved([in] {
    for (const char* name : {"/one.txt", "/two.txt"}) vesptest::writeFile(in + name, "x");
    if (!WaitUntil([] { return __atomic_load_n(&ttr[0].dwPending, __ATOMIC_ACQUIRE) == 2; }))
      return "pending " + std::to_string(__atomic_load_n(&ttr[0].dwPending, __ATOMIC_ACQUIRE));
    return std::string("ok");
  });
  ASSERT_TRUE(r.exited) << (r.timedOut ? "timed out" : "signalled");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("ok", vesptest::readFile(verdict_));
  std::string lines = vesptest::readFile(log);
  auto count = [&lines](const std::string& what) { return vesptest::countOf(lines, what); };
  EXPECT_EQ(2u, count("VRNLN2142")) << lines;
  EXPECT_EQ(8u, count("VRNLN2143")) << lines;
  EXPECT_EQ(2u, count("all triggers = 0: (inputs follow)")) << lines;
  EXPECT_EQ(2u, count("#1 = 1")) << lines;
  EXPECT_EQ(2u, count("#2 = 0")) << lines;
  EXPECT_EQ(1u, count("at shutdown : " + in + "/one.txt")) << lines;
}

}  // namespace

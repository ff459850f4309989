// The launcher end to end under its control service: a pause while runs are
// in flight lets them finish and starts no new one until the resume; a stop
// with runs in flight lets them finish, commits their outputs, leaves the
// inputs of runs that never started where they were, and ends the process
// in order.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2efix.h"

namespace {

using e2e::Launcher;

constexpr int kFirst = 4, kWhilePaused = 3, kAtStop = 6;

// An input's first line is how many seconds its run takes (the delay
// script sleeps that long between reading and writing).
std::string Content(int i, const char* seconds = "0.2") {
  return std::string(seconds) + "\nslow input " + std::to_string(i) + "\n" + std::string(i * 37 % 500, 's') + "\n";
}

const char kDelayScript[] =
    "sleep \"${1%%[!0-9.]*}\"\n"
    "echo ok\n";

class Control : public vesptest::VespTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(l.MakeDirs({"in", "out"}));
    ASSERT_TRUE(l.WriteConfig("LauncherLog = CSEWH\nMaxThreads = 8\nWatchMaxThreads = 2\nInitPendingIdleMS = 1\n"));
    ASSERT_TRUE(l.MakeDirs({"maps"}));
    ASSERT_TRUE(vesptest::writeFile(l.homePath("maps/delay.sh"), kDelayScript));
    ASSERT_TRUE(l.WriteMap("slow.vmc", e2e::CopyMap("exit 1 \"sh " + l.homePath("maps/delay.sh") +
                                                    "\" - input data as result\n")));
    std::string error;
    ASSERT_TRUE(l.WriteSystem("slow.vsl",
                              "section 25 \"Control\"\n"
                              "watch\n  component \"Slow\"\n  map maps/slow.vmc\n  priority 3\n  opt.workfilemode 2\n"
                              "input\n  type 0\n  name ../in/*\n  trigger 1\n  action 1\n  scope 1\n"
                              "output\n  type 0\n  name ../out/*\n  scope 1\n",
                              &error))
        << error;
    ASSERT_TRUE(l.Start());
    ASSERT_TRUE(l.WaitRunning()) << l.Messages();
  }

  // Inputs from to to, the first `slow` of them with runs of 5 seconds (the
  // main thread looks at a pause request every 3 seconds).
  void Deliver(int from, int to, int slow = 0) {
    for (int i = from; i < to; ++i) {
      contents_[i] = Content(i, i - from < slow ? "5" : "0.2");
      ASSERT_TRUE(e2e::Deliver(in, "f" + std::to_string(i), contents_[i]));
    }
  }
  bool Copied(int i) const { return vesptest::readFile(out + "/f" + std::to_string(i)) == contents_.at(i); }
  bool Waiting(int i) const { return vesptest::fileExists(in + "/f" + std::to_string(i)); }

  std::map<int, std::string> contents_;
  Launcher l{env};
  const std::string in = env.homePath("in"), out = env.homePath("out");
};

TEST_F(Control, PauseAndResumeWithRunsInFlightThenStopWithRunsInFlight) {
  // Pause while the first two runs are in flight (two at a time; the two
  // behind them wait): the launcher is pausing until they end, then paused
  // with nothing running.
  Deliver(0, kFirst, 2);
  ASSERT_TRUE(e2e::WaitUntil([&] { return l.StatusWord(e2e::kWordMapsRunning, 0) == 2; }, 10000));
  uint32_t reply = 0;
  ASSERT_TRUE(l.Control(e2e::kControlPause, &reply));
  EXPECT_EQ(e2e::kControlPause, reply);
  e2e::StatusWords words;
  EXPECT_TRUE(e2e::WaitUntil([&] { return l.Status(&words) && words[e2e::kWordState] == e2e::kStatePausing; }, 4000));
  EXPECT_GE(words[e2e::kWordMapsRunning], 1u);
  ASSERT_TRUE(l.WaitState(e2e::kStatePaused));
  ASSERT_TRUE(l.Control(e2e::kControlState, &reply));
  EXPECT_EQ(e2e::kStatePaused, reply);
  ASSERT_TRUE(l.Status(&words));
  EXPECT_EQ(0u, words[e2e::kWordMapsRunning]);
  const uint32_t started = words[e2e::kWordMapsStarted];
  // Every run that had started finished whole; the others wait.
  int done = 0;
  for (int i = 0; i < kFirst; ++i) {
    EXPECT_NE(Copied(i), Waiting(i)) << "input " << i;
    done += Copied(i) ? 1 : 0;
  }
  EXPECT_EQ(started, static_cast<uint32_t>(done));
  EXPECT_EQ(static_cast<size_t>(done), e2e::Names(out, true).size()) << "nothing but committed outputs";

  // Arrivals while paused start nothing.
  Deliver(kFirst, kFirst + kWhilePaused);
  usleep(1500 * 1000);
  ASSERT_TRUE(l.Status(&words));
  EXPECT_EQ(started, words[e2e::kWordMapsStarted]);
  EXPECT_EQ(e2e::kStatePaused, words[e2e::kWordState]);

  // The resume: everything waiting, and what came during the pause, runs.
  ASSERT_TRUE(l.Control(e2e::kControlResume, &reply));
  EXPECT_EQ(e2e::kControlResume, reply);
  EXPECT_TRUE(l.WaitRunning());
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        for (int i = 0; i < kFirst + kWhilePaused; ++i)
          if (!Copied(i) || Waiting(i)) return false;
        return true;
      },
      30000));

  // The stop while two runs are in flight and four wait behind them: the
  // runs in flight end and commit, the queued ones are given up with their
  // inputs left waiting, and the process ends with code 0.
  const int base = kFirst + kWhilePaused;
  Deliver(base, base + kAtStop, 2);
  ASSERT_TRUE(e2e::WaitUntil([&] { return l.StatusWord(e2e::kWordMapsRunning, 0) == 2; }, 10000));
  ASSERT_TRUE(l.Control(e2e::kControlStop, &reply));
  EXPECT_EQ(e2e::kControlStop, reply);
  const vesptest::ChildResult end = l.Wait(40);
  EXPECT_TRUE(end.exited && end.code == 0) << end.code << " " << end.signal << (end.timedOut ? " timed out" : "");
  int waiting = 0;
  for (int i = base; i < base + kAtStop; ++i) {
    EXPECT_NE(Copied(i), Waiting(i)) << "input " << i;
    waiting += Waiting(i) ? 1 : 0;
  }
  EXPECT_EQ(kAtStop - 2, waiting);
  EXPECT_EQ(static_cast<size_t>(base + kAtStop - waiting), e2e::Names(out, true).size())
      << "nothing but committed outputs";
  EXPECT_EQ(std::string("0", 2), vesptest::readFile(l.homePath(".launcherExitStatus")));
  const std::string report = vesptest::readFile(l.homePath("launcher.txt"));
  EXPECT_NE(std::string::npos, report.find("EXIT STATISTICS\n")) << report;
  EXPECT_EQ(std::string::npos, report.find("MAP ERROR")) << report;
  EXPECT_EQ(0, l.CountLog("LN4103"));
}

}  // namespace

// The launcher end to end on one home with four watches, driven only from
// outside: two inputs collected per run by their wildcard and an input
// time-out, a watch on a time schedule, a watch that runs one map at a time
// under a burst, and a map that fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2efix.h"

namespace {

using e2e::Launcher;

// Two inputs of one run, joined by the text their wildcard matched.
const char kPairMap[] =
    "VSPEXEC.MAP 1\n"
    "input  a 0 \"x.a\"\n"
    "input  b 0 \"x.b\"\n"
    "output out 0 \"x.txt\"\n"
    "script\n"
    "open a card 1\n"
    "open b card 2\n"
    "open out card 3\n"
    "read a all as da\n"
    "read b all as db\n"
    "write out da\n"
    "write out db\n"
    "endcard a auto\n"
    "endcard b auto\n"
    "endcard out auto\n"
    "close a\n"
    "close b\n"
    "close out\n"
    "endburst 0\n";

// One line appended per scheduled run.
const char kTickMap[] =
    "VSPEXEC.MAP 1\n"
    "output out 0 \"tick.txt\"\n"
    "script\n"
    "open out card 1\n"
    "write out \"tick\\n\"\n"
    "endcard out auto\n"
    "close out\n"
    "endburst 0\n";

// A copy that marks the time it runs: the program exit makes a folder
// that must not exist yet (another run of the watch would hold it) and
// notes an overlap when it does.
std::string SingleMap(const std::string& script) {
  return e2e::CopyMap("exit 1 \"sh " + script + "\" - as result\n");
}

const char kBusyScript[] =
    "d=$(dirname \"$0\")\n"
    "mkdir \"$d/busy\" 2>/dev/null || echo overlap >> \"$d/overlaps\"\n"
    "sleep 0.05\n"
    "rmdir \"$d/busy\"\n"
    "echo ok\n";

// A watch of file triggers whose inputs are deleted once consumed; with
// `rollback` a failed run keeps its inputs and leaves its outputs as they
// were.
std::string FileWatch(const std::string& component, const std::string& map, const std::string& extra,
                      const std::vector<std::string>& inputs, const std::string& output, bool rollback = false) {
  const std::string card = rollback ? "  scope 1\n  rollback 1\n" : "  scope 1\n";
  std::string d = "watch\n  component \"" + component + "\"\n  map maps/" + map +
                  "\n  priority 3\n  opt.workfilemode 2\n" + extra;
  for (const std::string& in : inputs) d += "input\n  type 0\n  name " + in + "\n  trigger 1\n  action 1\n" + card;
  d += "output\n  type 0\n  name " + output + "\n" + card;
  return d;
}

class Watches : public vesptest::VespTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(l.MakeDirs({"in", "in/pair", "in/single", "in/fail", "out", "out/pair", "out/clock", "out/single",
                            "out/fail"}));
    ASSERT_TRUE(l.WriteConfig("LauncherLog = CSEWH\nMaxThreads = 8\nWatchMaxThreads = 4\nInitPendingIdleMS = 1\n"));
    ASSERT_TRUE(l.WriteMap("pair.vmc", kPairMap));
    ASSERT_TRUE(l.WriteMap("tick.vmc", kTickMap));
    ASSERT_TRUE(vesptest::writeFile(l.homePath("maps/busy.sh"), kBusyScript));
    ASSERT_TRUE(l.WriteMap("single.vmc", SingleMap(l.homePath("maps/busy.sh"))));
    // Writes its output, then fails: the output is rolled back.
    ASSERT_TRUE(l.WriteMap("fail.vmc", e2e::CopyMap("", "return 12\n")));
    std::string error;
    const std::string system =
        "section 25 \"Watches\"\n" +
        // Watch 0: both inputs of a run, matched by name; a run whose
        // second input does not come within 2 seconds starts without it.
        FileWatch("Pair", "pair.vmc", "  timeoutcount 2\n  timeoutunit 2\n", {"../in/pair/*.a", "../in/pair/*.b"},
                  "../out/pair/*.txt") +
        // Watch 1: every second, one line appended to its output.
        "watch\n  component \"Clock\"\n  map maps/tick.vmc\n  priority 3\n  opt.workfilemode 2\n"
        "  time.on 1\n  time.interval 1\n  time.unit 4\n"
        "output\n  type 0\n  name ../out/clock/tick.txt\n  append 1\n  scope 1\n" +
        // Watch 2: one run at a time.
        FileWatch("Single", "single.vmc", "  maxruns 1\n", {"../in/single/*"}, "../out/single/*") +
        // Watch 3: a map that fails.
        FileWatch("Fail", "fail.vmc", "", {"../in/fail/*"}, "../out/fail/*", true);
    ASSERT_TRUE(l.WriteSystem("watches.vsl", system, &error)) << error;
    ASSERT_TRUE(l.Start());
    ASSERT_TRUE(l.WaitRunning()) << l.Messages();
  }

  Launcher l{env};
};

TEST_F(Watches, CollectScheduleOneAtATimeAndFailure) {
  const std::string in = l.homePath("in"), out = l.homePath("out");
  // A burst for the one-at-a-time watch, pairs in either order, one lone
  // first input, and two inputs of the failing map.
  constexpr int kSingles = 12;
  for (int i = 0; i < kSingles; ++i)
    ASSERT_TRUE(e2e::Deliver(in + "/single", "s" + std::to_string(i), "single " + std::to_string(i) + "\n"));
  ASSERT_TRUE(e2e::Deliver(in + "/pair", "p1.a", "first of p1\n"));
  ASSERT_TRUE(e2e::Deliver(in + "/pair", "p2.b", "second of p2\n"));
  ASSERT_TRUE(e2e::Deliver(in + "/pair", "p1.b", "second of p1\n"));
  ASSERT_TRUE(e2e::Deliver(in + "/pair", "p2.a", "first of p2\n"));
  ASSERT_TRUE(e2e::Deliver(in + "/pair", "lone.a", "nobody's pair\n"));
  ASSERT_TRUE(e2e::Deliver(in + "/fail", "f1", "doomed 1\n"));
  ASSERT_TRUE(e2e::Deliver(in + "/fail", "f2", "doomed 2\n"));

  // The pairs: one output each with both inputs in card order, both inputs
  // consumed.
  EXPECT_TRUE(e2e::WaitUntil([&] { return vesptest::readFile(out + "/pair/p2.txt") == "first of p2\nsecond of p2\n"; },
                             20000));
  EXPECT_EQ("first of p1\nsecond of p1\n", vesptest::readFile(out + "/pair/p1.txt"));
  // The lone input waits its 2 seconds; then its run starts without the
  // second input (named "(expired)") and fails to open it; without rollback
  // its input is consumed all the same.
  EXPECT_TRUE(e2e::WaitUntil([&] { return l.CountLog("LN4103") >= 3; }, 20000)) << l.Messages();
  const std::string report = vesptest::readFile(l.homePath("launcher.txt"));
  EXPECT_EQ(1, e2e::CountLines(report, "Input 2 (File):\t(expired)")) << report;
  EXPECT_FALSE(vesptest::fileExists(out + "/pair/lone.txt"));
  EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::Names(in + "/pair").empty(); }, 5000)) << e2e::Names(in + "/pair")[0];

  // The burst of the one-at-a-time watch: every file copied and consumed,
  // and no two of its runs overlapped.
  EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::Names(out + "/single").size() == kSingles; }, 30000))
      << e2e::Names(out + "/single").size();
  for (int i = 0; i < kSingles; ++i)
    EXPECT_EQ("single " + std::to_string(i) + "\n", vesptest::readFile(out + "/single/s" + std::to_string(i)));
  EXPECT_TRUE(e2e::Names(in + "/single").empty());
  EXPECT_FALSE(vesptest::fileExists(l.homePath("maps/overlaps")));

  // The failing map: nothing of its output is left (no target, no shadow),
  // its inputs stay, the report holds an error entry for each run.
  EXPECT_TRUE(e2e::Names(out + "/fail", true).empty()) << e2e::Names(out + "/fail", true).front();
  EXPECT_EQ((std::vector<std::string>{"f1", "f2"}), e2e::Names(in + "/fail"));
  EXPECT_EQ(3, e2e::CountLines(report, "MAP ERROR")) << report;
  EXPECT_EQ(3, e2e::CountLines(report, "Return code:\t\t12 ")) << report;
  EXPECT_EQ(2, e2e::CountLines(report, "/out/fail/f")) << report;

  // The schedule: a line a second, each appended whole.
  EXPECT_TRUE(e2e::WaitUntil([&] { return vesptest::readFile(out + "/clock/tick.txt").size() >= 3 * 5; }, 10000));
  const std::string ticks = vesptest::readFile(out + "/clock/tick.txt");
  EXPECT_EQ(ticks.size() / 5, static_cast<size_t>(e2e::CountLines(ticks, "tick"))) << ticks;
  EXPECT_EQ(0u, ticks.size() % 5) << ticks;

  // The status counters: three failed runs; every run started is counted.
  e2e::StatusWords words;
  ASSERT_TRUE(l.Status(&words));
  EXPECT_EQ(3u, words[e2e::kWordMapsFailed]);
  EXPECT_EQ(4u, words[e2e::kWordWatches]);
  EXPECT_GE(words[e2e::kWordMapsStarted], 2u + kSingles + 3u + 3u);
  EXPECT_EQ(e2e::kStateRunning, words[e2e::kWordState]);
  l.Kill();
}

}  // namespace

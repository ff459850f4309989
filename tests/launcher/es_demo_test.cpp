// The demo end to end: the launcher started on a private home with the
// demo's system copies every file dropped into its input folder to its
// output folder, consumes the input and stops in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/e2efix.h"
#include "vesptest.h"

namespace {

constexpr int kFiles = 200;

std::string Content(int i) { return "demo file " + std::to_string(i) + "\n" + std::string(i % 97, 'x') + "\n"; }

bool Copy(const std::string& from, const std::string& to) {
  std::string data = vesptest::readFile(from);
  return !data.empty() && vesptest::writeFile(to, data);
}

// Every input gone and every output committed with its content.
bool AllCopied(const std::string& home) {
  if (!vesptest::dirEntries(home + "/input").empty()) return false;
  if (vesptest::dirEntries(home + "/output").size() != static_cast<size_t>(kFiles)) return false;
  for (int i = 0; i < kFiles; ++i)
    if (vesptest::readFile(home + "/output/f" + std::to_string(i) + ".txt") != Content(i)) return false;
  return true;
}

TEST(Demo, FilesDroppedIntoTheInputAreCopiedAndConsumed) {
  vesptest::TempEnv env;
  const std::string home = env.homeDir();
  for (const char* dir : {"config", "systems", "maps", "input", "output"})
    ASSERT_EQ(0, mkdir((home + "/" + dir).c_str(), 0755)) << dir;
  const std::string demo = std::string(VESP_SOURCE_DIR) + "/demo";
  ASSERT_TRUE(Copy(demo + "/config/vrn.ini", home + "/config/vrn.ini"));
  ASSERT_TRUE(Copy(demo + "/maps/copy.vmc", home + "/maps/copy.vmc"));
  ASSERT_TRUE(Copy(VESP_DEMO_VSL, home + "/systems/demo.vsl"));
  const std::string messages = env.tmpPath("messages.log");

  e2e::Launcher launcher(env);
  ASSERT_TRUE(launcher.Start());
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(vesptest::writeFile(home + "/input/f" + std::to_string(i) + ".txt", Content(i)));

  bool copied = false;
  for (int k = 0; k < 600 && !copied; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    copied = AllCopied(home);
  }
  vesptest::ChildResult end = launcher.Stop(60);
  EXPECT_TRUE(copied) << vesptest::dirEntries(home + "/input").size() << " inputs left, "
                      << vesptest::dirEntries(home + "/output").size() << " outputs";
  EXPECT_TRUE(end.exited && !end.timedOut) << "launcher did not stop in order";
  // No shadow, backup or temporary file is left beside the outputs.
  EXPECT_EQ(static_cast<size_t>(kFiles), vesptest::dirEntries(home + "/output", true).size());
  EXPECT_TRUE(vesptest::dirEntries(home + "/input", true).empty());
  // The numbered log shows every run, none failed.
  std::string log = vesptest::readFile(messages);
  const size_t runs = vesptest::countOf(log, "LN2122");
  EXPECT_EQ(static_cast<size_t>(kFiles), runs);
  EXPECT_EQ(std::string::npos, log.find("LN4103"));
  // The report shows the configuration, a successful start-up, no failed
  // run and the exit statistics with every run counted.
  const std::string report = vesptest::readFile(home + "/launcher.txt");
  for (const std::string& line : {std::string("CONFIGURATION\n\n"), std::string("START-UP\n\nState:\t\t\tStarted\n"),
                                  std::string("EXIT STATISTICS\n\n"), "Maps started:\t\t" + std::to_string(kFiles) + "\n"})
    EXPECT_NE(std::string::npos, report.find(line)) << line << report;
  EXPECT_EQ(std::string::npos, report.find("MAP ERROR"));
}

}  // namespace

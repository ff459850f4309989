// A queue watch end to end: the launcher, started on a private home, listens
// to a queue card; every message another process commits triggers one run
// of the watch's map, whose get reads exactly that message by its id (and
// not the messages before it in the queue).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "../../launcher/e2e/e2efix.h"
#include "../../platform/oci/ocifixture.h"
#include "vesptest.h"
#include "vslwrite.h"

namespace {

constexpr int kMessages = 20;
// The correlation "ORD-<n>" names each message's output file through the
// card's -CID pattern.
const char kQueueCard[] = "-US app -PW secret -C demo -Q ORDERS -CID ORD-*";

// The number keeps each text distinct, and i % 7 appends zero to six letters so that lengths
// differ too: Message(0) ends in a blank, Message(8) is "message 8 q". The writer's input and the
// final check both call this, so they cannot drift apart.
std::string Message(int i) { return "message " + std::to_string(i) + " " + std::string(i % 7, 'q'); }

bool AllWritten(const std::string& output) {
  // The count must match exactly, so a surplus file, such as one from a noise message, fails just
  // as a missing one does.
  if (vesptest::dirEntries(output).size() != static_cast<size_t>(kMessages)) return false;
  // Files are looked up by name, so the order in which the runs finish does not matter. A file
  // still being written compares unequal and the caller simply polls again.
  for (int i = 0; i < kMessages; ++i)
    if (vesptest::readFile(output + "/" + std::to_string(i) + ".txt") != Message(i)) return false;
  return true;
}

TEST(KaqLauncher, EveryCommittedMessageRunsTheWatchAndItsOutputHoldsThatMessage) {
  vesptest::TempEnv env;
  const std::string home = env.homeDir();
  for (const char* dir : {"config", "systems", "maps", "output"})
    ASSERT_EQ(0, mkdir((home + "/" + dir).c_str(), 0755)) << dir;
  ocitest::makeDemoDatabase();
  ASSERT_TRUE(vesptest::writeFile(home + "/config/vrn.ini",
                                  "[Launcher]\nLogInfo = 1\nLogWarning = 1\nLogError = 1\nLogFatal = 1\n"
                                  "MaxThreads = 4\nWatchMaxThreads = 2\nTriggerTime = 1\nInitPendingIdleMS = 10\n"));
  // The get map copies card 1, the queue, to card 2, a file. Its input is the same kQueueCard text
  // that the watch below listens on, so trigger and get agree on queue and pattern.
  ASSERT_TRUE(vesptest::writeFile(home + "/maps/get.vmc", std::string("VSPEXEC.MAP 1\n"
                                                                      "input  in  140 \"") +
                                                              kQueueCard +
                                                              "\"\n"
                                                              "output out 0 \"out.txt\"\n"
                                                              "script\n"
                                                              "open in card 1\n"
                                                              "create out card 2\n"
                                                              "read in all\n"
                                                              "write out data\n"
                                                              "endcard in auto\n"
                                                              "endcard out auto\n"
                                                              "close in\n"
                                                              "close out\n"
                                                              "endburst 0\n"));
  std::string error;
  // The star in the output name stands for what the star in -CID matched: correlation ORD-7 must
  // end up in output/7.txt, the name AllWritten looks for.
  ASSERT_TRUE(vslwrite::WriteFile(std::string("section 25 \"Queue\"\n"
                                              "watch\n  component \"Orders\"\n  map maps/get.vmc\n  priority 3\n"
                                              "  pendinghigh 100\n  pendinglow 10\n  opt.workfilemode 2\n"
                                              "input\n  type 140\n  name ") +
                                      kQueueCard +
                                      "\n  trigger 1\n  action 1\n  scope 1\n"
                                      "output\n  type 0\n  name ../output/*.txt\n  scope 1\n",
                                  home + "/systems/queue.vsl", &error))
      << error;
  {
    // Messages the pattern does not admit come first in the queue: they are
    // no arrivals, and a triggered get that did not ask for its message by
    // id would read them.
    ocitest::Session s;
    ASSERT_EQ(s.open(), OCI_SUCCESS);
    ocitest::Props other;
    other.correlation = "NOISE";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ocitest::enqueueRaw(s, "ORDERS", "noise", other), OCI_SUCCESS);
    // Without this commit the noise would stay invisible to other sessions, and the test could not
    // tell a get by id from one that takes the first message.
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
  }
  const std::string messages = env.tmpPath("messages.log");

  e2e::Launcher launcher(env);
  ASSERT_TRUE(launcher.Start());
  std::string lines;
  for (int i = 0; i < kMessages; ++i) lines += "ORD-" + std::to_string(i) + "\t" + Message(i) + "\n";
  const std::string writes = env.tmpPath("writes.txt");
  ASSERT_TRUE(vesptest::writeFile(writes, lines));
  const pid_t writer = vesptest::startChild([&] {
    // execl returns only when it fails; the 127 that follows then differs from the 0 expected of
    // the writer.
    execl(VESP_OCIENQ_PROGRAM, VESP_OCIENQ_PROGRAM, "ORDERS", writes.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_GT(writer, 0);
  // Not an ASSERT, so that a failed writer still lets the test reach the launcher's stop and its
  // log.
  EXPECT_EQ(vesptest::waitChild(writer, 60).code, 0);

  const std::string output = home + "/output";
  bool written = false;
  // Polls up to 600 times at 100 ms, about 60 seconds, and leaves as soon as all files are right.
  for (int k = 0; k < 600 && !written; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    written = AllWritten(output);
  }
  vesptest::ChildResult end = launcher.Stop(60);
  EXPECT_TRUE(written) << vesptest::dirEntries(output).size() << " outputs\n" << vesptest::readFile(messages);
  EXPECT_TRUE(end.exited && !end.timedOut) << "launcher did not stop in order";
  // Read again after the stop, so that the count below covers the whole run.
  const std::string log = vesptest::readFile(messages);
  const size_t runs = vesptest::countOf(log, "LN2122");
  // The files alone could hide a message that was run twice, since both runs would use the same
  // file name; the exact count in the log shows it.
  EXPECT_EQ(static_cast<size_t>(kMessages), runs);
  EXPECT_EQ(std::string::npos, log.find("LN4103"));
}

}  // namespace

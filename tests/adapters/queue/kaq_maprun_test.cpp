// Whole maps of the engine stand-in run through the map-run driver's RUN
// entry with queue cards: one reads a queue message by message into a file,
// one writes a file into a queue; each is committed or rolled back with its
// run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../platform/oci/ocifixture.h"
#include "maprun.h"
#include "runvespex.h"
#include "vesptest.h"

namespace {

const char kCard[] = "\"-US app -PW secret -C demo -Q ORDERS\"";

class KaqMapRun : public vesptest::VespTest {
protected:
  void SetUp() override {
    ocitest::makeDemoDatabase();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home_ = cwd;
    dir_ = env.tmpPath("maps");
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(home_.c_str()), 0); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Runs the map through the RUN entry: its return code.
  int run(const std::string& name, const std::string& text) {
    EXPECT_TRUE(vesptest::writeFile(path(name), text));
    RunParmBlock block;
    std::memset(&block, 0, sizeof block);
    block.dwSize = sizeof block;
    std::string command = path(name);
    block.pInput = command.data();
    block.dwInputLen = static_cast<uint32_t>(command.size() + 1);
    const int code = RunMap(&block);
    message_.assign(block.szMessage, strnlen(block.szMessage, sizeof block.szMessage));
    free(block.pOutput);
    return code;
  }
  // Writes the file into the queue (output card 2) and ends with code.
  int fileToQueue(const std::string& data, int code) {
    EXPECT_TRUE(vesptest::writeFile(path("in.txt"), data));
    return run("put.vmc", "VSPEXEC.MAP 1\n"
                          "input  in  0 \"" +
                              path("in.txt") +
                              "\"\n"
                              "output out 140 " +
                              kCard +
                              " rollback=1\n"
                              "script\n"
                              "open in card 1\n"
                              "create out card 2\n"
                              "read in all\n"
                              "write out data\n"
                              "endcard in auto\n"
                              "endcard out auto\n"
                              "close in\n"
                              "close out\n"
                              "endburst 0\n"
                              "return " +
                              std::to_string(code) + "\n");
  }
  // Reads the queue into the file with action 2 (remove): one message per
  // burst, or with map scope the first message alone.
  int queueToFile(bool bursts, int code) {
    const std::string body = "read in all\n"
                             "write out data\n"
                             "write out \"|\"\n"
                             "endcard out auto\n";
    return run("get.vmc", "VSPEXEC.MAP 1\n"
                          "input  in  140 " +
                              std::string(kCard) + (bursts ? " scope=2 fetch=1" : "") +
                              " rollback=1 action=2\n"
                              "output out 0 \"" +
                              path("out.txt") +
                              "\"\n"
                              "script\n"
                              "open in card 1\n"
                              "create out card 2\n" +
                              (bursts ? "repeat in max 10\n" + body +
                                            "endcard in auto burst 1\nendburst 0\nend\n"
                                      : body + "endcard in auto\nendburst 0\n") +
                              "close in\n"
                              "close out\n"
                              "return " +
                              std::to_string(code) + "\n");
  }
  std::string output() const { return vesptest::readFile(path("out.txt")); }

  std::string home_, dir_, message_;
};

} // namespace

TEST_F(KaqMapRun, FilesGoIntoTheQueueAndComeOutInOrder) {
  ASSERT_EQ(fileToQueue("first", 0), 0) << message_;
  ASSERT_EQ(fileToQueue("second", 0), 0) << message_;
  // A run that fails rolls its message back.
  EXPECT_EQ(fileToQueue("never", 12), 12);

  // Removed by a run that fails: rolled back, the message stays.
  EXPECT_EQ(queueToFile(false, 12), 12);
  EXPECT_EQ(queueToFile(false, 0), 0) << message_;
  EXPECT_EQ(output(), "first|");
  // One message per burst, each burst committed, then a burst that finds none.
  ASSERT_EQ(fileToQueue("third", 0), 0) << message_;
  EXPECT_EQ(queueToFile(true, 0), 0) << message_;
  EXPECT_EQ(output(), "second|third||");
  EXPECT_EQ(queueToFile(true, 0), 0) << message_;
  EXPECT_EQ(output(), "|");
}

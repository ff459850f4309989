// The queue-admin tool: users, types, queue tables, queues and subscribers
// made from the command line are what the client library then serves.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "ocifixture.h"

using namespace ocitest;

namespace {

// The tool beside this test program's build tree.
std::string aqadmin() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "aqadmin";
  self[n] = 0;
  std::string dir(self);
  dir.erase(dir.rfind('/'));            // tests/
  dir.erase(dir.rfind('/') + 1);        // the build tree
  return dir + "platform/oci/aqadmin";
}

// Runs the tool with the arguments and the text on its standard input; its exit code.
int run(const std::string& args, const std::string& input = std::string()) {
  std::string command = aqadmin() + " " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "w");
  if (!p) return -1;
  if (!input.empty()) std::fputs(input.c_str(), p);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(AqAdmin, MakesWhatTheClientServes) {
  vesptest::TempEnv env;
  ociTestReset();
  const std::string db = "--db " + env.tmpPath("shop.db");
  struct Step {
    std::string args, input;
    int exit;
  } steps[] = {
      {db + " user bob", "Pass Word\n", 0},
      {"shop user alice --dba", "x\n", 0},  // in the home directory, named by the connect string
      {db + " type BOB.ITEM_T ID:NUMBER NAME:VARCHAR2", "", 0},
      {db + " queue-table BOB.ITEMS_QT --type BOB.ITEM_T", "", 0},
      {db + " queue-table BOB.RAW_QT --multiple --priority", "", 0},
      {db + " queue BOB.ITEMS BOB.ITEMS_QT", "", 0},
      {db + " queue BOB.FANOUT BOB.RAW_QT", "", 0},
      {db + " subscriber BOB.FANOUT shop1", "", 0},
      {db + " queue BOB.ITEMS BOB.ITEMS_QT", "", 1},      // exists already
      {db + " queue BOB.X ALICE.RAW_QT", "", 1},          // owners differ
      {db + " subscriber BOB.ITEMS shop1", "", 1},        // not multi-consumer
      {db + " type BOB.BAD_T ID:INTEGER", "", 1},         // no such kind
      {db + " queue-table ITEMS_QT", "", 1},              // no owner
      {db + " user carol", "", 1},                        // no password given
      {"../up user x", "x\n", 1},                         // names no database
      {db + " frobnicate", "", 2},
      {"", "", 2},
  };
  for (const Step& s : steps) EXPECT_EQ(run(s.args, s.input), s.exit) << s.args;

  char* shop = ociDatabasePath("shop");
  EXPECT_TRUE(vesptest::fileExists(shop));
  std::free(shop);
  ASSERT_EQ(setenv("VRN_OCI_DATA", env.tmpDir().c_str(), 1), 0);  // the setting names the directory
  {
    Session s;
    ASSERT_EQ(s.open("shop", "BOB", "pass word"), OCI_SUCCESS) << s.ora();
    EXPECT_EQ(enqueueRaw(s, "FANOUT", "m", Props(), OCI_ENQ_IMMEDIATE), OCI_SUCCESS) << s.ora();
    Dequeuer d(s, OCI_DEQ_REMOVE, OCI_DEQ_IMMEDIATE, "SHOP1");
    EXPECT_EQ(d.all("FANOUT"), std::vector<std::string>{"m"});
    EXPECT_EQ(enqueueRaw(s, "ITEMS", "raw"), OCI_ERROR);
    EXPECT_EQ(s.ora(), 25215);
  }
  unsetenv("VRN_OCI_DATA");
}

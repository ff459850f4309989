// Map functions called by maps that the run loop runs through the engine
// stand-in: each map calls one function and writes its result to its
// output card; the directory store's kept resource is settled at the end of
// the map.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launchdouble.h"
#include "listrun.h"
#include "maprun.h"
#include "parsearg.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesprun.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

const std::string kLib = std::string(VESP_EXIT_FIXTURE_DIR) + "/libmapfnfix.so";

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class MapRun : public listrun::ListRun {
 protected:
  void SetUp() override
  {
    ListRun::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, init_kovaICU());
    store = env.tmpPath("store");
    ASSERT_EQ(0, mkdir(store.c_str(), 0700));
    launchdouble::Reset();
  }
  void TearDown() override
  {
    ListRun::TearDown();
    FreeLibExit();
    close_kovaICU();
  }

  // A map that runs the script lines, then writes the buffer `result` to
  // out.txt, and ends with code.
  void Map(const std::string& lines, int code = 0)
  {
    std::string text = "VSPEXEC.MAP 1\n"
                       "output out 0 \"out.txt\" rollback=1\n"
                       "script\n" +
                       Expand(lines) +
                       "create out card 1\n"
                       "write out result\n"
                       "endcard out auto\n"
                       "close out\n"
                       "endburst 0\n"
                       "return " +
                       std::to_string(code) + " \"ended\"\n";
    ASSERT_TRUE(vesptest::writeFile(dir + "/fn.vmc", text));
  }

  std::string Expand(std::string text) const
  {
    text = Replace(text, "@LIB@", kLib);
    text = Replace(text, "@STORE@", store);
    text = Replace(text, "@DIR@", dir);
    return text;
  }

  int16_t Run()
  {
    Parse(dir + "/fn.vmc");
    return RunAllMaps(&list);
  }

  std::string store;
};

struct RunCase {
  const char* name;
  const char* lines;  // @LIB@, @STORE@ and @DIR@ stand for the paths
  int16_t code;
  const char* out;    // out.txt after the run
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class MapRunCases : public MapRun, public ::testing::WithParamInterface<RunCase> {};

TEST_P(MapRunCases, FunctionResultReachesTheOutput)
{
  const RunCase& c = GetParam();
  ASSERT_TRUE(vesptest::writeFile(dir + "/in.txt", "plain input"));
  ASSERT_TRUE(vesptest::writeFile(dir + "/args.sh", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\"\n"));
  ASSERT_EQ(chmod((dir + "/args.sh").c_str(), 0700), 0);
  Map(c.lines);
  EXPECT_EQ(Run(), c.code);
  if (c.out != nullptr) {
    EXPECT_EQ(Read("out.txt"), Expand(c.out));
  }
  EXPECT_FALSE(vesptest::fileExists(dir + "/pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Functions, MapRunCases,
    ::testing::Values(
        RunCase{"LibraryExit", "exit 1 \"@LIB@\" \"ReverseInput\" input \"abc\" as result\n", 0, "cba"},
        RunCase{"ProgramExit", "exit 1 \"@DIR@/args.sh\" \"one\" input \"x'; touch @DIR@/pwned '\" as result\n", 0,
                "2|one|x'; touch @DIR@/pwned '|"},
        RunCase{"ProgramFileMode", "exit 1 \"cat\" \"FILE=\" input \"via a file\" as result\n", 0, "via a file"},
        RunCase{"PlainGetInTheMapDirectory", "exit 6 \"\" \"in.txt\" as result\n", 0, "plain input"},
        RunCase{"DdeFailsTheMap", "exit 2 \"server\" \"item\" as result\n", 30, nullptr},
        RunCase{"FailingProgramFailsTheMap", "exit 1 \"exit 3;\" \"\" as result\n", 30, nullptr}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST_F(MapRun, PlainPutReplacesTheFile)
{
  ASSERT_TRUE(vesptest::writeFile(dir + "/put.txt", "old"));
  Map("exit 7 \"\" \"put.txt\" input \"new content\" as result\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Read("put.txt"), "new content");
  EXPECT_EQ(vesptest::dirEntries(dir, false).size(), 3u);  // fn.vmc, put.txt, out.txt
}

TEST_F(MapRun, KeptGetIsCommittedWhenTheMapSucceeds)
{
  ASSERT_TRUE(vesptest::writeFile(store + "/a.msg", "message"));
  Map("exit 6 \"VDIR\" \"@STORE@\" as result\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Read("out.txt"), "message");
  // Taken for good: not even the adapter's hidden claim is left.
  ASSERT_TRUE(vesptest::fileExists(store));
  EXPECT_EQ(vesptest::dirEntries(store), std::vector<std::string>{});
}

TEST_F(MapRun, KeptGetIsRolledBackWhenTheMapFails)
{
  ASSERT_TRUE(vesptest::writeFile(store + "/a.msg", "message"));
  // The map fails before its burst ends: the end of the map settles the GET.
  Map("exit 6 \"VDIR\" \"@STORE@\" as result\nreturn 30 \"failed\"\n");
  EXPECT_EQ(Run(), 30);
  EXPECT_EQ(vesptest::readFile(store + "/a.msg"), "message");
  EXPECT_EQ(vesptest::dirEntries(store, false).size(), 1u);
}

}  // namespace

// The RUN map function: the child's path and command line, the records it
// hands the child, the failures before the child runs and the run itself.
#include "runexit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/enginealloc.h"
#include "platform/ezrobj.h"
#include "vesputil.h"
#include "launchdouble.h"
#include "launchsvc.h"
#include "listrun.h"
#include "mapset.h"
#include "parsearg.h"
#include "runmapcache.h"
#include "success.h"
#include "threadparam.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesprun.h"
#include "vesptest.h"

namespace {

// ---- The child's path ----

TEST(RunExitMapPath, TrimsJoinsAndAddsTheExtension)
{
  // Each row gives a name as a script would write it, the caller's map directory, and the full
  // path expected from the two. An absolute name ignores the directory.
  struct {
    const char* name;
    const char* dir;
    const char* path;
  } rows[] = {
      {"sub/child", "/maps", "/maps/sub/child.vmc"},
      {"  \tsub/child \r\n", "/maps", "/maps/sub/child.vmc"},
      {"child.map", "/maps", "/maps/child.map"},
      {"/abs/child", "/maps", "/abs/child.vmc"},
      {"/a.b/child", "/maps", "/a.b/child.vmc"},    // only the last component counts
      {"/abs/child.", "/maps", "/abs/child."},
      {"/x", "/maps", "/x"},                         // directly under "/": no extension
      {"my map", "/maps", "/maps/my map.vmc"},       // inner blanks stay
      {"o'brien", "/maps", "/maps/o'brien.vmc"},
  };
  for (const auto& row : rows) {
    // Declared inside the loop, so a result left over from the previous row cannot satisfy the
    // comparison.
    char out[RUN_PATH_SIZE];
    ASSERT_EQ(RunExitMapPath(row.name, row.dir, out, sizeof out), 1) << row.name;
    EXPECT_STREQ(out, row.path) << row.name;
  }
}

TEST(RunExitMapPath, PathsThatDoNotFitAreRefused)
{
  char out[RUN_PATH_SIZE];
  // 6 + 249 = 255 characters, then ".vmc": 259 fit, one more does not.
  std::string name(249, 'c');
  ASSERT_EQ(RunExitMapPath(name.c_str(), "/maps", out, sizeof out), 1);
  EXPECT_EQ(strlen(out), 259u);
  // The result would now be 260 characters, which leaves no byte for the terminator.
  name += 'c';
  EXPECT_EQ(RunExitMapPath(name.c_str(), "/maps", out, sizeof out), 0);
  // The buffer still held the 259-character path of the call before, so an empty string shows that
  // a refusal clears it.
  EXPECT_STREQ(out, "");
  // A name directly under "/" gets no extension, so here the 260 characters of the name alone are
  // what overflow.
  std::string absolute = "/" + std::string(259, 'a');
  EXPECT_EQ(RunExitMapPath(absolute.c_str(), "/maps", out, sizeof out), 0);
  // A null name is refused as well, not joined to the directory as if it were empty.
  EXPECT_EQ(RunExitMapPath(nullptr, "/maps", out, sizeof out), 0);
}

// ---- The child's command line in the block's input ----

// A RUN block as the engine hands it: the options at offset 264, the
// length counting the 264 reserved bytes.
struct RunInput {
  // The spare zero bytes lie behind the counted input and are left out of dwInputLen. With "-X"
  // the buffer holds 264 + 2 + 257 = 523 bytes and the length says 266.
  explicit RunInput(const std::string& options, size_t spare = 257)
      : bytes(RUN_INPUT_RESERVED + options.size() + spare, '\0')
  {
    // A visible filler rather than zeros: any reserved byte that survives the rewrite shows up in
    // the command or in the check for trailing zeros.
    memset(bytes.data(), 'R', RUN_INPUT_RESERVED);
    memcpy(bytes.data() + RUN_INPUT_RESERVED, options.data(), options.size());
    memset(&block, 0, sizeof block);
    block.dwSize = RUNPARMBLOCK_SIZE;
    // Points into this object's own vector, so a copied RunInput would still refer to the buffer
    // of the original. The helpers take it by reference.
    block.pInput = bytes.data();
    block.dwInputLen = static_cast<uint32_t>(RUN_INPUT_RESERVED + options.size());
  }
  // Reads up to the first zero byte, so it also checks that the rewrite has put a terminator
  // behind the command.
  std::string command() const { return std::string(bytes.data()); }
  std::vector<char> bytes;
  RunParmBlock block;
};

TEST(RunExitCommand, PathAndBlankThenTheOptions)
{
  RunInput in("-OE1 -X");
  ASSERT_EQ(RunExitCommand(&in.block, "/maps/sub/child.vmc"), 1);
  EXPECT_EQ(in.command(), "/maps/sub/child.vmc -OE1 -X");
  // Nothing of the reserved bytes or the old options is left behind it.
  const size_t end = in.command().size();
  // The command is 19 + 1 + 7 = 27 characters long and the counted input 264 + 7 = 271 bytes, so
  // positions 27 to 270 must be zero.
  for (size_t i = end; i < in.block.dwInputLen; ++i) ASSERT_EQ(in.bytes[i], '\0') << i;
}

TEST(RunExitCommand, NoOptionsGivesThePathAndABlank)
{
  // With no spare the buffer is exactly the 264 reserved bytes, so path, blank and terminator must
  // all fit inside them.
  RunInput in("", 0);
  ASSERT_EQ(RunExitCommand(&in.block, "/maps/child.vmc"), 1);
  EXPECT_EQ(in.command(), "/maps/child.vmc ");
}

TEST(RunExitCommand, PathsWithBlanksOrQuotesAreQuotedAndReadBackWhole)
{
  // A blank, a tab or a quote in the path brings single quotes around the whole path, and quotes
  // inside it are doubled. That is why "end'" finishes with three quotes: two for the one in the
  // name and one that closes.
  struct {
    const char* path;
    const char* command;
  } rows[] = {
      {"/maps/my map.vmc", "'/maps/my map.vmc' -X"},
      {"/maps/o'brien.vmc", "'/maps/o''brien.vmc' -X"},
      {"/maps/tab\there.vmc", "'/maps/tab\there.vmc' -X"},
      // Data in a map name cannot add options or end the quote early.
      {"/maps/a' -OE1 'b.vmc", "'/maps/a'' -OE1 ''b.vmc' -X"},
      {"/maps/end'", "'/maps/end''' -X"},
  };
  for (const auto& row : rows) {
    RunInput in("-X");
    ASSERT_EQ(RunExitCommand(&in.block, row.path), 1) << row.path;
    EXPECT_EQ(in.command(), row.command);
    char token[PARSE_TOKEN_MAX + 1];
    char quote[2];
    // Kept in a named string because a rest that points into a temporary's text would dangle by
    // the time it is compared.
    const std::string command = in.command();
    // Reading the command back with the argument parser proves the quoting from the other side:
    // the token must be the original path with its quotes single again, and the options must
    // follow untouched.
    const char* rest = GetParseArgFile(command.c_str(), token, quote);
    EXPECT_STREQ(token, row.path);
    EXPECT_STREQ(quote, "'");
    EXPECT_STREQ(rest, " -X");
  }
}

TEST(RunExitCommand, ACommandThatDoesNotFitLeavesTheInputUntouched)
{
  // The path part (quotes and blank included) must leave room for the
  // terminator within the input: 263 bytes fit, 264 do not.
  const std::string fits = "/" + std::string(261, 'a');  // 262 + blank
  RunInput ok("-X");
  // The finished command is 263 + 2 = 265 characters, so with its terminator it fills the counted
  // 266 bytes exactly.
  ASSERT_EQ(RunExitCommand(&ok.block, fits.c_str()), 1);
  EXPECT_EQ(ok.command(), fits + " -X");

  const std::string quoted = "/" + std::string(258, 'a') + " ";  // 2 quotes + 260 + blank = 263
  RunInput ok2("-X");
  ASSERT_EQ(RunExitCommand(&ok2.block, quoted.c_str()), 1);
  EXPECT_EQ(ok2.command(), "'" + quoted + "' -X");

  // The raw path is just 131 characters long. It is refused because the doubled quotes count
  // towards the size, so a check on the raw length would let it through.
  const std::string quotes = "/" + std::string(130, '\'');  // 2 + 1 + 260 + 1 = 264
  RunInput bad("-X");
  // The whole buffer is compared afterwards, spare included, so the size has to be settled before
  // the first byte is written.
  const std::vector<char> before = bad.bytes;
  EXPECT_EQ(RunExitCommand(&bad.block, quotes.c_str()), 0);
  EXPECT_EQ(bad.bytes, before);

  // The same limit without quotes: 263 characters and the blank make 264.
  const std::string tooLong = "/" + std::string(262, 'a');
  RunInput bad2("-X");
  const std::vector<char> before2 = bad2.bytes;
  EXPECT_EQ(RunExitCommand(&bad2.block, tooLong.c_str()), 0);
  EXPECT_EQ(bad2.bytes, before2);
}

TEST(RunExitCommand, InputsShorterThanTheReservedBytesAreRefused)
{
  RunInput in("");
  // Lowers the count alone. The buffer is still large enough, so the refusal must come from
  // dwInputLen.
  in.block.dwInputLen = RUN_INPUT_RESERVED - 1;
  const std::vector<char> before = in.bytes;
  EXPECT_EQ(RunExitCommand(&in.block, "/m/c.vmc"), 0);
  EXPECT_EQ(in.bytes, before);
  // The opposite case: the length is sufficient but there is no buffer behind it.
  in.block.pInput = nullptr;
  in.block.dwInputLen = RUN_INPUT_RESERVED + 10;
  EXPECT_EQ(RunExitCommand(&in.block, "/m/c.vmc"), 0);
}

// ---- DoRunExit up to the child run ----

const char kChildMap[] =
    "VSPEXEC.MAP 1\n"
    "output out 0 \"child.out\"\n"
    "script\n"
    "return 0\n";

// A calling map bound to an I/O context, with its map directory.
class RunExitCaller : public vesptest::VespTest {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(1, init_kovaICU());
    dir = env.tmpPath("maps");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
    vector = InitVespIO();
    ASSERT_NE(vector, nullptr);
    context = vector->pContext;
    // Zeroed memory matters here: the sub-map array, its count and the map object start out empty,
    // and TearDown relies on that to know what there is to free.
    map = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
    list = static_cast<MapRunList*>(calloc(1, sizeof(MapRunList)));
    list->pMaps = map;
    list->wMapCount = 1;
    // In a plain run the list uses its own cleanup list. The launcher case further down points
    // this at the run's list instead.
    list->pCleanup = &list->localCleanup;
    map->pRunList = list;
    map->dwInstance = 41;
    snprintf(map->szMapDir, sizeof map->szMapDir, "%s", dir.c_str());
    // DoRunExit receives the I/O context and no map, so the caller, its directory and its list
    // have to be reachable from here.
    context->pRun = map;
    context->pRunList = list;
  }
  void TearDown() override
  {
    // The cards of the sub-maps are separate allocations and go before the array that points to
    // them. The array is still null when no child was loaded, hence the test in the loop
    // condition.
    for (uint32_t i = 0; map->pSubMaps && i < map->wSubMapCount; ++i) free(map->pSubMaps[i].pCards);
    free(map->pSubMaps);
    if (map->hMapObject) ezrObjectDestroy(map->hMapObject);
    free(map);
    free(list);
    FreeVespIO(&vector);
    close_kovaICU();
  }

  // Takes the expected text from DoReturnMsg itself, using a fresh block, so the tests compare
  // codes and messages without repeating any wording.
  std::string message(int32_t code)
  {
    RunParmBlock b;
    memset(&b, 0, sizeof b);
    b.nReturn = code;
    DoReturnMsg(&b, 0, "");
    return b.szMessage;
  }

  // Checks a failure before the child ran: the code, its message, the code
  // as the output text, result 0.
  void expectFailure(RunInput& in, int result, int32_t code)
  {
    // The DoRunExit call is written as the argument for result, so it has finished before this
    // body looks at the block, which is passed by reference.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(in.block.nReturn, code);
    EXPECT_EQ(std::string(in.block.szMessage), message(code));
    ASSERT_NE(in.block.pOutput, nullptr);
    // Built from pointer and length, so the output needs no terminator. For code 3 it is the
    // single character "3".
    EXPECT_EQ(std::string(static_cast<char*>(in.block.pOutput), in.block.dwOutputLen), std::to_string(code));
    // The output is a heap block that passes to the caller. The pointer is cleared so that nobody
    // follows it after the release.
    free(in.block.pOutput);
    in.block.pOutput = nullptr;
  }

  std::string dir;
  // The fixture owns vector, map and list. The context belongs to the vector and is not released
  // by itself.
  EngineIoVector* vector = nullptr;
  EngineIoContext* context = nullptr;
  MAPSTORUN* map = nullptr;
  MapRunList* list = nullptr;
};

TEST_F(RunExitCaller, AMissingChildGivesThreeWithTheOutputThree)
{
  // A level other than zero, so that a failed run which resets the level or forgets to step back
  // is noticed.
  list->localCleanup.wLevel = 4;
  RunInput in("-X");
  expectFailure(in, DoRunExit(context, "sub/child", "ignored", &in.block), 3);
  // The command has been rewritten although the child does not exist: the path is composed before
  // the file is looked for.
  EXPECT_EQ(in.command(), dir + "/sub/child.vmc -X");
  EXPECT_EQ(list->localCleanup.wLevel, 4);
  EXPECT_EQ(map->wSubMapCount, 0);
}

TEST_F(RunExitCaller, ANameThatDoesNotFitFailsLikeAMissingMap)
{
  // 300 characters exceed the path buffer whatever the directory, so the failure comes before the
  // input is rewritten and the bytes stay as they were.
  const std::string name(300, 'n');
  RunInput in("-X");
  const std::vector<char> before = in.bytes;
  expectFailure(in, DoRunExit(context, name.c_str(), nullptr, &in.block), 3);
  EXPECT_EQ(in.bytes, before);

  RunInput shortInput("");
  // Too short for the reserved bytes, so RunExitCommand refuses it. The caller sees the same code
  // 3 as for a missing map.
  shortInput.block.dwInputLen = 12;
  expectFailure(shortInput, DoRunExit(context, "child", nullptr, &shortInput.block), 3);
}

TEST_F(RunExitCaller, UnreadableCardInformationGivesTheEnginesError)
{
  // The file exists but is no map, which separates this case from the missing child: the code is 6
  // instead of 3.
  ASSERT_TRUE(vesptest::writeFile(dir + "/bad.vmc", "not a compiled map\n"));
  RunInput in("");
  expectFailure(in, DoRunExit(context, "bad", nullptr, &in.block), 6);
  EXPECT_EQ(map->wSubMapCount, 0);
}

// Kept in globals because the lookup is installed as a plain function pointer and cannot carry
// state of its own.
uint16_t gLookupError = 0;
int gLookups = 0;
// Stands in for the cache lookup and reports a failed load: no map, no cards and the error chosen
// by the test.
void* FailingLookup(const char*, uint16_t*, EXEOPTS*, CARDINFO** cards, uint32_t*, uint16_t* error)
{
  ++gLookups;
  *cards = nullptr;
  *error = gLookupError;
  return nullptr;
}

TEST_F(RunExitCaller, ACacheThatCannotLoadTheChildGivesItsError)
{
  // The child is a valid map on disk, so error 77 can come from nowhere but the lookup.
  ASSERT_TRUE(vesptest::writeFile(dir + "/child.vmc", kChildMap));
  gbUseRunMapCache = 1;
  lpfnRunMapTableFn = FailingLookup;
  gLookupError = 77;
  RunInput in("");
  expectFailure(in, DoRunExit(context, "child", nullptr, &in.block), 77);
  EXPECT_EQ(gLookups, 1);
  EXPECT_EQ(map->wSubMapCount, 0);
  // Both switches are process-wide. Left set, they would send later child runs through the failing
  // lookup.
  gbUseRunMapCache = 0;
  lpfnRunMapTableFn = nullptr;
}

TEST_F(RunExitCaller, TheCallersPropertiesAreKeptWithABound)
{
  CARDINFO card;
  memset(&card, 0, sizeof card);
  // The two properties live on the caller's map object, which the fixture does not create.
  // TearDown destroys it through hMapObject.
  ASSERT_EQ(ezrMapCreateAllObjects(&map->hMapObject, (dir + "/caller.vmc").c_str(), &map->exeOpts, &card, 1,
                                   nullptr, nullptr),
            EZR_OK);
  ASSERT_EQ(ezrPropertySetInteger(map->hMapObject, 169, 0, 7), EZR_OK);
  ASSERT_EQ(ezrPropertySetText(map->hMapObject, 168, 0, "a text of twenty-six chars"), EZR_OK);
  RunInput in("");
  expectFailure(in, DoRunExit(context, "missing", nullptr, &in.block), 3);
  EXPECT_EQ(map->dwRunPropNum, 7u);
  // 19 of the 26 characters are kept, followed by a terminator. Number and text are stored even
  // though the child is missing, so they are read before the run can fail.
  EXPECT_STREQ(map->szRunProp, "a text of twenty-si");
}

TEST_F(RunExitCaller, ALauncherRunGetsTheLogFunctionAndHandles)
{
  THREADPARAM run;
  memset(&run, 0, sizeof run);
  run.hpt = &run;  // overwritten with the process's handles
  run.hrm = &run;
  map->pThreadParam = &run;
  list->bRMMode = 1;
  RunInput in("");
  expectFailure(in, DoRunExit(context, "missing", nullptr, &in.block), 3);
  EXPECT_EQ(run.lpfnLogMsg, &QZLogMsg);
  EXPECT_NE(run.hpt, &run);
  EXPECT_NE(run.hrm, &run);
  // The flags are compared as a whole, so a missing bit fails the test as much as an extra one.
  // They are set although no child ran.
  EXPECT_EQ(in.block.bFlags, RUNFLAG_FROM_MAP | RUNFLAG_MAP_SET | RUNFLAG_LAUNCHER);
}

// ---- Whole runs: a map, its RUN child and the child's RUN grandchild ----

struct Observation {
  // State seen from inside a running map: the level of the top list, the working directory and the
  // number of children the top map has loaded.
  uint16_t level;
  std::string cwd;
  uint16_t subMaps;
};
// Filled in the order in which the observer exits run, which is how the tests tell parent, child
// and grandchild apart.
std::vector<Observation> gObserved;
DeferredCleanupList* gTopList = nullptr;
MAPSTORUN* gTopMap = nullptr;

}  // namespace

// Called by the observer exit of the fixture library from inside a map.
extern "C" void RunExitObserve(RunParmBlock*)
{
  // This function stands outside the unnamed namespace and has C linkage, so that the fixture
  // library can find it by its plain name.
  char cwd[4096];
  Observation o;
  // 0xFFFF marks a call made while no list was set, as no level expected here comes near it.
  o.level = gTopList != nullptr ? gTopList->wLevel : 0xFFFF;
  o.cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  o.subMaps = gTopMap != nullptr ? gTopMap->wSubMapCount : 0;
  gObserved.push_back(o);
}

namespace {

const std::string kObserver = std::string(VESP_EXIT_FIXTURE_DIR) + "/librunexitfix.so";

// One script line that calls the observer. Its result goes to a buffer of its own, so it does not
// disturb the buffers the tests write out.
std::string Observe() { return "exit 1 \"" + kObserver + "\" \"Observe\" as observed\n"; }

// A map with one output card that writes text (a quoted text or a buffer)
// and ends with code.
std::string Writer(const std::string& name, const std::string& before, const std::string& what, int code = 0)
{
  // The lines in before run ahead of the card, so what can name a buffer that an exit has just
  // filled. With rollback=1 the output is dropped when the map fails, even though the return comes
  // after endburst.
  return "VSPEXEC.MAP 1\n"
         "output out 0 \"" + name + "\" rollback=1\n"
         "script\n" + before +
         "create out card 1\n"
         "write out " + what + "\n"
         "endcard out auto\n"
         "close out\n"
         "endburst 0\n"
         "return " + std::to_string(code) + "\n";
}

class RunExitRun : public listrun::ListRun {
 protected:
  void SetUp() override
  {
    ListRun::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be asked
    // for here.
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, init_kovaICU());
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0777));
    gTopList = &list.localCleanup;
    // The observations are global and would otherwise carry over from the test before.
    gObserved.clear();
  }
  void TearDown() override
  {
    ListRun::TearDown();
    // Both pointers lead into objects of the fixture or of the test body, so they must not outlive
    // the test.
    gTopList = nullptr;
    gTopMap = nullptr;
    FreeLibExit();
    close_kovaICU();
  }

  void Map(const std::string& name, const std::string& text) { ASSERT_TRUE(vesptest::writeFile(Path(name), text)); }
  bool Exists(const std::string& name) { return vesptest::fileExists(Path(name)); }

  int16_t Run(const std::string& map)
  {
    Parse(dir + "/" + map);
    // Taken between parsing and running: the map array is there once the list is parsed, and the
    // observer needs the pointer during the run.
    gTopMap = list.wMapCount > 0 ? &list.pMaps[0] : nullptr;
    return RunAllMaps(&list);
  }
};

TEST_F(RunExitRun, ThreeLevelsCommitEveryOutput)
{
  // The parent observes after its child and the child observes before its own, so the records
  // arrive in the order child, grandchild, parent.
  Map("parent.vmc", Writer("parent.txt", "exit 3 \"sub/child\" - as result\n" + Observe(), "result"));
  Map("sub/child.vmc", Writer("child.txt", Observe() + "exit 3 \"grand\" - as result\n", "result"));
  Map("sub/grand.vmc", Writer("grand.txt", Observe(), "\"grand\""));

  EXPECT_EQ(0, Run("parent"));
  // The child asks for plain "grand" and gets the map in sub: a relative name is resolved against
  // the directory of the calling map, not of the top one.
  EXPECT_EQ(Read("sub/grand.txt"), "grand");
  EXPECT_EQ(Read("sub/child.txt"), "0");
  EXPECT_EQ(Read("parent.txt"), "0");

  // The child saw level 1, the grandchild level 2; back in the parent the
  // level is 0 again and the parent runs in its own directory.
  ASSERT_EQ(gObserved.size(), 3u);
  EXPECT_EQ(gObserved[0].level, 1);
  EXPECT_EQ(gObserved[0].cwd, dir + "/sub");
  EXPECT_EQ(gObserved[1].level, 2);
  EXPECT_EQ(gObserved[2].level, 0);
  EXPECT_EQ(gObserved[2].cwd, dir);
  EXPECT_EQ(list.localCleanup.wLevel, 0);
}

TEST_F(RunExitRun, AFailingChildRollsBackAndTheCallerGoesOn)
{
  Map("parent.vmc", Writer("parent.txt", "exit 3 \"bad\" - as result or continue\n", "result"));
  Map("bad.vmc", Writer("bad.txt", "", "\"never\"", 12));
  // An earlier output is put in place, so that the rollback has to preserve old content and not
  // merely avoid creating a file.
  ASSERT_TRUE(vesptest::writeFile(dir + "/bad.txt", "old"));

  EXPECT_EQ(0, Run("parent"));
  EXPECT_EQ(Read("bad.txt"), "old");
  // The child's code reaches the parent as text in the result buffer.
  EXPECT_EQ(Read("parent.txt"), "12");
}

TEST_F(RunExitRun, AFailingChildFailsTheCallerWithoutContinue)
{
  Map("parent.vmc", Writer("parent.txt", "exit 3 \"bad\" -\n", "\"after\""));
  Map("bad.vmc", Writer("bad.txt", "", "\"never\"", 12));

  // The parent fails with a code of its own, 30. The child's 12 is not passed up, and the outputs
  // of both maps are dropped.
  EXPECT_EQ(30, Run("parent"));
  EXPECT_FALSE(Exists("bad.txt"));
  EXPECT_FALSE(Exists("parent.txt"));
}

TEST_F(RunExitRun, AWarningChildCountsAsSuccess)
{
  // There is no "or continue" on this exit, so the parent can go on only if 14 does not count as a
  // failure. The child's output is committed too.
  Map("parent.vmc", Writer("parent.txt", "exit 3 \"warn\" - as result\n", "result"));
  Map("warn.vmc", Writer("warn.txt", "", "\"w\"", 14));

  EXPECT_EQ(0, Run("parent"));
  EXPECT_EQ(Read("parent.txt"), "14");
  EXPECT_EQ(Read("warn.txt"), "w");
}

TEST_F(RunExitRun, AMissingChildFailsTheCallerWithThree)
{
  Map("parent.vmc", Writer("parent.txt", "exit 3 \"nothere\" - as result or continue\n", "result"));
  // "or continue" lets the parent end with 0, so the child's 3 is visible only in the text it
  // writes.
  EXPECT_EQ(0, Run("parent"));
  EXPECT_EQ(Read("parent.txt"), "3");
}

TEST_F(RunExitRun, TheSameChildTwiceLoadsItOnce)
{
  // The count is observed after each of the two exits: it is 1 after the first and must still be 1
  // after the second.
  Map("parent.vmc", Writer("parent.txt",
                           "exit 3 \"child\" - as first\n" + Observe() + "exit 3 \"child\" - as second\n" + Observe(),
                           "first"));
  Map("child.vmc", Writer("child.txt", "", "\"c\""));

  EXPECT_EQ(0, Run("parent"));
  ASSERT_EQ(gObserved.size(), 2u);
  EXPECT_EQ(gObserved[0].subMaps, 1);
  EXPECT_EQ(gObserved[1].subMaps, 1);
  EXPECT_EQ(Read("child.txt"), "c");
}

TEST_F(RunExitRun, InsideTheLauncherTheChildRunsWithTheLaunchersRun)
{
  THREADPARAM run;
  memset(&run, 0, sizeof run);
  run.dwInstance = 77;
  extension.pThreadParam = &run;
  list.pThreadParam = &run;
  list.bRMMode = 1;
  list.pCleanup = &run.cleanup;  // a launcher run's list is its run's
  // The fixture had pointed this at the local list, which is not the one in use here. The observer
  // would read the wrong level.
  gTopList = &run.cleanup;
  runmap_LogMsg = QZLogMsg;
  // Clears the recorded calls, so that the entries counted below come from this run.
  launchdouble::Reset();
  Map("parent.vmc", Writer("parent.txt", "exit 3 \"child\" - as result\n", "result"));
  Map("child.vmc", Writer("child.txt", Observe(), "\"c\""));

  EXPECT_EQ(0, Run("parent"));
  EXPECT_EQ(Read("parent.txt"), "0");
  EXPECT_EQ(Read("child.txt"), "c");
  EXPECT_EQ(run.lpfnLogMsg, &QZLogMsg);
  ASSERT_EQ(gObserved.size(), 1u);
  EXPECT_EQ(gObserved[0].level, 1) << "the child shares the launcher run's list";
  EXPECT_EQ(run.cleanup.wLevel, 0);
  // The child's run entry is announced through the launcher's log.
  int childEntries = 0;
  // The log also carries other calls, so an entry counts only when both the number and the child's
  // full path match.
  for (const auto& call : launchdouble::CallsOf("QZLogMsg"))
    if (call.a == 131 && call.text == dir + "/child.vmc") ++childEntries;
  EXPECT_EQ(childEntries, 1);
  runmap_LogMsg = nullptr;
}

int gCacheLookups = 0;
void* CountingLookup(const char* path, uint16_t* cards, EXEOPTS* exeOpts, CARDINFO** cardInfo, uint32_t* index,
                     uint16_t* error)
{
  ++gCacheLookups;
  // Passes everything on to the real lookup, so the child is loaded as usual and merely counted on
  // the way.
  return GetRunMapHandle(path, cards, exeOpts, cardInfo, index, error);
}

TEST_F(RunExitRun, WithTheCacheTheSecondRunDoesNotAskItAgain)
{
  RunMapLookupFn lookup = nullptr;
  RunMapReleaseFn release = nullptr;
  ASSERT_EQ(1, InitializeRunMapTable(10, &lookup, &release));
  // Must come after the initialisation, which installs the real lookup in the same pointer and
  // would overwrite this one.
  lpfnRunMapTableFn = CountingLookup;
  Map("parent.vmc", Writer("parent.txt", "exit 3 \"child\" - as first\nexit 3 \"child\" - as second\n", "second"));
  Map("child.vmc", Writer("child.txt", "", "\"c\""));

  EXPECT_EQ(0, Run("parent"));
  // The second exit is served from the caller's own sub-maps, so it never reaches the cache.
  EXPECT_EQ(gCacheLookups, 1);
  EXPECT_EQ(Read("parent.txt"), "0");
  EXPECT_EQ(prmht[0].dwUsers, 0u) << "the calling map's end releases its lookup";
  DestroyRunMapTable();
}

}  // namespace

// The run loop: whole command lines parsed and run through the engine
// stand-in, with real map directories, shadow files and commits; the return
// buffer of each list; the run entry and numbered messages of a list inside
// the launcher; the order of echo entries.
#include "vesprun.h"

#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/engine/enginetest.h"
#include "copymap.h"
#include "launchdouble.h"
#include "listrun.h"
#include "platform/engine.h"
#include "mapset.h"
#include "maprun.h"
#include "parsearg.h"
#include "vespioex.h"
#include "../../platform/rm/rmtest.h"
#include "success.h"
#include "threadparam.h"
#include "vesperan.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

using copymap::CopyMap;

// A map with one input and two outputs that get the input upper- and
// lower-cased.
const char kTwoOutputs[] =
    "VSPEXEC.MAP 1\n"
    "input  in  0 \"in.txt\"\n"
    "output up  0 \"up.txt\"\n"
    "output low 0 \"low.txt\"\n"
    "script\n"
    "open in card 1\n"
    "open up card 2\n"
    "open low card 3\n"
    "read in all\n"
    "write up data upper\n"
    "write low data lower\n"
    "endcard in auto\n"
    "endcard up auto\n"
    "endcard low auto\n"
    "close in\n"
    "close up\n"
    "close low\n"
    "endburst 0\n";

// Fixture for the run loop tests. A test writes its maps with Map(), may call InsideLauncher(),
// then runs a command through Run() and checks the code, Returned() and the recorded log calls.
// The list, its extension and the directory come from ListRun.
class RunLoop : public listrun::ListRun {
 protected:
  void SetUp() override {
    ListRun::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here.
    if (HasFatalFailure()) return;
    memset(&tp_, 0, sizeof tp_);
    launchdouble::Reset();
  }
  void TearDown() override {
    ListRun::TearDown();
    // The log pointer is global and outlives the fixture; left set, a later test would log as if
    // it ran inside the launcher.
    runmap_LogMsg = nullptr;
  }

  // The assertion ends only this helper, so the calling test goes on after a failed write.
  void Map(const std::string& name, const std::string& text) { ASSERT_TRUE(vesptest::writeFile(Path(name), text)); }

  // The launcher run of a list that runs inside the launcher.
  void InsideLauncher() {
    // The number 77 comes back as the second value of the messages the run loop logs, where a test
    // checks it.
    tp_.dwInstance = 77;
    tp_.dwWatch = 3;
    extension.pThreadParam = &tp_;
    // The extension and the list share the one block, which is a fixture member and so outlives
    // the run.
    list.pThreadParam = &tp_;
    list.bRMMode = 1;
    // Routes the messages to the launcher double, which records each call for LoggedIds() and
    // CallsOf().
    runmap_LogMsg = QZLogMsg;
  }

  // Parses into the fixture's one list and runs it. A test that runs a second command resets the
  // list first.
  int16_t Run(const std::string& text) {
    Parse(text);
    return RunAllMaps(&list);
  }
  // Takes the length from dwReturnLen, not from a terminator. A list with no buffer and one with
  // an empty buffer both give "".
  std::string Returned() const {
    return list.pbReturn ? std::string(reinterpret_cast<char*>(list.pbReturn), list.dwReturnLen) : "";
  }
  // The message numbers in the order they were logged, repeats included.
  std::vector<uint32_t> LoggedIds() {
    std::vector<uint32_t> ids;
    for (const auto& c : launchdouble::CallsOf("QZLogMsg")) ids.push_back(c.a);
    return ids;
  }

  THREADPARAM tp_;
};

// ---- Whole lists and their return buffers ---------------------------------

struct ListCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> maps;  // file name, text
  std::string command;                                    // "@" stands for the map directory
  int16_t code;
  std::string returned;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class RunLoopLists : public RunLoop, public ::testing::WithParamInterface<ListCase> {};

TEST_P(RunLoopLists, CodeAndReturnBuffer) {
  const ListCase& c = GetParam();
  for (const auto& [file, text] : c.maps) Map(file, text);
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "hello"));
  std::string command = c.command;
  // The search goes on one character after the start of the inserted path, so the directory name
  // itself must hold no "@".
  for (size_t at = command.find('@'); at != std::string::npos; at = command.find('@', at + 1))
    command.replace(at, 1, dir);
  EXPECT_EQ(c.code, Run(command));
  EXPECT_EQ(c.returned, Returned());
}

// Each map adds its code as text, with nothing between: 0 and then 12 give "012". Echoed output
// takes the place of the code, and S puts its length and a blank before it, so "hello" upper-cased
// gives "5 HELLO". A failing map returns its code without the echo. Warning 14 becomes 0 with -Z14
// and -14 with -F14, and stays 14 with neither.
const ListCase kLists[] = {
    {"TwoMapsSecondFails", {{"a.vmc", CopyMap(0)}, {"b.vmc", CopyMap(12)}}, "@/a @/b", 12, "012"},
    {"EchoOutputOnly", {{"a.vmc", CopyMap(0)}}, "@/a -OE1", 0, "HELLO"},
    {"EchoOutputWithSize", {{"a.vmc", CopyMap(0)}}, "@/a -OE1S", 0, "5 HELLO"},
    {"FailingMapWithEchoReturnsItsCodeOnly", {{"a.vmc", CopyMap(12)}}, "@/a -OE1", 12, "12"},
    {"DeletedEchoIsNotReturned", {{"a.vmc", CopyMap(0)}}, "@/a -OE1X", 0, "0"},
    {"IgnoredWarning", {{"a.vmc", CopyMap(14)}}, "@/a -Z14", 0, "0"},
    {"FatalWarning", {{"a.vmc", CopyMap(14)}}, "@/a -F14", -14, "-14"},
    {"AcceptedWarning", {{"a.vmc", CopyMap(14)}}, "@/a", 14, "14"},
    {"EchoInOutputCardOrder", {{"t.vmc", kTwoOutputs}}, "@/t -OE2 -OE1", 0, "HELLOhello"},
    {"ListCardsOutsideTheConsole", {{"a.vmc", CopyMap(0)}}, "@/a -L", 105, ""},
    {"EditCardsOutsideTheConsole", {{"a.vmc", CopyMap(0)}}, "@/a -EIF1 in.txt", 105, ""},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Lists, RunLoopLists, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(RunLoop, AuditLogInMemoryIsReturnedInPlaceOfTheCode) {
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  // Only the second map asks for a size, so the buffer should read: document, size, blank,
  // document.
  EXPECT_EQ(0, Run(dir + "/a -AEM " + dir + "/a -AEMS"));
  const std::string all = Returned();
  // Starting at 1 steps over the document that begins at 0.
  const size_t second = all.find("<MapAudit", 1);
  ASSERT_NE(std::string::npos, second) << all;
  EXPECT_EQ(0u, all.find("<MapAudit")) << all;
  // The second document is preceded by its size and a blank.
  size_t blank = all.rfind(' ', second);
  // Walks back from the blank over the digits and stops at the last character of the first
  // document; the size begins one after it.
  size_t digits = all.find_last_not_of("0123456789", blank - 1);
  ASSERT_NE(std::string::npos, digits);
  const std::string size = all.substr(digits + 1, blank - digits - 1);
  ASSERT_FALSE(size.empty()) << all;
  // The size counts from the second "<MapAudit" to the end of the buffer, without the size text
  // and its blank.
  EXPECT_EQ(all.size() - second, std::stoul(size));
  // No code text between the first document's end and the size.
  EXPECT_EQ("</MapAudit>\n", all.substr(digits + 1 - 12, 12)) << all;
}

// ---- Commit and rollback of the outputs ------------------------------------

TEST_F(RunLoop, SuccessCommitsTheOutputAndFailureLeavesTheTargetAlone) {
  Map("good.vmc", CopyMap(0));
  Map("bad.vmc", CopyMap(12));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "data"));
  ASSERT_TRUE(vesptest::writeFile(Path("out.txt"), "old"));

  // The failing map runs first, while the target still holds "old"; after the good map a rollback
  // could not be told from a commit.
  EXPECT_EQ(12, Run(dir + "/bad"));
  EXPECT_EQ("old", vesptest::readFile(Path("out.txt")));
  std::vector<std::string> files = vesptest::dirEntries(dir, false);
  // The four are the two maps, in.txt and out.txt.
  EXPECT_EQ(4u, files.size()) << "no shadow may be left behind";

  free(list.pbReturn);
  // The echo arguments hang on the map entries, so they are freed before the array that holds
  // their pointers.
  for (uint16_t i = 0; i < list.wMapCount; ++i) free(list.pMaps[i].pszEchoArgs);
  free(list.pMaps);
  // Clearing the list also wipes the two pointers the run needs, so they are set again before the
  // next command.
  memset(&list, 0, sizeof list);
  list.pExtension = &extension;
  list.pCleanup = &list.localCleanup;

  EXPECT_EQ(0, Run(dir + "/good"));
  EXPECT_EQ("DATA", vesptest::readFile(Path("out.txt")));
  EXPECT_EQ(4u, vesptest::dirEntries(dir, false).size());
  EXPECT_EQ("0", Returned());
}

TEST_F(RunLoop, MapObjectFailureGivesUpTheMap) {
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  ASSERT_TRUE(vesptest::writeFile(Path("out.txt"), "old"));
  // The last argument limits the failure to one call; a second map in the same list would get its
  // objects.
  EngineTestFailNext("ezrMapCreateAllObjects", UINT32_MAX, 1);
  EXPECT_EQ(50, Run(dir + "/a"));
  EXPECT_EQ("", Returned()) << "the given-up map adds nothing";
  EXPECT_EQ("old", vesptest::readFile(Path("out.txt")));
  EXPECT_EQ(3u, vesptest::dirEntries(dir, false).size());
  // Giving up the map must also leave no card state or card table in its entry.
  EXPECT_EQ(nullptr, list.pMaps[0].pCardState);
  EXPECT_EQ(nullptr, list.pMaps[0].opts.pCardInfo);
}

TEST_F(RunLoop, InstancePropertyFailureGivesUpTheMap) {
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  list.dwInstance = 5;
  EngineTestFailNext("ezrPropertySetInteger", 101, 1);
  // The map is given up with the same code as for failed map objects, and before any output file
  // appears.
  EXPECT_EQ(50, Run(dir + "/a"));
  EXPECT_FALSE(vesptest::fileExists(Path("out.txt")));
}

TEST_F(RunLoop, AMapAfterAGivenUpMapStillRuns) {
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  EngineTestFailNext("ezrMapCreateAllObjects", UINT32_MAX, 1);
  // The list's code is that of the last map, so the 50 of the given-up first map does not show.
  EXPECT_EQ(0, Run(dir + "/a " + dir + "/a"));
  EXPECT_EQ("0", Returned());
  EXPECT_EQ("X", vesptest::readFile(Path("out.txt")));
}

// ---- Inside the launcher: run entry and numbered messages -----------------

TEST_F(RunLoop, InsideTheLauncherTheRunEntryLivesForTheRun) {
  InsideLauncher();
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  const uint32_t before = RMRunEntryCount();
  EXPECT_EQ(0, Run(dir + "/a"));
  // Equal counts show that no entry is left behind; they do not show that one existed during the
  // run.
  EXPECT_EQ(before, RMRunEntryCount());
  const std::vector<uint32_t> expected = {131, 132, 1131, 2151, 133, 134};
  std::vector<uint32_t> ids = LoggedIds();
  std::vector<uint32_t> loop;
  // Other messages may come in between, but a repeated or misplaced one of the expected numbers
  // still fails the comparison.
  for (uint32_t id : ids)
    if (std::find(expected.begin(), expected.end(), id) != expected.end()) loop.push_back(id);
  EXPECT_EQ(expected, loop);
  for (const auto& c : launchdouble::CallsOf("QZLogMsg")) {
    if (c.a == 1131 || c.a == 2151) {
      EXPECT_EQ("0", c.text);
    }
    if (c.a == 131) {
      EXPECT_EQ(dir + "/a.vmc", c.text);
    }
    // Messages from other sources are recorded too and are not held to the instance number.
    if (c.source == "vesprun") {
      EXPECT_EQ(77u, c.b);
    }
  }
}

TEST_F(RunLoop, FailedAndWarningMapsAreLoggedApart) {
  InsideLauncher();
  Map("a.vmc", CopyMap(12));
  Map("b.vmc", CopyMap(14));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  // A failure does not stop the list: the second map still runs and its 14 replaces the 12.
  EXPECT_EQ(14, Run(dir + "/a " + dir + "/b"));
  std::vector<uint32_t> ids = LoggedIds();
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 4131u));
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 3108u));
  // A map that ends with 0 logs 2151; neither of these does.
  EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), 2151u));
}

TEST_F(RunLoop, AuditLogThatCannotBeMadeStopsTheListAndRemovesTheRunEntry) {
  InsideLauncher();
  Map("a.vmc", CopyMap(0,
                       "option audit 1\n"
                       "option execsummary 1\n"
                       "option auditpath \"/nonexistent-dir/sub/a.log\"\n"));
  Map("b.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  const uint32_t before = RMRunEntryCount();
  // Unlike a given-up map, which lets the next one run, this failure ends the whole list, and its
  // code is returned with an empty buffer.
  EXPECT_EQ(53, Run(dir + "/a " + dir + "/b"));
  EXPECT_EQ(before, RMRunEntryCount());
  EXPECT_EQ("", Returned());
  EXPECT_FALSE(vesptest::fileExists(Path("out.txt"))) << "the list stopped before the second map";
  std::vector<uint32_t> ids = LoggedIds();
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 132u));
  EXPECT_EQ(nullptr, list.pMaps[0].pCardState);
}

TEST_F(RunLoop, FailedOverridesStopTheListInEveryMode) {
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  // A file name that cannot be made absolute within its field.
  std::string longName(2040, 'n');
  // InsideLauncher() is not called here, so the stop does not depend on launcher mode.
  EXPECT_EQ(145, Run(dir + "/a -IF1 " + longName));
  EXPECT_FALSE(vesptest::fileExists(Path("out.txt")));
}

// ---- Interactive console lists ---------------------------------------------

TEST_F(RunLoop, ConsoleListsCardsInsteadOfRunning) {
  ASSERT_EQ(1, init_kovaICU());
  // This flag makes the difference: without it the same -L option ends with 105 and lists nothing.
  extension.bInteractive = 1;
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, Run(dir + "/a -L"));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(vesptest::fileExists(Path("out.txt")));
  EXPECT_NE(std::string::npos, out.find("out.txt")) << out;
  close_kovaICU();
}

TEST_F(RunLoop, ConsoleRunShowsItsBannerAndReportsABadDirectory) {
  ASSERT_EQ(1, init_kovaICU());
  extension.bInteractive = 1;
  Map("a.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  // Parses without Run(), so that the second map's path can be changed between parsing and
  // running.
  ParseArgs((dir + "/a " + dir + "/a").c_str(), &list, 0);
  ASSERT_EQ(2, list.wMapCount);
  // The second map's directory is gone by the time it runs.
  snprintf(list.pMaps[1].szMapPath, sizeof list.pMaps[1].szMapPath, "%s", "/no-such-dir-here/a.vmc");
  testing::internal::CaptureStderr();
  EXPECT_EQ(3, RunAllMaps(&list));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ("0", Returned()) << "the first map adds its code, the second nothing";
  char message[MESSAGE_BUFFER_SIZE];
  // The expected text is fetched from the same messages the program uses, so the test does not
  // depend on its wording. The line ends around it require a line of its own.
  GetMessage(107, message, sizeof message);
  EXPECT_NE(std::string::npos, out.find(std::string("\n") + message + "\n")) << out;
  EXPECT_EQ("X", vesptest::readFile(Path("out.txt")));
  char key[256];
  GetStringFromResource(0, "MapFile", key, sizeof key);
  EXPECT_NE(std::string::npos, out.find(key)) << out;
  close_kovaICU();
}

// ---- RUN children: the map object kept in the calling map's sub-map entry ----

TEST_F(RunLoop, RunChildKeepsItsMapObjectForTheNextRunUntilTheTopLevelEnds) {
  Map("child.vmc", CopyMap(0));
  ASSERT_TRUE(vesptest::writeFile(Path("in.txt"), "x"));
  MapSet set{};
  snprintf(set.szPath, sizeof set.szPath, "%s", Path("child.vmc").c_str());
  EngineIoVector* v = InitVespIO();
  uint16_t count = 0, error = 0;
  // Reads the card table ahead of the run, as a calling map would hold it. The table stays the
  // test's own and is freed at its end.
  set.pCards = GetCardInfo(set.szPath, &count, v, &set.exeOpts, &error);
  FreeVespIO(&v);
  ASSERT_NE(nullptr, set.pCards);
  set.dwCardCount = count;

  // This cleanup list belongs to the caller and outlives each child list, which is why the map
  // object can be kept in it.
  DeferredCleanupList parent{};
  parent.wLevel = 1;  // the child runs inside a RUN call of a top-level map
  char runText[] = "handed";
  void* first = nullptr;
  for (int run = 0; run < 2; ++run) {
    // Releases what the previous pass left in the list before memset drops the pointers. The
    // framework calls TearDown once more at the end, so it must bear repeated calls.
    TearDown();
    memset(&list, 0, sizeof list);
    list.pExtension = &extension;
    list.pCleanup = &parent;
    list.bRunChild = 1;
    list.pPreloaded = &set;
    list.pszRunProp = runText;
    list.dwRunPropNum = 42;
    EXPECT_EQ(0, Run(set.szPath));
    ASSERT_NE(nullptr, set.hMapObject);
    if (run == 0) first = set.hMapObject;
    // Trivially true in the first pass; in the second it shows that no new object was made.
    EXPECT_EQ(first, set.hMapObject) << "the second RUN reuses the object";
    int32_t number = 0;
    // Properties 169 and 168 carry the number and the text given to the run, on the reused object
    // as well.
    EXPECT_EQ(0, ezrPropertyGetInteger(set.hMapObject, 169, 0, &number));
    EXPECT_EQ(42, number);
    const char* text = nullptr;
    EXPECT_EQ(0, ezrPropertyGetText(set.hMapObject, 168, 0, &text));
    EXPECT_STREQ("handed", text);
    // Still one after the second pass: reuse must not enter the object twice, or it would be
    // released twice.
    ASSERT_EQ(1, parent.wKeptCount);
    EXPECT_EQ(first, parent.pKept[0].pMapObject);
  }
  EXPECT_EQ(EZR_OK, EzrCheckObjectValid(first, EZR_KIND_MAP));

  // The top-level map ends: every kept object goes.
  parent.wLevel = 0;
  TearDown();
  memset(&list, 0, sizeof list);
  list.pExtension = &extension;
  list.pCleanup = &parent;
  EXPECT_EQ(0, Run(set.szPath));
  EXPECT_NE(EZR_OK, EzrCheckObjectValid(first, EZR_KIND_MAP));
  EXPECT_EQ(0, parent.wKeptCount);
  EXPECT_EQ(nullptr, parent.pKept);
  free(set.pCards);
}

// ---- Echo order ------------------------------------------------------------

TEST(SortEchoData, CardOrderInputsFirstUnmatchedLast) {
  MAPSTORUN* m = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  CARDINFO* cards = static_cast<CARDINFO*>(calloc(4, sizeof(CARDINFO)));
  // The first two cards are inputs; the other two stay zeroed and count as outputs. An entry's
  // card number counts within its own kind.
  cards[0].bFlags = CARD_FLAG_INPUT;
  cards[1].bFlags = CARD_FLAG_INPUT;
  m->opts.pCardInfo = cards;
  m->opts.dwCardCount = 4;
  EchoEntry entries[5] = {};
  const struct {
    uint32_t input;
    // Output card 9 does not exist, so entry 1 has to go last.
    uint16_t card;
  } given[5] = {{0, 2}, {0, 9}, {1, 2}, {0, 1}, {1, 1}};
  for (int i = 0; i < 5; ++i) {
    entries[i].bInput = given[i].input;
    entries[i].wCard = given[i].card;
    entries[i].dwReserved = static_cast<uint32_t>(i);  // identifies the entry
  }
  m->pEcho = entries;
  m->nEchoCount = 5;
  EXPECT_EQ(1, SortEchoData(m));
  // Inputs 1 and 2 are entries 4 and 2, outputs 1 and 2 are entries 3 and 0, and the unmatched
  // entry 1 ends the row.
  const uint32_t order[5] = {4, 2, 3, 0, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(order[i], entries[i].dwReserved) << i;
  free(cards);
  free(m);
}

TEST(ReturnToHomeDirectory, ChangesTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ReturnToHomeDirectory("/");
  char now[4096];
  ASSERT_NE(nullptr, getcwd(now, sizeof now));
  EXPECT_STREQ("/", now);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ReturnToHomeDirectory(cwd);
}

}  // namespace

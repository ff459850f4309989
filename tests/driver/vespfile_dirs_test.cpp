// Run directories and derived names: the map directory and name, the
// work-file prefix, the ".hfn" name, trace and audit names with the
// share-root rule, the audit shadow, and a watch's adapter trace file.

#include "launchdouble.h"
#include "runvespex.h"
#include "vespfile.h"
#include "vesptest.h"
#include "platform/alias.h"
#include "watch.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Owns a zeroed run record and what the calls under test hang on it. The arrow operator reaches
// the fields, while r.run is the plain pointer the functions take.
struct RunRecord {
  RunRecord() : run(static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)))) {}
  ~RunRecord()
  {
    // What the record points to is released first, while its fields can still be read.
    FreeMaskedAliasesCommandLines(run);
    free(run->pszAuditShadow);
    free(run);
  }
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;
  MAPSTORUN* operator->() { return run; }
  MAPSTORUN* run;
};

// Builds the expected unique name from the process-wide szPIDandTIME at the time of the call. If
// that text were "_9_", then "Ves", "orders" and 12 would give "Ves_orders_9_12".
std::string stem(const char* prefix, const char* map, uint32_t unique)
{
  return std::string(prefix) + "_" + map + szPIDandTIME + std::to_string(unique);
}

std::string cwd()
{
  char buffer[PATH_MAX];
  // A failed getcwd gives an empty string, which cannot equal a real path, so the comparison fails
  // instead of passing by chance.
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

class MapDirectoryTest : public vesptest::VespTest {};

TEST_F(MapDirectoryTest, SplitsThePathAndEntersTheDirectory)
{
  RunRecord r;
  std::string path = env.tmpDir() + "/orders.vmc";
  strcpy(r->szMapPath, path.c_str());
  ASSERT_EQ(GotoMapDirectory(r.run), 1);
  EXPECT_STREQ(r->szMapName, "orders");
  EXPECT_EQ(std::string(r->szMapDir), env.tmpDir());
  // getcwd reports the directory with symbolic links resolved. The temporary directory may be
  // reached through a link, so it is resolved the same way before comparing.
  char real[PATH_MAX];
  ASSERT_NE(realpath(env.tmpDir().c_str(), real), nullptr);
  EXPECT_EQ(cwd(), real);
}

TEST_F(MapDirectoryTest, RefusesWhatItCannotUse)
{
  std::string longName(40, 'm'); // one more than the 39 the field holds
  // Each path is refused for a different reason, and each gets a fresh record so that nothing is
  // left over from the case before.
  struct Case {
    std::string path;
  } cases[] = {
      {"orders.vmc"},                              // no directory part
      {"/orders.vmc"},                             // the root: empty map directory
      {env.tmpDir() + "/missing/orders.vmc"},      // cannot be entered
      {env.tmpDir() + "/" + longName + ".vmc"},    // map name too long
  };
  for (const Case& c : cases) {
    RunRecord r;
    strcpy(r->szMapPath, c.path.c_str());
    EXPECT_EQ(GotoMapDirectory(r.run), 0) << c.path;
  }
  RunRecord r;
  // The accepted side of the limit: 39 characters plus the terminator still fit.
  std::string fits = env.tmpDir() + "/" + std::string(39, 'm') + ".vmc";
  strcpy(r->szMapPath, fits.c_str());
  EXPECT_EQ(GotoMapDirectory(r.run), 1);
}

class FixDirectoriesTest : public vesptest::VespTest {
protected:
  void SetUp() override
  {
    // The fields GotoMapDirectory would fill are set by hand, so these tests do not change the
    // working directory. The 12 returns at the end of each expected unique name.
    strcpy(r->szMapDir, env.tmpDir().c_str());
    strcpy(r->szMapName, "orders");
    r->dwUniqueNum = 12;
    launchdouble::Reset();
  }
  RunRecord r;
};

TEST_F(FixDirectoriesTest, WorkPrefixAndHfnName)
{
  // A relative work directory is placed under the map directory, then the map name and a dot are
  // added, ready for the card codes: "work" becomes "<map dir>/work/orders.".
  strcpy(r->szWorkPrefix, "work");
  ASSERT_EQ(FixDirectories(r.run), 1);
  EXPECT_EQ(std::string(r->szWorkPrefix), env.tmpDir() + "/work/orders.");
  // This compares addresses, not text: the options point into the record's own buffers and are
  // valid only as long as the record lives.
  EXPECT_EQ(r->opts.pszWorkPrefix, r->szWorkPrefix);
  EXPECT_EQ(r->bDeleteWork, 0u);
  EXPECT_EQ(std::string(r->szHfnFile), env.tmpDir() + "/" + stem("Ves", "orders", 12) + ".hfn");
  EXPECT_EQ(r->opts.pszHfnFile, r->szHfnFile);
  EXPECT_EQ(r->opts.pszTraceFile, r->szTraceFile);
}

TEST_F(FixDirectoriesTest, UniqueWorkFilesAreDeletedAfterTheRun)
{
  // No work directory is given, so the files go to the map directory under a unique stem. A run
  // started by RUN takes the stem "Run" in place of "Ves", and unique files are marked for
  // deletion, unlike the named ones above.
  r->bUniqueWork = 1;
  r->bStartedByRun = 1;
  ASSERT_EQ(FixDirectories(r.run), 1);
  EXPECT_EQ(std::string(r->szWorkPrefix), env.tmpDir() + "/" + stem("Run", "orders", 12) + ".");
  EXPECT_EQ(r->bDeleteWork, 1u);
}

TEST_F(FixDirectoriesTest, WorkFilesInMemoryHaveNoPrefix)
{
  r->bWorkInMemory = 1;
  ASSERT_EQ(FixDirectories(r.run), 1);
  EXPECT_EQ(r->opts.pszWorkPrefix, nullptr);
}

TEST_F(FixDirectoriesTest, TraceNameForDirectoriesFilesAndShareRoots)
{
  // An empty path or a directory gets the map name with ".vtr", while another relative name is
  // joined to the map directory. "//server/share" is treated as a directory though nothing need
  // exist there; one level deeper it is taken as a file name and left unchanged.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", env.tmpDir() + "/orders.vtr"},
      {env.tmpDir(), env.tmpDir() + "/orders.vtr"},
      {"my.trace", env.tmpDir() + "/my.trace"},
      {"//server/share", "//server/share/orders.vtr"},
      {"//server/share/more", "//server/share/more"},
  };
  for (const Case& c : cases) {
    // FixDirectories rewrites the trace name in place, so each case starts from a new record.
    RunRecord t;
    strcpy(t->szMapDir, env.tmpDir().c_str());
    strcpy(t->szMapName, "orders");
    t->opts.bTraceBits = 1;
    strcpy(t->szTraceFile, c.path.c_str());
    ASSERT_EQ(FixDirectories(t.run), 1);
    EXPECT_EQ(std::string(t->szTraceFile), c.expected) << c.path;
  }
}

TEST_F(FixDirectoriesTest, AuditNameAndShadow)
{
  r->exeOpts.bAuditOn = 1;
  r->bUniqueAudit = 1;
  r->bAppendAudit = 1;
  // The audit path is an existing directory, so the file name has to be made up, here from the
  // unique stem. The shadow is that full name with ".tmp" added.
  strcpy(r->szAuditFile, env.tmpDir().c_str());
  ASSERT_EQ(FixDirectories(r.run), 1);
  std::string expected = env.tmpDir() + "/" + stem("Ves", "orders", 12) + ".log";
  EXPECT_EQ(std::string(r->szAuditFile), expected);
  EXPECT_EQ(r->bAppendAudit, 0u); // unique names never append
  ASSERT_NE(r->pszAuditShadow, nullptr);
  EXPECT_EQ(std::string(r->pszAuditShadow),
            env.tmpDir() + "/" + stem("Ves", "orders", 12) + ".log.tmp");
}

TEST_F(FixDirectoriesTest, AppendedAuditHasAShadowOnlyWhenConditional)
{
  r->exeOpts.bAuditOn = 1;
  r->bAppendAudit = 1;
  strcpy(r->szAuditFile, "audit.log");
  // The summary level is still zero here, so the appended audit is written without a shadow.
  ASSERT_EQ(FixDirectories(r.run), 1);
  EXPECT_EQ(std::string(r->szAuditFile), env.tmpDir() + "/audit.log");
  EXPECT_EQ(r->pszAuditShadow, nullptr);
  EXPECT_EQ(r->bConditionalAudit, 0u);

  // The same record goes through a second time. Its audit name is already absolute and resolves to
  // itself; only the summary level differs, and with append it makes the audit conditional, which
  // brings the shadow.
  r->nExecSummaryLevel = 2;
  ASSERT_EQ(FixDirectories(r.run), 1);
  EXPECT_EQ(r->bConditionalAudit, 1u);
  ASSERT_NE(r->pszAuditShadow, nullptr);
}

TEST_F(FixDirectoriesTest, ShortAuditShadowName)
{
  setenv("VRN_USE83SHADOWFILES", "TRUE", 1);
  // The setting is cached in gsUse83Names, and -1 makes the next use read the environment again.
  // It is put back at the end so that later tests do not inherit short names.
  gsUse83Names = -1;
  r->exeOpts.bAuditOn = 1;
  // This is 0x10000000, one more than seven hex digits can hold. The number wraps to 1, the value
  // modulo 268435455, and the name stays at eight characters before the dot.
  r->dwUniqueNum = 268435456u;
  strcpy(r->szAuditFile, "/logs/a.log");
  ASSERT_EQ(FixDirectories(r.run), 1);
  ASSERT_NE(r->pszAuditShadow, nullptr);
  EXPECT_STREQ(r->pszAuditShadow, "/logs/A0000001.tmp");
  unsetenv("VRN_USE83SHADOWFILES");
  gsUse83Names = -1;
}

TEST_F(FixDirectoriesTest, PathsThatDoNotFitAreRefusedNotCut)
{
  // The directory has 201 characters, so with a slash and the 100 character name each path passes
  // 300. Both buffers must come back empty, so that no later step opens a shortened path.
  std::string dir = "/" + std::string(200, 'd');
  strcpy(r->szMapDir, dir.c_str());
  std::string work(100, 'w');
  strcpy(r->szWorkPrefix, work.c_str());
  r->opts.bTraceBits = 1;
  strcpy(r->szTraceFile, work.c_str());
  EXPECT_EQ(FixDirectories(r.run), 0);
  EXPECT_STREQ(r->szWorkPrefix, "");
  EXPECT_STREQ(r->szTraceFile, "");
}

// A launcher run of watch 3, which has two inputs, the second triggering.
class WatchTraceFileTest : public FixDirectoriesTest {
protected:
  static constexpr uint32_t kWatch = 3;
  void SetUp() override
  {
    // The base fixture supplies the map directory and name and clears the recorded calls; the
    // watch is then added on top.
    FixDirectoriesTest::SetUp();
    memset(&tp, 0, sizeof tp);
    memset(io, 0, sizeof io);
    memset(watches, 0, sizeof watches);
    memset(inputs, 0, sizeof inputs);
    // Wildcard text is taken from the triggering input, so here io[1] counts and io[0] does not.
    inputs[1].bTrigger = 1;
    watches[kWatch].wInputs = 2;
    watches[kWatch].pInputs = inputs;
    // The table is reached through a pointer to a pointer, so the array's address needs a member
    // of its own that lives as long as the test. The count is kWatch + 1 so that index 3 is in
    // range.
    cell = watches;
    se.ppet = &cell;
    se.dwCount = kWatch + 1;
    tp.pIO = io;
    tp.dwWatch = kWatch;
    tp.dwInstance = 77;
    tp.wWildCard = 1;
    r->pThreadParam = &tp;
    setTrace(ADAPTER_TRACE_FILE, "");
  }
  void TearDown() override
  {
    // se and ttr outlive the fixture. Left as they are, they would point into a destroyed object
    // and pass this trace setting on to later tests.
    se.ppet = nullptr;
    se.dwCount = 0;
    memset(&ttr[kWatch].trace, 0, sizeof ttr[kWatch].trace);
  }
  // The watch's current setting, which each run takes over.
  void setTrace(uint8_t mode, const char* text)
  {
    // This writes the shared setting and not tp.trace. FixDirectories copies it into the thread's
    // parameters, which is where the tests look for the result.
    ttr[kWatch].trace.bMode = mode;
    snprintf(ttr[kWatch].trace.szText, sizeof ttr[kWatch].trace.szText, "%s", text);
  }
  void wild(int card, const char* text)
  {
    // Only the pointer is stored, so the text must stay alive until FixDirectories has run.
    io[card].pszWildText = const_cast<char*>(text);
    io[card].dwWildTextLen = static_cast<uint32_t>(strlen(text));
  }
  THREADPARAM tp;
  THREADIO io[2];
  EVENT_TRIGGER watches[kWatch + 1];
  EVENT_TRIGGER* cell = nullptr;
  MAPINPUTCARDS inputs[2];
};

TEST_F(WatchTraceFileTest, NamesAndLogsTheTraceFile)
{
  // The star is replaced by the triggering input's text: "trace_*.log" with "ABC" gives
  // "trace_ABC.log", and with empty text "trace_.log". An empty setting falls back to the map name
  // with ".trc", and relative names end up under the map directory.
  struct Case {
    const char* text;
    const char* wild0;
    const char* wild1;
    uint16_t wildCard;
    std::string expected;
  } cases[] = {
      {"", "", "", 1, env.tmpDir() + "/orders.trc"},
      {"/t/trace_*.log", "", "ABC", 1, "/t/trace_ABC.log"},
      {"trace_*.log", "", "ABC", 1, env.tmpDir() + "/trace_ABC.log"},
      {"/t/trace_*.log", "XYZ", "", 1, "/t/trace_.log"}, // not a triggering input
      {"/t/plain.log", "", "ABC", 1, "/t/plain.log"},
      {"rel/plain.log", "", "ABC", 1, env.tmpDir() + "/rel/plain.log"}, // absolute
      {"/t/trace_*.log", "", "ABC", WILDCARD_NONE, "/t/trace_*.log"},
  };
  for (const Case& c : cases) {
    // The recorded calls are cleared each round, so exactly one log entry belongs to the case at
    // hand.
    launchdouble::Reset();
    setTrace(ADAPTER_TRACE_FILE, c.text);
    wild(0, c.wild0);
    wild(1, c.wild1);
    tp.wWildCard = c.wildCard;
    ASSERT_EQ(FixDirectories(r.run), 1) << c.text;
    EXPECT_EQ(std::string(tp.trace.szText), c.expected) << c.text;
    auto logged = launchdouble::CallsOf("QZLogMsg");
    ASSERT_EQ(logged.size(), 1u) << c.text;
    EXPECT_EQ(logged[0].a, 1132u);
    // The log entry carries the instance number set up in SetUp, along with the finished name.
    EXPECT_EQ(logged[0].b, 77u);
    EXPECT_EQ(logged[0].text, c.expected);
    EXPECT_EQ(logged[0].source, "vespfile");
  }
}

TEST_F(WatchTraceFileTest, OtherModesAndRunChildrenAreLeftAlone)
{
  setTrace(ADAPTER_TRACE_OWN, "");
  ASSERT_EQ(FixDirectories(r.run), 1);
  EXPECT_EQ(tp.trace.bMode, ADAPTER_TRACE_OWN); // taken from the watch
  EXPECT_STREQ(tp.trace.szText, "");

  MapRunList list;
  memset(&list, 0, sizeof list);
  list.bRunChild = 1;
  r->pRunList = &list;
  // The watch and the thread now hold different modes, so the check below shows which one won.
  setTrace(ADAPTER_TRACE_FILE, "");
  tp.trace.bMode = ADAPTER_TRACE_OWN;
  ASSERT_EQ(FixDirectories(r.run), 1);
  EXPECT_EQ(tp.trace.bMode, ADAPTER_TRACE_OWN); // a RUN child keeps its parent's copy
  // Nothing was cleared between the two calls, so this covers both: neither of them logged a trace
  // file.
  EXPECT_TRUE(launchdouble::CallsOf("QZLogMsg").empty());
  r->pRunList = nullptr;
}

TEST_F(WatchTraceFileTest, WildcardNameThatDoesNotFitTurnsTheTraceOff)
{
  // The pattern alone is 204 characters, but with the star replaced by 100 more it grows to 303.
  // The run is refused, the trace is switched off, and the text stays as it was, star included.
  std::string text = "/t/" + std::string(200, 'x') + "*";
  setTrace(ADAPTER_TRACE_FILE, text.c_str());
  std::string longWild(100, 'w');
  wild(1, longWild.c_str());
  EXPECT_EQ(FixDirectories(r.run), 0);
  EXPECT_EQ(tp.trace.bMode, ADAPTER_TRACE_OFF);
  EXPECT_EQ(std::string(tp.trace.szText), text);
}

class ResolvePathAliasTest : public vesptest::VespTest {};

TEST_F(ResolvePathAliasTest, RunChildUsesItsTableAndKeepsTheDisplayText)
{
  std::string file = env.tmpPath("aliases.txt");
  ASSERT_TRUE(vesptest::writeFile(file, "LOGS = /var/logs\n"));
  uint16_t error = 0;
  void* table = LoadResourceNameAliases(file.c_str(), 3, &error, 1);
  ASSERT_NE(table, nullptr);
  MapRunList list;
  memset(&list, 0, sizeof list);
  list.bRunChild = 1;
  list.hAliasTable = table;
  RunRecord r;
  r->pRunList = &list;
  // The alias expands to an absolute path, so "/base" is not put in front.
  char path[260] = "%LOGS%/audit.log";
  EXPECT_EQ(ResolvePath(r.run, path, "/base", RESOLVE_AUDIT), 1);
  EXPECT_STREQ(path, "/var/logs/audit.log");
  ASSERT_NE(r->pszAuditPathText, nullptr);
  // The text as first written is kept for display, in a field chosen by the kind of path: audit
  // and work directory are filled here, and the trace field stays null.
  EXPECT_STREQ(r->pszAuditPathText, "%LOGS%/audit.log");
  char other[260] = "%LOGS%";
  EXPECT_EQ(ResolvePath(r.run, other, "/base", RESOLVE_WORKDIR), 1);
  ASSERT_NE(r->pszWorkDirText, nullptr);
  EXPECT_EQ(r->pszTracePathText, nullptr);
  // The table is freed next while the record is still alive, so the record is detached from the
  // list that leads to it.
  r->pRunList = nullptr;
  FreeResourceAliasTable(table);
}

TEST(ResolvePath, RelativeEmptyAndAbsolute)
{
  struct Case {
    const char* path;
    const char* expected;
    int result;
  } cases[] = {
      {"", "/base", 1},
      {"sub/file", "/base/sub/file", 1},
      {"/abs/file", "/abs/file", 1},
  };
  for (const Case& c : cases) {
    RunRecord r;
    char path[260];
    strcpy(path, c.path);
    EXPECT_EQ(ResolvePath(r.run, path, "/base", RESOLVE_TRACE), c.result);
    EXPECT_STREQ(path, c.expected);
  }
  RunRecord r;
  char path[260];
  // Base, slash and name come to 21 + 1 + 250 = 272 characters, too many for the 260 byte buffer.
  // ResolvePath then returns 0 and leaves the caller's text untouched.
  std::string name(250, 'p');
  strcpy(path, name.c_str());
  std::string base = "/" + std::string(20, 'b');
  EXPECT_EQ(ResolvePath(r.run, path, base.c_str(), RESOLVE_TRACE), 0);
  EXPECT_EQ(std::string(path), name);
}

} // namespace

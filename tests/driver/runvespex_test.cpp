// The run interface: the RUN entry's checks and results, "@" command files,
// RUN instances, the once-per-process set-up, the queries on compiled maps
// and command lines, alias resolution for a run, and whole command lines
// run by a separate program through one RunMap call.
#include "runvespex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/alias.h"
#include "copymap.h"
#include "platform/engine.h"
#include "launchdouble.h"
#include "mapset.h"
#include "maprun.h"
#include "parsearg.h"
#include "threadparam.h"
#include "vespioex.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// A copy map: reads card 1, writes it upper-cased to card 2, ends with code.
std::string CopyMap(int code, const std::string& in = "in.txt", const std::string& out = "out.txt")
{
  return copymap::CopyMap(code, "option warningmask 0\n", in, out, "database ORDERS \"orders@db1\"\n");
}

// One block serves the whole test, so a test that runs twice must reset whatever the first run
// left in it. The map files live in dir_, while the working directory stays what it was unless a
// test changes it; TearDown goes back to it.
class RunEntry : public vesptest::VespTest {
protected:
  void SetUp() override
  {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    home_ = cwd;
    dir_ = env.tmpPath("maps");
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0777));
    launchdouble::Reset();
    memset(&block_, 0, sizeof block_);
    block_.dwSize = sizeof block_;
  }
  void TearDown() override
  {
    free(block_.pOutput);
    ASSERT_EQ(0, chdir(home_.c_str()));
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) { ASSERT_TRUE(vesptest::writeFile(Path(name), text)); }

  // Runs a command text (null for none) through the block.
  int Run(const char* text)
  {
    // The block stores a pointer, so the text is copied into a member that stays alive during the
    // run. The length includes the terminator: "map" is passed with 4.
    if (text != nullptr) {
      command_ = text;
      block_.pInput = command_.data();
      block_.dwInputLen = static_cast<uint32_t>(command_.size() + 1);
    } else {
      block_.pInput = nullptr;
      block_.dwInputLen = 0;
    }
    return RunMap(&block_);
  }
  int Run(const std::string& text) { return Run(text.c_str()); }
  std::string Output() const
  {
    return block_.pOutput ? std::string(static_cast<const char*>(block_.pOutput), block_.dwOutputLen) : "";
  }
  std::string Message() const { return std::string(block_.szMessage, strnlen(block_.szMessage, 99)); }

  std::string home_, dir_, command_;
  RunParmBlock block_;
};

// ---- The block's checks and the results of rejected command lines --------

struct EntryCase {
  const char* name;
  uint32_t size;          // block size field
  uint8_t flags;          // flag byte
  const char* text;       // command text; null for none
  int code;               // return code
  const char* output;     // returned data; null for none
  const char* message;    // the block's message
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class RunEntryCases : public RunEntry, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(RunEntryCases, CodeOutputAndMessage)
{
  const EntryCase& c = GetParam();
  block_.dwSize = c.size;
  block_.bFlags = c.flags;
  EXPECT_EQ(c.code, Run(c.text));
  EXPECT_EQ(c.code, block_.nReturn);
  // The size field is set to 808 whatever the caller put in, so after the 138 for a size of 400
  // the caller can read the right one.
  EXPECT_EQ(808u, block_.dwSize);
  // A null in the table means that the call returns no data at all, with a null pointer and length
  // 0; that differs from an empty text.
  if (c.output == nullptr) {
    EXPECT_EQ(nullptr, block_.pOutput);
    EXPECT_EQ(0u, block_.dwOutputLen);
  } else {
    EXPECT_EQ(c.output, Output());
  }
  EXPECT_EQ(c.message, Message());
}

// Refusals of the block itself, 138 and 137, return no data. Once the command line has been looked
// at, its status comes back as text as well: 54 for no text, 56 for an unknown option, 0 for help.
// An empty text is accepted and runs no map, hence 0 without data.
const EntryCase kEntryCases[] = {
    {"WrongSizeStores808", 400, 0, "map", 138, nullptr, "Invalid exit parameter."},
    {"FlagTwoAloneIsRefused", 808, 2, "map", 137, nullptr, "Unknown source."},
    {"FlagFourAloneIsRefused", 808, 4, "map", 137, nullptr, "Unknown source."},
    {"RunFlagWithoutExtensionIsRefused", 808, 1, "map", 137, nullptr, "Unknown source."},
    {"NoCommandText", 808, 0, nullptr, 54, "54", "No command line."},
    {"EmptyCommandText", 808, 0, "", 0, nullptr, "Map completed successfully."},
    {"BadOptionReturnsItsStatus", 808, 0, "map -Q", 56, "56", "Invalid command line."},
    {"HelpStopsWithStatusZero", 808, 0, "map -?", 0, "0", "Map completed successfully."},
};

INSTANTIATE_TEST_SUITE_P(Block, RunEntryCases, ::testing::ValuesIn(kEntryCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST_F(RunEntry, RefusedFlagsComeAfterTheSetUp)
{
  block_.bFlags = 2;
  EXPECT_EQ(137, Run("map"));
  EXPECT_EQ(1, gbVespAPIinited);
  EXPECT_NE(nullptr, hpt);
}

TEST_F(RunEntry, FatalWarningComesBackNegative)
{
  Write("w.vmc", CopyMap(14));
  Write("in.txt", "x");
  // With -F14 the map's 14 is fatal and comes back with its sign turned. In 16 bits -14 is 65522,
  // so widening without the sign would give that instead.
  EXPECT_EQ(-14, Run(Path("w") + " -F14"));
  EXPECT_EQ(-14, block_.nReturn) << "the loop's 16-bit code is sign-extended";
  EXPECT_EQ("-14", Output());
}

// ---- Command files -------------------------------------------------------

TEST_F(RunEntry, MissingCommandFileGives103)
{
  EXPECT_EQ(103, Run("@" + Path("nothing.cmd")));
  EXPECT_EQ(nullptr, block_.pOutput);
}

TEST_F(RunEntry, NestedCommandFileIsRefusedWith105)
{
  Write("a.vmc", CopyMap(0));
  Write("in.txt", "x");
  // The first line of outer.cmd is a map that could run, as its input exists. The missing out.txt
  // then proves that the nested "@" is found before the first map starts.
  Write("outer.cmd", Path("a") + "\n@" + Path("inner.cmd") + "\n");
  Write("inner.cmd", Path("a") + "\n");
  EXPECT_EQ(105, Run("@" + Path("outer.cmd")));
  EXPECT_EQ("Invalid command line.", Message());
  EXPECT_FALSE(vesptest::fileExists(Path("out.txt"))) << "nothing of a rejected file runs";
}

TEST_F(RunEntry, CommandFileTextOutlivesTheRunOfItsEchoData)
{
  // Echo data with an explicit size lies inside the file's text, which must
  // stay until the run is over; a comment line is skipped.
  Write("a.vmc", CopyMap(0));
  // The size after S says how many bytes follow the blank: 5 for hello, 3 for abc. With -OE1S the
  // output gets its length and a blank in front, so the results "HELLO" and "3 ABC" join to
  // "HELLO3 ABC". No input file is needed.
  Write("run.cmd", "; two maps\n" + Path("a") + " -IE1S5 hello -OE1\n" + Path("a") + " -IE1S3 abc -OE1S\n");
  EXPECT_EQ(0, Run("@" + Path("run.cmd")));
  EXPECT_EQ("HELLO3 ABC", Output());
}

TEST_F(RunEntry, CommandFileMapsFollowTheCommandLine)
{
  Write("a.vmc", CopyMap(0));
  Write("b.vmc", CopyMap(12, "in.txt", "b.txt"));
  Write("in.txt", "data");
  Write("run.cmd", Path("b") + "\n");
  // The map a comes from the command line and runs first, then b from the file. Neither echoes
  // output, so each gives its code: "0" and "12" make "012". The result of the call is the 12 of
  // b.
  EXPECT_EQ(12, Run(Path("a") + " @" + Path("run.cmd")));
  EXPECT_EQ("012", Output());
  EXPECT_EQ("DATA", vesptest::readFile(Path("out.txt")));
  EXPECT_FALSE(vesptest::fileExists(Path("b.txt")));
}

TEST_F(RunEntry, GetArgsFromFileStatuses)
{
  MapRunList list{};
  RunParmExtension extension{};
  list.pExtension = &extension;
  snprintf(list.szCommandFile, sizeof list.szCommandFile, "%s", Path("missing.cmd").c_str());
  EXPECT_EQ(103, GetArgsFromFile(&list));
  EXPECT_EQ(1u, list.bAbort);
  EXPECT_EQ(nullptr, list.pszCommandFile);

  Write("nested.cmd", "@other.cmd\n");
  snprintf(list.szCommandFile, sizeof list.szCommandFile, "%s", Path("nested.cmd").c_str());
  // The two failures are told apart by the return value: an unreadable file gives 103, while a
  // nested "@" returns 0 and leaves 55 in wStatus. Both set bAbort, so it is cleared in between
  // for the second call to prove its own.
  list.bAbort = 0;
  EXPECT_EQ(0, GetArgsFromFile(&list));
  EXPECT_EQ(1u, list.bAbort);
  EXPECT_EQ(55, list.wStatus);
  ASSERT_NE(nullptr, list.pszCommandFile);
  EXPECT_STREQ("@other.cmd\n", list.pszCommandFile);
  free(list.pszCommandFile);
  free(list.pMaps);
}

// ---- RUN instances -------------------------------------------------------

TEST_F(RunEntry, InstanceRunsItsMapAgainAndAgain)
{
  Write("a.vmc", CopyMap(0));
  Write("in.txt", "one");
  ASSERT_EQ(0, chdir(dir_.c_str()));
  RunParmExtension* instance = InitializeRunMapInstance("./a.vmc");
  ASSERT_NE(nullptr, instance);
  ASSERT_NE(nullptr, instance->pMapSet);
  EXPECT_EQ(Path("a.vmc"), instance->pMapSet->szPath);
  EXPECT_EQ(2u, instance->pMapSet->dwCardCount);
  EXPECT_EQ(nullptr, instance->pMapSet->hLoadedMap) << "loaded at the first run";

  // Tying the block to the instance sets flag 8 and the context; the last argument 0 below undoes
  // both, so the block doesn't keep a pointer to an instance that is then freed.
  RunMapUsesInstance(&block_, instance, 1);
  EXPECT_EQ(8, block_.bFlags);
  EXPECT_EQ(instance, block_.pContext);
  EXPECT_EQ(0, Run(Path("a.vmc") + " -OE1"));
  EXPECT_EQ("ONE", Output());
  void* loaded = instance->pMapSet->hLoadedMap;
  EXPECT_NE(nullptr, loaded);

  Write("in.txt", "two");
  free(block_.pOutput);
  block_.pOutput = nullptr;
  EXPECT_EQ(0, Run(Path("a.vmc") + " -OE1"));
  EXPECT_EQ("TWO", Output());
  EXPECT_EQ(loaded, instance->pMapSet->hLoadedMap) << "the loaded map is reused";

  RunMapUsesInstance(&block_, instance, 0);
  EXPECT_EQ(0, block_.bFlags);
  EXPECT_EQ(nullptr, block_.pContext);
  EXPECT_EQ(1, FreeRunMapInstance(instance));
}

TEST_F(RunEntry, InstanceOfAMissingOrOverlongMapIsNull)
{
  EXPECT_EQ(nullptr, InitializeRunMapInstance(Path("missing.vmc").c_str()));
  EXPECT_EQ(nullptr, InitializeRunMapInstance(("/" + std::string(259, 'm')).c_str()));
  EXPECT_EQ(nullptr, InitializeRunMapInstance(nullptr));
  EXPECT_EQ(1, FreeRunMapInstance(nullptr));
}

// ---- The set-up ----------------------------------------------------------

TEST_F(RunEntry, SetUpRunsOncePerProcess)
{
  setenv("VRN_DEBUG", "T", 1);
  EXPECT_EQ(0, vespNewInitAPI(1));
  void* table = hpt;
  EXPECT_NE(nullptr, table);
  EXPECT_EQ(1, gbVespAPIinited);
  EXPECT_EQ(getpid(), gpidNo);
  // For process 4321 the text begins "_4321": the substring takes the digits of the number plus
  // one for the leading underscore.
  EXPECT_EQ("_" + std::to_string(getpid()), std::string(szPIDandTIME).substr(0, std::to_string(getpid()).size() + 1));
  EXPECT_EQ('_', szPIDandTIME[strlen(szPIDandTIME) - 1]);
  EXPECT_EQ(0, vespNewInitAPI(1));
  EXPECT_EQ(table, hpt) << "a second call changes nothing";
  const std::string debug = vesptest::readFile(env.tmpPath("ioDebug.log"));
  EXPECT_NE(std::string::npos, debug.find("Nimbrel Formwright Product Version: "));
  struct stat st{};
  ASSERT_EQ(0, stat(env.tmpPath("ioDebug.log").c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);

  EXPECT_EQ(0, VespInitAPI());
  vespInitAPI_Once();
  VespExitAPI();
  EXPECT_EQ(nullptr, hpt) << "the kept exit call releases the engine table";

  vespNewExitAPI();
  EXPECT_EQ(-1, ghVespDebugInfo);
  EXPECT_EQ(-1, ghVespAbortLog);
  unsetenv("VRN_DEBUG");
}

TEST_F(RunEntry, MissingTextsFailTheSetUpUntilTheyCanBeOpened)
{
  const std::string empty = env.tmpPath("nobundle");
  ASSERT_EQ(0, mkdir(empty.c_str(), 0777));
  const char* old = getenv("KOVAICU_DATA");
  const std::string saved = old ? old : "";
  setenv("KOVAICU_DATA", empty.c_str(), 1);
  EXPECT_EQ(179, Run(""));
  // The flag stays 0 after a failure, so the next call tries the set-up again; that is why the
  // last Run succeeds once the variable is restored.
  EXPECT_EQ(0, gbVespAPIinited);
  EXPECT_EQ(nullptr, hpt) << "nothing was set up with the locks left alone";
  EXPECT_EQ(179, vespNewInitAPI(1));

  if (old)
    setenv("KOVAICU_DATA", saved.c_str(), 1);
  else
    unsetenv("KOVAICU_DATA");
  EXPECT_EQ(0, Run(""));
  EXPECT_EQ(1, gbVespAPIinited);
}

TEST_F(RunEntry, MissingHomeDirectoryFailsTheSetUp)
{
  setenv("VRN_HOME_DIR", env.tmpPath("no-such-home").c_str(), 1);
  EXPECT_EQ(179, Run(""));
  // The set-up gives 168 for a missing home directory, but RunMap reports 179 for it, the number
  // it also gives for missing texts.
  EXPECT_EQ(168, vespNewInitAPI(1));
  EXPECT_EQ(0, gbVespAPIinited);
}

TEST_F(RunEntry, EarlyReturnsAfterTheSetUpRunTheTeardown)
{
  setenv("VRN_DEBUG", "T", 1);
  setenv("VRN_FILE_LOCKING", "T", 1);
  // Flag 2 makes the call return early with 137. The closing line in the log shows that such a
  // return still goes through the teardown, and no complaint about shared memory may appear.
  block_.bFlags = 2;
  EXPECT_EQ(137, Run("map"));
  const std::string debug = vesptest::readFile(env.tmpPath("ioDebug.log"));
  EXPECT_NE(std::string::npos, debug.find("API Closing Connection."));
  EXPECT_EQ(std::string::npos, debug.find("Unable To Close Shared Memory"));

  block_.bFlags = 0;
  Write("a.vmc", CopyMap(0));
  Write("in.txt", "x");
  EXPECT_EQ(0, Run(Path("a")));
  const std::string after = vesptest::readFile(env.tmpPath("ioDebug.log"));
  EXPECT_NE(std::string::npos, after.find("API RUNNING: "));
  EXPECT_NE(std::string::npos, after.find("Info - RunMap(): Map Completed Successfully."));
  vespNewExitAPI();
  unsetenv("VRN_DEBUG");
  unsetenv("VRN_FILE_LOCKING");
}

// ---- A RUN call of a running map ------------------------------------------

TEST_F(RunEntry, RunFunctionCallTakesItsContextFromTheExtension)
{
  Write("a.vmc", CopyMap(0));
  Write("in.txt", "abc");
  THREADPARAM run{};
  // The logger is taken from the run behind the extension: after the call runmap_LogMsg is the
  // function set here. It is a global, so it is cleared at the end of the test.
  run.lpfnLogMsg = QZLogMsg;
  run.dwInstance = 9;
  DeferredCleanupList cleanup{};
  cleanup.wLevel = 1;
  RunParmExtension extension{};
  extension.pThreadParam = &run;
  block_.pContext = &extension;
  block_.pData1 = &cleanup;
  block_.bFlags = RUNFLAG_FROM_MAP | RUNFLAG_LAUNCHER;
  block_.dwInstance = 9;
  strcpy(block_.szMessage, "old");
  EXPECT_EQ(0, Run(Path("a") + " -OE1"));
  EXPECT_EQ("ABC", Output());
  EXPECT_EQ(QZLogMsg, runmap_LogMsg);
  EXPECT_EQ(0, gbVespAPIinited) << "a RUN call sets nothing up";
  EXPECT_EQ("RUN Function for Linux(i686) ", std::string(szTitleNameRun));
  free(cleanup.pKept);
  free(cleanup.pEntries);
  runmap_LogMsg = nullptr;
}

TEST_F(RunEntry, RunFunctionCallAllowsOnlyOneMap)
{
  Write("a.vmc", CopyMap(0));
  RunParmExtension extension{};
  DeferredCleanupList cleanup{};
  block_.pContext = &extension;
  block_.pData1 = &cleanup;
  block_.bFlags = RUNFLAG_FROM_MAP;
  // The same map twice is still two maps. The refusal has the status of an unknown option, 56, and
  // comes back as text too.
  EXPECT_EQ(56, Run(Path("a") + " " + Path("a")));
  EXPECT_EQ("56", Output());
}

// ---- Queries on compiled maps -------------------------------------------

TEST_F(RunEntry, CardIOsOfACompiledMap)
{
  Write("a.vmc", CopyMap(0));
  CARDINFO* cards = nullptr;
  uint16_t count = 0;
  uint16_t error = 99;
  EXEOPTS options{};
  EXPECT_EQ(1, GetCardIOs(Path("a.vmc").c_str(), &cards, &count, &options, &error));
  ASSERT_NE(nullptr, cards);
  EXPECT_EQ(2, count);
  EXPECT_EQ(0, error);
  EXPECT_STREQ("in.txt", cards[0].szCommand);

  // An output that already holds a value is refused before the engine.
  CARDINFO* held = cards;
  // The variable cards still holds the first result, so the call is turned down and writes neither
  // cards nor error; otherwise the first array would be lost. With null in cards the same missing
  // file gives 3.
  error = 99;
  EXPECT_EQ(0, GetCardIOs(Path("missing.vmc").c_str(), &cards, &count, nullptr, &error));
  EXPECT_EQ(held, cards);
  EXPECT_EQ(99, error);
  free(cards);

  cards = nullptr;
  EXPECT_EQ(0, GetCardIOs(Path("missing.vmc").c_str(), &cards, &count, nullptr, &error));
  EXPECT_EQ(nullptr, cards);
  EXPECT_EQ(3, error);
}

TEST_F(RunEntry, DatabaseInfoOfACompiledMap)
{
  Write("a.vmc", CopyMap(0));
  void* info = nullptr;
  EXPECT_EQ(1, GetDatabaseInfo(Path("a.vmc").c_str(), "ORDERS", &info));
  ASSERT_NE(nullptr, info);
  EXPECT_STREQ("orders@db1", static_cast<char*>(info));
  EXPECT_EQ(0, GetDatabaseInfo(Path("a.vmc").c_str(), "ORDERS", &info)) << "output already set";
  free(info);
  info = nullptr;
  EXPECT_EQ(0, GetDatabaseInfo(Path("a.vmc").c_str(), "OTHER", &info));
  EXPECT_EQ(nullptr, info);
}

// ---- Options at the start of a command line --------------------------------

struct IniCase {
  const char* name;
  const char* line;
  const char* file;   // null: the buffer is left untouched
  int rest;           // offset of the result in the line; -1 for null
};

void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

class IniFile : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniFile, NameAndRest)
{
  const IniCase& c = GetParam();
  // The buffer is 8 bytes longer than RUNMAP_INI_NAME_SIZE and filled with z. A call that doesn't
  // touch it leaves the same text, and the last byte ends the string for the comparison.
  char out[RUNMAP_INI_NAME_SIZE + 8];
  memset(out, 'z', sizeof out);
  out[sizeof out - 1] = '\0';
  const std::string untouched = out;
  const char* rest = GetINIFile(c.line, out);
  if (c.rest < 0)
    EXPECT_EQ(nullptr, rest);
  else
    EXPECT_EQ(c.line + c.rest, rest);
  EXPECT_EQ(c.file ? std::string(c.file) : untouched, std::string(out));
}

// This must come before the table, which takes its c_str(): objects in one file are set up in the
// order they are written. The option takes 3 characters and the name 300, hence the rest at 303.
const std::string kLongIni = "-N=" + std::string(300, 'f') + " x";

// The rest begins right after the option. "-N='my conf.ini'" is 3 for the option, 2 quotes and 11
// characters of name, which makes 16. A doubled quote counts as two in the line but gives one in
// the name: 3 + 2 + 9 = 14. With another option first, the result is the line itself.
const IniCase kIniCases[] = {
    {"QuotedTwoWords", "-N='my conf.ini' -x", "my conf.ini", 16},
    {"LowerCaseUnquotedAfterBlanks", "  -n=conf.ini", "conf.ini", 13},
    {"UnquotedThenMore", "-N=conf.ini -x", "conf.ini", 11},
    {"DoubledQuote", "-N='it''s.ini' rest", "it's.ini", 14},
    {"UnterminatedQuote", "-N='open end", "open end", 12},
    {"OtherOptionFirst", "-x -N=a.ini", nullptr, 0},
    {"NullLine", nullptr, nullptr, -1},
    {"OverlongNameIsNotCut", kLongIni.c_str(), "", 303},
};

INSTANTIATE_TEST_SUITE_P(Options, IniFile, ::testing::ValuesIn(kIniCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

class Profile : public vesptest::VespTest {
protected:
  std::string Write(const std::string& text)
  {
    const std::string path = env.tmpPath("prof.txt");
    EXPECT_TRUE(vesptest::writeFile(path, text));
    return path;
  }
};

// The value 70000 doesn't fit 16 bits, so it tells whether DLM is read into the wider field. The
// line end after OUT is CR LF, and both must be stripped from the file name.
const char kProfileText[] = "FON=1\nTON=2\nFVAL=3\nTVAL=4\nFSON=5\nTSON=6\nDLM=70000\nOUT=/tmp/profile.out\r\n";

TEST_F(Profile, ReadsEveryKeyInOrder)
{
  const std::string line = "-prof=" + Write(kProfileText) + " map -AE";
  ProfileRecord* profile = nullptr;
  const char* rest = GetProfileFlags(line.c_str(), &profile);
  EXPECT_STREQ(" map -AE", rest);
  ASSERT_NE(nullptr, profile);
  EXPECT_EQ(1, profile->wFon);
  EXPECT_EQ(2, profile->wTon);
  EXPECT_EQ(3, profile->wFval);
  EXPECT_EQ(4, profile->wTval);
  EXPECT_EQ(5, profile->wFson);
  EXPECT_EQ(6, profile->wTson);
  EXPECT_EQ(70000u, profile->dwDlm);
  // The name isn't part of the record: pszOutFile points to a global buffer, so freeing the record
  // is enough.
  EXPECT_EQ(szProfOutputFile, profile->pszOutFile);
  EXPECT_STREQ("/tmp/profile.out", profile->pszOutFile);
  free(profile);
}

TEST_F(Profile, IncompleteOrUnreadableFilesGiveNoRecord)
{
  // Each text breaks one rule: a key is absent, the output line is absent, two keys are swapped,
  // or 50 blanks push FON= beyond the part of the line that is searched.
  const std::string cases[] = {
      "FON=1\nTON=2\nFVAL=3\nTVAL=4\nFSON=5\nTSON=6\nOUT=x\n",            // no DLM=
      "FON=1\nTON=2\nFVAL=3\nTVAL=4\nFSON=5\nTSON=6\nDLM=7\n",            // no OUT= line
      "TON=2\nFON=1\nFVAL=3\nTVAL=4\nFSON=5\nTSON=6\nDLM=7\nOUT=x\n",     // out of order
      std::string(50, ' ') + "FON=1\nTON=2\nFVAL=3\nTVAL=4\nFSON=5\nTSON=6\nDLM=7\nOUT=x\n",  // key past 49
  };
  for (const std::string& text : cases) {
    const std::string line = "-prof=" + Write(text);
    // The pointer starts as 1, no real address, so the null afterwards shows that the call cleared
    // it. The option itself is still consumed and the rest of the line returned.
    ProfileRecord* profile = reinterpret_cast<ProfileRecord*>(1);
    EXPECT_STREQ("", GetProfileFlags(line.c_str(), &profile));
    EXPECT_EQ(nullptr, profile) << text;
  }
  ProfileRecord* profile = reinterpret_cast<ProfileRecord*>(1);
  const std::string missing = "-prof='" + env.tmpPath("none.txt") + "' rest";
  EXPECT_STREQ(" rest", GetProfileFlags(missing.c_str(), &profile));
  EXPECT_EQ(nullptr, profile);
}

TEST_F(Profile, WithoutTheOptionNothingChanges)
{
  ProfileRecord* profile = reinterpret_cast<ProfileRecord*>(1);
  const char line[] = "  map -prof=x";
  EXPECT_EQ(line, GetProfileFlags(line, &profile));
  EXPECT_EQ(reinterpret_cast<ProfileRecord*>(1), profile);
  EXPECT_EQ(nullptr, GetProfileFlags(nullptr, &profile));
  // With nothing between "=" and the blank there is no file to read: the rest starts at offset 6,
  // and the record pointer keeps its 1 instead of being cleared.
  const char empty[] = "-prof= map";
  EXPECT_EQ(empty + 6, GetProfileFlags(empty, &profile));
  EXPECT_EQ(reinterpret_cast<ProfileRecord*>(1), profile);
}

TEST_F(RunEntry, ProfileMapProfilesOnlyItsOwnCall)
{
  Write("a.vmc", CopyMap(0));
  Write("in.txt", "x");
  ProfileRecord record{};
  command_ = Path("a");
  block_.pInput = command_.data();
  block_.dwInputLen = static_cast<uint32_t>(command_.size() + 1);
  // ProfileMap is called instead of RunMap, so the block is filled by hand. pprofInfo is null
  // again afterwards, so the record, a local here, isn't reached by later runs.
  EXPECT_EQ(0, ProfileMap(&block_, &record));
  EXPECT_EQ("X", vesptest::readFile(Path("out.txt")));
  EXPECT_EQ(nullptr, pprofInfo);
}

// ---- Aliases of a run ----------------------------------------------------

TEST_F(RunEntry, AliasesComeFromTheRunsTable)
{
  const std::string file = Path("aliases.txt");
  // IN has two values: a general one and one in the section for /sys/a.vsl. The result shows
  // whether the lookup went by the system file.
  Write("aliases.txt", "IN = /data/in\n[/sys/a.vsl]\nIN = /sys/in\n");
  uint16_t error = 0;
  void* table = LoadResourceNameAliases(file.c_str(), 0, &error, 0);
  ASSERT_NE(nullptr, table);

  MapRunList list{};
  MAPSTORUN map{};
  map.pRunList = &list;
  EngineIoContext context{};
  context.pRun = &map;
  context.pRunList = &list;
  char out[64 + 256];

  // A top-level run uses the process table.
  mrah = table;
  EXPECT_EQ(0, GetResourceAlias("%IN%/f", out, &context));
  EXPECT_STREQ("/data/in/f", out);
  // With a launcher run, in the watch's system-definition file.
  THREADPARAM run{};
  char system[] = "/sys/a.vsl";
  run.pszSystemFile = system;
  map.pThreadParam = &run;
  EXPECT_EQ(0, GetResourceAlias("%IN%/f", out, &context));
  EXPECT_STREQ("/sys/in/f", out);
  // The process table is taken away, so the lookups for the RUN child below can succeed through
  // the list's table alone.
  mrah = nullptr;

  // A RUN child uses its list's table, with its system file in launcher mode.
  list.bRunChild = 1;
  list.hAliasTable = table;
  list.pszSystemFile = system;
  // The map still has the THREADPARAM with the system file, yet the general value comes back: for
  // a RUN child bRMMode decides, as the next lookup shows.
  EXPECT_EQ(0, GetResourceAlias("%IN%", out, &context));
  EXPECT_STREQ("/data/in", out);
  list.bRMMode = 1;
  EXPECT_EQ(0, GetResourceAlias("%IN%", out, &context));
  EXPECT_STREQ("/sys/in", out);

  strcpy(out, "kept");
  EXPECT_EQ(0, GetResourceAlias(nullptr, out, &context));
  EXPECT_STREQ("kept", out);
  FreeResourceAliasTable(table);
}

// ---- Whole command lines from a program outside the launcher ------------

class RunProgram : public RunEntry {
protected:
  // Runs the program with the command text; its result file as text.
  std::string RunCommand(const std::string& text)
  {
    // The program leaves its results in a file, which is read after it has ended. execl returns
    // only on failure, and the 127 then fails the check of the exit code.
    const std::string result = env.tmpPath("result.txt");
    const vesptest::ChildResult r = vesptest::runChild([&] {
      execl(VESP_RUNMAP_PROGRAM, VESP_RUNMAP_PROGRAM, text.c_str(), result.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.code);
    return vesptest::readFile(result);
  }
};

TEST_F(RunProgram, TwoMapsWithFilesEchoOutputAndAnAuditLog)
{
  Write("copy.vmc", CopyMap(0));
  Write("echo.vmc", CopyMap(0, "in.txt", "never.txt"));
  Write("in.txt", "hello");
  const std::string audit = env.tmpPath("audit");
  ASSERT_EQ(0, mkdir(audit.c_str(), 0777));

  // copied.txt is a relative name and ends up beside the map in dir_. The first map gives "0", as
  // its output went to a file, and the second gives HELLO, together 6 bytes.
  const std::string result =
      RunCommand(Path("copy") + " -AE=" + audit + " -OF1 copied.txt " + Path("echo") + " -OE1");
  EXPECT_EQ("code=0\nmessage=Map completed successfully.\nlength=6\n0HELLO", result);
  EXPECT_EQ("HELLO", vesptest::readFile(Path("copied.txt")));
  EXPECT_FALSE(vesptest::fileExists(Path("never.txt")));
  const std::string log = vesptest::readFile(audit + "/copy.log");
  EXPECT_NE(std::string::npos, log.find("<MapAudit")) << log;
  EXPECT_NE(std::string::npos, log.find("Platform API for Linux(i686) ")) << log;
}

TEST_F(RunProgram, CommandFileWithAFailingMap)
{
  Write("copy.vmc", CopyMap(0));
  Write("fail.vmc", CopyMap(12, "in.txt", "failed.txt"));
  Write("in.txt", "data");
  Write("failed.txt", "old");
  Write("run.cmd", "; the second map fails\n" + Path("copy") + "\n" + Path("fail") + " -OE1\n");
  // With the file-access registry and the debug log: the program joins the
  // registry for the call and leaves it at its exit.
  setenv("VRN_FILE_LOCKING", "T", 1);
  setenv("VRN_DEBUG", "T", 1);
  const std::string result = RunCommand("@" + Path("run.cmd"));
  unsetenv("VRN_FILE_LOCKING");
  unsetenv("VRN_DEBUG");
  ASSERT_EQ(0u, result.find("code=12\n")) << result;
  // "length=3" and its line end have 9 characters, so the text starts right behind them. The
  // second map asked for echo output but failed, so its part is the code 12 rather than data.
  EXPECT_EQ("012", result.substr(result.find("length=3\n") + 9)) << result;
  EXPECT_EQ("DATA", vesptest::readFile(Path("out.txt")));
  EXPECT_EQ("old", vesptest::readFile(Path("failed.txt"))) << "the failing map's output is rolled back";

  const std::string debug = vesptest::readFile(env.tmpPath("ioDebug.log"));
  EXPECT_NE(std::string::npos, debug.find("API Closing Connection.")) << debug;
  EXPECT_EQ(std::string::npos, debug.find("Shared Memory")) << debug;
  // The file is read after the program has ended, so it shows the state that the exit left: 30
  // bytes, with "-1" at offset 18.
  const std::string shm = vesptest::readFile(env.tmpPath(".vespShm"));
  ASSERT_EQ(30u, shm.size());
  EXPECT_EQ("-1", shm.substr(18, 2)) << "the last process removed the segment at its exit";
}

}  // namespace

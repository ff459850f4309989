// The map command-line parser: statuses of rejected command lines, the run
// settings each option writes, card overrides, echo data and the echoed
// arguments.

#include "parsearg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/adpt.h"
#include "cardinfo.h"
#include "listrun.h"
#include "mapset.h"
#include "maprun.h"
#include "vesptest.h"

namespace {

// The parser completes relative map names with the working directory, so expected paths are built
// from the real one. A failed getcwd gives an empty string.
std::string Cwd() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

using listrun::FreeList;

// One parse of a command text on a fresh list.
class Parsed {
 public:
  // Sets up the list as a caller would and parses at once; the outcome is read through the
  // accessors. The inCommandFile flag says that the text comes from a command file. Unless
  // knownEnd is set, pszCommandEnd stays null and the text ends at its terminator.
  explicit Parsed(const std::string& text, int inCommandFile = 0, bool knownEnd = false, bool runChild = false,
                  MapSet* preloaded = nullptr)
      : text_(text) {
    memset(&list_, 0, sizeof(list_));
    memset(&ext_, 0, sizeof(ext_));
    list_.pExtension = &ext_;
    list_.bRunChild = runChild ? 1 : 0;
    list_.pPreloaded = preloaded;
    if (knownEnd) list_.pszCommandEnd = text_.c_str() + text_.size();
    ParseArgs(text_.c_str(), &list_, inCommandFile);
  }
  // Parsing allocates the maps, their echoed arguments, overrides and echo data; all of it is
  // released here, after failed parses too.
  ~Parsed() { FreeList(list_); }
  // A copy would share the list's allocations and free them twice, and its extension pointer would
  // refer to the other object.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  MapRunList& list() { return list_; }
  uint16_t status() const { return list_.wStatus; }
  bool aborted() const { return list_.bAbort != 0; }
  uint16_t count() const { return list_.wMapCount; }
  MAPSTORUN& map(int i = 0) { return list_.pMaps[i]; }
  // The echoed arguments after the map path.
  std::string echoTail(int i = 0) {
    // The echo starts with the completed map path, so everything after the path is returned:
    // "/dir/m.vmc -AE" gives " -AE". If the path is not found, the whole echo comes back and the
    // comparison fails visibly. For a quoted path the tail would begin with the closing quote.
    const std::string all = map(i).pszEchoArgs ? map(i).pszEchoArgs : "";
    const std::string path = map(i).szMapPath;
    const size_t at = all.find(path);
    return at == std::string::npos ? all : all.substr(at + path.size());
  }
  const char* text() const { return text_.c_str(); }

 private:
  // Sized echo data points straight into this text, so it must live as long as the list and must
  // not be changed after the parse.
  std::string text_;
  MapRunList list_;
  RunParmExtension ext_;
};

class ParseArgsTest : public vesptest::VespTest {
 protected:
  // The parser writes these settings to globals, not to the map record. Without the reset, an
  // option from one test would show up in the next.
  void SetUp() override {
    nInterval = 0;
    bHasInterval = 0;
    bListCardInfo = 0;
    bEditCards = 0;
  }
};

// ---------------------------------------------------------------------------
// Rejections: status, abort and no allocations left behind.

struct StatusCase {
  const char* text;
  uint16_t status;
};

// Rows with status 0 are near misses that must be accepted. The same mistake on a card gives 65
// for input and 68 for output: -ID1X and -OH1X both use X where a named adapter is needed. A
// missing size on echo data has its own status, 66.
const StatusCase kStatusCases[] = {
    {"map1 -X", 56},            // no such option
    {"map1 -", 56},             // a lone "-"
    {"-IF1 in.txt map1", 56},   // an override before any map
    {"map1 -WX", 57},
    {"map1 -R123", 59},         // two digits, then a third character
    {"map1 -R5x", 59},
    {"map1 -AS", 60},           // sized memory audit without memory audit
    {"map1 -AR", 60},           // R not right after a section letter
    {"map1 -AE2", 60},          // the size digit belongs to D
    {"map1 -ADR2R", 60},
    {"map1 -AD3", 60},
    {"map1 -AE=", 0},
    {"map1 -P64", 61},
    {"map1 -P64:0", 61},
    {"map1 -P", 61},
    {"map1 -P64:70000", 61},    // more than the 16-bit page count holds
    {"map1 -P64:4x", 61},
    {"map1 -Y3", 62},
    {"map1 -Y3:", 62},
    {"map1 -Y:3", 62},
    {"map1 -TX", 63},
    {"map1 -TI=/a'b", 0},
    {"map1 -GX", 64},
    {"map1 -IF1+ x", 65},
    {"map1 -OF1W x", 68},
    {"map1 -OF1F5 x", 68},
    {"map1 -IE1S", 66},
    {"map1 -IE0 hello", 65},
    {"map1 -IE361 hello", 65},
    {"map1 -IF1ERX a", 65},
    {"map1 -I1 file", 65},
    {"map1 -IF0 file", 65},
    {"map1 -IA1X a", 65},       // X needs a named application adapter
    {"map1 -ID1X a", 65},
    {"map1 -OH1X a", 68},
    {"map1 -IE1B x", 65},
    {"map1 -OE1R1:2", 68},
    {"map1 -IF1S5 x", 65},      // a size belongs to echo cards
    {"map1 -IF1!S x", 65},      // "!" only before W + B X R U K
    {"map1 -OF1!E x", 68},
    {"map1 -IF1Q x", 65},
    {"map1 -IF1 'unclosed", 65},
    {"map1 -IF1PX x", 65},
    {"map1 -IF1AX x", 65},
    {"map1 -IA'unclosed", 65},
    {"map1 -D999", 71},
    {"map1 -Dx", 71},
    {"map1 -D10000", 0},        // four digits are read; the fifth begins a map name
    {"map1 -F15", 72},
    {"map1 -F14x", 72},
    {"map1 -Z15", 74},
    {"map1 -Z!99", 74},
    {"map1 -U5x", 56},          // no silent stop: -U must end at white space
    {"map1 -Ex", 56},           // -E needs I or O
    {"map1 -E", 56},
    {"map1 -?", 0},
    {"map1 -?A", 0},
};

class ParseStatusTest : public ParseArgsTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ParseStatusTest, StatusAndAbort) {
  Parsed p(GetParam().text);
  EXPECT_EQ(p.status(), GetParam().status) << GetParam().text;
  // A help request stops the run with status 0, so the status alone does not say whether to go on;
  // callers have to look at bAbort as well.
  const bool stops = GetParam().status != 0 || strstr(GetParam().text, "-?") != nullptr;
  EXPECT_EQ(p.aborted(), stops) << GetParam().text;
  // After a stop the maps named so far are still counted, but their allocations are gone. The
  // pointers must be null and the echo count zero, or the destructor's FreeList would release them
  // again.
  if (stops) {
    for (int i = 0; i < p.count(); ++i) {
      EXPECT_EQ(p.map(i).pszEchoArgs, nullptr);
      EXPECT_EQ(p.map(i).pOverrides, nullptr);
      EXPECT_EQ(p.map(i).pEcho, nullptr);
      EXPECT_EQ(p.map(i).nEchoCount, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseStatusTest, ::testing::ValuesIn(kStatusCases));

TEST_F(ParseArgsTest, NullAndEmptyText) {
  MapRunList list{};
  ParseArgs(nullptr, &list, 0);
  // A null text is an error with its own status, whereas an empty or blank text is a valid command
  // line that names no map.
  EXPECT_EQ(list.wStatus, 54);
  EXPECT_EQ(list.bAbort, 1u);

  Parsed empty("");
  EXPECT_EQ(empty.status(), 0);
  EXPECT_FALSE(empty.aborted());
  EXPECT_EQ(empty.count(), 0);

  Parsed blanks(" \t\r\n ");
  EXPECT_EQ(blanks.status(), 0);
  EXPECT_EQ(blanks.count(), 0);
}

TEST_F(ParseArgsTest, MapNameBaseLength) {
  const std::string name32(32, 'a');
  const std::string name33(33, 'a');
  EXPECT_EQ(Parsed(name32).status(), 0);
  // The limit of 32 characters applies to the name without its directory, so a long path to a
  // short name passes.
  EXPECT_EQ(Parsed("/some/dir/" + name32).status(), 0);
  EXPECT_EQ(Parsed(name33).status(), 77);
  EXPECT_EQ(Parsed("/some/dir/" + name33 + ".vmc").status(), 77);
}

TEST_F(ParseArgsTest, OverlongMapPathsAreRefused) {
  // A token longer than the token reader takes is refused whole, not split.
  Parsed longToken("/" + std::string(300, 'd') + "/m");
  // The 303-character token is refused before a map record is made, hence the count of 0.
  EXPECT_EQ(longToken.status(), 77);
  EXPECT_EQ(longToken.count(), 0);
  // A name that fits the token but not the record's map path.
  Parsed longPath("/" + std::string(250, 'd') + "/mapname");
  EXPECT_EQ(longPath.status(), 77);
  // An empty quoted name is an error, unlike an empty command line, which just has no name in it.
  Parsed empty("''");
  EXPECT_EQ(empty.status(), 77);
}

// A child run takes a single map. The second name is reported as 56, while options for the first
// are still accepted.
TEST_F(ParseArgsTest, SecondMapOfRunChild) {
  Parsed p("map1 map2", 0, false, true);
  EXPECT_EQ(p.status(), 56);
  Parsed one("map1 -AE", 0, false, true);
  EXPECT_EQ(one.status(), 0);
  EXPECT_EQ(one.count(), 1);
}

TEST_F(ParseArgsTest, CommandFiles) {
  // One command file cannot name another; 55 is the status for that.
  Parsed nested("map1 @more.txt", 1);
  EXPECT_EQ(nested.status(), 55);

  // The name runs from @ to the end of the line, so it may contain blanks without quotes. Blanks
  // around it and the line end are removed.
  Parsed named("map1 -AE @ cmds/file one.txt \r\n");
  EXPECT_EQ(named.status(), 0);
  EXPECT_FALSE(named.aborted());
  EXPECT_STREQ(named.list().szCommandFile, "cmds/file one.txt");
  EXPECT_EQ(named.count(), 1);

  Parsed tooLong("map1 @" + std::string(300, 'f'));
  // A file name that is too long gives the general 56 and not 77, which is for map names.
  EXPECT_EQ(tooLong.status(), 56);
  EXPECT_TRUE(tooLong.aborted());
}

TEST_F(ParseArgsTest, CommandFileTextAppendsMaps) {
  MapRunList list{};
  RunParmExtension ext{};
  // One list is used for all three parses, since a command file adds its maps to those already
  // there. FreeList is called by hand at the end because no Parsed object owns this list.
  list.pExtension = &ext;
  const std::string command = "m1 @cmds.txt";
  list.pszCommandEnd = command.c_str() + command.size();  // the RUN text's end, not the file's
  ParseArgs(command.c_str(), &list, 0);
  ASSERT_EQ(list.wStatus, 0);
  ASSERT_EQ(list.wMapCount, 1);

  // Options at the start of the file do not reach the command line's map.
  const std::string file = "-AE\nm2 -IE1S3 abc\n";
  ParseArgs(file.c_str(), &list, 1);
  EXPECT_EQ(list.wStatus, 0);
  ASSERT_EQ(list.wMapCount, 2);
  // Although m1 is already in the list, -AE at the start of the file does not reach it: each text
  // starts with no current map.
  EXPECT_EQ(list.pMaps[0].nExecSummaryLevel, 0u);
  ASSERT_EQ(list.pMaps[1].nEchoCount, 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(list.pMaps[1].pEcho[0].pData), 3), "abc");

  // An option before any map is dropped, but a card override there is an error, even with two maps
  // in the list from earlier texts.
  ParseArgs("-IF1 x.txt m3", &list, 1);  // no map named in the file yet
  EXPECT_EQ(list.wStatus, 56);
  EXPECT_EQ(list.bAbort, 1u);
  FreeList(list);
}

// ---------------------------------------------------------------------------
// Map names and paths.

TEST_F(ParseArgsTest, MapPaths) {
  const std::string cwd = Cwd();
  struct Case {
    const char* text;
    std::string path;
  } cases[] = {
      {"abc", cwd + "/abc.vmc"},
      {"abc.v", cwd + "/abc.v"},
      {"a.b", cwd + "/a.b"},
      {"./sub/m", cwd + "/sub/m.vmc"},
      {"/x/y", "/x/y.vmc"},
      {"/x/y.vmc", "/x/y.vmc"},
      {"'my map'", cwd + "/my map.vmc"},
      {"'it''s'", cwd + "/it's.vmc"},
      {"'open ended", cwd + "/open ended.vmc"},
  };
  // The table shows the completion rules: a name without a dot gets .vmc, one with a dot keeps
  // what it has, and a relative name gets the working directory with a leading ./ removed. Inside
  // quotes a doubled quote stands for one, and a missing closing quote lets the name run to the
  // end of the text.
  for (const Case& c : cases) {
    Parsed p(c.text);
    ASSERT_EQ(p.status(), 0) << c.text;
    ASSERT_EQ(p.count(), 1) << c.text;
    EXPECT_EQ(p.map().szMapPath, c.path) << c.text;
  }
  Parsed quoted("'my map'");
  // The blank in the path makes the echo put it in quotes, so that it would be read back as one
  // name.
  EXPECT_EQ(std::string(quoted.map().pszEchoArgs), "'" + cwd + "/my map.vmc'");
}

TEST_F(ParseArgsTest, OptionsActOnTheMapNamedLast) {
  // An option belongs to the map named before it, so map1 has the audit level and map2 the trace
  // bit. Neither may leak into the other's record or echo.
  Parsed p("map1 -AE map2 -TI");
  ASSERT_EQ(p.count(), 2);
  EXPECT_EQ(p.map(0).nExecSummaryLevel, 1u);
  EXPECT_EQ(p.map(0).opts.bTraceBits, 0);
  EXPECT_EQ(p.map(1).nExecSummaryLevel, 0u);
  EXPECT_EQ(p.map(1).opts.bTraceBits, 1);
  EXPECT_EQ(std::string(p.map(0).pszEchoArgs), Cwd() + "/map1.vmc -AE");

  // With no map yet, -AE has no record to write to. It is accepted but does not affect the map
  // that follows, and it is not echoed.
  Parsed scratch("-AE map1");
  ASSERT_EQ(scratch.count(), 1);
  EXPECT_EQ(scratch.map().nExecSummaryLevel, 0u);
  EXPECT_EQ(scratch.echoTail(), "");
}

TEST_F(ParseArgsTest, CommentsAndTokens) {
  Parsed p("; -X a comment\nmap1\n;map9\n -Jabc");
  EXPECT_EQ(p.status(), 0);
  // The comments run to the line end, so neither the -X nor map9 counts. -J takes no value; the
  // letters after it are read as the second map's name.
  ASSERT_EQ(p.count(), 2);
  EXPECT_EQ(std::string(p.map(1).szMapPath), Cwd() + "/abc.vmc");

  Parsed century("map1 -D1999x");
  ASSERT_EQ(century.count(), 2);  // whatever follows the digits begins a map name
  // Reading stops after 1999, and the x left over becomes a map name instead of an error.
  EXPECT_EQ(century.map(0).opts.wCentury, 1999);
}

TEST_F(ParseArgsTest, GetParseArgFile) {
  // The reader copies at most PARSE_TOKEN_MAX characters, so a caller's buffer needs one more byte
  // for the terminator. The quote buffer receives the quote character, or an empty string for a
  // plain token.
  char token[PARSE_TOKEN_MAX + 1];
  char quote[2];
  const char* text = "'a b''c' rest";
  const char* next = GetParseArgFile(text, token, quote);
  EXPECT_STREQ(token, "a b'c");
  EXPECT_STREQ(quote, "'");
  // The returned pointer stands on the separator after the token, not on the next word; the caller
  // has to skip blanks itself.
  EXPECT_STREQ(next, " rest");

  next = GetParseArgFile("plain\tnext", token, quote);
  EXPECT_STREQ(token, "plain");
  EXPECT_STREQ(quote, "");
  EXPECT_STREQ(next, "\tnext");

  const std::string longer(300, 'x');
  // An overlong token is not reported as an error here. The first PARSE_TOKEN_MAX characters are
  // returned and the pointer stands on the next one, so a caller can notice the cut only by
  // looking at what follows.
  next = GetParseArgFile(longer.c_str(), token, quote);
  EXPECT_EQ(strlen(token), static_cast<size_t>(PARSE_TOKEN_MAX));
  EXPECT_EQ(next, longer.c_str() + PARSE_TOKEN_MAX);  // the rest is the next token
}

// ---------------------------------------------------------------------------
// Map options: the fields they write and their echo.

struct OptionCase {
  const char* text;
  // The echo is rebuilt from what the parser understood, so it can differ from the typed text in
  // order, case or value.
  const char* echo;  // echoed arguments after the map path
  std::function<void(const MAPSTORUN&)> check;
};

// The table is built on first use and kept, so the number of cases given to Range and the index
// used in the test refer to the same rows.
const std::vector<OptionCase>& OptionCases() {
  static const std::vector<OptionCase> cases = {
      {"m -AE", " -AE",
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.nExecSummaryLevel, 1u);
         EXPECT_EQ(m.exeOpts.bAuditOn, 1u);
       }},
      {"m -ADR2", " -ADR2",
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.dwDataAuditLevel, 0x10002u);
         EXPECT_EQ(m.exeOpts.dwDataAuditLevel, 0x10000u);
         EXPECT_EQ(m.opts.bSizeAudit, 1);
       }},
      {"m -abuedw+='/a b/'", " -aedwub+='/a b'",
       [](const MAPSTORUN& m) {
         // The w right after d raises the data audit level to 3. The echo puts the letters in the
         // parser's own order and drops the slash at the end of the directory.
         EXPECT_EQ(m.nBurstLogLevel, 1u);
         EXPECT_EQ(m.nExecSummaryLevel, 1u);
         EXPECT_EQ(m.dwDataAuditLevel, 3u);
         EXPECT_EQ(m.bUniqueAudit, 1u);
         EXPECT_EQ(m.bAppendAudit, 1u);
         EXPECT_STREQ(m.szAuditFile, "/a b");
       }},
      {"m -AMS", " -AMS",
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.bAuditInMemory, 1u);
         EXPECT_EQ(m.bSizedMemAudit, 1u);
         // An audit kept in memory does not set bAuditOn, unlike plain -AE above.
         EXPECT_EQ(m.exeOpts.bAuditOn, 0u);
       }},
      {"m -APWCRB", " -APWCRB",
       [](const MAPSTORUN& m) {
         // W and R qualify the section letter just before them: PW gives level 3, CR gives 2, and
         // B without a qualifier gives 1.
         EXPECT_EQ(m.nMapSettingsLevel, 3u);
         EXPECT_EQ(m.nDataSettingsLevel, 2u);
         EXPECT_EQ(m.nBurstLogLevel, 1u);
       }},
      {"m -D1999", " -D1999", [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wCentury, 1999); }},
      {"m -D0", " -D0", [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wCentury, 0); }},
      {"m -D", " -D0", [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wCentury, 0); }},
      {"m -F14:18 -Z21", " -F14:18 -Z21",
       [](const MAPSTORUN& m) { EXPECT_EQ(m.dwWarningMask, 0x040000u); }},
      {"m -F!34", " -F!34", [](const MAPSTORUN& m) { EXPECT_EQ(m.dwWarningMask, 0x7fu); }},
      {"m -F", " -F", [](const MAPSTORUN& m) { EXPECT_EQ(m.dwWarningMask, 0xffu); }},
      {"m -z!", " -z!", [](const MAPSTORUN& m) { EXPECT_EQ(m.dwWarningMask, 0xff0000u); }},
      {"m -Z14:28:", " -Z14:28:", [](const MAPSTORUN& m) { EXPECT_EQ(m.dwWarningMask, 0x210000u); }},
      {"m -GTsR", " -GRsT",
       [](const MAPSTORUN& m) {
         // Three letters set three separate bits, 11 together. The order typed does not matter,
         // and the echo lists them in a fixed order.
         EXPECT_EQ(m.opts.bValidationIgnore, 1 | 2 | 8);
         EXPECT_EQ(m.exeOpts.bValidationApplies, 1u);
       }},
      {"m -P3:4", " -P2:4",
       [](const MAPSTORUN& m) {
         // A size of 3 KB is lowered to 2 KB, a power of two, and the echo shows the size really
         // used.
         EXPECT_EQ(m.opts.dwPageSize, 2048u);
         EXPECT_EQ(m.opts.wPageCount, 4);
         EXPECT_EQ(m.bPagingGiven, 1u);
       }},
      {"m -P4096:4", " -P64:4",
       [](const MAPSTORUN& m) {
         // 4096 is too large and becomes 64 KB, or 65536 bytes; the next row shows that 1024 is
         // still accepted as given.
         EXPECT_EQ(m.opts.dwPageSize, 65536u);
         EXPECT_EQ(m.opts.wPageCount, 4);
       }},
      {"m -P1024:65535", " -P1024:65535", [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wPageCount, 65535); }},
      {"m -R", " -R2", [](const MAPSTORUN&) {
         // Without digits the rate becomes 2 but bHasInterval stays 0, so the flag tells a default
         // from a rate that was typed.
         EXPECT_EQ(nInterval, 2);
         EXPECT_EQ(bHasInterval, 0);
       }},
      {"m -R7", " -R7", [](const MAPSTORUN&) {
         EXPECT_EQ(nInterval, 7);
         EXPECT_EQ(bHasInterval, 1);
       }},
      {"m -TOI", " -TIO", [](const MAPSTORUN& m) {
         // Input tracing is bit 1 and output tracing bit 2, so both give 3 in either order of the
         // letters.
         EXPECT_EQ(m.opts.bTraceBits, 3);
         EXPECT_EQ(m.bTraceGiven, 1u);
       }},
      {"m -TI5:9OC2S=/tmp/", " -TI5:9OC2S=/tmp/",
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.opts.bTraceBits, 7);
         EXPECT_EQ(m.opts.dwTraceFirst, 5u);
         EXPECT_EQ(m.opts.dwTraceLast, 9u);
         EXPECT_EQ(m.opts.wTraceOutput, 2);
         EXPECT_STREQ(m.szTraceFile, "/tmp/");
       }},
      {"m -TiC3", " -TiC3", [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wTraceInput, 3); }},
      {"m -T=/tmp", " -T",
       [](const MAPSTORUN& m) {
         // A directory without any trace letter is read but not kept, and the echo leaves it out.
         EXPECT_EQ(m.opts.bTraceBits, 0);
         EXPECT_STREQ(m.szTraceFile, "");
       }},
      {"m -U5", "",
       [](const MAPSTORUN& m) {
         // The burst number goes to the execution options and is not echoed. The interval of -R
         // must not be touched.
         EXPECT_EQ(m.exeOpts.bBurstRestart, 1u);
         EXPECT_EQ(m.exeOpts.wBurstRestart, 5);
         EXPECT_EQ(nInterval, 0);
       }},
      {"m -V", " -V", [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wValidateFirstError, 1); }},
      {"m -V0", " -V", [](const MAPSTORUN& m) { EXPECT_EQ(m.opts.wValidateFirstError, 1); }},
      {"m -V12", " -V12",
       [](const MAPSTORUN& m) {
         // A plain -V and -V0 both mean the first error, stored as 1; other numbers are stored as
         // given.
         EXPECT_EQ(m.opts.wValidateFirstError, 12);
         EXPECT_EQ(m.exeOpts.bValidationApplies, 1u);
       }},
      {"m -WMD='w dir'", " -WDM='w dir'",
       [](const MAPSTORUN& m) {
         // The echo names D before M whatever the order typed, and the quotes are removed from the
         // stored directory. U was not given, so its bit stays 0.
         EXPECT_EQ(m.bDeleteWork, 1u);
         EXPECT_EQ(m.bWorkInMemory, 1u);
         EXPECT_EQ(m.bUniqueWork, 0u);
         EXPECT_STREQ(m.szWorkPrefix, "w dir");
       }},
      {"m -Y3:10", " -Y3:10",
       [](const MAPSTORUN& m) {
         EXPECT_EQ(m.nRetryCount, 3u);
         EXPECT_EQ(m.nRetryInterval, 10u);
         EXPECT_EQ(m.exeOpts.bRetryOn, 1u);
       }},
      {"m -Lwhatever", " -L", [](const MAPSTORUN&) { EXPECT_EQ(bListCardInfo, 1); }},
      {"m -J", "", [](const MAPSTORUN&) {}},
  };
  return cases;
}

// The parameter is an index into the table, not the row itself.
class ParseOptionTest : public ParseArgsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ParseOptionTest, FieldsAndEcho) {
  const OptionCase& c = OptionCases()[GetParam()];
  Parsed p(c.text);
  ASSERT_EQ(p.status(), 0) << c.text;
  ASSERT_FALSE(p.aborted()) << c.text;
  ASSERT_EQ(p.count(), 1) << c.text;
  EXPECT_EQ(p.echoTail(), c.echo) << c.text;
  // The row's own check runs last, once the record is known to exist. Rows that look at globals
  // rely on SetUp having cleared them before this parse.
  c.check(p.map());
}

INSTANTIATE_TEST_SUITE_P(Table, ParseOptionTest, ::testing::Range<size_t>(0, OptionCases().size()));

TEST_F(ParseArgsTest, ValidateFollowedByText) {
  // -V takes digits only. The x is not an error but begins the second map's name, and the first
  // map keeps the setting.
  Parsed p("m -Vx");
  ASSERT_EQ(p.count(), 2);  // "x" is the next token
  EXPECT_EQ(p.map(0).opts.wValidateFirstError, 1);
  EXPECT_EQ(p.echoTail(0), "");
}

TEST_F(ParseArgsTest, SwitchesCountAfterTheLastMap) {
  // These switches are global, and naming another map clears them, so -L and -E before m2 have no
  // effect. The rate itself is not cleared, just the flag that says it was given.
  Parsed p("m1 -L -EIF1 x -R5 m2");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(bListCardInfo, 0);
  EXPECT_EQ(bEditCards, 0);
  EXPECT_EQ(bHasInterval, 0);
  EXPECT_EQ(nInterval, 5);  // the rate itself stays
}

TEST_F(ParseArgsTest, OverlongDirectories) {
  // A directory of 260 characters is one too many, since 259 is the longest that fits. Each option
  // refuses it with its own status instead of cutting it.
  const std::string dir(260, 'd');
  EXPECT_EQ(Parsed("m -AE=" + dir).status(), 60);
  EXPECT_EQ(Parsed("m -TI=" + dir).status(), 63);
  EXPECT_EQ(Parsed("m -W=" + dir).status(), 57);
  Parsed fits("m -W=" + std::string(259, 'd'));
  EXPECT_EQ(fits.status(), 0);
  EXPECT_EQ(strlen(fits.map().szWorkPrefix), 259u);
}

TEST_F(ParseArgsTest, WarningEchoLimit) {
  std::string text = "m -F";
  // Seventeen times three characters make 51, which is over the limit; removing one group leaves
  // 48, which passes. The codes are all the same, so it is the length of the list that is refused.
  for (int i = 0; i < 17; ++i) text += "14:";  // 51 characters
  EXPECT_EQ(Parsed(text).status(), 72);
  EXPECT_EQ(Parsed(text.substr(0, text.size() - 3)).status(), 0);
}

// ---------------------------------------------------------------------------
// Card overrides.

struct OverrideCase {
  const char* text;
  const char* echo;
  // Receives the map and its first override; a row that needs a later one takes it from the map.
  std::function<void(const MAPSTORUN&, const CARDINFO&)> check;
};

const std::vector<OverrideCase>& OverrideCases() {
  static const std::vector<OverrideCase> cases = {
      {"m -IF1 in.txt", " -IF1 in.txt",
       [](const MAPSTORUN&, const CARDINFO& r) {
         // The unary plus makes a plain temporary value, so the reference parameters of the test
         // macros do not bind to the record's member itself.
         EXPECT_EQ(+r.wCardNumber, 1);
         EXPECT_EQ(+r.wAdapterType, ADAPTER_FILE);
         EXPECT_EQ(+r.bFlags, CARD_FLAG_INPUT);
         EXPECT_STREQ(r.szCommand, "in.txt");
         // A plain source changes none of the optional settings, so the mask stays 0 and the map's
         // own values hold.
         EXPECT_EQ(+r.wOverrideMask, 0);
       }},
      {"m -OF2+X0 '/out dir/o.txt'", " -OF2+X0 '/out dir/o.txt'",
       [](const MAPSTORUN&, const CARDINFO& r) {
         EXPECT_EQ(+r.bFlags, CARD_FLAG_APPEND);
         // X with 0 is stored as 2, while a plain X is stored as 1 in the rows below. The zero of
         // the field is thus left to mean that nothing was given.
         EXPECT_EQ(+r.esi.ovr.wDelete, 2);
         EXPECT_EQ(+r.esi.ovr.bWorkOrAppend, 1);
         EXPECT_EQ(+r.wOverrideMask, OVR_DELETE);
         EXPECT_STREQ(r.szCommand, "/out dir/o.txt");
       }},
      {"m -IF1!W x", " -IF1!W x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         EXPECT_EQ(+r.bFlags, CARD_FLAG_INPUT);
         // With !W the reuse flag stays off, but bWorkOrAppend records that the setting was given.
         // Without it, switching the setting off would look the same as not mentioning it.
         EXPECT_EQ(+r.esi.ovr.bWorkOrAppend, 1);
       }},
      {"m -IF1WX!W x", " -IF1WX!W x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         // Letters take effect from left to right: the first W sets the flag and !W clears it
         // again, while the X between them stays in force.
         EXPECT_EQ(+r.bFlags, CARD_FLAG_INPUT);
         EXPECT_EQ(+r.esi.ovr.wDelete, 1);
       }},
      {"m -IF1W x", " -IF1W x",
       [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.bFlags, CARD_FLAG_INPUT | CARD_FLAG_REUSE_WORK); }},
      {"m -IF1BAI x", " -IF1BAI x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         // The mask says which fields were given. It is needed because bWarningsAllowed is 0 here
         // by choice, which is also its value when untouched.
         EXPECT_EQ(+r.wOverrideMask, OVR_ROLLBACK | OVR_WARNINGS);
         EXPECT_EQ(+r.esi.ovr.bRollback, 1u);
         EXPECT_EQ(+r.bWarningsAllowed, 0u);
       }},
      {"m -of1af!b x", " -of1af!b x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         EXPECT_EQ(+r.bWarningsAllowed, 1u);
         EXPECT_EQ(+r.esi.ovr.bRollback, 0u);
       }},
      {"m -IF1K'bk' x", " -IF1K'bk' x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         EXPECT_EQ(+r.bBackup, 1u);
         EXPECT_EQ(+r.bBackupAlways, 1u);
         // A relative backup path is marked as lying in the map directory; the next row has an
         // absolute path, which clears the mark. K with neither a path nor a digit leaves the
         // backup off.
         EXPECT_EQ(+r.bBackupInMapDir, 1u);
         EXPECT_STREQ(r.szBackupPath, "bk");
         EXPECT_EQ(+r.wOverrideMask, OVR_BACKUP);
       }},
      {"m -IF1K'/b/k' x", " -IF1K'/b/k' x",
       [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.bBackupInMapDir, 0u); }},
      {"m -IF1K x", " -IF1K x", [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.bBackup, 0u); }},
      {"m -OF1K1+U x", " -OF1K1+U x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         EXPECT_EQ(+r.bBackup, 1u);
         EXPECT_EQ(+r.bBackupAlways, 0u);
         // After K1 the + belongs to the backup, so it sets bBackupAppend, and U makes the backup
         // name unique.
         EXPECT_EQ(+r.bBackupAppend, 1u);
         EXPECT_EQ(+r.bUniqueBackup, 1u);
         EXPECT_EQ(+r.bBackupInMapDir, 1u);
       }},
      {"m -IF1R3:10 x", " -IF1R3:10 x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         // Two variants follow: an s after the count is accepted but not echoed, and !R5:5 stores
         // and echoes zeros, whatever numbers were typed.
         EXPECT_EQ(+r.esi.ovr.nRetryCount, 3u);
         EXPECT_EQ(+r.esi.ovr.nRetryInterval, 10u);
         EXPECT_EQ(+r.wOverrideMask, OVR_RETRY);
       }},
      {"m -IF1R3s:10 x", " -IF1R3:10 x",
       [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.esi.ovr.nRetryInterval, 10u); }},
      {"m -IF1!R5:5 x", " -IF1!R0:0 x",
       [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.esi.ovr.nRetryCount, 0u); }},
      {"m -IF1PBENU x", " -IF1PBENU x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         // Read as three settings: PB for the scope, EN for bSetting and U for the burst. EN and U
         // both store 0, so the mask alone shows that they were given.
         EXPECT_EQ(+r.wScope, SCOPE_BURST);
         EXPECT_EQ(+r.bSetting, 0);
         EXPECT_EQ(+r.bNoBurst, 0u);
         EXPECT_EQ(+r.wOverrideMask, OVR_SCOPE | OVR_SETTING | OVR_BURST);
       }},
      {"m -OF1ES!UPC x", " -OF1ES!UPC x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         // ES stores 3, !U sets bNoBurst where U above clears it, and PC selects card scope.
         EXPECT_EQ(+r.bSetting, 3);
         EXPECT_EQ(+r.bNoBurst, 1u);
         EXPECT_EQ(+r.wScope, SCOPE_CARD);
       }},
      {"m -IF1F25 x", " -IF1F25 x",
       [](const MAPSTORUN&, const CARDINFO& r) {
         EXPECT_EQ(+r.dwFetchUnit, 25u);
         EXPECT_EQ(+r.wOverrideMask, OVR_FETCH);
       }},
      {"m -ID12 'it''s here'", " -ID12 'it's here'",
       [](const MAPSTORUN&, const CARDINFO& r) {
         EXPECT_EQ(+r.wAdapterType, ADAPTER_DATABASE);
         EXPECT_EQ(+r.wCardNumber, 12);
         // The doubled quote stands for one inside the quoted source, so the text does not end
         // there.
         EXPECT_STREQ(r.szCommand, "it's here");
       }},
      {"m -IF1 -OF1 out", " -IF1  -OF1 out",
       [](const MAPSTORUN& m, const CARDINFO& r) {
         // The next option is not taken for a source, so the first card has an empty one. The echo
         // still writes the blank before that empty source, which is why it shows two blanks.
         EXPECT_STREQ(r.szCommand, "");
         ASSERT_EQ(m.nOverrides, 2u);
         EXPECT_STREQ(m.pOverrides[1].szCommand, "out");
       }},
      {"m -IA1 x", " -IA1 x", [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.wAdapterType, ADAPTER_APPLICATION); }},
      {"m -IAMYADPT1X x", " -IAMYADPT1X x", [](const MAPSTORUN&, const CARDINFO&) {}},
      {"m -IA'MY ADPT'1 x", " -IA'MY ADPT'1 x", [](const MAPSTORUN&, const CARDINFO&) {}},
      {"m -OMname2X x", " -OMname2X x", [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.esi.ovr.wDelete, 1); }},
      {"m -OMvdir2 /q", " -OMvdir2 /q",
       [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.wAdapterType, ADPT_TYPE_VDIR); }},
      {"m -IA'VDIR'1X /q", " -IA'VDIR'1X /q",
       [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.wAdapterType, ADPT_TYPE_VDIR); }},
      {"m -IH3 x", " -IH3 x", [](const MAPSTORUN&, const CARDINFO& r) { EXPECT_EQ(+r.wAdapterType, 22); }},
  };
  return cases;
}

class ParseOverrideTest : public ParseArgsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ParseOverrideTest, RecordAndEcho) {
  const OverrideCase& c = OverrideCases()[GetParam()];
  Parsed p(c.text);
  ASSERT_EQ(p.status(), 0) << c.text;
  ASSERT_EQ(p.count(), 1) << c.text;
  // This guards the use of pOverrides[0] below, which would otherwise read through a null pointer.
  ASSERT_GE(p.map().nOverrides, 1u) << c.text;
  EXPECT_EQ(p.echoTail(), c.echo) << c.text;
  c.check(p.map(), p.map().pOverrides[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseOverrideTest, ::testing::Range<size_t>(0, OverrideCases().size()));

TEST_F(ParseArgsTest, EditModeDropsEarlierOverrides) {
  // Overrides given with -E add up. An earlier one without it is dropped when -E first appears, so
  // card 3 vanishes from the second list and just card 1 remains.
  Parsed keep("m -EIF1 x.txt -EIF2 y.txt");
  ASSERT_EQ(keep.map().nOverrides, 2u);
  EXPECT_EQ(bEditCards, 1);
  Parsed drop("m -IF3 z.txt -EIF1 x.txt");
  ASSERT_EQ(drop.map().nOverrides, 1u);
  EXPECT_EQ(+drop.map().pOverrides[0].wCardNumber, 1);
}

TEST_F(ParseArgsTest, SourceTextLimit) {
  // 2050 characters is the longest source; one more is refused with the status of the card's side,
  // also when it is quoted. Backup paths and adapter names have limits of their own, and too long
  // a one is likewise refused and not cut.
  const std::string fits(2050, 's');
  Parsed ok("m -IF1 " + fits);
  ASSERT_EQ(ok.status(), 0);
  EXPECT_EQ(strlen(ok.map().pOverrides[0].szCommand), 2050u);
  EXPECT_EQ(Parsed("m -IF1 " + fits + "s").status(), 65);
  EXPECT_EQ(Parsed("m -OF1 '" + fits + "s'").status(), 68);
  EXPECT_EQ(Parsed("m -IF1K'" + std::string(256, 'b') + "' x").status(), 65);
  EXPECT_EQ(Parsed("m -IA" + std::string(129, 'n') + "1 x").status(), 65);
  EXPECT_EQ(Parsed("m -IM" + std::string(19, 'n') + "1 x").status(), 65);
}

// ---------------------------------------------------------------------------
// Echo data.

TEST_F(ParseArgsTest, InputEchoData) {
  Parsed p("m -IE1 hello");
  ASSERT_EQ(p.status(), 0);
  const MAPSTORUN& m = p.map();
  ASSERT_EQ(m.nEchoCount, 1u);
  const EchoEntry& e = m.pEcho[0];
  EXPECT_EQ(e.dwSize, 5u);
  // The string is built from the size because echo data is counted and may lack a terminator.
  EXPECT_EQ(std::string(static_cast<const char*>(e.pData), e.dwSize), "hello");
  EXPECT_EQ(e.bInput, 1u);
  // The data was copied out of the command text, so the entry owns it and FreeList has to release
  // it.
  EXPECT_EQ(e.bNotOwned, 0u);
  EXPECT_EQ(e.wCard, 1);
  // The override holds just a marker; the bytes are in the echo entry. The echoed arguments show
  // the marker too, never the data.
  EXPECT_STREQ(m.pOverrides[0].szCommand, ECHO_DATA_MARKER);
  EXPECT_EQ(+m.pOverrides[0].wAdapterType, ADAPTER_ECHO);
  EXPECT_EQ(p.echoTail(), " -IE1 %lt;data;%gt;");

  // Card 360 is the highest one accepted, as the status table refuses 361. The quotes are kept
  // around the marker in the echo, although they are not part of the data.
  Parsed quoted("m -IE360 'a b'");
  ASSERT_EQ(quoted.status(), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(quoted.map().pEcho[0].pData), 3), "a b");
  EXPECT_EQ(quoted.echoTail(), " -IE360 '%lt;data;%gt;'");

  // Echo data is not bound by the 2050 characters that limit an ordinary source.
  const std::string big(3000, 'q');
  Parsed large("m -IE2 " + big);
  ASSERT_EQ(large.status(), 0);
  EXPECT_EQ(large.map().pEcho[0].dwSize, 3000u);
}

TEST_F(ParseArgsTest, SizedEchoDataLiesInTheText) {
  Parsed p("m -IE1S3 abcdef");
  ASSERT_EQ(p.status(), 0);
  // The size decides where the data ends, not a blank: abc is taken and parsing goes on at def.
  ASSERT_EQ(p.count(), 2);  // "def" is the next map name
  const EchoEntry& e = p.map(0).pEcho[0];
  EXPECT_EQ(e.dwSize, 3u);
  EXPECT_EQ(e.bNotOwned, 1u);
  // Sized data is not copied. The entry points into the command text, just after the one blank, so
  // bNotOwned must keep FreeList from freeing it.
  EXPECT_EQ(static_cast<const char*>(e.pData), p.text() + strlen("m -IE1S3 "));
  EXPECT_EQ(std::string(p.map(1).szMapPath), Cwd() + "/def.vmc");

  // A size of 0 is valid and needs no data after it; the entry still exists.
  Parsed zero("m -IE1S0");
  ASSERT_EQ(zero.status(), 0);
  EXPECT_EQ(zero.map().pEcho[0].dwSize, 0u);
  EXPECT_EQ(zero.map().pEcho[0].bNotOwned, 1u);

  // Past the end of the text: with the end known (RUN calls) and without it
  // (command files) the data is refused.
  EXPECT_EQ(Parsed("m -IE1S10 abc", 0, true).status(), 66);
  EXPECT_EQ(Parsed("m -IE1S10 abc", 1, false).status(), 66);
  // Three bytes are asked for and none are left. The next case ends exactly with its third byte
  // and is accepted.
  EXPECT_EQ(Parsed("m -IE1S3", 0, true).status(), 66);
  EXPECT_EQ(Parsed("m -IE1S3 abc", 0, true).status(), 0);

  // With the end known the data may hold any byte.
  std::string binary = "m -IE1S3 a";
  // The NUL is added separately because a C string literal would end the constructed text there.
  binary += '\0';
  binary += "b";
  MapRunList list{};
  RunParmExtension ext{};
  list.pExtension = &ext;
  // The end comes from the string's size. Measured by its terminator, the text would hold one data
  // byte, the a, and a size of 3 would be refused.
  list.pszCommandEnd = binary.data() + binary.size();
  ParseArgs(binary.c_str(), &list, 0);
  EXPECT_EQ(list.wStatus, 0);
  ASSERT_EQ(list.wMapCount, 1);
  EXPECT_EQ(list.pMaps[0].pEcho[0].dwSize, 3u);
  FreeList(list);
}

TEST_F(ParseArgsTest, OutputEchoCards) {
  Parsed p("m -OE1S");
  ASSERT_EQ(p.status(), 0);
  const EchoEntry& e = p.map().pEcho[0];
  // An output entry starts with no data and a null pointer. Here S carries no number; on an input
  // card the same letters are refused with 66.
  EXPECT_EQ(e.bInput, 0u);
  EXPECT_EQ(e.pData, nullptr);
  EXPECT_EQ(e.bSizeGiven, 1u);
  EXPECT_EQ(p.map().bReturnsEcho, 1u);

  Parsed deleted("m -OE1X");
  // A card that is deleted has nothing to hand back, so bReturnsEcho stays 0 although the entry is
  // made.
  EXPECT_EQ(deleted.map().bReturnsEcho, 0u);
  EXPECT_EQ(deleted.map().pEcho[0].bDelete, 1u);
}

TEST_F(ParseArgsTest, ByAddressEcho) {
  // The source is a decimal address in this process. The largest 64-bit value shows that no bits
  // are lost; it is compared but never read through.
  Parsed p("m -IP1S4 18446744073709551615");
  ASSERT_EQ(p.status(), 0);
  const EchoEntry& e = p.map().pEcho[0];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e.pData), UINT64_MAX);  // the full pointer width
  EXPECT_EQ(e.dwSize, 4u);
  EXPECT_EQ(e.bByAddress, 1u);
  EXPECT_EQ(e.bSizeGiven, 1u);
  // The memory belongs to the caller, so FreeList must leave the pointer alone; freeing this one
  // would crash.
  EXPECT_EQ(e.bNotOwned, 1u);
  EXPECT_EQ(+p.map().pOverrides[0].wAdapterType, ADAPTER_ECHO);

  // One more than the largest 64-bit value must be refused and not wrap round to 0. A zero address
  // is refused as well.
  EXPECT_EQ(Parsed("m -IP1S4 18446744073709551616").status(), 65);  // does not fit
  EXPECT_EQ(Parsed("m -IP1S4 0").status(), 65);
  EXPECT_EQ(Parsed("m -IP1S4 x").status(), 65);
  EXPECT_EQ(Parsed("m -IP1S4 1234", 1).status(), 65);  // no live address in a file
  Parsed output("m -OP1");
  // An output card by address needs no source: the pointer starts as null and is to be filled for
  // the caller.
  ASSERT_EQ(output.status(), 0);
  EXPECT_EQ(output.map().pEcho[0].pData, nullptr);
  EXPECT_EQ(output.map().bReturnsEcho, 1u);
}

// ---------------------------------------------------------------------------
// A whole command line and the echoed arguments.

TEST_F(ParseArgsTest, WholeCommandLine) {
  Parsed p("map1 -IF1 in.txt -OF1 'out file.txt' -AU -T map2 -EIE1S5 hello");
  ASSERT_EQ(p.status(), 0);
  ASSERT_FALSE(p.aborted());
  ASSERT_EQ(p.count(), 2);
  const std::string cwd = Cwd();
  EXPECT_EQ(std::string(p.map(0).pszEchoArgs), cwd + "/map1.vmc -IF1 in.txt -OF1 'out file.txt' -AU -T");
  // The E of -EIE1S5 is not echoed, and the size is kept while the five bytes are replaced by the
  // marker.
  EXPECT_EQ(std::string(p.map(1).pszEchoArgs), cwd + "/map2.vmc -IE1S5 %lt;data;%gt;");
  ASSERT_EQ(p.map(0).nOverrides, 2u);
  EXPECT_STREQ(p.map(0).pOverrides[1].szCommand, "out file.txt");
  EXPECT_EQ(p.map(0).bUniqueAudit, 1u);
  EXPECT_EQ(p.map(0).bTraceGiven, 1u);
  ASSERT_EQ(p.map(1).nEchoCount, 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(p.map(1).pEcho[0].pData), 5), "hello");
  // The -E stands after the last map, so no later name clears it.
  EXPECT_EQ(bEditCards, 1);
}

TEST_F(ParseArgsTest, AppendArgGrowth) {
  auto* m = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  ASSERT_NE(m, nullptr);
  MapRunList list{};
  // The buffer must hold a terminated string before the first append, which the zeroed memory
  // provides.
  m->pszEchoArgs = static_cast<char*>(calloc(1, ECHO_ARGS_STEP));
  m->nEchoArgsCap = ECHO_ARGS_STEP;
  ASSERT_EQ(AppendArg(m, &list, std::string(10, 'a').c_str()), 1);
  EXPECT_EQ(m->nEchoArgsCap, 256u);
  // 10 + 250 characters and a terminator need 261 bytes, more than 256, so one step is added.
  ASSERT_EQ(AppendArg(m, &list, std::string(250, 'b').c_str()), 1);  // 261 bytes needed
  EXPECT_EQ(m->nEchoArgsCap, 512u);
  ASSERT_EQ(AppendArg(m, &list, std::string(300, 'c').c_str()), 1);  // a long piece grows by itself too
  // Now 260 + 300 + 1 = 561 bytes are needed, more than 512. A piece longer than a step grows the
  // buffer by a step plus its own length, to 1068; one step alone would give 768.
  EXPECT_EQ(m->nEchoArgsCap, 512u + 256u + 300u);
  EXPECT_EQ(strlen(m->pszEchoArgs), 560u);
  EXPECT_EQ(list.wStatus, 0);
  free(m->pszEchoArgs);
  free(m);
}

// ---------------------------------------------------------------------------
// A preloaded map set gives the record its cards and options.

TEST_F(ParseArgsTest, PreloadedMapSet) {
  auto* set = static_cast<MapSet*>(calloc(1, sizeof(MapSet)));
  ASSERT_NE(set, nullptr);
  const std::string path = Cwd() + "/pre.vmc";
  // A preloaded set is recognised by its path, so this must equal what the parser makes of the
  // name "pre".
  snprintf(set->szPath, sizeof(set->szPath), "%s", path.c_str());
  set->dwCardCount = 2;
  set->pCards = static_cast<CARDINFO*>(calloc(2, sizeof(CARDINFO)));
  set->pCards[1].wCardNumber = 2;
  set->exeOpts.bRetryOn = 1;
  set->exeOpts.wRetryCount = 4;
  set->exeOpts.wRetryInterval = 9;
  {
    // This object lives in an inner block, so it is destroyed before the set it was given is freed
    // below.
    Parsed p("pre -IF1M'a note' x", 0, false, false, set);
    ASSERT_EQ(p.status(), 0);
    const MAPSTORUN& m = p.map();
    ASSERT_NE(m.opts.pCardInfo, nullptr);
    EXPECT_NE(m.opts.pCardInfo, set->pCards);  // a copy
    EXPECT_EQ(m.opts.dwCardCount, 2u);
    EXPECT_EQ(+m.opts.pCardInfo[1].wCardNumber, 2);
    // The M text is written to card 1 of the copy. The preloaded set can serve other maps, so its
    // own card must stay empty.
    EXPECT_STREQ(m.opts.pCardInfo[0].szMapText, "a note");
    EXPECT_STREQ(set->pCards[0].szMapText, "");
    // No -Y was given, so the count 4 and the interval 9 come from the set's execution options.
    EXPECT_EQ(m.nRetryCount, 4u);
    EXPECT_EQ(m.nRetryInterval, 9u);
    EXPECT_EQ(p.echoTail(), " -IF1M'a note' x");
  }
  {
    Parsed other("other", 0, false, false, set);
    // The path does not match the set, so nothing is taken from it and the count stays 0.
    EXPECT_EQ(other.map().nRetryCount, 0u);
  }
  free(set->pCards);
  free(set);
}

}  // namespace

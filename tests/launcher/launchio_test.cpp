// Loading system-definition files: every layout through the writer and the
// reader, chains of sections, the watch numbering over several files, the
// failures and the start-up errors they record, path resolution and the
// scan of the systems directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "launcher.h"
#include "launchio.h"
#include "lnchlog.h"
#include "lnchreport.h"
#include "platform/ini.h"
#include "platform/alias.h"
#include "runvespex.h"
#include "triggers.h"
#include "vespmutx.h"
#include "vesptest.h"
#include "vesputil.h"
#include "vslload.h"
#include "vslwrite.h"

namespace {

// Turns short text descriptions into binary system-definition files in a scratch home directory,
// loads them with ReadLauncherFile and inspects what the load leaves in globals: the watches
// behind se, the per-watch entries of ttr and the start-up errors in pLLogSUerr. The fixture's
// helpers cover the path from description to file to load, and the parameterised suites add a
// table of layouts and a table of broken files. Because that state is global, it is released
// before and after each fixture test, and also between two loads in one test where the second must
// start empty. Alias tables and logging have to be set up before the load that uses them.
class VslLoad : public vesptest::VespTest {
 protected:
  // The loader resolves relative map paths against gszVespHomeDir, so it must name the scratch
  // directory before a load. Releasing here as well as in TearDown gives the test an empty start
  // whatever was loaded before it.
  void SetUp() override {
    snprintf(gszVespHomeDir, sizeof gszVespHomeDir, "%s", env.homeDir().c_str());
    gnRezeraScanDelay = 0;
    vesptest::ReleaseLoadedSystems();
  }
  // Setting nNumVSLs back to 0 matters as much as freeing the list: with no named files
  // ReadLauncherFile scans the systems directory instead. The pointers are nulled so that the next
  // LoadNamed can free pszVSL harmlessly and no alias table carries over into the next test.
  void TearDown() override {
    vesptest::ReleaseLoadedSystems();
    free(pszVSL);
    pszVSL = nullptr;
    nNumVSLs = 0;
    if (mrah) FreeResourceAliasTable(mrah);
    mrah = nullptr;
  }

  // Writes the file a description describes into the home directory.
  std::string Write(const std::string& name, const std::string& description) {
    std::string path = env.homePath(name);
    std::string error;
    // EXPECT is used because ASSERT cannot return from a function that has a result. After a
    // failed write the path is still returned, and the test goes on to fail at its load.
    EXPECT_TRUE(vslwrite::WriteFile(description, path, &error)) << error;
    return path;
  }
  // Loads the files as if the command line had named them.
  int LoadNamed(const std::vector<std::string>& paths) {
    // The list belongs to the fixture: a second call in the same test frees the first list, and
    // TearDown frees the last one. The result is that of ReadLauncherFile, 1 for success and 0 for
    // failure.
    free(pszVSL);
    pszVSL = static_cast<VslFileName*>(calloc(paths.size(), sizeof(VslFileName)));
    for (size_t i = 0; i < paths.size(); ++i) snprintf(pszVSL[i], sizeof pszVSL[i], "%s", paths[i].c_str());
    nNumVSLs = static_cast<uint32_t>(paths.size());
    return ReadLauncherFile(&se);
  }
  // The file is test.vsl each time, so a second call in a test overwrites the first file.
  int LoadOne(const std::string& description) { return LoadNamed({Write("test.vsl", description)}); }

  // Kinds come in the order they were recorded, so comparing the whole vector checks the number
  // and order of errors as well as their values.
  std::vector<uint16_t> Kinds() const {
    std::vector<uint16_t> kinds;
    for (uint32_t i = 0; i < dwLLogSUerrCnt; ++i) kinds.push_back(pLLogSUerr[i].wKind);
    return kinds;
  }
  // The index is not checked against se.dwCount, and the reference must not be used after
  // ReleaseLoadedSystems.
  EVENT_TRIGGER& Watch(uint32_t w) { return (*se.ppet)[w]; }
  // Plain concatenation, so rest has to begin with its own slash.
  std::string Home(const std::string& rest) const { return env.homeDir() + rest; }
};

// ---- Every layout through the writer and the reader ----------------------

// Where a layout puts what the reader must find (offsets in the file of a
// single section holding one watch with one input and one output card).
struct LayoutCase {
  uint16_t version;
  // Sizes of the records as they lie in the file, not of the native structures they are converted
  // to.
  size_t watchSize, inputSize;
  size_t highMark;     // offset of the pending high mark in the watch record; 0 none
  size_t inputOption;  // offset of the input card's option word; 0 none
};

// GoogleTest finds this by argument-dependent lookup and shows "layout 22" for a failing case
// instead of a dump of the structure's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << "layout " << c.version; }

class LayoutRoundTrip : public VslLoad, public ::testing::WithParamInterface<LayoutCase> {};

// Nearly all values are non-zero, so a field that is dropped or read from a wrong offset shows up
// in the comparison. The relative audit and work paths, the absolute trace path and the file and
// non-file cards each take a different route through path resolution.
std::string FullWatch(uint16_t version) {
  std::string d = "section " + std::to_string(version) + " \"Orders\"\n"
                  "watch\n"
                  "  retrycount 99\n  retryinterval 98\n"  // replaced by the execution options
                  "  startdelay 1500\n  timeoutcount 2\n  timeoutunit 1\n  flags 0x7\n"
                  "  priority 4\n  maxruns 3\n  map /m/maps/orders.vmc\n  component \"Order Copy\"\n"
                  "  time.on 1\n  time.interval 5\n  time.unit 2\n  time.options 0x10\n  time.skipifbusy 1\n"
                  "  time.excludedhours 0x800001\n  time.excludeddays 0x60\n  time.startminutes 30\n"
                  "  opt.workfilemode 1\n  opt.audit 1\n  opt.auditpath audit/orders.log\n"
                  "  opt.tracepath /var/trace.vtr\n  opt.workdir work\n"
                  "  opt.retry 1\n  opt.retrycount 3\n  opt.retryinterval 7\n  opt.pagesize 64\n"
                  "  opt.warningmask 0xF0\n";
  // Layout 22 has no room for the marks: its watch record ends at 1348, just where layout 23 puts
  // the high mark.
  if (version >= 23) d += "  pendinghigh 100\n  pendinglow 10\n";
  d += "input\n  retrycount 2\n  retryinterval 4\n  trigger 1\n  keepwork 1\n  rollback 1\n  action 2\n"
       "  type 0\n  name in/*.txt\n  backup /bak\n  adapteroption 0x11\n  transaction 1\n"
       "  adapterfailure 1\n  scope 4\n  backupbits 0x21\n";
  // The same holds for the card: layout 22 ends it at 564 bytes, while layout 23 has the option at
  // offset 566 of 568.
  if (version >= 23) d += "  option 0x55\n";
  d += "output\n  append 1\n  action 1\n  type 5\n  name \"-DB orders.mdq\"\n  scope 2\n";
  return d;
}

// The raw bytes are checked before the load. Otherwise a mistake shared by the writer and the
// reader, such as the same wrong offset, would cancel out and the round trip would still pass.
TEST_P(LayoutRoundTrip, EveryFieldComesBackInTheNativeLayout) {
  const LayoutCase& c = GetParam();
  std::string path = Write("orders.vsl", FullWatch(c.version));
  std::string bytes = vesptest::readFile(path);

  // The file has the layout's sizes and offsets.
  ASSERT_EQ(bytes.size(), 128 + 4 + c.watchSize + c.inputSize + (c.version == 22 ? 560 : c.version == 23 ? 564
                                                                              : c.version == 24 ? 2352 : 2616));
  // Copies the bytes because the offset need not be aligned for a uint32_t; the value is taken in
  // the host's byte order.
  auto u32At = [&](size_t at) {
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  // The first watch record follows 128 + 4 bytes, and its input card follows directly. For layout
  // 22 the card starts at 132 + 1348 = 1480, and the whole file is 1480 + 564 + 560 = 2604 bytes.
  const size_t watch = 132, input = watch + c.watchSize;
  EXPECT_EQ(std::string(bytes.data() + watch + 64), "/m/maps/orders.vmc");
  EXPECT_EQ(std::string(bytes.data() + input + 24), "in/*.txt");
  if (c.highMark) {
    EXPECT_EQ(u32At(watch + c.highMark), 100u);
  }
  if (c.inputOption) {
    EXPECT_EQ(bytes[input + c.inputOption], 0x55);
  }

  ASSERT_EQ(LoadNamed({path}), 1);
  ASSERT_EQ(se.dwCount, 1u);
  EXPECT_TRUE(Kinds().empty());
  const EVENT_TRIGGER& et = Watch(0);
  // 3 and 7 come from opt.retrycount and opt.retryinterval, which displace the watch's own 99 and
  // 98 because opt.retry is 1.
  EXPECT_EQ(et.nRetryCount, 3u);
  EXPECT_EQ(et.nRetryInterval, 7u);
  EXPECT_EQ(et.dwStartDelay, 1500u);
  EXPECT_EQ(et.wTimeoutCount, 2);
  EXPECT_EQ(et.wTimeoutUnit, 1);
  EXPECT_EQ(et.dwFlags, 7u);
  EXPECT_EQ(et.wInputs, 1);
  EXPECT_EQ(et.wOutputs, 1);
  EXPECT_EQ(et.wPriority, 4);
  EXPECT_EQ(et.wMaxRuns, 3);
  EXPECT_STREQ(et.szMapPath, "/m/maps/orders.vmc");
  EXPECT_STREQ(et.szComponent, "Order Copy");
  EXPECT_EQ(et.timeTrigger.bOn, 1u);
  EXPECT_EQ(et.timeTrigger.wIntervalCount, 5);
  EXPECT_EQ(et.timeTrigger.wIntervalUnit, 2);
  EXPECT_EQ(et.timeTrigger.dwOptions, 0x10u);
  EXPECT_EQ(et.timeTrigger.bSkipIfBusy, 1u);
  EXPECT_EQ(et.timeTrigger.dwExcludedHours, 0x800001u);
  EXPECT_EQ(et.timeTrigger.wExcludedDays, 0x60);
  EXPECT_EQ(et.timeTrigger.wStartMinutes, 30);
  EXPECT_EQ(et.exeOpts.dwWorkFileMode, 1u);
  EXPECT_EQ(et.exeOpts.bAuditOn, 1u);
  EXPECT_EQ(et.exeOpts.wPageSizeKB, 64);
  EXPECT_EQ(et.exeOpts.dwWarningMask, 0xF0u);
  // The map is /m/maps/orders.vmc, so relative option paths are joined to /m/maps, while the
  // absolute trace path below stays as written.
  EXPECT_STREQ(et.exeOpts.szAuditPath, "/m/maps/audit/orders.log");
  EXPECT_STREQ(et.exeOpts.szTracePath, "/var/trace.vtr");
  EXPECT_STREQ(et.exeOpts.szWorkDir, "/m/maps/work");
  // A layout without marks must load them as 0, not as leftover memory.
  EXPECT_EQ(et.dwPendingHigh, c.highMark ? 100u : 0u);
  EXPECT_EQ(et.dwPendingLow, c.highMark ? 10u : 0u);

  const MAPINPUTCARDS& in = et.pInputs[0];
  EXPECT_EQ(in.nRetryCount, 2u);
  EXPECT_EQ(in.nRetryInterval, 4u);
  EXPECT_EQ(in.bTrigger, 1u);
  EXPECT_EQ(in.bKeepWork, 1u);
  EXPECT_EQ(in.bRollback, 1u);
  EXPECT_EQ(in.wAction, 2);
  EXPECT_EQ(in.wType, 0);
  EXPECT_STREQ(in.szName, "/m/maps/in/*.txt");
  EXPECT_STREQ(in.szBackup, "/bak");
  EXPECT_EQ(in.dwAdapterOption, 0x11u);
  EXPECT_EQ(in.bTransaction, 1u);
  EXPECT_EQ(in.bAdapterFailure, 1u);
  EXPECT_EQ(in.wScope, 4);
  EXPECT_EQ(in.wBackupBits, 0x21);
  EXPECT_EQ(in.wOptionByte, c.inputOption ? 0x55 : 0);

  const MAPOUTPUTCARDS& out = et.pOutputs[0];
  EXPECT_EQ(out.bAppend, 1u);
  EXPECT_EQ(out.wAction, 1);
  EXPECT_EQ(out.wType, 5);
  EXPECT_STREQ(out.szName, "-DB orders.mdq");  // not a file: left as it is
  EXPECT_EQ(out.wScope, 2);

  // ttr runs parallel to the watches: entry w holds the system name and source file of watch w.
  EXPECT_STREQ(ttr[0].szSystem, "Orders");
  EXPECT_STREQ(se.szSystem, "Orders");
  EXPECT_EQ(std::string(ttr[0].szSystemFile), path);
  EXPECT_EQ(dwCurPet, 1u);
}

// In the layouts that have marks, the two fill the last eight bytes of the watch, so the offset is
// the size less 8: 1356 - 8 = 1348, 1624 - 8 = 1616 and 1628 - 8 = 1620. The input option is the
// last word of the card in layouts 23 and 24, but keeps offset 2354 in layout 25 although the card
// grows to 2620 bytes.
INSTANTIATE_TEST_SUITE_P(AllLayouts, LayoutRoundTrip,
                         ::testing::Values(LayoutCase{22, 1348, 564, 0, 0}, LayoutCase{23, 1356, 568, 1348, 566},
                                           LayoutCase{24, 1624, 2356, 1616, 2354},
                                           LayoutCase{25, 1628, 2620, 1620, 2354}));

// The upgrade of layout 24 drops what the native layout keeps elsewhere.
TEST(LayoutUpgrade, Layout24ClearsTheEngineWordsAndMovesTheMarks) {
  EVENT_TRIGGER81 old;
  // The pattern tells the two outcomes apart: a byte that is still 0xAB was copied from the old
  // record, and a zero was cleared by the conversion.
  memset(&old, 0xAB, sizeof old);
  old.dwPendingHigh = 5;
  old.dwPendingLow = 2;
  EVENT_TRIGGER et;
  ConvertET81toET(&old, &et);
  EXPECT_EQ(et.exeOpts.szEngineText[0], 0);
  EXPECT_EQ(et.exeOpts.wAdapterTraceMode, 0);
  EXPECT_EQ(et.exeOpts.wReserved1218, 0);
  EXPECT_EQ(et.exeOpts.bReserved1220[3], 0);
  EXPECT_EQ(et.exeOpts.szWorkDir[263], static_cast<char>(0xAB));  // the options before it are copied
  EXPECT_EQ(et.dwPendingHigh, 5u);
  EXPECT_EQ(et.dwPendingLow, 2u);

  // A text that fills its old field without a terminator ends at the field.
  MAPINPUTCARDS75 card;
  // No field in the card contains a zero byte, so a conversion that copied up to a terminator
  // would run on into the following fields.
  memset(&card, 'x', sizeof card);
  MAPINPUTCARDS in;
  ConvertMIC75toMIC(&card, &in);
  EXPECT_EQ(strlen(in.szName), 261u);
  EXPECT_EQ(strlen(in.szBackup), 261u);
}

// ---- Chains of sections ---------------------------------------------------

TEST_F(VslLoad, EmptyFileAndEmptySectionLoadNoWatch) {
  for (const char* description : {"", "section 25 \"Nothing\"\n"}) {
    ASSERT_EQ(LoadOne(description), 1) << description;
    EXPECT_EQ(se.dwCount, 0u);
    EXPECT_TRUE(Kinds().empty());
    // The fixture releases only around the whole test, so the first description's load has to be
    // undone here before the second.
    vesptest::ReleaseLoadedSystems();
  }
}

// The layouts go 23, 25, 22, neither rising nor falling, so the reader must pick the record sizes
// anew from each section's version. Watches are numbered through the whole chain, which makes the
// single watch of the last section number 3.
TEST_F(VslLoad, SectionsOfDifferentLayoutsFollowEachOther) {
  ASSERT_EQ(LoadOne("section 23 \"Old\"\n"
                    "watch\n  component first\n  map /m/a.vmc\n  pendinghigh 8\n  pendinglow 3\n"
                    "section 25 \"New\"\n"
                    "watch\n  component second\n  map /m/b.vmc\n  pendinghigh 9\n"
                    "watch\n  component third\n  map /m/c.vmc\n"
                    "section 22 \"Oldest\"\n"
                    "watch\n  component fourth\n  map /m/d.vmc\n"),
            1);
  ASSERT_EQ(se.dwCount, 4u);
  const char* components[] = {"first", "second", "third", "fourth"};
  const char* systems[] = {"Old", "New", "New", "Oldest"};
  for (uint32_t w = 0; w < 4; ++w) {
    EXPECT_STREQ(Watch(w).szComponent, components[w]);
    EXPECT_STREQ(ttr[w].szSystem, systems[w]);
  }
  EXPECT_EQ(Watch(0).dwPendingHigh, 8u);
  EXPECT_EQ(Watch(0).dwPendingLow, 3u);
  EXPECT_EQ(Watch(1).dwPendingHigh, 9u);
  EXPECT_EQ(Watch(3).dwPendingHigh, 0u);
  // se keeps one system name for the whole load, that of the section read last; the name belonging
  // to a given watch is in ttr.
  EXPECT_STREQ(se.szSystem, "Oldest");
}

TEST_F(VslLoad, TwoFilesKeepOneNumbering) {
  std::string a = Write("a.vsl", "section 25 A\nwatch\n  component a0\nwatch\n  component a1\n");
  std::string b = Write("b.vsl", "section 24 B\nwatch\n  component b0\n  map /x/b.vmc\n");
  ASSERT_EQ(LoadNamed({a, b}), 1);
  ASSERT_EQ(se.dwCount, 3u);
  EXPECT_EQ(dwCurPet, 3u);
  EXPECT_STREQ(Watch(2).szComponent, "b0");
  EXPECT_STREQ(ttr[2].szSystem, "B");
  EXPECT_EQ(std::string(ttr[1].szSystemFile), a);
  EXPECT_EQ(std::string(ttr[2].szSystemFile), b);
  EXPECT_STREQ(se.szSystem, "B");
}

// ---- Failures -------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string description;
  size_t cut;  // bytes cut off the end of the written file
  // The one error the load must record; a second error of any kind fails the test too.
  uint16_t kind;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class VslFailure : public VslLoad, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VslFailure, StartUpFailsWithItsKind) {
  const FailureCase& c = GetParam();
  std::string path = Write("bad.vsl", c.description);
  std::string bytes = vesptest::readFile(path);
  // Without this check a cut larger than the file would wrap the unsigned subtraction below, and
  // substr would return the file uncut.
  ASSERT_GE(bytes.size(), c.cut);
  ASSERT_TRUE(vesptest::writeFile(path, bytes.substr(0, bytes.size() - c.cut)));
  EXPECT_EQ(LoadNamed({path}), 0);
  ASSERT_EQ(Kinds(), std::vector<uint16_t>{c.kind});
  EXPECT_EQ(std::string(pLLogSUerr[0].szText), path);
}

// It has no output card, so the file ends with the input card and the cuts in the table can be
// counted back from there.
const std::string kOneWatch = "watch\n  map /m/a.vmc\ninput\n  name in.txt\n";

// The cuts and offsets aim at particular records. In TruncatedWatch, 564 + 4 removes the whole
// layout 22 input card and the last 4 bytes of the watch. An offset of 200 falls inside the first
// layout 25 watch, which spans 132 to 1759. The count of 5001 comes with no watch at all, yet must
// give the invalid kind and not the read kind, so the limit has to be checked before the records
// are read.
INSTANTIATE_TEST_SUITE_P(
    Files, VslFailure,
    ::testing::Values(FailureCase{"Version21", "section 21 S\n", 0, STARTUP_ERR_VERSION},
                      FailureCase{"Version26", "section 26 S\n", 0, STARTUP_ERR_VERSION},
                      FailureCase{"BadMagic", "section 25 S\n  magic VESPERAN___LFH_X\n", 0, STARTUP_ERR_INVALID_VSL},
                      FailureCase{"ShortHeader", "section 25 S\n", 1, STARTUP_ERR_READ_VSL},
                      FailureCase{"TruncatedCard", "section 25 S\n" + kOneWatch, 10, STARTUP_ERR_READ_VSL},
                      FailureCase{"TruncatedWatch", "section 22 S\n" + kOneWatch, 564 + 4, STARTUP_ERR_READ_VSL},
                      FailureCase{"MoreWatchesAnnounced", "section 25 S\n  count 2\n" + kOneWatch, 0,
                                  STARTUP_ERR_READ_VSL},
                      FailureCase{"ChainLoopsToTheStart", "section 25 S\n  next 0\nsection 25 T\n", 0,
                                  STARTUP_ERR_INVALID_VSL},
                      FailureCase{"ChainPointsIntoItsOwnWatches", "section 25 S\n  next 200\n" + kOneWatch, 0,
                                  STARTUP_ERR_INVALID_VSL},
                      FailureCase{"ChainPointsPastTheEnd", "section 25 S\n  next 9999\n", 0,
                                  STARTUP_ERR_INVALID_VSL},
                      FailureCase{"MoreThan5000Watches", "section 25 S\n  count 5001\n", 0,
                                  STARTUP_ERR_INVALID_VSL}));

// Announces 65535 output cards in a file that has none. At 2616 bytes each they would need about
// 171 MB, so the load must end as a short read and leave no output array on the watch.
TEST_F(VslLoad, CardsTheFileCannotHoldAreAShortRead) {
  std::string path = Write("cards.vsl", "section 25 S\n" + kOneWatch);
  std::string bytes = vesptest::readFile(path);
  const uint16_t many = 0xFFFF;
  // Patching through offsetof works because layout 25 is the native layout; with an older section
  // the count could lie elsewhere in the record.
  memcpy(&bytes[128 + 4 + offsetof(EVENT_TRIGGER, wOutputs)], &many, sizeof many);
  ASSERT_TRUE(vesptest::writeFile(path, bytes));
  EXPECT_EQ(LoadNamed({path}), 0);
  EXPECT_EQ(Kinds(), std::vector<uint16_t>{STARTUP_ERR_READ_VSL});
  EXPECT_EQ(Watch(0).pOutputs, nullptr);
}

TEST_F(VslLoad, MissingOrUnstorableFilesCannotBeOpened) {
  EXPECT_EQ(LoadNamed({env.homePath("none.vsl")}), 0);
  // A file whose path does not fit a watch's system-file field.
  std::string deep = env.homePath(std::string(200, 'd'));
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  // The directory and file names each stay within the usual 255-byte limit for one name, but
  // together they add 200 + 1 + 74 = 275 characters to the home path. The file can therefore be
  // created, yet its path cannot be stored.
  std::string name = std::string(70, 'f') + ".vsl";
  ASSERT_TRUE(vslwrite::WriteFile("section 25 S\nwatch\n", deep + "/" + name, nullptr));
  EXPECT_EQ(vespFindVslFiles(deep.c_str(), "*.vsl", &se), -1);
  EXPECT_EQ(Kinds(), (std::vector<uint16_t>{STARTUP_ERR_OPEN_VSL, STARTUP_ERR_OPEN_VSL}));
  // An error from the directory scan carries the bare file name, unlike the full path recorded for
  // a file named directly.
  EXPECT_EQ(std::string(pLLogSUerr[1].szText), name);
  EXPECT_EQ(se.dwCount, 0u);
}

// ---- Completing the watches ------------------------------------------------

TEST_F(VslLoad, TimeTriggerAndRetriesThatAreOffClearTheirFields) {
  ASSERT_EQ(LoadOne("section 25 S\nwatch\n  map /m/a.vmc\n  retrycount 5\n  retryinterval 6\n"
                    "  time.on 0\n  time.interval 9\n  time.options 0x11\n  time.unit 1\n"
                    "  opt.retry 0\n  opt.retrycount 3\n  opt.retryinterval 4\n"),
            1);
  const EVENT_TRIGGER& et = Watch(0);
  EXPECT_EQ(et.timeTrigger.wIntervalCount, 0);
  EXPECT_EQ(et.timeTrigger.dwOptions, 0u);
  EXPECT_EQ(et.timeTrigger.wIntervalUnit, 1);  // only the count and the options go
  // With opt.retry 0 the result is zero even though both the watch (5 and 6) and the options (3
  // and 4) supply values.
  EXPECT_EQ(et.nRetryCount, 0u);
  EXPECT_EQ(et.nRetryInterval, 0u);
  EXPECT_EQ(et.pInputs, nullptr);  // no cards, no arrays
  EXPECT_EQ(ttr[0].pCardDisplay, nullptr);
}

// A leading "./" is dropped from a map path, so the first two spellings give the same result. Card
// paths differ: GetFullPathFromMap keeps the "./" when it joins.
TEST_F(VslLoad, MapPathsResolveAgainstTheHomeDirectory) {
  ASSERT_EQ(LoadOne("section 25 S\n"
                    "watch\n  map ./maps/a.vmc\nwatch\n  map maps/a.vmc\nwatch\n  map /x/a.vmc\n"),
            1);
  EXPECT_EQ(std::string(Watch(0).szMapPath), Home("/maps/a.vmc"));
  EXPECT_EQ(std::string(Watch(1).szMapPath), Home("/maps/a.vmc"));
  EXPECT_STREQ(Watch(2).szMapPath, "/x/a.vmc");
}

// A map path that becomes too long fails the load, whereas GetFullPathFromMap cuts a long joined
// path and carries on.
TEST_F(VslLoad, MapPathThatDoesNotFitWithTheHomeDirectoryFails) {
  EXPECT_EQ(LoadOne("section 25 S\nwatch\n  map " + std::string(255, 'm') + "\n"), 0);
  EXPECT_EQ(Kinds(), std::vector<uint16_t>{STARTUP_ERR_INVALID_VSL});
}

// The extension is matched in either case but must match completely, so .tmpl still triggers. The
// trigger is cleared during the load, although the file says 1 for all four cards.
TEST_F(VslLoad, TemporaryFileInputsDoNotTrigger) {
  ASSERT_EQ(LoadOne("section 25 S\nwatch\n  map /m/a.vmc\n"
                    "input\n  trigger 1\n  name in/x.TMP\n"
                    "input\n  trigger 1\n  name in/x.tmp\n"
                    "input\n  trigger 1\n  name in/x.tmpl\n"
                    "input\n  trigger 1\n  type 4\n  name x.tmp\n"),
            1);
  const MAPINPUTCARDS* in = Watch(0).pInputs;
  EXPECT_EQ(in[0].bTrigger, 0u);
  EXPECT_EQ(in[1].bTrigger, 0u);
  EXPECT_EQ(in[2].bTrigger, 1u);
  EXPECT_EQ(in[3].bTrigger, 1u);  // not a file card
}

// The directory is whatever precedes the map's last slash, so a bare "a.vmc" gives an empty one
// and "x" becomes "/x". A drive prefix such as "C:" counts as absolute, and "./" is joined without
// being simplified.
TEST(PathResolution, RelativePathsJoinTheMapsDirectory) {
  struct Case {
    const char* map;
    const char* path;
    const char* resolved;
  } cases[] = {
      {"/m/maps/a.vmc", "in/data.txt", "/m/maps/in/data.txt"},
      {"/m/maps/a.vmc", "C:x", "C:x"},
      {"/m/maps/a.vmc", "/abs", "/abs"},
      {"/m/maps/a.vmc", "./x", "/m/maps/./x"},
      {"a.vmc", "x", "/x"},
  };
  for (const Case& c : cases) {
    char path[2050], display[2050];
    // The function rewrites the path in place, so each case is first copied into a writable
    // buffer.
    snprintf(path, sizeof path, "%s", c.path);
    EXPECT_EQ(GetFullPathFromMap(c.map, path, display, sizeof path, nullptr), 1);
    EXPECT_STREQ(path, c.resolved) << c.path;
    EXPECT_STREQ(display, "");
  }
  // The joined path is cut to 259 characters.
  char path[2050], display[2050];
  // "/m/" takes 3 of the 259 characters, which leaves room for 256 of the 400.
  snprintf(path, sizeof path, "%s", std::string(400, 'n').c_str());
  GetFullPathFromMap("/m/a.vmc", path, display, sizeof path, nullptr);
  EXPECT_EQ(strlen(path), 259u);
  EXPECT_EQ(std::string(path, 3), "/m/");
}

TEST_F(VslLoad, AliasesResolveAndKeepTheirDisplayTexts) {
  std::string aliases = env.homePath("aliases.txt");
  ASSERT_TRUE(vesptest::writeFile(aliases, "IN = /data/in\nLONG = " + std::string(300, 'l') + "\n"));
  uint16_t error = 0;
  // The table has to be in mrah before the load, since names are substituted while the watches are
  // being completed.
  mrah = LoadResourceNameAliases(aliases.c_str(), 0, &error, 0);
  ASSERT_NE(mrah, nullptr);
  ASSERT_EQ(LoadOne("section 25 S\nwatch\n  map /m/a.vmc\n  opt.tracepath %LONG%/t.vtr\n"
                    "  opt.auditpath %IN%/a.log\ninput\n  name %IN%/x.txt\noutput\n  name out.txt\n"),
            1);
  const EVENT_TRIGGER& et = Watch(0);
  EXPECT_STREQ(et.pInputs[0].szName, "/data/in/x.txt");
  // Display entries are indexed with the inputs first and the outputs after them, so 0 is the
  // input card and 1 the output card. The output name contains no alias and therefore has no
  // display text.
  ASSERT_NE(ttr[0].pCardDisplay[0].pszCommand, nullptr);
  EXPECT_STREQ(ttr[0].pCardDisplay[0].pszCommand, "%IN%/x.txt");
  EXPECT_EQ(ttr[0].pCardDisplay[1].pszCommand, nullptr);
  EXPECT_STREQ(et.exeOpts.szAuditPath, "/data/in/a.log");
  EXPECT_STREQ(ttr[0].pszAuditDisplay, "%IN%/a.log");
  // An alias whose value does not fit leaves the path as it was.
  EXPECT_STREQ(et.exeOpts.szTracePath, "/m/%LONG%/t.vtr");
  EXPECT_EQ(ttr[0].pszTraceDisplay, nullptr);
}

TEST_F(VslLoad, LoadingLogsTheFileItsWatchesAndCards) {
  std::string log = env.tmpPath("vrn.log");
  // The log is set up step by step before the load: file name, message bundle, InitLogMsgs, then
  // the flags from the [Launcher] section that switch the levels on.
  snprintf(gszYarlDebugFile, sizeof gszYarlDebugFile, "%s", log.c_str());
  ASSERT_EQ(init_kovaICU(), 1);
  InitLogMsgs();
  std::string ini = env.tmpPath("vrn.ini");
  ASSERT_TRUE(vesptest::writeFile(ini, "[Launcher]\nLogInfo=1\nLogWarning=1\nLogFatal=1\n"));
  void* profile = myOpenPrivateProfile(ini.c_str(), 1024);
  ASSERT_NE(profile, nullptr);
  INILoggingFlags(profile);
  myClosePrivateProfile(profile);
  std::string aliases = env.homePath("aliases.txt");
  ASSERT_TRUE(vesptest::writeFile(aliases, "LONG = " + std::string(300, 'l') + "\n"));
  uint16_t error = 0;
  mrah = LoadResourceNameAliases(aliases.c_str(), 0, &error, 0);

  // The time trigger is off but has values, so the watch line can show that it is logged before
  // those are cleared: interval 9, unit 1 and options 0x11 appear as 9,1,11. The 300-character
  // alias does not fit the audit path, which gives the warning looked for below.
  ASSERT_EQ(LoadOne("section 25 S\nwatch\n  component copy\n  map /m/a.vmc\n  opt.workfilemode 2\n"
                    "  time.on 0\n  time.interval 9\n  time.unit 1\n  time.options 0x11\n"
                    "  opt.audit 1\n  opt.auditpath %LONG%\n"
                    "input\n  name in.txt\n  trigger 1\n  action 2\noutput\n  type 4\n  name echo\n"),
            1);
  vesptest::ReleaseLoadedSystems();
  // A version the loader rejects, loaded only to obtain the fatal message.
  EXPECT_EQ(LoadOne("section 26 S\n"), 0);
  // The log is shut down before its file is read back, and the global name is then emptied so that
  // later tests do not log into this test's file.
  TerminateKOVALog();
  gszYarlDebugFile[0] = '\0';

  std::string written = vesptest::readFile(log);
  // Tag and text must be on the same line, so a text logged under another message does not count.
  // On a last line without a newline, end is npos and substr simply runs to the end.
  auto has = [&](const std::string& tag, const std::string& text) {
    for (size_t at = written.find(tag); at != std::string::npos; at = written.find(tag, at + 1)) {
      size_t end = written.find('\n', at);
      if (written.substr(at, end - at).find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("VRNLN2109I", env.homePath("test.vsl")));
  EXPECT_TRUE(has("VRNLN2113I", "wft: 0 = normal"));
  // The watch line shows the time trigger as the file has it.
  EXPECT_TRUE(has("VRNLN2110I", "Watch 0 (copy) - 1 inputs, 1 outputs, wft=2, tt=0, 9,1,11,0"));
  EXPECT_TRUE(has("VRNLN2111I", "Watch 0, input 1: type = 0, trigger = 1, delete = 2"));
  EXPECT_TRUE(has("VRNLN2111I", "/m/in.txt"));
  EXPECT_TRUE(has("VRNLN2111I", "Watch 0, output 1: type = 4, delete = 0"));
  EXPECT_TRUE(has("VRNLN3106W", "%LONG%"));
  char text[200];
  GetStringFromResource(0, "LDFVersionMismatch", text, sizeof text);
  // The expected wording comes from the message bundle instead of being repeated here. It must not
  // be empty, because a search for an empty string succeeds on any line that has the tag.
  ASSERT_NE(text[0], '\0');
  EXPECT_TRUE(has("VRNLN5116F", text));
}

// ---- The systems directory -------------------------------------------------

TEST_F(VslLoad, SystemsDirectoryLoadsEveryVslFile) {
  std::string systems = env.homePath("systems");
  ASSERT_EQ(mkdir(systems.c_str(), 0700), 0);
  ASSERT_TRUE(vslwrite::WriteFile("section 25 X\nwatch\n  component x\n", systems + "/x.vsl", nullptr));
  ASSERT_TRUE(vslwrite::WriteFile("section 25 Y\nwatch\n  component y\n", systems + "/y.vsl", nullptr));
  ASSERT_TRUE(vesptest::writeFile(systems + "/notes.txt", "not a system"));
  // No file has been named, so this call takes the directory scan; notes.txt must not be picked
  // up.
  ASSERT_EQ(ReadLauncherFile(&se), 1);
  ASSERT_EQ(se.dwCount, 2u);
  // Compared as a set because the order in which a directory returns its entries is not defined.
  std::set<std::string> loaded = {Watch(0).szComponent, Watch(1).szComponent};
  EXPECT_EQ(loaded, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(std::string(ttr[0].szSystemFile).rfind(systems + "/", 0), 0u);
}

TEST_F(VslLoad, SystemsDirectoryWithoutVslFilesFails) {
  // No directory: the scan fails without a start-up error of its own.
  EXPECT_EQ(ReadLauncherFile(&se), 0);
  EXPECT_TRUE(Kinds().empty());

  std::string systems = env.homePath("systems");
  ASSERT_EQ(mkdir(systems.c_str(), 0700), 0);
  ASSERT_TRUE(vslwrite::WriteFile("section 25 S\n", systems + "/a.vsl.tmp", nullptr));
  // A directory with a matching name must not count as a system file, and neither must a.vsl.tmp,
  // so the scan finds nothing and records that as its own error.
  ASSERT_EQ(mkdir((systems + "/b.vsl").c_str(), 0700), 0);
  vesptest::ReleaseLoadedSystems();
  EXPECT_EQ(ReadLauncherFile(&se), 0);
  EXPECT_EQ(Kinds(), std::vector<uint16_t>{STARTUP_ERR_NO_SYSTEMS});
}

TEST_F(VslLoad, ScannerPassesOverTemporaryNamesAndDirectories) {
  std::string dir = env.tmpPath("scan");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (const char* name : {"a.tmp", "b.TMP", "c", ".tmp.x"}) ASSERT_TRUE(vesptest::writeFile(dir + "/" + name, "x"));
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  DirScanState state;
  memset(&state, 0, sizeof state);
  std::set<std::string> found;
  // The limit keeps the test from hanging if the scanner never reports the end of a pass. Since
  // findFile returns 0 at the end too, bEndOfPass is the only sign to stop on.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(findFile(&state, dir.c_str(), "*"), 0);
    if (state.bEndOfPass) break;
    found.insert(state.pszName);
  }
  EXPECT_TRUE(state.bEndOfPass);
  // Only the lower-case .tmp ending is passed over here, unlike the trigger check for input cards,
  // which also takes .TMP. A ".tmp" at the start of a name does not matter.
  EXPECT_EQ(found, (std::set<std::string>{"b.TMP", "c", ".tmp.x"}));
  // A call without directory and pattern ends the scan: it closes the directory and drops the last
  // name, leaving both pointers null.
  EXPECT_EQ(findFile(&state, nullptr, nullptr), 0);
  EXPECT_EQ(state.pDir, nullptr);
  EXPECT_EQ(state.pszName, nullptr);
}

// ---- The demo installation's system ----------------------------------------

TEST_F(VslLoad, DemoSystemWatchesTheInputFolder) {
  std::string systems = env.homePath("systems");
  ASSERT_EQ(mkdir(systems.c_str(), 0700), 0);
  // VESP_SOURCE_DIR must expand to a string literal, since it is joined to the path by literal
  // concatenation.
  std::string description = vesptest::readFile(VESP_SOURCE_DIR "/demo/systems/demo.txt"), error;
  ASSERT_TRUE(vslwrite::WriteFile(description, systems + "/demo.vsl", &error)) << error;
  ASSERT_EQ(ReadLauncherFile(&se), 1);
  ASSERT_EQ(se.dwCount, 1u);
  const EVENT_TRIGGER& et = Watch(0);
  EXPECT_EQ(std::string(et.szMapPath), Home("/maps/copy.vmc"));
  ASSERT_EQ(et.wInputs, 1);
  ASSERT_EQ(et.wOutputs, 1);
  // Two steps lead here: the map path is resolved against the home directory, then the card
  // against the map's directory. The ".." stays in the text and is left for the file system to
  // resolve.
  EXPECT_EQ(std::string(et.pInputs[0].szName), Home("/maps/../input/*"));
  EXPECT_EQ(et.pInputs[0].bTrigger, 1u);
  EXPECT_EQ(et.pInputs[0].wAction, 1);
  EXPECT_EQ(std::string(et.pOutputs[0].szName), Home("/maps/../output/*"));
}

}  // namespace

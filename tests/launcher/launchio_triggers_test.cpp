// The watches' run state at start-up: trigger classification, card
// information, map objects, preloaded maps, the file adapter's delete
// function, and their release.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "launcher.h"
#include "launchsvc.h"
#include "lnchreport.h"
#include "logcapture.h"
#include "platform/alias.h"
#include "platform/ezrobj.h"
#include "runvespex.h"
#include "triggers.h"
#include "vesptest.h"
#include "watchfix.h"

namespace {

using vesptest::CardSpec;
using vesptest::WatchSpec;
using vesptest::WatchTable;

// Kept at namespace scope because the hook is a plain function and has no other place to leave its
// record. SetUp empties it, since it outlives each test.
std::vector<std::string> gLookups;
void FakeFileDelete(RunParmBlock*) {}
ExitFunction RecordLookup(const char* library, const char* function) {
  gLookups.push_back(std::string(library) + ":" + function);
  return FakeFileDelete;
}

// Much of the launcher's run state lives in process-wide globals. SetUp gives each test a known
// start, and TearDown releases what the test built, so neither errors nor hooks leak into the next
// one.
class TriggerSetUp : public vesptest::VespTest {
 protected:
  void SetUp() override {
    free(pLLogSUerr);
    pLLogSUerr = nullptr;
    dwLLogSUerrCnt = 0;
    gLookups.clear();
    lpfnExitFn = RecordLookup;
    // Starts out null, so a non-null value after LoadTriggers shows that the looked-up function
    // was really stored.
    lpfnFileDelete = nullptr;
    bMapAdapterTraceOff = 0;
    mrah = nullptr;
  }
  void TearDown() override {
    // Run state and watch table go first, while the alias table they were set up with still
    // exists.
    Release();
    if (mrah) FreeResourceAliasTable(mrah);
    mrah = nullptr;
    free(pLLogSUerr);
    pLLogSUerr = nullptr;
    dwLLogSUerrCnt = 0;
    lpfnExitFn = nullptr;
  }

  // A compiled map with one card per line ("input NAME TYPE \"CMD\"").
  std::string Map(const std::string& name, const std::string& cards, const std::string& extra = "") {
    std::string path = env.homePath(name);
    // The extra lines stand between the header and the cards. A failed write is reported with
    // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(vesptest::writeFile(path, "VSPEXEC.MAP 1\n" + extra + cards + "script\n"));
    return path;
  }

  // The watch table of the test; the run state is released before it.
  WatchTable& Watches(const std::vector<WatchSpec>& specs) {
    Release();
    table_ = std::make_unique<WatchTable>(specs);
    return *table_;
  }
  void Release() {
    // The run state is torn down before the watch table it was built from. The error list is
    // cleared as well, so a test that loads several tables sees only the errors of the latest one.
    DestroyTriggers();
    table_.reset();
    free(pLLogSUerr);
    pLLogSUerr = nullptr;
    dwLLogSUerrCnt = 0;
  }

  // Keeps the order of reporting, so comparing the whole vector checks the number and sequence of
  // the errors as well as their kinds.
  std::vector<uint16_t> ErrorKinds() const {
    std::vector<uint16_t> kinds;
    for (uint32_t i = 0; i < dwLLogSUerrCnt; ++i) kinds.push_back(pLLogSUerr[i].wKind);
    return kinds;
  }

 private:
  std::unique_ptr<WatchTable> table_;
};

// The input here is /in/a.dat while FileWatch names /in/a*.dat. The difference lets a test tell
// whether a card's command came from the map or from the watch.
const char* kOneInOneOut = "input in1 0 \"/in/a.dat\"\noutput out1 0 \"/out/o.txt\"\n";

// One trigger input and one plain output, matching the two cards of kOneInOneOut, so the card
// count check passes with that map.
WatchSpec FileWatch(const std::string& map) {
  WatchSpec s;
  s.mapPath = map;
  s.inputs = {{"/in/a*.dat", 0, true}};
  s.outputs = {{"/out/o.txt", 0, false}};
  return s;
}

TEST_F(TriggerSetUp, ClassifiesEveryWatch) {
  // The maps do not exist: the set-up fails, but every watch is classified.
  struct Case {
    const char* what;
    WatchSpec spec;
    uint32_t armed, arrivalOrder;
    uint16_t timeMode, wildCard;
  };
  // Inputs alone are enough here, since the map path leads nowhere and no card is ever compared
  // with a map. Interval 0 means no time trigger unless the options ask for one.
  auto spec = [](std::vector<CardSpec> inputs, uint16_t interval = 0, uint32_t options = 0) {
    WatchSpec s;
    s.mapPath = "/nowhere/m.vmc";
    s.inputs = std::move(inputs);
    s.intervalCount = interval;
    s.options = options;
    return s;
  };
  const std::vector<Case> cases = {
      {"one file trigger", spec({{"/in/a.dat", 0, true}}), 0, 1, 0, WILDCARD_NONE},
      {"time trigger and a trigger", spec({{"/in/a.dat", 0, true}}, 5), 1, 0, 0, WILDCARD_NONE},
      {"time trigger only", spec({{"/in/a.dat", 0, false}}, 5), 1, 1, 2, WILDCARD_NONE},
      {"echo trigger", spec({{"data", 4, true}}), 0, 1, 2, WILDCARD_NONE},
      {"all or none", spec({{"/in/a.dat", 0, true}}, 5, 0x10), 1, 0, 1, WILDCARD_NONE},
      {"named adapter trigger", spec({{"/box", 120, true}}), 0, 1, 0, WILDCARD_NONE},
      {"two wildcard triggers", spec({{"/in/a*.txt", 0, true}, {"/in/b*.txt", 0, true}}), 0, 0, 0,
       WILDCARD_SEVERAL},
      {"one wildcard trigger", spec({{"/in/plain.dat", 0, true}, {"/in/x?y*z?.dat", 0, true}}), 0, 0, 0, 1},
      {"wildcard on a plain input", spec({{"/in/a.dat", 0, true}, {"/in/*.txt", 0, false}}), 0, 1, 0,
       WILDCARD_NONE},
  };
  std::vector<WatchSpec> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  Watches(specs);
  // The 0 comes from the missing maps. The classification below must be filled in all the same,
  // which is why the result is checked without stopping the test.
  EXPECT_EQ(0, LoadTriggers(&se));
  for (size_t w = 0; w < cases.size(); ++w) {
    const Case& c = cases[w];
    EXPECT_EQ(c.armed, ttr[w].bTimeArmed) << c.what;
    EXPECT_EQ(c.arrivalOrder, ttr[w].bArrivalOrder) << c.what;
    EXPECT_EQ(c.timeMode, ttr[w].wTimeMode) << c.what;
    EXPECT_EQ(c.wildCard, ttr[w].wWildCard) << c.what;
    EXPECT_EQ(0u, ttr[w].dwLiveRuns) << c.what;
  }
  EXPECT_EQ(0, ttr[0].tNext);
  // Index 7 is the watch with "/in/x?y*z?.dat". The star is at index 7, and the question mark
  // before it at index 5 is passed over; the last slash is at index 3, and the whole name has 14
  // characters. The wWildCard value 1 in its row is the index of the second input, the only
  // trigger with a star.
  EXPECT_EQ(7, ttr[7].wWildOffset);
  EXPECT_EQ(3, ttr[7].wWildLastPos);
  EXPECT_EQ(14, ttr[7].wWildNameLen);
}

// Each watch carries one variation. Watch 0 runs only once after 5 minutes, which is 300 seconds.
// Watch 1 has a timeout of 2 in unit 1, giving 120 seconds, while unit 7 in watch 2 leaves the
// count 2 as it is. Watches 3 and 4 show that work file modes 1 and 2 both lift the one-at-a-time
// rule.
TEST_F(TriggerSetUp, ScheduleExpiryAndWorkFileMode) {
  WatchSpec once = FileWatch("/nowhere/m.vmc");
  once.options = 0x1;
  std::vector<WatchSpec> specs(5, FileWatch("/nowhere/m.vmc"));
  specs[0] = once;
  WatchTable& table = Watches(specs);
  table.watch(0).timeTrigger.wStartMinutes = 5;
  table.watch(1).wTimeoutCount = 2;
  table.watch(1).wTimeoutUnit = 1;
  table.watch(2).wTimeoutCount = 2;
  table.watch(2).wTimeoutUnit = 7;
  table.watch(3).exeOpts.dwWorkFileMode = 1;
  table.watch(4).exeOpts.dwWorkFileMode = 2;
  table.watch(1).wTimeoutCount = 2;
  // LoadTriggers reads the clock itself, so the expected time is bracketed by readings before and
  // after the call. An exact comparison would fail whenever a second ticks over in between.
  int64_t before = time(nullptr);
  LoadTriggers(&se);
  int64_t after = time(nullptr);
  EXPECT_EQ(1u, ttr[0].bTimeArmed);
  EXPECT_EQ(1, ttr[0].wOnlyOnce);
  EXPECT_GE(ttr[0].tNext, before + 300);
  EXPECT_LE(ttr[0].tNext, after + 300);
  EXPECT_EQ(120u, ttr[1].dwInputExpiry);
  EXPECT_EQ(2u, ttr[2].dwInputExpiry);
  EXPECT_EQ(1u, ttr[0].bOneAtATime);
  EXPECT_EQ(0u, ttr[3].bOneAtATime);
  EXPECT_EQ(0u, ttr[4].bOneAtATime);
}

// The whole set-up runs once with the adapter trace switch at 0 and once at 1. The switch must
// show up in three places: property 165 of the map object, the trace record and the execution
// options.
TEST_F(TriggerSetUp, SetsUpCardsMapObjectAndPreload) {
  for (uint32_t off : {0u, 1u}) {
    std::string map = Map("m" + std::to_string(off) + ".vmc", kOneInOneOut);
    WatchSpec s = FileWatch(map);
    s.pendingHigh = 7;
    s.pendingLow = 2;
    Watches({s});
    // Set before LoadTriggers, which fixes the trace mode while it builds the map object.
    bMapAdapterTraceOff = off;
    ASSERT_EQ(1, LoadTriggers(&se)) << off;
    EXPECT_TRUE(ErrorKinds().empty());
    // The reference is used again after DestroyTriggers, which clears the pointers inside the
    // entry but must leave the entry itself in place until the table is released.
    TIMETORUN& t = ttr[0];
    ASSERT_EQ(2, t.wCards);
    ASSERT_NE(nullptr, t.pCardInfo);
    EXPECT_STREQ("/in/a*.dat", t.pCardInfo[0].szCommand);  // the watch's source
    EXPECT_EQ(1u, t.pCardInfo[0].dwLauncher);
    EXPECT_EQ(0u, t.pCardInfo[1].dwLauncher);
    EXPECT_NE(nullptr, t.hLoadedMap);
    ASSERT_NE(nullptr, t.hMapObject);
    int32_t value = 0;
    const uint8_t mode = off ? ADAPTER_TRACE_OFF : ADAPTER_TRACE_OWN;
    // Properties 160 and 161 carry the two halves of the watch's pending limit, 7 and 2, so
    // swapped halves would be noticed.
    for (auto [id, expected] : {std::pair<uint32_t, int32_t>{160, 7}, {161, 2}, {165, mode}}) {
      ASSERT_EQ(0, ezrPropertyGetInteger(t.hMapObject, id, 0, &value));
      EXPECT_EQ(expected, value) << id;
    }
    EXPECT_EQ(mode, t.trace.bMode);
    EXPECT_EQ(mode, t.exeOpts.wAdapterTraceMode);
    // Comparing the whole list also proves that the function is looked up just once per load; the
    // list is emptied at the end of each round for that reason.
    EXPECT_EQ(std::vector<std::string>{"libk4file.so:FileDelete"}, gLookups);
    EXPECT_NE(nullptr, lpfnFileDelete);
    DestroyTriggers();
    EXPECT_EQ(nullptr, t.hMapObject);
    EXPECT_EQ(nullptr, t.pCardInfo);
    gLookups.clear();
  }
}

// The map's cards are compared with the watch's inputs plus outputs. The first case has 3 cards
// against 1 + 1, the second has 1 card against 3 + 1. Either way the load fails with a single
// error, yet the map has been preloaded and its handle is set.
TEST_F(TriggerSetUp, CardCountMismatchFailsAfterThePreload) {
  struct Case {
    const char* what;
    std::string cards;
    std::vector<CardSpec> inputs;
  };
  const Case cases[] = {
      {"one card more", std::string(kOneInOneOut) + "output out2 0 \"/out/p.txt\"\n", {{"/in/a*.dat", 0, true}}},
      // Fewer cards than the watch has trigger inputs: nothing is written past them.
      {"fewer cards", "input in1 0 \"/in/a.dat\"\n",
       {{"/in/a*.dat", 0, true}, {"/in/b*.dat", 0, true}, {"/in/c*.dat", 0, true}}},
  };
  for (const Case& c : cases) {
    // Both cases write the same file name, so each map replaces the one before it.
    WatchSpec s = FileWatch(Map("count.vmc", c.cards));
    s.inputs = c.inputs;
    Watches({s});
    EXPECT_EQ(0, LoadTriggers(&se)) << c.what;
    EXPECT_EQ(std::vector<uint16_t>{STARTUP_ERR_CARD_COUNT}, ErrorKinds()) << c.what;
    EXPECT_NE(nullptr, ttr[0].hLoadedMap) << c.what;
  }
}

// The broken watch comes first on purpose: its failure must keep the good watch behind it from
// getting a map object, while the other stages still run for that watch.
TEST_F(TriggerSetUp, MissingCardInformationStopsLaterMapObjects) {
  vesptest::LogCapture log(env);
  std::string good = Map("good.vmc", kOneInOneOut);
  Watches({FileWatch(env.homePath("missing.vmc")), FileWatch(good)});
  EXPECT_EQ(0, LoadTriggers(&se));
  EXPECT_EQ(nullptr, ttr[0].pCardInfo);
  EXPECT_EQ(nullptr, ttr[0].hLoadedMap);
  // The later watch still gets its card information, count check and preload.
  EXPECT_NE(nullptr, ttr[1].pCardInfo);
  EXPECT_EQ(nullptr, ttr[1].hMapObject);
  EXPECT_NE(nullptr, ttr[1].hLoadedMap);
  // The order shows that set-up goes stage by stage: missing card information, then the count
  // check, then the preload, which misses the map again. The broken watch is not dropped after its
  // first error.
  EXPECT_EQ((std::vector<uint16_t>{STARTUP_ERR_NO_MAP, STARTUP_ERR_CARD_COUNT, STARTUP_ERR_NO_MAP}), ErrorKinds());
  ASSERT_GE(dwLLogSUerrCnt, 1u);
  EXPECT_EQ(env.homePath("missing.vmc"), pLLogSUerr[0].szText);
  EXPECT_EQ(1, log.count(5105, env.homePath("missing.vmc")));
  EXPECT_EQ(1, log.count(5117, env.homePath("missing.vmc")));
  EXPECT_EQ(0, log.count(5105, good));
}

// The watch's source "ordr" names the database line in the map, not a file. The set-up records the
// database card, with wCard 0 for the first card, and keeps that line's command text in pDisplay.
TEST_F(TriggerSetUp, DatabaseTriggerKeepsItsInformationAndSavedCommand) {
  std::string map = Map("db.vmc", "input in1 5 \"ordr\"\noutput out1 0 \"/out/o.txt\"\n",
                        "database ordr \"dsn=orders\"\n");
  WatchSpec s = FileWatch(map);
  s.inputs = {{"ordr", 5, true}};
  Watches({s});
  ASSERT_EQ(1, LoadTriggers(&se));
  TIMETORUN& t = ttr[0];
  ASSERT_EQ(1, t.wDbCards);
  EXPECT_STREQ("ordr", t.pDbCards[0].szText);
  EXPECT_EQ(0, t.pDbCards[0].wCard);
  ASSERT_NE(nullptr, t.pCardInfo[0].pDisplay);
  EXPECT_STREQ("dsn=orders", reinterpret_cast<const char*>(t.pCardInfo[0].pDisplay));
  // Released once: a second tear-down finds nothing left to release.
  EXPECT_EQ(1, DestroyTriggers());
  EXPECT_EQ(1, DestroyTriggers());
  EXPECT_EQ(nullptr, t.pDbCards);
}

// The alias is expanded both in the card information and in the watch table's own input name,
// while the spelling the user wrote, %INBOX%, is kept for display.
TEST_F(TriggerSetUp, AliasOfANamedAdapterSourceIsResolved) {
  std::string map = Map("vdir.vmc", "input in1 120 \"/x\"\noutput out1 0 \"/out/o.txt\"\n");
  std::string aliases = env.homePath("aliases.cfg");
  ASSERT_TRUE(vesptest::writeFile(aliases, "INBOX = " + env.homePath("inbox") + "\n"));
  uint16_t error = 0;
  mrah = LoadResourceNameAliases(aliases.c_str(), 1, &error, 0);
  ASSERT_NE(nullptr, mrah);
  WatchSpec s = FileWatch(map);
  s.inputs = {{"%INBOX%", 120, true}};
  WatchTable& table = Watches({s});
  // Allocated after Watches has built the table and before LoadTriggers fills it in, with one pair
  // for each of the two cards. It is zeroed, so the non-null check below proves that the set-up
  // stored the text.
  ttr[0].pCardDisplay = static_cast<CardDisplayPair*>(calloc(2, sizeof(CardDisplayPair)));
  ASSERT_EQ(1, LoadTriggers(&se));
  EXPECT_EQ(env.homePath("inbox"), ttr[0].pCardInfo[0].szCommand);
  EXPECT_EQ(env.homePath("inbox"), table.watch(0).pInputs[0].szName);
  ASSERT_NE(nullptr, ttr[0].pCardDisplay[0].pszCommand);
  EXPECT_STREQ("%INBOX%", ttr[0].pCardDisplay[0].pszCommand);
  EXPECT_EQ(120, ttr[0].pCardInfo[0].wAdapterType);
}

// An empty table is refused before the set-up gets as far as looking up the delete function, so no
// lookup is recorded.
TEST_F(TriggerSetUp, NoWatchIsAFailure) {
  vesptest::LogCapture log(env);
  Watches({});
  EXPECT_EQ(0, LoadTriggers(&se));
  EXPECT_EQ(1, log.count(5116, "define no watch"));
  EXPECT_TRUE(gLookups.empty());
}

TEST(PreloadOptions, ComeFromTheWatchsExecutionOptions) {
  struct Case {
    uint32_t on, restrictions, presentation, size;
    uint8_t bits;
  };
  // Restriction value 1 gives bit 1 and value 2 gives bit 8; size gives 2 and presentation 4. With
  // all three set, 1 + 2 + 4 makes 7. The last row has validation off, which yields 0 despite the
  // other settings.
  const Case cases[] = {
      {1, 1, 0, 0, 1}, {1, 2, 0, 0, 8}, {1, 0, 1, 0, 4}, {1, 0, 0, 1, 2}, {1, 1, 1, 1, 7}, {0, 1, 1, 1, 0},
  };
  WatchTable table({FileWatch("/m.vmc")});
  EXEOPTS& x = table.watch(0).exeOpts;
  for (const Case& c : cases) {
    x.bValidationApplies = c.on;
    x.dwIgnoreRestrictions = c.restrictions;
    x.bIgnorePresentation = c.presentation;
    x.bIgnoreSize = c.size;
    // Set to 1 in every round, yet the result must follow c.on: validating only to the first error
    // has no effect while validation is off.
    x.bValidateFirstError = 1;
    THREADPARAM p;
    memset(&p, 0, sizeof(p));
    LauncherPreInitStuff(&p, 0);
    EXPECT_EQ(c.bits, p.opts.bValidationIgnore) << c.on << c.restrictions << c.presentation << c.size;
    EXPECT_EQ(c.on, p.opts.wValidateFirstError);
  }
  x.bTraceOn = 1;
  x.bTraceInputs = 1;
  x.bTraceSummary = 1;
  x.wInputTraceKind = 3;
  x.dwTraceFirst = 4;
  x.dwTraceLast = 9;
  x.wOutputTraceKind = 2;  // output tracing is off: no output trace card
  x.wTraceOutputCard = 2;
  // Kilobytes here, bytes in the run options: 64 * 1024 is 65536. The page count is passed on
  // unchanged.
  x.wPageSizeKB = 64;
  x.wPageCount = 8;
  x.bCenturyOn = 1;
  x.wCenturyYear = 1950;
  x.dwWarningMask = 0x10002;
  THREADPARAM p;
  memset(&p, 0, sizeof(p));
  LauncherPreInitStuff(&p, 0);
  EXPECT_EQ(5, p.opts.bTraceBits);
  EXPECT_EQ(4u, p.opts.dwTraceFirst);
  EXPECT_EQ(9u, p.opts.dwTraceLast);
  EXPECT_EQ(0, p.opts.wTraceOutput);
  EXPECT_EQ(65536u, p.opts.dwPageSize);
  EXPECT_EQ(8, p.opts.wPageCount);
  // The block was zeroed, so -1 can only have been written by the call itself. It matters because
  // 0 would be a valid descriptor.
  EXPECT_EQ(-1, p.opts.hAudit);
  EXPECT_EQ(1950, p.opts.wCentury);
  EXPECT_EQ(0x10002u, p.dwWarningMask);
}

}  // namespace

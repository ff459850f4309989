// Run-map cache: maximum mapping, lookups that find, load and replace
// entries, releases, failed loads and the option block of a cached map.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <thread>
#include <string>
#include <vector>

#include "platform/engine.h"
#include "runmapcache.h"
#include "vesputil.h"
#include "vesptest.h"

namespace {

// The tests depend on details of this text: two cards with out1 second, and a page size of 64 that
// shows up in the cached options.
const char kMapText[] =
    "VSPEXEC.MAP 1\n"
    "option pagesize 64\n"
    "option pagecount 8\n"
    "input in1 0 \"in.txt\"\n"
    "output out1 0 \"out.txt\"\n";

// True while the engine still holds the loaded map.
bool loaded(void* map)
{
  // Probes a handle by asking for an instance, which an unloaded map does not give. The instance
  // is released at once, so the probe leaves nothing behind.
  void* instance = GetInstance(map, nullptr);
  if (instance == nullptr) return false;
  FreeInstance(instance, nullptr);
  return true;
}

// All results of one lookup. Index and error start at values that a successful lookup does not
// give, so an output left unwritten is noticed.
struct Lookup {
  void* map = nullptr;
  uint16_t cards = 0;
  EXEOPTS exeOpts{};
  CARDINFO* cardInfo = nullptr;
  uint32_t index = UINT32_MAX;
  uint16_t error = 0xFFFF;
};

class RunMapCacheTest : public vesptest::VespTest {
protected:
  void SetUp() override
  {
    firsttime = 0;  // a fresh process for every case under CTest; alike when run together
    // The small maximum of 10 lets the tests fill the table with ten maps. Without the reset
    // above, a second case in the same process would get 0 here.
    ASSERT_EQ(InitializeRunMapTable(10, &lookup_, &release_), 1);
  }
  void TearDown() override
  {
    // The card array is a copy owned by the caller. Destroying the table does not release it, and
    // free accepts the null of a failed lookup.
    for (Lookup& l : lookups_) free(l.cardInfo);
    DestroyRunMapTable();
  }

  std::string map(int n)
  {
    std::string path = env.tmpPath("map" + std::to_string(n) + ".vmc");
    // Writes the file on the first request and returns the same path afterwards, so asking for the
    // same number again tests the same key.
    if (!vesptest::fileExists(path)) vesptest::writeFile(path, kMapText);
    return path;
  }

  Lookup& get(const std::string& path)
  {
    // Appending to a deque leaves references to its elements valid. Tests hold several results
    // from this function at once, which a growing vector would break.
    lookups_.emplace_back();
    Lookup& l = lookups_.back();
    l.map = GetRunMapHandle(path.c_str(), &l.cards, &l.exeOpts, &l.cardInfo, &l.index, &l.error);
    return l;
  }

  // Looks up maps 1..n and keeps them busy.
  void fill(int n)
  {
    // Nothing is released here, so the entries stay in use and cannot be replaced. On an empty
    // table they are handed out in order, map 1 at index 0.
    for (int i = 1; i <= n; ++i) {
      Lookup& l = get(map(i));
      ASSERT_NE(l.map, nullptr) << i;
      ASSERT_EQ(l.index, static_cast<uint32_t>(i - 1));
    }
  }

  RunMapLookupFn lookup_ = nullptr;
  RunMapReleaseFn release_ = nullptr;
  std::deque<Lookup> lookups_;
};

TEST(RunMapCacheMaximum, MappingTable)
{
  // Zero selects the default of 300. Other values are raised to at least 10 and cut to at most
  // 10000.
  const struct {
    uint32_t given, max;
  } cases[] = {{0, 300}, {1, 10}, {9, 10}, {10, 10}, {11, 11}, {300, 300},
               {10000, 10000}, {10001, 10000}, {4294967295u, 10000}};
  for (const auto& c : cases) EXPECT_EQ(RunMapTableMaximum(c.given), c.max) << c.given;
}

TEST_F(RunMapCacheTest, OnlyTheFirstInitialisationCounts)
{
  EXPECT_EQ(gbUseRunMapCache, 1u);
  EXPECT_EQ(gnRunMapTableMax, 10u);
  EXPECT_EQ(lookup_, &GetRunMapHandle);
  EXPECT_EQ(release_, &DecUsageRunMapTable);
  EXPECT_EQ(lpfnRunMapTableFn, &GetRunMapHandle);
  EXPECT_EQ(lpfnDecUsageRunMapTableFn, &DecUsageRunMapTable);
  // Puts an entry into the table, so that a second initialisation that started afresh would lose
  // it and show in the count.
  fill(1);

  RunMapLookupFn otherLookup = nullptr;
  RunMapReleaseFn otherRelease = nullptr;
  // The refused call returns 0 and leaves the output pointers alone, so a caller cannot tell from
  // them that a table already exists.
  EXPECT_EQ(InitializeRunMapTable(0, &otherLookup, &otherRelease), 0);
  EXPECT_EQ(otherLookup, nullptr);
  EXPECT_EQ(otherRelease, nullptr);
  EXPECT_EQ(gnRunMapTableMax, 10u);
  EXPECT_EQ(dwRunMapTableCount, 1u);
}

TEST_F(RunMapCacheTest, SamePathTwiceSharesOneEntry)
{
  std::string path = map(1);
  Lookup& a = get(path);
  ASSERT_NE(a.map, nullptr);
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.cards, 2);
  EXPECT_EQ(a.exeOpts.wPageSizeKB, 64);
  ASSERT_NE(a.cardInfo, nullptr);
  EXPECT_STREQ(a.cardInfo[1].szCardName, "out1");

  Lookup& b = get(path);
  EXPECT_EQ(b.map, a.map);
  EXPECT_EQ(b.index, a.index);
  EXPECT_NE(b.cardInfo, a.cardInfo);  // each caller owns its own copy
  EXPECT_EQ(dwRunMapTableCount, 1u);
  // Two lookups of one path make two users of one entry, and each needs its own release before the
  // entry is idle.
  EXPECT_EQ(prmht[0].dwUsers, 2u);

  EXPECT_EQ(DecUsageRunMapTable(a.index), 0);
  EXPECT_EQ(DecUsageRunMapTable(b.index), 0);
  EXPECT_EQ(prmht[0].dwUsers, 0u);
  EXPECT_TRUE(loaded(a.map));  // idle but still loaded

  Lookup& c = get(path);
  // The idle entry was kept, so this lookup takes the user count from 0 back to 1.
  EXPECT_EQ(c.map, a.map);  // found again without loading
  EXPECT_EQ(prmht[0].dwUsers, 1u);
}

TEST_F(RunMapCacheTest, AllBusyGrowsPastTheMaximum)
{
  fill(10);
  // The flag is raised by the tenth entry, before anything has been refused or replaced.
  EXPECT_EQ(bTableisfull, 1u);
  Lookup& eleventh = get(map(11));
  ASSERT_NE(eleventh.map, nullptr);
  // No entry is idle, so nothing may be unloaded and the table goes past its maximum: index 10 is
  // the eleventh entry.
  EXPECT_EQ(eleventh.index, 10u);
  EXPECT_EQ(dwRunMapTableCount, 11u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(loaded(lookups_[i].map)) << i;
}

TEST_F(RunMapCacheTest, FullTableReplacesTheIdleEntryUsedLongestAgo)
{
  fill(10);
  // Entries 3, 5 and 7 idle; 5 and 7 share the oldest second.
  for (uint32_t i : {3u, 5u, 7u}) DecUsageRunMapTable(i);
  // Set after the releases, so that a time recorded by them cannot decide the order.
  prmht[3].tLastUse = 2000;
  prmht[5].tLastUse = 1000;
  prmht[7].tLastUse = 1000;
  void* old5 = prmht[5].hMap;

  Lookup& l = get(map(11));
  ASSERT_NE(l.map, nullptr);
  EXPECT_EQ(l.index, 5u);  // the tie goes to the lower index
  EXPECT_EQ(dwRunMapTableCount, 10u);
  EXPECT_EQ(std::string(prmht[5].szMapPath), map(11));
  EXPECT_EQ(prmht[5].dwUsers, 1u);
  // A new map may be given the address of the unloaded one. The old handle would then name the new
  // map, and the probe would prove nothing.
  if (l.map != old5) {
    EXPECT_FALSE(loaded(old5));
  }
  EXPECT_TRUE(loaded(prmht[7].hMap));

  Lookup& next = get(map(12));
  // Of the entries still idle, 7 with time 1000 is older than 3 with time 2000.
  EXPECT_EQ(next.index, 7u);
}

TEST_F(RunMapCacheTest, FailedLoadOfANewPathKeepsTheCount)
{
  fill(2);
  std::string bad = env.tmpPath("bad.vmc");
  // Two ways to fail: this file opens but is no map, the one below does not exist. They report
  // different errors, and neither uses up an entry.
  ASSERT_TRUE(vesptest::writeFile(bad, "not a map\n"));
  Lookup& l = get(bad);
  EXPECT_EQ(l.map, nullptr);
  EXPECT_EQ(l.error, ENGINE_ERR_BAD_MAP);
  EXPECT_EQ(dwRunMapTableCount, 2u);

  Lookup& missing = get(env.tmpPath("missing.vmc"));
  EXPECT_EQ(missing.map, nullptr);
  EXPECT_EQ(missing.error, ENGINE_ERR_OPEN_MAP);
  EXPECT_EQ(dwRunMapTableCount, 2u);
  EXPECT_EQ(bTableisfull, 0u);
}

TEST_F(RunMapCacheTest, FailedLoadIntoAReplacedEntryEmptiesOnlyThatEntry)
{
  fill(10);
  DecUsageRunMapTable(4);
  DecUsageRunMapTable(6);
  prmht[4].tLastUse = 1000;
  prmht[6].tLastUse = 2000;
  // Copied into a string because the entry's own path is emptied when the load fails.
  std::string path4 = prmht[4].szMapPath;

  Lookup& l = get(env.tmpPath("missing.vmc"));
  EXPECT_EQ(l.map, nullptr);
  EXPECT_EQ(l.error, ENGINE_ERR_OPEN_MAP);
  // The old map has already given way when the new load fails, so its entry stays in the table as
  // an empty one and the count remains 10.
  EXPECT_EQ(dwRunMapTableCount, 10u);
  EXPECT_EQ(prmht[4].hMap, nullptr);
  EXPECT_EQ(prmht[4].pCardInfo, nullptr);
  EXPECT_EQ(prmht[4].szMapPath[0], '\0');
  EXPECT_EQ(prmht[4].dwUsers, 0u);
  EXPECT_TRUE(loaded(prmht[6].hMap));

  // The old path is loaded afresh, into the emptied entry.
  Lookup& again = get(path4);
  ASSERT_NE(again.map, nullptr);
  // The emptied entry is used before the idle entry 6 is considered for replacement.
  EXPECT_EQ(again.index, 4u);
  EXPECT_EQ(dwRunMapTableCount, 10u);
}

TEST_F(RunMapCacheTest, PathsTooLongForTheKeyAreRefused)
{
  std::string dir = env.tmpDir() + "/" + std::string(200, 'd');
  // The two paths differ only in the digit before the extension, beyond character 260. Keys cut to
  // size would be equal, and the second lookup would be given the wrong map.
  std::string a = dir + "/" + std::string(80, 'a') + "1.vmc";
  std::string b = dir + "/" + std::string(80, 'a') + "2.vmc";
  ASSERT_GE(a.size(), 260u);
  Lookup& l = get(a);
  EXPECT_EQ(l.map, nullptr);
  EXPECT_EQ(l.error, 77);
  Lookup& m = get(b);
  EXPECT_EQ(m.map, nullptr);
  EXPECT_EQ(dwRunMapTableCount, 0u);
}

TEST_F(RunMapCacheTest, StrayReleasesAreIgnored)
{
  fill(1);
  EXPECT_EQ(DecUsageRunMapTable(0), 0);
  // The count is unsigned, so going below zero would wrap to a huge number and the entry would
  // never be idle again.
  EXPECT_EQ(DecUsageRunMapTable(0), 0);  // no user left: ignored
  EXPECT_EQ(prmht[0].dwUsers, 0u);
  // Index 1 is the first one past a table with a single entry.
  EXPECT_EQ(DecUsageRunMapTable(1), 0);  // beyond the table
  EXPECT_EQ(DecUsageRunMapTable(UINT32_MAX), 0);
}

TEST_F(RunMapCacheTest, LookupsAreCountedByKindWhileDebugIsOn)
{
  fill(10);
  // Clears whatever earlier lookups may have counted, so the figures below belong to the three
  // lookups made while debug is on.
  for (RunMapTableStat& stat : RMHTStat) stat.dwCount = 0;
  int debug = gnVespDoDebug;
  gnVespDoDebug = 1;
  DecUsageRunMapTable(2);
  // Entry 2 is the one idle entry, so the lookup of map 11 has to replace it. After that all ten
  // are busy and map 12 needs a new one.
  prmht[2].tLastUse = 0;
  get(map(1));   // found
  get(map(11));  // replaces entry 2
  get(map(12));  // every entry busy: a new one
  gnVespDoDebug = debug;
  get(map(1));   // not counted with debug output off
  EXPECT_EQ(RMHTStat[RMHT_FOUND].dwCount, 1u);
  EXPECT_EQ(RMHTStat[RMHT_REPLACED].dwCount, 1u);
  EXPECT_EQ(RMHTStat[RMHT_NEW].dwCount, 1u);
  EXPECT_STREQ(RMHTStat[RMHT_REPLACED].pszLabel, "REPLACED=");
}

TEST_F(RunMapCacheTest, ConcurrentLookupsAndReleasesKeepTheCounts)
{
  std::vector<std::string> paths;
  // The files are written before the threads start, so the threads share nothing but the cache.
  for (int i = 1; i <= 4; ++i) paths.push_back(map(i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // A local result, since the fixture's list of lookups is not protected against several
        // threads.
        Lookup l;
        // In a given round the four threads ask for four different maps, and over the rounds each
        // thread comes to all of them. First loads, shared use and releases of the same entries
        // therefore overlap.
        l.map = GetRunMapHandle(paths[(t + round) % 4].c_str(), &l.cards, &l.exeOpts, &l.cardInfo, &l.index,
                                &l.error);
        if (l.map == nullptr || l.cards != 2) failures.fetch_add(1);
        free(l.cardInfo);
        if (l.map != nullptr) DecUsageRunMapTable(l.index);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Threads racing for the same map at the start must not load it into two entries.
  EXPECT_EQ(dwRunMapTableCount, 4u);
  for (uint32_t i = 0; i < dwRunMapTableCount; ++i) EXPECT_EQ(prmht[i].dwUsers, 0u) << i;
}

TEST_F(RunMapCacheTest, DestroyUnloadsEveryMap)
{
  fill(3);
  std::vector<void*> maps;
  // The handles are copied, as they are needed after the table is gone. The maps still have users,
  // and destroying the table unloads them all the same.
  for (const Lookup& l : lookups_) maps.push_back(l.map);
  EXPECT_EQ(DestroyRunMapTable(), 1);
  EXPECT_EQ(dwRunMapTableCount, 0u);
  EXPECT_EQ(prmht, nullptr);
  for (void* m : maps) EXPECT_FALSE(loaded(m));
}

TEST(RunMapOptionDefaults, BlockFromExecutionOptions)
{
  EXEOPTS e;
  memset(&e, 0, sizeof e);
  CARDINFO cards[2];
  MapOptionBlock block;
  // A pattern that is not zero, so a field the function leaves unset is caught by the checks for
  // zero.
  memset(&block, 0xAB, sizeof block);

  // Nothing set: only the fixed fields.
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.pCardInfo, cards);
  EXPECT_EQ(block.pszWorkPrefix, nullptr);
  EXPECT_STREQ(block.pszTraceFile, "yar");
  EXPECT_EQ(block.pszHfnFile, nullptr);
  EXPECT_EQ(block.dwCardCount, 2u);
  EXPECT_EQ(block.hAudit, 0);
  EXPECT_EQ(block.dwPageSize, 0u);
  EXPECT_EQ(block.wPageCount, 0);
  EXPECT_EQ(block.bTraceBits, 0);
  EXPECT_EQ(block.pProfile, nullptr);
  for (uint8_t b : block.bReserved65) EXPECT_EQ(b, 0);

  // Paging only when both words are set.
  e.wPageSizeKB = 64;
  // The page size alone changes nothing. Once the count is set too, 64 KB are given as 64 * 1024 =
  // 65536 bytes.
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.dwPageSize, 0u);
  e.wPageCount = 12;
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.dwPageSize, 65536u);
  EXPECT_EQ(block.wPageCount, 12);

  // Trace ranges and cards follow the trace bits and kinds.
  e.wInputTraceKind = TRACE_KIND_RANGE;
  e.dwTraceFirst = 5;
  e.dwTraceLast = 9;
  e.wTraceInputCard = 3;
  e.wOutputTraceKind = TRACE_KIND_CARD;
  e.wTraceOutputCard = 4;
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.dwTraceFirst, 0u);  // no trace bit 1 yet
  EXPECT_EQ(block.wTraceOutput, 0);
  e.bTraceInputs = 1;
  e.bTraceOutputs = 7;
  e.bTraceSummary = 1;
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.bTraceBits, 7);
  EXPECT_EQ(block.dwTraceFirst, 5u);
  EXPECT_EQ(block.dwTraceLast, 9u);
  EXPECT_EQ(block.wTraceInput, 0);  // kind 3 is a range, not a card
  EXPECT_EQ(block.wTraceOutput, 4);
  // Changing the kind from range to card empties the range again, although the options still hold
  // 5 and 9: nothing of the previous call remains in the block.
  e.wInputTraceKind = TRACE_KIND_CARD;
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.dwTraceFirst, 0u);
  EXPECT_EQ(block.wTraceInput, 3);

  // Validation, century and size audit, without looking at their switches.
  e.bValidateFirstError = 0x10000;  // only the low 16 bits count
  e.wCenturyYear = 1950;
  e.bIgnoreSize = 1;
  e.bIgnorePresentation = 1;
  e.dwIgnoreRestrictions = 3;
  e.dwDataAuditLevel = AUDIT_SIZE_VALIDATION;
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.wValidateFirstError, 0);
  EXPECT_EQ(block.wCentury, 1950);
  EXPECT_EQ(block.bValidationIgnore, 6);
  EXPECT_EQ(block.bSizeAudit, 0);  // bit 16 without a level
  e.bValidateFirstError = 1;
  e.dwDataAuditLevel = AUDIT_SIZE_VALIDATION | 1;
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.wValidateFirstError, 1);
  EXPECT_EQ(block.bSizeAudit, 1);
  // A level without the size bit gives no size audit either, so it takes both.
  e.dwDataAuditLevel = 2;
  DoMapOptionDefaults(&block, &e, cards, 2);
  EXPECT_EQ(block.bSizeAudit, 0);
}

}  // namespace

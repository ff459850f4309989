// Trigger intake: the start-up binding of the file adapter library and the
// resource manager, and the arrivals that the callback attaches to run
// parameters, spreads into the other cards, registers and queues.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../../platform/rm/rmtest.h"
#include "adptstuf.h"
#include "launcher.h"
#include "launchsvc.h"
#include "lnchreport.h"
#include "logcapture.h"
#include "mstatsoc_stat.h"
#include "pending.h"
#include "platform/adpt.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"
#include "runvespex.h"
#include "triggers.h"
#include "vespexit.h"
#include "vesptest.h"
#include "vesputil.h"
#include "watchfix.h"

namespace {

using vesptest::CardSpec;
using vesptest::WatchSpec;
using vesptest::WatchTable;

// One arrival as the resource manager reports it.
struct Arrival {
  // Both numbers count from 0: {0, 1, ...} is the second input card of the first watch. The log
  // counts inputs from 1, so the same card shows up there as "input 2".
  uint16_t watch, card;
  std::string source;
  const char* match;  // null: no text
};

// Calls the trigger callback with one list holding the arrivals.
void Report(const std::vector<Arrival>& arrivals) {
  // The combos only point into the strings of arrivals, so they are good for the length of this
  // call. Tests pass a temporary vector and read the queued names after it is gone, so those names
  // have to be the launcher's own copies.
  std::vector<TriggerCombo> combos(arrivals.size());
  for (size_t i = 0; i < arrivals.size(); ++i) {
    memset(&combos[i], 0, sizeof combos[i]);
    combos[i].pszSource = const_cast<char*>(arrivals[i].source.c_str());
    combos[i].pszMatch = const_cast<char*>(arrivals[i].match);
    // The length leaves out the terminating zero: "17" gives 2. A null text gives 0, so a combo
    // whose length contradicts a null text has to be built by hand.
    combos[i].dwMatchLen = arrivals[i].match ? static_cast<uint32_t>(strlen(arrivals[i].match)) : 0;
    combos[i].wWatch = arrivals[i].watch;
    combos[i].wCard = arrivals[i].card;
  }
  TriggerComboList list;
  memset(&list, 0, sizeof list);
  list.dwCount = static_cast<uint32_t>(combos.size());
  list.pCombos = combos.data();
  LaunchAdapter(&list);
}

// The entries queued for watch w, in queue order.
std::vector<THREADPARAM*> Queued(uint32_t w) {
  // Takes no lock itself. Where the resource manager's callback can link entries at the same time,
  // the caller has to hold pendingLock around the call. The pointers stay good until the entries
  // are unlinked and freed.
  std::vector<THREADPARAM*> out;
  // A watch keeps its entries in one of two lists, each with its own next pointer. Following the
  // wrong pair would show an empty queue rather than an error.
  if (ttr[w].bArrivalOrder)
    for (THREADPARAM* e = ttr[w].pArrivalHead; e; e = e->pArrivalNext) out.push_back(e);
  else
    for (THREADPARAM* e = ttr[w].pNameHead; e; e = e->pNameNext) out.push_back(e);
  return out;
}

// Two file trigger inputs a*.dat and b*.dat, an output out*.txt and one
// whose name has no wildcard.
WatchSpec PairWatch(const std::string& dir = "/in") {
  // In a run parameter's pIO array the outputs follow the inputs, so with this watch pIO[0] and
  // pIO[1] are the inputs, pIO[2] is out*.txt and pIO[3] is fixed.txt.
  WatchSpec s;
  s.inputs = {{dir + "/a*.dat", ADAPTER_FILE, true}, {dir + "/b*.dat", ADAPTER_FILE, true}};
  s.outputs = {{"/out/out*.txt", ADAPTER_FILE, false}, {"/out/fixed.txt", ADAPTER_FILE, false}};
  return s;
}

// A single trigger input without a wildcard: one arrival completes a run, and there is no text to
// spread.
WatchSpec OneInputWatch() {
  WatchSpec s;
  s.inputs = {{"/in/x.dat", ADAPTER_FILE, true}};
  return s;
}

// Sets the launcher's process-wide globals by hand and calls the trigger callback directly,
// without the start-up code. No dispatcher runs here, so a queued entry stays queued until the
// test drains it and can be inspected at leisure.
class Intake : public vesptest::VespTest {
 protected:
  void SetUp() override {
    hrm = RMInit(nullptr, nullptr, 1, 0, 0);
    ASSERT_NE(hrm, nullptr);
    __atomic_store_n(&gnInitedLauncher, 1, __ATOMIC_RELEASE);
    gpidNo = getpid();
  }
  void TearDown() override {
    // The queues are emptied while the watches still exist, because Drain finds the entries
    // through ttr and the loop takes its bound from se.dwCount. Only then do the table and the
    // resource manager go.
    for (uint32_t w = 0; w < se.dwCount; ++w) Drain(w);
    table_.reset();
    RMDestroy(hrm, getpid());
    hrm = nullptr;
    __atomic_store_n(&gnInitedLauncher, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&bReallyPaused, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELEASE);
  }

  void Watches(const std::vector<WatchSpec>& specs) {
    // The old table has to go first. With make_unique alone the new table would be built before
    // the assignment destroyed the old one, and for that moment two tables would stand for the
    // same ttr and se.
    table_.reset();
    table_ = std::make_unique<WatchTable>(specs);
    for (uint32_t w = 0; w < specs.size(); ++w) {
      // What the trigger set-up derives for these shapes.
      uint32_t triggers = 0, wild = 0;
      // Only '*' in a trigger input counts as a wildcard here; '?' does not. PairWatch gives
      // triggers = 2 and wild = 2, so it is queued by name with WILDCARD_SEVERAL. OneInputWatch
      // gives 1 and 0, so it is queued in arrival order with WILDCARD_NONE.
      for (const CardSpec& in : specs[w].inputs) {
        triggers += in.trigger;
        wild += in.trigger && in.name.find('*') != std::string::npos;
      }
      ttr[w].bArrivalOrder = triggers == 1;
      ttr[w].wWildCard = wild > 1 ? WILDCARD_SEVERAL : WILDCARD_NONE;
    }
  }

  // Queued returns a copy of the list as a vector, so unlinking an entry does not disturb the
  // walk. FreeThreadParam releases what the entry holds and works on stack parameters too; the
  // entry's own memory therefore needs the separate free.
  static void Drain(uint32_t w) {
    EnterCriticalSection(&ttr[w].pendingLock);
    for (THREADPARAM* e : Queued(w)) {
      UnlinkPendingThread(e, w);
      FreeThreadParam(e);
      free(e);
    }
    LeaveCriticalSection(&ttr[w].pendingLock);
  }

  // Its counts add up over the whole test. A test that loops over cases with the same message has
  // to compare with the count taken before the step.
  vesptest::LogCapture log_{env};
  std::unique_ptr<WatchTable> table_;
};

// The hard rows need a star to give up an early match. In "*a*b" against "xaybzab" the second star
// cannot stop at the first b, since "zab" would be left over; it has to take "ybza" so that the
// last b ends the name. Matching respects case, and an empty mask matches just the empty name.
TEST(MatchMask, StarsMatchAnyRunAndQuestionMarksOneCharacter) {
  struct Case {
    const char* mask;
    const char* name;
    int match;
  } cases[] = {
      {"a*.dat", "a17.dat", 1},     {"a*.dat", "a.dat", 1},       {"a*.dat", "b17.dat", 0},
      {"a?.dat", "a1.dat", 1},      {"a?.dat", "a.dat", 0},       {"a?.dat", "a12.dat", 0},
      {"*", "", 1},                 {"**", "", 1},                {"", "", 1},
      {"?", "", 0},                 {"", "x", 0},                 {"A*", "a1", 0},
      {"*a*b", "xaybzab", 1},       {"*a*b", "xaybza", 0},        {"x*y*z", "xyz", 1},
      {"*.dat*", "a.dat.bak", 1},   {"a*b*c*d", "aXbYcZ", 0},     {"exact", "exact", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " ~ " + c.name);
    EXPECT_EQ(MatchMask(c.mask, c.name), c.match);
  }
  // A null mask counts as no match, unlike the empty mask, which does match the empty name.
  EXPECT_EQ(MatchMask(nullptr, "a"), 0);
  EXPECT_EQ(Asterisk("a*", "a"), 0) << "a mask that does not begin with '*'";
}

TEST_F(Intake, WildcardTextIsSpreadByTheDefinitionsPatterns) {
  struct Card {
    const char* pattern;
    uint16_t type;
    bool trigger;
    const char* name;   // after an arrival on input 0 with the text "17"
    uint32_t matchLen;
  } inputs[] = {
      {"/in/a*.dat", ADAPTER_FILE, true, "/in/a17.dat", 0},         // the arriving card
      {"/in/b*.dat", ADAPTER_FILE, true, "/in/b17.dat", 0},         // first '*' replaced
      {"/in/c?x*.dat", ADAPTER_FILE, true, "/in/c17x*.dat", 0},     // the first wildcard, '?' here
      {"q*", ADPT_TYPE_VDIR, true, "17", 2},                        // condition 8: the text itself
      {"/in/look*up*.txt", ADAPTER_FILE, false, "/in/look17up*.txt", 0},  // not a trigger: '*' only
      {"/in/ref?.txt", ADAPTER_FILE, false, "/in/ref?.txt", 0},     // not a trigger: '?' kept
      {"/in/plain.dat", ADAPTER_FILE, true, "/in/plain.dat", 0},    // no wildcard
  };
  WatchSpec spec;
  for (const Card& c : inputs) spec.inputs.push_back({c.pattern, c.type, c.trigger});
  spec.outputs = {{"/out/out*.txt", ADAPTER_FILE, false}, {"/out/o?.txt", ADAPTER_FILE, false}};
  Watches({spec});
  EVENT_TRIGGER& et = table_->watch(0);

  // The parameter lives on the stack and is never queued, so FreeThreadParam at the end is all it
  // needs.
  THREADPARAM p;
  ASSERT_EQ(AllocThreadParam(&p, et.wInputs, et.wOutputs), 1);
  ASSERT_EQ(FillThreadParam(&p, 0, 0), 1);
  // Does by hand what comes before the spreading: the arriving card gets its real name and is
  // marked as arrived. Without the mark it would count as a card still waiting for a name.
  snprintf(p.pIO[0].szName, sizeof p.pIO[0].szName, "/in/a17.dat");
  p.pIO[0].bArrived = 1;
  ASSERT_EQ(ResolveWildCardsEx(&p, &et, 0, "17", 2), 1);
  for (size_t i = 0; i < std::size(inputs); ++i) {
    SCOPED_TRACE(inputs[i].pattern);
    EXPECT_STREQ(p.pIO[i].szName, inputs[i].name);
    EXPECT_EQ(p.pIO[i].dwMatchLen, inputs[i].matchLen);
  }
  // The first output stands right behind the inputs in pIO, here at index 7.
  const uint16_t out = et.wInputs;
  EXPECT_STREQ(p.pIO[out].szName, "/out/out17.txt");
  EXPECT_STREQ(p.pIO[out + 1].szName, "/out/o?.txt") << "outputs replace only '*'";
  ASSERT_NE(p.pIO[0].pszWildText, nullptr);
  EXPECT_STREQ(p.pIO[0].pszWildText, "17");
  EXPECT_EQ(p.pIO[0].dwWildTextLen, 2u);

  // An arrived trigger card is not renamed; the patterns, not the current
  // names, are the base of every new name.
  p.pIO[1].bArrived = 1;
  // The output shows why the patterns have to be the base: its current name "/out/out17.txt" has
  // no '*' left, so "9" could not be placed in it. From "/out/out*.txt" it becomes
  // "/out/out9.txt".
  ASSERT_EQ(ResolveWildCardsEx(&p, &et, 0, "9", 1), 1);
  EXPECT_STREQ(p.pIO[1].szName, "/in/b17.dat");
  EXPECT_STREQ(p.pIO[out].szName, "/out/out9.txt");
  EXPECT_STREQ(p.pIO[0].pszWildText, "9");

  // Without a text the wildcard card's own name gives it ('*' only).
  p.wWildCard = 0;
  // The '*' stands at index 5 of a pattern of 10 characters. The arrived name "/in/a2024.dat" has
  // 13, so the star covers 13 - 10 + 1 = 4 characters from index 5 on: "2024".
  p.wWildOffset = 5;    // "/in/a*.dat"
  p.wWildLastPos = 1;
  p.wWildNameLen = 10;
  snprintf(p.pIO[0].szName, sizeof p.pIO[0].szName, "/in/a2024.dat");
  ASSERT_EQ(ResolveWildCardsEx(&p, &et, 0, nullptr, 0), 1);
  EXPECT_STREQ(p.pIO[out].szName, "/out/out2024.txt");
  EXPECT_STREQ(p.pIO[2].szName, "/in/c?x2024.dat") << "only '*' is a wildcard here";
  p.wWildCard = WILDCARD_NONE;
  // With no wildcard card set there is no name to take a text from, and the result is 0.
  EXPECT_EQ(ResolveWildCards(&p, &et, 0), 0);
  FreeThreadParam(&p);
}

TEST_F(Intake, ANameThatWouldNotFitDropsTheArrivalAndChangesNothing) {
  WatchSpec spec = PairWatch();
  // The pattern itself fits: 5 + 2000 + 5 = 2010 characters. Replacing its '*' by the 50 digits
  // gives 2010 - 1 + 50 = 2059, more than the 2049 a name can hold. The arriving name is short, so
  // it is the output that makes the arrival fail.
  spec.outputs[0].name = "/out/" + std::string(2000, 'o') + "*.txt";
  Watches({spec});
  const std::string text(50, '7');
  Report({{0, 0, "/in/a" + text + ".dat", text.c_str()}});
  EXPECT_TRUE(Queued(0).empty());
  // The failure comes after a run parameter was begun for the arrival. Neither the watch's count
  // of live runs nor the manager's list of pending entries may keep a trace of it, or the watch
  // would seem busier than it is.
  EXPECT_EQ(ttr[0].dwLiveRuns, 0u);
  EXPECT_EQ(RMPendingEntryCount(), 0u);
  EXPECT_EQ(log_.count(4135, "too long"), 1);

  // A watch or card the definitions do not have is dropped alike.
  Report({{3, 0, "/in/a1.dat", "1"}, {0, 7, "/in/a1.dat", "1"}});
  // Two messages show that the first bad combo did not end the list: the second one was looked at
  // as well. A failed registration, by contrast, does end it.
  EXPECT_EQ(log_.count(4135, "has no input card"), 2);
  EXPECT_TRUE(Queued(0).empty());
}

TEST_F(Intake, TwoInputsCollectIntoOneRunAndTheOutputTakesTheText) {
  Watches({PairWatch()});
  Report({{0, 0, "/in/a17.dat", "17"}});
  auto queued = Queued(0);
  ASSERT_EQ(queued.size(), 1u);
  THREADPARAM* e = queued[0];
  EXPECT_STREQ(e->pIO[0].szName, "/in/a17.dat");
  // The text "17" is put into the second card's pattern at once. This gives the card the name it
  // waits for, while bArrived stays 0 until a file of that name is reported.
  EXPECT_STREQ(e->pIO[1].szName, "/in/b17.dat");
  EXPECT_EQ(e->pIO[1].bArrived, 0u);
  EXPECT_EQ(e->bReady, 0u);
  EXPECT_EQ(log_.count(2117, "PEND: missing input 2 for /maps/m.vmc"), 1);
  EXPECT_EQ(log_.count(2117, "/in/b17.dat"), 1);

  Report({{0, 1, "/in/b17.dat", "17"}});
  queued = Queued(0);
  ASSERT_EQ(queued.size(), 1u) << "the second input completes the first run";
  e = queued[0];
  EXPECT_EQ(e->bReady, 1u);
  EXPECT_STREQ(e->pIO[2].szName, "/out/out17.txt");
  EXPECT_STREQ(e->pIO[3].szName, "/out/fixed.txt");
  // Each arrived file card has a pending entry of its own in the manager, found by the id kept in
  // the card. A run with two file inputs therefore holds two entries.
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(e->pIO[c].bArrived, 1u);
    EXPECT_EQ(e->pIO[c].bRegistered, 1u);
    EXPECT_EQ(RMHasPendingEntry(e->pIO[c].qwPendingId), 1);
  }
  // A run counts as live from the moment it is queued, not from its start, and its second input
  // does not count it again.
  EXPECT_EQ(ttr[0].dwLiveRuns, 1u);

  // The same name again on an arrived trigger card is a duplicate.
  Report({{0, 1, "/in/b17.dat", "17"}});
  EXPECT_EQ(Queued(0).size(), 1u);
  // The duplicate added neither a run nor a registration: there are still the two entries of the
  // first run.
  EXPECT_EQ(RMPendingEntryCount(), 2u);
}

TEST_F(Intake, InterleavedPairsEachCollectTheirOwnSecondInput) {
  Watches({PairWatch()});
  // a17 waits for b17; b18 belongs to a run of its own, not to a17's.
  Report({{0, 0, "/in/a17.dat", "17"}});
  Report({{0, 1, "/in/b18.dat", "18"}});
  Report({{0, 1, "/in/b17.dat", "17"}});
  Report({{0, 0, "/in/a18.dat", "18"}});
  // After a17 the first run waits for b17. b18 does not fit it and opens a second run, which then
  // waits for a18. So b17 completes the first run and a18 the second, whatever the order of the
  // inputs.
  auto queued = Queued(0);
  ASSERT_EQ(queued.size(), 2u);
  for (THREADPARAM* e : queued) {
    const std::string first = e->pIO[0].szName;
    // In "/in/a17.dat" the number starts at index 5, behind "/in/a", and has two digits.
    const std::string number = first.substr(5, 2);
    EXPECT_EQ(e->bReady, 1u) << first;
    EXPECT_EQ(std::string(e->pIO[1].szName), "/in/b" + number + ".dat");
    EXPECT_EQ(std::string(e->pIO[2].szName), "/out/out" + number + ".txt");
  }
  // Two runs with two registered inputs each.
  EXPECT_EQ(RMPendingEntryCount(), 4u);
  EXPECT_EQ(log_.count(4108), 0);
}

// Second inputs whose names another card's text built only in part, or
// built as no name that can arrive: each joins the run it belongs to.
TEST_F(Intake, SecondInputsJoinTheRunTheirNameOrTextWaitsFor) {
  struct Case {
    const char *a, *b;               // the two trigger patterns under /in
    std::vector<Arrival> arrivals;   // in this order
    std::vector<std::string> pairs;  // "<a name>+<b name>" of every run, sorted
  } cases[] = {
      // Several wildcards: the text fills the first, the card waits for the
      // name of the same text.
      {"a*_*.dat",
       "b*_*.dat",
       {{0, 0, "/in/a17_x.dat", "17_x"},
        {0, 1, "/in/b18_y.dat", "18_y"},
        {0, 1, "/in/b17_x.dat", "17_x"},
        {0, 0, "/in/a18_y.dat", "18_y"}},
       {"/in/a17_x.dat+/in/b17_x.dat", "/in/a18_y.dat+/in/b18_y.dat"}},
      // A name built in part waits for every name it matches.
      {"a*.dat",
       "b*_*.dat",
       {{0, 0, "/in/a17.dat", "17"},
        {0, 1, "/in/b18_y.dat", "18_y"},
        {0, 1, "/in/b17_x.dat", "17_x"},
        {0, 0, "/in/a18_y.dat", "18_y"}},
       {"/in/a17.dat+/in/b17_x.dat", "/in/a18_y.dat+/in/b18_y.dat"}},
      // b12.dat can never match b?.dat: the run takes the next arrival.
      {"a*.dat", "b?.dat", {{0, 0, "/in/a12.dat", "12"}, {0, 1, "/in/b1.dat", "1"}}, {"/in/a12.dat+/in/b1.dat"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.a) + " " + k.b);
    WatchSpec spec = PairWatch();
    spec.inputs[0].name = std::string("/in/") + k.a;
    spec.inputs[1].name = std::string("/in/") + k.b;
    Watches({spec});
    // In the first case "17_x" turns "b*_*.dat" into "b17_x_*.dat", which b17_x.dat does not
    // match, so the equal text has to join the two. In the second case "17" gives "b17_*.dat":
    // b17_x.dat matches it, b18_y.dat does not and opens its own run.
    Report(k.arrivals);
    std::vector<std::string> pairs;
    for (THREADPARAM* e : Queued(0)) {
      pairs.push_back(std::string(e->pIO[0].szName) + "+" + e->pIO[1].szName);
      EXPECT_EQ(e->bReady, 1u) << pairs.back();
    }
    // The pairs are compared sorted, so the order in which the runs are queued plays no part here.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, k.pairs);
    // Empties the queue before the next round, because Watches replaces the table that the entries
    // belong to.
    Drain(0);
  }
}

TEST_F(Intake, ANewRunOfATimedWatchMovesItsNextTimeAndDatabaseCardsStayUnregistered) {
  WatchSpec spec;
  spec.inputs = {{"orders", ADAPTER_DATABASE, true}};
  spec.intervalCount = 5;  // minutes
  Watches({spec});
  ttr[0].wTimeMode = 0;
  const int64_t base = time(nullptr) - 7200;
  ttr[0].tNext = base;
  Report({{0, 0, "orders", nullptr}});
  auto queued = Queued(0);
  ASSERT_EQ(queued.size(), 1u);
  // A database source is no file, so no pending entry is made for it in the manager, though the
  // run is queued like one with a file input.
  EXPECT_EQ(queued[0]->pIO[0].bRegistered, 0u);
  EXPECT_EQ(RMPendingEntryCount(), 0u);
  EXPECT_EQ(queued[0]->tEarliest, base) << "the run keeps the time it was made for";
  // The expected time comes from the same function the scheduling uses, started from the old next
  // time. The check after it rules out that both sides agree merely because nothing moved.
  EXPECT_EQ(ttr[0].tNext, FindNextRunTime(&table_->watch(0).timeTrigger, base, 0));
  EXPECT_NE(ttr[0].tNext, base);
}

TEST_F(Intake, SourceNamesAreKeptUpTo2049Characters) {
  Watches({OneInputWatch()});
  // "/in/" has 4 characters and 2045 more make 2049, the longest name that is kept whole. The
  // second arrival is one character longer.
  const std::string fits = "/in/" + std::string(2045, 'n');  // 2049 characters
  Report({{0, 0, fits, nullptr}, {0, 0, fits + "x", nullptr}});
  auto queued = Queued(0);
  // Both arrivals end up with the same name and still make two runs; the long one is shortened,
  // not dropped.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->pIO[0].szName, fits);
  EXPECT_EQ(queued[1]->pIO[0].szName, fits) << "cut to its first 2049 characters";
  EXPECT_EQ(log_.count(4120), 1);
  EXPECT_EQ(log_.count(4121), 1);
}

TEST_F(Intake, ANullTextIsTheEmptyTextAndTheCombosTextStaysNull) {
  Watches({PairWatch()});
  TriggerCombo combo;
  memset(&combo, 0, sizeof combo);
  char source[] = "/in/a.dat";
  combo.pszSource = source;
  // The length says 5 although the text is null. The intake has to go by the null text and treat
  // the length as 0, as the log line below shows; trusting the 5 would mean reading through a null
  // pointer.
  combo.dwMatchLen = 5;
  TriggerComboList list;
  memset(&list, 0, sizeof list);
  list.dwCount = 1;
  list.pCombos = &combo;
  LaunchAdapter(&list);
  // The combo belongs to the caller, so the empty text is used inside the launcher and not written
  // back into it.
  EXPECT_EQ(combo.pszMatch, nullptr);
  auto queued = Queued(0);
  ASSERT_EQ(queued.size(), 1u);
  // An empty text still counts as a text: the '*' is replaced by nothing, so "b*.dat" becomes
  // "b.dat".
  EXPECT_STREQ(queued[0]->pIO[1].szName, "/in/b.dat");
  EXPECT_STREQ(queued[0]->pIO[2].szName, "/out/out.txt");
  ASSERT_NE(queued[0]->pIO[0].pszWildText, nullptr);
  EXPECT_STREQ(queued[0]->pIO[0].pszWildText, "");
  EXPECT_EQ(log_.count(1117, "wildcard len = 0 --  for watch 0, card 0"), 1);
}

TEST_F(Intake, AFailedRegistrationDropsTheArrivalAndTheCombosAfterIt) {
  Watches({PairWatch()});
  // The real handle is kept aside because TearDown passes hrm to RMDestroy, and because the later
  // steps need a working manager again.
  void* manager = hrm;
  hrm = reinterpret_cast<void*>(8);  // not the manager: every registration fails
  Report({{0, 0, "/in/a17.dat", "17"}, {0, 0, "/in/a18.dat", "18"}});
  EXPECT_TRUE(Queued(0).empty());
  EXPECT_EQ(ttr[0].dwLiveRuns, 0u) << "the new parameter is released";
  EXPECT_EQ(log_.count(4107, "/in/a17.dat"), 1);
  EXPECT_EQ(log_.count(2147, "a18"), 0) << "the later combo is never looked at";

  // On a queued parameter the card is put back as it was.
  hrm = manager;
  Report({{0, 0, "/in/a17.dat", "17"}});
  hrm = reinterpret_cast<void*>(8);
  Report({{0, 1, "/in/b17.dat", "17"}});
  auto queued = Queued(0);
  ASSERT_EQ(queued.size(), 1u);
  // The entry was queued before the failed arrival, so it has to stay there with its first input
  // intact. The second card goes back to waiting for b17.dat, without arrival mark, registration
  // or text; otherwise the repeated arrival below would look like a duplicate.
  EXPECT_EQ(queued[0]->pIO[1].bArrived, 0u);
  EXPECT_EQ(queued[0]->pIO[1].bRegistered, 0u);
  EXPECT_EQ(queued[0]->bReady, 0u);
  EXPECT_STREQ(queued[0]->pIO[1].szName, "/in/b17.dat");
  EXPECT_EQ(queued[0]->pIO[1].pszWildText, nullptr);
  hrm = manager;
  Report({{0, 1, "/in/b17.dat", "17"}});
  // The pointer taken before is still good, because the arrival completes the same entry instead
  // of making a new one.
  EXPECT_EQ(queued[0]->bReady, 1u) << "the next arrival of the input completes it";
  EXPECT_STREQ(queued[0]->pIO[1].pszWildText, "17");
}

TEST_F(Intake, ACompleteArrivalIsQueuedReadyWhateverHoldsItBack) {
  struct Case {
    const char* what;
    uint16_t timeMode;
    int64_t earliestFromNow;  // the watch's next time (0: none)
    bool busy;                // one run at a time with a run active
    uint32_t message;         // 0: none
    // wOnlyOnce is 1 while the single run is still to come and 2 once it has been used up.
    uint16_t onlyOnceAfter;
  } cases[] = {
      {"nothing holds it", 0, 0, false, 0, 2},
      {"all or none", 1, 0, false, 0, 1},
      {"not yet due", 2, 3600, false, 2118, 1},
      {"a run is active", 2, 0, true, 2119, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchSpec spec = OneInputWatch();
    spec.options = TIME_ONLY_ONCE;
    Watches({spec});
    ttr[0].wTimeMode = c.timeMode;
    ttr[0].tNext = c.earliestFromNow ? time(nullptr) + c.earliestFromNow : 0;
    ttr[0].bOneAtATime = c.busy;
    ttr[0].bRunActive = c.busy;
    ttr[0].wOnlyOnce = 1;
    // The rounds share one log, so the check asks for one more message than before this arrival.
    const int before = c.message ? log_.count(c.message) : 0;
    Report({{0, 0, "/in/x.dat", nullptr}});
    auto queued = Queued(0);
    ASSERT_EQ(queued.size(), 1u);
    // bReady says that the inputs are complete, not that the run may start now. A time still ahead
    // or an active run is left for the dispatcher to wait out.
    EXPECT_EQ(queued[0]->bReady, 1u);
    if (c.message) {
      EXPECT_EQ(log_.count(c.message, "/maps/m.vmc"), before + 1);
    }
    // The single run is used up here only if nothing holds the arrival back. In the three held
    // cases the value stays 1.
    EXPECT_EQ(ttr[0].wOnlyOnce, c.onlyOnceAfter);
    Drain(0);
    table_.reset();
  }
  // A fired only-once watch takes no more arrivals.
  Watches({OneInputWatch()});
  ttr[0].wOnlyOnce = 2;
  Report({{0, 0, "/in/x.dat", nullptr}});
  EXPECT_TRUE(Queued(0).empty());
}

TEST_F(Intake, APausedOrStoppingLauncherTakesNoArrival) {
  Watches({OneInputWatch()});
  __atomic_store_n(&bReallyPaused, 1, __ATOMIC_RELEASE);
  Report({{0, 0, "/in/x.dat", nullptr}});
  // The pause is lifted before the stop is set, so that the second call can be turned away by the
  // stop alone.
  __atomic_store_n(&bReallyPaused, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  Report({{0, 0, "/in/x.dat", nullptr}});
  EXPECT_TRUE(Queued(0).empty());
  EXPECT_EQ(log_.count(2147, "returning due to shutdown"), 1);
  EXPECT_EQ(log_.count(2147, "launchadapter called with 1 trigger combos"), 1) << "the paused call looks at nothing";
}

// ---- Start-up ----

class AdapterStartUp : public Intake {
 protected:
  void SetUp() override {
    Intake::SetUp();
    // Starts from an empty list of start-up errors, because a test below counts its entries
    // exactly.
    free(pLLogSUerr);
    pLLogSUerr = nullptr;
    dwLLogSUerrCnt = 0;
    // The mark is the process id directly followed by the time, between underscores: id 123 at
    // time 1000 gives "_1231000_". The adapter's log is searched for it after the start-up.
    snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", getpid(), static_cast<long>(time(nullptr)));
  }
  void TearDown() override {
    Intake::TearDown();  // the manager goes before the map objects it watches
    for (EzrObject* m : maps_) ezrObjectDestroy(m);
    for (void* h : fixtures_) dlclose(h);
    free(pLLogSUerr);
    pLLogSUerr = nullptr;
    dwLLogSUerrCnt = 0;
    // These globals outlive the fixture. The paths name this test's temporary directory and the
    // function pointer leads into a loaded library, so a later test has to find them empty.
    szK4FileLog[0] = szK4FileJournalDir[0] = '\0';
    bJournalK4File = 0;
    lpfnJournalFileTrigger = nullptr;
  }

  // Map objects whose input cards are the watch's trigger sources.
  void MapObjects() {
    // Needs the table that Watches made, and has to run before InitAdapters in the tests where the
    // manager is to watch sources.
    for (uint32_t w = 0; w < se.dwCount; ++w) {
      EVENT_TRIGGER& et = table_->watch(w);
      std::vector<CARDINFO> cards(et.wInputs + et.wOutputs);
      for (size_t k = 0; k < cards.size(); ++k) {
        memset(&cards[k], 0, sizeof cards[k]);
        // Inputs come first and outputs after them, the same order as in pIO, so output k of the
        // card list is pOutputs[k - wInputs].
        const bool input = k < et.wInputs;
        cards[k].bFlags = input ? CARD_FLAG_INPUT : 0;
        cards[k].wAdapterType = input ? et.pInputs[k].wType : et.pOutputs[k - et.wInputs].wType;
        cards[k].dwLauncher = input && et.pInputs[k].bTrigger;
        snprintf(cards[k].szCommand, sizeof cards[k].szCommand, "%s",
                 input ? et.pInputs[k].szName : et.pOutputs[k - et.wInputs].szName);
      }
      EzrObject* map = nullptr;
      ASSERT_EQ(ezrMapCreateAllObjects(&map, et.szMapPath, nullptr, cards.data(),
                                       static_cast<uint32_t>(cards.size()), nullptr, nullptr),
                EZR_OK);
      // The fixture owns the map object; ttr just holds a pointer to it. TearDown destroys it
      // through maps_.
      maps_.push_back(map);
      ttr[w].hMapObject = map;
    }
  }

  void UseFixture(const char* name) {
    void* h = dlopen((std::string(VESP_K4FILE_FIXTURE_DIR) + "/" + name).c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    // Keeping the handle keeps the library loaded, which has to hold while InitAdapters runs.
    // TearDown closes the handles still listed here.
    fixtures_.push_back(h);
  }

  std::vector<EzrObject*> maps_;
  std::vector<void*> fixtures_;
};

TEST_F(AdapterStartUp, TheResourceManagerWatchesTheWatchesAndTheirArrivalsQueue) {
  const std::string in = env.tmpPath("in");
  const std::string journal = env.tmpPath("journal");
  ASSERT_EQ(mkdir(in.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(journal.c_str(), 0777), 0);
  snprintf(szK4FileJournalDir, sizeof szK4FileJournalDir, "%s", journal.c_str());
  bJournalK4File = 1;
  snprintf(szK4FileLog, sizeof szK4FileLog, "%s", env.tmpPath("k4file.log").c_str());
  Watches({PairWatch(in)});
  MapObjects();
  // A database card whose command text the set-up saved.
  CARDINFO db[1];
  memset(db, 0, sizeof db);
  ttr[0].pCardInfo = db;
  ttr[0].wCards = 1;
  // The array is on the heap because InitAdapters gives it up: the text moves into the card's
  // szCommand and pDbCards is null afterwards. The 5 bytes copied below are "LDB1" and its
  // terminating zero.
  ttr[0].pDbCards = static_cast<SavedDbCard*>(calloc(1, sizeof(SavedDbCard)));
  memcpy(ttr[0].pDbCards[0].szText, "LDB1", 5);
  ttr[0].wDbCards = 1;

  ASSERT_EQ(InitAdapters(), 1);
  EXPECT_STREQ(db[0].szCommand, "LDB1");
  EXPECT_EQ(ttr[0].pDbCards, nullptr);
  // The pointer leads to the array on this function's stack, so it is cleared before that array
  // goes out of scope.
  ttr[0].pCardInfo = nullptr;
  EXPECT_NE(lpfnJournalFileTrigger, nullptr);
  EXPECT_EQ(log_.count(2115, journal), 1);
  EXPECT_EQ(log_.count(2146), 1);
  EXPECT_NE(vesptest::readFile(szK4FileLog).find(szPIDandTIME), std::string::npos);

  ASSERT_TRUE(vesptest::writeFile(in + "/a17.dat", "a"));
  // Lets the first arrival go through before the second file is written, so that b17.dat meets a
  // run that is already waiting for it.
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  ASSERT_TRUE(vesptest::writeFile(in + "/b17.dat", "b"));
  std::vector<THREADPARAM*> queued;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(RMTestWaitIdle(5000), 1);
    // Arrivals come in through the manager here, so the list is read under the lock that guards
    // linking. The entries can be read after it is released, because no dispatcher takes them
    // away.
    EnterCriticalSection(&ttr[0].pendingLock);
    queued = Queued(0);
    const bool ready = queued.size() == 1 && queued[0]->bReady;
    LeaveCriticalSection(&ttr[0].pendingLock);
    if (ready) break;
    ezrSleep(20);
  }
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]->bReady, 1u);
  EXPECT_EQ(queued[0]->pIO[0].szName, in + "/a17.dat");
  EXPECT_EQ(queued[0]->pIO[1].szName, in + "/b17.dat");
  EXPECT_STREQ(queued[0]->pIO[2].szName, "/out/out17.txt");
}

TEST_F(AdapterStartUp, TheCallbackTablesHoldTheLaunchersCallbacks) {
  // The table is read as raw bytes at fixed offsets, not through its field names. A field that
  // moved or changed its size would otherwise go unnoticed, though an adapter built for the old
  // layout would read the wrong callback.
  uint8_t bytes[sizeof(TriggerCallbackTable)];
  memcpy(bytes, &adptTriggerCallbacks, sizeof bytes);
  auto word = [&](size_t at) {
    uint32_t v;
    memcpy(&v, bytes + at, sizeof v);
    return v;
  };
  auto pointer = [&](size_t at) {
    void* p;
    memcpy(&p, bytes + at, sizeof p);
    return p;
  };
  // The first word is the table's own size: two words of 4 bytes and four pointers of 8 make 40.
  // The monitor table has two pointers, so its size is 8 + 16 = 24.
  EXPECT_EQ(word(0), 40u);
  EXPECT_EQ(word(4), 0u);
  EXPECT_EQ(pointer(8), reinterpret_cast<void*>(&LaunchAdapter));
  EXPECT_EQ(pointer(32), reinterpret_cast<void*>(&SetMapStatus));
  EXPECT_EQ(pointer(16), reinterpret_cast<void*>(&SNMPThreshChangedEx));
  EXPECT_EQ(pointer(24), reinterpret_cast<void*>(&SNMPSendDetailsEx));
  uint8_t monitor[sizeof(MonitorCallbackTable)];
  memcpy(monitor, &adptMonitorCallbacks, sizeof monitor);
  uint32_t monitorSize;
  memcpy(&monitorSize, monitor, sizeof monitorSize);
  EXPECT_EQ(monitorSize, 24u);
  EXPECT_EQ(memcmp(monitor + 8, bytes + 16, 16), 0) << "the same two status callbacks";

  // The manager reports through them: an injected arrival is queued.
  WatchSpec spec = OneInputWatch();
  // The source lies in the temporary directory, which exists, so the manager can watch it. The
  // arrival injected below carries another name and needs no file.
  spec.inputs[0].name = env.tmpPath("x.dat");
  Watches({spec});
  MapObjects();
  ASSERT_EQ(InitAdapters(), 1);
  RMTestInjectArrival(0, 0, "/in/x.dat", nullptr);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  EXPECT_EQ(Queued(0).size(), 1u);
}

TEST_F(AdapterStartUp, ASourceTheManagerCannotWatchFailsWithTheAdaptersHiLoLines) {
  snprintf(szK4FileLog, sizeof szK4FileLog, "%s", env.tmpPath("k4file.log").c_str());
  // Only lines with the "HI / LO" mark are taken over, from the mark on. "x " in front of it is
  // dropped, and so is the line end, whether it is CR LF or LF.
  ASSERT_TRUE(vesptest::writeFile(szK4FileLog, "x HI / LO one\r\nplain line\nHI / LO two\n"));
  // The directory is not created, which is what makes setting up the triggers fail.
  Watches({PairWatch(env.tmpPath("missing"))});
  MapObjects();
  EXPECT_EQ(InitAdapters(), 0);
  EXPECT_EQ(log_.count(5107, "rminittriggers returned -1"), 1);
  EXPECT_EQ(log_.count(128), 1);
  ASSERT_EQ(dwLLogSUerrCnt, 2u);
  EXPECT_STREQ(pLLogSUerr[0].szText, "HI / LO one");
  EXPECT_STREQ(pLLogSUerr[1].szText, "HI / LO two");
  EXPECT_EQ(pLLogSUerr[0].wKind, STARTUP_ERR_ADAPTER);
}

TEST_F(AdapterStartUp, AFileAdapterWithoutAnEntryPointFailsTheStartUp) {
  struct Case {
    const char* library;
    uint32_t journal;
    const char* message;
  } cases[] = {
      {"libk4file_nojournal.so", 1, "bad journaling functions"},
      {"libk4file_noextras.so", 0, "bad extras"},
  };
  Watches({OneInputWatch()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    UseFixture(c.library);
    // Journaling is switched on for the library without journal functions, so that they are asked
    // for at all.
    bJournalK4File = c.journal;
    snprintf(szK4FileJournalDir, sizeof szK4FileJournalDir, "%s", c.journal ? env.tmpDir().c_str() : "");
    EXPECT_EQ(InitAdapters(), 0);
    EXPECT_EQ(log_.count(5119, c.message), 1);
    // The library is unloaded right below, so no pointer into it may remain after the failed
    // start-up.
    EXPECT_EQ(lpfnJournalFileTrigger, nullptr);
    dlclose(fixtures_.back());
    // Taken off the list as well, or TearDown would close the same handle twice.
    fixtures_.pop_back();
  }
}

TEST(FileAdapter, TheDeleteFunctionTheTriggerSetUpBindsRemovesAConsumedInput) {
  vesptest::TempEnv env;
  char library[257] = "";
  ASSERT_NE(GetAdptString(library, ADAPTER_FILE, ADPT_FIELD_LIBRARY, sizeof library), 0);
  InitLibExit();
  // The definitions hold just the bare library name, so "lib" and ".so" are added before the
  // function is looked up in it.
  auto fileDelete = reinterpret_cast<CardDeleteFn>(
      reinterpret_cast<void (*)()>(GetExitFunction(("lib" + std::string(library) + ".so").c_str(), "FileDelete")));
  ASSERT_NE(fileDelete, nullptr);
  const std::string consumed = env.tmpPath("consumed.dat");
  ASSERT_TRUE(vesptest::writeFile(consumed, "x"));
  RunParmBlock block;
  memset(&block, 0, sizeof block);
  // The block carries its own size, and the file to delete is passed as the command text. A result
  // of 0 means the file was removed.
  block.dwSize = RUNPARMBLOCK_SIZE;
  block.pszCommand = const_cast<char*>(consumed.c_str());
  EXPECT_EQ(fileDelete(&block), 0);
  EXPECT_FALSE(vesptest::fileExists(consumed));
}

}  // namespace

// Run parameters and the pending queues of a watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "launchsvc.h"
#include "logcapture.h"
#include "pending.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"
#include "../../platform/rm/rmtest.h"
#include "vesptest.h"
#include "vesputil.h"
#include "watchfix.h"

namespace {

using vesptest::CardSpec;
using vesptest::WatchSpec;
using vesptest::WatchTable;

// A watch with two triggering inputs of the given type (so its queue is
// kept in name order), one plain input and one output.
WatchSpec TwoTriggerWatch(uint16_t type = 0) {
  // The order fixes the indices used throughout: pIO[0] and pIO[1] are the triggers, pIO[2] the
  // plain input and pIO[3] the output.
  WatchSpec s;
  s.inputs = {{"/in/a*.dat", type, true}, {"/in/b*.dat", type, true}, {"/in/lookup.txt", 0, false}};
  s.outputs = {{"/out/o*.txt", 0, false}};
  return s;
}

// A filled parameter of watch w whose first trigger card carries name.
PendingEntry* Queue(uint32_t w, const std::string& name) {
  // A local parameter is enough because queuing moves its cards into a heap entry that then
  // belongs to the queue. The result is null when the queue refuses the entry, which some tests
  // expect.
  THREADPARAM p;
  const EVENT_TRIGGER& et = (*se.ppet)[w];
  // EXPECT is used here because the ASSERT macros can only return from functions without a result.
  EXPECT_EQ(1, AllocThreadParam(&p, et.wInputs, et.wOutputs));
  EXPECT_EQ(1, FillThreadParam(&p, static_cast<uint16_t>(w), 0));
  snprintf(p.pIO[0].szName, sizeof(p.pIO[0].szName), "%s", name.c_str());
  p.pIO[0].bArrived = 1;
  return LinkPendingThread(&p, w);
}

std::vector<std::string> NameOrder(uint32_t w) {
  std::vector<std::string> names;
  // Walks forward while checking the backward links: each entry must point back to the one before
  // it, and the tail must be the last one visited. For an empty queue both are null. It takes no
  // lock, so call it only while no other thread changes the queue.
  const THREADPARAM* prev = nullptr;
  for (THREADPARAM* e = ttr[w].pNameHead; e != nullptr; e = e->pNameNext) {
    EXPECT_EQ(prev, e->pNamePrev);
    names.push_back(e->pIO[0].szName);
    prev = e;
  }
  EXPECT_EQ(prev, ttr[w].pNameTail);
  return names;
}

// Empties whichever queue the watch uses, so bArrivalOrder must still have the value it had when
// the entries were queued. The lock is held across the loop because reading the head and unlinking
// it have to be one step.
void DrainQueue(uint32_t w) {
  EnterCriticalSection(&ttr[w].pendingLock);
  for (;;) {
    THREADPARAM* e = ttr[w].bArrivalOrder ? ttr[w].pArrivalHead : ttr[w].pNameHead;
    if (e == nullptr) break;
    // Unlinking moves the head on, which is what ends the loop, and must come before the frees or
    // the queue would point at released memory. The cards and the entry are separate allocations,
    // hence two frees.
    UnlinkPendingThread(e, w);
    FreeThreadParam(e);
    free(e);
  }
  LeaveCriticalSection(&ttr[w].pendingLock);
}

std::vector<std::string> Split(const std::string& names) {
  std::vector<std::string> out;
  for (char c : names) out.push_back(std::string(1, c));
  return out;
}

struct InsertionCase {
  const char* arrivals;  // one name per character, in arrival order
  const char* order;     // the queue afterwards
};

class NameOrderedQueue : public ::testing::TestWithParam<InsertionCase> {};

TEST_P(NameOrderedQueue, KeepsNameOrder) {
  WatchTable table({TwoTriggerWatch()});
  for (const std::string& name : Split(GetParam().arrivals)) ASSERT_NE(nullptr, Queue(0, name)) << name;
  EXPECT_EQ(Split(GetParam().order), NameOrder(0));
  // The counter is kept apart from the links, so it is checked on its own, here and again after
  // draining.
  EXPECT_EQ(strlen(GetParam().order), ttr[0].dwPending);
  DrainQueue(0);
  EXPECT_EQ(0u, ttr[0].dwPending);
}

// The rows cover an empty queue, a new head (ba), a new tail (bdfg) and places between: in bdfc, c
// goes between b and d. In abcdefg0 the late 0 becomes the head, because digits sort before
// letters.
INSTANTIATE_TEST_SUITE_P(Insertions, NameOrderedQueue,
                         ::testing::Values(InsertionCase{"m", "m"}, InsertionCase{"ba", "ab"},
                                           InsertionCase{"bdfa", "abdf"}, InsertionCase{"bdfc", "bcdf"},
                                           InsertionCase{"bdfe", "bdef"}, InsertionCase{"bdfg", "bdfg"},
                                           InsertionCase{"gfedcba", "abcdefg"},
                                           InsertionCase{"abcdefg0", "0abcdefg"},
                                           InsertionCase{"qwertyuiopasdfghjklzxcvbnm",
                                                         "abcdefghijklmnopqrstuvwxyz"},
                                           InsertionCase{"acegikmoqsuwybdfhjlnprtvxz",
                                                         "abcdefghijklmnopqrstuvwxyz"}));

TEST(PendingQueue, EqualNameIsRefusedOnlyForFileCards) {
  struct Case {
    uint16_t type;
    bool refused;
  };
  vesptest::TempEnv env;
  for (Case c : {Case{0, true}, Case{5, false}, Case{120, false}}) {
    vesptest::LogCapture log(env);
    WatchTable table({TwoTriggerWatch(c.type)});
    // The names arrive out of order, so a2 is placed between two others and the repeated name has
    // to be detected inside the queue, not just at an end.
    for (const char* name : {"/in/a1.dat", "/in/a3.dat", "/in/a2.dat"}) ASSERT_NE(nullptr, Queue(0, name));
    PendingEntry* again = Queue(0, "/in/a2.dat");
    EXPECT_EQ(c.refused, again == nullptr) << "type " << c.type;
    EXPECT_EQ(c.refused ? 3u : 4u, ttr[0].dwPending);
    std::vector<std::string> expected = {"/in/a1.dat", "/in/a2.dat", "/in/a3.dat"};
    // Where duplicates are allowed, the second a2 must stand next to the first, keeping the name
    // order intact.
    if (!c.refused) expected.insert(expected.begin() + 1, "/in/a2.dat");
    EXPECT_EQ(expected, NameOrder(0));
    EXPECT_EQ(c.refused ? 1 : 0, log.count(1123, "/in/a2.dat"));
    DrainQueue(0);
  }
}

TEST(PendingQueue, ArmedTimeTriggerPutsEveryEntryAtTheTail) {
  WatchSpec s = TwoTriggerWatch();
  s.intervalCount = 5;
  WatchTable table({s});
  // Set after the table is built, since only an armed time trigger changes the insertion. The
  // entries still use the name links, which is why NameOrder can show them in the order of
  // arrival, dbeac.
  ttr[0].bTimeArmed = 1;
  for (const std::string& name : Split("dbeac")) ASSERT_NE(nullptr, Queue(0, name));
  EXPECT_EQ(Split("dbeac"), NameOrder(0));
  DrainQueue(0);
}

TEST(PendingQueue, ArrivalOrderedWatchUsesTheArrivalQueue) {
  WatchSpec s;
  s.inputs = {{"/in/*.dat", 0, true}};
  WatchTable table({s});
  ttr[0].bArrivalOrder = 1;
  std::vector<PendingEntry*> entries;
  // The second a is accepted although these are file cards: equal names are refused only when a
  // queue is kept in name order.
  for (const char* name : {"c", "a", "b", "a"}) entries.push_back(Queue(0, name));
  ASSERT_EQ(4u, ttr[0].dwPending);
  EXPECT_EQ(nullptr, ttr[0].pNameHead);
  EXPECT_EQ(entries[0], ttr[0].pArrivalHead);
  EXPECT_EQ(entries[3], ttr[0].pArrivalTail);
  for (PendingEntry* e : entries) {
    EXPECT_EQ(1u, e->bQueued);
    EXPECT_EQ(1u, e->bHeapEntry);
    EXPECT_NE(0, e->tQueued);
  }
  // Taking one from the middle keeps both directions linked.
  EnterCriticalSection(&ttr[0].pendingLock);
  // Removes the first a, between c and b. Its neighbours must then point at each other, and its
  // own link is cleared so that it no longer leads into the queue.
  UnlinkPendingThread(entries[1], 0);
  LeaveCriticalSection(&ttr[0].pendingLock);
  EXPECT_EQ(entries[2], entries[0]->pArrivalNext);
  EXPECT_EQ(entries[0], entries[2]->pArrivalPrev);
  EXPECT_EQ(nullptr, entries[1]->pArrivalNext);
  // Once unlinked, the entry belongs to the caller, and DrainQueue can no longer reach it to free
  // it.
  FreeThreadParam(entries[1]);
  free(entries[1]);
  DrainQueue(0);
  EXPECT_EQ(nullptr, ttr[0].pArrivalTail);
}

TEST(PendingQueue, QueuingReleasesTheParameterAndRefusesAQueuedOne) {
  WatchTable table({TwoTriggerWatch()});
  THREADPARAM p;
  ASSERT_EQ(1, AllocThreadParam(&p, 3, 1));
  FillThreadParam(&p, 0, 0);
  PendingEntry* entry = LinkPendingThread(&p, 0);
  ASSERT_NE(nullptr, entry);
  // The cards now belong to the entry. The local parameter has given them up, so it can go out of
  // scope without being freed.
  EXPECT_EQ(0u, p.bCardsAllocated);
  EXPECT_EQ(nullptr, p.pIO);
  // An entry already on the queue is not queued again.
  EXPECT_EQ(nullptr, LinkPendingThread(entry, 0));
  // The refusal leaves the queue as it was. Linking the entry twice would make it its own
  // neighbour and count it twice.
  EXPECT_EQ(1u, ttr[0].dwPending);
  EXPECT_EQ(entry, ttr[0].pNameHead);
  DrainQueue(0);
}

TEST(PendingQueue, NameLookupFindsQueuedEntries) {
  WatchTable table({TwoTriggerWatch(5)});
  for (const std::string& name : Split("fbdhac")) ASSERT_NE(nullptr, Queue(0, name));
  // The lock covers the lookup and the use of its result, because a found entry stays in the queue
  // and is valid only until someone removes it.
  EnterCriticalSection(&ttr[0].pendingLock);
  for (const std::string& name : Split("abcdfh")) {
    PendingEntry* found = nullptr;
    ASSERT_EQ(1, FindPendingThreadByName(&found, name.c_str(), 0, 0, 0)) << name;
    EXPECT_EQ(name, found->pIO[0].szName);
  }
  // With a, b, c, d, f and h queued, these miss in each possible way: 0 before the head, e and g
  // in gaps, z after the tail.
  for (const char* name : {"0", "e", "g", "z"}) {
    PendingEntry* found = nullptr;
    EXPECT_EQ(0, FindPendingThreadByName(&found, name, 0, 0, 0)) << name;
  }
  LeaveCriticalSection(&ttr[0].pendingLock);
  DrainQueue(0);
}

class RunParameter : public vesptest::VespTest {
 protected:
  // Frees only cards still held. A test may have released them already, and a further
  // FreeThreadParam would log message 1122.
  void TearDown() override {
    if (p_.bCardsAllocated) FreeThreadParam(&p_);
  }
  THREADPARAM p_;
};

TEST_F(RunParameter, FillTakesCardsAndScheduleFromTheWatch) {
  WatchTable table({TwoTriggerWatch()});
  ttr[0].tNext = 1234567;
  ASSERT_EQ(1, AllocThreadParam(&p_, 3, 1));
  ASSERT_EQ(1, FillThreadParam(&p_, 0, 1));
  EXPECT_STREQ(table.watch(0).szMapPath, p_.pszMapPath);
  EXPECT_EQ(3, p_.wInputs);
  EXPECT_EQ(1, p_.wOutputs);
  // The watch's next scheduled time becomes the earliest start of the run.
  EXPECT_EQ(1234567, p_.tEarliest);
  EXPECT_STREQ("/in/b*.dat", p_.pIO[1].szName);
  EXPECT_STREQ("/out/o*.txt", p_.pIO[3].szName);
  EXPECT_EQ(0u, p_.pIO[0].bArrived);  // trigger inputs wait
  // Input 1 was passed as the arriving card, yet filling does not mark it as arrived. Whoever
  // reports the arrival sets bArrived, as Queue does.
  EXPECT_EQ(0u, p_.pIO[1].bArrived);
  EXPECT_EQ(1u, p_.pIO[2].bArrived);  // the others count as present
  EXPECT_EQ(1u, ttr[0].dwLiveRuns);
}

TEST_F(RunParameter, WildcardInformationFollowsTheWatch) {
  struct Case {
    uint16_t watchCard;
    uint16_t arriving;
    uint16_t card, offset, lastPos, nameLen;
  };
  // Input 1 is "/in/x?y*z?.dat"; the watch's own values are 1, 2, 3, 4.
  const Case cases[] = {
      {WILDCARD_SEVERAL, 1, 1, 7, 3, 14},  // from the arriving card's pattern
      {WILDCARD_SEVERAL, 0, 0, 0, 0, 0},   // a pattern without '*' sets nothing
      {WILDCARD_SEVERAL, NO_ARRIVING_CARD, 0, 0, 0, 0},
      {1, 0, 1, 2, 3, 4},  // one wildcard input: the watch's values
      {WILDCARD_NONE, 1, 0, 0, 0, 0},
  };
  WatchSpec s;
  s.inputs = {{"/in/plain?.dat", 0, true}, {"/in/x?y*z?.dat", 0, true}};
  WatchTable table({s});
  for (const Case& c : cases) {
    ttr[0].wWildCard = c.watchCard;
    // The watch's own 2 and 4 differ from the 7 and 14 taken from the pattern, so the results
    // reveal their source. In /in/x?y*z?.dat the star is at index 7, counted from zero, and the
    // whole text has 14 characters.
    ttr[0].wWildOffset = 2;
    ttr[0].wWildLastPos = 3;
    ttr[0].wWildNameLen = 4;
    ASSERT_EQ(1, AllocThreadParam(&p_, 2, 0));
    ASSERT_EQ(1, FillThreadParam(&p_, 0, c.arriving));
    EXPECT_EQ(c.card, p_.wWildCard) << c.watchCard << "/" << c.arriving;
    EXPECT_EQ(c.offset, p_.wWildOffset);
    EXPECT_EQ(c.lastPos, p_.wWildLastPos);
    EXPECT_EQ(c.nameLen, p_.wWildNameLen);
    // The same parameter is allocated again in the next round, so its cards must be released here.
    // TearDown then finds nothing left to free.
    FreeThreadParam(&p_);
  }
}

TEST_F(RunParameter, CopyOwnsItsWildcardTextsAndLeavesRunState) {
  WatchTable table({TwoTriggerWatch()});
  THREADPARAM from;
  ASSERT_EQ(1, AllocThreadParam(&from, 3, 1));
  FillThreadParam(&from, 0, 0);
  from.pIO[0].pszWildText = strdup("17");
  from.pIO[0].dwWildTextLen = 2;
  from.pIO[1].pszWildText = strdup("17");
  // These two describe a run already under way and must be zero in the copy. The ready flag and
  // the trace mode set below are settings and must carry over.
  from.qwRunEntry = 99;
  from.wReturnCode = 12;
  from.bReady = 1;
  from.trace.bMode = 3;
  ASSERT_EQ(1, CopyThreadParam(&p_, &from));
  // The source is freed before any check, so the texts compared below can only be the copy's own.
  FreeThreadParam(&from);
  ASSERT_NE(nullptr, p_.pIO);
  EXPECT_STREQ("17", p_.pIO[0].pszWildText);
  EXPECT_STREQ("17", p_.pIO[1].pszWildText);
  EXPECT_EQ(nullptr, p_.pIO[2].pszWildText);
  EXPECT_STREQ("/in/b*.dat", p_.pIO[1].szName);
  EXPECT_EQ(0u, p_.qwRunEntry);
  EXPECT_EQ(0, p_.wReturnCode);
  EXPECT_EQ(0u, p_.bHeapEntry);
  EXPECT_EQ(1u, p_.bReady);
  EXPECT_EQ(3, p_.trace.bMode);
}

TEST_F(RunParameter, SecondFreeFreesNothing) {
  vesptest::LogCapture log(env);
  ASSERT_EQ(1, AllocThreadParam(&p_, 2, 2));
  // Only AllocThreadParam has run, so the card counts are set by hand. They make pIO[3], the
  // second output, part of what the free has to cover.
  p_.wInputs = 2;
  p_.wOutputs = 2;
  p_.pIO[3].pszWildText = strdup("x");
  FreeThreadParam(&p_);
  EXPECT_EQ(0u, p_.bCardsAllocated);
  EXPECT_EQ(nullptr, p_.pIO);
  EXPECT_EQ(0, log.count(1122));
  FreeThreadParam(&p_);  // refused: the sanitizer build sees no second free
  EXPECT_EQ(0u, p_.bCardsAllocated);
  EXPECT_EQ(1, log.count(1122));
}

}  // namespace

namespace {

// A watch whose map object is registered with the resource manager, so that
// its pause and continue calls are counted.
class PendingMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&card_, 0, sizeof(card_));
    card_.bFlags = CARD_FLAG_INPUT;
    memset(&exe_, 0, sizeof(exe_));
  }
  void TearDown() override {
    if (map_) ezrObjectDestroy(map_);
  }
  // The object must exist and carry the watch index before it is registered. Storing it in the
  // watch comes last and connects the queue's marks to the object whose calls are counted.
  void Register(uint32_t watch) {
    ASSERT_EQ(0, ezrMapCreateAllObjects(&map_, "/maps/m.vmc", &exe_, &card_, 1, nullptr, nullptr));
    ASSERT_EQ(0, ezrPropertySetInteger(map_, 102, 0, static_cast<int32_t>(watch)));
    ASSERT_EQ(0, RMInitTriggers(1, &map_));
    ttr[watch].hMapObject = map_;
  }
  WatchSpec Spec(uint32_t high, uint32_t low) {
    WatchSpec s;
    s.inputs = {{"/in/*.dat", 0, true}};
    s.pendingHigh = high;
    s.pendingLow = low;
    return s;
  }
  // Removes the oldest entry, or does nothing on an empty queue. It looks only at the arrival
  // queue, so the tests here set bArrivalOrder first. Reading the head and unlinking it share one
  // lock because another thread may be adding entries.
  void Take(uint32_t w) {
    EnterCriticalSection(&ttr[w].pendingLock);
    THREADPARAM* e = ttr[w].pArrivalHead;
    if (e) {
      UnlinkPendingThread(e, w);
      FreeThreadParam(e);
      free(e);
    }
    LeaveCriticalSection(&ttr[w].pendingLock);
  }
  CARDINFO card_;
  EXEOPTS exe_;
  EzrObject* map_ = nullptr;
};

TEST_F(PendingMarks, PauseOnceAtTheHighMarkAndContinueOnceAtTheLow) {
  WatchTable table({Spec(3, 1)});
  ttr[0].bArrivalOrder = 1;
  Register(0);
  struct Step {
    int delta;  // +1 queue an entry, -1 take the head
    int pauses, continues;
  };
  // With marks 3 and 1 the queue length goes 1, 2, 3, 4, 3, 2, 1, 0, 1, 2. The pause comes at the
  // first 3 and is not repeated at 4; falling to 2 changes nothing, and the continue comes at 1.
  // Rising again to 2 stays below the high mark.
  const Step steps[] = {{+1, 0, 0}, {+1, 0, 0}, {+1, 1, 0}, {+1, 1, 0}, {-1, 1, 0},
                        {-1, 1, 0}, {-1, 1, 1}, {-1, 1, 1}, {+1, 1, 1}, {+1, 1, 1}};
  for (const Step& s : steps) {
    if (s.delta > 0) ASSERT_NE(nullptr, Queue(0, "x"));
    else Take(0);
    EXPECT_EQ(s.pauses, RMTestPauseCalls(map_)) << ttr[0].dwPending;
    EXPECT_EQ(s.continues, RMTestContinueCalls(map_)) << ttr[0].dwPending;
  }
  EXPECT_EQ(0u, ttr[0].bPausedHigh);
  DrainQueue(0);
}

TEST_F(PendingMarks, NoHighMarkNeverPauses) {
  // A high mark of 0 means no limit. Taken literally, it would be reached by the very first entry.
  WatchTable table({Spec(0, 0)});
  ttr[0].bArrivalOrder = 1;
  Register(0);
  for (int i = 0; i < 5; ++i) ASSERT_NE(nullptr, Queue(0, "x"));
  DrainQueue(0);
  EXPECT_EQ(0, RMTestPauseCalls(map_));
  EXPECT_EQ(0, RMTestContinueCalls(map_));
}

TEST_F(PendingMarks, AnEmptiedQueueIsNeverLeftPaused) {
  // Marks this close together make the queue cross them often, so pauses by the producer and
  // continues by the taking thread keep meeting. A late pause on an emptied queue would be
  // permanent, since no further removal would come to lift it.
  WatchTable table({Spec(2, 1)});
  ttr[0].bArrivalOrder = 1;
  Register(0);
  constexpr int kEntries = 2000;
  std::thread producer([] {
    for (int i = 0; i < kEntries; ++i) Queue(0, "x");
  });
  int taken = 0;
  // The limit of 200000 rounds makes the test end even if entries stop coming. Idle rounds count
  // too.
  for (int spins = 0; taken < kEntries && spins < 100 * kEntries; ++spins) {
    // This thread is the only one that removes entries, so a count above zero cannot drop back
    // before Take runs. That keeps the number taken exact.
    if (__atomic_load_n(&ttr[0].dwPending, __ATOMIC_ACQUIRE) == 0) {
      std::this_thread::yield();
      continue;
    }
    Take(0);
    ++taken;
  }
  producer.join();
  // Picks up what is left if the loop ended at its limit. It must follow the join, or the producer
  // could still add entries afterwards.
  DrainQueue(0);
  EXPECT_EQ(0u, ttr[0].dwPending);
  EXPECT_EQ(0, RMTestIsPaused(map_));
  // How often the marks are crossed depends on timing, so no fixed number can be expected, only
  // that each pause was matched by a continue.
  EXPECT_EQ(RMTestPauseCalls(map_), RMTestContinueCalls(map_));
}

}  // namespace

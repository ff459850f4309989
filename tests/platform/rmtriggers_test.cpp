// The resource manager's launcher side: file trigger sources watched with
// inotify (and polled where it cannot watch), arrivals reported once from
// the manager's own thread, pauses that hold reports back, the status
// callbacks and figures, and the pending and run entries.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/rm/rmtest.h"
#include "platform/engine.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"
#include "threadparam.h"
#include "vesptest.h"

namespace {

// A copy of one reported combo, made inside the callback so that the test can look at it after the
// callback has returned.
struct Arrival {
  std::string source;
  // Keeps a null match (a card without wildcards) apart from an empty one, as when a*.dat matches
  // a.dat.
  bool hasMatch;
  std::string match;
  uint16_t watch, card;
  long thread;
};

// What the callbacks saw; one per process (the callbacks are plain functions).
struct Recorder {
  // Guards all the members below. The callbacks take it on the manager's thread and the tests on
  // their own.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Arrival> arrivals;
  std::vector<std::pair<uint16_t, uint32_t>> thresholds;
  std::vector<std::string> logs;
  std::vector<long> logThreads;
  // Called before the arrival is recorded, so once waitArrivals has seen an arrival, its hook has
  // already returned.
  std::function<void(const Arrival&)> onArrival;

  // Waits (at most 5 s) until n arrivals were reported; all of them.
  std::vector<Arrival> waitArrivals(size_t n) {
    std::unique_lock<std::mutex> lk(lock);
    // The condition is tested before waiting, so arrivals that came earlier count at once. On a
    // timeout the shorter list is returned, which is why callers check the size.
    changed.wait_for(lk, std::chrono::seconds(5), [&] { return arrivals.size() >= n; });
    return arrivals;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(lock);
    return arrivals.size();
  }
};
Recorder gRec;

// The kernel's thread number, used to show that a callback ran on another thread than the test.
long threadId() { return syscall(SYS_gettid); }

void onTrigger(TriggerComboList* list) {
  ASSERT_EQ(list->dwCount, 1u);
  const TriggerCombo& c = list->pCombos[0];
  // The match is copied by its given length and not up to a NUL.
  Arrival a{c.pszSource, c.pszMatch != nullptr, c.pszMatch ? std::string(c.pszMatch, c.dwMatchLen) : "",
            c.wWatch, c.wCard, threadId()};
  // The hook is copied under the lock but called without it. It may call back into the manager,
  // and holding the lock meanwhile would block the test thread and the other callbacks.
  std::function<void(const Arrival&)> hook;
  {
    std::lock_guard<std::mutex> lk(gRec.lock);
    hook = gRec.onArrival;
  }
  if (hook) hook(a);
  std::lock_guard<std::mutex> lk(gRec.lock);
  gRec.arrivals.push_back(a);
  gRec.changed.notify_all();
}

int onThreshold(uint16_t type, uint32_t value) {
  std::lock_guard<std::mutex> lk(gRec.lock);
  gRec.thresholds.push_back({type, value});
  gRec.changed.notify_all();
  // The return value is built from the type so that a test can see it travel back through the
  // manager: type 3 gives 103.
  return static_cast<int>(100 + type);
}

int onDetails(void* buffer, uint16_t, uint32_t length) {
  // Adds the length and the first byte, which proves that both arrived: 7 and "\x05" give 12.
  return static_cast<int>(length) + static_cast<const char*>(buffer)[0];
}

int onMapStatus(void* a, void*, void*) { return *static_cast<int*>(a); }

int onLog(uint32_t id, const char* text, uint32_t, const char*, uint32_t) {
  std::lock_guard<std::mutex> lk(gRec.lock);
  // Stored as "id text", for example "2303 /cfg/vrn.ini", so that tests can match the leading
  // number.
  gRec.logs.push_back(std::to_string(id) + " " + text);
  gRec.logThreads.push_back(threadId());
  return 1;
}

// Gives each test its own manager with all four trigger callbacks set, and a directory to watch.
// Tests create maps with fileMap or watch, change files, and read the results from gRec.
class Triggers : public vesptest::VespTest {
protected:
  void SetUp() override {
    in_ = env.tmpPath("in");
    ASSERT_EQ(mkdir(in_.c_str(), 0777), 0);
    hrm_ = RMInit("/cfg/vrn.ini", onLog, 1, 0, 0);
    ASSERT_NE(hrm_, nullptr);
    TriggerCallbackTable table{};
    table.dwSize = sizeof table;
    table.lpfnTrigger = onTrigger;
    table.lpfnThreshold = onThreshold;
    table.lpfnDetails = onDetails;
    table.lpfnMapStatus = onMapStatus;
    ASSERT_EQ(RMSetCallbacks(nullptr, &table), 0);
  }
  void TearDown() override {
    // The manager goes first: its thread must stop before the maps it watches are destroyed and
    // before the recorder is emptied, or a late arrival would leak into the next test. Some tests
    // have destroyed it already, so the result is not checked.
    RMDestroy(hrm_, getpid());
    for (EzrObject* m : maps_) ezrObjectDestroy(m);
    std::lock_guard<std::mutex> lk(gRec.lock);
    gRec.arrivals.clear();
    gRec.thresholds.clear();
    gRec.logs.clear();
    gRec.logThreads.clear();
    gRec.onArrival = nullptr;
  }

  // A map whose input cards are file triggers on the given commands; its
  // watch number is 5.
  EzrObject* fileMap(const std::vector<std::string>& commands, const char* mapPath = "/m/x.vmc") {
    std::vector<CARDINFO> cards(commands.size());
    // Cards keep the order of commands, so an arrival's card number is the index of its pattern.
    for (size_t i = 0; i < commands.size(); ++i) {
      std::memset(&cards[i], 0, sizeof cards[i]);
      cards[i].bFlags = CARD_FLAG_INPUT;
      cards[i].wAdapterType = ADAPTER_FILE;
      // This is what makes an input card a trigger.
      cards[i].dwLauncher = 1;
      std::snprintf(cards[i].szCommand, sizeof cards[i].szCommand, "%s", commands[i].c_str());
    }
    EzrObject* map = nullptr;
    EXPECT_EQ(ezrMapCreateAllObjects(&map, mapPath, nullptr, cards.data(), static_cast<uint32_t>(cards.size()),
                                     nullptr, nullptr),
              EZR_OK);
    ezrPropertySetInteger(map, 102, 0, 5);
    // Kept for TearDown, which destroys the maps after the manager.
    maps_.push_back(map);
    return map;
  }

  EzrObject* watch(const std::vector<std::string>& commands) {
    EzrObject* map = fileMap(commands);
    EXPECT_EQ(RMInitTriggers(1, &map), 0);
    // Waiting here keeps the log lines of the registration from mixing with what the test does
    // next.
    EXPECT_EQ(RMTestWaitIdle(5000), 1);  // the registration's own messages are written
    return map;
  }

  std::string in(const std::string& name) const { return in_ + "/" + name; }

  std::string in_;
  void* hrm_ = nullptr;
  std::vector<EzrObject*> maps_;
};

// Used before checking that nothing more was reported: a wrong or repeated arrival gets 200 ms to
// appear.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST_F(Triggers, AFileWrittenInPiecesIsReportedOnceAfterItsWriterClosedIt) {
  watch({in("a*.dat")});
  // Creating the file must not count as an arrival; it stays open for writing through the loop.
  int fd = open(in("a17.dat").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  for (int piece = 0; piece < 3; ++piece) {
    // Each piece is followed by a pause, so a watcher that reacts to writes instead of the close
    // would be caught.
    ASSERT_EQ(write(fd, "piece;", 6), 6);
    settle();
    EXPECT_EQ(gRec.count(), 0u) << "reported while still being written";
  }
  close(fd);
  auto seen = gRec.waitArrivals(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source, in("a17.dat"));
  EXPECT_TRUE(seen[0].hasMatch);
  // The text that * stood for in a*.dat.
  EXPECT_EQ(seen[0].match, "17");
  EXPECT_EQ(seen[0].watch, 5);
  EXPECT_EQ(seen[0].card, 0);
  EXPECT_NE(seen[0].thread, threadId());
  // The reads and the close must not lead to a second report of the same file.
  settle();
  EXPECT_EQ(gRec.count(), 1u);
}

TEST_F(Triggers, AFileMovedInIsReportedOnceAndOnlyMatchingVisibleNamesCount) {
  watch({in("a*.dat"), in("order.xml")});
  // Written outside the watched directory and then renamed into it, so the file appears complete
  // and is never closed for writing there.
  ASSERT_TRUE(vesptest::writeFile(env.tmpPath("staged"), "data"));
  ASSERT_EQ(rename(env.tmpPath("staged").c_str(), in("a9.dat").c_str()), 0);
  ASSERT_TRUE(vesptest::writeFile(in("b1.dat"), "no match"));
  ASSERT_TRUE(vesptest::writeFile(in(".a2.dat"), "hidden"));
  ASSERT_TRUE(vesptest::writeFile(in("order.xml"), "exact name"));
  auto seen = gRec.waitArrivals(2);
  settle();
  // The first wait ends as soon as two arrivals exist. Reading again after settling would bring in
  // a third, unwanted one.
  seen = gRec.waitArrivals(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source, in("a9.dat"));
  EXPECT_EQ(seen[0].match, "9");
  EXPECT_EQ(seen[1].source, in("order.xml"));
  EXPECT_EQ(seen[1].card, 1);
  EXPECT_FALSE(seen[1].hasMatch) << "a card without wildcards has no matched text";
}

TEST_F(Triggers, WildcardTextRunsFromTheFirstWildcardToTheEndOfTheLast) {
  // The match is one stretch of the name, including literal text between wildcards. In x?y*.z
  // against x1y22.z, ? takes "1" and * takes "22", so the match is "1y22" with the literal y
  // inside it.
  struct Case {
    const char* pattern;
    const char* name;
    const char* match;
  } cases[] = {
      {"a*.dat", "a.dat", ""},
      {"x?y*.z", "x1y22.z", "1y22"},
      {"*.w", "whole.w", "whole"},
      {"pre*mid*post", "pre1mid2post", "1mid2"},
  };
  std::vector<std::string> patterns;
  for (const Case& c : cases) patterns.push_back(in(c.pattern));
  watch(patterns);
  // Each name matches its own card's pattern only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the file is written, so the wait below is for exactly this arrival.
    const size_t before = gRec.count();
    ASSERT_TRUE(vesptest::writeFile(in(c.name), "x"));
    auto seen = gRec.waitArrivals(before + 1);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().source, in(c.name));
    // The position in cases equals the card number because the patterns were registered in that
    // order. c has to be a reference for this subtraction to work.
    EXPECT_EQ(seen.back().card, &c - cases);
    EXPECT_EQ(seen.back().match, c.match);
  }
}

TEST_F(Triggers, FilesPresentAtRegistrationAreArrivalsAndRelativePathsFollowTheMap) {
  // Written before anything is watched, so it can only be found by looking through the directory
  // at registration.
  ASSERT_TRUE(vesptest::writeFile(in("early.txt"), "waiting"));
  // The relative pattern is resolved against the directory of the map's path, which is the parent
  // of in_.
  EzrObject* map = fileMap({"in/*.txt"}, (env.tmpDir() + "/x.vmc").c_str());
  ASSERT_EQ(RMInitTriggers(1, &map), 0);
  auto seen = gRec.waitArrivals(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source, in("early.txt"));
  EXPECT_EQ(seen[0].match, "early");
}

TEST_F(Triggers, PolledDirectoriesReportAFileOnceItHeldStill) {
  // Must come before the registration, so that the source is polled although inotify is available.
  RMTestForcePolling(1);
  EzrObject* map = watch({in("*.dat")});
  uint32_t words[31] = {};
  ASSERT_EQ(RMGetStats(nullptr, words), 0);
  EXPECT_EQ(words[21], 1u);
  EXPECT_EQ(words[22], 1u) << "the source is polled";
  ASSERT_TRUE(vesptest::writeFile(in("p.dat"), "polled"));
  auto seen = gRec.waitArrivals(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source, in("p.dat"));
  // Later polls find the same unchanged file and must stay silent.
  settle();
  EXPECT_EQ(gRec.count(), 1u);
  // Changed afterwards: a new arrival.
  ASSERT_TRUE(vesptest::writeFile(in("p.dat"), "polled again"));
  EXPECT_EQ(gRec.waitArrivals(2).size(), 2u);
  // Neither SetUp nor TearDown resets this switch, so the test does it itself.
  RMTestForcePolling(0);
  (void)map;
}

TEST_F(Triggers, ADirectoryThatGoesAwayIsPolledUntilItCanBeWatchedAgain) {
  watch({in("*.dat")});
  const std::string aside = env.tmpPath("aside");
  // An inotify watch follows the directory itself and not its path. After the rename it would
  // still see moved.dat, which must not be reported for the old path.
  ASSERT_EQ(rename(in_.c_str(), aside.c_str()), 0);
  ASSERT_TRUE(vesptest::writeFile(aside + "/moved.dat", "not watched there"));
  uint32_t words[31] = {};
  // Polls the figure for up to 2 seconds, since the manager notices the change on its own thread.
  for (int i = 0; i < 100 && words[22] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(RMGetStats(nullptr, words), 0);
  }
  EXPECT_EQ(words[22], 1u) << "polled while the directory is gone";
  ASSERT_EQ(mkdir(in_.c_str(), 0777), 0);
  // May be noticed while polling or just as the inotify watch is set up again, yet it has to be
  // reported once.
  ASSERT_TRUE(vesptest::writeFile(in("back.dat"), "watched again"));
  auto seen = gRec.waitArrivals(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source, in("back.dat"));
  for (int i = 0; i < 100 && words[22] != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(RMGetStats(nullptr, words), 0);
  }
  EXPECT_EQ(words[22], 0u) << "watched with inotify again";
  ASSERT_TRUE(vesptest::writeFile(in("next.dat"), "x"));
  EXPECT_EQ(gRec.waitArrivals(2).size(), 2u);
  settle();
  // Two in all: the change from polling to watching did not report back.dat again.
  EXPECT_EQ(gRec.count(), 2u);
}

TEST_F(Triggers, PausesHoldReportsBackOncePerNameAndNeverBlock) {
  EzrObject* map = watch({in("*.dat")});
  // The counts for pausing all triggers are not tied to a map, so they are compared with their
  // starting values. The map is new, so its own counts can be checked directly.
  const uint32_t pausesBefore = RMTestPauseAllCalls(), continuesBefore = RMTestContinueAllCalls();
  ASSERT_EQ(RMPauseTrigger(map), 0);
  EXPECT_EQ(RMTestIsPaused(map), 1);
  ASSERT_TRUE(vesptest::writeFile(in("one.dat"), "1"));
  ASSERT_TRUE(vesptest::writeFile(in("one.dat"), "11"));  // closed twice while paused
  // Injected for watch 5, the number fileMap gives its maps, so the pause of this map applies to
  // it too.
  RMTestInjectArrival(5, 0, "injected", nullptr);
  settle();
  EXPECT_EQ(gRec.count(), 0u);
  uint32_t words[31] = {};
  ASSERT_EQ(RMGetStats(nullptr, words), 0);
  // Three events but two names: the second close of one.dat is merged with the first, and
  // "injected" is the other.
  EXPECT_EQ(words[24], 2u) << "held back";
  EXPECT_EQ(words[25], 1u) << "one watch paused";

  // The pause of all triggers holds them back even when the watch continues.
  ASSERT_EQ(RMPauseTriggers(), 0);
  ASSERT_EQ(RMContinueTrigger(map), 0);
  settle();
  EXPECT_EQ(gRec.count(), 0u);
  ASSERT_EQ(RMContinueTriggers(), 0);
  auto seen = gRec.waitArrivals(2);
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> names{seen[0].source, seen[1].source};
  // Sorted because the order in which held reports are released is not part of the check.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{in("one.dat"), "injected"}));
  EXPECT_EQ(RMTestPauseCalls(map), 1);
  EXPECT_EQ(RMTestContinueCalls(map), 1);
  EXPECT_EQ(RMTestPauseAllCalls() - pausesBefore, 1u);
  EXPECT_EQ(RMTestContinueAllCalls() - continuesBefore, 1u);
  EXPECT_EQ(RMTestIsPaused(map), 0);

  // The callback itself pausing its watch (the launcher's high mark) holds
  // the next arrival back instead of deadlocking.
  {
    // The manager's thread copies this hook under the same lock.
    std::lock_guard<std::mutex> lk(gRec.lock);
    gRec.onArrival = [map](const Arrival&) { EXPECT_EQ(RMPauseTrigger(map), 0); };
  }
  ASSERT_TRUE(vesptest::writeFile(in("two.dat"), "2"));
  // two.dat itself is still reported, since the hook pauses the watch while that report is being
  // delivered. The arrival injected next is the one held, so the count stays at 3.
  ASSERT_EQ(gRec.waitArrivals(3).size(), 3u);
  RMTestInjectArrival(5, 0, "after the pause", nullptr);
  settle();
  EXPECT_EQ(gRec.count(), 3u);
  EXPECT_EQ(RMTestIsPaused(map), 1);
  EXPECT_EQ(RMPauseTrigger(nullptr), -1);  // never registered
}

TEST_F(Triggers, SourcesThatCannotBeWatchedRefuseTheRegistration) {
  // One example for each refusal: no command, a directory without a file name, a missing
  // directory, a wildcard in the directory part, a path through a plain file, and an adapter type
  // that is not accepted as a source.
  struct Case {
    uint16_t type;
    std::string command;
  } cases[] = {
      {ADAPTER_FILE, ""},
      {ADAPTER_FILE, in_ + "/"},
      {ADAPTER_FILE, env.tmpPath("missing") + "/*.dat"},
      {ADAPTER_FILE, env.tmpPath("*") + "/x.dat"},
      {ADAPTER_FILE, in("notadir.dat") + "/x"},
      {150, "some queue"},
  };
  // Has to exist as a plain file before the loop, so that the path below it fails for that reason
  // and not because it is missing.
  ASSERT_TRUE(vesptest::writeFile(in("notadir.dat"), ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CARDINFO card;
    std::memset(&card, 0, sizeof card);
    card.bFlags = CARD_FLAG_INPUT;
    card.wAdapterType = c.type;
    card.dwLauncher = 1;
    std::snprintf(card.szCommand, sizeof card.szCommand, "%s", c.command.c_str());
    EzrObject* map = nullptr;
    ASSERT_EQ(ezrMapCreateAllObjects(&map, "/m/x.vmc", nullptr, &card, 1, nullptr, nullptr), EZR_OK);
    maps_.push_back(map);
    EXPECT_EQ(RMInitTriggers(1, &map), -1);
    // -1 means unknown here; a registered map would give 0 or 1.
    EXPECT_EQ(RMTestIsPaused(map), -1) << "nothing registered";
  }
  // The refusals are logged from the manager's thread, so the log is complete only once it is
  // idle.
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  std::lock_guard<std::mutex> lk(gRec.lock);
  int refusals = 0;
  // rfind at position 0 tests for a prefix. Each of the six refused sources is expected to log one
  // line under either number.
  for (const std::string& line : gRec.logs) refusals += line.rfind("4303 ", 0) == 0 || line.rfind("4304 ", 0) == 0;
  EXPECT_EQ(refusals, 6);
  TriggerCallbackTable wrong{};
  wrong.dwSize = 24;
  // The size identifies the kind of table, so the same 24 bytes are refused for the trigger table
  // and accepted for the monitor table.
  EXPECT_EQ(RMSetCallbacks(nullptr, &wrong), -1);
  EXPECT_EQ(RM_RMSetCallbacks(hrm_, &wrong), 0) << "24 bytes is the monitor table's size";
}

TEST_F(Triggers, StatusCallbacksAndFiguresComeFromTheManagersThread) {
  // The first argument selects the table: 0 uses the trigger table from SetUp, and 1 the monitor
  // table, which gives -1 until one is set.
  EXPECT_EQ(RMTestFireThreshold(0, 3, 9), 103);
  EXPECT_EQ(RMTestFireDetails(0, "\x05", 7), 12);
  int status = 44;
  EXPECT_EQ(RMTestFireMapStatus(&status, nullptr, nullptr), 44);
  EXPECT_EQ(RMTestFireThreshold(1, 3, 9), -1) << "no monitor table yet";

  // A changed figure is reported once through the monitor table when it has one.
  MonitorCallbackTable monitor{};
  monitor.dwSize = sizeof monitor;
  monitor.lpfnThreshold = onThreshold;
  ASSERT_EQ(RM_RMSetCallbacks(hrm_, &monitor), 0);
  {
    std::lock_guard<std::mutex> lk(gRec.lock);
    // Drops the values recorded so far, including the one fired by hand above, so that the
    // comparison below can be exact.
    gRec.thresholds.clear();
  }
  uint64_t id = RMAddPendingEntry(hrm_, 1, ADAPTER_FILE, "/in/a.dat", 0, 1, getpid());
  ASSERT_NE(id, UINT64_MAX);
  // Lets the figure 1 be delivered before the removal takes it back to 0.
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  ASSERT_EQ(RMRemovePendingEntry(nullptr, id, getpid()), 0);
  ASSERT_EQ(RMTestWaitIdle(5000), 1);
  std::lock_guard<std::mutex> lk(gRec.lock);
  using Figure = std::pair<uint16_t, uint32_t>;
  // onThreshold is also in the trigger table, so reporting a change through both tables would show
  // up here as doubled entries.
  EXPECT_EQ(gRec.thresholds, (std::vector<Figure>{{RM_FIGURE_PENDING, 1}, {RM_FIGURE_PENDING, 0}}));
  // The manager's messages too: RMInit's 2303 was written by its thread.
  ASSERT_FALSE(gRec.logs.empty());
  EXPECT_EQ(gRec.logs[0], "2303 /cfg/vrn.ini");
  for (long t : gRec.logThreads) EXPECT_NE(t, threadId());
}

TEST_F(Triggers, NothingIsReportedOnceTheManagerIsDestroyed) {
  watch({in("*")});
  // TearDown destroys the same handle again and ignores the outcome.
  ASSERT_EQ(RMDestroy(hrm_, getpid()), 0);
  ASSERT_TRUE(vesptest::writeFile(in("late"), "x"));
  RMTestInjectArrival(5, 0, "late", nullptr);  // starts a new thread: no callback table
  settle();
  EXPECT_EQ(gRec.count(), 0u);
  EXPECT_EQ(RMDestroy(reinterpret_cast<void*>(8), 0), -1);
  // The forced failure has to be switched off afterwards, or the next test's SetUp would get no
  // manager.
  RMTestFailInit(1);
  EXPECT_EQ(RMInit(nullptr, nullptr, 1, 0, 0), nullptr);
  RMTestFailInit(0);
}

TEST_F(Triggers, ACallbackThatDestroysTheManagerEndsItsThreadAndANewStartWorks) {
  {
    std::lock_guard<std::mutex> lk(gRec.lock);
    // Runs on the manager's own thread, so the destroy cannot wait for that thread to finish; it
    // ends after the callback returns.
    gRec.onArrival = [](const Arrival&) { EXPECT_EQ(RMDestroy(nullptr, getpid()), 0); };
  }
  RMTestInjectArrival(1, 0, "first", nullptr);
  // Queued behind the arrival whose hook destroys the manager, so it must be discarded.
  RMTestInjectArrival(1, 0, "never", nullptr);
  ASSERT_EQ(gRec.waitArrivals(1).size(), 1u);
  {
    std::lock_guard<std::mutex> lk(gRec.lock);
    // Otherwise the arrival after the restart would destroy the manager again.
    gRec.onArrival = nullptr;
  }
  TriggerCallbackTable table{};
  table.dwSize = sizeof table;
  table.lpfnTrigger = onTrigger;
  bool restarted = false;
  // The old thread may still be ending, and RMSetCallbacks fails until it has. The loop allows 250
  // tries of 20 ms, about 5 seconds.
  for (int i = 0; i < 250 && !restarted; ++i) {
    restarted = RMSetCallbacks(nullptr, &table) == 0;  // once the old thread has ended
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(restarted);
  RMTestInjectArrival(1, 0, "second", nullptr);
  // The recorder still holds "first", so the new arrival is the second element.
  auto seen = gRec.waitArrivals(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].source, "second") << "what was queued at the destroy is gone";
}

TEST(Entries, RunsTakeOverTheirPendingEntriesAndListThemForStatusClients) {
  const uint32_t pid = 4242;
  uint64_t a = RMAddPendingEntry(nullptr, 2, ADAPTER_FILE, "/in/a.dat", 7, 1, pid);
  uint64_t b = RMAddPendingEntry(nullptr, 2, ADAPTER_FILE, "/in/b.dat", 7, 0, pid);
  // Belongs to another process, which the later steps use to show that entries are kept apart by
  // pid.
  uint64_t other = RMAddPendingEntry(nullptr, 3, ADAPTER_FILE, "/in/c.dat", 0, 0, pid + 1);
  ASSERT_NE(a, UINT64_MAX);
  ASSERT_NE(b, a);
  // Ids are 64 bits wide so that UINT64_MAX can mean failure, but real ones fit in 32 bits, as the
  // list passed to RMAddRunEntry needs.
  EXPECT_LE(b, UINT32_MAX);
  EXPECT_EQ(RMAddPendingEntry(nullptr, 2, 0, nullptr, 0, 0, pid), UINT64_MAX);
  EXPECT_EQ(RMRemovePendingEntry(nullptr, a, pid + 1), -1) << "another process's entry";

  // The run takes a and other's entry is not this process's to take.
  uint32_t pending[3] = {static_cast<uint32_t>(a), static_cast<uint32_t>(other), 0};
  uint64_t run = RMAddRunEntry(nullptr, 2, nullptr, 3, "/logs/m.log", nullptr, 11, pid, 7, 99, pending, nullptr);
  ASSERT_NE(run, UINT64_MAX);
  // Entries taken over by a run stay in the pending count until the run is removed.
  EXPECT_EQ(RMPendingEntryCount(), 3u);

  uint32_t words[31] = {};
  ASSERT_EQ(RM_RMGetStats(nullptr, words), 0);
  EXPECT_EQ(words[26], 3u);
  EXPECT_EQ(words[27], 1u);

  uint32_t length = 0;
  auto* buffer = static_cast<uint8_t*>(RM_RMGetDetails(nullptr, pid, 8, 60, &length, 0));
  ASSERT_NE(buffer, nullptr);
  // A 16-byte header and three records: a, b and the run. The entry of process pid + 1 is left
  // out.
  ASSERT_EQ(length, 16 + 3 * sizeof(RMEntryDetail));
  uint32_t header[4];
  // Copied out of the byte buffer instead of being read through a cast pointer, which avoids any
  // question of alignment. The numbers are in network byte order, hence ntohl and ntohs.
  std::memcpy(header, buffer, sizeof header);
  EXPECT_EQ(ntohl(header[0]), length);
  EXPECT_EQ(ntohl(header[1]), 8u);
  EXPECT_EQ(ntohl(header[2]), 3u);
  EXPECT_EQ(ntohl(header[3]), 60u);
  RMEntryDetail last;
  // Runs follow the pending entries, so the run is the third record and two are skipped.
  std::memcpy(&last, buffer + 16 + 2 * sizeof(RMEntryDetail), sizeof last);
  EXPECT_EQ(ntohl(last.dwKind), RM_ENTRY_RUN);
  EXPECT_EQ(ntohl(last.dwInstance), 11u);
  EXPECT_EQ(ntohs(last.wCards), 3);
  EXPECT_STREQ(last.szName, "/logs/m.log");
  RM_RMFreeDetails(buffer);
  EXPECT_EQ(RM_RMGetDetails(nullptr, pid, 8, 0, nullptr, 0), nullptr);

  // Removing the run drops the pending entry it took over, and only that.
  EXPECT_EQ(RMRemoveRunEntry(nullptr, run, pid), 0);
  EXPECT_EQ(RMHasPendingEntry(a), 0);
  EXPECT_EQ(RMHasPendingEntry(b), 1);
  // It was named in the run's list, but as another process's entry it was not taken over and so
  // survives.
  EXPECT_EQ(RMHasPendingEntry(other), 1);
  EXPECT_EQ(RMRemovePendingEntry(nullptr, a, pid), -1);
  EXPECT_EQ(RMRemovePendingEntry(nullptr, b, pid), 0);

  // RMDestroy drops what the process still holds.
  ASSERT_EQ(RMDestroy(nullptr, pid + 1), 0);
  EXPECT_EQ(RMHasPendingEntry(other), 0);
  EXPECT_EQ(RMPendingEntryCount(), 0u);
}

TEST(Entries, CallsThatTakeTheEngineTableKnowItsHandle) {
  void* table = InitTable(nullptr, nullptr);
  ASSERT_NE(table, nullptr);
  uint64_t id = RMAddPendingEntry(nullptr, 1, ADAPTER_FILE, "/in/a.dat", 0, 0, 77);
  ASSERT_NE(id, UINT64_MAX);
  // An unknown handle is refused before the entry is touched; the same removal succeeds with the
  // real table on the next line.
  EXPECT_EQ(RMRemovePendingEntry(reinterpret_cast<void*>(8), id, 77), -1);
  EXPECT_EQ(RMRemovePendingEntry(table, id, 77), 0);
  uint32_t words[31] = {};
  EXPECT_EQ(RMGetStats(table, words), 0);
  EXPECT_EQ(RMGetStats(reinterpret_cast<void*>(8), words), -1);
  EXPECT_EQ(RMAddPendingEntry(table, 1, ADAPTER_FILE, "/in/a.dat", 0, 0, 77), UINT64_MAX)
      << "registration takes the manager's own handle";
  ASSERT_EQ(DestroyTable(table), 0);
  // A destroyed table's handle is no longer recognised, so the call fails like one with a made-up
  // handle.
  EXPECT_EQ(RMGetStats(table, words), -1);
}

TEST(Entries, DetailsOfTheTriggerSourcesStartWithTheirHeader) {
  uint32_t length = 0;
  auto* buffer = static_cast<uint8_t*>(RMGetDetails(nullptr, 4, 9, &length, 0));
  ASSERT_NE(buffer, nullptr);
  // No sources are registered, so the reply is the four-word header alone: the 4 passed in comes
  // back in the second word and the count in the third is 0.
  ASSERT_EQ(length, 16u);
  uint32_t header[4];
  std::memcpy(header, buffer, sizeof header);
  EXPECT_EQ(ntohl(header[1]), 4u);
  EXPECT_EQ(ntohl(header[2]), 0u);
  RMFreeDetails(buffer);
}

}  // namespace

// The resource manager moving adapter data through the adapter object's
// streams, with the mode bits the driver relies on; the directory store
// adapter behind it; run entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/rm/rmtest.h"
#include "platform/adpt.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"
#include "threadparam.h"
#include "vesptest.h"

namespace {

// Drives a directory store through the resource manager. makeMap builds a map with one input and
// one output card on the same directory, and the tests pass their adapter objects to RMGetResource
// or RMPutResource. Data travels in the adapters' streams, while the mode byte carries the request
// in and the answer out. A transaction takes two calls: the first moves the data and answers
// RM_MODE_KEEP_OPEN, and a later one with RM_MODE_FINAL commits or rolls back by the result set on
// the map in between.
class ResourceManager : public vesptest::VespTest {
protected:
  void SetUp() override {
    dir_ = env.tmpPath("store");
    ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
  }
  void TearDown() override {
    // A test that failed before creating its map leaves this null. The adapter objects were
    // obtained through the map and are not destroyed separately.
    if (map_) ezrObjectDestroy(map_);
  }

  // A map with one VDIR input card and one VDIR output card on the store.
  void makeMap(const std::string& options = "", uint32_t fetch = 0, uint32_t rollback = 0) {
    CARDINFO cards[2];
    std::memset(cards, 0, sizeof cards);
    for (CARDINFO& c : cards) {
      c.wAdapterType = ADPT_TYPE_VDIR;
      // Options are appended to the path as they are, so they must bring their own leading blank,
      // as " -NT" does.
      std::snprintf(c.szCommand, sizeof c.szCommand, "%s%s", dir_.c_str(), options.c_str());
      c.dwFetchUnit = fetch;
      c.bRollback = rollback;
    }
    // Only the first card is marked as input; the second keeps zero flags and becomes the output.
    cards[0].bFlags = CARD_FLAG_INPUT;
    ASSERT_EQ(ezrMapCreateAllObjects(&map_, "/m/x.vmc", nullptr, cards, 2, nullptr, nullptr), EZR_OK);
    EzrObject* card = nullptr;
    ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &card), EZR_OK);
    ASSERT_EQ(ezrCardGetAdapterObject(card, &in_), EZR_OK);
    // Input and output cards are numbered separately from 1, so the second array element is output
    // card 1.
    ASSERT_EQ(ezrMapGetOutputCardObject(map_, 1, &card), EZR_OK);
    ASSERT_EQ(ezrCardGetAdapterObject(card, &out_), EZR_OK);
  }

  std::string stream(EzrObject* adapter, uint32_t property) {
    EzrObject* s = nullptr;
    EXPECT_EQ(ezrPropertyGetObject(adapter, property, 0, &s), EZR_OK);
    uint32_t size = 0, read = 0;
    ezrStreamGetSize(s, &size);
    std::string data(size, '\0');
    // The position may be anywhere after the adapter used the stream, so it is set to the start
    // before the full size is read.
    ezrStreamSeek(s, 0, 0);
    ezrStreamRead(s, data.data(), size, &read);
    return data;
  }

  void message(const std::string& name, const std::string& data) {
    ASSERT_TRUE(vesptest::writeFile(dir_ + "/" + name, data));
  }

  // Counts everything in the store, so work files left behind would show as well as messages.
  int entries() { return static_cast<int>(vesptest::dirEntries(dir_).size()); }

  std::string dir_;
  EzrObject* map_ = nullptr;
  EzrObject* in_ = nullptr;
  EzrObject* out_ = nullptr;
};

TEST_F(ResourceManager, GetFillsTheInputStreamAndKeepsItsResourceOpenUntilTheCommit) {
  message("a", "first;");
  message("b", "second;");
  makeMap();
  uint8_t mode = 0;
  EXPECT_EQ(RMGetResource(nullptr, in_, &mode), 0);
  EXPECT_EQ(mode, RM_MODE_KEEP_OPEN);
  EXPECT_STREQ(RMGetLastError(), "ok");
  // Both messages are joined in one stream, in name order.
  EXPECT_EQ(stream(in_, EZR_PROP_INPUT_STREAM), "first;second;");
  EXPECT_FALSE(vesptest::fileExists(dir_ + "/a"));  // taken, pending
  // The result must be set before the final call, which reads it to decide: 0 commits here, while
  // 12 with bRollback set restores the messages in the next test.
  ezrPropertySetInteger(map_, EZR_PROP_RESULT, 0, 0);
  mode = RM_MODE_FINAL;
  EXPECT_EQ(RMGetResource(nullptr, in_, &mode), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_STREQ(RMGetLastError(), "committed");
  EXPECT_EQ(entries(), 0) << "the store keeps files";
}

TEST_F(ResourceManager, AFailedMapWithRollbackPutsTheMessagesBack) {
  message("a", "first;");
  makeMap("", 0, 1);
  uint8_t mode = 0;
  ASSERT_EQ(RMGetResource(nullptr, in_, &mode), 0);
  ezrPropertySetInteger(map_, EZR_PROP_RESULT, 0, 12);
  // The first call overwrote mode with its answer, so the request has to be written again.
  mode = RM_MODE_FINAL;
  EXPECT_EQ(RMGetResource(nullptr, in_, &mode), 0);
  EXPECT_STREQ(RMGetLastError(), "rolled back");
  // The message returns under its old name with its content unchanged.
  EXPECT_EQ(vesptest::readFile(dir_ + "/a"), "first;");
}

TEST_F(ResourceManager, FetchModeTakesTheFetchUnitAndSaysWhenNoBurstIsLeft) {
  message("1", "x");
  message("2", "y");
  message("3", "z");
  // With a fetch unit of 2, three messages make two bursts: "xy" and then "z".
  makeMap(" -NT", 2);
  uint8_t mode = RM_MODE_FETCH;
  EXPECT_EQ(RMGetResource(nullptr, in_, &mode), 0);
  EXPECT_EQ(mode, 0);  // no transaction, more bursts to come
  EXPECT_EQ(stream(in_, EZR_PROP_INPUT_STREAM), "xy");
  // Under -NT the message is gone for good after the fetch, without a final call.
  EXPECT_FALSE(vesptest::fileExists(dir_ + "/1"));
  mode = RM_MODE_FETCH;
  EXPECT_EQ(RMGetResource(nullptr, in_, &mode), 0);
  // The second burst takes the last message, and the same call already says that nothing is left.
  EXPECT_EQ(mode, RM_MODE_NO_MORE_BURSTS);
  EXPECT_EQ(stream(in_, EZR_PROP_INPUT_STREAM), "z");
}

TEST_F(ResourceManager, PutWritesTheOutputStreamAsAMessageAtTheCommit) {
  makeMap();
  EzrObject* s = nullptr;
  ASSERT_EQ(ezrPropertyGetObject(out_, EZR_PROP_OUTPUT_STREAM, 0, &s), EZR_OK);
  ASSERT_EQ(ezrStreamWrite(s, "payload", 7), EZR_OK);
  uint8_t mode = 0;
  EXPECT_EQ(RMPutResource(nullptr, out_, &mode), 0);
  EXPECT_EQ(mode, RM_MODE_KEEP_OPEN);
  // Until the final call no message is visible under its name, so a reader of the directory cannot
  // pick up uncommitted output.
  EXPECT_FALSE(vesptest::fileExists(dir_ + "/0000000001.msg"));
  ezrPropertySetInteger(map_, EZR_PROP_RESULT, 0, 0);
  mode = RM_MODE_FINAL;
  EXPECT_EQ(RMPutResource(nullptr, out_, &mode), 0);
  EXPECT_EQ(vesptest::readFile(dir_ + "/0000000001.msg"), "payload");
  // A second message gets the next number.
  mode = 0;
  // Nothing was written to the stream in between, so it still holds "payload"; the map's result is
  // also still 0, which makes the final call commit.
  ASSERT_EQ(RMPutResource(nullptr, out_, &mode), 0);
  mode = RM_MODE_FINAL;
  ASSERT_EQ(RMPutResource(nullptr, out_, &mode), 0);
  EXPECT_EQ(vesptest::readFile(dir_ + "/0000000002.msg"), "payload");
}

TEST_F(ResourceManager, FailuresComeBackNegativeWithTheirText) {
  // This directory is never created. The map can still be built on it, and the failure appears
  // when the adapter opens it.
  dir_ = env.tmpPath("missing");
  makeMap();
  uint8_t mode = 0;
  EXPECT_LT(RMGetResource(nullptr, in_, &mode), 0);
  EXPECT_NE(std::string(RMGetLastError()).find("cannot open directory"), std::string::npos);
  EXPECT_EQ(RMGetResource(nullptr, map_, &mode), RESULT_NOT_FOUND);  // not an adapter object
  EXPECT_EQ(RMPutResource(nullptr, nullptr, &mode), RESULT_NOT_FOUND);
}

// Guards gArrivals, which the manager's thread fills while the test reads it.
std::mutex gArrivalLock;
std::vector<std::string> gArrivals;

void onArrival(TriggerComboList* list) {
  std::lock_guard<std::mutex> lock(gArrivalLock);
  for (uint32_t i = 0; i < list->dwCount; ++i) {
    const TriggerCombo& c = list->pCombos[i];
    // Flattens an arrival to text such as "m1 watch 7 card 1" so that the tests can compare plain
    // strings.
    gArrivals.push_back(std::string(c.pszSource) + " watch " + std::to_string(c.wWatch) + " card " +
                        std::to_string(c.wCard));
  }
}

// Waits (bounded) until n arrivals were reported.
std::vector<std::string> arrivals(size_t n) {
  // At most 200 waits of 10 ms, about 2 seconds. After that the shorter list is returned and the
  // caller's comparison fails instead of the test hanging.
  for (int i = 0; i < 200; ++i) {
    {
      // The inner scope releases the lock before the sleep; otherwise onArrival could not add
      // anything during the wait.
      std::lock_guard<std::mutex> lock(gArrivalLock);
      if (gArrivals.size() >= n) return gArrivals;
    }
    usleep(10000);
  }
  std::lock_guard<std::mutex> lock(gArrivalLock);
  return gArrivals;
}

TEST_F(ResourceManager, StoreTriggersReportNewMessagesOnceAndPauseHoldsThemBack) {
  // Present before the registration and therefore not an arrival: the first report expected below
  // is m1.
  message("old", "already there");
  CARDINFO cards[2];
  std::memset(cards, 0, sizeof cards);
  // Without dwLauncher the card is not watched, so its missing directory does not stop the
  // registration.
  cards[0].bFlags = CARD_FLAG_INPUT;  // not a trigger
  cards[0].wAdapterType = ADPT_TYPE_VDIR;
  std::strcpy(cards[0].szCommand, "/nowhere");
  cards[1].bFlags = CARD_FLAG_INPUT;
  cards[1].wAdapterType = ADPT_TYPE_VDIR;
  cards[1].dwLauncher = 1;
  std::strcpy(cards[1].szCommand, dir_.c_str());
  ASSERT_EQ(ezrMapCreateAllObjects(&map_, "/m/x.vmc", nullptr, cards, 2, nullptr, nullptr), EZR_OK);
  // The 7 set here comes back as the watch number of the arrivals.
  ezrPropertySetInteger(map_, 102, 0, 7);
  TriggerCallbackTable table{};
  table.dwSize = 40;
  table.lpfnTrigger = onArrival;
  ASSERT_EQ(RMSetCallbacks(nullptr, &table), 0);
  EzrObject* none = nullptr;
  // An empty slot in the map list is skipped and does not fail the registration.
  EzrObject* maps[2] = {none, map_};
  ASSERT_EQ(RMInitTriggers(2, maps), 0);
  message("m1", "x");
  ASSERT_EQ(arrivals(1), std::vector<std::string>{"m1 watch 7 card 1"});
  ASSERT_EQ(RMPauseTrigger(map_), 0);
  message("m2", "y");
  // Gives a report that the pause failed to hold 200 ms to show up before the count is checked.
  usleep(200000);
  EXPECT_EQ(arrivals(1).size(), 1u);
  ASSERT_EQ(RMContinueTrigger(map_), 0);
  // m2 was held during the pause, not dropped, and is delivered on continuing.
  EXPECT_EQ(arrivals(2).back(), "m2 watch 7 card 1");
  EXPECT_EQ(RMPauseTrigger(out_), -1);  // never registered
  // Ends the watching before TearDown destroys the map it was registered for.
  RMDestroy(nullptr, 0);
}

TEST(RunEntries, AreKeptUntilRemovedByTheirProcess) {
  // The entries are counted for the whole process, so the test compares with the count it started
  // from.
  uint32_t before = RMRunEntryCount();
  uint64_t a = RMAddRunEntry(nullptr, 3, nullptr, 0, "/a.log", nullptr, 7, 100, 0, 0, nullptr, nullptr);
  uint64_t b = RMAddRunEntry(nullptr, 3, nullptr, 0, nullptr, "/w/x.", 8, 100, 0, 0, nullptr, nullptr);
  EXPECT_NE(a, 0u);
  EXPECT_LE(a, UINT32_MAX);
  EXPECT_NE(a, b);
  EXPECT_EQ(RMRunEntryCount(), before + 2);
  // The entry was added for process 100; a removal in the name of 101 is refused and must leave it
  // in place for the next line.
  EXPECT_EQ(RMRemoveRunEntry(nullptr, a, 101), -1);  // another process's pid
  EXPECT_EQ(RMRemoveRunEntry(nullptr, a, 100), 0);
  EXPECT_EQ(RMHasRunEntry(a), 0);
  EXPECT_EQ(RMHasRunEntry(b), 1);
  EXPECT_EQ(RMRemoveRunEntry(nullptr, a, 100), -1);
  EXPECT_EQ(RMRemoveRunEntry(nullptr, b, 100), 0);
  EXPECT_EQ(RMRunEntryCount(), before);
}

TEST(AdapterFramework, NamesFieldsAndConditions) {
  char buffer[64];
  // Starts at a value the calls are not expected to give, so a status that was never written would
  // be noticed.
  int status = 9;
  ASSERT_NE(GetAdptString(buffer, ADPT_TYPE_VDIR, ADPT_FIELD_SHORT_NAME, sizeof buffer, &status), 0);
  EXPECT_STREQ(buffer, "VDIR");
  EXPECT_EQ(status, 0);
  ASSERT_NE(GetAdptString(buffer, ADPT_TYPE_VDIR, ADPT_FIELD_GET, sizeof buffer, &status), 0);
  EXPECT_STREQ(buffer, "VdirGet");
  ASSERT_NE(GetAdptString(buffer, 0, ADPT_FIELD_LIBRARY, sizeof buffer, nullptr), 0);
  EXPECT_STREQ(buffer, "k4file");
  // The size includes the NUL: 5 bytes hold four characters.
  ASSERT_NE(GetAdptString(buffer, ADPT_TYPE_VDIR, ADPT_FIELD_NAME, 5, nullptr), 0);
  EXPECT_STREQ(buffer, "Dire");  // cut to the size
  EXPECT_EQ(GetAdptString(buffer, 77, ADPT_FIELD_NAME, sizeof buffer, &status), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(GetAdptString(buffer, 6, 3, sizeof buffer, nullptr), 0);
  // Names are matched without regard to case or surrounding blanks; an unknown or null name gives
  // 0.
  EXPECT_EQ(GetAdptFromString("vdir", 2), ADPT_TYPE_VDIR);
  EXPECT_EQ(GetAdptFromString(" VDIR ", 2), ADPT_TYPE_VDIR);
  EXPECT_EQ(GetAdptFromString("HTTP", 2), 0);
  EXPECT_EQ(GetAdptFromString(nullptr, 2), 0);
  EXPECT_NE(AdptTestCondition(ADPT_TYPE_VDIR, ADPT_COND_RM_STREAM), 0);
  EXPECT_EQ(AdptTestCondition(ADPT_TYPE_VDIR, ADPT_COND_KEEP_DATA), 0);
  EXPECT_EQ(AdptTestCondition(5, ADPT_COND_RM_STREAM), 0);
  EXPECT_EQ(AdptTestCondition(999, ADPT_COND_RM_STREAM), 0);
  EXPECT_NE(AdptGetFunction(ADPT_TYPE_VDIR, 1), nullptr);
  EXPECT_EQ(AdptGetFunction(6, 1), nullptr);
}

}  // namespace

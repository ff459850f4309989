// Adapter listeners: the table, registration through the resource manager
// with the directory store adapter, pause and resume, removal, and the
// delivery of arrivals.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/rm/rmtest.h"
#include "platform/rmclient.h"
#include "runvespex_listen.h"
#include "vesptest.h"

namespace {

// Holds copies of the strings, so a test can read them after the callback has returned and the
// sender's buffers are gone.
struct Delivery {
  int32_t handle;
  std::string adapter;
  std::string text;
};

// gLock guards gDeliveries, which is written by whichever thread delivers an arrival and read by
// the test.
std::mutex gLock;
std::condition_variable gArrived;
std::vector<Delivery> gDeliveries;

void Record(int32_t handle, const char* adapter, const char* text)
{
  std::lock_guard<std::mutex> lock(gLock);
  gDeliveries.push_back({handle, adapter, text});
  gArrived.notify_all();
}

std::atomic<int> gCounted{0};

// A cheap callback without lock or stored text for the race test, where one round can deliver up
// to 100000 arrivals.
void Count(int32_t, const char*, const char*) { gCounted.fetch_add(1); }

class Listeners : public vesptest::VespTest {
protected:
  void SetUp() override
  {
    // Makes the temporary directory the working directory as well, so files dropped in either
    // place are found by Leftovers.
    ASSERT_EQ(0, chdir(env.tmpDir().c_str()));
    store_ = env.tmpPath("store");
    ASSERT_EQ(0, mkdir(store_.c_str(), 0777));
    ASSERT_EQ(0, InitListeners());
  }
  void TearDown() override
  {
    // The listeners are taken down while the resource manager they registered with still exists.
    ExitListeners();
    RMDestroy(nullptr, static_cast<uint32_t>(getpid()));
    std::lock_guard<std::mutex> lock(gLock);
    gDeliveries.clear();
  }

  int32_t Register() { return RegisterAdapterListener("VDIR", store_.c_str(), Record); }

  // Waits (at most 10 s) for `count` deliveries.
  std::vector<Delivery> WaitFor(size_t count)
  {
    std::unique_lock<std::mutex> lock(gLock);
    // The condition is checked before waiting, so deliveries that came earlier count. After a
    // timeout the function returns what has arrived, which is why callers check the size.
    gArrived.wait_for(lock, std::chrono::seconds(10), [&] { return gDeliveries.size() >= count; });
    return gDeliveries;
  }

  // Hidden files of the temporary directory and files of the working directory.
  std::vector<std::string> Leftovers()
  {
    std::vector<std::string> names;
    for (const std::string& n : vesptest::dirEntries(env.tmpDir()))
      if (n.rfind(".vsplisten", 0) == 0 || n == "zyxwvu") names.push_back(n);
    return names;
  }

  std::string store_;
};

TEST_F(Listeners, AMessageDroppedIntoTheStoreReachesTheCallback)
{
  const int32_t handle = Register();
  // Handles count from 1 and entries from 0, which leaves 0 free to report a failed registration.
  ASSERT_EQ(1, handle);
  EXPECT_EQ(1u, lfiCnt);
  EXPECT_STREQ("VDIR", lfi[0].szAdapterName);
  int32_t index = -1;
  ezrPropertyGetInteger(lfi[0].hMapObject, LISTENER_PROP_INDEX, 0, &index);
  EXPECT_EQ(0, index);  // the index, not the handle

  // Written under a hidden name and then renamed, so the message appears in the store complete and
  // cannot be picked up half written.
  ASSERT_TRUE(vesptest::writeFile(store_ + "/.part", "hello"));
  ASSERT_EQ(0, rename((store_ + "/.part").c_str(), (store_ + "/0000000001.msg").c_str()));
  const std::vector<Delivery> got = WaitFor(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1, got[0].handle);
  EXPECT_EQ("VDIR", got[0].adapter);
  EXPECT_NE(std::string::npos, got[0].text.find("0000000001.msg")) << got[0].text;

  // Paused, the trigger holds its reports back; resumed, it reports again.
  EzrObject* object = lfi[0].hMapObject;
  EXPECT_EQ(0, PauseAdapterListener(handle, nullptr));
  EXPECT_EQ(1, RMTestIsPaused(object));
  EXPECT_EQ(0, ResumeAdapterListener(handle, nullptr));
  EXPECT_EQ(0, RMTestIsPaused(object));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Listeners, HandlesAreReusedAndTheTableGrowsByFifty)
{
  ASSERT_EQ(1, Register());
  ASSERT_EQ(2, Register());
  EXPECT_EQ(0, UnregisterAdapterListener(1));
  // The entry is already free, so a second removal fails and does not affect the listener at
  // handle 2.
  EXPECT_EQ(-1, UnregisterAdapterListener(1));
  EXPECT_EQ(1, Register());  // the lowest free entry again
  for (int32_t expected = 3; expected <= 50; ++expected) ASSERT_EQ(expected, Register());
  // Fifty listeners fill the first block of entries exactly. The next registration enlarges the
  // table to 100 while the existing handles stay in use.
  EXPECT_EQ(50u, lfiMax);
  EXPECT_EQ(51, Register());
  EXPECT_EQ(100u, lfiMax);
  EXPECT_EQ(51u, lfiCnt);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Listeners, BadHandlesAndRegistrationsFailWithoutTouchingTheManager)
{
  const int32_t handle = Register();
  ASSERT_EQ(1, handle);
  EzrObject* object = lfi[0].hMapObject;
  const int pauses = RMTestPauseCalls(object), continues = RMTestContinueCalls(object);
  // Covers the three ways to be wrong: below the first handle, inside the table but not in use (2
  // and 50), and past its end (51 and 1000).
  for (int32_t bad : {0, -1, 2, 50, 51, 1000}) {
    EXPECT_EQ(-1, PauseAdapterListener(bad, nullptr)) << bad;
    EXPECT_EQ(-1, ResumeAdapterListener(bad, nullptr)) << bad;
    EXPECT_EQ(-1, UnregisterAdapterListener(bad)) << bad;
  }
  EXPECT_EQ(pauses, RMTestPauseCalls(object));
  EXPECT_EQ(continues, RMTestContinueCalls(object));
  EXPECT_EQ(0u, RMTestPauseAllCalls());

  const std::string longName(50, 'N');
  // The trailing blanks add nothing but length, so this is refused for its size although the store
  // exists.
  const std::string longCommand = store_ + std::string(2100, ' ');
  struct Case {
    const char* what;
    const char* adapter;
    const char* command;
    AdapterListenerCallback callback;
  } cases[] = {
      // The framework gives an unknown name the file type; the manager
      // refuses to watch a file source in a missing folder.
      {"unknown adapter", "NOSUCH", "/no/such/folder/*.txt", Record},
      {"missing folder", "File", "/no/such/folder/in.txt", Record},
      {"name of 50 characters", longName.c_str(), store_.c_str(), Record},
      {"command line too long", "VDIR", longCommand.c_str(), Record},
      {"no callback", "VDIR", store_.c_str(), nullptr},
      {"no name", nullptr, store_.c_str(), Record},
  };
  for (const Case& c : cases) EXPECT_EQ(0, RegisterAdapterListener(c.adapter, c.command, c.callback)) << c.what;
  EXPECT_EQ(1u, lfiCnt);
  // The entry the failed registrations would have taken is not left marked as used.
  EXPECT_EQ(0u, lfi[1].bInUse);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(2, Register());  // the failures left the next entry free
}

TEST_F(Listeners, AnArrivalForARemovedListenerDropsTheRestOfTheList)
{
  ASSERT_EQ(1, Register());
  ASSERT_EQ(2, Register());
  ASSERT_EQ(3, Register());
  ASSERT_EQ(0, UnregisterAdapterListener(2));
  std::string longText(3000, 't');
  char first[] = "first", second[] = "second";
  TriggerCombo combos[4]{};
  combos[0].pszSource = longText.data();
  // wWatch is the table index, so 2 addresses the listener with handle 3.
  combos[0].wWatch = 2;
  combos[1].pszSource = first;
  combos[1].wWatch = 0;
  combos[2].pszSource = second;
  combos[2].wWatch = 1;  // removed
  combos[3].pszSource = first;
  combos[3].wWatch = 2;
  TriggerComboList list{};
  list.dwCount = 4;
  list.pCombos = combos;
  // Called directly on this thread, so the deliveries are complete on return and there is no need
  // to wait.
  lfCallback(&list);
  std::lock_guard<std::mutex> lock(gLock);
  // The third arrival names the removed listener and ends the processing. The fourth is dropped
  // too, although its listener is still registered.
  ASSERT_EQ(2u, gDeliveries.size());
  EXPECT_EQ(3, gDeliveries[0].handle);
  // The text of 3000 characters is cut to the limit, not refused.
  EXPECT_EQ(LISTENER_TEXT_MAX, gDeliveries[0].text.size());
  EXPECT_EQ(1, gDeliveries[1].handle);
  EXPECT_EQ("first", gDeliveries[1].text);
}

TEST(ListenersWithoutTable, CallsFailCleanly)
{
  vesptest::TempEnv env;
  EXPECT_EQ(0, RegisterAdapterListener("VDIR", env.tmpDir().c_str(), Record));
  EXPECT_EQ(-1, UnregisterAdapterListener(1));
  EXPECT_EQ(-1, PauseAdapterListener(1, nullptr));
  EXPECT_EQ(-1, ResumeAdapterListener(1, nullptr));
  EXPECT_EQ(0, ExitListeners());
  char text[] = "late";
  TriggerCombo combo{};
  combo.pszSource = text;
  TriggerComboList list{};
  list.dwCount = 1;
  list.pCombos = &combo;
  // An arrival that comes when there is no table must be dropped without touching an entry.
  lfCallback(&list);
  EXPECT_TRUE(gDeliveries.empty());
}

TEST(ListenersWithoutTable, ArrivalsRacingExitListenersAreDropped)
{
  vesptest::TempEnv env;
  ASSERT_EQ(0, chdir(env.tmpDir().c_str()));
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(0, InitListeners());
    ASSERT_EQ(1, RegisterAdapterListener("VDIR", env.tmpDir().c_str(), Count));
    std::atomic<bool> stop{false};
    std::thread arrivals([&] {
      char text[] = "racing";
      TriggerCombo combo{};
      combo.pszSource = text;
      TriggerComboList list{};
      list.dwCount = 1;
      list.pCombos = &combo;
      // The bound makes the thread end by itself even if the stop flag were never set.
      for (int n = 0; n < 100000 && !stop.load(); ++n) lfCallback(&list);
    });
    // The delay runs through 0, 200, 400, 600 and 800 microseconds, so the exit meets the arrivals
    // at different points from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    EXPECT_EQ(0, ExitListeners());
    // Set after ExitListeners has returned, so arrivals can keep coming during the teardown and
    // after it.
    stop = true;
    arrivals.join();
    EXPECT_EQ(0u, lfiMax);
    EXPECT_EQ(nullptr, lfi);
  }
  // The manager is removed once at the end. The rounds before it show that listeners can be set up
  // again after an exit.
  RMDestroy(nullptr, static_cast<uint32_t>(getpid()));
}

}  // namespace

// Validation thread pool behind vector slots 15, 16 and 23.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vthread.h"

namespace {

// The pool lives for the whole process: its pooled threads never end, and
// they keep waiting on the slots' events.
ValidationPool gPool;
// Slot arrays of earlier cases run in the same process, kept for their threads.
// Never destroyed, so they stay reachable until the process is gone.
std::vector<ValidationSlot*>* gRetired = new std::vector<ValidationSlot*>;

struct Work {
  std::atomic<int32_t> handle{0};  // set by the test once ThreadStart returned
  std::atomic<int> runs{0};
  std::atomic<bool> endItself{true};
};

bool waitFor(const std::function<bool()>& done)
{
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A routine that counts its run and ends its handle.
void routine(void* argument)
{
  auto* work = static_cast<Work*>(argument);
  work->runs.fetch_add(1);
  if (!work->endItself.load()) return;
  waitFor([&] { return work->handle.load() != 0; });
  ThreadEnd(nullptr, work->handle.load());
}

class ValidationPoolTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (gPool.pSlots != nullptr) gRetired->push_back(gPool.pSlots);
    memset(&gPool, 0, sizeof gPool);
    ASSERT_EQ(ezrCriticalSectionInitialize(&gPool), 0);
    prvt = &gPool;
    __atomic_store_n(&bvthreadAlive, 1, __ATOMIC_SEQ_CST);
  }

  int32_t start(Work& work)
  {
    int32_t handle = ThreadStart(nullptr, routine, &work);
    work.handle.store(handle);
    return handle;
  }

  // True when another thread can take the pool lock now.
  static bool lockIsFree()
  {
    std::atomic<bool> took{false};
    std::thread other([&] {
      ezrCriticalSectionEnter(&gPool);
      took = true;
      ezrCriticalSectionLeave(&gPool);
    });
    bool ok = waitFor([&] { return took.load(); });
    if (ok) {
      other.join();
    } else {
      other.detach();
    }
    return ok;
  }
};

TEST_F(ValidationPoolTest, StartEndWaitThenTheSlotIsReused)
{
  Work a;
  ASSERT_EQ(start(a), 1);
  EXPECT_EQ(gPool.nCount, 1);
  EXPECT_EQ(gPool.nCapacity, VTHREAD_GROWTH);  // a pool handed in empty is grown first
  int32_t handles[] = {1};
  ASSERT_EQ(ThreadsWait(nullptr, handles, 1), 1);
  EXPECT_EQ(a.runs.load(), 1);
  EXPECT_EQ(gPool.pSlots[0].bBusy, 0u);
  EXPECT_EQ(gPool.pSlots[0].bInUse, 0u);
  EXPECT_EQ(gPool.pSlots[0].bStarted, 1u);

  // The free slot and its thread take the next work.
  Work b;
  ASSERT_EQ(start(b), 1);
  ASSERT_EQ(ThreadsWait(nullptr, handles, 1), 1);
  EXPECT_EQ(b.runs.load(), 1);
  EXPECT_EQ(a.runs.load(), 1);
  EXPECT_EQ(gPool.nCount, 1);
}

TEST_F(ValidationPoolTest, BusySlotsGetThreadsOfTheirOwn)
{
  Work w[3];
  for (Work& x : w) x.endItself = false;
  EXPECT_EQ(start(w[0]), 1);
  EXPECT_EQ(start(w[1]), 2);
  EXPECT_EQ(start(w[2]), 3);
  ASSERT_TRUE(waitFor([&] { return w[0].runs + w[1].runs + w[2].runs == 3; }));
  EXPECT_EQ(gPool.pSlots[1].bBusy, 1u);
  EXPECT_EQ(ThreadEnd(nullptr, 2), 2);
  EXPECT_EQ(gPool.pSlots[1].bBusy, 0u);
  EXPECT_EQ(gPool.pSlots[1].bInUse, 1u);  // still in use until waited for
  EXPECT_EQ(ThreadEnd(nullptr, 1), 1);
  EXPECT_EQ(ThreadEnd(nullptr, 3), 3);
  int32_t handles[] = {3, 1, 2};
  ASSERT_EQ(ThreadsWait(nullptr, handles, 3), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gPool.pSlots[i].bInUse, 0u);
}

TEST_F(ValidationPoolTest, GrowthFromCapacity21WithCount20)
{
  // A pool handed in with 20 slots in use and room for 21.
  gPool.pSlots = static_cast<ValidationSlot*>(calloc(21, sizeof(ValidationSlot)));
  gPool.nCapacity = 21;
  gPool.nCount = 20;
  for (int i = 0; i < 20; ++i) {
    gPool.pSlots[i].bInUse = 1;
    gPool.pSlots[i].dwIndex = static_cast<uint32_t>(i);
  }
  Work w;
  ASSERT_EQ(start(w), 21);
  EXPECT_EQ(gPool.nCapacity, 41);
  EXPECT_EQ(gPool.nCount, 21);
  EXPECT_EQ(gPool.pSlots[20].dwIndex, 20u);
  EXPECT_EQ(gPool.pSlots[19].bInUse, 1u);  // the old slots moved with the array
  int32_t handles[] = {21};
  ASSERT_EQ(ThreadsWait(nullptr, handles, 1), 1);
  EXPECT_EQ(w.runs.load(), 1);
}

TEST_F(ValidationPoolTest, NoNewThreadsWhenNotAlive)
{
  __atomic_store_n(&bvthreadAlive, 0, __ATOMIC_SEQ_CST);
  Work w;
  EXPECT_EQ(ThreadStart(nullptr, routine, &w), 0);
  EXPECT_EQ(gPool.nCount, 0);
  EXPECT_TRUE(lockIsFree());
}

TEST_F(ValidationPoolTest, BadHandles)
{
  Work w;
  w.endItself = false;
  ASSERT_EQ(start(w), 1);
  ASSERT_TRUE(waitFor([&] { return w.runs.load() == 1; }));
  // Handle 0 is checked before handle 1 is waited for, so this returns at once.
  int32_t withZero[] = {1, 0};
  EXPECT_EQ(ThreadsWait(nullptr, withZero, 2), 0);
  int32_t beyond[] = {2};
  EXPECT_EQ(ThreadsWait(nullptr, beyond, 1), 0);
  EXPECT_EQ(ThreadEnd(nullptr, 0), 0);
  EXPECT_EQ(ThreadEnd(nullptr, 2), 0);
  EXPECT_EQ(ThreadEnd(nullptr, -1), 0);
  EXPECT_EQ(gPool.pSlots[0].bBusy, 1u);
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(ThreadEnd(nullptr, 1), 1);
  int32_t one[] = {1};
  EXPECT_EQ(ThreadsWait(nullptr, one, 1), 1);
}

TEST_F(ValidationPoolTest, NoPoolInForce)
{
  prvt = nullptr;
  Work w;
  EXPECT_EQ(ThreadStart(nullptr, routine, &w), 0);
  EXPECT_EQ(ThreadEnd(nullptr, 1), 0);
  int32_t one[] = {1};
  EXPECT_EQ(ThreadsWait(nullptr, one, 1), 0);
  EXPECT_EQ(w.runs.load(), 0);
}

TEST(ValidationHooks, InitAndTerminateDoNothing)
{
  ValidationPool* pool = prvt;
  uint32_t alive = bvthreadAlive;
  EXPECT_EQ(InitVThreadStuff(), 1);
  TerminateVThreadStuff();
  EXPECT_EQ(prvt, pool);
  EXPECT_EQ(bvthreadAlive, alive);
}

}  // namespace

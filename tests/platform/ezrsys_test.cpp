// The engine's events, threads, locks and counters.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/ezrsys.h"

namespace {

// Exercises events, threads, locks, counters and library loading through their return values.
// Events tie the threads to the tests: a thread sets one when its work is done, and the test waits
// for it with a time limit, so a lost signal ends in a failure and not in a hang. Threads work on
// objects that the test owns, so these must live until the thread has finished with them.
TEST(EzrEvents, AnAutoResetEventReleasesOneWaitPerSet) {
  EzrEvent* event = ezrEventCreate(nullptr, 0, 0, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ezrWaitForSingleObject(event, 0), EZR_WAIT_TIMEOUT);
  ASSERT_EQ(ezrEventSet(event), 0);
  ASSERT_EQ(ezrEventSet(event), 0);  // two sets before a wait count once
  EXPECT_EQ(ezrWaitForSingleObject(event, 1000), EZR_WAIT_OBJECT_0);
  EXPECT_EQ(ezrWaitForSingleObject(event, 20), EZR_WAIT_TIMEOUT);
  EXPECT_EQ(ezrEventDestroy(event), 0);
  EXPECT_EQ(ezrWaitForSingleObject(nullptr, 0), EZR_WAIT_FAILED);
}

TEST(EzrEvents, AManualResetEventStaysSignalledUntilReset) {
  // The first 1 selects manual reset and the second makes the event start signalled, so both waits
  // succeed without a set.
  EzrEvent* event = ezrEventCreate(nullptr, 1, 1, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ezrWaitForSingleObject(event, 0), EZR_WAIT_OBJECT_0);
  EXPECT_EQ(ezrWaitForSingleObject(event, 0), EZR_WAIT_OBJECT_0);
  ezrEventReset(event);
  EXPECT_EQ(ezrWaitForSingleObject(event, 0), EZR_WAIT_TIMEOUT);
  ezrEventDestroy(event);
}

// Shared by the test and its worker. seenId is a plain field: it is written before done is set and
// read after the wait on done, which gives the order.
struct Slot {
  uint64_t thread = 0;
  EzrEvent* go = nullptr;
  EzrEvent* done = nullptr;
  std::atomic<int> runs{0};
  uint64_t seenId = 0;
};

void* worker(void* raw) {
  Slot* slot = static_cast<Slot*>(raw);
  slot->seenId = slot->thread;  // the id is stored before the routine runs
  for (int i = 0; i < 2; ++i) {
    // Waits without limit, so the test has to set go twice. Otherwise the thread would stay behind
    // with a pointer to a Slot on a finished test's stack.
    ezrWaitForSingleObject(slot->go, EZR_INFINITE);
    slot->runs.fetch_add(1);
    ezrEventSet(slot->done);
  }
  return nullptr;
}

TEST(EzrThreads, ThePoolFormWritesTheIdAndEachSetRunsOnce) {
  Slot slot;
  slot.go = ezrEventCreate(nullptr, 0, 0, nullptr);
  slot.done = ezrEventCreate(nullptr, 0, 0, nullptr);
  // The second argument receives the thread id and the last one is handed to the routine. go is
  // not set yet, so no run can count early.
  ASSERT_EQ(ezrThreadCreate(worker, &slot.thread, 0, 0, &slot), 0);
  EXPECT_NE(slot.thread, 0u);
  ezrEventSet(slot.go);
  ASSERT_EQ(ezrWaitForSingleObject(slot.done, 5000), EZR_WAIT_OBJECT_0);
  EXPECT_EQ(slot.runs.load(), 1);
  EXPECT_EQ(slot.seenId, slot.thread);
  ezrEventSet(slot.go);
  ASSERT_EQ(ezrWaitForSingleObject(slot.done, 5000), EZR_WAIT_OBJECT_0);
  EXPECT_EQ(slot.runs.load(), 2);
  ezrSleep(10);  // the worker leaves after its second run
  ezrEventDestroy(slot.go);
  ezrEventDestroy(slot.done);
}

void* setFlag(void* raw) {
  ezrEventSet(static_cast<EzrEvent*>(raw));
  return nullptr;
}

TEST(EzrThreads, TheShortFormAndTheAttributeFormStartThreads) {
  EzrEvent* event = ezrEventCreate(nullptr, 0, 0, nullptr);
  // In this form the second argument goes to the routine itself. The attribute form below takes
  // the address for the id there and the routine's argument last.
  ASSERT_EQ(ezrThreadCreate(setFlag, static_cast<void*>(event), 0, 0, 0), 0);
  EXPECT_EQ(ezrWaitForSingleObject(event, 5000), EZR_WAIT_OBJECT_0);
  EzrThreadAttributes attributes{0, 0, 4u << 20, 0};
  uint64_t id = 0;
  ASSERT_EQ(ezrThreadCreate(setFlag, &id, uint64_t{6}, &attributes, event), 0);
  EXPECT_EQ(ezrWaitForSingleObject(event, 5000), EZR_WAIT_OBJECT_0);
  EXPECT_NE(id, 0u);
  EXPECT_NE(ezrThreadCreate(nullptr, nullptr, 0, 0, 0), 0);
  ezrSleep(10);
  ezrEventDestroy(event);
}

TEST(EzrLocks, CriticalSectionsAreRecursiveAndCountersAtomic) {
  EzrCriticalSection section;
  ASSERT_EQ(ezrCriticalSectionInitialize(&section), 0);
  EXPECT_EQ(ezrCriticalSectionEnter(&section), 0);
  // The same thread enters again; a lock that is not recursive would block here for good. Each
  // enter is paired with a leave.
  EXPECT_EQ(ezrCriticalSectionEnter(&section), 0);
  EXPECT_EQ(ezrCriticalSectionLeave(&section), 0);
  EXPECT_EQ(ezrCriticalSectionLeave(&section), 0);
  EXPECT_EQ(ezrCriticalSectionDestroy(&section), 0);
  EXPECT_EQ(ezrCriticalSectionInitialize(nullptr), -1);
  int64_t big = 41;
  int32_t small = -1;
  uint32_t u = 0xFFFFFFFEu;
  // The new value is returned, for each of the three integer types: -1 gives 0, and 0xFFFFFFFE
  // reaches the 32-bit maximum without wrapping.
  EXPECT_EQ(ezrInterlockedIncrement(&big), 42);
  EXPECT_EQ(ezrInterlockedIncrement(&small), 0);
  EXPECT_EQ(ezrInterlockedIncrement(&u), 0xFFFFFFFFu);
}

TEST(EzrLoader, LoadsByNameOrGivesNull) {
  EXPECT_EQ(ezrLoadLibrary("surely_not_a_library_here", 0, 0, 0, 0), nullptr);
  void* libc = ezrLoadLibrary("libc.so.6", 0, 0, 0, 0);
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(ezrGetProcAddress(libc, "strlen"), nullptr);
  EXPECT_EQ(ezrGetProcAddress(libc, "no_such_symbol_xyz"), nullptr);
  EXPECT_EQ(ezrFreeLibrary(libc), 0);
  EXPECT_EQ(ezrFreeLibrary(nullptr), -1);
  EXPECT_GT(ezrThreadId(), 0);
}

}  // namespace

// Service threads: self-suspension and resumption by thread id, the
// readable wait and the small helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "launcher.h"
#include "launchio.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

using Clock = std::chrono::steady_clock;

int Load(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

// Waits (bounded) until pred holds.
template <typename Pred>
bool WaitFor(Pred pred, int seconds = 20) {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t NodesInList() {
  size_t n = 0;
  for (SuspendNode* p = gpSTHead; p != nullptr; p = p->pNext) ++n;
  return n;
}

// One thread parked by its own pause request until a resumer lifts it.
struct Parked {
  int request = 1;
  int suspended = 0;
  pthread_t tid{};
  std::atomic<int> result{-1};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      tid = pthread_self();
      result = SuspendThreadForPause(pthread_self(), &suspended, &request);
    });
  }
  void Resume() {
    __atomic_store_n(&request, 0, __ATOMIC_RELEASE);
    EnterCriticalSection(&gmtThreadResume);
    ResumeSuspendedThread(tid, &suspended);
    LeaveCriticalSection(&gmtThreadResume);
  }
};

TEST(SuspendThreads, MoreThanFiftyAtOnceGrowTheListAndAllWake) {
  // Runs in a child so that a lost wake-up shows as a time-out, not a hang.
  vesptest::ChildResult r = vesptest::runChild([] {
    std::vector<Parked> parked(60);
    for (Parked& p : parked) p.Start();
    if (!WaitFor([&] {
          for (Parked& p : parked)
            if (Load(&p.suspended) != 1) return false;
          return true;
        }))
      return 1;
    if (NodesInList() != 100) return 2;  // 50 at start of the first suspension, 50 more
    for (Parked& p : parked) p.Resume();
    for (Parked& p : parked) p.thread.join();
    for (Parked& p : parked)
      if (p.result != 1 || p.suspended != 0) return 3;
    if (gpSTLastU != nullptr || NodesInList() != 100) return 4;  // nodes stay, all free
    return 0;
  });
  EXPECT_TRUE(r.exited && r.code == 0) << "code " << r.code << (r.timedOut ? " (timed out)" : "");
}

TEST(SuspendThreads, ResumeRacingSuspendIsNeverLost) {
  vesptest::ChildResult r = vesptest::runChild([] {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    struct Slot {
      int request = 0;
      int suspended = 0;
      pthread_t tid{};
      std::atomic<int> round{0};
    };
    std::vector<Slot> slots(kThreads);
    std::vector<std::thread> workers;
    std::atomic<bool> failed{false};
    for (Slot& s : slots)
      workers.emplace_back([&s, &failed] {
        s.tid = pthread_self();
        for (int i = 0; i < kRounds; ++i) {
          __atomic_store_n(&s.request, 1, __ATOMIC_RELEASE);
          s.round.store(i + 1);
          if (SuspendThreadForPause(pthread_self(), &s.suspended, &s.request) != 1) failed = true;
        }
      });
    // The resumer lifts each request as soon as it is made, at any point of
    // the suspender's way into its sleep; now and then it also wakes an id
    // that is not suspended.
    std::thread resumer([&] {
      std::vector<int> done(kThreads, 0);
      for (int finished = 0; finished < kThreads;) {
        finished = 0;
        for (int t = 0; t < kThreads; ++t) {
          Slot& s = slots[t];
          if (done[t] == kRounds) {
            ++finished;
            continue;
          }
          if (s.round.load() > done[t] && Load(&s.request) == 1) {
            __atomic_store_n(&s.request, 0, __ATOMIC_RELEASE);
            EnterCriticalSection(&gmtThreadResume);
            ResumeSuspendedThread(s.tid, &s.suspended);
            LeaveCriticalSection(&gmtThreadResume);
            ++done[t];
          }
        }
        if (ResumeThread(pthread_self()) != 1) failed = true;
      }
    });
    for (std::thread& w : workers) w.join();
    resumer.join();
    return failed ? 1 : 0;
  }, 60);
  EXPECT_TRUE(r.exited && r.code == 0) << "code " << r.code << (r.timedOut ? " (timed out: a wake-up was lost)" : "");
}

TEST(SuspendThreads, RefusalsAndResumesOfNobody) {
  pthread_t other{};
  std::thread t([&] { other = pthread_self(); });
  t.join();
  EXPECT_EQ(0, SuspendThread(other));  // only the caller itself
  EXPECT_EQ(1, ResumeThread(other));    // nobody suspended under that id
  EXPECT_EQ(nullptr, gpSTLastU);
  // A pause request already lifted leaves nothing to wait for.
  int request = 0, suspended = 0;
  EXPECT_EQ(1, SuspendThreadForPause(pthread_self(), &suspended, &request));
  EXPECT_EQ(0, suspended);
}

class ReadyToRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, pipe(fds_));
    __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    __atomic_store_n(&gnStopLauncher, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
  }
  int fds_[2];
};

TEST_F(ReadyToRead, DescriptorAboveTheSelectLimitIsServed) {
  rlimit files;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  if (files.rlim_max < 2100) GTEST_SKIP() << "open-file limit too low";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
  int high = dup2(fds_[0], 2000);
  ASSERT_EQ(2000, high);
  ASSERT_EQ(1, write(fds_[1], "x", 1));
  EXPECT_EQ(0, vespReadyToRead(high, 0));
  close(high);
}

TEST_F(ReadyToRead, StopEndsTheWaitOnAnIdleDescriptor) {
  std::thread stop([] { __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE); });
  stop.join();
  EXPECT_EQ(-1, vespReadyToRead(fds_[0], 0));  // after at most one 5-second wait
}

TEST(SmallHelpers, CaseAndTimeComparison) {
  char text[] = "aBz-9";
  EXPECT_STREQ("ABZ-9", stringToUpper(text));
  EXPECT_STREQ("abz-9", stringToLower(text));
  char empty[] = "";
  EXPECT_EQ(nullptr, stringToUpper(empty));
  EXPECT_EQ(nullptr, stringToLower(nullptr));
  EXPECT_EQ(-1, vespCompareFileTime(INT64_MIN, 0));
  EXPECT_EQ(0, vespCompareFileTime(5, 5));
  EXPECT_EQ(1, vespCompareFileTime(INT64_MAX, -1));
}

TEST(SmallHelpers, SetMfdCopiesTheCurrentEntry) {
  DirScanState state;
  memset(&state, 0, sizeof state);
  char name[] = "a.vsl";
  state.pszName = name;
  state.status.st_size = 5000000000LL;  // beyond 32 bits
  state.status.st_mtime = 1700000000;
  MFDRecord record;
  setMFD(&record, &state);
  EXPECT_EQ(name, record.pszName);
  EXPECT_EQ(5000000000LL, record.qwSize);
  EXPECT_EQ(1700000000LL, record.tModified);
}

}  // namespace

// Process critical sections shared by processes with one temporary directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vesptest.h"
#include "vesputil.h"

namespace {

class ProcSection : public vesptest::VespTest {
protected:
  void SetUp() override { strcpy(gszVespTmpDir, env.tmpDir().c_str()); }
  key_t key(int proj) const { return ftok(env.tmpDir().c_str(), proj); }
  // Whether a set for `proj` exists in the system.
  bool exists(int proj) const { return semget(key(proj), 0, 0) != -1; }
  int value(int id, int sem) const { return semctl(id, sem, GETVAL); }
};

TEST_F(ProcSection, ProjectIdsAndZeroAmountRefused) {
  int id = 0;
  EXPECT_EQ(-1, initProcCriticalSection(710, &id));
  EXPECT_EQ(-1, initProcCriticalSection(716, &id));
  EXPECT_EQ(-1, vespSemCreate(IPC_PRIVATE, 1));
  EXPECT_EQ(-1, vespSemCreate(static_cast<key_t>(-1), 1));
  ASSERT_EQ(0, initProcCriticalSection(713, &id));
  EXPECT_EQ(-1, vespSemOp(id, 0));
  // Amounts a semaphore operation cannot carry are refused, not wrapped.
  EXPECT_EQ(-1, vespSemOp(id, 65535));
  EXPECT_EQ(-1, vespSemOp(id, -65535));
  EXPECT_EQ(1, value(id, 0));
  EXPECT_EQ(VESP_SEM_BIGCOUNT - 1, value(id, 1));
  EXPECT_EQ(0, value(id, 2));
  EXPECT_EQ(0, deleteProcCriticalSection(&id));
}

TEST_F(ProcSection, FailedCreateOrCloseGivesTheCreationLockBack) {
  // An initial value beyond what a semaphore holds fails the creation.
  const key_t k = key(714);
  ASSERT_EQ(-1, vespSemCreate(k, 100000));
  int id = semget(k, 3, 0);
  ASSERT_NE(-1, id);
  ASSERT_EQ(0, value(id, 2)); // held, a close would wait for it for ever
  // A close by a process that is not counted in finds the counter too high.
  ASSERT_EQ(0, semctl(id, 1, SETVAL, VESP_SEM_BIGCOUNT));
  EXPECT_EQ(-1, vespSemClose(id));
  EXPECT_EQ(0, value(id, 2));
  EXPECT_EQ(0, vespSemRemove(id));
}

TEST_F(ProcSection, NeverMadeSetIsNotOperatedOn) {
  // Id 0 is a valid set id, so an id of 0 that this process never made or
  // joined must not be taken for one: here another set really has id 0
  // in a fresh namespace, or at least some id; either way it is not touched.
  int joined = 0;
  ASSERT_EQ(0, initProcCriticalSection(711, &joined));
  int never = joined; // same value, but never made through this place
  EXPECT_EQ(-1, enterProcCriticalSection(&never));
  EXPECT_EQ(-1, leaveProcCriticalSection(&never));
  EXPECT_EQ(-1, deleteProcCriticalSection(&never));
  EXPECT_EQ(1, value(joined, 0));
  EXPECT_EQ(-1, enterProcCriticalSection(gpnRezEraSemID));
  // Joining again through the same place does not count the process twice.
  ASSERT_EQ(0, initProcCriticalSection(711, &joined));
  EXPECT_EQ(VESP_SEM_BIGCOUNT - 1, value(joined, 1));
  // A failed lockProcessResource holds neither lock.
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  EXPECT_EQ(-1, lockProcessResource(&m, &never));
  EXPECT_EQ(0, pthread_mutex_trylock(&m));
  pthread_mutex_unlock(&m);
  EXPECT_EQ(0, lockProcessResource(&m, &joined));
  EXPECT_EQ(0, value(joined, 0));
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
  EXPECT_EQ(0, unlockProcessResource(&m, &joined));
  EXPECT_EQ(1, value(joined, 0));
  EXPECT_EQ(0, deleteProcCriticalSection(&joined));
}

TEST_F(ProcSection, TwoProcessesSerialiseOnOneSet) {
  const std::string counter = env.tmpPath("counter");
  ASSERT_TRUE(vesptest::writeFile(counter, "0"));
  constexpr int kRounds = 300;
  auto body = [&] {
    int id = 0;
    if (initProcCriticalSection(712, &id) != 0) return 1;
    for (int i = 0; i < kRounds; ++i) {
      if (enterProcCriticalSection(&id) != 0) return 2;
      int v = std::stoi(vesptest::readFile(counter));
      usleep(i % 50 == 0 ? 200 : 0);
      vesptest::writeFile(counter, std::to_string(v + 1));
      if (leaveProcCriticalSection(&id) != 0) return 3;
    }
    return deleteProcCriticalSection(&id) == 0 ? 0 : 4;
  };
  pid_t a = vesptest::startChild(body), b = vesptest::startChild(body);
  auto ra = vesptest::waitChild(a), rb = vesptest::waitChild(b);
  EXPECT_TRUE(ra.exited && ra.code == 0) << ra.code;
  EXPECT_TRUE(rb.exited && rb.code == 0) << rb.code;
  EXPECT_EQ(std::to_string(2 * kRounds), vesptest::readFile(counter));
  EXPECT_FALSE(exists(712)); // the last one to close removed it
}

TEST_F(ProcSection, KilledHolderReleasesAndJoinerDoesNotReset) {
  int id = 0;
  ASSERT_EQ(0, initProcCriticalSection(712, &id));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t holder = vesptest::startChild([&] {
    close(ready[0]);
    int mine = 0;
    if (initProcCriticalSection(712, &mine) != 0 || enterProcCriticalSection(&mine) != 0)
      return 1;
    (void)!write(ready[1], "x", 1);
    pause();
    return 0;
  });
  close(ready[1]);
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  EXPECT_EQ(0, value(id, 0));
  EXPECT_EQ(VESP_SEM_BIGCOUNT - 2, value(id, 1));
  // A third process joining now must not reset the held lock.
  auto joiner = vesptest::runChild([&] {
    int mine = 0;
    if (initProcCriticalSection(712, &mine) != 0) return 1;
    if (mine != id) return 2;
    if (semctl(mine, 0, GETVAL) != 0) return 3;
    return deleteProcCriticalSection(&mine) == 0 ? 0 : 4;
  });
  EXPECT_TRUE(joiner.exited && joiner.code == 0) << joiner.code;
  ASSERT_EQ(0, kill(holder, SIGKILL));
  auto r = vesptest::waitChild(holder);
  EXPECT_TRUE(r.signaled);
  // The kernel's undo released the lock and the holder's membership.
  EXPECT_EQ(1, value(id, 0));
  EXPECT_EQ(VESP_SEM_BIGCOUNT - 1, value(id, 1));
  EXPECT_EQ(0, enterProcCriticalSection(&id));
  EXPECT_EQ(0, leaveProcCriticalSection(&id));
  EXPECT_EQ(0, deleteProcCriticalSection(&id));
  EXPECT_FALSE(exists(712));
}

TEST_F(ProcSection, OnlyTheLastCloseRemovesTheSet) {
  int id = 0;
  ASSERT_EQ(0, initProcCriticalSection(715, &id));
  auto other = vesptest::runChild([&] {
    int mine = 0;
    if (initProcCriticalSection(715, &mine) != 0) return 1;
    return deleteProcCriticalSection(&mine) == 0 ? 0 : 2;
  });
  EXPECT_TRUE(other.exited && other.code == 0);
  EXPECT_TRUE(exists(715));
  EXPECT_EQ(VESP_SEM_BIGCOUNT - 1, value(id, 1));
  EXPECT_EQ(0, value(id, 2));
  EXPECT_EQ(0, deleteProcCriticalSection(&id));
  EXPECT_FALSE(exists(715));
}

TEST(CriticalSection, NullMeansTheDefaultLock) {
  EXPECT_EQ(0, InitializeCriticalSection(nullptr));
  EXPECT_EQ(0, EnterCriticalSection(nullptr));
  EXPECT_EQ(EBUSY, pthread_mutex_trylock(&localLock));
  EXPECT_EQ(0, LeaveCriticalSection(nullptr));
  EXPECT_EQ(0, pthread_mutex_trylock(&localLock));
  pthread_mutex_unlock(&localLock);
  pthread_mutex_t m;
  EXPECT_EQ(0, InitializeCriticalSection(&m));
  EXPECT_EQ(0, EnterCriticalSection(&m));
  EXPECT_EQ(0, LeaveCriticalSection(&m));
  EXPECT_EQ(0, DeleteCriticalSection(&m));
}

} // namespace

namespace {

TEST_F(ProcSection, IpcSetupJoinsTheDebugSetsWhenDebugIsOn) {
  gnVespDoFileLocks = 0;
  gnVespDoDebug = 0;
  EXPECT_EQ(0, vespIPC_Setup());
  EXPECT_FALSE(exists(712));
  gnVespDoDebug = 1;
  EXPECT_EQ(0, vespIPC_Setup());
  EXPECT_TRUE(exists(712));
  EXPECT_TRUE(exists(715));
  EXPECT_FALSE(exists(711));
  EXPECT_EQ(0, enterProcCriticalSection(gpnDebugSemID));
  EXPECT_EQ(0, leaveProcCriticalSection(gpnDebugSemID));
  EXPECT_EQ(0, deleteProcCriticalSection(gpnDebugSemID));
  EXPECT_EQ(0, deleteProcCriticalSection(gpnRmgrSemID));
}

} // namespace

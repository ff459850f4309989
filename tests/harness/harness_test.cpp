// Proves the shared fixtures: private directories, IPC clean-up, children.
#include "vesptest.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

using vesptest::TempEnv;

TEST(Harness, TempEnvMakesAndRemovesItsDirectoriesAndSemaphores) {
  // The paths and the semaphore id are kept outside the block, because the checks after it need
  // them once env is destroyed.
  std::string root, tmp;
  int sem = -1;
  {
    TempEnv env;
    root = env.root();
    tmp = env.tmpDir();
    ASSERT_STREQ(std::getenv("VRN_TMP_DIR"), env.tmpDir().c_str());
    ASSERT_STREQ(std::getenv("VRN_HOME_DIR"), env.homeDir().c_str());
    struct stat st;
    ASSERT_EQ(::stat(env.homeDir().c_str(), &st), 0);
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_TRUE(vesptest::writeFile(env.tmpPath("f"), "x"));

    // ftok uses only the low 8 bits of the id, so 711 gives the same key as 199 (711 - 512), which
    // lies inside the 0 to 255 range that removeIpc walks.
    key_t key = ::ftok(tmp.c_str(), 711);
    ASSERT_NE(key, -1);
    sem = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(sem, -1);
  }
  EXPECT_FALSE(vesptest::fileExists(root));
  // Cleared so that the error tested below can only come from this semctl call, which has to fail
  // because the set is gone.
  errno = 0;
  EXPECT_EQ(::semctl(sem, 0, GETVAL), -1);
  EXPECT_TRUE(errno == EINVAL || errno == EIDRM);
}

TEST(Harness, ChildExitStatusAndSignalAreSeen) {
  auto exited = vesptest::runChild([] { return 7; });
  EXPECT_TRUE(exited.exited);
  EXPECT_EQ(exited.code, 7);

  auto killed = vesptest::runChild([] {
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_TRUE(killed.signaled);
  EXPECT_EQ(killed.signal, SIGKILL);

  // Nothing wakes the pause here, so the limit of one second must run out and waitChild must kill
  // the child.
  auto hung = vesptest::runChild([] {
    ::pause();
    return 0;
  }, 1);
  EXPECT_TRUE(hung.timedOut);
}

// A child that runs on is forked only from a process without other threads;
// a program is started with exec also beside them.
TEST(Harness, ChildrenOfAThreadedProcessAreProgramsOnly) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // A copy, not a reference: childPids returns the live list, and comparing that with itself later
  // would prove nothing.
  const std::vector<pid_t> before = vesptest::childPids();
  // Both entry points are tried; runChild reaches the thread check through startChild and must let
  // its exception pass.
  for (bool run : {false, true}) {
    try {
      if (run)
        vesptest::runChild([] { return 0; });
      else
        vesptest::startChild([] { return 0; });
      ADD_FAILURE() << "a child was forked beside another thread";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("other threads"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(vesptest::childPids(), before);

  vesptest::ChildResult r;

  r = vesptest::waitChild(vesptest::startProgram({"/bin/sh", "-c", "exit 3"}));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 3);
  r = vesptest::waitChild(vesptest::startProgram({"/nonexistent/program"}));
  EXPECT_EQ(r.code, 127);
  done = true;
  other.join();

  // A thread just joined is no hindrance.
  for (int i = 0; i < 20; ++i) {
    std::thread([] {}).join();
    ASSERT_EQ(vesptest::runChild([] { return 4; }).code, 4);
  }
}

namespace {
// With a 4-byte int aligned to 4, a is followed by 3 padding bytes, b fills 4 to 7, c fills 8 to
// 10, and one tail byte brings the size to 12.
struct Sample {
  char a;
  int b;
  char c[3];
};
} // namespace

TEST(Harness, LayoutTableChecksSizeAndOffsets) {
  VESP_EXPECT_LAYOUT(Sample, 12, {VESP_FIELD(Sample, a, 0), VESP_FIELD(Sample, b, 4),
                                  VESP_FIELD(Sample, c, 8)});
}

TEST(Harness, DirEntriesAreSortedAndHiddenOnesOnRequest) {
  TempEnv env;
  for (const char* name : {"b", ".hidden", "a"}) ASSERT_TRUE(vesptest::writeFile(env.tmpPath(name), ""));
  // The dot sorts before the letters, so the hidden name comes first.
  EXPECT_EQ(vesptest::dirEntries(env.tmpDir()), (std::vector<std::string>{".hidden", "a", "b"}));
  EXPECT_EQ(vesptest::dirEntries(env.tmpDir(), false), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(vesptest::dirEntries(env.tmpPath("missing")).empty());
}

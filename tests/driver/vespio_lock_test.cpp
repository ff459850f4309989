// File cards under the cross-process file-access registry: two processes
// contending for one file card with file locking on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "iorun.h"
#include "launchdouble.h"
#include "vespshm.h"
#include "vesptest.h"
#include "vesputil.h"

using iotest::CardSpec;
using iotest::IoRun;

namespace {

// Joins the registry of the test's temporary directory (in a child).
int joinRegistry() {
  setenv("VRN_FILE_LOCKING", "T", 1);
  unsetenv("VESP_FILE_LOCKING");
  unsetenv("VRN_DEBUG");
  unsetenv("VESP_DEBUG");
  gpidNo = getpid();
  gnUidNo = geteuid();
  if (vespEnvSetup(0) != 0) return 1;
  ghVespShm = fnOpenShmFile("/.vespShm");
  ghVespPid = fnOpenShmFile("/.vespPid");
  if (ghVespShm < 0 || ghVespPid < 0) return 2;
  if (initProcCriticalSection(VESP_SEM_PROJ_SHM, gpnShmSemID) != 0) return 3;
  return openShm() == 0 ? 0 : 4;
}

bool waitForByte(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

class LockedCards : public vesptest::VespTest {};

}  // namespace

TEST_F(LockedCards, AReaderWaitsForTheWriterOfACardFile) {
  const std::string file = env.tmpPath("card.txt");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);

  // The writer creates the missing output under an exclusive grant, holds it
  // until the reader has been refused once, then lets go after a second.
  pid_t writer = vesptest::startChild([&] {
    close(ready[0]);
    close(done[1]);
    if (int rc = joinRegistry()) return 10 + rc;
    IoRun r;
    r.cards({CardSpec(0, false)});
    int32_t h = vespOpen(r.ctx, file.c_str(), IOKIND_FILE, IOFLAG_RDWR);
    if (h != 2) return 20;
    if (vespWrite(r.ctx, h, "written", 7) != 7) return 21;
    if (write(ready[1], "r", 1) != 1) return 22;
    if (!waitForByte(done[0])) return 23;
    sleep(1);
    if (vespClose(r.ctx, h, 0) != 0) return 24;
    return closeShm(1) == 0 ? 0 : 25;
  });
  close(ready[1]);
  close(done[0]);

  vesptest::ChildResult reader = vesptest::runChild([&] {
    if (int rc = joinRegistry()) return 10 + rc;
    if (!waitForByte(ready[0])) return 20;
    launchdouble::Reset();
    IoRun r;
    r.cards({CardSpec(0, true), CardSpec(0, true, "", 3, 1)});
    // Kind 1 and "/dev/null" take no grant: the writer does not stop them.
    int32_t plain = vespOpen(r.ctx, file.c_str(), IOKIND_NOGRANT, 0);
    int32_t null = vespOpen(r.ctx, "/dev/null", IOKIND_PLAIN, IOFLAG_RDWR);
    if (plain != 2 || null != 3) return 29;
    vespClose(r.ctx, plain, 0);
    vespClose(r.ctx, null, 0);
    // No retry: refused at once; the entry is counted, no card status is set.
    if (vespOpen(r.ctx, file.c_str(), IOKIND_FILE, 0) != -1) return 30;
    if (r.ctx->wHandleCount != 4 || r.ctx->pHandles[3].wCardStatus != 0) return 31;
    if (r.ctx->wNextCardIndex != 0) return 32;
    if (write(done[1], "d", 1) != 1) return 33;
    // Three retries a second apart: granted once the writer has closed.
    int32_t h = vespOpen(r.ctx, file.c_str(), IOKIND_FILE, 0);
    if (h != 5) return 34;
    char buf[16] = {};
    if (vespRead(r.ctx, h, buf, sizeof buf) != 7 || std::string(buf) != "written") return 35;
    if (vespClose(r.ctx, h, 0) != 0) return 36;
    // The waits were reported to the launcher's status: 1 before, -1 after.
    auto stats = launchdouble::CallsOf("DoStat");
    if (stats.size() != 4) return 40 + static_cast<int>(stats.size());
    if (stats[0].a != 6 || stats[0].b != 1 || stats[1].b != UINT32_MAX) return 37;
    if (stats[2].b != 1 || stats[3].b != UINT32_MAX) return 38;
    return closeShm(1) == 0 ? 0 : 39;
  });
  close(ready[0]);
  close(done[1]);
  vesptest::ChildResult w = vesptest::waitChild(writer);
  EXPECT_TRUE(reader.exited);
  EXPECT_EQ(reader.code, 0);
  EXPECT_TRUE(w.exited);
  EXPECT_EQ(w.code, 0);
}

// A reader that joined before the writer was killed gets the card at its
// first try: the refusal finds the writer gone and drops its grant.
TEST_F(LockedCards, AReaderGetsTheCardOfAWriterKilledWithSigkill) {
  const std::string file = env.tmpPath("card.txt");
  int ready[2], joined[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(joined), 0);
  pid_t writer = vesptest::startChild([&] {
    if (int rc = joinRegistry()) return 10 + rc;
    IoRun r;
    r.cards({CardSpec(0, false)});
    if (vespOpen(r.ctx, file.c_str(), IOKIND_FILE, IOFLAG_RDWR) != 2) return 20;
    if (write(ready[1], "r", 1) != 1) return 21;
    sleep(60);
    return 0;
  });
  ASSERT_TRUE(waitForByte(ready[0]));
  pid_t reader = vesptest::startChild([&] {
    if (int rc = joinRegistry()) return 10 + rc;
    if (write(joined[1], "j", 1) != 1) return 20;
    if (!waitForByte(ready[0])) return 21;  // the writer is gone now
    launchdouble::Reset();
    IoRun r;
    r.cards({CardSpec(0, true, "", 6, 1)});
    if (vespOpen(r.ctx, file.c_str(), IOKIND_FILE, 0) != 2) return 22;
    // Granted without waiting: no wait was reported.
    if (!launchdouble::CallsOf("DoStat").empty()) return 23;
    return closeShm(1) == 0 ? 0 : 24;
  });
  ASSERT_TRUE(waitForByte(joined[0]));
  kill(writer, SIGKILL);
  vesptest::ChildResult w = vesptest::waitChild(writer);
  ASSERT_EQ(write(ready[1], "r", 1), 1);
  vesptest::ChildResult r = vesptest::waitChild(reader);
  EXPECT_TRUE(w.signaled);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  for (int fd : {ready[0], ready[1], joined[0], joined[1]}) close(fd);
}

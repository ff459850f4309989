// File-access grants between processes that share one registry.
#include "shm_agent.h"

using namespace shmtest;
using vesptest::readFile;

namespace {

// Both agents join before each test, and the last of them to leave must put `.vespShm` back to its
// empty record. A test that joins a further agent therefore has to make it leave before TearDown.
class Grants : public vesptest::VespTest {
protected:
  void SetUp() override {
    registryEnvironment();
    ASSERT_EQ(a.join(), 0);
    ASSERT_EQ(b.join(), 0);
    id = a.shmId();
  }
  void TearDown() override {
    // Set by a test in which a has already left, so that a is not closed twice.
    if (!aLeft) {
      EXPECT_EQ(a.call(kClose, 1).rc, 0);
    }
    EXPECT_EQ(b.call(kClose, 1).rc, 0);
    EXPECT_EQ(readFile(env.tmpPath(".vespShm")), kEmptyShm);
  }
  // Entries come back in table order, so the caller can tell who was granted first. Only the inode
  // is compared, which is enough for files in one temporary directory.
  std::vector<FileAccessEntry> entriesOf(const std::string& path) {
    std::vector<FileAccessEntry> out;
    for (const FileAccessEntry& e : snapshot(id).files)
      if (e.inode == inodeOf(path))
        out.push_back(e);
    return out;
  }
  Agent a, b;
  int id = -1;
  bool aLeft = false;
};

} // namespace

TEST_F(Grants, TwoProcessesShareReadersAndExcludeWriters) {
  struct Case {
    int first, second; // a asks first, then b
    int secondStatus;
    size_t entries;
  } cases[] = {
      {FAC_SHARED, FAC_SHARED, FAC_GRANTED, 2},
      {FAC_SHARED, FAC_EXCLUSIVE, FAC_IN_USE, 1},
      {FAC_EXCLUSIVE, FAC_SHARED, FAC_IN_USE, 1},
      {FAC_EXCLUSIVE, FAC_EXCLUSIVE, FAC_IN_USE, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new file for each case keeps a failed case from leaving holds that would disturb the next.
    const std::string file = env.tmpPath("card" + std::to_string(n++));
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
    EXPECT_EQ(a.fac(file, c.first), FAC_GRANTED);
    EXPECT_EQ(b.fac(file, c.second), c.secondStatus);
    auto entries = entriesOf(file);
    // A refused request adds no entry: shared then exclusive leaves only a's, while shared twice
    // gives one entry per process.
    ASSERT_EQ(entries.size(), c.entries);
    EXPECT_EQ(entries[0].pid, static_cast<uint32_t>(a.pid()));
    EXPECT_EQ(entries[0].mode, c.first);
    // The count covers shared holds only, so an exclusive entry carries 0.
    EXPECT_EQ(entries[0].shareCount, c.first == FAC_SHARED ? 1 : 0);
    if (c.entries == 2) {
      EXPECT_EQ(entries[1].pid, static_cast<uint32_t>(b.pid()));
      EXPECT_EQ(entries[1].shareCount, 1);
      // b's own hold has to go first, or the file would still have an entry after a's release.
      EXPECT_EQ(b.fac(file, FAC_RELEASE), FAC_RELEASED);
    }
    // Once a lets go, b gets what it asked for.
    EXPECT_EQ(a.fac(file, FAC_RELEASE), FAC_RELEASED);
    EXPECT_TRUE(entriesOf(file).empty());
    EXPECT_EQ(b.fac(file, c.second), FAC_GRANTED);
    EXPECT_EQ(b.fac(file, FAC_RELEASE), FAC_RELEASED);
  }
  EXPECT_EQ(snapshot(id).fileCount, 0);
}

TEST_F(Grants, OneProcessAskingTwiceCountsItsSharedHolds) {
  const std::string file = env.tmpPath("card");
  EXPECT_EQ(a.fac(file, FAC_SHARED), FAC_GRANTED);
  EXPECT_EQ(a.fac(file, FAC_SHARED), FAC_GRANTED);
  auto entries = entriesOf(file);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].shareCount, 2);
  // Exclusive access is refused against the process's own hold too.
  EXPECT_EQ(a.fac(file, FAC_EXCLUSIVE), FAC_IN_USE);
  // Each release gives back one shared hold: the count goes from 2 to 1, and the entry disappears
  // only with the second release.
  EXPECT_EQ(a.fac(file, FAC_RELEASE), FAC_RELEASED);
  entries = entriesOf(file);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].shareCount, 1);
  EXPECT_EQ(a.fac(file, FAC_RELEASE), FAC_RELEASED);
  EXPECT_TRUE(entriesOf(file).empty());
  // A release without a hold succeeds with FAC_GRANTED and changes nothing.
  EXPECT_EQ(a.fac(file, FAC_RELEASE), FAC_GRANTED);
  EXPECT_EQ(snapshot(id).fileCount, 0);
}

TEST_F(Grants, AFileIsKnownByDeviceAndInodeNotByName) {
  const std::string file = env.tmpPath("card"), link = env.tmpPath("card.link");
  EXPECT_EQ(a.fac(file, FAC_EXCLUSIVE), FAC_GRANTED);
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  // The hard link is a second name for the same inode, so b meets a's exclusive hold although the
  // paths differ.
  EXPECT_EQ(b.fac(link, FAC_SHARED), FAC_IN_USE);
  auto entries = entriesOf(file);
  ASSERT_EQ(entries.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(entries[0].device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(entries[0].mode, FAC_EXCLUSIVE);
  EXPECT_EQ(a.fac(file, FAC_RELEASE), FAC_RELEASED);
  EXPECT_EQ(b.fac(link, FAC_SHARED), FAC_GRANTED);
  EXPECT_EQ(b.fac(link, FAC_RELEASE), FAC_RELEASED);
}

TEST_F(Grants, RemovalMovesTheLastEntryIntoTheGap) {
  const std::string f1 = env.tmpPath("one"), f2 = env.tmpPath("two"), f3 = env.tmpPath("three");
  EXPECT_EQ(a.fac(f1, FAC_SHARED), FAC_GRANTED);
  EXPECT_EQ(b.fac(f2, FAC_EXCLUSIVE), FAC_GRANTED);
  EXPECT_EQ(a.fac(f3, FAC_SHARED), FAC_GRANTED);
  EXPECT_EQ(a.fac(f1, FAC_RELEASE), FAC_RELEASED);
  // The table was f1, f2, f3. Releasing f1 frees index 0 and f3, the last entry, moves there,
  // giving f3, f2. Table order is therefore not grant order once something has been removed.
  Snapshot s = snapshot(id);
  ASSERT_EQ(s.fileCount, 2);
  EXPECT_EQ(s.files[0].inode, inodeOf(f3));
  EXPECT_EQ(s.files[1].inode, inodeOf(f2));
  // A leaving process's remaining holds go with it.
  EXPECT_EQ(a.call(kClose, 1).rc, 0);
  aLeft = true;
  s = snapshot(id);
  ASSERT_EQ(s.fileCount, 1);
  // Dropping a's hold on f3 at index 0 moves b's entry for f2 down into its place.
  EXPECT_EQ(s.files[0].pid, static_cast<uint32_t>(b.pid()));
  EXPECT_EQ(b.fac(f2, FAC_RELEASE), FAC_RELEASED);
}

TEST_F(Grants, BadRequestsFailWithoutChangingTheTable) {
  const std::string file = env.tmpPath("card");
  EXPECT_EQ(a.fac(file, FAC_SHARED), FAC_GRANTED);
  // Modes 0 and 4 are both refused, and the shared hold granted above must survive with its count
  // still 1.
  EXPECT_EQ(a.call(kFac, 0, file).rc, -1);
  EXPECT_EQ(a.call(kFac, 4, file).rc, -1);
  // A process that never joined has no segment to follow.
  Agent outsider;
  ASSERT_EQ(outsider.call(kSetup).rc, 0);
  EXPECT_EQ(outsider.call(kFac, FAC_SHARED, file).rc, -1);
  auto entries = entriesOf(file);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].shareCount, 1);
  // The first byte marks a change in progress. A failed request must leave it at 'N', because a
  // joiner that finds 'Y' retires the segment.
  EXPECT_EQ(readFile(env.tmpPath(".vespShm"))[0], 'N');
  EXPECT_EQ(a.fac(file, FAC_RELEASE), FAC_RELEASED);
}

TEST_F(Grants, ConcurrentRequestsKeepTheTableConsistent) {
  const std::string file = env.tmpPath("card");
  Agent c;
  ASSERT_EQ(c.join(), 0);
  // All three requests are sent before any reply is read, so the loops can overlap; waiting for
  // each reply in turn would run them one after another.
  a.send(kFacLoop, 300, "X" + file);
  b.send(kFacLoop, 300, "S" + file);
  c.send(kFacLoop, 300, "S" + file);
  Reply ra = a.receive(), rb = b.receive(), rc = c.receive();
  EXPECT_EQ(ra.rc, 0);
  EXPECT_EQ(rb.rc, 0);
  EXPECT_EQ(rc.rc, 0);
  EXPECT_GT(ra.value + rb.value + rc.value, 0);
  // No entry may remain once the loops end, whichever way their requests interleaved.
  EXPECT_EQ(snapshot(id).fileCount, 0);
  EXPECT_EQ(readFile(env.tmpPath(".vespShm"))[0], 'N');
  // TearDown closes only a and b, so c has to leave here for b to be the last one out.
  EXPECT_EQ(c.call(kClose, 1).rc, 0);
}

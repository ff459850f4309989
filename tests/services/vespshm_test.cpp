// The file-access registry: segment format, bookkeeping files, joining and
// leaving, growth, and recovery from dead, damaged and abandoned registries.
#include "shm_agent.h"

#include <sys/wait.h>

using namespace shmtest;
using vesptest::readFile;
using vesptest::writeFile;

namespace {

class Registry : public vesptest::VespTest {
protected:
  void SetUp() override { registryEnvironment(); }
  std::string shmText() { return readFile(env.tmpPath(".vespShm")); }
  std::string pidText() { return readFile(env.tmpPath(".vespPid")); }
  std::string oldShmText() { return readFile(env.tmpPath(".vespOldShm")); }
  int uid() const { return static_cast<int>(::geteuid()); }
};

// An id that names no segment: made and removed again.
int goneSegmentId() {
  int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ::shmctl(id, IPC_RMID, nullptr);
  return id;
}

// A pid that names no process: a child that already ended.
pid_t deadPid() {
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Removed: gone, or marked for removal while a process that left still has
// it mapped (a leaving process stays attached until it ends).
bool removed(int id) {
  Snapshot s = snapshot(id);
  return !s.exists || s.destroyed;
}

bool live(int id) {
  Snapshot s = snapshot(id);
  return s.exists && !s.destroyed;
}

} // namespace

TEST(RegistryLayout, RecordsAndEntriesHaveTheirSizes) {
  VESP_EXPECT_LAYOUT(FileAccessEntry, 32,
                     {VESP_FIELD(FileAccessEntry, pid, 0), VESP_FIELD(FileAccessEntry, device, 8),
                      VESP_FIELD(FileAccessEntry, inode, 16),
                      VESP_FIELD(FileAccessEntry, shareCount, 24),
                      VESP_FIELD(FileAccessEntry, mode, 28)});
  VESP_EXPECT_LAYOUT(FileAccessRegistry, 24,
                     {VESP_FIELD(FileAccessRegistry, pidCapacity, 16),
                      VESP_FIELD(FileAccessRegistry, pidCount, 20)});
  VESP_EXPECT_LAYOUT(ShmIdRecord, 30,
                     {VESP_FIELD(ShmIdRecord, kind, 3), VESP_FIELD(ShmIdRecord, uid, 6),
                      VESP_FIELD(ShmIdRecord, sep3, 17), VESP_FIELD(ShmIdRecord, shmId, 18),
                      VESP_FIELD(ShmIdRecord, newline, 29)});
  VESP_EXPECT_LAYOUT(PidRecord, 24,
                     {VESP_FIELD(PidRecord, sep, 11), VESP_FIELD(PidRecord, pid, 12),
                      VESP_FIELD(PidRecord, newline, 23)});
}

TEST(RegistryRecords, FieldsThatFillTheirWidthKeepTheSeparators) {
  struct Case {
    char inUse;
    int kind, uid, id;
  } cases[] = {
      {'N', 0, -1, -1},
      {'Y', 2, 1000, 0},
      {'N', 1, -2147483647 - 1, -2147483647 - 1}, // 11 characters each
      {'N', 0, 2147483647, 32769},
  };
  for (const Case& c : cases) {
    ShmIdRecord record;
    vespFormatShmIdRecord(&record, c.inUse, c.kind, c.uid, c.id);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&record), 30),
              shmRecord(c.inUse, c.kind, c.uid, c.id));
    ShmIdInfo info{};
    ASSERT_EQ(vespParseShmIdRecord(&record, &info), 1);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.uid, c.uid);
    EXPECT_EQ(info.shmId, c.id);

    PidRecord pr;
    vespFormatPidRecord(&pr, c.uid, c.id);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&pr), 24), pidRecord(c.uid, c.id));
    int u = 0, p = 0;
    ASSERT_EQ(vespParsePidRecord(&pr, &u, &p), 1);
    EXPECT_EQ(u, c.uid);
    EXPECT_EQ(p, c.id);
  }
  // A field of eleven digits beyond the range of its value is refused.
  ShmIdRecord bad;
  vespFormatShmIdRecord(&bad, 'N', 0, 0, 0);
  std::memcpy(bad.shmId, "99999999999", 11);
  ShmIdInfo info{};
  EXPECT_EQ(vespParseShmIdRecord(&bad, &info), 0);
}

TEST(RegistryTables, RemovingOnePidsEntriesMovesTheLastIntoTheGap) {
  const uint32_t A = 11, B = 22, C = 33;
  FileAccessEntry entries[4] = {};
  entries[0].pid = A;
  entries[0].inode = 1;
  entries[1].pid = A;
  entries[1].inode = 2;
  entries[2].pid = B;
  entries[2].inode = 3;
  entries[3].pid = C;
  entries[3].inode = 4;
  int32_t count = 4;
  int removed = -1;
  removeShmFilesForOldPID(entries, &count, A, &removed);
  EXPECT_EQ(removed, 2);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(entries[0].pid, C);
  EXPECT_EQ(entries[1].pid, B);
  const FileAccessEntry zero{};
  EXPECT_EQ(std::memcmp(&entries[2], &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&entries[3], &zero, sizeof zero), 0);

  // The own pid leaves the pid list the same way, first occurrence only.
  gpidNo = 7;
  uint32_t pids[4] = {5, 7, 9, 7};
  int32_t pidCount = 4;
  int ignored = 1;
  vespCleanShmPIDList(pids, &pidCount, &ignored);
  EXPECT_EQ(pidCount, 3);
  EXPECT_EQ(pids[1], 7u);
  EXPECT_EQ(pids[3], 0u);
  EXPECT_EQ(ignored, 0);
}

TEST_F(Registry, PidFileAddsAndRemovesTheOwnRecord) {
  gnUidNo = 500;
  gpidNo = 42;
  const std::string own = pidRecord(500, 42);
  const std::string r1 = pidRecord(500, 1), r3 = pidRecord(501, 3);
  struct Case {
    const char* what;
    std::string before;
    int mode;
    int result;
    std::string after;
  } cases[] = {
      {"add to an empty file", "", 1, 1, own},
      {"add over the empty record", kEmptyPid, 1, 1, own},
      {"add after one record", r1, 1, 1, r1 + own},
      {"add after two records", r1 + r3, 1, 1, r1 + r3 + own},
      {"remove the only record", own, 2, 1, kEmptyPid},
      {"remove the last of three", r1 + r3 + own, 2, 1, r1 + r3},
      {"remove the first of three", own + r1 + r3, 2, 1, r3 + r1},
      {"remove the middle of three", r1 + own + r3, 2, 1, r1 + r3},
      {"remove from a file of size zero", "", 2, 0, kEmptyPid},
      {"remove a record that is not there", r1 + r3, 2, 0, r1 + r3},
  };
  const std::string path = env.tmpPath("pidfile");
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(path, c.before));
    ghVespPid = ::open(path.c_str(), O_RDWR);
    EXPECT_EQ(vespPidFileIO(c.mode), c.result) << c.what;
    ::close(ghVespPid);
    ghVespPid = -1;
    EXPECT_EQ(readFile(path), c.after) << c.what;
  }
}

TEST_F(Registry, StaleSlotsReuseTheFirstFreeSlotOrAppend) {
  struct Case {
    std::vector<int> ids;
    int slot;
  } cases[] = {{{7, -1, 9}, 1}, {{7}, 1}, {{}, 0}, {{-1}, 0}, {{3, 4}, 2}};
  const std::string path = env.tmpPath(".vespOldShm");
  for (const Case& c : cases) {
    std::string text;
    for (int id : c.ids)
      text += shmRecord('N', id == -1 ? 0 : 1, id == -1 ? -1 : 500, id);
    ASSERT_TRUE(writeFile(path, text));
    int fd = ::open(path.c_str(), O_RDWR);
    int slot = -1;
    EXPECT_EQ(vespNewSlotOldShm(fd, &slot), 1);
    EXPECT_EQ(slot, c.slot) << text.size() / 30 << " slots";
    ::close(fd);
  }
  // Saving writes the slot at 30 x slot and nothing else.
  ASSERT_EQ(vespGetEnvTmpDir("VRN_TMP_DIR", gszVespTmpDir), 0);
  ASSERT_TRUE(writeFile(path, shmRecord('N', 1, 500, 7) + kEmptyShm + shmRecord('N', 2, 500, 9)));
  ShmIdInfo stale{2, 501, 12};
  EXPECT_EQ(vespSaveStaleInfo(&stale), 1);
  EXPECT_EQ(readFile(path),
            shmRecord('N', 1, 500, 7) + shmRecord('N', 2, 501, 12) + shmRecord('N', 2, 500, 9));
}

TEST_F(Registry, FirstJoinerCreatesTheSegmentAndBothFiles) {
  Agent a;
  ASSERT_EQ(a.join(), 0);
  const std::string shm = shmText();
  const int id = recordId(shm);
  EXPECT_EQ(shm, shmRecord('N', 0, uid(), id));
  EXPECT_EQ(a.shmId(), id);
  EXPECT_EQ(pidText(), pidRecord(uid(), a.pid()));

  Snapshot s = snapshot(id);
  ASSERT_TRUE(s.exists);
  ASSERT_EQ(s.bytes.size(), 17456u);
  std::vector<char> expected(17456, 0);
  std::memcpy(expected.data(), "SHM_GUARD_ZONE_", 16);
  int32_t words[2] = {256, 1};
  std::memcpy(expected.data() + 16, words, 8);
  uint32_t pid = static_cast<uint32_t>(a.pid());
  std::memcpy(expected.data() + 24, &pid, 4);
  int32_t fileWords[2] = {512, 0};
  std::memcpy(expected.data() + 24 + 1024, fileWords, 8);
  std::memcpy(expected.data() + 17440, "SHM_GUARD_ZONE_", 16);
  EXPECT_TRUE(s.bytes == expected) << "segment differs from a new registry";
  struct shmid_ds ds;
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);

  // A second process joins the same segment; joining again changes nothing.
  Agent b;
  ASSERT_EQ(b.join(), 0);
  EXPECT_EQ(b.shmId(), id);
  EXPECT_EQ(b.call(kOpen).rc, 0);
  s = snapshot(id);
  EXPECT_EQ(s.pids, (std::vector<uint32_t>{pid, static_cast<uint32_t>(b.pid())}));
  EXPECT_EQ(pidText(), pidRecord(uid(), a.pid()) + pidRecord(uid(), b.pid()));
  EXPECT_EQ(shmText(), shmRecord('N', 0, uid(), id));

  // Leaving: the first leaver is taken off both lists...
  EXPECT_EQ(a.call(kClose, 1).rc, 0);
  s = snapshot(id);
  EXPECT_EQ(s.pids, (std::vector<uint32_t>{static_cast<uint32_t>(b.pid())}));
  EXPECT_EQ(pidText(), pidRecord(uid(), b.pid()));
  // ...and the last one removes the segment and empties both files.
  EXPECT_EQ(b.call(kClose, 1).rc, 0);
  EXPECT_TRUE(removed(id));
  EXPECT_EQ(shmText(), kEmptyShm);
  EXPECT_EQ(pidText(), kEmptyPid);
  EXPECT_EQ(b.shmId(), -1);
}

// A process that joined before its holder was killed gets the file with
// its next request: the refusal finds the holder gone and drops it (its pid
// and all its entries) then and there; a live holder still refuses.
TEST_F(Registry, AHolderKilledWithSigkillIsPrunedByTheNextRefusedRequest) {
  const std::string file = env.tmpPath("card.txt");
  Agent a, b;
  ASSERT_EQ(a.join(), 0);
  ASSERT_EQ(b.join(), 0);
  ASSERT_EQ(a.fac(file, FAC_EXCLUSIVE), FAC_GRANTED);
  ASSERT_EQ(a.fac(env.tmpPath("other.txt"), FAC_SHARED), FAC_GRANTED);
  EXPECT_EQ(b.fac(file, FAC_SHARED), FAC_IN_USE);
  const int id = b.shmId();
  const auto deadA = static_cast<uint32_t>(a.pid());
  a.kill9();
  EXPECT_EQ(b.fac(file, FAC_SHARED), FAC_GRANTED);
  Snapshot s = snapshot(id);
  EXPECT_EQ(s.pids, (std::vector<uint32_t>{static_cast<uint32_t>(b.pid())}));
  ASSERT_EQ(s.fileCount, 1);
  EXPECT_EQ(s.files[0].pid, static_cast<uint32_t>(b.pid()));
  Agent c;
  ASSERT_EQ(c.join(), 0);
  EXPECT_EQ(c.fac(file, FAC_EXCLUSIVE), FAC_IN_USE);
  s = snapshot(id);
  EXPECT_EQ(s.pids, (std::vector<uint32_t>{static_cast<uint32_t>(b.pid()),
                                           static_cast<uint32_t>(c.pid())}));
  EXPECT_EQ(s.fileCount, 1);
  // The dead process's record stays in ".vespPid" until the files are reset.
  EXPECT_NE(pidText().find(pidRecord(uid(), static_cast<int>(deadA))), std::string::npos);
  EXPECT_EQ(b.call(kClose, 1).rc, 0);
  EXPECT_EQ(c.call(kClose, 1).rc, 0);
  EXPECT_TRUE(removed(id));
  EXPECT_EQ(pidText(), kEmptyPid);
}

TEST_F(Registry, The513thHoldGrowsTheFileTableAndTheOthersFollow) {
  Agent a, b;
  ASSERT_EQ(a.join(), 0);
  ASSERT_EQ(b.join(), 0);
  const int oldId = a.shmId();
  const std::string pidsBefore = pidText();
  Reply r = a.call(kFacMany, 512, env.tmpPath("f"));
  ASSERT_EQ(r.rc, 0) << "after " << r.value << " grants";
  EXPECT_EQ(snapshot(oldId).fileCount, 512);
  EXPECT_EQ(a.shmId(), oldId);

  const std::string file = env.tmpPath("the513th");
  ASSERT_EQ(a.fac(file, FAC_EXCLUSIVE), FAC_GRANTED);
  const int newId = recordId(shmText());
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(shmText(), shmRecord('N', 0, uid(), newId));
  EXPECT_EQ(a.shmId(), newId);
  Snapshot s = snapshot(newId);
  ASSERT_EQ(s.bytes.size(), 33840u);
  EXPECT_TRUE(s.guardsOk);
  EXPECT_EQ(s.pidCapacity, 256);
  EXPECT_EQ(s.pidCount, 2);
  EXPECT_EQ(s.fileCapacity, 1024);
  ASSERT_EQ(s.fileCount, 513);
  EXPECT_EQ(s.files[512].inode, inodeOf(file));
  EXPECT_EQ(s.files[512].mode, FAC_EXCLUSIVE);
  EXPECT_EQ(s.files[512].shareCount, 0);

  // The old segment is still used by b: kept in a kind-1 slot with a copy of
  // the pid list.
  EXPECT_TRUE(live(oldId));
  EXPECT_EQ(oldShmText(), shmRecord('N', 1, uid(), oldId));
  EXPECT_EQ(readFile(env.tmpPath(".vespPid0")), pidsBefore);
  for (const char* name : {".vespOldShm", ".vespPid0"}) {
    struct stat st;
    ASSERT_EQ(::stat(env.tmpPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << name;
  }

  // b's next grant call attaches the new segment and sees a's holds.
  EXPECT_EQ(b.fac(file, FAC_SHARED), FAC_IN_USE);
  EXPECT_EQ(b.shmId(), newId);
  EXPECT_EQ(b.call(kClose, 0).rc, 0);

  // Both leave; the replaced segment outlives them until the next join of
  // their uid finds every process of its copy gone.
  EXPECT_EQ(a.call(kClose, 1).rc, 0);
  EXPECT_EQ(b.call(kClose, 1).rc, 0);
  EXPECT_TRUE(removed(newId));
  EXPECT_TRUE(live(oldId));
  a.stop();
  b.stop();
  Agent c;
  ASSERT_EQ(c.join(), 0);
  EXPECT_TRUE(removed(oldId));
  EXPECT_EQ(oldShmText(), kEmptyShm);
  EXPECT_EQ(readFile(env.tmpPath(".vespPid0")), kEmptyPid);
  EXPECT_EQ(c.call(kClose, 1).rc, 0);
  EXPECT_EQ(shmText(), kEmptyShm);
}

TEST_F(Registry, The257thPidGrowsThePidListAndAVerificationFollows) {
  Agent a;
  ASSERT_EQ(a.join(), 0);
  const int oldId = a.shmId();
  {
    // Fill the pid list with a live process (this one) up to its capacity.
    void* p = attachRw(oldId);
    ASSERT_NE(p, nullptr);
    auto* head = static_cast<FileAccessRegistry*>(p);
    auto* pids = reinterpret_cast<uint32_t*>(static_cast<char*>(p) + 24);
    for (int i = 1; i < 256; ++i)
      pids[i] = static_cast<uint32_t>(::getpid());
    head->pidCount = 256;
    ::shmdt(p);
  }
  Agent b;
  ASSERT_EQ(b.join(), 0);
  const int newId = recordId(shmText());
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(b.shmId(), newId);
  Snapshot s = snapshot(newId);
  ASSERT_EQ(s.bytes.size(), 18480u);
  EXPECT_TRUE(s.guardsOk);
  EXPECT_EQ(s.pidCapacity, 512);
  ASSERT_EQ(s.pidCount, 257);
  EXPECT_EQ(s.pids[0], static_cast<uint32_t>(a.pid()));
  EXPECT_EQ(s.pids[256], static_cast<uint32_t>(b.pid()));
  EXPECT_EQ(s.fileCapacity, 512);
  EXPECT_EQ(oldShmText(), shmRecord('N', 1, uid(), oldId));

  EXPECT_EQ(readFile(env.tmpPath(".vespPid0")), pidRecord(uid(), a.pid()));

  // a moves over at its next verification: it detaches the old segment,
  // removes it (nobody else listed in the slot's copy lives), frees the slot
  // and attaches the new one.
  EXPECT_EQ(a.call(kClose, 0).rc, 0);
  EXPECT_EQ(a.shmId(), newId);
  EXPECT_TRUE(removed(oldId));
  EXPECT_EQ(oldShmText(), kEmptyShm);
  EXPECT_EQ(readFile(env.tmpPath(".vespPid0")), kEmptyPid);
  EXPECT_EQ(a.fac(env.tmpPath("x"), FAC_EXCLUSIVE), FAC_GRANTED);
  EXPECT_EQ(snapshot(newId).fileCount, 1);
}

TEST_F(Registry, ADamagedGuardFailsGrantsAndTheNextJoinerStartsAfresh) {
  Agent a;
  ASSERT_EQ(a.join(), 0);
  const int oldId = a.shmId();
  const std::string pidsBefore = pidText();
  {
    void* p = attachRw(oldId);
    ASSERT_NE(p, nullptr);
    static_cast<char*>(p)[17440 + 3] = 'X';
    ::shmdt(p);
  }
  Reply r = a.call(kFac, FAC_SHARED, env.tmpPath("card"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(shmText(), shmRecord('N', 0, uid(), oldId)) << "in-use byte cleared again";

  Agent b;
  ASSERT_EQ(b.join(), 0);
  const int newId = recordId(shmText());
  EXPECT_NE(newId, oldId);
  EXPECT_TRUE(snapshot(newId).guardsOk);
  EXPECT_EQ(pidText(), pidRecord(uid(), b.pid()));
  // a lives, so the damaged segment is kept as invalid with its pid list.
  EXPECT_EQ(oldShmText(), shmRecord('N', 2, uid(), oldId));
  EXPECT_EQ(readFile(env.tmpPath(".vespPid0")), pidsBefore);

  // a's verification finds its segment retired as invalid: 156, and it is
  // no longer attached; as nobody else listed lives, the segment goes.
  EXPECT_EQ(a.call(kClose, 0).rc, 156);
  EXPECT_EQ(a.shmId(), -1);
  EXPECT_TRUE(removed(oldId));
  EXPECT_EQ(oldShmText(), kEmptyShm);
  // b's registry is untouched.
  EXPECT_EQ(shmText(), shmRecord('N', 0, uid(), newId));
  EXPECT_EQ(pidText(), pidRecord(uid(), b.pid()));
  // A fresh join puts a on the new registry.
  EXPECT_EQ(a.call(kOpen).rc, 0);
  EXPECT_EQ(a.shmId(), newId);
  EXPECT_EQ(snapshot(newId).pidCount, 2);
}

TEST_F(Registry, AnInUseByteLeftSetRetiresTheSegment) {
  Agent a, a2;
  ASSERT_EQ(a.join(), 0);
  ASSERT_EQ(a2.join(), 0);
  const int oldId = a.shmId();
  const std::string pidsBefore = pidText();
  std::string shm = shmText();
  shm[0] = 'Y'; // a holder died in the middle of a change
  ASSERT_TRUE(writeFile(env.tmpPath(".vespShm"), shm));

  Agent b;
  ASSERT_EQ(b.join(), 0);
  const int newId = recordId(shmText());
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(shmText(), shmRecord('N', 0, uid(), newId));
  EXPECT_EQ(pidText(), pidRecord(uid(), b.pid()));
  EXPECT_EQ(oldShmText(), shmRecord('N', 2, uid(), oldId));
  EXPECT_EQ(readFile(env.tmpPath(".vespPid0")), pidsBefore);
  EXPECT_TRUE(live(oldId));

  // a follows the new segment at its next grant call.
  const std::string file = env.tmpPath("card");
  EXPECT_EQ(b.fac(file, FAC_EXCLUSIVE), FAC_GRANTED);
  EXPECT_EQ(a.fac(file, FAC_SHARED), FAC_IN_USE);
  EXPECT_EQ(a.shmId(), newId);
  // a2 verifies first: its segment was retired as invalid, so it fails and
  // is left unattached; the segment stays while a, listed with it, lives.
  EXPECT_EQ(a2.call(kClose, 0).rc, 156);
  EXPECT_EQ(a2.shmId(), -1);
  EXPECT_TRUE(live(oldId));
  EXPECT_EQ(oldShmText(), shmRecord('N', 2, uid(), oldId));
  EXPECT_EQ(shmText(), shmRecord('N', 0, uid(), newId));
}

TEST_F(Registry, AnInUseByteWithoutSegmentIsOnlyCleared) {
  ASSERT_TRUE(writeFile(env.tmpPath(".vespShm"), shmRecord('Y', 0, -1, -1)));
  ASSERT_TRUE(writeFile(env.tmpPath(".vespPid"), kEmptyPid));
  Agent a;
  ASSERT_EQ(a.call(kSetup).rc, 0);
  // A process that never joined: verification clears the byte, and the
  // leave fails for want of a segment.
  EXPECT_EQ(a.call(kClose, 0).rc, 141);
  EXPECT_EQ(shmText(), kEmptyShm);
  EXPECT_EQ(a.call(kOpen).rc, 0);
  EXPECT_EQ(a.call(kClose, 1).rc, 0);
}

TEST_F(Registry, AJoinAfterARebootDependsOnTheListedProcesses) {
  struct Case {
    const char* what;
    pid_t listed;
    int result;
  } cases[] = {
      {"every listed process gone", deadPid(), 0},
      {"a listed process alive", ::getpid(), 183},
  };
  for (const Case& c : cases) {
    const int gone = goneSegmentId();
    const std::string shm = shmRecord('N', 0, uid(), gone);
    const std::string pids = pidRecord(uid(), c.listed);
    ASSERT_TRUE(writeFile(env.tmpPath(".vespShm"), shm));
    ASSERT_TRUE(writeFile(env.tmpPath(".vespPid"), pids));
    Agent a;
    EXPECT_EQ(a.join(), c.result) << c.what;
    if (c.result == 0) {
      const int id = recordId(shmText());
      EXPECT_NE(id, gone);
      EXPECT_TRUE(snapshot(id).exists);
      EXPECT_EQ(pidText(), pidRecord(uid(), a.pid())) << c.what;
      EXPECT_EQ(a.call(kClose, 1).rc, 0);
    } else {
      EXPECT_EQ(shmText(), shm) << c.what;
      EXPECT_EQ(pidText(), pids) << c.what;
    }
  }
}

TEST_F(Registry, ALeaveWithoutJoiningAfterARebootResetsTheFiles) {
  ASSERT_TRUE(writeFile(env.tmpPath(".vespShm"), shmRecord('N', 0, uid(), goneSegmentId())));
  ASSERT_TRUE(writeFile(env.tmpPath(".vespPid"), pidRecord(uid(), deadPid())));
  Agent a;
  ASSERT_EQ(a.call(kSetup).rc, 0);
  EXPECT_EQ(a.call(kClose, 0).rc, 156);
  EXPECT_EQ(shmText(), kEmptyShm);
  EXPECT_EQ(pidText(), kEmptyPid);
}

TEST_F(Registry, TheLastOwnerLeavingHandsTheSegmentToAnotherUid) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs to run a process under a second uid";
  const int other = 65534;
  // The second uid works in the private directory too.
  ASSERT_EQ(::chmod(env.root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(env.tmpDir().c_str(), 0777), 0);
  Agent a, b;
  ASSERT_EQ(a.join(), 0);
  const int id = a.shmId();
  ASSERT_EQ(b.call(kSetup).rc, 0);
  ASSERT_EQ(b.call(kSetUid, other).rc, 0);
  // b tests a for life: signal 0 to another user's process is refused with
  // EPERM, which counts as alive, so b joins a's segment.
  ASSERT_EQ(b.call(kOpen).rc, 0);
  EXPECT_EQ(b.shmId(), id);
  EXPECT_EQ(pidText(), pidRecord(0, a.pid()) + pidRecord(other, b.pid()));

  EXPECT_EQ(a.call(kClose, 1).rc, 0);
  EXPECT_EQ(shmText(), shmRecord('N', 0, other, id));
  struct shmid_ds ds;
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(static_cast<int>(ds.shm_perm.uid), other);
  EXPECT_EQ(pidText(), pidRecord(other, b.pid()));

  EXPECT_EQ(b.call(kClose, 1).rc, 0);
  EXPECT_TRUE(removed(id));
  EXPECT_EQ(shmText(), kEmptyShm);
  EXPECT_EQ(pidText(), kEmptyPid);
}

TEST_F(Registry, ANewOwnerUidReplacesTheWholeField) {
  const std::string path = env.tmpPath(".vespShm");
  ASSERT_TRUE(writeFile(path, shmRecord('Y', 0, -2147483647 - 1, 77)));
  ghVespShm = ::open(path.c_str(), O_RDWR);
  EXPECT_EQ(vespUpdUidInShmFile(65534), 1);
  EXPECT_EQ(readFile(path), shmRecord('Y', 0, 65534, 77));
  EXPECT_EQ(vespUpdUidInShmFile(-1), 0);
  ::close(ghVespShm);
  ghVespShm = -1;
}

TEST_F(Registry, AnAbandonedSegmentIsRemovedByTheNextJoiner) {
  int oldId = -1;
  {
    Agent a;
    ASSERT_EQ(a.join(), 0);
    oldId = a.shmId();
    a.kill9();
  }
  ASSERT_TRUE(snapshot(oldId).exists);
  Agent b;
  ASSERT_EQ(b.join(), 0);
  EXPECT_TRUE(removed(oldId));
  const int newId = recordId(shmText());
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(pidText(), pidRecord(uid(), b.pid()));
  EXPECT_EQ(oldShmText(), "") << "removed at once, no slot";
  EXPECT_EQ(b.call(kClose, 1).rc, 0);
}

TEST_F(Registry, CloseWithoutTheLockChangesNothing) {
  Agent a, b;
  ASSERT_EQ(a.join(), 0);
  ASSERT_EQ(b.join(), 0);
  const int id = a.shmId();
  const std::string shm = shmText(), pids = pidText();
  const auto before = snapshot(id).bytes;
  // A set id this process never joined: the registry lock cannot be taken.
  const int semId = static_cast<int>(a.call(kSemId, 0x7ffffff0).value);
  EXPECT_EQ(a.call(kClose, 1).rc, 152);
  EXPECT_EQ(a.call(kOpen).rc, 150);
  EXPECT_EQ(a.call(kFac, FAC_SHARED, env.tmpPath("card")).rc, -1);
  EXPECT_EQ(shmText(), shm);
  EXPECT_EQ(pidText(), pids);
  EXPECT_TRUE(snapshot(id).bytes == before);
  a.call(kSemId, semId);
  EXPECT_EQ(a.call(kClose, 1).rc, 0);
  EXPECT_EQ(b.call(kClose, 1).rc, 0);
  EXPECT_TRUE(removed(id));
}

TEST_F(Registry, TheReportListsCountsAndCapacities) {
  Agent a, b;
  ASSERT_EQ(a.join(), 0);
  ASSERT_EQ(b.join(), 0);
  ASSERT_EQ(a.fac(env.tmpPath("card"), FAC_SHARED), FAC_GRANTED);
  Agent viewer;
  ASSERT_EQ(viewer.call(kSetup).rc, 0);
  EXPECT_EQ(viewer.call(kView).rc, 0);
  EXPECT_EQ(readFile(env.tmpPath("vespshm.log")),
            "Quantity In ID List:   2\n"
            "Size Of ID List:       256\n"
            "Quantity In File List: 1\n"
            "Size Of File List:     512\n");
  viewer.stop();
  EXPECT_EQ(a.call(kClose, 1).rc, 0);
  EXPECT_EQ(b.call(kClose, 1).rc, 0);

  // With no segment the report says so.
  Agent late;
  ASSERT_EQ(late.call(kSetup).rc, 0);
  EXPECT_EQ(late.call(kView).rc, -1);
}

// Crash safety end to end: the launcher, with the file-access registry on,
// is killed (SIGKILL) at a random moment while it works through a burst of
// copies and appends, and started again on the same home. Right after each
// kill every copy is absent or whole and no input is gone without its
// output; the dead process's semaphores are given back. After the restart
// the launcher finishes what was left: every output whole, every append
// target made only of whole records, no shadow, append record or other
// leftover beside the outputs or the audit logs, and the registry holds only
// the live process.
//
// The kill moments come from a seeded generator: the seed is printed with
// every failure, and VESP_CRASH_SEED replays one. Every other trial runs
// with the file journal on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2efix.h"
#include "vespfile.h"
#include "vespsem.h"
#include "vespshm.h"
#include "vesputil.h"

namespace {

using e2e::Launcher;

constexpr int kRounds = 2;      // kills per trial
constexpr int kCopies = 40;     // copy inputs per round
constexpr int kAppends = 8;     // append inputs per round
// A round's burst takes a few hundred milliseconds; the kill comes within
// this time after the burst was delivered.
constexpr int kKillWindowMs = 300;

// What the registry and its semaphore say about the processes using them.
struct Registry {
  bool read = false;
  std::vector<uint32_t> pids;
  std::set<uint32_t> filePids;  // processes holding a grant
};

Registry ReadRegistry(const vesptest::TempEnv& env) {
  Registry r;
  const std::string record = vesptest::readFile(env.tmpPath(".vespShm"));
  if (record.size() < VESP_SHMID_RECORD_SIZE) return r;
  ShmIdInfo info;
  if (!vespParseShmIdRecord(reinterpret_cast<const ShmIdRecord*>(record.data()), &info) || info.shmId < 0) return r;
  shmid_ds ds;
  if (shmctl(info.shmId, IPC_STAT, &ds) != 0) return r;
  void* at = shmat(info.shmId, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return r;
  ShmTables t;
  if (vespShmLocate(at, ds.shm_segsz, &t) && vespShmGuardsOk(&t)) {
    r.read = true;
    r.pids.assign(t.pids, t.pids + t.head->pidCount);
    for (int32_t i = 0; i < t.table->fileCount; ++i) r.filePids.insert(t.files[i].pid);
  }
  shmdt(at);
  return r;
}

// The registry's semaphore set: its lock (1 free) and the number of
// processes that have it open; false when there is no set.
bool RegistrySemaphore(const vesptest::TempEnv& env, int* lockValue, int* processes) {
  const key_t key = ftok(env.tmpDir().c_str(), VESP_SEM_PROJ_SHM);
  const int id = key == -1 ? -1 : semget(key, 3, 0);
  if (id < 0) return false;
  *lockValue = semctl(id, 0, GETVAL);
  *processes = 10000 - semctl(id, 1, GETVAL);
  return true;
}

class Crash : public vesptest::VespTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    const char* replay = getenv("VESP_CRASH_SEED");
    seed_ = replay != nullptr ? static_cast<uint32_t>(strtoul(replay, nullptr, 10))
                              : static_cast<uint32_t>(std::random_device{}()) + static_cast<uint32_t>(GetParam());
    random_.seed(seed_);
    ASSERT_TRUE(l.MakeDirs({"in", "log", "out", "maps", "journal", "audit"}));
    // Every other trial with the file journal on: its runs sync each output
    // when they close it and report to the journal around each commit.
    const std::string journal = GetParam() % 2 ? "[K4File]\nJournaling = " + l.homePath("journal") + "\n" : "";
    ASSERT_TRUE(l.WriteConfig("MaxThreads = 8\nWatchMaxThreads = 4\nInitPendingIdleMS = 1\n", journal));
    // The copy writes its input twice, with a pause between the halves, so
    // that a kill often finds a shadow half written.
    ASSERT_TRUE(l.WriteMap("twice.vmc", e2e::CopyMap("write out data\nexit 1 \"sleep 0.01; echo\" - as result\n")));
    // The appends, one at a time, spread over the burst.
    ASSERT_TRUE(l.WriteMap("append.vmc", e2e::CopyMap("exit 1 \"sleep 0.02; echo\" - as result\n")));
    std::string error;
    ASSERT_TRUE(l.WriteSystem(
        "crash.vsl",
        "section 25 \"Crash\"\n"
        // Each copy also writes an audit log of its own (through a shadow).
        "watch\n  component \"Copy\"\n  map maps/twice.vmc\n  priority 3\n  opt.workfilemode 2\n"
        "  opt.audit 1\n  opt.execsummary 1\n  opt.uniqueaudit 1\n  opt.auditpath ../audit\n"
        "input\n  type 0\n  name ../in/*\n  trigger 1\n  action 1\n  scope 1\n"
        "output\n  type 0\n  name ../out/*\n  scope 1\n"
        // One log that every run appends to, one run at a time (two runs
        // committing at once would contend for the target's grant).
        "watch\n  component \"Append\"\n  map maps/append.vmc\n  priority 3\n  opt.workfilemode 2\n  maxruns 1\n"
        "input\n  type 0\n  name ../log/*\n  trigger 1\n  action 1\n  scope 1\n"
        "output\n  type 0\n  name ../out/all.log\n  append 1\n  scope 1\n",
        &error))
        << error;
    l.SetEnv("VRN_FILE_LOCKING", "TRUE");
  }

  std::string Trace() const {
    std::ostringstream s;
    s << "seed " << seed_ << " (VESP_CRASH_SEED=" << seed_ << " replays it)" << (GetParam() % 2 ? ", journal on" : "")
      << ", kills after";
    for (int ms : kills_) s << " " << ms << " ms";
    return s.str();
  }

  // A burst of copies and appends, named by the round.
  void Deliver(int round) {
    std::uniform_int_distribution<int> size(16, 192 * 1024);
    for (int i = 0; i < kCopies; ++i) {
      const std::string name = "c" + std::to_string(round) + "_" + std::to_string(i);
      std::string data(static_cast<size_t>(size(random_)), static_cast<char>('a' + i % 26));
      data.replace(0, std::min(data.size(), name.size()), name.substr(0, data.size()));
      copies_[name] = data;
      ASSERT_TRUE(e2e::Deliver(l.homePath("in"), name, data));
    }
    // Records of up to 2 MiB, so that a kill may come while one is appended.
    std::uniform_int_distribution<int> pad(0, 2 * 1024 * 1024);
    for (int i = 0; i < kAppends; ++i) {
      const std::string name = "a" + std::to_string(round) + "_" + std::to_string(i);
      const std::string record = "record " + name + " " + std::string(static_cast<size_t>(pad(random_)), '.') + "\n";
      records_[record] = name;
      ASSERT_TRUE(e2e::Deliver(l.homePath("log"), name, record));
    }
  }

  // Right after a kill: every copy target absent or whole, and every input
  // gone only with its output committed.
  void CheckKilled() {
    for (const auto& [name, data] : copies_) {
      const std::string target = l.homePath("out/" + name);
      const bool waiting = vesptest::fileExists(l.homePath("in/" + name));
      if (vesptest::fileExists(target))
        EXPECT_EQ(data + data, vesptest::readFile(target)) << name << " is half written";
      else
        EXPECT_TRUE(waiting) << name << " was consumed without its output";
    }
    int lock = 0, processes = 0;
    if (RegistrySemaphore(env, &lock, &processes)) {
      EXPECT_EQ(1, lock) << "the registry lock stays taken by the dead process";
      EXPECT_EQ(0, processes) << "the dead process stays counted on the registry semaphore";
    }
  }

  bool Finished() const {
    if (!e2e::Names(l.homePath("in")).empty() || !e2e::Names(l.homePath("log")).empty()) return false;
    for (const auto& [name, data] : copies_)
      if (vesptest::readFile(l.homePath("out/" + name)).size() != 2 * data.size()) return false;
    return true;
  }

  // After the restart finished the work: everything whole, nothing left over.
  void CheckFinished() {
    for (const auto& [name, data] : copies_)
      EXPECT_EQ(data + data, vesptest::readFile(l.homePath("out/" + name))) << name;
    // The append target is made of whole records; each consumed input's
    // record is there (twice when the kill came between its commit and
    // the removal of its input, which then ran again).
    std::istringstream log(vesptest::readFile(l.homePath("out/all.log")));
    std::map<std::string, int> seen;
    for (std::string line; std::getline(log, line);) {
      const auto known = records_.find(line + "\n");
      if (known == records_.end()) {
        ADD_FAILURE() << "a record of the append target is not whole: " << line.substr(0, 40) << "... ("
                      << line.size() << " bytes)";
        continue;
      }
      ++seen[known->second];
    }
    for (const auto& [record, name] : records_) {
      EXPECT_GE(seen[name], 1) << name << " was consumed without its append";
      EXPECT_LE(seen[name], kRounds + 1) << name;
    }
    // Beside the outputs only the outputs: no shadow, append record or
    // temporary file of a dead run.
    std::set<std::string> expected = {"all.log"};
    for (const auto& [name, data] : copies_) expected.insert(name);
    for (const std::string& name : e2e::Names(l.homePath("out"), true))
      EXPECT_TRUE(expected.count(name)) << "left beside the outputs: " << name;
    // Beside the audit logs no audit shadow of a dead run.
    for (const std::string& name : e2e::Names(l.homePath("audit"), true))
      EXPECT_EQ(".log", name.substr(name.size() - std::min<size_t>(name.size(), 4))) << "left beside the audit logs: " << name;
    if (GetParam() % 2) {
      EXPECT_NE(std::string::npos, vesptest::readFile(l.homePath("journal/k4file.journal")).find("\ncommit\t"));
    }
    // The registry and its semaphore know only the live launcher.
    const Registry r = ReadRegistry(env);
    ASSERT_TRUE(r.read);
    EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(l.pid())}, r.pids);
    for (uint32_t pid : r.filePids) EXPECT_EQ(static_cast<uint32_t>(l.pid()), pid) << "a grant of a dead process";
    int lock = 0, processes = 0;
    ASSERT_TRUE(RegistrySemaphore(env, &lock, &processes));
    EXPECT_EQ(1, processes);
  }

  Launcher l{env};
  uint32_t seed_ = 0;
  std::mt19937 random_;
  std::vector<int> kills_;
  std::map<std::string, std::string> copies_;   // name -> content
  std::map<std::string, std::string> records_;  // appended record -> input name
};

TEST_P(Crash, KilledDuringABurstAndStartedAgainFinishesEverythingWhole) {
  std::uniform_int_distribution<int> moment(0, kKillWindowMs);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(l.Start()) << Trace();
    ASSERT_TRUE(l.WaitRunning()) << Trace() << l.Messages();
    Deliver(round);
    kills_.push_back(moment(random_));
    usleep(static_cast<useconds_t>(kills_.back()) * 1000);
    const vesptest::ChildResult dead = l.Kill();
    ASSERT_TRUE(dead.signaled && dead.signal == SIGKILL) << Trace();
    SCOPED_TRACE(Trace());
    CheckKilled();
  }
  SCOPED_TRACE(Trace());
  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(l.WaitRunning()) << l.Messages();
  EXPECT_TRUE(e2e::WaitUntil([&] { return Finished(); }, 60000, 50))
      << e2e::Names(l.homePath("in")).size() << " copies and " << e2e::Names(l.homePath("log")).size()
      << " appends still waiting";
  CheckFinished();
  l.Kill();
}

INSTANTIATE_TEST_SUITE_P(Trials, Crash, ::testing::Range(0, 6));

// What a run killed in its commit leaves: an orphan shadow beside a copy's
// target, and appends cut off half-way to a named target and to one that a
// pattern names. The launcher puts all of it right at start-up, before any
// run: the targets are cut back to their old length, their append records
// and the shadow are gone, and the committed copy is untouched.
TEST(CrashLeftovers, ARunKilledInItsCommitIsRepairedAtStartUp) {
  vesptest::TempEnv env;
  Launcher l(env);
  ASSERT_TRUE(l.MakeDirs({"in", "log", "app", "out", "out/w"}));
  ASSERT_TRUE(l.WriteConfig("MaxThreads = 4\nInitPendingIdleMS = 1\n"));
  ASSERT_TRUE(l.WriteMap("copy.vmc", e2e::CopyMap()));
  std::string error;
  ASSERT_TRUE(l.WriteSystem("left.vsl",
                            "section 25 \"Leftovers\"\n"
                            "watch\n  component \"Copy\"\n  map maps/copy.vmc\n  opt.workfilemode 2\n"
                            "input\n  type 0\n  name ../in/*\n  trigger 1\n  action 1\n  scope 1\n"
                            "output\n  type 0\n  name ../out/*\n  scope 1\n"
                            "watch\n  component \"Log\"\n  map maps/copy.vmc\n  opt.workfilemode 2\n"
                            "input\n  type 0\n  name ../log/*\n  trigger 1\n  action 1\n  scope 1\n"
                            "output\n  type 0\n  name ../out/all.log\n  append 1\n  scope 1\n"
                            "watch\n  component \"Each\"\n  map maps/copy.vmc\n  opt.workfilemode 2\n"
                            "input\n  type 0\n  name ../app/*\n  trigger 1\n  action 1\n  scope 1\n"
                            "output\n  type 0\n  name ../out/w/*\n  append 1\n  scope 1\n",
                            &error))
      << error;
  const std::string copy = l.homePath("out/c1"), log = l.homePath("out/all.log"), each = l.homePath("out/w/x.log");
  const std::string shadow = l.homePath("out/Ves_copy_dead1.O1.tmp");
  ASSERT_TRUE(vesptest::writeFile(copy, "c1 committed\n"));
  ASSERT_TRUE(vesptest::writeFile(log, "old log\n"));
  ASSERT_TRUE(vesptest::writeFile(each, "old x\n"));

  // The dead run: its shadow claimed and half written, both appends begun
  // and half done, then SIGKILL.
  const pid_t dead = vesptest::startChild([&] {
    if (vespEnvSetup(0) != 0 || vespClaimShadow(copy.c_str(), shadow.c_str()) != 1 ||
        !vesptest::writeFile(shadow, "half a c"))
      return 1;
    for (const std::string& target : {log, each}) {
      const int fd = open(target.c_str(), O_RDWR | O_APPEND);
      if (fd < 0 || vespBeginAppend(fd, target.c_str()) != 0 || write(fd, "half a rec", 10) != 10) return 2;
    }
    raise(SIGKILL);
    return 3;
  });
  const vesptest::ChildResult end = vesptest::waitChild(dead, 10);
  ASSERT_TRUE(end.signaled && end.signal == SIGKILL) << "the dead run ended with " << end.code;
  ASSERT_EQ("old log\nhalf a rec", vesptest::readFile(log));
  ASSERT_EQ("old x\nhalf a rec", vesptest::readFile(each));

  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(l.WaitRunning()) << l.Messages();
  EXPECT_EQ("old log\n", vesptest::readFile(log));
  EXPECT_EQ("old x\n", vesptest::readFile(each));
  EXPECT_EQ("c1 committed\n", vesptest::readFile(copy));
  EXPECT_EQ((std::vector<std::string>{"all.log", "c1", "w"}), e2e::Names(l.homePath("out"), true));
  EXPECT_EQ(std::vector<std::string>{"x.log"}, e2e::Names(l.homePath("out/w"), true));

  // The repaired targets take the next appends as before.
  ASSERT_TRUE(e2e::Deliver(l.homePath("app"), "x.log", "new x\n"));
  ASSERT_TRUE(e2e::Deliver(l.homePath("log"), "one", "new log\n"));
  EXPECT_TRUE(e2e::WaitUntil([&] { return vesptest::readFile(each) == "old x\nnew x\n"; }, 10000));
  EXPECT_TRUE(e2e::WaitUntil([&] { return vesptest::readFile(log) == "old log\nnew log\n"; }, 10000));
  l.Kill();
}

}  // namespace

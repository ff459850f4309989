// Test helpers of the file-access registry: a forked process ("agent") that
// takes part in the registry and runs the commands the test sends it over a
// pipe, and readers of the registry's files and segment.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vesplock.h"
#include "vespshm.h"
#include "vesptest.h"
#include "vesputil.h"

namespace shmtest {

enum Op : int {
  kSetup = 1, // environment, bookkeeping files, semaphore sets (no join)
  kOpen,      // openShm()
  kClose,     // closeShm(arg)
  kFac,       // vespFAC(file at path, arg); the file is opened once and kept
  kFacMany,   // shared grants on arg new files path0.. path<arg-1>
  kShmId,     // gnShmID
  kSemId,     // gnShmSemID = arg (value: the old id)
  kView,      // vespViewShmList()
  kSetUid,    // effective uid (and gnUidNo) = arg
  kFacLoop,   // rounds of grant and release on one file
  kExit,
};

struct Command {
  int op = 0;
  int arg = 0;
  char path[400] = {};
};

struct Reply {
  int rc = -999;
  int status = 0;
  long value = 0;
};

inline bool readFull(int fd, void* buffer, size_t length, int timeoutMs) {
  size_t done = 0;
  while (done < length) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0)
      return false;
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, length - done);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool writeFull(int fd, const void* buffer, size_t length) {
  return ::write(fd, buffer, length) == static_cast<ssize_t>(length);
}

// The agent's side: runs commands until kExit or until the test goes away.
inline int agentMain(int in, int out) {
  std::map<std::string, int> files;
  for (;;) {
    Command c;
    if (!readFull(in, &c, sizeof c, 60000))
      return 2;
    Reply r;
    switch (c.op) {
    case kSetup: {
      gpidNo = ::getpid();
      gnUidNo = ::geteuid();
      r.rc = vespEnvSetup(0);
      if (r.rc == 0) {
        if (gnVespDoDebug) {
          ghVespDebugInfo = fnOpenDebug("/ioDebug.log");
          initProcCriticalSection(VESP_SEM_PROJ_DEBUG, gpnDebugSemID);
        }
        ghVespShm = fnOpenShmFile("/.vespShm");
        ghVespPid = fnOpenShmFile("/.vespPid");
        if (ghVespShm < 0 || ghVespPid < 0)
          r.rc = 155;
        else
          r.rc = initProcCriticalSection(VESP_SEM_PROJ_SHM, gpnShmSemID);
      }
      break;
    }
    case kOpen:
      r.rc = openShm();
      break;
    case kClose:
      r.rc = closeShm(c.arg);
      break;
    case kFac: {
      auto it = files.find(c.path);
      if (it == files.end())
        it = files.emplace(c.path, ::open(c.path, O_RDWR | O_CREAT, 0644)).first;
      r.rc = vespFAC(it->second, c.arg, &r.status, c.path);
      break;
    }
    case kFacMany: {
      r.rc = 0;
      for (int i = 0; i < c.arg && r.rc == 0; ++i) {
        std::string name = std::string(c.path) + std::to_string(i);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0644);
        r.rc = vespFAC(fd, FAC_SHARED, &r.status, name.c_str());
        if (r.status != FAC_GRANTED)
          r.rc = -2;
        ::close(fd);
        r.value = i + 1;
      }
      break;
    }
    case kShmId:
      r.rc = 0;
      r.value = gnShmID;
      break;
    case kSemId:
      r.rc = 0;
      r.value = gnShmSemID;
      gnShmSemID = c.arg;
      break;
    case kView: {
      // On a thread of its own, so that the thread's data block is released
      // by its key when the thread ends (a second release would be caught).
      std::thread viewer([&r] { r.rc = vespViewShmList(); });
      viewer.join();
      break;
    }
    case kFacLoop: {
      // Rounds of one grant and, when granted, its release, on a file of its
      // own opening; the command is the first character of path ('S' or 'X')
      // and the file the rest. rc counts anomalies, value the grants.
      const int command = c.path[0] == 'X' ? FAC_EXCLUSIVE : FAC_SHARED;
      int fd = ::open(c.path + 1, O_RDWR | O_CREAT, 0644);
      r.rc = 0;
      for (int i = 0; i < c.arg; ++i) {
        int status = 0;
        if (vespFAC(fd, command, &status, c.path + 1) != 0) {
          ++r.rc;
          continue;
        }
        if (status == FAC_IN_USE)
          continue;
        ++r.value;
        if (status != FAC_GRANTED || vespFAC(fd, FAC_RELEASE, &status, c.path + 1) != 0 ||
            status != FAC_RELEASED)
          ++r.rc;
      }
      ::close(fd);
      break;
    }
    case kSetUid:
      r.rc = ::seteuid(static_cast<uid_t>(c.arg));
      gnUidNo = ::geteuid();
      break;
    case kExit:
      for (auto& f : files)
        ::close(f.second);
      return 0;
    default:
      r.rc = -998;
    }
    if (!writeFull(out, &r, sizeof r))
      return 3;
  }
}

// The test's side of one agent. The process starts with the first command,
// so it sees the environment the test has set up by then.
class Agent {
public:
  Agent() = default;
  ~Agent() { stop(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }

  Reply call(int op, int arg = 0, const std::string& path = "") {
    send(op, arg, path);
    return receive();
  }
  // The two halves of call, so that several agents can work at once.
  void send(int op, int arg = 0, const std::string& path = "") {
    if (!started_)
      start();
    Command c;
    c.op = op;
    c.arg = arg;
    std::snprintf(c.path, sizeof c.path, "%s", path.c_str());
    if (pid_ <= 0 || !writeFull(to_, &c, sizeof c))
      ADD_FAILURE() << "agent " << pid_ << " did not take command " << op;
  }
  Reply receive() {
    Reply r;
    if (pid_ <= 0 || !readFull(from_, &r, sizeof r, 20000)) {
      ADD_FAILURE() << "agent " << pid_ << " did not answer";
      r.rc = -997;
    }
    return r;
  }

private:
  void start() {
    started_ = true;
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = vesptest::startChild([=] {
      ::close(down[1]);
      ::close(up[0]);
      return agentMain(down[0], up[1]);
    });
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }

public:
  // Environment and files, then openShm; the openShm result.
  int join() {
    int rc = call(kSetup).rc;
    return rc != 0 ? 1000 + rc : call(kOpen).rc;
  }
  // The status of a grant call that must succeed.
  int fac(const std::string& path, int command) {
    Reply r = call(kFac, command, path);
    EXPECT_EQ(r.rc, 0) << "vespFAC " << command << " on " << path;
    return r.status;
  }
  int shmId() { return static_cast<int>(call(kShmId).value); }

  void kill9() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      vesptest::waitChild(pid_, 10);
      pid_ = -1;
    }
  }
  void stop() {
    if (pid_ > 0) {
      Command c;
      c.op = kExit;
      writeFull(to_, &c, sizeof c);
      auto res = vesptest::waitChild(pid_, 10);
      EXPECT_TRUE(res.exited && res.code == 0) << "agent " << pid_ << " ended badly";
      pid_ = -1;
    }
    if (to_ >= 0)
      ::close(to_);
    if (from_ >= 0)
      ::close(from_);
    to_ = from_ = -1;
  }

private:
  pid_t pid_ = -1;
  bool started_ = false;
  int to_ = -1, from_ = -1;
};

// The text of an ShmIdRecord, built byte by byte.
inline std::string shmRecord(char inUse, int kind, int uid, int id) {
  std::string r(30, '\0');
  r[0] = inUse;
  r[2] = '|';
  std::string k = std::to_string(kind), u = std::to_string(uid), i = std::to_string(id);
  r.replace(3, k.size(), k);
  r[5] = '|';
  r.replace(6, u.size(), u);
  r[17] = '|';
  r.replace(18, i.size(), i);
  r[29] = '\n';
  return r;
}

inline std::string pidRecord(int uid, int pid) {
  std::string r(24, '\0');
  std::string u = std::to_string(uid), p = std::to_string(pid);
  r.replace(0, u.size(), u);
  r[11] = '|';
  r.replace(12, p.size(), p);
  r[23] = '\n';
  return r;
}

inline const std::string kEmptyShm = shmRecord('N', 0, -1, -1);
inline const std::string kEmptyPid = pidRecord(-1, -1);

// The segment id named by a ".vespShm" text.
inline int recordId(const std::string& record) {
  return record.size() >= 30 ? std::atoi(record.c_str() + 18) : -1;
}

// A copy of a segment and its tables.
struct Snapshot {
  bool exists = false;
  bool destroyed = false; // marked for removal, still attached somewhere
  std::vector<char> bytes;
  int32_t pidCapacity = 0, pidCount = 0, fileCapacity = 0, fileCount = 0;
  std::vector<uint32_t> pids;
  std::vector<FileAccessEntry> files;
  bool guardsOk = false;
};

inline Snapshot snapshot(int id) {
  Snapshot s;
  struct shmid_ds ds;
  if (id == -1 || ::shmctl(id, IPC_STAT, &ds) != 0)
    return s;
  s.exists = true;
  s.destroyed = (ds.shm_perm.mode & SHM_DEST) != 0;
  void* p = ::shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1))
    return s;
  s.bytes.assign(static_cast<char*>(p), static_cast<char*>(p) + ds.shm_segsz);
  ::shmdt(p);
  ShmTables t;
  if (vespShmLocate(s.bytes.data(), s.bytes.size(), &t)) {
    s.guardsOk = vespShmGuardsOk(&t);
    s.pidCapacity = t.head->pidCapacity;
    s.pidCount = t.head->pidCount;
    s.fileCapacity = t.table->fileCapacity;
    s.fileCount = t.table->fileCount;
    s.pids.assign(t.pids, t.pids + s.pidCount);
    s.files.assign(t.files, t.files + s.fileCount);
  }
  return s;
}

// Writes into a live segment (simulating damage or filling its tables).
inline void* attachRw(int id) {
  void* p = ::shmat(id, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : p;
}

// Sets the variables the environment set-up reads (file locking and debug
// output on) for the agents the test starts.
inline void registryEnvironment(bool debug = true) {
  ::setenv("VRN_FILE_LOCKING", "T", 1);
  if (debug)
    ::setenv("VRN_DEBUG", "T", 1);
  else
    ::unsetenv("VRN_DEBUG");
  ::unsetenv("VESP_DEBUG");
  ::unsetenv("VESP_FILE_LOCKING");
}

inline uint64_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

} // namespace shmtest

/*
 * Gives tests a throw-away environment, child processes with a time limit, and small file and text
 * helpers. TempEnv points two environment variables at fresh directories, and its destructor
 * undoes that in order: IPC objects first, then the variables, then the tree. startChild and
 * startProgram record the pids they fork in gChildren, and removeIpc matches that list against the
 * creators of shared-memory segments, so a child forked in some other way is missed there.
 * runChild is startChild followed by waitChild, which polls the child until it ends or the limit
 * passes.
 */
#include "vesptest.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vesptest {
namespace {

// Pids are appended by the parent and stay after the child is reaped, because its segments can
// outlive it. The vector has no lock.
std::vector<pid_t> gChildren;

// Returns 0 in either case, since a non-zero result would make nftw stop and leave the rest of the
// tree behind.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 || errno == ENOENT ? 0 : 0;
}

void setOrUnset(const char* name, bool had, const std::string& value) {
  if (had)
    ::setenv(name, value.c_str(), 1);
  else
    ::unsetenv(name);
}

// The names of this process's threads other than the caller. A thread just
// joined can stay listed for a moment after the join, so a list that is not
// empty is read again for up to half a second.
std::vector<std::string> otherThreads() {
  const std::string self = std::to_string(::gettid());
  for (int round = 0;; ++round) {
    const std::vector<std::string> tasks = dirEntries("/proc/self/task");
    // One entry is the caller itself. Round 250 ends the wait after 250 sleeps of 2 ms, and
    // whatever is still listed then counts as running.
    if (tasks.size() <= 1 || round == 250) {
      std::vector<std::string> names;
      for (const std::string& task : tasks) {
        if (task == self) continue;
        std::string name = readFile("/proc/self/task/" + task + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(task + " " + name);
      }
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

} // namespace

TempEnv::TempEnv() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesptest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
  // buffer.
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  root_ = buf.data();
  tmp_ = root_ + "/tmp";
  home_ = root_ + "/home";
  ::mkdir(tmp_.c_str(), 0700);
  ::mkdir(home_.c_str(), 0700);
  if (const char* v = std::getenv("VRN_TMP_DIR")) {
    hadTmp_ = true;
    oldTmp_ = v;
  }
  if (const char* v = std::getenv("VRN_HOME_DIR")) {
    hadHome_ = true;
    oldHome_ = v;
  }
  ::setenv("VRN_TMP_DIR", tmp_.c_str(), 1);
  ::setenv("VRN_HOME_DIR", home_.c_str(), 1);
}

void TempEnv::removeIpc() const {
  if (tmp_.empty())
    return;
  // Everything keyed by the temporary directory: ftok keeps the low 8 bits
  // of the project id, so every possible id is tried.
  for (int id = 0; id < 256; ++id) {
    key_t key = ::ftok(tmp_.c_str(), id);
    if (key == -1)
      break;
    // A count of 0 without IPC_CREAT looks up an existing set and never makes one.
    int sem = ::semget(key, 0, 0);
    if (sem != -1)
      ::semctl(sem, 0, IPC_RMID);
    int shm = ::shmget(key, 0, 0);
    if (shm != -1)
      ::shmctl(shm, IPC_RMID, nullptr);
  }
  // Private segments made by this process or its children.
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line); // header
  const pid_t self = ::getpid();
  while (std::getline(in, line)) {
    std::istringstream row(line);
    long long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
    if (!(row >> key >> id >> perms >> size >> cpid))
      continue;
    bool ours = cpid == self;
    for (pid_t p : gChildren)
      ours = ours || cpid == p;
    if (ours)
      ::shmctl(static_cast<int>(id), IPC_RMID, nullptr);
  }
}

TempEnv::~TempEnv() {
  // Must come before the tree is removed: ftok needs the directory to exist to give its key.
  removeIpc();
  setOrUnset("VRN_TMP_DIR", hadTmp_, oldTmp_);
  setOrUnset("VRN_HOME_DIR", hadHome_, oldHome_);
  if (!root_.empty())
    ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

pid_t startChild(const std::function<int()>& body) {
  const std::vector<std::string> others = otherThreads();
  if (!others.empty()) {
    std::string list;
    for (const std::string& t : others) list += (list.empty() ? "" : ", ") + t;
    // Thrown, not returned: a test waiting for its child would wait for ever.
    throw std::runtime_error("no child forked: the process has other threads (id and name: " + list +
                             "); a child that runs on after the fork can stop for ever on a lock one of "
                             "them holds. Fork before they start, or start a program with startProgram");
  }
  // Output still buffered at the fork would be copied into the child and could be written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 125;
    try {
      rc = body();
    } catch (...) {
      rc = 125;
    }
    // _exit skips the stdio flush and the exit handlers, so the child's own output is pushed out
    // by hand.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  if (pid > 0)
    gChildren.push_back(pid);
  return pid;
}

pid_t startProgram(const std::vector<std::string>& args) {
  if (args.empty())
    return -1;
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which stay valid until execv; the const_cast is
  // needed because execv takes char* elements.
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0)
    gChildren.push_back(pid);
  return pid;
}

ChildResult waitChild(pid_t pid, int timeoutSeconds) {
  ChildResult r;
  if (pid <= 0)
    return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  for (;;) {
    // 0 means the child still runs. The status is asked for before the clock, so a child that has
    // ended by the last poll is not counted as timed out.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid)
      break;
    if (got == -1 && errno != EINTR)
      return r;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is for the kill to take effect and reaps
      // the child; the code below then normally reports signaled beside timedOut.
      while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.signal = WTERMSIG(status);
  }
  return r;
}

ChildResult runChild(const std::function<int()>& body, int timeoutSeconds) {
  return waitChild(startChild(body), timeoutSeconds);
}

const std::vector<pid_t>& childPids() { return gChildren; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character, not by the length of what, finds overlaps: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> dirEntries(const std::string& path, bool withHidden) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (withHidden || e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void expectLayout(const char* record, std::size_t actualSize, std::size_t expectedSize,
                  const std::vector<FieldOffset>& fields) {
  EXPECT_EQ(actualSize, expectedSize) << "size of " << record;
  for (const auto& f : fields)
    EXPECT_EQ(f.actual, f.expected) << "offset of " << record << "::" << f.name;
}

} // namespace vesptest

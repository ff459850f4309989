// Launcher throughput: N files of 1 KB dropped into a watched folder, the
// time until every output is committed, and the latency from a file's
// arrival to the start of its run, side by side in one run with
//   - the floor: a minimal inotify-and-copy program (one thread: read the
//     folder's events, copy each file to a temporary name, rename it into
//     place, delete the input), forked by this program;
//   - where inotifywait is on the PATH, a shell loop around it doing the same.
// The launcher runs the demo's copy map with 8 workers and
// "InitPendingIdleMS" 0; its run starts are taken from its monitor service
// (the start message's tick, in milliseconds; the client is connected for
// the paced files only), the commits of every road
// from an inotify watch of the output folder.
//
//   ./build/<dir>/bench/launcher_bench [files [paced-files [pace-us [rounds]]]]
//
// files (default 4000) are dropped at once (throughput: runs/s); then
// paced-files (default 1000) one every pace-us microseconds (default 2000)
// for the latencies (p50, p99 of arrival to start and of arrival to commit).
// Each of rounds (default 1) measures every road once, alternating them.
// VESP_BENCH_LAUNCHER=<program> measures another launcher executable.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchfix.h"

#ifndef VESP_SOURCE_DIR
#define VESP_SOURCE_DIR "."
#endif
#ifndef VESP_LAUNCHER_PROGRAM
#define VESP_LAUNCHER_PROGRAM "launcher"
#endif
#ifndef VESP_VSLWRITE_PROGRAM
#define VESP_VSLWRITE_PROGRAM "vslwrite"
#endif

namespace {

constexpr size_t kFileSize = 1024;
constexpr int kNone = -1;

std::string gRoot;

void removeRoot() { bench::removeTree(gRoot); }

int64_t nowUs() {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string content(int index) {
  std::string text(kFileSize, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i + static_cast<size_t>(index)) % 26);
  std::snprintf(text.data(), 16, "%d", index);
  return text;
}

std::string fileName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "f%07d.dat", index);
  return name;
}

int indexOf(const char* name) {
  int index = kNone;
  return name[0] == 'f' && std::sscanf(name, "f%d.dat", &index) == 1 ? index : kNone;
}

// Times per file of all roads, in microseconds of the wall clock: shared
// with the floor's process (its run starts).
struct Times {
  int64_t* arrival;
  int64_t* start;
  int64_t* commit;
};
Times gTimes;
int gCapacity = 0;

bool allocTimes(int capacity) {
  const size_t bytes = sizeof(int64_t) * static_cast<size_t>(capacity) * 3;
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return false;
  auto* words = static_cast<int64_t*>(at);
  gTimes = {words, words + capacity, words + 2 * capacity};
  gCapacity = capacity;
  return true;
}

// ---- the floor ----------------------------------------------------------

// The minimal program: every file closed after writing or moved into the
// folder is copied and then deleted; after an overflow of the event queue,
// every file the folder holds. Ends when stop becomes readable.
int floorMain(const std::string& in, const std::string& out, int stop, int ready) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, in.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) return 1;
  auto copy = [&](const char* name) {
    if (name[0] == '.') return;
    const int64_t started = nowUs();
    const std::string from = in + "/" + name;
    if (bench::minimalCopy(from, out + "/" + name, out + "/." + name + ".tmp") && ::unlink(from.c_str()) == 0) {
      const int index = indexOf(name);
      if (index >= 0 && index < gCapacity) gTimes.start[index] = started;
    }
  };
  char byte = 1;
  if (::write(ready, &byte, 1) != 1) return 1;
  alignas(inotify_event) char events[65536];
  for (;;) {
    pollfd wait[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(wait, 2, -1) < 0) continue;
    if (wait[1].revents) return 0;
    ssize_t n = ::read(fd, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(in.c_str()), ::closedir);
        while (dirent* entry = dir ? ::readdir(dir.get()) : nullptr) copy(entry->d_name);
      } else if (e->len > 0) {
        copy(e->name);
      }
    }
  }
}

// ---- the roads ------------------------------------------------------------

uint16_t freePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin6_port);
  ::close(fd);
  return port;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readAll(int fd, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  for (size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t word(const char* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return ntohl(value);
}

// One road: a folder pair watched by something that copies in to out.
struct Road {
  Road(std::string l, std::string i, std::string o) : label(std::move(l)), in(std::move(i)), out(std::move(o)) {}
  std::string label;
  std::string in, out;
  pid_t pid = -1;
  int stop = -1;  // the floor's stop pipe
  bool startsKnown = false;
  bool ok = true;
  std::vector<double> runsPerSecond, cpuUsPerRun, startP50, startP99, commitP50, commitP99;
};

// Watches a road's output folder for committed outputs (renamed or closed
// into place) and stores the time each name was first seen.
class CommitWatch {
 public:
  explicit CommitWatch(const std::string& out) : out_(out) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, out.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_Q_OVERFLOW);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CommitWatch() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  int seen() const { return seen_.load(); }

 private:
  void Note(const char* name, int64_t at) {
    if (name[0] == '.') return;
    const int index = indexOf(name);
    if (index < 0 || index >= gCapacity || gTimes.commit[index] != 0) return;
    gTimes.commit[index] = at;
    ++seen_;
  }
  void Loop() {
    alignas(inotify_event) char events[65536];
    while (!done_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_, events, sizeof events);
      const int64_t at = nowUs();
      for (ssize_t k = 0; k < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + k);
        k += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          Rescan(at);
        } else if (e->len > 0) {
          Note(e->name, at);
        }
      }
    }
  }
  // After an overflow of the event queue: every output there now.
  void Rescan(int64_t at) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(out_.c_str()), ::closedir);
    if (!dir) return;
    while (dirent* e = ::readdir(dir.get())) Note(e->d_name, at);
  }
  std::string out_;
  int fd_;
  std::atomic<bool> done_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

// The launcher's monitor client: the start tick of every run, and the file
// its input card read (from the end message), joined by the run instance.
class MonitorClient {
 public:
  explicit MonitorClient(uint16_t port) {
    for (int k = 0; k < 200 && fd_ < 0; ++k) {
      fd_ = connectLoopback(port);
      if (fd_ < 0) ::usleep(50000);
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
  }
  ~MonitorClient() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
      ::close(fd_);
    }
  }
  bool connected() const { return fd_ >= 0; }
  // Moves the start ticks of the runs that have ended into the start times.
  void Collect() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [instance, index] : files_) {
      auto tick = ticks_.find(instance);
      if (tick == ticks_.end() || index < 0 || index >= gCapacity) continue;
      // The tick is the wall clock in milliseconds modulo 2^32: put it back
      // beside the file's arrival.
      const int64_t arrivalMs = gTimes.arrival[index] / 1000;
      const int32_t delta = static_cast<int32_t>(tick->second - static_cast<uint32_t>(arrivalMs));
      // The middle of the tick's millisecond.
      gTimes.start[index] = (arrivalMs + delta) * 1000 + 500;
    }
  }

 private:
  void Loop() {
    std::vector<char> payload;
    char head[10];
    while (readAll(fd_, head, sizeof head)) {
      const uint32_t a = word(head + 2), b = word(head + 6);
      payload.resize(b);
      if (!readAll(fd_, payload.data(), b)) break;
      std::lock_guard<std::mutex> hold(lock_);
      if (head[0] == 1 && b >= 24) {
        ticks_[word(payload.data() + 12)] = word(payload.data() + 20);
      } else if (head[0] == 2 && a >= 1 && b >= 8072) {
        // The first card is the input: its command is the file the run read.
        const char* command = payload.data() + 38;
        const char* slash = static_cast<const char*>(std::memchr(command, 0, 2051));
        std::string path(command, slash ? static_cast<size_t>(slash - command) : 2051);
        const size_t cut = path.rfind('/');
        files_[word(payload.data() + 2097)] = indexOf(path.c_str() + (cut == std::string::npos ? 0 : cut + 1));
      }
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::map<uint32_t, uint32_t> ticks_;
  std::map<uint32_t, int> files_;
};

// The launcher's state word from its status service (4 running), or -1.
int launcherState(uint16_t port) {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  const uint32_t request[2] = {htonl(8), htonl(0)};
  char record[124];
  int state = -1;
  if (::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request && readAll(fd, record, sizeof record))
    state = static_cast<int>(word(record + 64));
  ::close(fd);
  return state;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

bool waitExit(pid_t pid, int seconds) {
  for (int k = 0; k < seconds * 100; ++k) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

std::string makeFolders(const std::string& at) {
  ::mkdir(at.c_str(), 0700);
  ::mkdir((at + "/input").c_str(), 0700);
  ::mkdir((at + "/output").c_str(), 0700);
  return at;
}

bool installLauncher(const std::string& home, const std::string& tmp) {
  for (const char* dir : {"config", "systems", "maps"}) ::mkdir((home + "/" + dir).c_str(), 0700);
  ::mkdir(tmp.c_str(), 0700);
  const std::string map = readText(VESP_SOURCE_DIR "/demo/maps/copy.vmc");
  if (map.empty() || !writeText(home + "/maps/copy.vmc", map)) return false;
  if (!writeText(home + "/config/vrn.ini",
                 "[Launcher]\nMaxThreads = 8\nWatchMaxThreads = 8\nInitPendingIdleMS = 0\nTriggerTime = 1\n"))
    return false;
  // The demo's watch, without its pending marks: every file dropped into
  // input is copied to output under its name, then deleted.
  const std::string description = home + "/bench.txt";
  if (!writeText(description,
                 "section 25 \"Bench\"\nwatch\n  component \"Copy\"\n  map maps/copy.vmc\n  priority 3\n"
                 "  opt.workfilemode 2\ninput\n  type 0\n  name ../input/*\n  trigger 1\n  action 1\n"
                 "  scope 1\noutput\n  type 0\n  name ../output/*\n  scope 1\n"))
    return false;
  pid_t writer = spawn({VESP_VSLWRITE_PROGRAM, description, home + "/systems/bench.vsl"}, home + "/vslwrite.txt");
  int status = 0;
  return writer > 0 && ::waitpid(writer, &status, 0) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool dropFile(const std::string& folder, int index) {
  const std::string path = folder + "/" + fileName(index), data = content(index);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::close(fd) == 0 && ok;
  gTimes.arrival[index] = nowUs();
  return ok;
}

bool folderEmpty(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get()))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return false;
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// Drops the files [first, first + count) into the road, one every paceUs
// (0: all at once), and waits until every output is committed and every
// input consumed. Returns the seconds from the first drop to the last
// commit, or -1.
double runPhase(Road& road, MonitorClient* monitor, int first, int count, int paceUs) {
  CommitWatch watch(road.out);
  const int64_t begun = nowUs();
  for (int k = 0; k < count; ++k) {
    if (paceUs > 0) {
      const int64_t due = begun + static_cast<int64_t>(k) * paceUs;
      while (nowUs() < due) {
        const int64_t left = due - nowUs();
        if (left > 200) ::usleep(static_cast<useconds_t>(left - 100));
      }
    }
    if (!dropFile(road.in, first + k)) return -1;
  }
  const int64_t limit = begun + 120 * 1000000LL;
  while (watch.seen() < count && nowUs() < limit) ::usleep(1000);
  if (watch.seen() < count) {
    std::fprintf(stderr, "%s: %d of %d outputs committed\n", road.label.c_str(), watch.seen(), count);
    return -1;
  }
  int64_t last = 0;
  for (int k = first; k < first + count; ++k) last = std::max(last, gTimes.commit[k]);
  while (!folderEmpty(road.in) && nowUs() < limit) ::usleep(1000);
  if (!folderEmpty(road.in)) {
    std::fprintf(stderr, "%s: inputs left unconsumed\n", road.label.c_str());
    return -1;
  }
  if (monitor) {
    // The end messages of the last runs may still be on their way.
    ::usleep(100000);
    monitor->Collect();
  }
  return static_cast<double>(last - begun) / 1e6;
}

bool outputsCorrect(const Road& road, int first, int count) {
  bool ok = true;
  for (int k = first; k < first + count; ++k) {
    const std::string path = road.out + "/" + fileName(k);
    if (ok && readText(path) != content(k)) {
      std::fprintf(stderr, "%s: output %s is wrong\n", road.label.c_str(), fileName(k).c_str());
      ok = false;
    }
    ::unlink(path.c_str());
  }
  return ok;
}

std::vector<double> latencies(const int64_t* to, int first, int count) {
  std::vector<double> ms;
  for (int k = first; k < first + count; ++k)
    if (to[k] != 0) ms.push_back(static_cast<double>(to[k] - gTimes.arrival[k]) / 1000.0);
  return ms;
}

// The processor time a process has used (user and system, all its threads
// and the children it waited for; -1 when it cannot be read).
double cpuSeconds(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (pid <= 0 || end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int k = 3; k <= 17 && fields >> field; ++k)
    if (k >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Measures a road once: one warm-up file, the burst, then the paced files.
// A launcher's monitor client (monitorPort not 0) listens only to the paced
// files: its messages cost the launcher a broadcast per run start and end.
void measure(Road& road, uint16_t monitorPort, int& next, int files, int paced, int paceUs) {
  if (!road.ok) return;
  const int warm = next++;
  if (runPhase(road, nullptr, warm, 1, 0) < 0 || !outputsCorrect(road, warm, 1)) {
    road.ok = false;
    return;
  }
  const int burst = next;
  next += files;
  const double cpuBefore = cpuSeconds(road.pid);
  const double seconds = runPhase(road, nullptr, burst, files, 0);
  const double cpu = cpuSeconds(road.pid) - cpuBefore;
  if (seconds <= 0 || !outputsCorrect(road, burst, files)) {
    road.ok = false;
    return;
  }
  road.runsPerSecond.push_back(files / seconds);
  if (cpuBefore >= 0) road.cpuUsPerRun.push_back(cpu * 1e6 / files);
  std::unique_ptr<MonitorClient> monitor;
  if (monitorPort != 0) {
    monitor = std::make_unique<MonitorClient>(monitorPort);
    if (!monitor->connected()) {
      std::fprintf(stderr, "%s: the monitor service does not answer\n", road.label.c_str());
      road.ok = false;
      return;
    }
    ::usleep(200000);  // until the launcher has taken the client in
  }
  const int slow = next;
  next += paced;
  if (runPhase(road, monitor.get(), slow, paced, paceUs) < 0 || !outputsCorrect(road, slow, paced)) {
    road.ok = false;
    return;
  }
  if (road.startsKnown) {
    const std::vector<double> starts = latencies(gTimes.start, slow, paced);
    if (starts.size() != static_cast<size_t>(paced))
      std::fprintf(stderr, "%s: %zu of %d run starts seen\n", road.label.c_str(), starts.size(), paced);
    road.startP50.push_back(percentile(starts, 0.5));
    road.startP99.push_back(percentile(starts, 0.99));
  }
  const std::vector<double> commits = latencies(gTimes.commit, slow, paced);
  road.commitP50.push_back(percentile(commits, 0.5));
  road.commitP99.push_back(percentile(commits, 0.99));
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream parts(path ? path : "");
  for (std::string dir; std::getline(parts, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Waits until a new road copies a probe file; false after 20 s.
bool roadReady(Road& road, int& next) {
  const int probe = next++;
  if (!dropFile(road.in, probe)) return false;
  const std::string out = road.out + "/" + fileName(probe);
  for (int k = 0; k < 2000; ++k) {
    if (::access(out.c_str(), F_OK) == 0 && folderEmpty(road.in)) {
      ::unlink(out.c_str());
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

void printRow(const Road& road, double floorRate) {
  if (!road.ok || road.runsPerSecond.empty()) {
    std::printf("%-26s failed\n", road.label.c_str());
    return;
  }
  const double rate = median(road.runsPerSecond);
  char cpu[16] = "-";
  if (!road.cpuUsPerRun.empty()) std::snprintf(cpu, sizeof cpu, "%.0f us", median(road.cpuUsPerRun));
  char starts[48] = "          -          -";
  if (road.startsKnown)
    std::snprintf(starts, sizeof starts, "%8.2f ms %8.2f ms", median(road.startP50), median(road.startP99));
  std::printf("%-26s %10.0f %9.2fx %9s %s %8.2f ms %8.2f ms\n", road.label.c_str(), rate,
              floorRate > 0 ? floorRate / rate : 0.0, cpu, starts, median(road.commitP50), median(road.commitP99));
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4000;
  const int paced = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const int paceUs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 2000;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  // A shell loop forks three programs per file: it gets fewer files.
  const int shellFiles = std::min(files, 500), shellPaced = std::min(paced, 200);
  if (!allocTimes((files + paced + 4) * rounds * 3 + 16)) return 1;
  ::signal(SIGPIPE, SIG_IGN);

  char dir[] = "/tmp/launcherbench.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  gRoot = dir;
  std::atexit(removeRoot);

  // The floor, forked before any thread of this program.
  Road floor("floor (inotify + copy)", makeFolders(gRoot + "/floor") + "/input", gRoot + "/floor/output");
  floor.startsKnown = true;
  {
    int stop[2], ready[2];
    if (::pipe(stop) != 0 || ::pipe(ready) != 0) return 1;
    floor.pid = ::fork();
    if (floor.pid == 0) {
      ::close(stop[1]);
      ::close(ready[0]);
      ::_exit(floorMain(floor.in, floor.out, stop[0], ready[1]));
    }
    ::close(stop[0]);
    ::close(ready[1]);
    floor.stop = stop[1];
    char byte;
    if (::read(ready[0], &byte, 1) != 1) floor.ok = false;
    ::close(ready[0]);
  }

  // The launcher on a home of its own.
  const std::string home = makeFolders(gRoot + "/launcher");
  Road launcher("launcher (8 workers)", home + "/input", home + "/output");
  launcher.startsKnown = true;
  const uint16_t statusPort = freePort(), monitorPort = freePort(), controlPort = freePort();
  if (!installLauncher(home, gRoot + "/tmp")) {
    std::fprintf(stderr, "cannot install the launcher's home\n");
    return 1;
  }
  ::setenv("VRN_HOME_DIR", home.c_str(), 1);
  ::setenv("VRN_TMP_DIR", (gRoot + "/tmp").c_str(), 1);
  ::unsetenv("VRN_DEBUG");
  // Another build's launcher may be measured: VESP_BENCH_LAUNCHER names it.
  const char* program = std::getenv("VESP_BENCH_LAUNCHER");
  launcher.pid = spawn({program ? program : VESP_LAUNCHER_PROGRAM, "-S" + std::to_string(statusPort) + "," + std::to_string(monitorPort) +
                                                   "," + std::to_string(controlPort)},
                       gRoot + "/launcher.out");
  bool running = false;
  for (int k = 0; k < 400 && !running; ++k) {
    running = launcherState(statusPort) == 4;
    if (!running) ::usleep(50000);
  }
  if (!running) {
    std::fprintf(stderr, "the launcher did not start:\n%s\n", readText(gRoot + "/launcher.out").c_str());
    launcher.ok = false;
  }

  Road shell("inotifywait shell loop", makeFolders(gRoot + "/shell") + "/input", gRoot + "/shell/output");
  const bool haveShell = onPath("inotifywait");
  if (haveShell) {
    const std::string loop = "inotifywait -m -q -e close_write -e moved_to --format %f '" + shell.in +
                             "' | while read -r f; do cp \"" + shell.in + "/$f\" \"" + shell.out + "/.$f.tmp\" && mv \"" +
                             shell.out + "/.$f.tmp\" \"" + shell.out + "/$f\" && rm -f \"" + shell.in + "/$f\"; done";
    shell.pid = ::fork();
    if (shell.pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  int next = 0;
  launcher.ok = launcher.ok && roadReady(launcher, next);
  floor.ok = floor.ok && roadReady(floor, next);
  if (haveShell) shell.ok = roadReady(shell, next);

  for (int r = 0; r < rounds; ++r) {
    measure(floor, 0, next, files, paced, paceUs);
    measure(launcher, monitorPort, next, files, paced, paceUs);
    if (haveShell) measure(shell, 0, next, shellFiles, shellPaced, paceUs);
  }

  std::printf("%d files of 1 KB at once, then %d one every %d us; medians of %d round(s)\n", files, paced, paceUs,
              rounds);
  std::printf("%-26s %10s %10s %9s %11s %11s %11s %11s\n", "road", "runs/s", "floor/x", "cpu/run", "start p50",
              "start p99", "commit p50", "commit p99");
  const double floorRate = floor.ok && !floor.runsPerSecond.empty() ? median(floor.runsPerSecond) : 0;
  printRow(floor, floorRate);
  printRow(launcher, floorRate);
  if (haveShell)
    printRow(shell, floorRate);
  else
    std::printf("%-26s skipped: inotifywait is not installed\n", shell.label.c_str());
  std::printf(
      "(floor/x: the floor's runs/s over the road's; cpu/run: processor time of the road's process per file of the\n"
      " burst; launcher starts from its monitor's tick, whole milliseconds taken at their middle; the shell loop\n"
      " measured with %d and %d files)\n",
      shellFiles, shellPaced);

  if (launcher.pid > 0) {
    ::kill(launcher.pid, SIGUSR1);
    if (!waitExit(launcher.pid, 60)) std::fprintf(stderr, "the launcher did not stop in order\n");
  }
  if (floor.pid > 0) {
    ::close(floor.stop);
    waitExit(floor.pid, 10);
  }
  if (shell.pid > 0) {
    ::kill(-shell.pid, SIGTERM);
    waitExit(shell.pid, 10);
  }
  return floor.ok && launcher.ok && (!haveShell || shell.ok) ? 0 : 1;
}

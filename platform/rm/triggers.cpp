// The resource manager's trigger side: watches the trigger sources of map
// objects and reports every arrival, the manager's own figures and its
// numbered messages from one thread of its own.
//
// File sources are directories watched with inotify: a file is an arrival
// when its writer closes it or it is moved in, and once more only after it
// changed. Where inotify cannot watch a directory (no inotify, no watches
// left, the directory went away) the directory is polled instead, and a file
// is an arrival once its size and time held still over one poll. The
// directory store's sources are polled; a message is an arrival the first
// time it is seen (again after it was gone for a poll).
//
// Nothing is reported while the manager's lock is held, and no call of the
// interface waits for a report: reports of paused triggers are held back
// (one per source name) and made when they continue.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "manager.h"
#include "platform/adpt.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"
#include "rmtest.h"
#include "threadparam.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPropTriggerNumber = 102;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kCallWait = std::chrono::seconds(5);
constexpr size_t kMaxQueuedLogs = 4096;
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Numbered messages of the trigger side.
constexpr uint32_t MSG_ARRIVAL = 1303;
constexpr uint32_t MSG_WATCHING = 2304;
constexpr uint32_t MSG_POLLED = 3303;
constexpr uint32_t MSG_DIRECTORY_GONE = 3304;
constexpr uint32_t MSG_CANNOT_WATCH = 4303;
constexpr uint32_t MSG_ADAPTER_NOT_WATCHED = 4304;

enum class Method { Inotify, Poll, Store, Queue };

struct FileState {
  ino_t ino;
  off_t size;
  int64_t mtime;
  bool operator==(const FileState&) const = default;
};

struct Trigger;

struct Source {
  Trigger* owner;
  uint16_t card;  // index among the inputs
  Method method;
  bool fallback = false;  // polled because inotify could not watch it; retried
  std::string directory;  // no trailing '/' (but "/" itself)
  std::string pattern;    // file-name part of a file source
  int wd = -1;
  bool scan = false;  // a full listing is due (overflow, watch regained, polled registration)
  uint32_t reported = 0;
  std::map<std::string, FileState> known;      // reported and unchanged since
  std::map<std::string, FileState> candidate;  // polled: seen once, not yet still
  std::set<std::string> seen;                  // directory store
  rmi::QueueSource* queue = nullptr;           // a queue's listener
  ~Source() { rmi::stopQueueSource(queue); }
};

struct Trigger {
  EzrObject* map;
  uint16_t watch;
  bool paused = false;
  bool dropped = false;  // replaced or destroyed; removed by the manager's thread
  uint32_t pauseCalls = 0, continueCalls = 0;
  std::vector<std::unique_ptr<Source>> sources;
};

struct Report {
  Trigger* trigger;  // null: injected for a watch that is not registered
  Source* source;    // null when injected
  uint16_t watch, card;
  std::string name;
  bool hasMatch;
  std::string match;
};

struct StatusCall {
  enum Kind { Threshold, Details, MapStatus } kind;
  int table;
  uint16_t type;
  uint32_t value;
  const void* buffer;
  uint32_t length;
  void *a, *b, *c;
  bool done = false;
  int result = -1;
};

struct LogLine {
  uint32_t id;
  std::string text;
  uint32_t line;
};

struct State {
  std::mutex lock;
  std::condition_variable changed;  // a delivery ended, a call is done, the thread ended
  TriggerCallbackTable triggerTable{};
  MonitorCallbackTable monitorTable{};
  bool haveTriggerTable = false, haveMonitorTable = false;
  bool allPaused = false;
  uint32_t pauseAllCalls = 0, continueAllCalls = 0;
  std::vector<std::unique_ptr<Trigger>> triggers;
  std::deque<Report> reports;
  std::deque<std::shared_ptr<StatusCall>> calls;
  std::deque<LogLine> logs;
  std::map<int, std::vector<Source*>> byWd;
  int inotifyFd = -1;
  bool inotifyTried = false;
  bool running = false, stopping = false, ended = false, busy = false;
  bool detached = false;  // a stop gave up waiting: the thread clears `running` itself
  pthread_t thread{};
  bool forcePolling = false;
  uint32_t figures[5] = {};  // last value reported per threshold type
  uint32_t reported = 0;
};

// Never destroyed: the manager's thread may outlive static destruction.
State& g = *new State;
std::atomic<int> gWakeFd{-1};
// Set by the first wake after the manager last looked: the wakes that follow
// it before the manager looks again write nothing (a burst of runs changes
// the figures several times per run, and one look reports the latest).
std::atomic<bool> gWakePending{false};

void wake() {
  int fd = gWakeFd.load();
  if (fd < 0 || gWakePending.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes the thread
}

void queueLog(uint32_t id, std::string text, uint32_t line) {
  if (g.logs.size() < kMaxQueuedLogs) g.logs.push_back({id, std::move(text), line});
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string firstWord(const char* text) {
  std::string s = trim(text);
  size_t e = 0;
  while (e < s.size() && !std::isspace(static_cast<unsigned char>(s[e]))) ++e;
  return s.substr(0, e);
}

// '*' any run of characters, '?' one character, anything else itself; the
// whole name must match.
bool globMatch(const std::string& pattern, const std::string& name) {
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The part of a matching name that the pattern's wildcards cover: from the
// first wildcard to the end of the last one (the pattern's text around them
// is literal, so both ends are fixed).
std::string matchedText(const std::string& pattern, const std::string& name) {
  size_t first = pattern.find_first_of("*?");
  size_t last = pattern.find_last_of("*?");
  size_t suffix = pattern.size() - last - 1;
  if (first > name.size() || name.size() - first < suffix) return std::string();
  return name.substr(first, name.size() - first - suffix);
}

bool eligible(const Source& source, const std::string& name) {
  if (name.empty()) return false;
  // Hidden files (shadows, claimed messages) are no arrivals unless the
  // pattern itself names hidden files.
  if (name[0] == '.' && source.pattern[0] != '.') return false;
  return globMatch(source.pattern, name);
}

bool fileState(int dirFd, const std::string& directory, const std::string& name, FileState& out) {
  struct stat st;
  int rc = dirFd >= 0 ? fstatat(dirFd, name.c_str(), &st, 0) : stat((directory + "/" + name).c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return false;
  out = {st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  return true;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// Names and states of the files of a directory; a store lists its messages
// (regular files whose names do not begin with ".").
struct Listing {
  Source* source;
  Method method;
  std::string directory, pattern;
  std::map<std::string, FileState> files;
};

void list(Listing& job) {
  DIR* dir = opendir(job.directory.c_str());
  if (!dir) return;
  Source probe{};
  probe.pattern = job.pattern;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (job.method == Method::Store ? name[0] == '.' : !eligible(probe, name)) continue;
    FileState st;
    if (fileState(dirfd(dir), job.directory, name, st)) job.files.emplace(std::move(name), st);
  }
  closedir(dir);
}

// Queues a report unless the same source name already waits; g.lock held.
void addReport(Trigger* trigger, Source* source, const std::string& name) {
  std::string full = source->method == Method::Store ? name : joinPath(source->directory, name);
  for (const Report& r : g.reports)
    if (r.trigger == trigger && r.card == source->card && r.name == full) return;
  bool wild = source->method != Method::Store && source->pattern.find_first_of("*?") != std::string::npos;
  g.reports.push_back(
      {trigger, source, trigger->watch, source->card, std::move(full), wild, wild ? matchedText(source->pattern, name) : ""});
}

// Queues the report of a message a queue source's listener reported; g.lock
// held.
void addArrival(Trigger* trigger, Source* source, rmi::QueueArrival& a) {
  for (const Report& r : g.reports)
    if (r.trigger == trigger && r.card == source->card && r.name == a.id) return;
  g.reports.push_back({trigger, source, trigger->watch, source->card, std::move(a.id), a.hasMatch, std::move(a.match)});
}

void merge(Listing& job, Trigger* trigger) {
  Source* s = job.source;
  if (s->method != job.method) return;  // it changed its way of watching meanwhile
  if (s->method == Method::Store) {
    std::set<std::string> now;
    for (auto& [name, st] : job.files) {
      if (!s->seen.count(name)) addReport(trigger, s, name);
      now.insert(name);
    }
    s->seen.swap(now);
    return;
  }
  std::erase_if(s->known, [&](const auto& k) { return !job.files.count(k.first); });
  std::erase_if(s->candidate, [&](const auto& k) { return !job.files.count(k.first); });
  for (auto& [name, st] : job.files) {
    auto k = s->known.find(name);
    if (k != s->known.end() && k->second == st) continue;
    if (s->method == Method::Inotify) {
      // A full listing of a watched directory: what is new or changed since
      // it was last reported arrived while nobody watched.
      s->known[name] = st;
      addReport(trigger, s, name);
      continue;
    }
    auto c = s->candidate.find(name);
    if (c != s->candidate.end() && c->second == st) {
      s->known[name] = st;
      s->candidate.erase(c);
      addReport(trigger, s, name);
    } else {
      s->candidate[name] = st;
    }
  }
  s->scan = false;
}

Trigger* triggerOf(const Source* source) {
  for (auto& t : g.triggers)
    for (auto& s : t->sources)
      if (s.get() == source) return t.get();
  return nullptr;
}

void unwatch(Source* s) {
  if (s->wd < 0) return;
  auto it = g.byWd.find(s->wd);
  if (it != g.byWd.end()) {
    std::erase(it->second, s);
    if (it->second.empty()) {
      inotify_rm_watch(g.inotifyFd, s->wd);
      g.byWd.erase(it);
    }
  }
  s->wd = -1;
}

// Removes the triggers that were replaced or whose map object is gone,
// with their held reports; g.lock held, on the manager's thread only.
void removeDropped() {
  for (auto& t : g.triggers)
    if (!t->dropped && EzrCheckObjectValid(t->map, EZR_KIND_MAP) != EZR_OK) t->dropped = true;
  for (auto it = g.triggers.begin(); it != g.triggers.end();) {
    Trigger* t = it->get();
    if (!t->dropped) {
      ++it;
      continue;
    }
    std::erase_if(g.reports, [t](const Report& r) { return r.trigger == t; });
    for (auto& s : t->sources) unwatch(s.get());
    it = g.triggers.erase(it);
  }
}

bool deliverable(const Report& r) {
  if (g.allPaused || !g.haveTriggerTable || !g.triggerTable.lpfnTrigger) return false;
  return !r.trigger || (!r.trigger->paused && !r.trigger->dropped);
}

uint32_t heldCount() {
  uint32_t n = 0;
  for (const Report& r : g.reports)
    if (!deliverable(r)) ++n;
  return n;
}

ThresholdCallbackFn figureCallback() {
  if (g.haveMonitorTable && g.monitorTable.lpfnThreshold) return g.monitorTable.lpfnThreshold;
  if (g.haveTriggerTable && g.triggerTable.lpfnThreshold) return g.triggerTable.lpfnThreshold;
  return nullptr;
}

// The first figure whose value differs from the one last reported (type 0
// none); g.lock held.
uint16_t changedFigure(uint32_t& value) {
  if (!figureCallback()) return 0;
  const uint32_t now[3] = {rmi::pendingEntryCount(), rmi::runEntryCount(), heldCount()};
  for (uint16_t type = RM_FIGURE_PENDING; type <= RM_FIGURE_HELD; ++type) {
    if (now[type - RM_FIGURE_PENDING] != g.figures[type]) {
      value = now[type - RM_FIGURE_PENDING];
      return type;
    }
  }
  return 0;
}

bool idle() {
  if (!g.logs.empty() || !g.calls.empty()) return false;
  uint32_t value;
  if (changedFigure(value)) return false;
  for (auto& t : g.triggers)
    for (auto& s : t->sources)
      if (s->scan) return false;  // a listing is still due
  return std::none_of(g.reports.begin(), g.reports.end(), deliverable);
}

int runCall(const StatusCall& call, const TriggerCallbackTable& t, const MonitorCallbackTable& m) {
  switch (call.kind) {
    case StatusCall::Threshold: {
      ThresholdCallbackFn fn = call.table ? m.lpfnThreshold : t.lpfnThreshold;
      return fn ? fn(call.type, call.value) : -1;
    }
    case StatusCall::Details: {
      DetailsCallbackFn fn = call.table ? m.lpfnDetails : t.lpfnDetails;
      return fn ? fn(const_cast<void*>(call.buffer), 0, call.length) : -1;
    }
    case StatusCall::MapStatus:
      return t.lpfnMapStatus ? t.lpfnMapStatus(call.a, call.b, call.c) : -1;
  }
  return -1;
}

// Makes every report, call and message that may be made now, one at a time,
// with g.lock released around each callback. False when the manager stops.
bool deliver(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (g.stopping) return false;
    if (!g.logs.empty()) {
      LogLine l = std::move(g.logs.front());
      g.logs.pop_front();
      LogMsgFn fn = rmi::logFunction();
      g.busy = true;
      lk.unlock();
      if (fn) fn(l.id, l.text.c_str(), static_cast<uint32_t>(-1), "rmgr", l.line);
      lk.lock();
    } else if (!g.calls.empty()) {
      std::shared_ptr<StatusCall> call = g.calls.front();
      g.calls.pop_front();
      TriggerCallbackTable t = g.triggerTable;
      MonitorCallbackTable m = g.monitorTable;
      g.busy = true;
      lk.unlock();
      int result = runCall(*call, t, m);
      lk.lock();
      call->result = result;
      call->done = true;
    } else if (uint32_t value; uint16_t type = changedFigure(value)) {
      ThresholdCallbackFn fn = figureCallback();
      g.figures[type] = value;
      g.busy = true;
      lk.unlock();
      fn(type, value);
      lk.lock();
    } else {
      auto it = std::find_if(g.reports.begin(), g.reports.end(), deliverable);
      if (it == g.reports.end()) return true;
      Report r = std::move(*it);
      g.reports.erase(it);
      TriggerCallbackFn fn = g.triggerTable.lpfnTrigger;
      g.busy = true;
      lk.unlock();
      TriggerCombo combo;
      std::memset(&combo, 0, sizeof combo);
      combo.pszSource = r.name.data();
      combo.pszMatch = r.hasMatch ? r.match.data() : nullptr;
      combo.dwMatchLen = r.hasMatch ? static_cast<uint32_t>(r.match.size()) : 0;
      combo.wWatch = r.watch;
      combo.wCard = r.card;
      TriggerComboList listOfOne;
      std::memset(&listOfOne, 0, sizeof listOfOne);
      listOfOne.dwCount = 1;
      listOfOne.pCombos = &combo;
      fn(&listOfOne);
      lk.lock();
      if (g.stopping) return false;
      ++g.reported;
      if (r.source && triggerOf(r.source)) ++r.source->reported;
      queueLog(MSG_ARRIVAL, "watch " + std::to_string(r.watch) + " card " + std::to_string(r.card) + ": " + r.name,
               __LINE__);
    }
    g.busy = false;
    g.changed.notify_all();
  }
}

struct Event {
  int wd;
  uint32_t mask;
  std::string name;
};

void handle(const Event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    for (auto& t : g.triggers)
      for (auto& s : t->sources)
        if (s->method == Method::Inotify) s->scan = true;
    return;
  }
  auto it = g.byWd.find(ev.wd);
  if (it == g.byWd.end()) return;
  if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    // The directory went away: poll for it until it can be watched again.
    std::vector<Source*> sources = std::move(it->second);
    g.byWd.erase(it);
    if (!(ev.mask & IN_IGNORED)) inotify_rm_watch(g.inotifyFd, ev.wd);
    for (Source* s : sources) {
      s->wd = -1;
      s->method = Method::Poll;
      s->fallback = true;
      s->candidate.clear();
      queueLog(MSG_DIRECTORY_GONE, s->directory, __LINE__);
    }
    return;
  }
  for (Source* s : it->second) {
    if (!eligible(*s, ev.name)) continue;
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      s->known.erase(ev.name);
      continue;
    }
    FileState st;
    if (!fileState(-1, s->directory, ev.name, st)) {
      s->known.erase(ev.name);  // gone again already: no arrival
      continue;
    }
    auto k = s->known.find(ev.name);
    if (k != s->known.end() && k->second == st) continue;  // reported as it is
    s->known[ev.name] = st;
    addReport(s->owner, s, ev.name);
  }
}

std::vector<Event> readEvents(int fd) {
  std::vector<Event> events;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      events.push_back({ev->wd, ev->mask, ev->len ? std::string(ev->name) : std::string()});
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return events;
}

void tryRewatch(Source* s) {
  if (!s->fallback || g.inotifyFd < 0 || g.forcePolling) return;
  int wd = inotify_add_watch(g.inotifyFd, s->directory.c_str(), kWatchMask);
  if (wd < 0) return;
  s->wd = wd;
  s->method = Method::Inotify;
  s->fallback = false;
  s->scan = true;
  s->candidate.clear();
  g.byWd[wd].push_back(s);
}

void* managerThread(void*) {
  std::unique_lock<std::mutex> lk(g.lock);
  Clock::time_point lastPoll = Clock::now() - kPollInterval;
  while (!g.stopping) {
    removeDropped();
    const bool pollDue = Clock::now() - lastPoll >= kPollInterval;
    if (pollDue) lastPoll = Clock::now();
    std::vector<Listing> jobs;
    std::vector<Trigger*> owners;
    bool anyPolled = false;
    for (auto& t : g.triggers) {
      for (auto& s : t->sources) {
        if (pollDue) tryRewatch(s.get());
        if (s->method == Method::Queue) {
          for (rmi::QueueArrival& a : rmi::takeQueueArrivals(s->queue)) addArrival(t.get(), s.get(), a);
          continue;
        }
        if (s->method != Method::Inotify) anyPolled = true;
        if (s->scan || (pollDue && s->method != Method::Inotify)) {
          jobs.push_back({s.get(), s->method, s->directory, s->pattern, {}});
          owners.push_back(t.get());
        }
      }
    }
    if (!jobs.empty()) {
      lk.unlock();
      for (Listing& job : jobs) list(job);
      lk.lock();
      if (g.stopping) break;
      for (size_t i = 0; i < jobs.size(); ++i) merge(jobs[i], owners[i]);
    }
    if (!deliver(lk)) break;

    int timeout = -1;
    if (anyPolled) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastPoll + kPollInterval - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 1));
    }
    pollfd fds[2] = {{gWakeFd.load(), POLLIN, 0}, {g.inotifyFd, POLLIN, 0}};
    const nfds_t count = g.inotifyFd >= 0 ? 2 : 1;
    lk.unlock();
    int ready = poll(fds, count, timeout);
    std::vector<Event> events;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained;
      ssize_t n = read(fds[0].fd, &drained, sizeof drained);
      (void)n;
      // From here on a change wakes the thread again; what changed before
      // is seen by the pass that follows.
      gWakePending.exchange(false, std::memory_order_acq_rel);
    }
    if (ready > 0 && count == 2 && (fds[1].revents & POLLIN)) events = readEvents(fds[1].fd);
    lk.lock();
    if (g.stopping) break;
    for (const Event& ev : events) handle(ev);
  }
  g.ended = true;
  if (g.detached) {
    g.running = g.stopping = g.detached = false;
  }
  g.busy = false;
  g.changed.notify_all();
  return nullptr;
}

// Starts the manager's thread when it is not running; g.lock held.
bool ensureThread() {
  if (gWakeFd.load() < 0) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    gWakeFd.store(fd);
  }
  if (g.running) return !g.stopping;
  // The thread takes no signals: they belong to the process's signal thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(&g.thread, nullptr, managerThread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return false;
  g.running = true;
  g.stopping = false;
  g.ended = false;
  return true;
}

void openInotify() {
  if (g.inotifyTried) return;
  g.inotifyTried = true;
  g.inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g.inotifyFd < 0) queueLog(MSG_POLLED, std::string("inotify: ") + std::strerror(errno), __LINE__);
}

// A file source's path split into its directory and its name pattern; a
// relative path is taken from the map's directory. False with the reason.
bool splitSource(EzrObject* map, const char* command, Source& source, std::string& why) {
  std::string path = trim(command);
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  if (path.empty()) {
    why = "no file name";
    return false;
  }
  if (path[0] != '/') {
    const char* mapPath = nullptr;
    std::string base;
    if (ezrPropertyGetText(map, EZR_PROP_MAP_PATH, 0, &mapPath) == EZR_OK && mapPath) {
      base = mapPath;
      size_t slash = base.rfind('/');
      base = slash == std::string::npos ? std::string() : base.substr(0, slash);
    }
    if (base.empty() || base[0] != '/') {
      char cwd[4096];
      if (!getcwd(cwd, sizeof cwd)) {
        why = "no current directory";
        return false;
      }
      base = base.empty() ? std::string(cwd) : std::string(cwd) + "/" + base;
    }
    path = base + "/" + path;
  }
  size_t slash = path.rfind('/');
  source.directory = slash == 0 ? "/" : path.substr(0, slash);
  source.pattern = path.substr(slash + 1);
  if (source.pattern.empty()) {
    why = "no file name";
    return false;
  }
  if (source.directory.find_first_of("*?") != std::string::npos) {
    why = "wildcards are allowed in the file name only";
    return false;
  }
  DIR* dir = opendir(source.directory.c_str());
  if (!dir) {
    why = std::strerror(errno);
    return false;
  }
  closedir(dir);
  return true;
}

std::set<std::string> storeMessages(const std::string& directory) {
  Listing job{nullptr, Method::Store, directory, "", {}};
  list(job);
  std::set<std::string> names;
  for (auto& [name, st] : job.files) names.insert(name);
  return names;
}

int setPaused(EzrObject* map, bool paused) {
  std::lock_guard<std::mutex> lock(g.lock);
  int rc = -1;
  for (auto& t : g.triggers) {
    if (t->map != map || t->dropped) continue;
    t->paused = paused;
    ++(paused ? t->pauseCalls : t->continueCalls);
    rc = 0;
  }
  if (!paused) wake();
  return rc;
}

Trigger* registered(EzrObject* map) {
  for (auto& t : g.triggers)
    if (t->map == map && !t->dropped) return t.get();
  return nullptr;
}

int fire(const StatusCall& request) {
  std::unique_lock<std::mutex> lk(g.lock);
  if (g.running && pthread_equal(g.thread, pthread_self())) {
    TriggerCallbackTable t = g.triggerTable;
    MonitorCallbackTable m = g.monitorTable;
    lk.unlock();
    return runCall(request, t, m);
  }
  if (!ensureThread()) return -1;
  auto call = std::make_shared<StatusCall>(request);
  g.calls.push_back(call);
  wake();
  if (!g.changed.wait_for(lk, kCallWait, [&] { return call->done; })) return -1;
  return call->result;
}

}  // namespace

namespace rmi {

void logMessage(uint32_t id, std::string text, uint32_t line) {
  std::lock_guard<std::mutex> lock(g.lock);
  queueLog(id, std::move(text), line);
  if (g.running) wake();
}

void figuresChanged() { wake(); }

void wakeManager() { wake(); }

void stopTriggers() {
  std::unique_lock<std::mutex> lk(g.lock);
  if (g.running) {
    g.stopping = true;
    wake();
    const bool self = pthread_equal(g.thread, pthread_self());
    if (!self && g.changed.wait_for(lk, kStopWait, [] { return g.ended; })) {
      pthread_t thread = g.thread;
      lk.unlock();
      pthread_join(thread, nullptr);
      lk.lock();
      g.running = false;
    } else {
      // A callback that does not return (or the caller is the callback):
      // the thread ends on its own once it does; it reports nothing more.
      pthread_detach(g.thread);
      g.detached = true;
    }
  }
  for (auto& t : g.triggers)
    for (auto& s : t->sources) unwatch(s.get());
  g.triggers.clear();
  g.reports.clear();
  for (auto& call : g.calls) call->done = true;
  g.calls.clear();
  g.logs.clear();
  g.haveTriggerTable = g.haveMonitorTable = false;
  g.triggerTable = {};
  g.monitorTable = {};
  g.allPaused = false;
  std::memset(g.figures, 0, sizeof g.figures);
  g.changed.notify_all();
}

}  // namespace rmi

extern "C" {

int RMSetCallbacks(void* engineTable, const void* callbackTable) {
  if (!rmi::isManagerOrTable(engineTable) || !callbackTable) return -1;
  TriggerCallbackTable table;
  std::memcpy(&table, callbackTable, sizeof table);
  if (table.dwSize != sizeof table) return -1;
  std::lock_guard<std::mutex> lock(g.lock);
  g.triggerTable = table;
  g.haveTriggerTable = true;
  if (!ensureThread()) return -1;
  wake();
  return 0;
}

int RM_RMSetCallbacks(void* manager, const void* callbackTable) {
  if (!rmi::isManager(manager) || !callbackTable) return -1;
  MonitorCallbackTable table;
  std::memcpy(&table, callbackTable, sizeof table);
  if (table.dwSize != sizeof table) return -1;
  std::lock_guard<std::mutex> lock(g.lock);
  g.monitorTable = table;
  g.haveMonitorTable = true;
  if (!ensureThread()) return -1;
  wake();
  return 0;
}

int RMInitTriggers(int count, EzrObject** mapObjects) {
  if (count < 0 || (count > 0 && !mapObjects)) return -1;
  std::vector<std::unique_ptr<Trigger>> fresh;
  std::vector<LogLine> lines;
  auto refuse = [&](uint32_t id, std::string text, uint32_t line) {
    std::lock_guard<std::mutex> lock(g.lock);
    for (LogLine& l : lines) queueLog(l.id, std::move(l.text), l.line);
    queueLog(id, std::move(text), line);
    if (g.running) wake();
    return -1;
  };
  bool force;
  {
    std::lock_guard<std::mutex> lock(g.lock);
    force = g.forcePolling;
  }
  try {
    for (int i = 0; i < count; ++i) {
      EzrObject* map = mapObjects[i];
      if (!map) continue;  // a watch without a map object has no sources
      if (EzrCheckObjectValid(map, EZR_KIND_MAP) != EZR_OK) return refuse(MSG_CANNOT_WATCH, "not a map object", __LINE__);
      int32_t number = 0;
      ezrPropertyGetInteger(map, kPropTriggerNumber, 0, &number);
      auto trigger = std::make_unique<Trigger>();
      trigger->map = map;
      trigger->watch = static_cast<uint16_t>(number != 0 ? number : i);
      const std::string where = "watch " + std::to_string(trigger->watch) + " card ";
      EzrObject* card = nullptr;
      for (uint32_t n = 1; ezrMapGetInputCardObject(map, n, &card) == EZR_OK; ++n) {
        CARDINFO info;
        if (ezrCardGetCardInfo(card, &info) != EZR_OK || info.dwLauncher == 0) continue;
        auto source = std::make_unique<Source>();
        source->owner = trigger.get();
        source->card = static_cast<uint16_t>(n - 1);
        const std::string at = where + std::to_string(n - 1) + ": ";
        if (info.wAdapterType == ADPT_TYPE_VDIR) {
          source->method = Method::Store;
          source->directory = firstWord(info.szCommand);
          source->seen = storeMessages(source->directory);  // what is there already is no arrival
        } else if (info.wAdapterType == ADAPTER_FILE) {
          std::string why;
          if (!splitSource(map, info.szCommand, *source, why))
            return refuse(MSG_CANNOT_WATCH, at + trim(info.szCommand) + ": " + why, __LINE__);
          source->method = force ? Method::Poll : Method::Inotify;
          source->scan = true;
        } else if (AdptTestCondition(info.wAdapterType, ADPT_COND_PLUGIN)) {
          std::string why;
          source->method = Method::Queue;
          source->directory = trim(info.szCommand);
          source->queue = rmi::startQueueSource(card, info, why);
          if (!source->queue) return refuse(MSG_CANNOT_WATCH, at + "adapter type " + std::to_string(info.wAdapterType) + ": " + why, __LINE__);
        } else if (info.wAdapterType >= ADAPTER_NAMED_FIRST) {
          return refuse(MSG_ADAPTER_NOT_WATCHED, at + "adapter type " + std::to_string(info.wAdapterType), __LINE__);
        } else {
          continue;  // built-in adapters other than files trigger through their own
        }
        trigger->sources.push_back(std::move(source));
      }
      fresh.push_back(std::move(trigger));
    }

    std::lock_guard<std::mutex> lock(g.lock);
    std::vector<int> added;
    for (auto& t : fresh) {
      for (auto& s : t->sources) {
        if (s->method != Method::Inotify) continue;
        openInotify();
        int wd = g.inotifyFd >= 0 ? inotify_add_watch(g.inotifyFd, s->directory.c_str(), kWatchMask) : -1;
        if (wd >= 0) {
          s->wd = wd;
          if (!g.byWd.count(wd) && std::find(added.begin(), added.end(), wd) == added.end()) added.push_back(wd);
          continue;
        }
        const int error = g.inotifyFd >= 0 ? errno : ENOSYS;
        if (error == ENOSPC || error == ENOMEM || error == ENOSYS) {
          // No watch to be had: poll the directory instead.
          s->method = Method::Poll;
          s->fallback = g.inotifyFd >= 0;
          lines.push_back({MSG_POLLED, s->directory + ": " + std::strerror(error), __LINE__});
          continue;
        }
        for (int w : added) inotify_rm_watch(g.inotifyFd, w);
        for (LogLine& l : lines) queueLog(l.id, std::move(l.text), l.line);
        queueLog(MSG_CANNOT_WATCH, s->directory + ": " + std::strerror(error), __LINE__);
        if (g.running) wake();
        return -1;
      }
    }
    for (LogLine& l : lines) queueLog(l.id, std::move(l.text), l.line);
    for (auto& t : fresh) {
      for (auto& old : g.triggers)
        if (old->map == t->map) old->dropped = true;
      for (auto& s : t->sources) {
        if (s->wd >= 0) g.byWd[s->wd].push_back(s.get());
        if (s->method == Method::Inotify) {
          // What is there once the watch is in place arrived before the
          // registration; anything later is reported by its own event
          // (once its writer closed it), never by a listing made later.
          Listing job{s.get(), s->method, s->directory, s->pattern, {}};
          list(job);
          merge(job, t.get());
        }
        const char* how = s->method == Method::Inotify ? " (watched)"
                          : s->method == Method::Queue ? " (listened to)"
                                                       : " (polled)";
        const bool whole = s->method == Method::Store || s->method == Method::Queue;
        queueLog(MSG_WATCHING,
                 "watch " + std::to_string(t->watch) + " card " + std::to_string(s->card) + ": " +
                     (whole ? s->directory : joinPath(s->directory, s->pattern)) + how,
                 __LINE__);
      }
      g.triggers.push_back(std::move(t));
    }
    if (!ensureThread()) return -1;
    wake();
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

int RMPauseTrigger(EzrObject* mapObject) { return setPaused(mapObject, true); }
int RMContinueTrigger(EzrObject* mapObject) { return setPaused(mapObject, false); }

int RMPauseTriggers(void) {
  std::lock_guard<std::mutex> lock(g.lock);
  g.allPaused = true;
  ++g.pauseAllCalls;
  return 0;
}

int RMContinueTriggers(void) {
  std::lock_guard<std::mutex> lock(g.lock);
  g.allPaused = false;
  ++g.continueAllCalls;
  wake();
  return 0;
}

int RMGetStats(void* engineTable, void* statusRecord) {
  if (!rmi::isManagerOrTable(engineTable) || !statusRecord) return -1;
  uint32_t* words = static_cast<uint32_t*>(statusRecord);
  std::lock_guard<std::mutex> lock(g.lock);
  uint32_t sources = 0, polled = 0, paused = 0;
  for (auto& t : g.triggers) {
    if (t->dropped) continue;
    if (t->paused || g.allPaused) ++paused;
    for (auto& s : t->sources) {
      ++sources;
      if (s->method != Method::Inotify) ++polled;
    }
  }
  words[21] = sources;
  words[22] = polled;
  words[23] = g.reported;
  words[24] = heldCount();
  words[25] = paused;
  return 0;
}

void* RMGetDetails(void* engineTable, uint32_t code, uint32_t upTime, uint32_t* length, uint32_t) {
  if (!rmi::isManagerOrTable(engineTable) || !length) return nullptr;
  *length = 0;
  std::vector<RMSourceDetail> records;
  try {
    std::lock_guard<std::mutex> lock(g.lock);
    for (auto& t : g.triggers) {
      if (t->dropped) continue;
      for (auto& s : t->sources) {
        RMSourceDetail d;
        std::memset(&d, 0, sizeof d);
        d.dwWatch = htonl(t->watch);
        d.wCard = htons(s->card);
        uint16_t state = (t->paused || g.allPaused ? RM_SOURCE_PAUSED : 0) |
                         (s->method != Method::Inotify ? RM_SOURCE_POLLED : 0);
        d.wState = htons(state);
        d.dwReported = htonl(s->reported);
        std::string name = s->method == Method::Store || s->method == Method::Queue
                               ? s->directory
                               : joinPath(s->directory, s->pattern);
        std::strncpy(d.szSource, name.c_str(), sizeof d.szSource - 1);
        records.push_back(d);
      }
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return rmi::detailsBuffer(code, upTime, records.data(), sizeof(RMSourceDetail),
                            static_cast<uint32_t>(records.size()), length);
}

// Test injection and inspection (rmtest.h).
void RMTestForcePolling(int force) {
  std::lock_guard<std::mutex> lock(g.lock);
  g.forcePolling = force != 0;
}

void RMTestInjectArrival(uint16_t watch, uint16_t card, const char* source, const char* match) {
  std::lock_guard<std::mutex> lock(g.lock);
  Trigger* owner = nullptr;
  for (auto& t : g.triggers)
    if (t->watch == watch && !t->dropped) owner = t.get();
  g.reports.push_back({owner, nullptr, watch, card, source ? source : "", match != nullptr, match ? match : ""});
  ensureThread();
  wake();
}

int RMTestWaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lk(g.lock);
  return g.changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [] { return !g.busy && idle(); }) ? 1 : 0;
}

int RMTestFireThreshold(int table, uint16_t type, uint32_t value) {
  StatusCall call{StatusCall::Threshold, table, type, value, nullptr, 0, nullptr, nullptr, nullptr};
  return fire(call);
}

int RMTestFireDetails(int table, const void* buffer, uint32_t length) {
  StatusCall call{StatusCall::Details, table, 0, 0, buffer, length, nullptr, nullptr, nullptr};
  return fire(call);
}

int RMTestFireMapStatus(void* arg1, void* arg2, void* arg3) {
  StatusCall call{StatusCall::MapStatus, 0, 0, 0, nullptr, 0, arg1, arg2, arg3};
  return fire(call);
}

uint32_t RMTestPauseAllCalls(void) {
  std::lock_guard<std::mutex> lock(g.lock);
  return g.pauseAllCalls;
}

uint32_t RMTestContinueAllCalls(void) {
  std::lock_guard<std::mutex> lock(g.lock);
  return g.continueAllCalls;
}

int RMTestPauseCalls(EzrObject* mapObject) {
  std::lock_guard<std::mutex> lock(g.lock);
  Trigger* t = registered(mapObject);
  return t ? static_cast<int>(t->pauseCalls) : -1;
}

int RMTestContinueCalls(EzrObject* mapObject) {
  std::lock_guard<std::mutex> lock(g.lock);
  Trigger* t = registered(mapObject);
  return t ? static_cast<int>(t->continueCalls) : -1;
}

int RMTestIsPaused(EzrObject* mapObject) {
  std::lock_guard<std::mutex> lock(g.lock);
  Trigger* t = registered(mapObject);
  return t ? (t->paused || g.allPaused ? 1 : 0) : -1;
}

}  // extern "C"

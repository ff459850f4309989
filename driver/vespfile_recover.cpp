// What a run leaves behind when its process dies, and how the next run (or
// the launcher at start-up) puts it right.
//
// Appends. Before the driver appends to a target (a shadow appended to its
// target, a backup that appends), it holds an exclusive lock on the target
// and records the target's old length durably in a small record beside it,
// ".<name>.vappend". The record is removed once the append is complete.
// Whoever next takes the lock and finds a record cuts the target back to the
// recorded length, so a target is always old or old + new, never half.
//
// Shadows and temporary backups. Every process that names shadows keeps one
// owner file in the ".vespShadows" directory of the temporary directory,
// locked while the process lives, and records in it each shadow it claims
// and each it gives up. An owner file whose lock anyone can take belongs to
// a process that is gone: the next commit (to any target) removes that
// process's unreleased shadows and the file. The lock is the proof of life,
// so a pid that was reused by another process can never keep an orphan
// alive or make a live shadow look dead.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vespfile.h"
#include "vespio_int.h"
#include "vesputil.h"

namespace {

const char kTag[] = "vespfile";
const char kOwnerDir[] = ".vespShadows";
const char kOwnerPrefix[] = "own.";
const char kPendingPrefix[] = "new.";
// An owner record being written is renamed into place within moments; one
// still pending after this long belongs to a process that died writing it.
constexpr time_t kPendingAge = 600;
// How long an append waits for another append to the same target.
constexpr int kLockTries = 200;
constexpr useconds_t kLockPause = 50000;
// Names beside a target: a card's file name holds up to 2050 characters.
constexpr size_t kName = 4200;

void debug(int line, int errnum, const char* message, const char* info = nullptr) {
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// ---- The append record ----

struct AppendRecord {
  char magic[8];        // 0: "VESPAPND"
  uint32_t version;     // 8: 1
  uint32_t pid;         // 12: the appending process (for diagnostics)
  uint64_t device;      // 16: the target's st_dev
  uint64_t inode;       // 24: the target's st_ino
  uint64_t oldLength;   // 32: the target's length before the append
  uint64_t check;       // 40: checksum of bytes 0 to 39
  uint8_t reserved[16]; // 48
};
static_assert(sizeof(AppendRecord) == 64);
static_assert(offsetof(AppendRecord, oldLength) == 32);
static_assert(offsetof(AppendRecord, check) == 40);

const char kAppendMagic[8] = {'V', 'E', 'S', 'P', 'A', 'P', 'N', 'D'};

uint64_t Checksum(const AppendRecord& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < offsetof(AppendRecord, check); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// "<dir>/.<name><suffix>" beside path; false when it does not fit.
bool BesideName(char* out, size_t size, const char* path, const char* suffix) {
  const char* slash = strrchr(path, '/');
  const int dirLength = slash ? static_cast<int>(slash - path + 1) : 0;
  const int n = snprintf(out, size, "%.*s.%s%s", dirLength, path, path + dirLength, suffix);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool RecordName(char* out, size_t size, const char* target) { return BesideName(out, size, target, ".vappend"); }

void SyncDirectoryOf(const char* path) {
  char dir[kName];
  const char* slash = strrchr(path, '/');
  if (!slash) {
    snprintf(dir, sizeof dir, ".");
  } else {
    const int n = slash == path ? 1 : static_cast<int>(slash - path);
    if (snprintf(dir, sizeof dir, "%.*s", n, path) >= static_cast<int>(sizeof dir)) return;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0) { /* the record itself is synced; the name follows with the file system */ }
  close(fd);
}

// Takes the exclusive lock of an open target, waiting a bounded time for
// another append to finish.
bool LockTarget(int fd, bool wait) {
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || !wait || attempt >= kLockTries) return false;
    usleep(kLockPause);
  }
}

// With the target's lock held: a record found now was left by an append that
// never finished. 1 the target was cut back (or the record dropped), 0 no
// record, -1 the target could not be cut back (the record stays).
int RecoverLocked(int fd, const char* target) {
  char name[kName], pending[kName];
  if (!RecordName(name, sizeof name, target)) return 0;
  // A record still being written when its writer died never took effect.
  if (BesideName(pending, sizeof pending, target, ".vappend.new")) unlink(pending);
  int rfd = open(name, O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return 0;
  AppendRecord r{};
  ssize_t n = pread(rfd, &r, sizeof r, 0);
  close(rfd);
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const bool valid = n == static_cast<ssize_t>(sizeof r) && memcmp(r.magic, kAppendMagic, sizeof r.magic) == 0 &&
                     r.version == 1 && r.check == Checksum(r);
  // A record of another file (the target was replaced since) or a damaged one
  // says nothing about this target.
  if (valid && r.device == static_cast<uint64_t>(st.st_dev) && r.inode == static_cast<uint64_t>(st.st_ino) &&
      static_cast<uint64_t>(st.st_size) > r.oldLength) {
    if (ftruncate(fd, static_cast<off_t>(r.oldLength)) != 0 || fsync(fd) != 0) {
      debug(__LINE__, errno, "Error - Recovery: Target Not Cut Back To Its Length Before An Unfinished Append: ",
            target);
      return -1;
    }
    debug(__LINE__, 0, "Info - Recovery: Unfinished Append Cut Back: ", target);
  } else if (!valid) {
    debug(__LINE__, 0, "Warning - Recovery: Damaged Append Record Removed: ", name);
  }
  unlink(name);
  SyncDirectoryOf(name);
  return 1;
}

// Whether the file name of directory dirFd is an append record this user
// wrote: a regular file of its own (never followed through a link), whole
// and marked as one, or, still pending, no longer than one. A file that
// merely has such a name is not looked at again.
bool IsOurRecord(int dirFd, const char* name, bool pending) {
  int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char magic[sizeof kAppendMagic];
  bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  if (pending) {
    ours = ours && st.st_size <= static_cast<off_t>(sizeof(AppendRecord));
  } else {
    ours = ours && st.st_size == static_cast<off_t>(sizeof(AppendRecord)) &&
           pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
           memcmp(magic, kAppendMagic, sizeof magic) == 0;
  }
  close(fd);
  return ours;
}

// ---- Owner files of shadows ----
//
// Each process has one owner file in "<tmp>/.vespShadows", made once, held
// with an exclusive lock while the process lives (close-on-exec). A claim
// appends "+<file>\0<target>\0", a release "-<file>\0": one write each, and
// the shadow is made only after its claim was written. Paths hold no NUL, so
// no name can forge a record. A file whose shared lock anyone can take
// belongs to a process that is gone: its claims minus its releases are its
// orphans.
//
// A sweep (before each commit) finds gone processes cheaply: it keeps a
// descriptor of every other process's owner file seen in the directory and
// tests each with a non-blocking shared lock; the directory is listed again
// only when its modification time changed (a new process adds a file).

// Claims written since the file was last emptied past which a release
// compacts it (in place when nothing is claimed, else into a new file).
constexpr off_t kCompactAt = 256 * 1024;

// A file of another process seen in the directory.
struct OtherOwner {
  ino_t inode;
  int fd;  // -1: not ours to act on (another user's, not a regular file)
};

struct OwnerDirectory {
  std::string path;  // "<tmp>/.vespShadows"
  // This process's owner file (under gOwnersLock).
  int fd = -1;
  std::string name;
  off_t length = 0;
  size_t live = 0;
  // What the last listing saw (under gSweepLock).
  bool listed = false;
  ino_t listedInode = 0;
  struct timespec listedTime {};
  std::unordered_map<std::string, OtherOwner> others;
};

struct Claim {
  OwnerDirectory* dir;
  std::string target;
};

// Lock order: gSweepLock before gOwnersLock.
std::mutex gOwnersLock;
std::mutex gSweepLock;

std::vector<OwnerDirectory*>& Directories() {
  static auto* dirs = new std::vector<OwnerDirectory*>;
  return *dirs;
}
// Shadow (or temporary backup) name -> its claim.
std::unordered_map<std::string, Claim>& Claims() {
  static auto* claims = new std::unordered_map<std::string, Claim>;
  return *claims;
}

// The owner directory of the current temporary directory, under
// gOwnersLock; null without a temporary directory.
OwnerDirectory* DirectoryLocked() {
  if (!gpszVespTmpDir || !gpszVespTmpDir[0]) return nullptr;
  char path[VESP_MAX_PATH + 32];
  const int n = snprintf(path, sizeof path, "%s/%s", gpszVespTmpDir, kOwnerDir);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
  for (OwnerDirectory* d : Directories())
    if (d->path == path) return d;
  auto* d = new OwnerDirectory;
  d->path = path;
  Directories().push_back(d);
  return d;
}

// A child of fork shares its parent's owner files and their locks: it lets
// go of them (without unlocking them) and makes its own when it claims.
void PrepareFork() {
  gSweepLock.lock();
  gOwnersLock.lock();
}
void ParentAfterFork() {
  gOwnersLock.unlock();
  gSweepLock.unlock();
}
void ChildAfterFork() {
  for (OwnerDirectory* d : Directories()) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
    d->name.clear();
    d->length = 0;
    d->live = 0;
    for (auto& [name, other] : d->others)
      if (other.fd >= 0) close(other.fd);
    d->others.clear();
    d->listed = false;
  }
  Claims().clear();
  gOwnersLock.unlock();
  gSweepLock.unlock();
}

// A process that ends with nothing claimed takes its owner file with it.
void RemoveOwnFilesAtExit() {
  if (!gOwnersLock.try_lock()) return;
  for (OwnerDirectory* d : Directories())
    if (d->fd >= 0 && d->live == 0) unlink(d->name.c_str());
  gOwnersLock.unlock();
}

bool PwriteAll(int fd, const std::string& data, off_t at) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ClaimRecord(const std::string& file, const std::string& target) {
  std::string r;
  r.reserve(file.size() + target.size() + 3);
  r += '+';
  r += file;
  r += '\0';
  r += target;
  r += '\0';
  return r;
}

// Makes a new locked owner file in d holding text: written under a pending
// name and renamed into place, so a sweep never sees an owner file that is
// not yet locked. The descriptor, or -1.
int NewOwnerFile(OwnerDirectory* d, const std::string& text, std::string* name) {
  static std::once_flag forkHandlers;
  std::call_once(forkHandlers, [] {
    pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
    atexit(RemoveOwnFilesAtExit);
  });
  if (mkdir(d->path.c_str(), 01777) == 0) {
    // Shared by every user of the temporary directory, like its other
    // files; sticky, so nobody removes another user's owner files.
    chmod(d->path.c_str(), 01777);
  } else if (errno != EEXIST) {
    debug(__LINE__, errno, "Warning - Shadow Owner Directory Not Made: ", d->path.c_str());
    return -1;
  }
  // The final name is linked, never renamed over: another process's owner
  // file may have the same letters.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pending = d->path + "/" + kPendingPrefix + "XXXXXX";
    int fd = mkostemp(pending.data(), O_CLOEXEC);
    if (fd < 0) break;
    *name = d->path + "/" + kOwnerPrefix + (pending.c_str() + pending.size() - 6);
    const bool made = flock(fd, LOCK_EX | LOCK_NB) == 0 && PwriteAll(fd, text, 0) &&
                      link(pending.c_str(), name->c_str()) == 0;
    const int error = errno;
    unlink(pending.c_str());
    if (made) return fd;
    close(fd);
    if (error != EEXIST) break;
  }
  debug(__LINE__, errno, "Warning - Shadow Owner File Not Made: ", d->path.c_str());
  return -1;
}

// Gives up an owner file of this process whose claims live on elsewhere (or
// are all released): emptied first, so that a sweep that takes its lock
// once it is closed finds nothing to remove; its name is removed only while
// it is still this file's.
void RetireOwnerFile(int fd, const std::string& name) {
  if (ftruncate(fd, 0) != 0) return;  // kept open (and locked) for the process's life
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_nlink > 0) unlink(name.c_str());
  close(fd);
}

// Under gOwnersLock: moves d's live claims into a new owner file.
void RenewLocked(OwnerDirectory* d) {
  std::string text;
  for (const auto& [file, claim] : Claims())
    if (claim.dir == d) text += ClaimRecord(file, claim.target);
  std::string name;
  int fd = NewOwnerFile(d, text, &name);
  if (fd < 0) return;
  if (d->fd >= 0) RetireOwnerFile(d->fd, d->name);
  d->fd = fd;
  d->name = name;
  d->length = static_cast<off_t>(text.size());
}

// Under gOwnersLock: when this process's owner file own was removed from
// under it (a cleaner of the temporary directory), its live claims go into a
// new one (or the next claim makes one).
void HealLocked(OwnerDirectory* d, const std::string& own) {
  struct stat st;
  if (d->fd < 0 || d->name != own || fstat(d->fd, &st) != 0 || st.st_nlink != 0) return;
  if (d->live > 0) {
    RenewLocked(d);
    return;
  }
  RetireOwnerFile(d->fd, d->name);
  d->fd = -1;
  d->name.clear();
  d->length = 0;
}

// Under gOwnersLock, after a release: keeps d's owner file short.
void CompactLocked(OwnerDirectory* d) {
  if (d->fd < 0 || d->length < kCompactAt) return;
  if (d->live != 0) {
    RenewLocked(d);
  } else if (ftruncate(d->fd, 0) == 0) {
    d->length = 0;
  }
}

// Appends one record to d's owner file, made on the first claim.
bool AppendLocked(OwnerDirectory* d, const std::string& record) {
  if (d->fd < 0) {
    d->fd = NewOwnerFile(d, record, &d->name);
    d->length = d->fd >= 0 ? static_cast<off_t>(record.size()) : 0;
    return d->fd >= 0;
  }
  if (!PwriteAll(d->fd, record, d->length)) {
    // Nothing half written is left for a later record to run into.
    if (ftruncate(d->fd, d->length) != 0) { /* the next record is written at the same place */ }
    return false;
  }
  d->length += static_cast<off_t>(record.size());
  return true;
}

void ReleaseLocked(const std::string& file) {
  auto it = Claims().find(file);
  if (it == Claims().end()) return;
  OwnerDirectory* d = it->second.dir;
  Claims().erase(it);
  --d->live;
  std::string record;
  record += '-';
  record += file;
  record += '\0';
  if (!AppendLocked(d, record))
    debug(__LINE__, errno, "Warning - Shadow Release Not Recorded: ", file.c_str());
  CompactLocked(d);
}

bool ClaimedHere(const std::string& file) {
  std::lock_guard<std::mutex> hold(gOwnersLock);
  return Claims().count(file) != 0;
}

// Whether a names a file in the directory of b (the same text up to the last '/').
bool SameDirectory(const std::string& a, const std::string& b) {
  const size_t sa = a.rfind('/'), sb = b.rfind('/');
  if (sa == std::string::npos || sa != sb || a.compare(0, sa, b, 0, sb) != 0) return false;
  const std::string name = a.substr(sa + 1);
  return !name.empty() && name != "." && name != "..";
}

// The claims of an owner file that were never released: file -> target.
std::unordered_map<std::string, std::string> Unreleased(int fd) {
  std::unordered_map<std::string, std::string> live;
  std::string buffer, file;
  bool wantTarget = false, skipping = false;
  char piece[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, piece, sizeof piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    buffer.append(piece, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
      std::string field = buffer.substr(start, end - start);
      if (skipping) {
        skipping = false;
      } else if (wantTarget) {
        live[file] = field;
        wantTarget = false;
      } else if (!field.empty() && field[0] == '+') {
        file = field.substr(1);
        wantTarget = true;
      } else if (!field.empty() && field[0] == '-') {
        live.erase(field.substr(1));
      }
    }
    buffer.erase(0, start);
    // A field longer than any name is not a record: skipped to its end.
    if (buffer.size() > 2 * kName) {
      buffer.clear();
      skipping = true;
      wantTarget = false;
    }
  }
  return live;
}

// With the shared lock of a gone process's owner file held: removes its
// orphans (each beside its target; none that this process claims, as a
// short shadow name comes round again) and then the file. How many it removed.
int RemoveOrphansOf(int fd, const std::string& path) {
  int removed = 0;
  for (const auto& [file, target] : Unreleased(fd)) {
    if (!SameDirectory(file, target) || ClaimedHere(file)) continue;
    if (unlink(file.c_str()) == 0) {
      debug(__LINE__, 0, "Info - Orphan Shadow Of A Run That Is Gone Removed: ", file.c_str());
      ++removed;
    }
  }
  // Removed by name only while the name is still this file's.
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_nlink > 0) unlink(path.c_str());
  return removed;
}

bool OwnedByUs(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// Under gSweepLock: lists d again. started is the time taken before the
// directory's stat st.
void RelistLocked(OwnerDirectory* d, const struct stat& st, const struct timespec& started) {
  DIR* dir = opendir(d->path.c_str());
  if (!dir) return;
  std::string own;
  {
    std::lock_guard<std::mutex> hold(gOwnersLock);
    own = d->name;
  }
  std::unordered_map<std::string, OtherOwner> seen;
  bool sawOwn = false;
  const time_t now = time(nullptr);
  while (struct dirent* e = readdir(dir)) {
    const bool owner = strncmp(e->d_name, kOwnerPrefix, sizeof kOwnerPrefix - 1) == 0;
    const bool pending = strncmp(e->d_name, kPendingPrefix, sizeof kPendingPrefix - 1) == 0;
    if (!owner && !pending) continue;
    const std::string path = d->path + "/" + e->d_name;
    if (path == own) {
      sawOwn = true;
      continue;
    }
    if (owner) {
      auto known = d->others.find(e->d_name);
      if (known != d->others.end() && known->second.inode == e->d_ino) {
        seen.emplace(e->d_name, known->second);
        d->others.erase(known);
        continue;
      }
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat fst;
    const bool ours = fstat(fd, &fst) == 0 && OwnedByUs(fst);
    if (owner) {
      if (!ours) {
        close(fd);
        fd = -1;
      }
      seen.emplace(e->d_name, OtherOwner{e->d_ino, fd});
      continue;
    }
    // A pending file still unlocked long after it was made belongs to a
    // process that died making it.
    if (ours && now - fst.st_mtime > kPendingAge && flock(fd, LOCK_SH | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
  closedir(dir);
  if (!own.empty() && !sawOwn) {
    std::lock_guard<std::mutex> hold(gOwnersLock);
    HealLocked(d, own);
  }
  for (auto& [name, other] : d->others)
    if (other.fd >= 0) close(other.fd);
  d->others = std::move(seen);
  // A change made later in the same clock tick as the stat would leave the
  // time as it is: such a listing is not trusted past this sweep.
  const bool settled = st.st_mtim.tv_sec < started.tv_sec ||
                       (st.st_mtim.tv_sec == started.tv_sec && st.st_mtim.tv_nsec < started.tv_nsec);
  d->listed = settled;
  d->listedInode = st.st_ino;
  d->listedTime = st.st_mtim;
}

// Removes the orphans of every gone process in d. How many it removed.
int SweepLocked(OwnerDirectory* d) {
  struct timespec started;
  clock_gettime(CLOCK_REALTIME_COARSE, &started);
  struct stat st;
  if (stat(d->path.c_str(), &st) != 0) {
    {
      std::lock_guard<std::mutex> hold(gOwnersLock);
      HealLocked(d, d->name);
    }
    for (auto& [name, other] : d->others)
      if (other.fd >= 0) close(other.fd);
    d->others.clear();
    d->listed = false;
    return 0;
  }
  if (!d->listed || st.st_ino != d->listedInode || st.st_mtim.tv_sec != d->listedTime.tv_sec ||
      st.st_mtim.tv_nsec != d->listedTime.tv_nsec)
    RelistLocked(d, st, started);
  int removed = 0;
  for (auto it = d->others.begin(); it != d->others.end();) {
    OtherOwner& other = it->second;
    if (other.fd < 0 || flock(other.fd, LOCK_SH | LOCK_NB) != 0) {  // its process is alive
      ++it;
      continue;
    }
    removed += RemoveOrphansOf(other.fd, d->path + "/" + it->first);
    close(other.fd);
    it = d->others.erase(it);
  }
  return removed;
}

}  // namespace

extern "C" {

int vespBeginAppend(int fd, const char* target) {
  if (fd < 0 || !target) return -1;
  if (!LockTarget(fd, true)) {
    debug(__LINE__, errno, "Error - Append: Target Is Being Appended To By Another Run: ", target);
    return -1;
  }
  if (RecoverLocked(fd, target) < 0) {
    flock(fd, LOCK_UN);
    return -1;
  }
  struct stat st;
  char name[kName], pending[kName];
  if (fstat(fd, &st) != 0 || !RecordName(name, sizeof name, target) ||
      !BesideName(pending, sizeof pending, target, ".vappend.new")) {
    flock(fd, LOCK_UN);
    return -1;
  }
  AppendRecord r{};
  memcpy(r.magic, kAppendMagic, sizeof r.magic);
  r.version = 1;
  r.pid = static_cast<uint32_t>(getpid());
  r.device = static_cast<uint64_t>(st.st_dev);
  r.inode = static_cast<uint64_t>(st.st_ino);
  r.oldLength = static_cast<uint64_t>(st.st_size);
  r.check = Checksum(r);
  // Written whole under a temporary name and renamed into place: a record
  // is either absent or complete.
  int rfd = open(pending, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = rfd >= 0 && vespio::writeAll(rfd, &r, sizeof r) && fsync(rfd) == 0;
  const int error = errno;
  if (rfd >= 0) close(rfd);
  ok = ok && rename(pending, name) == 0;
  if (!ok) {
    debug(__LINE__, ok ? errno : error, "Error - Append: Recovery Record Not Written: ", name);
    unlink(pending);
    flock(fd, LOCK_UN);
    return -1;
  }
  SyncDirectoryOf(name);
  return 0;
}

int vespEndAppend(int fd, const char* target, int complete) {
  if (fd < 0 || !target) return -1;
  int rc = 0;
  if (!complete) rc = RecoverLocked(fd, target) < 0 ? -1 : 0;
  char name[kName];
  if (complete && RecordName(name, sizeof name, target)) unlink(name);
  flock(fd, LOCK_UN);
  return rc;
}

int vespClaimShadow(const char* target, const char* file) {
  if (!target || !file || !file[0]) return 0;
  std::lock_guard<std::mutex> hold(gOwnersLock);
  OwnerDirectory* d = DirectoryLocked();
  if (!d) return 0;
  ReleaseLocked(file);
  if (!AppendLocked(d, ClaimRecord(file, target))) {
    debug(__LINE__, errno, "Warning - Shadow Claim Not Recorded: ", file);
    return -1;
  }
  Claims()[file] = Claim{d, target};
  ++d->live;
  return 1;
}

void vespReleaseShadow(const char* file) {
  if (!file) return;
  std::lock_guard<std::mutex> hold(gOwnersLock);
  ReleaseLocked(file);
}

int vespSweepOrphans(const char* target) {
  if (!target) return 0;
  OwnerDirectory* d;
  {
    std::lock_guard<std::mutex> hold(gOwnersLock);
    d = DirectoryLocked();
  }
  if (!d) return 0;
  std::lock_guard<std::mutex> hold(gSweepLock);
  return SweepLocked(d);
}

int vespRecoverTarget(const char* target) {
  if (!target || !target[0]) return -1;
  int result = vespSweepOrphans(target) > 0 ? 1 : 0;
  // The target is opened only when an append record (or one its writer
  // never put in place) lies beside it: a target nobody appended to is not
  // touched (not even opened).
  char name[kName], pending[kName];
  struct stat st;
  if (!RecordName(name, sizeof name, target) || !BesideName(pending, sizeof pending, target, ".vappend.new") ||
      (lstat(name, &st) != 0 && lstat(pending, &st) != 0))
    return result;
  if (stat(target, &st) == 0 && !S_ISREG(st.st_mode)) return result;
  int fd = open(target, O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? result : -1;
  if (LockTarget(fd, false)) {
    int r = RecoverLocked(fd, target);
    flock(fd, LOCK_UN);
    if (r < 0) result = -1;
    else if (r > 0 && result == 0) result = 1;
  }
  close(fd);
  return result;
}

int vespRecoverFolder(const char* dir) {
  if (!dir || !dir[0]) return -1;
  int result = vespSweepOrphans(dir) > 0 ? 1 : 0;
  DIR* d = opendir(dir);
  if (!d) return errno == ENOENT ? result : -1;
  // Targets named by the records first: recovering one removes its record
  // from the folder being read.
  std::vector<std::string> targets;
  const size_t suffix = strlen(".vappend");
  while (struct dirent* e = readdir(d)) {
    std::string record = e->d_name;
    const bool pending = record.size() > 4 && record.compare(record.size() - 4, 4, ".new") == 0;
    if (pending) record.resize(record.size() - 4);
    if (record.size() <= 1 + suffix || record[0] != '.' || record.compare(record.size() - suffix, suffix, ".vappend") != 0)
      continue;
    if (!IsOurRecord(dirfd(d), e->d_name, pending)) continue;
    targets.push_back(std::string(dir) + "/" + record.substr(1, record.size() - 1 - suffix));
  }
  closedir(d);
  for (const std::string& target : targets) {
    const int r = vespRecoverTarget(target.c_str());
    if (r < 0) result = -1;
    else if (r > 0 && result == 0) result = 1;
  }
  return result;
}

}  // extern "C"

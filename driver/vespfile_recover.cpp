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
// Shadows and temporary backups. The run holds a lock on an owner record
// for each of its shadows (in the ".vespShadows" directory of the temporary
// directory) from the moment the shadow is named until the commit consumes
// it. A record whose lock anyone can take belongs to a process that is gone:
// the next commit to the same target removes the record's file and the
// record. The lock is the proof of life, so a pid that was reused by another
// process can never keep an orphan alive or make a live shadow look dead.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vespfile.h"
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

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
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

// ---- Owner records of shadows ----

std::mutex gOwnersLock;
struct Owner {
  int fd;
  std::string record;
};
// Shadow (or temporary backup) name -> this process's owner record.
std::unordered_map<std::string, Owner>& Owners() {
  static auto* owners = new std::unordered_map<std::string, Owner>;
  return *owners;
}

bool OwnerDirectory(char* out, size_t size) {
  if (!gpszVespTmpDir || !gpszVespTmpDir[0]) return false;
  const int n = snprintf(out, size, "%s/%s", gpszVespTmpDir, kOwnerDir);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool IsOwnRecord(const std::string& record) {
  std::lock_guard<std::mutex> hold(gOwnersLock);
  for (const auto& [file, owner] : Owners())
    if (owner.record == record) return true;
  return false;
}

// Reads "target\nfile\n" of an owner record.
bool ReadOwner(int fd, std::string* target, std::string* file) {
  char text[2 * kName];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  char* first = strchr(text, '\n');
  if (!first) return false;
  char* second = strchr(first + 1, '\n');
  if (!second) return false;
  *first = '\0';
  *second = '\0';
  *target = text;
  *file = first + 1;
  return true;
}

// Whether a names a file in the directory of b (the same text up to the last '/').
bool SameDirectory(const std::string& a, const std::string& b) {
  const size_t sa = a.rfind('/'), sb = b.rfind('/');
  if (sa == std::string::npos || sa != sb || a.compare(0, sa, b, 0, sb) != 0) return false;
  const std::string name = a.substr(sa + 1);
  return !name.empty() && name != "." && name != "..";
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
  bool ok = rfd >= 0 && WriteAll(rfd, &r, sizeof r) && fsync(rfd) == 0;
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
  char dir[VESP_MAX_PATH + 32];
  if (!OwnerDirectory(dir, sizeof dir)) return 0;
  vespReleaseShadow(file);
  if (mkdir(dir, 01777) == 0) {
    // Shared by every user of the temporary directory, like its other
    // files; sticky, so nobody removes another user's records.
    chmod(dir, 01777);
  } else if (errno != EEXIST) {
    debug(__LINE__, errno, "Warning - Shadow Owner Directory Not Made: ", dir);
    return -1;
  }
  std::string pending = std::string(dir) + "/" + kPendingPrefix + "XXXXXX";
  int fd = mkostemp(pending.data(), O_CLOEXEC);
  if (fd < 0) {
    debug(__LINE__, errno, "Warning - Shadow Owner Record Not Made: ", file);
    return -1;
  }
  std::string text = std::string(target) + "\n" + file + "\n";
  std::string record = std::string(dir) + "/" + kOwnerPrefix + (pending.c_str() + pending.size() - 6);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, text.data(), text.size()) ||
      rename(pending.c_str(), record.c_str()) != 0) {
    debug(__LINE__, errno, "Warning - Shadow Owner Record Not Made: ", file);
    unlink(pending.c_str());
    close(fd);
    return -1;
  }
  std::lock_guard<std::mutex> hold(gOwnersLock);
  Owners()[file] = Owner{fd, record};
  return 1;
}

void vespReleaseShadow(const char* file) {
  if (!file) return;
  Owner owner{-1, {}};
  {
    std::lock_guard<std::mutex> hold(gOwnersLock);
    auto it = Owners().find(file);
    if (it == Owners().end()) return;
    owner = it->second;
    Owners().erase(it);
  }
  unlink(owner.record.c_str());
  close(owner.fd);
}

int vespSweepOrphans(const char* target) {
  if (!target) return 0;
  char dir[VESP_MAX_PATH + 32];
  if (!OwnerDirectory(dir, sizeof dir)) return 0;
  DIR* d = opendir(dir);
  if (!d) return 0;
  int removed = 0;
  const time_t now = time(nullptr);
  while (struct dirent* e = readdir(d)) {
    const bool owner = strncmp(e->d_name, kOwnerPrefix, sizeof kOwnerPrefix - 1) == 0;
    const bool pending = strncmp(e->d_name, kPendingPrefix, sizeof kPendingPrefix - 1) == 0;
    if (!owner && !pending) continue;
    const std::string record = std::string(dir) + "/" + e->d_name;
    if (owner && IsOwnRecord(record)) continue;
    int fd = open(record.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its run is alive
      close(fd);
      continue;
    }
    struct stat st;
    if (pending) {
      if (fstat(fd, &st) == 0 && now - st.st_mtime > kPendingAge) unlink(record.c_str());
      close(fd);
      continue;
    }
    // Only records of this user are acted on, and only for a file beside
    // its target (where shadows and temporary backups are made): a record
    // planted by someone else can never remove anything.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
      close(fd);
      continue;
    }
    std::string recordTarget, file;
    const bool readable = ReadOwner(fd, &recordTarget, &file);
    if (!readable || recordTarget == target) {
      if (readable && SameDirectory(file, recordTarget) && unlink(file.c_str()) == 0) {
        debug(__LINE__, 0, "Info - Orphan Shadow Of A Run That Is Gone Removed: ", file.c_str());
        ++removed;
      }
      unlink(record.c_str());
    }
    close(fd);
  }
  closedir(d);
  return removed;
}

int vespRecoverTarget(const char* target) {
  if (!target || !target[0]) return -1;
  int result = vespSweepOrphans(target) > 0 ? 1 : 0;
  // The target is opened only when an append record lies beside it: a
  // target nobody appended to is not touched (not even opened).
  char name[kName];
  struct stat st;
  if (!RecordName(name, sizeof name, target) || lstat(name, &st) != 0) return result;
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

}  // extern "C"

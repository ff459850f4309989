// Process settings, the diagnostic debug log and the process log files.
#include "vesputil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

extern "C" {

int gnVespDoDebug = 0;
int gnVespDoFileLocks = 0;
char gszVespTmpDir[VESP_MAX_PATH] = "";
char gszVespHomeDir[VESP_MAX_PATH] = "";
char* gpszVespTmpDir = gszVespTmpDir;
char* gpszVespHomeDir = gszVespHomeDir;
int glMaxDebugFileSize = VESP_DEBUG_SIZE_MIN;

pid_t gpidNo = 0;
uid_t gnUidNo = 0;
pthread_t gtidNo = 0;
int gnStopLauncher = 0;

int ghVespDebugInfo = -1;
int ghVespDebugRezEra = -1;
int ghVespDebugRmgr = -1;
int ghVespAbortLog = -1;
int ghVespShm = -1;
int ghVespPid = -1;
int ghEventLog = -1;
int ghVespDebugMaps = -1;

} // extern "C"

namespace {

constexpr size_t kRecordBuffer = 1032;
constexpr size_t kLineRoom = 1024;
constexpr size_t kMaxLabelWithInfo = 1014;
constexpr size_t kMaxMessageNoInfo = 1019;
constexpr size_t kMaxPath = VESP_MAX_PATH - 1;

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes all of buf, repeating short and interrupted writes; errors are
// not reported (a debug record has nobody to report them to).
void writeAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

// Keeps a log off descriptors 0 to 2: a log that landed there (the standard
// streams were closed) would take console output, and 0 is the value of a
// log that is switched off.
int keepOffStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// Opens a log or bookkeeping file read-write: an existing one without
// truncation, a missing one created with mode 0666 (set with fchmod, so the
// process umask is never touched).
int openShared(const char* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) return keepOffStdio(fd);
    if (errno == EINTR) continue;
    if (errno != ENOENT) return -1;
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (fchmod(fd, 0666) != 0) { /* the file is usable with the umask's mode */ }
      return keepOffStdio(fd);
    }
    if (errno != EEXIST && errno != EINTR) return -1;
    // Created by someone else in between: open it as an existing file.
  }
  return -1;
}

// dir + "/" + name less its leading "/", at most 259 characters.
bool buildPath(char* out, const char* dir, const char* name) {
  if (!dir || !name) return false;
  if (*name == '/') ++name;
  size_t dl = strlen(dir), nl = strlen(name);
  if (dl + 1 + nl > kMaxPath) return false;
  memcpy(out, dir, dl);
  out[dl] = '/';
  memcpy(out + dl + 1, name, nl + 1);
  return true;
}

int openIn(const char* dir, const char* name) {
  char path[VESP_MAX_PATH];
  if (!buildPath(path, dir, name)) return -1;
  return openShared(path);
}

int closeLog(int* descriptor) {
  if (descriptor && *descriptor > 0) {
    close(*descriptor);
    *descriptor = -1;
  } else if (descriptor && *descriptor == 0) {
    *descriptor = -1; // "switched off": nothing was opened
  }
  return 0;
}

} // namespace

extern "C" {

int ctimeMS(char* buffer) {
  if (!buffer) return -1;
  struct timeval tv;
  struct tm tmv;
  if (gettimeofday(&tv, nullptr) != 0 || !localtime_r(&tv.tv_sec, &tmv) || tmv.tm_wday < 0 ||
      tmv.tm_wday > 6 || tmv.tm_mon < 0 || tmv.tm_mon > 11) {
    buffer[0] = '\0';
    return -1;
  }
  int n = snprintf(buffer, 32, "%.3s %.3s%3d %.2d:%.2d:%.2d.%06ld %d", kDays[tmv.tm_wday],
                   kMonths[tmv.tm_mon], tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                   static_cast<long>(tv.tv_usec), tmv.tm_year + 1900);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

int fnDD(const char* sourceTag, int line, int errnum, const char* message, const char* info,
         int descriptor) {
  // Descriptor 0 is the value of a log that is switched off: never written.
  if (descriptor <= 0) return -1;
  if (!sourceTag) sourceTag = "";
  if (!message) message = "";
  char buf[kRecordBuffer];
  char stamp[32];
  ctimeMS(stamp);
  long apiRef = static_cast<long>(vespCurrentApiRef());

  // Empty the log when it has grown past the limit. The log is not opened
  // in append mode: this seek is also what puts the record at the end of a
  // log that several processes share, and it happens under the locks.
  off_t end = lseek(descriptor, 0, SEEK_END);
  if (end > static_cast<off_t>(__atomic_load_n(&glMaxDebugFileSize, __ATOMIC_RELAXED))) {
    lseek(descriptor, 0, SEEK_SET);
    if (ftruncate(descriptor, 0) != 0) { /* the log keeps growing */ }
  }

  int n = snprintf(buf, sizeof buf, "PROCESS_ID: %ld, API_REF: %ld\n\tDate/Time: %s\n",
                   static_cast<long>(gpidNo), apiRef, stamp);
  writeAll(descriptor, buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));

  if (errnum != 0) {
    char errText[256];
    const char* text = strerror_r(errnum, errText, sizeof errText);
    n = snprintf(buf, sizeof buf, "FILE: %s, line: %ld, error: %ld\n  msg : [%s]\n", sourceTag,
                 static_cast<long>(line), static_cast<long>(errnum), text ? text : "");
  } else {
    n = snprintf(buf, sizeof buf, "FILE: %s, line: %ld\n", sourceTag, static_cast<long>(line));
  }
  writeAll(descriptor, buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));

  bool hasInfo = info && *info;
  size_t ml = strlen(message);
  if (!hasInfo && ml == 0) return 0;

  size_t len = 0;
  auto put = [&](const char* s, size_t l) {
    memcpy(buf + len, s, l);
    len += l;
  };
  if (!hasInfo) {
    if (ml > kMaxMessageNoInfo) ml = kMaxMessageNoInfo;
    put("  info: [", 9);
    put(message, ml);
    put("]\n\n", 3);
  } else {
    if (ml > kMaxLabelWithInfo) ml = kMaxLabelWithInfo;
    size_t room = kLineRoom - (ml + 10);
    size_t il = strlen(info);
    put("  ", 2);
    put(message, ml);
    if (il > room) {
      put("[... ", 5);
      put(info + (il - room), room);
    } else {
      put("[", 1);
      put(info, il);
    }
    put("]\n\n", 3);
  }
  writeAll(descriptor, buf, len);
  return 0;
}

int fnDoDebug(const char* sourceTag, int line, int errnum, const char* message, const char* info,
              int channel) {
  if (!__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED)) return 0;
  int* descriptor;
  pthread_mutex_t* mutex;
  int* setId;
  switch (channel) {
  case VESP_DEBUG_INFO:
    descriptor = &ghVespDebugInfo;
    mutex = &gmtDebug;
    setId = gpnDebugSemID;
    break;
  case VESP_DEBUG_REZERA:
    descriptor = &ghVespDebugRezEra;
    mutex = &gmtRezEra;
    setId = gpnRezEraSemID;
    break;
  case VESP_DEBUG_RMGR:
    descriptor = &ghVespDebugRmgr;
    mutex = &gmtRmgr;
    setId = gpnRmgrSemID;
    break;
  default:
    return -1;
  }
  if (lockProcessResource(mutex, setId) != 0) return -1;
  int rc = fnDD(sourceTag, line, errnum, message, info, *descriptor);
  if (unlockProcessResource(mutex, setId) != 0) rc = -1;
  return rc == 0 ? 0 : -1;
}

int fnOpenDebug(const char* name) {
  if (!__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED)) return 0;
  return openIn(gpszVespTmpDir, name);
}

// Both closers act only while their switch is on, as their openers do.
int fnCloseDebug(int* descriptor) {
  if (__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED)) closeLog(descriptor);
  return 0;
}

int fnOpenAbortLog(void) {
  ghVespAbortLog = -1;
  struct stat st;
  if (stat(gpszVespTmpDir, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  int fd = openIn(gpszVespTmpDir, "vrnAbort.log");
  if (fd < 0) return -1;
  ghVespAbortLog = fd;
  return 0;
}

void fnDoAbortLog(const char* text) {
  if (ghVespAbortLog <= 0) return;
  lseek(ghVespAbortLog, 0, SEEK_END);
  char stamp[64];
  time_t now = time(nullptr);
  struct tm tmv;
  int n = 0;
  if (localtime_r(&now, &tmv) && tmv.tm_wday >= 0 && tmv.tm_wday <= 6 && tmv.tm_mon >= 0 &&
      tmv.tm_mon <= 11)
    n = snprintf(stamp, sizeof stamp, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[tmv.tm_wday],
                 kMonths[tmv.tm_mon], tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                 tmv.tm_year + 1900);
  if (n > 0) writeAll(ghVespAbortLog, stamp, std::min(static_cast<size_t>(n), sizeof stamp - 1));
  if (text) writeAll(ghVespAbortLog, text, strlen(text));
  writeAll(ghVespAbortLog, "\n\n", 2);
  fnCloseAbortLog();
}

void fnCloseAbortLog(void) {
  if (ghVespAbortLog > 0) close(ghVespAbortLog);
  ghVespAbortLog = -1;
}

int fnOpenTxt(const char* name) { return openIn(gpszVespHomeDir, name); }

int fnCloseTxt(int* descriptor) { return closeLog(descriptor); }

int fnOpenYarlDebug(const char* name, int inTmpDir) {
  if (!name) return -1;
  if (inTmpDir) return openIn(gpszVespTmpDir, name);
  if (strlen(name) > kMaxPath) return -1;
  return openShared(name);
}

int fnCloseYarlDebug(int* descriptor) { return closeLog(descriptor); }

int fnOpenShmFile(const char* name) {
  if (!__atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) return 0;
  return openIn(gpszVespTmpDir, name);
}

int fnCloseShmFile(int* descriptor) {
  if (__atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) closeLog(descriptor);
  return 0;
}

} // extern "C"

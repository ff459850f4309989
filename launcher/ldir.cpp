// The client of the outside directory-monitor program and the main loop's
// supervision while directories are watched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "launcher.h"
#include "ldir.h"
#include "launchsvc.h"
#include "mapthread.h"
#include "vesputil.h"

extern "C" {

int gfdToMon[2] = {-1, -1};
int gfdFromMon[2] = {-1, -1};

}  // extern "C"

namespace {

constexpr const char* kTag = "ldir";

int Load(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

void Debug(int line, const char* message, const char* info = nullptr, int err = 0) {
  fnDoDebug(kTag, line, err, message, info, VESP_DEBUG_INFO);
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void ClosePipes() {
  for (int* fd : {&gfdToMon[0], &gfdToMon[1], &gfdFromMon[0], &gfdFromMon[1]}) CloseFd(fd);
}

// Writes one whole record to the program.
bool Send(uint32_t code, uint32_t value, const char* data) {
  RezEraitorRecord record;
  memset(&record, 0, sizeof record);
  record.dwCode = code;
  record.dwValue = value;
  if (data != nullptr) snprintf(record.szData, sizeof record.szData, "%s", data);
  const char* p = reinterpret_cast<const char*>(&record);
  size_t left = sizeof record;
  while (left > 0) {
    ssize_t n = write(gfdToMon[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A descriptor of at least 3 (close-on-exec), so that the child's dup2 onto
// its standard input and output never lands on another pipe end.
bool AboveStandardStreams(int* fd) {
  if (*fd > 2) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(*fd);
  *fd = moved;
  return true;
}

// Forks the program on the two pipes. The child runs nothing but dup2,
// execv and _exit: the parent is multi-threaded, so the child may call no
// function that allocates, locks or logs.
bool StartProgram(const char* path) {
  if (pipe2(gfdToMon, O_CLOEXEC) != 0) {
    Debug(__LINE__, "getChangedDir - Error: creating pipe.", nullptr, errno);
    return false;
  }
  if (pipe2(gfdFromMon, O_CLOEXEC) != 0) {
    Debug(__LINE__, "getChangedDir - Error: creating pipe.", nullptr, errno);
    ClosePipes();
    return false;
  }
  if (!AboveStandardStreams(&gfdToMon[0]) || !AboveStandardStreams(&gfdFromMon[1])) {
    Debug(__LINE__, "getChangedDir - Error: creating pipe.", nullptr, errno);
    ClosePipes();
    return false;
  }
  char name[] = "scrivel";
  char* const argv[] = {name, nullptr};
  const int input = gfdToMon[0], output = gfdFromMon[1];
  pid_t pid = fork();
  if (pid < 0) {
    Debug(__LINE__, "getChangedDir - Error: fork error.", nullptr, errno);
    ClosePipes();
    return false;
  }
  if (pid == 0) {
    // Every launcher descriptor of the pipes is close-on-exec; the copies
    // made here are not.
    if (dup2(output, STDOUT_FILENO) < 0) _exit(126);
    if (dup2(input, STDIN_FILENO) < 0) _exit(126);
    execv(path, argv);
    _exit(127);
  }
  __atomic_store_n(&gpidChildNo, pid, __ATOMIC_RELEASE);
  CloseFd(&gfdToMon[0]);
  CloseFd(&gfdFromMon[1]);
  return true;
}

// The decimal index in a record's data, or -1 when the data is no number.
int ParseIndex(const char* text) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || errno != 0 || value < 0 || value > INT_MAX) return -1;
  while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t') ++end;
  return *end == '\0' ? static_cast<int>(value) : -1;
}

// Command 1: the request, then one record back.
int WaitForChange() {
  if (!Send(REZERA_REQUEST, 0, nullptr)) {
    Debug(__LINE__, "getChangedDir - Error: Writing Request For Dir Change Info To RezEra Pipe.", nullptr, errno);
    return -1;
  }
  if (vespReadyToRead(gfdFromMon[0], 1) != 0) {
    if (Load(&gnStopLauncher) == 1 || Load(&gnPauseLauncher) == 1) return -1;
    Debug(__LINE__, "Error: getChangedDir() - select Failed For Input.");
  }
  // Zeroed first and cut at its last byte: a short record is taken as it
  // came, the rest zero.
  RezEraitorRecord record;
  memset(&record, 0, sizeof record);
  ssize_t n;
  while ((n = read(gfdFromMon[0], &record, sizeof record)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    Debug(__LINE__, "getChangedDir - Error, Reading Pipe.", nullptr, errno);
    return -1;
  }
  record.szData[sizeof record.szData - 1] = '\0';
  if (n == 0 || Load(&gnStopLauncher) == 1 || Load(&gnPauseLauncher) == 1) return -1;
  if (record.dwCode == REZERA_STOP) {
    Debug(__LINE__, "getChangedDir - Directory Monitor Is Shutting Down.");
    __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
    return -1;
  }
  int index = ParseIndex(record.szData);
  if (index < 0) Debug(__LINE__, "getChangedDir - Error, Invalid Dir Index: ", record.szData);
  return index;
}

// Command 0: checks, the program, the set-up records, then command 1.
int Start(uint16_t nDirs, char** ppszDirs) {
  for (uint16_t i = 0; i < nDirs; ++i) {
    if (ppszDirs == nullptr || ppszDirs[i] == nullptr || strlen(ppszDirs[i]) > REZERA_MAX_PATH) {
      Debug(__LINE__, "getChangedDir - Error: Dir For Monitoring Is Missing Or Longer Than 999 Characters.");
      return -1;
    }
  }
  if (gfdToMon[1] >= 0 || gfdFromMon[0] >= 0) {
    Debug(__LINE__, "getChangedDir - Error: Directory Monitor Is Already Running.");
    return -1;
  }
  char* path = nullptr;
  if (concatStrings(&path, gpszVespHomeDir, "/bin/", "scrivel") == nullptr) {
    Debug(__LINE__, "getChangedDir - Error: concatStrings() error.");
    return -1;
  }
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISREG(status.st_mode) || access(path, X_OK) != 0) {
    Debug(__LINE__, "getChangedDir - Error: Unable To Locate 'scrivel': ", path, errno);
    free(path);
    return -1;
  }
  bool started = StartProgram(path);
  free(path);
  if (!started) return -1;
  if (!Send(REZERA_SETUP, gnRezeraScanDelay, nullptr)) {
    Debug(__LINE__, "getChangedDir - Error: Writing Scan Delay Info To RezEra Pipe.", nullptr, errno);
    return -1;
  }
  for (uint16_t i = 0; i < nDirs; ++i) {
    const uint32_t code = i + 1 == nDirs ? REZERA_LAST_DIR : REZERA_SETUP;
    if (!Send(code, static_cast<uint32_t>(strlen(ppszDirs[i])), ppszDirs[i])) {
      Debug(__LINE__, "getChangedDir - Error: Writing Dir Info To RezEra Pipe.", nullptr, errno);
      return -1;
    }
  }
  return WaitForChange();
}

}  // namespace

extern "C" {

int getChangedDir(int nCommand, uint16_t nDirs, char** ppszDirs) {
  switch (nCommand) {
    case REZERA_CMD_START:
      return Start(nDirs, ppszDirs);
    case REZERA_CMD_NEXT:
      return WaitForChange();
    case REZERA_CMD_STOP:
      if (gfdToMon[1] >= 0) Send(REZERA_STOP, 0, nullptr);
      ClosePipes();
      return 0;
    default: {
      char text[80];
      snprintf(text, sizeof text, "getChangedDir - Error, Invalid Command: %d", nCommand);
      Debug(__LINE__, text);
      return -1;
    }
  }
}

char* rezEraitorCheck(const char* pszDirectory) {
  if (pszDirectory == nullptr) {
    Debug(__LINE__, "rezEraitorCheck - Error, Dir For Monitoring Is NULL.");
    return nullptr;
  }
  if (access(pszDirectory, R_OK) != 0) {
    Debug(__LINE__, "rezEraitorCheck - Error, Unable To Access Dir For Monitoring.", nullptr, errno);
    return nullptr;
  }
  char* copy = strdup(pszDirectory);
  if (copy == nullptr) Debug(__LINE__, "rezEraitorCheck - Error, Unable To Malloc Memory For: ", pszDirectory, ENOMEM);
  return copy;
}

int vespWatchDirs(int bFirst) {
  const uint16_t count = tCnt;
  if (count == 0) return WATCHDIRS_NONE;
  int command = bFirst ? REZERA_CMD_START : REZERA_CMD_NEXT;
  for (;;) {
    const int index = getChangedDir(command, count, pchangeHandle);
    const int error = errno;  // the client's, before any record is written
    command = REZERA_CMD_NEXT;
    const bool stop = Load(&gnStopLauncher) == 1;
    if (!stop && Load(&gnPauseLauncher) == 1) {
      Debug(__LINE__, "DBG: Pausing Launcher");
      return WATCHDIRS_PAUSE;
    }
    if (index == -1 || stop) {
      Debug(__LINE__, "DBG: Shutting down Launcher");
      if (!stop) {
        Debug(__LINE__, "main() - Error: Detected In Seeking Dir Change.");
        PublishLauncherError(STAT_ERROR_DIR_MONITOR, error);
      }
      getChangedDir(REZERA_CMD_STOP, 0, nullptr);
      return stop ? WATCHDIRS_STOP : WATCHDIRS_ERROR;
    }
    if (index >= 0 && index < count) {
      char text[REZERA_DATA_SIZE + 64];
      snprintf(text, sizeof text, "Detected File Change In Dir: %s.", pchangeHandle[index]);
      Debug(__LINE__, text);
      continue;
    }
    char text[80];
    snprintf(text, sizeof text, "main() - Error: Index For Changed Dir Out Of Range: %d", index);
    Debug(__LINE__, text);
    getChangedDir(REZERA_CMD_STOP, 0, nullptr);
    // The program reported a directory it was never given: the launcher
    // ends as a failure.
    launcherExit(-1);
  }
}

}  // extern "C"

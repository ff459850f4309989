// The status FIFO service: local clients ask for the status record through
// the FIFO "data/LSTATUS_FIFO" under the home directory and receive it on
// FIFOs of their own in the same directory.
//
// A client names its FIFO in its request, so the name is a file name of
// the "data" directory and nothing else (no "/", NUL within its field), and
// it is opened write-only, non-blocking, without following links, and
// written only once fstat says it is a FIFO: a local peer can never make
// the launcher write into another file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "launcher.h"
#include "lstat.h"
#include "vesputil.h"

extern "C" {

char* pszFifoDir = nullptr;

}  // extern "C"

namespace {

constexpr const char* kTag = "lstat";
constexpr const char* kStatusFifo = "LSTATUS_FIFO";
constexpr unsigned kClientSlots = 2;
constexpr long kIdleSleepMs = 500;

struct ClientSlot {
  char szName[32];  // the client's FIFO name
  int fd;
  int bUsed;
};

struct Clients {
  ClientSlot slot[kClientSlots];
  int count;
};

void Debug(int line, const char* message, const char* info = nullptr, int err = 0) {
  fnDoDebug(kTag, line, err, message, info, VESP_DEBUG_INFO);
}

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool Stopping() { return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1; }

// A file name of the data directory: not empty, NUL within the field, no
// "/", not "." or "..".
bool ValidName(const StatusFifoRequest& request) {
  const char* name = request.szFifo;
  if (memchr(name, '\0', sizeof request.szFifo) == nullptr || name[0] == '\0') return false;
  if (strchr(name, '/') != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The request's name for a debug record: at most the field, printable.
void ShownName(const StatusFifoRequest& request, char* out) {
  size_t i = 0;
  for (; i < sizeof request.szFifo && request.szFifo[i] != '\0'; ++i)
    out[i] = (request.szFifo[i] >= 0x20 && request.szFifo[i] < 0x7f) ? request.szFifo[i] : '?';
  out[i] = '\0';
}

int OpenFifo(const char* path, int flags) {
  int fd;
  while ((fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// The record as held in memory, read word by word (its writers store each
// word atomically).
bool SendRecord(int fd) {
  LauncherStatusRecord record;
  for (unsigned w = 0; w < STAT_WORDS; ++w) record.dwWord[w] = __atomic_load_n(&vespStat.dwWord[w], __ATOMIC_ACQUIRE);
  ssize_t n;
  while ((n = write(fd, &record, sizeof record)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof record);
}

void CloseSlot(Clients& clients, unsigned i) {
  ClientSlot& slot = clients.slot[i];
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  slot.bUsed = 0;
  slot.szName[0] = '\0';
  --clients.count;
}

void CloseAll(Clients& clients) {
  for (unsigned i = 0; i < kClientSlots; ++i)
    if (clients.slot[i].bUsed) CloseSlot(clients, i);
}

// True when the client's FIFO is gone from the data directory.
bool ClientGone(const ClientSlot& slot) {
  char* path = nullptr;
  if (concatStrings(&path, pszFifoDir, "/", slot.szName) == nullptr) return false;
  struct stat status;
  bool gone = lstat(path, &status) != 0 && errno == ENOENT;
  free(path);
  return gone;
}

bool Matches(const ClientSlot& slot, const StatusFifoRequest& request) {
  return slot.bUsed && strcmp(slot.szName, request.szFifo) == 0;
}

// A client whose FIFO cannot take the record is let go; it may ask again.
void Reply(Clients& clients, unsigned i) {
  if (SendRecord(clients.slot[i].fd)) return;
  Debug(__LINE__, "Error - VespStatPipeProc(): Unable To Write To Client Pipe: ", clients.slot[i].szName, errno);
  CloseSlot(clients, i);
}

void SendStatus(Clients& clients, const StatusFifoRequest& request) {
  for (unsigned i = 0; i < kClientSlots; ++i)
    if (clients.slot[i].bUsed && ClientGone(clients.slot[i])) CloseSlot(clients, i);
  for (unsigned i = 0; i < kClientSlots; ++i) {
    if (Matches(clients.slot[i], request)) {
      Reply(clients, i);
      return;
    }
  }
  if (clients.count >= static_cast<int>(kClientSlots)) {
    Debug(__LINE__, "Info - VespStatPipeProc(): Reached Maximun # Of Status Monitors.");
    return;
  }
  if (clients.slot[0].bUsed && clients.slot[1].bUsed) {
    char text[100];
    snprintf(text, sizeof text, "Info - VespStatPipeProc(): Only [%d] Client FIFOS In Use, But Cannot Find A Free One.",
             clients.count);
    Debug(__LINE__, text);
    return;
  }
  const unsigned i = clients.slot[0].bUsed ? 1 : 0;
  char* path = nullptr;
  if (concatStrings(&path, pszFifoDir, "/", request.szFifo) == nullptr) {
    Debug(__LINE__, "Error - VespStatPipeProc(): Unable To Concat Client Fifo Name.");
    return;
  }
  const int fd = OpenFifo(path, O_WRONLY | O_NONBLOCK);
  const int error = errno;
  if (fd < 0) {
    if (i == 0) {
      char text[400];
      snprintf(text, sizeof text, "Error - VespStatPipeProc(): Unable To Open Client Pipe; [%s]", path);
      Debug(__LINE__, text, nullptr, error);
    } else {
      Debug(__LINE__, "Error - VespStatPipeProc(): Unable To Open Client Pipe.", nullptr, error);
    }
    free(path);
    return;
  }
  free(path);
  ClientSlot& slot = clients.slot[i];
  snprintf(slot.szName, sizeof slot.szName, "%s", request.szFifo);
  slot.fd = fd;
  slot.bUsed = 1;
  ++clients.count;
  Reply(clients, i);
}

void Handle(Clients& clients, const StatusFifoRequest& request) {
  if (request.dwCommand != STATUS_FIFO_SEND && request.dwCommand != STATUS_FIFO_LEAVE) {
    Debug(__LINE__, "Error - VespStatPipeProc() - Invalid Client For Exiting Command.");
    return;
  }
  char shown[STATUS_FIFO_NAME_SIZE + 1];
  ShownName(request, shown);
  if (!ValidName(request)) {
    Debug(__LINE__, "Errror - VespStatPipeProc(): Recevied Invalid FIFO Name: ", shown);
    return;
  }
  if (request.dwCommand == STATUS_FIFO_LEAVE) {
    if (Matches(clients.slot[0], request)) {
      CloseSlot(clients, 0);
      return;
    }
    char text[80];
    if (clients.slot[0].bUsed) {
      snprintf(text, sizeof text, "Fifo1 Name Mismatch: %s", clients.slot[0].szName);
      Debug(__LINE__, text);
    }
    if (Matches(clients.slot[1], request)) {
      CloseSlot(clients, 1);
      return;
    }
    if (!clients.slot[1].bUsed) {
      Debug(__LINE__, "Errror - VespStatPipeProc(): Recevied Invalid FIFO Name: ", shown);
      return;
    }
    snprintf(text, sizeof text, "Fifo2 Name Mismatch: %s", clients.slot[1].szName);
    Debug(__LINE__, text);
    // An unknown name while slot 2 is taken is served as a request.
  }
  SendStatus(clients, request);
}

// Serves requests until the stop flag or a read error.
void Serve(int fd, Clients& clients) {
  for (;;) {
    // Zeroed first: a short request never carries stale bytes.
    StatusFifoRequest request;
    memset(&request, 0, sizeof request);
    ssize_t n = read(fd, &request, sizeof request);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Debug(__LINE__, "Leaving VespStatPipeProc()", nullptr, errno);
      return;
    }
    if (Stopping()) return;
    if (n <= 0) {
      SleepMs(kIdleSleepMs);
      continue;
    }
    if (n != static_cast<ssize_t>(sizeof request)) {
      Debug(__LINE__, "Error - VespStatPipeProc(): Short Request Ignored.");
      continue;
    }
    Handle(clients, request);
  }
}

}  // namespace

extern "C" {

int makeFifo(const char* pszName, char** ppszPath, mode_t mode, int bWithPid) {
  *ppszPath = nullptr;
  char* directory = nullptr;
  if (concatStrings(&directory, gpszVespHomeDir, "/", "data") == nullptr) {
    Debug(__LINE__, "Error - makeFifo(): Creating FIFO Dir Path Name");
    return -1;
  }
  struct stat status;
  if (stat(directory, &status) != 0 && mkdir(directory, 0777) != 0 && errno != EEXIST) {
    free(directory);
    return -1;
  }
  char* path = nullptr;
  if (concatStrings(&path, directory, "/", pszName) == nullptr) {
    Debug(__LINE__, "Error - makeFifo(): Creating FIFO Name.");
    free(directory);
    return -1;
  }
  if (bWithPid == 1) {
    char pid[24];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(gpidNo));
    char* named = nullptr;
    if (concatStrings(&named, path, pid, nullptr) == nullptr) {
      Debug(__LINE__, "Error - makeFifo(): Creating FIFO Name With PidNo.");
      free(path);
      free(directory);
      return -1;
    }
    free(path);
    path = named;
  }
  if (mkfifo(path, mode) != 0 && errno != EEXIST) {
    Debug(__LINE__, "Error - makeFifo():  Unable To Create FIFO.", nullptr, errno);
    free(path);
    free(directory);
    return -1;
  }
  free(pszFifoDir);
  pszFifoDir = directory;
  *ppszPath = path;
  return 0;
}

void* VespStatPipeProc(void* /*unused*/) {
  initThreadSpecificData(&gpnTsd);
  Clients clients;
  memset(&clients, 0, sizeof clients);
  for (ClientSlot& slot : clients.slot) slot.fd = -1;
  char* path = nullptr;
  int readFd = -1, writeFd = -1;
  if (makeFifo(kStatusFifo, &path, 0666, 0) != 0) {
    Debug(__LINE__, "Error - VespStatPipeProc(): Unable To Create FIFO.");
  } else {
    // Opened for reading without waiting for a writer, then for writing
    // too, so that reads never see the end of the file.
    readFd = OpenFifo(path, O_RDONLY | O_NONBLOCK);
    if (readFd >= 0) writeFd = OpenFifo(path, O_WRONLY | O_NONBLOCK);
    if (readFd < 0 || writeFd < 0) {
      Debug(__LINE__, "Error - VespStatPipeProc(): Unable to open Status Pipe.", nullptr, errno);
    } else if (vespReadyToRead(readFd, 0) != 0) {
      if (Stopping())
        Debug(__LINE__, "Info: VespStatPipeProc: Shutdown Detected, Thread Exiting.");
      else
        Debug(__LINE__, "Error: VespStatProcThread()- Failed Select.");
    } else {
      Serve(readFd, clients);
    }
  }
  CloseAll(clients);
  if (readFd >= 0) close(readFd);
  if (writeFd >= 0) close(writeFd);
  free(path);
  free(pszFifoDir);
  pszFifoDir = nullptr;
  EnterCriticalSection(&gmtThreadCount);
  __atomic_sub_fetch(&gnAdminThreadNo, 1, __ATOMIC_ACQ_REL);
  LeaveCriticalSection(&gmtThreadCount);
  return nullptr;
}

}  // extern "C"

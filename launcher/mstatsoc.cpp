// The management services' preparation and release, and the socket helpers
// every service uses: readiness waits, whole-record sends with a time-out,
// connection options, the millisecond tick and the services-database look-up.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lstat.h"
#include "mstatsoc.h"
#include "mstatsoc_int.h"
#include "vespmutx.h"
#include "watch.h"

using namespace mstatsoc;

extern "C" {

// Ports kept in network byte order, ready for a socket address; InitSocketStuff fills them in.
uint16_t portno = 0, portnoMon = 0, portnoCtrl = 0;
int gSock = -1, gSockMon = -1, sockCtrl = -1;
char* pNetName = nullptr;
int buseNetName = 0;
char szHNbuff[80];
char gszVespLaunchStat[64] = "";
char gszVespLaunchMon[64] = "";
char gszVespLaunchComm[64] = "";

// A socket table: nNumMonSockets counts the entries in use from the front, where -1 marks a hole
// to be reused, and nMaxNumSocks is the allocated size. gmtMiscMonitor is held where it is
// replaced or released.
int* pmonSock = nullptr;
uint32_t nNumMonSockets = 0;
uint32_t nMaxNumSocks = 0;
uint8_t* lpMonitorBuf = nullptr;
char* lpszstartbuf = nullptr;
uint32_t gnMonitorSendTimeoutMs = 5000;

// Same layout as the monitor table, but guarded by csCtrlSock.
int* pctrlSocks = nullptr;
uint32_t numCtrlSocks = 0;
uint32_t nmaxCtrlSocks = 0;
EzrCriticalSection csCtrlSock;

}  // extern "C"

namespace {

// Tells whether csCtrlSock exists: a repeated InitSocketStuff must not initialise it twice, and
// VespStatTerminate must not enter it before it was made.
bool gCtrlSockMade = false;

// The port of a services-database entry (network order), else the default.
uint16_t ServicePort(const char* name, uint16_t fallback) {
  // Must start as null, since vespGetServiceByName refuses a result pointer that is already set.
  struct servent* entry = nullptr;
  uint16_t port = htons(fallback);
  if (vespGetServiceByName(name, "tcp", &entry) == 0) {
    port = static_cast<uint16_t>(entry->s_port);
    free(entry);
  }
  return port;
}

// Monotonic time, so setting the system clock neither shortens nor stretches a send deadline.
int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The poll result for one descriptor, waiting again after a signal.
int PollOne(int socket, short events, int timeoutMs) {
  // A signal comes back as -1 with EINTR; the loops in SendWhole and vespSocketReady do the
  // waiting again.
  pollfd entry{socket, events, 0};
  int rc = poll(&entry, 1, timeoutMs);
  // poll reports a bad descriptor as a positive count, which callers would take for ready, so it
  // is turned into an error. A hang-up or socket error still counts as ready and surfaces in the
  // send or receive that follows.
  if (rc > 0 && (entry.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return rc;
}

}  // namespace

namespace mstatsoc {

// Status 0 means all bytes went out, 1 that the wait failed or timed out (error 0 for a time-out),
// 2 that send itself failed. After 1 or 2, part of the record may already have been sent.
SendResult SendWhole(int socket, const void* buffer, size_t length, int flags, uint32_t timeoutMs, int line) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t sent = 0;
  // One deadline covers the whole record: with 5000 ms, if the first piece takes 3000, the rest
  // has 2000 left.
  int64_t deadline = NowMs() + timeoutMs;
  while (sent < length) {
    int64_t left = deadline - NowMs();
    // A spent deadline is treated as a poll time-out without calling poll, because a negative
    // time-out would make poll wait without limit.
    int ready = left > 0 ? PollOne(socket, POLLOUT, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {1, ready, ready < 0 ? errno : 0};
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    ssize_t n = send(socket, bytes + sent, length - sent, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {2, ready, errno};
    }
    sent += static_cast<size_t>(n);
    if (sent < length) {
      // The size shown is what was offered to this send: of 100 bytes with 40 taken, sent is 40
      // and 100 - 40 + 40 gives 100.
      char text[120];
      snprintf(text, sizeof text, "SENDMORE = %d size=%d sock=%d Line=%d", static_cast<int>(n),
               static_cast<int>(length - sent + static_cast<size_t>(n)), socket, line);
      Log(1128, text, __LINE__);
    }
  }
  return {0, 1, 0};
}

// Fills the first hole, else appends. The caller holds the table's lock, as the array may move. On
// false the table is unchanged and the socket is not in it.
bool PutInSocketTable(int** table, uint32_t* used, uint32_t* capacity, int socket) {
  for (uint32_t i = 0; i < *used; ++i)
    if ((*table)[i] == -1) {
      (*table)[i] = socket;
      return true;
    }
  // Grows one entry before the table is full: with a capacity of 10, the append that finds 9 in
  // use enlarges it first. The result goes to a separate pointer so that a failed realloc leaves
  // the old table in place.
  if (*used + 1 >= *capacity) {
    void* grown = realloc(*table, (static_cast<size_t>(*capacity) + MONITOR_SOCKETS_FIRST) * sizeof(int));
    if (grown == nullptr) return false;
    *table = static_cast<int*>(grown);
    *capacity += MONITOR_SOCKETS_FIRST;
  }
  (*table)[(*used)++] = socket;
  return true;
}

void LowerAdminThreads() {
  EnterCriticalSection(&gmtThreadCount);
  __atomic_sub_fetch(&gnAdminThreadNo, 1, __ATOMIC_ACQ_REL);
  LeaveCriticalSection(&gmtThreadCount);
}

}  // namespace mstatsoc

extern "C" {

// Returns 1 when everything is ready, 0 at the first failure. Whatever was allocated by then stays
// in the globals, where a later call or VespStatTerminate frees it.
int InitSocketStuff(void) {
  // 1. to 3.
  Log(129, "", __LINE__);
  Debug(__LINE__, "SOCKET: InitSocketStuff(); starting init");
  // Freed and replaced under one hold of the lock, so a thread that takes the lock cannot meet the
  // freed pointer.
  EnterCriticalSection(&gmtMiscMonitor);
  free(lpMonitorBuf);
  lpMonitorBuf = static_cast<uint8_t*>(calloc(1, MONITOR_BUFFER_SIZE));
  LeaveCriticalSection(&gmtMiscMonitor);
  if (lpMonitorBuf == nullptr) {
    Log(4113, "monitor buf", __LINE__);
    Debug(__LINE__, "SOCKET: InitSocketStuff(); monitor memory allocation failed");
    return 0;
  }
  // 4. and 5.
  char text[200];
  snprintf(text, sizeof text, "Launcher Monitor Service: %s.", gszVespLaunchMon);
  Debug(__LINE__, text);
  snprintf(text, sizeof text, "Launcher Status Service: %s.", gszVespLaunchStat);
  Debug(__LINE__, text);
  snprintf(text, sizeof text, "Launcher Comm Service: %s.", gszVespLaunchComm);
  Debug(__LINE__, text);
  EnterCriticalSection(&gmtMiscMonitor);
  nNumMonSockets = 0;
  nMaxNumSocks = MONITOR_SOCKETS_FIRST;
  free(pmonSock);
  pmonSock = static_cast<int*>(malloc(MONITOR_SOCKETS_FIRST * sizeof(int)));
  LeaveCriticalSection(&gmtMiscMonitor);
  if (pmonSock == nullptr) {
    Log(4113, "monitor socket", __LINE__);
    Debug(__LINE__, "SOCKET: InitSocketStuff(); memory allocation failed for mon socks");
    return 0;
  }
  // 6. The ports, in network order.
  portno = ServicePort(gszVespLaunchStat, LAUNCHER_DEFAULT_STATUS_PORT);
  portnoMon = ServicePort(gszVespLaunchMon, LAUNCHER_DEFAULT_MONITOR_PORT);
  ServicePort(gszVespLaunchComm, LAUNCHER_DEFAULT_COMM_PORT);  // no service uses it
  // A nonzero override, held in host order, wins over the services database and the default. The
  // control port has no database look-up, just its override or default.
  if (portnoMP != 0) portno = htons(portnoMP);
  if (portnoMonMP != 0) portnoMon = htons(portnoMonMP);
  portnoCtrl = htons(portnoCtrlMP != 0 ? portnoCtrlMP : LAUNCHER_DEFAULT_CONTROL_PORT);
  // 7. and 8.
  if (gethostname(szHNbuff, sizeof szHNbuff) != 0) szHNbuff[0] = '\0';
  // gethostname need not terminate a name it had to cut short.
  szHNbuff[sizeof szHNbuff - 1] = '\0';
  Log(2107, szHNbuff, __LINE__);
  snprintf(text, sizeof text, "status %d, monitor %d, control %d", ntohs(portno), ntohs(portnoMon),
           ntohs(portnoCtrl));
  Log(2106, text, __LINE__);
  if (buseNetName) pNetName = szHNbuff;
  // 9.
  if (!gCtrlSockMade) {
    ezrCriticalSectionInitialize(&csCtrlSock);
    gCtrlSockMade = true;
  }
  ezrCriticalSectionEnter(&csCtrlSock);
  free(pctrlSocks);
  pctrlSocks = static_cast<int*>(malloc(MONITOR_SOCKETS_FIRST * sizeof(int)));
  numCtrlSocks = 0;
  nmaxCtrlSocks = MONITOR_SOCKETS_FIRST;
  ezrCriticalSectionLeave(&csCtrlSock);
  if (pctrlSocks == nullptr) {
    Log(4113, "control socket", __LINE__);
    return 0;
  }
  if (!InitEventLogStuff()) return 0;
  Log(130, "", __LINE__);
  return 1;
}

// Builds the watch list as text: the count, then path, component and the sum of inputs and
// outputs, each preceded by a BEL. One watch on "/a" with component "c", 1 input and 2 outputs
// gives 1, BEL, /a, BEL, c, BEL, 3.
int InitStartBuf(void) {
  uint32_t watches = se.ppet != nullptr ? se.dwCount : 0;
  char count[16];
  int length = snprintf(count, sizeof count, "%u", watches);
  size_t size = static_cast<size_t>(length) + 1;
  // Per watch: 3 for the BELs, the two texts, and 12 for a number of at most 10 digits. The
  // example above reserves 2 + 3 + 2 + 1 + 12 = 20 bytes and uses 9 with its NUL.
  for (uint32_t w = 0; w < watches; ++w) {
    const EVENT_TRIGGER& et = (*se.ppet)[w];
    // The fields may be full with no NUL, hence the bounded lengths here and the matching
    // precisions in the format below.
    size += 3 + strnlen(et.szMapPath, sizeof et.szMapPath) + strnlen(et.szComponent, sizeof et.szComponent) + 12;
  }
  char* text = static_cast<char*>(malloc(size));
  if (text == nullptr) {
    Log(4113, "init start buf", __LINE__);
    return 0;
  }
  memcpy(text, count, static_cast<size_t>(length) + 1);
  size_t at = static_cast<size_t>(length);
  for (uint32_t w = 0; w < watches; ++w) {
    const EVENT_TRIGGER& et = (*se.ppet)[w];
    at += static_cast<size_t>(snprintf(text + at, size - at, "\a%.*s\a%.*s\a%u", static_cast<int>(sizeof et.szMapPath),
                                       et.szMapPath, static_cast<int>(sizeof et.szComponent), et.szComponent,
                                       static_cast<unsigned>(et.wInputs) + et.wOutputs));
  }
  // The text is built outside the lock and just swapped in under it; if the allocation fails, the
  // previous text stays.
  EnterCriticalSection(&gmtMiscMonitor);
  free(lpszstartbuf);
  lpszstartbuf = text;
  LeaveCriticalSection(&gmtMiscMonitor);
  return 1;
}

void VespStatTerminate(void) {
  // Connection threads look at the released tables only under their locks
  // and find them gone (or the final stop).
  EnterCriticalSection(&gmtMiscMonitor);
  free(lpMonitorBuf);
  lpMonitorBuf = nullptr;
  free(pmonSock);
  pmonSock = nullptr;
  nNumMonSockets = 0;
  nMaxNumSocks = 0;
  free(lpszstartbuf);
  lpszstartbuf = nullptr;
  LeaveCriticalSection(&gmtMiscMonitor);
  if (gCtrlSockMade) {
    // The table is nulled inside the lock because AddControlSocket, RemoveControlSocket and
    // SendControlUpdate test the pointer after entering it.
    ezrCriticalSectionEnter(&csCtrlSock);
    free(pctrlSocks);
    pctrlSocks = nullptr;
    numCtrlSocks = 0;
    nmaxCtrlSocks = 0;
    ezrCriticalSectionLeave(&csCtrlSock);
    ezrCriticalSectionDestroy(&csCtrlSock);
    gCtrlSockMade = false;
  }
  FreeEventLogStuff();
  ReleaseListeningSocket(&gSock);
  ReleaseListeningSocket(&gSockMon);
}

// Returns a positive value when ready, 0 on time-out and -1 with errno on error. An unsupported
// kind ends the process.
int vespSocketReady(int socket, int kind, long seconds, long microseconds) {
  if (kind != SOCKET_READABLE && kind != SOCKET_WRITABLE) {
    Log(4105, "vespSocketReady unsupported type", __LINE__);
    fprintf(stderr, "SOCKET: design fatal error - unsuported type for vespSocketReady\n");
    exit(1);
  }
  // Rounds down to milliseconds: 2 s and 500000 us give 2500, while 0 s and 999 us give 0, a look
  // without waiting.
  long ms = seconds * 1000 + microseconds / 1000;
  for (;;) {
    int rc = PollOne(socket, kind == SOCKET_READABLE ? POLLIN : POLLOUT, static_cast<int>(ms));
    // After a signal the full time is waited again, unlike SendWhole, which counts against its
    // deadline.
    if (rc >= 0 || errno != EINTR) return rc;
    Log(4105, "vespSocketReady -- EINTR", __LINE__);
  }
}

// Parses a time-out in seconds made of plain digits. A sign, a blank or a value out of range
// yields the default rather than the nearest limit. Nine digits at most keep the sum within 32
// bits.
uint32_t SlowNetTimeout(const char* text) {
  if (text == nullptr || *text == '\0' || strlen(text) > 9) return SEND_TIMEOUT_DEFAULT;
  uint32_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return SEND_TIMEOUT_DEFAULT;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  }
  return value >= SEND_TIMEOUT_MIN && value <= SEND_TIMEOUT_MAX ? value : SEND_TIMEOUT_DEFAULT;
}

uint32_t SendPacketTimeout(void) {
  // Read on the first call, so later changes to the environment have no effect.
  static const uint32_t timeout = SlowNetTimeout(getenv("TIMEOUT_SLOWNET"));  // once per process
  return timeout;
}

// Returns 0 once the whole buffer is sent, else -1 after logging. The line argument is the
// caller's, so the log shows which send failed.
int Send_Packet(int socket, const void* buffer, uint32_t length, int flags, int line) {
  uint32_t timeout = SendPacketTimeout();
  SendResult r = SendWhole(socket, buffer, length, flags, timeout * 1000, line);
  char text[120];
  if (r.status == 1) {
    snprintf(text, sizeof text, "err=%d socket=%d ret=%d timeout=%d", r.error, socket, r.waitResult,
             static_cast<int>(timeout));
    Log(4105, text, __LINE__);
    return -1;
  }
  if (r.status == 2) {
    snprintf(text, sizeof text, "ERR = %d Line=%d", r.error, line);
    Log(4105, text, __LINE__);
    return -1;
  }
  return 0;
}

// Non-blocking mode is what makes the time-outs hold: a blocking send could outlast SendWhole's
// deadline, and the control service's Receive needs EAGAIN to start its timed wait. A refused
// buffer size is logged and otherwise ignored.
void SetSocketOptions(int socket) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  int size = SOCKET_SEND_BUFFER;
  if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    char text[100];
    snprintf(text, sizeof text, "bufsize=%d, socket=%d, errno=%d", size, socket, errno);
    Log(4105, text, __LINE__);
  }
}

// Wall-clock milliseconds cut to 32 bits, wrapping about every 49.7 days. Unsigned subtraction
// still gives the right span across a wrap: from 4294967290 to 4 is 10.
uint32_t GetTickCount(void) {
  timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000);
}

// On success the caller owns *result and releases it with one free; on -1 it is left untouched.
// *result must be null on entry.
int vespGetServiceByName(const char* name, const char* protocol, struct servent** result) {
  if (result == nullptr || *result != nullptr) return -1;
  // The entry and the texts it points at in one block, so the caller's one
  // free releases all of it.
  constexpr size_t kTexts = 1024;
  auto* copy = static_cast<struct servent*>(malloc(sizeof(struct servent) + kTexts));
  if (copy == nullptr) {
    Debug(__LINE__, "Error: vespGetServiecByName() - pVespSe 'malloc' Error.");
    return -1;
  }
  struct servent* found = nullptr;
  // The text area starts right behind the struct, in the same block.
  char* texts = reinterpret_cast<char*>(copy + 1);
  if (name == nullptr || *name == '\0' ||
      getservbyname_r(name, protocol, copy, texts, kTexts, &found) != 0 || found == nullptr) {
    // Reached also when the entry's texts do not fit in kTexts, so an oversized entry counts as
    // not found and ServicePort falls back to its default.
    char text[120];
    snprintf(text, sizeof text, "Error: GetServiceByName(): [%.80s]", name != nullptr ? name : "");
    Debug(__LINE__, text);
    free(copy);
    return -1;
  }
  *result = copy;
  return 0;
}

}  // extern "C"

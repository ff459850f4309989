// The status service: the status listener and one connection thread per
// status client, registered in the status-client table pti. A client sends
// length-prefixed requests; the thread answers them with the status record,
// a list, a registration reply or the resource manager's details. Pushes of
// other threads reach the same connection between the replies, each packet
// whole under the connection's send lock.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "eventlog_int.h"
#include "launcher.h"
#include "launchsvc.h"
#include "lstat.h"
#include "mstatsoc.h"
#include "mstatsoc_int.h"
#include "mstatsoc_stat.h"
#include "platform/rmclient.h"
#include "runvespex.h"
#include "vespmutx.h"
#include "vespthr.h"

using namespace mstatsoc;

namespace {
pthread_t gStatusClientTid;  // the latest status connection thread
}  // namespace

extern "C" {

int gbVespStatProcIsReady = 0;

ServiceListener gStatusListener = {
    "VespStatProcThread", "VespStatSockThread", "StatSockThread", "Error: In Creating StatSockThread.",
    StatSockThread,       &portno,              &gSock,           &gStatusClientTid,
    &gbVespStatProcIsReady, 1,                  nullptr,          LISTENER_BIND_RETRY_MS,
    0};

}  // extern "C"

namespace {

// One status client's connection as its thread serves it.
struct Connection {
  int socket;
  uint32_t index;         // its entry in pti
  pthread_mutex_t* lock;  // its send lock
  int failures;           // consecutive failed waits
};

uint32_t UpTime(time_t now) {
  return static_cast<uint32_t>(now) - __atomic_load_n(&vespStat.dwWord[STAT_WORD_START_TIME], __ATOMIC_ACQUIRE);
}

// Takes the first free entry of pti, or adds one: false when the table
// cannot grow (or is gone).
bool Register(Connection& c) {
  EnterCriticalSection(&gmtPTI);
  bool registered = false;
  if (!gbEventLogFreed) {
    uint32_t index = nNumPTIs;
    for (uint32_t i = 0; i < nNumPTIs; ++i)
      if (pti[i].nSocket == -1 && pti[i].dwClient == static_cast<uint32_t>(-1)) {
        index = i;
        break;
      }
    if (index == nNumPTIs) {
      void* grown = realloc(pti, (static_cast<size_t>(nNumPTIs) + 1) * sizeof(StatusClientEntry));
      if (grown != nullptr) {
        pti = static_cast<StatusClientEntry*>(grown);
        pti[index].nSocket = -1;
        pti[index].dwClient = static_cast<uint32_t>(-1);
        nNumPTIs += 1;
      }
    }
    c.lock = index < nNumPTIs ? statsvc::EntrySendLock(index) : nullptr;
    if (c.lock != nullptr) {
      StatusClientEntry& e = pti[index];
      memset(&e, 0, sizeof e);
      e.nSocket = c.socket;
      e.dwClient = index + 1;
      e.bStateChanges = 1;
      e.bSecond = 1;
      e.bMapFailures = 1;
      c.index = index;
      registered = true;
    }
  }
  LeaveCriticalSection(&gmtPTI);
  return registered;
}

// Gives the entry back and closes the connection, also when a failed push
// had already marked the entry unreachable.
void Unregister(Connection& c) {
  EnterCriticalSection(&gmtPTI);
  if (!gbEventLogFreed && pti != nullptr && c.index < nNumPTIs && pti[c.index].dwClient == c.index + 1) {
    StatusClientEntry& e = pti[c.index];
    LogNumber(2131, e.nSocket != -1 ? "SSSOCKET: closed sock=%d" : "SSSOCKET: not-closed sock=%d", c.socket,
              __LINE__);
    e.nSocket = -1;
    e.dwClient = static_cast<uint32_t>(-1);
  }
  close(c.socket);
  LeaveCriticalSection(&gmtPTI);
}

enum class Read { kDone, kClosed, kFailed, kTimedOut };

// Reads exactly n bytes, waiting up to 20 seconds at a time for more.
Read ReadFull(Connection& c, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(c.socket, buffer + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait wait = WaitForClient(c.socket, STATUS_READ_WAIT_SECONDS, &c.failures, __LINE__);
      if (wait == Wait::kReady) continue;
      return wait == Wait::kIdle ? Read::kTimedOut : Read::kFailed;
    }
    if (r < 0) {
      LogNumber(4115, "error %d", errno, __LINE__);
      return Read::kFailed;
    }
    if (FinalStop()) return Read::kFailed;
    if (r == 0) return Read::kClosed;
    got += static_cast<size_t>(r);
  }
  return Read::kDone;
}

bool SendFailed(int line) {
  LogNumber(4114, "error %d", errno, line);
  return false;
}

// Code 0: the status record with the resource manager's figures and the up
// time, sent once the status lock is released.
bool SendRecord(Connection& c) {
  uint32_t words[STAT_WORDS];
  EnterCriticalSection(&gmtStatus);
  time_t now = time(nullptr);
  RMGetStats(hpt, &vespStat);
  RM_RMGetStats(hrm, &vespStat);
  __atomic_store_n(&vespStat.dwWord[STAT_WORD_UP_TIME], UpTime(now), __ATOMIC_RELEASE);
  GetCPUandMemUsage(&vespStat);
  for (unsigned w = 0; w < STAT_WORDS; ++w) words[w] = htonl(__atomic_load_n(&vespStat.dwWord[w], __ATOMIC_ACQUIRE));
  LeaveCriticalSection(&gmtStatus);
  if (statsvc::SendLocked(c.lock, c.socket, words, sizeof words, __LINE__) != 0) return SendFailed(__LINE__);
  return true;
}

// Every other code: a list (sent with gmtStatus held), or what
// DoExtendedEvents does with it.
bool Answer(Connection& c, uint32_t code, const uint8_t* request, uint32_t received) {
  pthread_mutex_t* first = code == STATUS_CODE_PENDING ? &gmtStatInfo : &gmtStatus;
  EnterCriticalSection(first);
  uint32_t upTime = UpTime(time(nullptr));
  uint32_t length = 0, count = 0;
  char* list = nullptr;
  switch (code) {
    case STATUS_CODE_WATCHES: list = DoEventWatches(nullptr, 0, 0, &length, &count); break;
    case STATUS_CODE_FAILURES: list = DoEventFailures(nullptr, 0, 0, &length, &count); break;
    case STATUS_CODE_RUNNING: list = DoEventRunningMaps(nullptr, 0, 0, &length, &count); break;
    case STATUS_CODE_FUNCTION_FAILURES: list = DoEventFunctionFailures(nullptr, 0, 0, &length, &count); break;
    case STATUS_CODE_CONFIG: list = DoEventConfig(nullptr, 0, 0, &length, &count); break;
    case STATUS_CODE_PENDING:
      // The pending locks the builder takes come before gmtStatus.
      list = DoEventInitPending(nullptr, 0, 0, &length, &count);
      LeaveCriticalSection(&gmtStatInfo);
      EnterCriticalSection(&gmtStatus);
      break;
    case STATUS_CODE_QUIET:
      LeaveCriticalSection(&gmtStatus);
      return true;
    default:
      DoExtendedEvents(nullptr, code, request, received, c.index + 1, upTime, 0);
      LeaveCriticalSection(&gmtStatus);
      return true;
  }
  StatusReplyHeader bare;
  char* reply = list;
  if (list == nullptr || length < sizeof(StatusReplyHeader)) {
    reply = reinterpret_cast<char*>(&bare);
    length = sizeof bare;
    count = 0;
  }
  const StatusReplyHeader header = {htonl(length), htonl(code), htonl(count), htonl(upTime)};
  memcpy(reply, &header, sizeof header);
  int rc = statsvc::SendLocked(c.lock, c.socket, reply, length, __LINE__);
  free(list);
  LeaveCriticalSection(&gmtStatus);
  if (rc != 0) return SendFailed(__LINE__);
  return true;
}

void Serve(Connection& c) {
  uint8_t request[STATUS_REQUEST_BODY_MAX];
  for (;;) {
    const Wait wait = WaitForClient(c.socket, STATUS_READ_WAIT_SECONDS, &c.failures, __LINE__);
    if (wait == Wait::kIdle) continue;  // idle clients keep their connection
    if (wait == Wait::kFailed) return;
    uint8_t word[4];
    Read r = ReadFull(c, word, sizeof word);
    if (r == Read::kTimedOut) continue;
    if (r != Read::kDone) return;
    uint32_t length = Get32(word);
    // A length out of range is skipped: the next four bytes are the next length.
    if (length < STATUS_REQUEST_MIN || length > STATUS_REQUEST_MAX) continue;
    uint32_t received = length - STATUS_REQUEST_MIN;
    if (received == 0) continue;
    r = ReadFull(c, request, received);
    if (r == Read::kTimedOut) continue;
    if (r != Read::kDone) return;
    if (received < sizeof(uint32_t)) {
      Debug(__LINE__, "SSSOCKET: request without a code ignored");
      continue;
    }
    uint32_t code = Get32(request);
    bool ok = code == STATUS_CODE_RECORD ? SendRecord(c) : Answer(c, code, request, received);
    if (!ok) return;
  }
}

// Under gmtPTI: the entry of the client that can still be reached.
StatusClientEntry* ClientEntry(uint32_t client, uint32_t* index) {
  for (uint32_t i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (pti[i].dwClient == client && pti[i].nSocket != -1) {
      *index = i;
      return &pti[i];
    }
  return nullptr;
}

void Register109(StatusClientEntry& e, uint32_t index, const uint8_t* request, uint32_t received) {
  if (received < sizeof(ThresholdRegistration)) {
    Debug(__LINE__, "SSSOCKET: short threshold registration ignored");
    return;
  }
  uint32_t type = Get32(request + offsetof(ThresholdRegistration, dwType));
  if (type >= 1 && type <= STATUS_THRESHOLD_TYPES) {
    e.thresholds[type - 1].dwLow = Get32(request + offsetof(ThresholdRegistration, dwLow));
    e.thresholds[type - 1].dwHigh = Get32(request + offsetof(ThresholdRegistration, dwHigh));
    e.thresholds[type - 1].dwNotify = Get32(request + offsetof(ThresholdRegistration, dwNotify));
    e.met[type - 1].bLowMet = 0;
    e.met[type - 1].bHighMet = 0;
  }
  const RegistrationReply reply = {htonl(sizeof(RegistrationReply)), 0xFFFFFFFFu, htonl(STATUS_CODE_REGISTER), 0,
                                   {'O', 'K'}};
  statsvc::SendToEntry(index, &reply, sizeof reply, __LINE__);
}

}  // namespace

extern "C" {

void* VespStatProcThread(void* /*unused*/) { return VespServiceListener(&gStatusListener); }

void* StatSockThread(void* descriptor) {
  initThreadSpecificData(&gpnTsd);
  Connection c = {*static_cast<int*>(descriptor), 0, nullptr, 0};
  free(descriptor);
  LogNumber(2116, "status (%d)", c.socket, __LINE__);
  SetSocketOptions(c.socket);
  if (!Register(c)) {
    Log(4123, "threshinfo", __LINE__);
    close(c.socket);
    LowerAdminThreads();
    return nullptr;
  }
  Serve(c);
  // In the final stop the tables are no longer touched.
  if (!FinalStop()) Unregister(c);
  LowerAdminThreads();
  return nullptr;
}

int DoExtendedEvents(void* /*pContext*/, uint32_t dwCode, const uint8_t* pRequest, uint32_t dwReceived,
                     uint32_t dwClient, uint32_t dwUpTime, uint32_t /*dwReserved*/) {
  if ((dwCode >= STATUS_CODE_QUIET_FIRST && dwCode <= STATUS_CODE_QUIET_LAST) || dwCode == STATUS_PUSH_THRESHOLD)
    return 1;
  EnterCriticalSection(&gmtPTI);
  uint32_t index = 0;
  StatusClientEntry* entry = ClientEntry(dwClient, &index);
  if (entry == nullptr) {
    LeaveCriticalSection(&gmtPTI);
    return 1;
  }
  if (dwCode == STATUS_CODE_REGISTER) {
    Register109(*entry, index, pRequest, dwReceived);
    LeaveCriticalSection(&gmtPTI);
    return 1;
  }
  uint32_t length = 0;
  bool entries = dwCode == STATUS_CODE_RM_ENTRIES;
  void* details = entries ? RM_RMGetDetails(hrm, static_cast<uint32_t>(gpidNo), dwCode, dwUpTime, &length, 0)
                          : RMGetDetails(hpt, dwCode, dwUpTime, &length, 0);
  if (details != nullptr) {
    if (length != 0) statsvc::SendToEntry(index, details, length, __LINE__);
    if (entries)
      RM_RMFreeDetails(details);
    else
      RMFreeDetails(details);
  }
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

}  // extern "C"

// The control service: one connection thread per control client, which
// shuts the launcher down, pauses and resumes it, reads its state, and reads
// and replaces the watches' adapter-trace settings and the logging flags.
//
// Every command opens with a big-endian u32. The fields after it are waited
// for within gnControlFieldTimeoutMs, so a client that sends a byte at a time
// is still served. A request whose declared length cannot be honoured is
// answered 0 and its payload skipped (or, when even its length is absurd,
// the connection closed), so no payload word is ever run as a command.
//
// Locks: csCtrlSock guards the control socket table; gmtAdapterTrace every
// watch's trace setting (the runs copy it under the same lock);
// gLoggingFlagsLock the read-modify-write of the logging flags. Each is
// taken alone (a log line inside gLoggingFlagsLock takes only gmtDebug).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lnchlog.h"
#include "mstatsoc.h"
#include "mstatsoc_int.h"
#include "vespmutx.h"
#include "vespthr.h"
#include "watch.h"

using namespace mstatsoc;

extern "C" {

pthread_mutex_t gmtAdapterTrace = PTHREAD_MUTEX_INITIALIZER;
uint32_t gnControlFieldTimeoutMs = 5000;

}  // extern "C"

namespace {

pthread_t gControlClientTid;  // the latest control connection thread
pthread_mutex_t gLoggingFlagsLock = PTHREAD_MUTEX_INITIALIZER;

constexpr uint32_t kNoAnswer = 0;  // the u32 0 of a refused or failed command

// How a receive of the connection thread ended.
enum class Got { kAll, kEnd, kFinalStop };

int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Receives exactly length bytes, waiting for the rest within the field
// time-out. An error (a time-out too) is message 4105 with its errno, the
// peer's close message 2135; the final stop is looked at after each receive.
Got Receive(int socket, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  int64_t deadline = NowMs() + __atomic_load_n(&gnControlFieldTimeoutMs, __ATOMIC_ACQUIRE);
  while (got < length) {
    ssize_t n = recv(socket, bytes + got, length - got, 0);
    if (n < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        int64_t left = deadline - NowMs();
        int ready = left > 0 ? vespSocketReady(socket, SOCKET_READABLE, static_cast<long>(left / 1000),
                                                static_cast<long>(left % 1000) * 1000)
                             : 0;
        if (ready > 0) continue;
        error = ready == 0 ? ETIMEDOUT : errno;
      }
      LogNumber(4105, "%d", error, __LINE__);
      return Got::kEnd;
    }
    if (FinalStop()) return Got::kFinalStop;
    if (n == 0) {
      LogNumber(2135, "no status-sock %d", socket, __LINE__);
      return Got::kEnd;
    }
    got += static_cast<size_t>(n);
  }
  return Got::kAll;
}

// Reads and drops length bytes of a request that is not carried out.
Got Skip(int socket, uint32_t length) {
  uint8_t sink[4096];
  while (length > 0) {
    uint32_t part = length < sizeof sink ? length : static_cast<uint32_t>(sizeof sink);
    Got g = Receive(socket, sink, part);
    if (g != Got::kAll) return g;
    length -= part;
  }
  return Got::kAll;
}

void Reply(int socket, const void* buffer, uint32_t length, int line) { Send_Packet(socket, buffer, length, 0, line); }

void ReplyWord(int socket, uint32_t value, int line) {
  uint8_t word[4];
  Put32(word, value);
  Reply(socket, word, sizeof word, line);
}

uint32_t WatchCount() {
  if (se.ppet == nullptr) return 0;
  return se.dwCount < MAX_WATCHES ? se.dwCount : MAX_WATCHES;
}

// True when a path names ".." as one of its components.
bool HasParentComponent(const char* path) {
  for (const char* p = path; *p != '\0';) {
    const char* end = strchr(p, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

void Refuse(const char* why, int line) {
  char text[160];
  snprintf(text, sizeof text, "Error- ControlSockThread(): Adapter Trace Settings Refused: %s.", why);
  Debug(line, text);
}

// The reason a received adapter-trace record cannot be taken, or null.
const char* CheckTraceRecord(const uint8_t* record, uint32_t watches) {
  if (Get32(record) >= watches) return "watch out of range";
  const char* text = reinterpret_cast<const char*>(record + offsetof(AdapterTraceSetting, szText));
  if (memchr(text, '\0', sizeof(AdapterTraceSetting::szText)) == nullptr) return "name without its end";
  char trimmed[sizeof(AdapterTraceSetting::szText)];
  memcpy(trimmed, text, sizeof trimmed);
  removeStartEndSpaces(trimmed);
  if (HasParentComponent(trimmed)) return "name with a '..' component";
  return nullptr;
}

// Command 5: u32 L (the whole command's length), u32 N, N records. Either
// every record is taken or none.
Got SetAdapterTrace(int socket, const uint8_t* command) {
  uint8_t word[4];
  Got g = Receive(socket, word, sizeof word);
  if (g != Got::kAll) return g;
  uint32_t length = Get32(word);
  if (length < CONTROL_HEADER_SIZE || length > CONTROL_REQUEST_MAX) {
    Refuse("length out of range", __LINE__);
    ReplyWord(socket, kNoAnswer, __LINE__);
    // A length below the header's own cannot be skipped over: the framing is lost.
    if (length < 8 || length > CONTROL_REQUEST_MAX) return Got::kEnd;
    return Skip(socket, length - 8);
  }
  uint32_t payload = length - 8;
  auto* buffer = static_cast<uint8_t*>(malloc(length));
  if (buffer == nullptr) {
    Log(4123, "control port", __LINE__);
    ReplyWord(socket, kNoAnswer, __LINE__);
    return Skip(socket, payload);
  }
  g = Receive(socket, buffer, payload);
  if (g != Got::kAll) {
    free(buffer);
    return g;
  }
  uint32_t records = Get32(buffer);
  uint32_t watches = WatchCount();
  const char* why = static_cast<uint64_t>(records) * sizeof(AdapterTraceSetting) > payload - 4
                        ? "more records than the length holds"
                        : nullptr;
  uint32_t* numbers = nullptr;
  if (why == nullptr) {
    numbers = static_cast<uint32_t*>(malloc((records != 0 ? records : 1) * sizeof(uint32_t)));
    if (numbers == nullptr) {
      free(buffer);
      Log(4123, "control port", __LINE__);
      ReplyWord(socket, kNoAnswer, __LINE__);
      return Got::kAll;
    }
  }
  const uint8_t* first = buffer + 4;
  for (uint32_t i = 0; why == nullptr && i < records; ++i) {
    const uint8_t* record = first + static_cast<size_t>(i) * sizeof(AdapterTraceSetting);
    why = CheckTraceRecord(record, watches);
    numbers[i] = Get32(record);
  }
  if (why != nullptr) {
    Refuse(why, __LINE__);
    ReplyWord(socket, kNoAnswer, __LINE__);
  } else {
    EnterCriticalSection(&gmtAdapterTrace);
    for (uint32_t i = 0; i < records; ++i) {
      AdapterTraceSetting& setting = ttr[numbers[i]].trace;
      memcpy(&setting, first + static_cast<size_t>(i) * sizeof(AdapterTraceSetting), sizeof setting);
      setting.dwWatch = numbers[i];
      removeStartEndSpaces(setting.szText);
    }
    LeaveCriticalSection(&gmtAdapterTrace);
    Reply(socket, command, 4, __LINE__);
  }
  free(numbers);
  free(buffer);
  return Got::kAll;
}

// Command 6: the command bytes, L, W and every watch's setting.
void GetAdapterTrace(int socket, const uint8_t* command) {
  uint32_t watches = WatchCount();
  uint32_t length = CONTROL_HEADER_SIZE + watches * static_cast<uint32_t>(sizeof(AdapterTraceSetting));
  auto* reply = static_cast<uint8_t*>(malloc(length));
  if (reply == nullptr) {
    Log(4123, "control port", __LINE__);
    ReplyWord(socket, kNoAnswer, __LINE__);
    return;
  }
  memcpy(reply, command, 4);
  Put32(reply + 4, length);
  Put32(reply + 8, watches);
  EnterCriticalSection(&gmtAdapterTrace);
  for (uint32_t w = 0; w < watches; ++w) {
    uint8_t* record = reply + CONTROL_HEADER_SIZE + static_cast<size_t>(w) * sizeof(AdapterTraceSetting);
    memcpy(record, &ttr[w].trace, sizeof(AdapterTraceSetting));
    Put32(record, ttr[w].trace.dwWatch);
  }
  LeaveCriticalSection(&gmtAdapterTrace);
  Reply(socket, reply, length, __LINE__);
  free(reply);
}

// Command 7: u32 L, which must be 20, then the 12 bytes of logging flags.
Got SetLogging(int socket, const uint8_t* command) {
  uint8_t word[4];
  Got g = Receive(socket, word, sizeof word);
  if (g != Got::kAll) return g;
  uint32_t length = Get32(word);
  if (length != CONTROL_LOGGING_SIZE) {
    char text[64];
    snprintf(text, sizeof text, "%d vs %d", static_cast<int>(length), static_cast<int>(CONTROL_LOGGING_SIZE));
    Log(4124, text, __LINE__);
    ReplyWord(socket, kNoAnswer, __LINE__);
    if (length < 8 || length > CONTROL_REQUEST_MAX) return Got::kEnd;
    return Skip(socket, length - 8);
  }
  uint8_t flags[CONTROL_LOGGING_SIZE - 8];
  g = Receive(socket, flags, sizeof flags);
  if (g != Got::kAll) return g;
  LogSeverityMasks wanted = {Get16(flags), Get16(flags + 2), Get16(flags + 4)};
  Reply(socket, command, 4, __LINE__);
  // A severity switched off is logged while the old flags still let it
  // through, one switched on once the new flags are in force.
  pthread_mutex_lock(&gLoggingFlagsLock);
  LogSeverityMasks old = GetLoggingFlags();
  LogLoggingFlags(old, wanted);
  SetLoggingFlags(wanted);
  LogLoggingFlags(old, wanted);
  pthread_mutex_unlock(&gLoggingFlagsLock);
  return Got::kAll;
}

// Command 8: the command bytes, u32 20 and the logging flags.
void GetLogging(int socket, const uint8_t* command) {
  auto* reply = static_cast<uint8_t*>(calloc(1, CONTROL_LOGGING_SIZE));
  if (reply == nullptr) {
    Log(4123, "control port - logging flags", __LINE__);
    ReplyWord(socket, kNoAnswer, __LINE__);
    return;
  }
  pthread_mutex_lock(&gLoggingFlagsLock);
  LogSeverityMasks flags = GetLoggingFlags();
  pthread_mutex_unlock(&gLoggingFlagsLock);
  memcpy(reply, command, 4);
  Put32(reply + 4, CONTROL_LOGGING_SIZE);
  Put16(reply + 8, flags.wLauncher);
  Put16(reply + 10, flags.wResourceManager);
  Put16(reply + 12, flags.wConnections);
  Reply(socket, reply, CONTROL_LOGGING_SIZE, __LINE__);
  free(reply);
}

Got Carry(int socket, uint32_t command, const uint8_t* word) {
  switch (command) {
    case CONTROL_SHUTDOWN:
    case CONTROL_PAUSE:
    case CONTROL_RESUME:
      Reply(socket, word, 4, __LINE__);
      ServiceHandler(static_cast<int>(command) - 1);
      return Got::kAll;
    case CONTROL_GET_STATE:
      ReplyWord(socket, __atomic_load_n(&vespStat.dwWord[STAT_WORD_STATE], __ATOMIC_ACQUIRE), __LINE__);
      return Got::kAll;
    case CONTROL_SET_ADAPTER_TRACE:
      return SetAdapterTrace(socket, word);
    case CONTROL_GET_ADAPTER_TRACE:
      GetAdapterTrace(socket, word);
      return Got::kAll;
    case CONTROL_SET_LOGGING:
      return SetLogging(socket, word);
    case CONTROL_GET_LOGGING:
      GetLogging(socket, word);
      return Got::kAll;
    default:
      return Got::kAll;
  }
}

void ResumeMain() {
  EnterCriticalSection(&gmtThreadResume);
  ResumeSuspendedThread(tidMain, &gbMainIsSuspended);
  LeaveCriticalSection(&gmtThreadResume);
}

}  // namespace

extern "C" {

ServiceListener gControlListener = {
    "VespControlProcThread", "VespControlSockThread", "ControlSockThread", "Error: In Creating ControlSockThread.",
    ControlSockThread,       &portnoCtrl,             &sockCtrl,           &gControlClientTid,
    nullptr,                 0,                       InitMapAdapterTraceFlags, LISTENER_BIND_RETRY_MS,
    0};

void* VespControlProcThread(void* /*unused*/) { return VespServiceListener(&gControlListener); }

void InitMapAdapterTraceFlags(void) {
  uint8_t mode = bMapAdapterTraceOff ? ADAPTER_TRACE_OFF : ADAPTER_TRACE_OWN;
  uint32_t watches = WatchCount();
  EnterCriticalSection(&gmtAdapterTrace);
  for (uint32_t w = 0; w < watches; ++w) {
    AdapterTraceSetting& setting = ttr[w].trace;
    memset(&setting, 0, sizeof setting);
    setting.dwWatch = w;
    setting.bMode = mode;
    setting.bFlag = 1;
  }
  LeaveCriticalSection(&gmtAdapterTrace);
}

void removeStartEndSpaces(char* text) {
  if (text == nullptr || text[0] == '\0') return;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  size_t length = strlen(text);
  if (!space(text[0]) && !space(text[length - 1])) return;
  while (length > 0 && space(text[length - 1])) --length;
  text[length] = '\0';
  size_t start = 0;
  while (start < length && space(text[start])) ++start;
  if (start > 0) memmove(text, text + start, length - start + 1);
}

int AddControlSocket(int socket) {
  if (FinalStop()) return 0;
  ezrCriticalSectionEnter(&csCtrlSock);
  if (pctrlSocks == nullptr) {
    ezrCriticalSectionLeave(&csCtrlSock);
    return 0;
  }
  SetSocketOptions(socket);
  bool added = PutInSocketTable(&pctrlSocks, &numCtrlSocks, &nmaxCtrlSocks, socket);
  ezrCriticalSectionLeave(&csCtrlSock);
  return added ? 1 : 0;
}

int RemoveControlSocket(int socket) {
  if (FinalStop()) return 0;
  ezrCriticalSectionEnter(&csCtrlSock);
  for (uint32_t i = 0; pctrlSocks != nullptr && i < numCtrlSocks; ++i)
    if (pctrlSocks[i] == socket) pctrlSocks[i] = -1;
  ezrCriticalSectionLeave(&csCtrlSock);
  return 1;
}

int SendControlUpdate(int except, const void* buffer, uint32_t length) {
  if (FinalStop()) return 0;
  ezrCriticalSectionEnter(&csCtrlSock);
  for (uint32_t i = 0; pctrlSocks != nullptr && i < numCtrlSocks; ++i)
    if (pctrlSocks[i] != -1 && pctrlSocks[i] != except) send(pctrlSocks[i], buffer, length, MSG_NOSIGNAL);
  ezrCriticalSectionLeave(&csCtrlSock);
  return 1;
}

void ServiceHandler(int request) {
  switch (request) {
    case 0:
      __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
      if (__atomic_load_n(&gnPauseLauncher, __ATOMIC_ACQUIRE) == 1) {
        __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
        ResumeMain();
      }
      Debug(__LINE__, "Info- ServiceHandler(): Received Shutdown Command.");
      break;
    case 1:
      __atomic_store_n(&gnPauseLauncher, 1, __ATOMIC_RELEASE);
      Debug(__LINE__, "Info- ServiceHandler(): Received Pause Command.");
      break;
    case 2:
      __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
      ResumeMain();
      Debug(__LINE__, "Info- ServiceHandler(): Received Resume Command.");
      break;
    default:
      break;
  }
}

void* ControlSockThread(void* descriptor) {
  initThreadSpecificData(&gpnTsd);
  int socket = *static_cast<int*>(descriptor);
  free(descriptor);
  AddControlSocket(socket);
  LogNumber(2116, "control (%d)", socket, __LINE__);
  int failures = 0;
  for (;;) {
    const Wait wait = WaitForClient(socket, 5, &failures, __LINE__);
    if (wait == Wait::kIdle) continue;
    if (wait == Wait::kFailed) break;
    uint8_t word[4];
    Got g = Receive(socket, word, sizeof word);
    if (g == Got::kAll) {
      uint32_t command = Get32(word);
      int32_t received;
      memcpy(&received, word, sizeof received);
      char text[80];
      snprintf(text, sizeof text, "control command %d (%d)", static_cast<int>(command), static_cast<int>(received));
      Log(2136, text, __LINE__);
      g = Carry(socket, command, word);
    }
    if (g == Got::kFinalStop) {
      // The tables may be gone: the thread only leaves the count.
      LowerAdminThreads();
      return nullptr;
    }
    if (g == Got::kEnd) break;
  }
  RemoveControlSocket(socket);
  close(socket);
  LowerAdminThreads();
  return nullptr;
}

}  // extern "C"

// What the units of the management services share: the final-stop test,
// the wait for a client's next bytes, big-endian field writers, the
// whole-record send and the service-thread count.
#pragma once

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <cstring>

#include "launcher.h"
#include "launchsvc.h"
#include "mstatsoc.h"
#include "vesputil.h"

namespace mstatsoc {

constexpr const char* kSource = "mstatsoc";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);

inline void Log(uint32_t message, const char* text, int line) {
  QZLogMsg(message, text, kNoInstance, kSource, static_cast<uint32_t>(line));
}
inline void Debug(int line, const char* message, int error = 0) {
  fnDoDebug(kSource, line, error, message, nullptr, VESP_DEBUG_INFO);
}

// A message whose text is one number put into its format.
inline void LogNumber(uint32_t message, const char* format, int value, int line) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  Log(message, text, line);
}

// Message 4105 for a failed wait on a client's connection, with its errno.
inline void LogWaitFailure(int socket, int result, int line) {
  const int error = errno;
  char text[80];
  snprintf(text, sizeof text, "err=%d socket=%d ret=%d", error, socket, result);
  Log(4105, text, line);
}

// Consecutive failed waits of one connection that are logged.
constexpr int kWaitFailuresLogged = 5;

// How a connection thread's wait for its client's next bytes ended.
enum class Wait { kReady, kIdle, kFailed };

// Waits up to `seconds` for the client's next bytes. A wait that times out
// or fails counts in *failures, and the first kWaitFailuresLogged in a row
// are logged (message 4105 with the caller's line); a readable connection
// clears the count.
inline Wait WaitForClient(int socket, long seconds, int* failures, int line) {
  const int ready = vespSocketReady(socket, SOCKET_READABLE, seconds, 0);
  if (ready > 0) {
    *failures = 0;
    return Wait::kReady;
  }
  if (++*failures <= kWaitFailuresLogged) LogWaitFailure(socket, ready, line);
  return ready == 0 ? Wait::kIdle : Wait::kFailed;
}

inline void SleepMs(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

inline bool FinalStop() {
  return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1 &&
         __atomic_load_n(&gnStopSocThreadsNow, __ATOMIC_ACQUIRE) == 1;
}

// Fields of wire records, unaligned, in network byte order.
inline void Put32(uint8_t* at, uint32_t value) {
  uint32_t net = htonl(value);
  memcpy(at, &net, sizeof net);
}
inline void Put16(uint8_t* at, uint16_t value) {
  uint16_t net = htons(value);
  memcpy(at, &net, sizeof net);
}
inline uint32_t Get32(const uint8_t* at) {
  uint32_t net;
  memcpy(&net, at, sizeof net);
  return ntohl(net);
}
inline uint16_t Get16(const uint8_t* at) {
  uint16_t net;
  memcpy(&net, at, sizeof net);
  return ntohs(net);
}

// How a whole-record send ended.
struct SendResult {
  int status;      // 0 all sent, 1 not writable in time, 2 send error
  int waitResult;  // the last wait's result
  int error;       // errno of the failure
};

// Sends every byte of the record within timeoutMs in all: a part sent is
// logged (message 1128 with the caller's line) and the rest follows.
SendResult SendWhole(int socket, const void* buffer, size_t length, int flags, uint32_t timeoutMs, int line);

// One service thread less.
void LowerAdminThreads();

// Under the table's lock: puts the socket in the first free (-1) entry of
// those in use, else appends it, growing the table by MONITOR_SOCKETS_FIRST
// entries when it holds capacity minus 1. false when it cannot grow.
bool PutInSocketTable(int** table, uint32_t* used, uint32_t* capacity, int socket);

}  // namespace mstatsoc

// The monitor service: every run's start and end broadcast to the monitor
// clients, the start information a client asks for with '1', and the
// monitor socket table.
//
// A client's descriptor is closed only by its own connection thread: a
// broadcast that drops a client that cannot take a message shuts the
// connection down and frees its entry, and the connection thread, which then
// reads the end of the connection, closes it.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cardinfo.h"
#include "mstatsoc.h"
#include "mstatsoc_int.h"
#include "pwmask.h"
#include "vespmutx.h"
#include "vespthr.h"
#include "watch.h"

using namespace mstatsoc;

namespace {
pthread_t gMonitorClientTid;  // the latest monitor connection thread
}  // namespace

extern "C" {

ServiceListener gMonitorListener = {
    "VespMonProcThread", "VespMonSockThread", "MonitorSockThread", "Error: In Creating MonitorSockThread.",
    MonitorSockThread,   &portnoMon,          &gSockMon,           &gMonitorClientTid,
    &gbVespMonProcIsReady, 0,                 nullptr,             LISTENER_BIND_RETRY_MS,
    0};

}  // extern "C"

namespace {

// Under gmtMiscMonitor: a client that cannot take a message leaves the
// table; its connection thread sees the connection end and closes it.
void DropClient(uint32_t entry) {
  shutdown(pmonSock[entry], SHUT_RDWR);
  pmonSock[entry] = -1;
}

// Under gmtMiscMonitor: sends the message in the monitor buffer to every
// client, each within the monitor's send time-out.
void Broadcast(size_t length) {
  for (uint32_t i = 0; i < nNumMonSockets; ++i) {
    int socket = pmonSock[i];
    if (socket == -1) continue;
    SendResult r = SendWhole(socket, lpMonitorBuf, length, 0, gnMonitorSendTimeoutMs, __LINE__);
    if (r.status == 0) continue;
    errno = r.error;
    if (r.status == 1)
      LogWaitFailure(socket, r.waitResult, __LINE__);
    else
      LogNumber(4114, "error %d", r.error, __LINE__);
    // A record cut short would break the client's framing: the client goes.
    DropClient(i);
  }
}

// The type 2 form of a card record, in the run's own copy.
void ConvertCard(uint8_t* card) {
  uint16_t half;
  memcpy(&half, card + MCR_CARD_NUMBER, sizeof half);
  Put16(card + MCR_CARD_NUMBER, half);
  memcpy(&half, card + MCR_ADAPTER_TYPE, sizeof half);
  Put16(card + MCR_ADAPTER_TYPE, half);
  uint32_t value;
  memcpy(&value, card + MCR_TIME, sizeof value);
  Put32(card + MCR_TIME, value);
  memcpy(&value, card + MCR_SIZE, sizeof value);
  Put32(card + MCR_SIZE, value);
}

// The start information (type 3) to one client: false when it cannot take it.
bool SendStartInfo(int socket) {
  EnterCriticalSection(&gmtMiscMonitor);
  if (lpMonitorBuf == nullptr || FinalStop()) {
    LeaveCriticalSection(&gmtMiscMonitor);
    return true;
  }
  const char* text = lpszstartbuf != nullptr ? lpszstartbuf : "";
  size_t length = strlen(text) + 1;
  if (MONITOR_START_INFO_HEADER + length > MONITOR_BUFFER_SIZE) length = MONITOR_BUFFER_SIZE - MONITOR_START_INFO_HEADER;
  uint32_t tick = GetTickCount();
  Log(1129, "", __LINE__);
  lpMonitorBuf[0] = MONITOR_START_INFO;
  lpMonitorBuf[1] = 0;
  Put32(lpMonitorBuf + 2, __atomic_load_n(&dwstarttime, __ATOMIC_ACQUIRE));
  Put32(lpMonitorBuf + 6, static_cast<uint32_t>(length));
  Put32(lpMonitorBuf + 10, tick);
  memcpy(lpMonitorBuf + MONITOR_START_INFO_HEADER, text, length);
  lpMonitorBuf[MONITOR_START_INFO_HEADER + length - 1] = '\0';
  SendResult r = SendWhole(socket, lpMonitorBuf, MONITOR_START_INFO_HEADER + length, 0, gnMonitorSendTimeoutMs,
                           __LINE__);
  LeaveCriticalSection(&gmtMiscMonitor);
  if (r.status == 1) {
    errno = r.error;
    LogWaitFailure(socket, r.waitResult, __LINE__);
  } else if (r.status == 2) {
    LogNumber(4114, "error %d", r.error, __LINE__);
  }
  return r.status == 0;
}

}  // namespace

extern "C" {

void* VespMonProcThread(void* /*unused*/) { return VespServiceListener(&gMonitorListener); }

int WaitForMonitorReady(void) {
  uint32_t retryMs = __atomic_load_n(&gMonitorListener.dwBindRetryMs, __ATOMIC_ACQUIRE);
  uint32_t steps = ((LISTENER_BIND_RETRIES + 1) * retryMs + 1000) / 50 + 1;
  for (uint32_t i = 0; i < steps; ++i) {
    if (__atomic_load_n(&gbVespMonProcIsReady, __ATOMIC_ACQUIRE) != 0) return 1;
    SleepMs(50);
  }
  return __atomic_load_n(&gbVespMonProcIsReady, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

void DoMonitor(THREADPARAM* run, uint32_t bStart) {
  if (run == nullptr || FinalStop()) return;
  if (bStart) {
    uint8_t info[MAP_START_INFO_SIZE];
    memset(info, 0, sizeof info);
    run->dwStartTick = GetTickCount();
    EnterCriticalSection(&gmtMonitor);
    run->dwGlobalRun = ++dwMapCount;
    run->dwWatchRun = run->dwWatch < MAX_WATCHES ? ++ttr[run->dwWatch].dwRunNumber : 0;
    run->dwEndTick = 0;
    Put32(info + MSI_START_TIME, static_cast<uint32_t>(run->tStart));
    Put32(info + MSI_WATCH, run->dwWatch);
    Put32(info + MSI_WATCH_RUN, run->dwWatchRun);
    Put32(info + MSI_INSTANCE, run->dwInstance);
    Put32(info + MSI_GLOBAL_RUN, run->dwGlobalRun);
    Put32(info + MSI_START_TICK, run->dwStartTick);
    Put32(info + MSI_WARNING_MASK, run->dwWarningMask);
    const MAPSTORUN* mapRun = run->pMapRun;
    if (mapRun != nullptr && mapRun->exeOpts.bAuditOn)
      snprintf(reinterpret_cast<char*>(info + MSI_AUDIT_PATH), MSI_AUDIT_PATH_SIZE, "%.*s",
               static_cast<int>(sizeof mapRun->szAuditFile), mapRun->szAuditFile);
    LeaveCriticalSection(&gmtMonitor);
    SendMonitorInfo(MONITOR_MAP_STARTED, 0, info);
    return;
  }
  run->dwEndTick = GetTickCount();
  MAPSTORUN* mapRun = run->pMapRun;
  uint32_t cards = 0;
  uint8_t* records = nullptr;
  if (mapRun != nullptr && mapRun->opts.pCardInfo != nullptr) {
    cards = mapRun->opts.dwCardCount < MONITOR_MAX_CARDS ? mapRun->opts.dwCardCount : MONITOR_MAX_CARDS;
    records = reinterpret_cast<uint8_t*>(mapRun->opts.pCardInfo);
  }
  for (uint32_t i = 0; i < cards; ++i) ConvertCard(records + static_cast<size_t>(i) * MONITOR_CARD_SIZE);
  if (cards > 0) {
    Put32(records + MCR_INSTANCE, run->dwInstance);
    Put32(records + MCR_END_TICK, run->dwEndTick);
    Put16(records + MCR_WATCH, static_cast<uint16_t>(run->dwWatch));
    Put16(records + MCR_RETURN_CODE, run->wReturnCode);
  }
  SendMonitorInfo(MONITOR_MAP_ENDED, cards, records);
}

int SendMonitorInfo(uint32_t type, uint32_t count, const void* payload) {
  if (FinalStop()) return 0;
  uint32_t a = 0, b = 0;
  if (type == MONITOR_MAP_STARTED) {
    b = MAP_START_INFO_SIZE;
  } else if (type == MONITOR_MAP_ENDED) {
    a = count < MONITOR_MAX_CARDS ? count : MONITOR_MAX_CARDS;
    b = a * MONITOR_CARD_SIZE;
  } else {
    return 0;
  }
  if (b != 0 && payload == nullptr) return 0;
  EnterCriticalSection(&gmtMiscMonitor);
  if (lpMonitorBuf == nullptr || pmonSock == nullptr) {
    LeaveCriticalSection(&gmtMiscMonitor);
    return 0;
  }
  lpMonitorBuf[0] = static_cast<uint8_t>(type);
  lpMonitorBuf[1] = 0;
  Put32(lpMonitorBuf + 2, a);
  Put32(lpMonitorBuf + 6, b);
  if (b != 0) memcpy(lpMonitorBuf + MONITOR_HEADER_SIZE, payload, b);
  // Password values never leave in a card's command text.
  for (uint32_t i = 0; type == MONITOR_MAP_ENDED && i < a; ++i) {
    char* command = reinterpret_cast<char*>(lpMonitorBuf + MONITOR_HEADER_SIZE + i * MONITOR_CARD_SIZE + MCR_COMMAND);
    command[MCR_COMMAND_SIZE - 1] = '\0';
    if (vesp::hasPasswordOption(command)) vesp::maskPasswordsInto(command, command, MCR_COMMAND_SIZE);
  }
  Broadcast(MONITOR_HEADER_SIZE + b);
  LeaveCriticalSection(&gmtMiscMonitor);
  return 1;
}

int AddMonitorSocket(int socket) {
  if (FinalStop()) return 0;
  EnterCriticalSection(&gmtMiscMonitor);
  if (pmonSock == nullptr) {
    LeaveCriticalSection(&gmtMiscMonitor);
    return 0;
  }
  SetSocketOptions(socket);
  bool added = PutInSocketTable(&pmonSock, &nNumMonSockets, &nMaxNumSocks, socket);
  LeaveCriticalSection(&gmtMiscMonitor);
  if (!added) Log(4123, "", __LINE__);
  return added ? 1 : 0;
}

int RemoveMonitorSocket(int socket) {
  if (FinalStop()) return 0;
  EnterCriticalSection(&gmtMiscMonitor);
  for (uint32_t i = 0; pmonSock != nullptr && i < nNumMonSockets; ++i)
    if (pmonSock[i] == socket) pmonSock[i] = -1;
  close(socket);
  LeaveCriticalSection(&gmtMiscMonitor);
  return 1;
}

void* MonitorSockThread(void* descriptor) {
  initThreadSpecificData(&gpnTsd);
  int socket = *static_cast<int*>(descriptor);
  free(descriptor);
  AddMonitorSocket(socket);
  LogNumber(2116, "monitor (%d)", socket, __LINE__);
  int failures = 0;
  for (;;) {
    const Wait wait = WaitForClient(socket, 5, &failures, __LINE__);
    if (wait == Wait::kIdle) continue;
    if (wait == Wait::kFailed) break;
    uint8_t word[4] = {0, 0, 0, 0};
    ssize_t n = recv(socket, word, sizeof word, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      LogNumber(4115, "error %d", errno, __LINE__);
      break;
    }
    if (FinalStop()) break;
    if (n == 0) {
      LogNumber(2133, "no status-sock %d", socket, __LINE__);
      break;
    }
    if (word[0] == '1' && !SendStartInfo(socket)) break;
  }
  // The connection thread alone closes its descriptor.
  if (RemoveMonitorSocket(socket) == 0) close(socket);
  LowerAdminThreads();
  return nullptr;
}

}  // extern "C"

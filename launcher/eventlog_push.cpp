// The pushes to status clients (threshold notices, state changes, map
// failures, the resource manager's details), the threshold rules behind the
// notices, the pending-start evaluation with the launcher-wide pending marks
// that pause and continue every trigger, and the send lock of each status
// client's connection.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "eventlog_int.h"
#include "launcher.h"
#include "lstat.h"
#include "mstatsoc_stat.h"
#include "platform/rmclient.h"
#include "vespmutx.h"

namespace {

constexpr const char* kSource = "eventlog";

void Log(uint32_t message, const char* text, int line) {
  QZLogMsg(message, text, static_cast<uint32_t>(-1), kSource, static_cast<uint32_t>(line));
}

// One send lock per entry of pti, indexed like it (gmtPTI). The locks are
// never freed: an entry is reused by later connections, and a connection
// thread may hold its lock past the release of the table.
pthread_mutex_t** gSendLocks = nullptr;
uint32_t gSendLockCount = 0;

enum class Audience { kEveryone, kStateChanges, kMapFailures };

// Under gmtPTI: the packet to every reachable client of the audience.
void Push(const void* packet, uint32_t length, Audience audience, int line) {
  for (uint32_t i = 0; pti != nullptr && i < nNumPTIs; ++i) {
    const StatusClientEntry& e = pti[i];
    if (e.nSocket == -1) continue;
    if (audience == Audience::kStateChanges && e.bStateChanges == 0) continue;
    if (audience == Audience::kMapFailures && e.bMapFailures == 0) continue;
    statsvc::SendToEntry(i, packet, length, line);
  }
}

// One change of value v against one client's threshold of a type: the
// first rule that holds is applied. True when the client is to be told.
bool ApplyRules(uint32_t v, uint32_t low, uint32_t high, uint32_t notify, uint32_t& lowMet, uint32_t& highMet) {
  if (low != 0 && v <= low && lowMet == 0) {
    lowMet = 1;
    return notify == 3 || notify == 4;
  }
  if (low != 0 && v > low && lowMet == 1) {
    lowMet = 0;
    return notify == 4;
  }
  if (high != 0 && v >= high && highMet == 0) {
    highMet = 1;
    return notify >= 1 && notify <= 4;
  }
  if (high != 0 && v < high && highMet == 1) {
    highMet = 0;
    return notify == 2 || notify == 4;
  }
  return false;
}

}  // namespace

namespace statsvc {

pthread_mutex_t* EntrySendLock(uint32_t index) {
  if (index >= gSendLockCount) {
    void* grown = realloc(gSendLocks, (static_cast<size_t>(index) + 1) * sizeof(pthread_mutex_t*));
    if (grown == nullptr) return nullptr;
    gSendLocks = static_cast<pthread_mutex_t**>(grown);
    for (uint32_t i = gSendLockCount; i <= index; ++i) gSendLocks[i] = nullptr;
    gSendLockCount = index + 1;
  }
  if (gSendLocks[index] == nullptr) {
    auto* lock = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (lock == nullptr) return nullptr;
    pthread_mutex_init(lock, nullptr);
    gSendLocks[index] = lock;
  }
  return gSendLocks[index];
}

int SendLocked(pthread_mutex_t* lock, int socket, const void* packet, uint32_t length, int line) {
  if (lock != nullptr) pthread_mutex_lock(lock);
  int rc = Send_Packet(socket, packet, length, 0, line);
  if (lock != nullptr) pthread_mutex_unlock(lock);
  return rc;
}

bool SendToEntry(uint32_t index, const void* packet, uint32_t length, int line) {
  pthread_mutex_t* lock = index < gSendLockCount ? gSendLocks[index] : nullptr;
  if (SendLocked(lock, pti[index].nSocket, packet, length, line) == 0) return true;
  pti[index].nSocket = -1;  // no further push or detail reply reaches it
  return false;
}

}  // namespace statsvc

extern "C" {

int SendThresholdInfo(uint32_t dwType, uint32_t dwValue) {
  uint32_t type = dwType & 0xffff;
  if (type < 1 || type > STATUS_THRESHOLD_TYPES) return 1;
  const ThresholdPush push = {htonl(sizeof(ThresholdPush)), htonl(STATUS_PUSH_THRESHOLD), htonl(type), htonl(dwValue)};
  EnterCriticalSection(&gmtPTI);
  for (uint32_t i = 0; pti != nullptr && i < nNumPTIs; ++i) {
    StatusClientEntry& e = pti[i];
    if (e.nSocket == -1) continue;
    const auto& t = e.thresholds[type - 1];
    auto& met = e.met[type - 1];
    if (!ApplyRules(dwValue, t.dwLow, t.dwHigh, t.dwNotify, met.bLowMet, met.bHighMet)) continue;
    char text[120];
    snprintf(text, sizeof text, "val = %d, low = %d, high = %d, notify = %d, pbhmet = %d", static_cast<int>(dwValue),
             static_cast<int>(t.dwLow), static_cast<int>(t.dwHigh), static_cast<int>(t.dwNotify),
             static_cast<int>(met.bHighMet));
    Log(2148, text, __LINE__);
    statsvc::SendToEntry(i, &push, sizeof push, __LINE__);
  }
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

int SendStateChange(uint32_t dwState) {
  const StateChangePush push = {htonl(sizeof(StateChangePush)), htonl(STATUS_PUSH_STATE), htonl(dwState)};
  EnterCriticalSection(&gmtPTI);
  Push(&push, sizeof push, Audience::kStateChanges, __LINE__);
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

int SendMapFailure(THREADPARAM* pRun) {
  if (pRun == nullptr) return 1;
  MapFailurePush push;
  memset(&push, 0, sizeof push);
  push.header = {htonl(sizeof(MapFailurePush)), htonl(STATUS_PUSH_MAP_FAILURE), htonl(1), 0};
  push.dwWatch = htonl(pRun->dwWatch);
  push.dwInstance = htonl(pRun->dwInstance);
  push.dwStartTime = htonl(static_cast<uint32_t>(pRun->tStart));
  push.wReturnCode = htons(pRun->wReturnCode);
  if (pRun->pMapRun != nullptr) {  // the failed card PMIOtoLPTP recorded
    push.wFailedCard = htons(static_cast<uint16_t>(pRun->pMapRun->nCardsFinished));
    push.dwCardResult = htonl(pRun->pMapRun->dwRunState);
  }
  EnterCriticalSection(&gmtPTI);
  Push(&push, sizeof push, Audience::kMapFailures, __LINE__);
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

void EvaluatePendingStarts(uint32_t dwPending) {
  SendThresholdInfo(1, dwPending);
  uint32_t high = __atomic_load_n(&nInitPendingHigh, __ATOMIC_ACQUIRE);
  if (high == 0) return;
  uint32_t low = __atomic_load_n(&nInitPendingLow, __ATOMIC_ACQUIRE);
  uint32_t met = __atomic_load_n(&bInitPendingMet, __ATOMIC_ACQUIRE);
  if (dwPending >= high && met == 0) {
    __atomic_store_n(&bInitPendingMet, 1u, __ATOMIC_RELEASE);
    Log(2137, "", __LINE__);
    DoListenerPause();
  } else if (dwPending <= low && met == 1) {
    __atomic_store_n(&bInitPendingMet, 0u, __ATOMIC_RELEASE);
    Log(2138, "", __LINE__);
    DoListenerContinue();
  }
}

int SNMPThreshChangedEx(uint16_t wType, uint32_t dwValue) { return SendThresholdInfo(wType, dwValue); }

int SNMPSendDetailsEx(void* pBuffer, uint16_t /*wUnused*/, uint32_t dwLength) {
  if (pBuffer == nullptr || dwLength == 0) return 0;
  EnterCriticalSection(&gmtPTI);
  Push(pBuffer, dwLength, Audience::kEveryone, __LINE__);
  LeaveCriticalSection(&gmtPTI);
  return 0;
}

int DoListenerPause(void) { return RMPauseTriggers(); }

int DoListenerContinue(void) { return RMContinueTriggers(); }

}  // extern "C"

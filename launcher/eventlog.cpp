// The event tables beside the status record: their creation and release,
// the update side of the event-table routines (called by DoStat under
// gmtStatus) and the failed-card record of a failed run.
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "eventlog_int.h"
#include "launcher.h"
#include "lstat.h"
#include "platform/engine.h"
#include "success.h"
#include "vespioex.h"
#include "vespmutx.h"

extern "C" {

RunningMapSlot* prunmapi = nullptr;
uint32_t prunmapAlloced = 0;
uint32_t prunmapCnt = 0;
MapFailureRecord* pesi = nullptr;
uint32_t pesiCnt = 0;
FunctionFailureRecord* pffi = nullptr;
uint32_t pffiCnt = 0;
StatusClientEntry* pti = nullptr;
uint32_t nNumPTIs = 0;
int gbEventLogFreed = 0;

}  // extern "C"

namespace {

constexpr const char* kSource = "eventlog";

void Log4122(const char* text, int line) {
  QZLogMsg(4122, text, static_cast<uint32_t>(-1), kSource, static_cast<uint32_t>(line));
}

// Appends one zeroed entry to a failure table whose count is one more than
// its records (entry 0 unused; a table never made gets its entry 0 here).
// The new entry, or null when the table cannot grow.
template <typename Record>
Record* AppendEntry(Record** table, uint32_t* count) {
  uint32_t used = *count == 0 ? 1 : *count;
  void* grown = realloc(*table, (static_cast<size_t>(used) + 1) * sizeof(Record));
  if (grown == nullptr) return nullptr;
  *table = static_cast<Record*>(grown);
  if (*count == 0) memset(&(*table)[0], 0, sizeof(Record));
  memset(&(*table)[used], 0, sizeof(Record));
  *count = used;  // the caller adds 1 once the entry is filled
  return &(*table)[used];
}

// Under gmtRunMap: the lowest free slot, the table grown by 100 zeroed slots
// when every slot is taken; RUNMAP_NO_SLOT when it cannot grow.
uint32_t FreeSlot() {
  if (prunmapCnt < prunmapAlloced)
    for (uint32_t i = 0; i < prunmapAlloced; ++i)
      if (prunmapi[i].bUsed == 0) return i;
  void* grown = realloc(prunmapi, (static_cast<size_t>(prunmapAlloced) + RUNMAP_GROWTH) * sizeof(RunningMapSlot));
  if (grown == nullptr) return RUNMAP_NO_SLOT;
  prunmapi = static_cast<RunningMapSlot*>(grown);
  memset(&prunmapi[prunmapAlloced], 0, RUNMAP_GROWTH * sizeof(RunningMapSlot));
  uint32_t slot = prunmapAlloced;
  prunmapAlloced += RUNMAP_GROWTH;
  return slot;
}

void TakeSlot(THREADPARAM* run) {
  EnterCriticalSection(&gmtRunMap);
  uint32_t slot = FreeSlot();
  run->dwRunningSlot = slot;
  if (slot != RUNMAP_NO_SLOT) {
    prunmapi[slot].bUsed = 1;
    prunmapi[slot].pRun = run;
    prunmapCnt += 1;
  }
  LeaveCriticalSection(&gmtRunMap);
  if (slot == RUNMAP_NO_SLOT) Log4122("Stat Running Maps", __LINE__);
}

// Frees the run's own slot only: a run without one (RUNMAP_NO_SLOT), or
// whose slot is not taken by it, leaves the table alone.
void FreeRunSlot(THREADPARAM* run) {
  EnterCriticalSection(&gmtRunMap);
  uint32_t slot = run->dwRunningSlot;
  if (slot < prunmapAlloced && prunmapi[slot].bUsed == 1 && prunmapi[slot].pRun == run && prunmapCnt > 0) {
    prunmapi[slot].bUsed = 0;
    prunmapi[slot].pRun = nullptr;
    prunmapCnt -= 1;
  }
  run->dwRunningSlot = RUNMAP_NO_SLOT;
  LeaveCriticalSection(&gmtRunMap);
}

void AddMapFailure(const THREADPARAM* run) {
  MapFailureRecord* entry = AppendEntry(&pesi, &pesiCnt);
  if (entry == nullptr) {
    Log4122("event failures", __LINE__);
    return;
  }
  entry->dwWatch = run->dwWatch;
  entry->dwInstance = run->dwInstance;
  entry->dwStartTime = static_cast<uint32_t>(run->tStart);
  entry->wReturnCode = run->wReturnCode;
  if (run->pMapRun != nullptr) {  // what PMIOtoLPTP recorded
    entry->wFailedCard = static_cast<uint16_t>(run->pMapRun->nCardsFinished);
    entry->dwCardResult = run->pMapRun->dwRunState;
  }
  pesiCnt += 1;
}

void AddFunctionFailure(const FunctionFailureRecord* record) {
  FunctionFailureRecord* entry = AppendEntry(&pffi, &pffiCnt);
  if (entry == nullptr) {
    Log4122("function status failures", __LINE__);
    return;
  }
  memcpy(entry, record, sizeof(*entry));
  entry->szName[sizeof(entry->szName) - 1] = '\0';
  entry->wStored = 1;
  pffiCnt += 1;
}

// The list side of the routines that list nothing.
char* NoList(uint32_t* length, uint32_t* count) {
  if (length != nullptr) *length = 0;
  if (count != nullptr) *count = 0;
  return nullptr;
}

}  // namespace

extern "C" {

int InitEventLogStuff(void) {
  pesi = static_cast<MapFailureRecord*>(calloc(1, sizeof(MapFailureRecord)));
  if (pesi == nullptr) {
    Log4122("errorstatinfo", __LINE__);
    return 0;
  }
  pesiCnt = 1;
  pffi = static_cast<FunctionFailureRecord*>(calloc(1, sizeof(FunctionFailureRecord)));
  if (pffi == nullptr) {
    Log4122("functionfailinfo", __LINE__);
    return 0;
  }
  pffiCnt = 1;
  prunmapi = static_cast<RunningMapSlot*>(calloc(RUNMAP_GROWTH, sizeof(RunningMapSlot)));
  if (prunmapi == nullptr) {
    Log4122("runmap statinfo", __LINE__);
    return 0;
  }
  prunmapAlloced = RUNMAP_GROWTH;
  prunmapCnt = 0;
  InitializeCriticalSection(&gmtPTI);
  pti = nullptr;
  nNumPTIs = 0;
  gbEventLogFreed = 0;
  return 1;
}

void FreeEventLogStuff(void) {
  // Lock order: gmtStatus, then gmtRunMap, then gmtPTI.
  EnterCriticalSection(&gmtStatus);
  EnterCriticalSection(&gmtRunMap);
  EnterCriticalSection(&gmtPTI);
  gbEventLogFreed = 1;
  free(pesi);
  pesi = nullptr;
  pesiCnt = 0;
  free(pffi);
  pffi = nullptr;
  pffiCnt = 0;
  free(prunmapi);
  prunmapi = nullptr;
  prunmapAlloced = 0;
  prunmapCnt = 0;
  free(pti);
  pti = nullptr;
  nNumPTIs = 0;
  LeaveCriticalSection(&gmtPTI);
  LeaveCriticalSection(&gmtRunMap);
  LeaveCriticalSection(&gmtStatus);
  DeleteCriticalSection(&gmtPTI);
}

int PMIOtoLPTP(EngineIoVector* pVector, MAPSTORUN* pRun) {
  if (pRun == nullptr) return 1;
  pRun->nCardsFinished = 0;
  pRun->dwRunState = 0;
  EngineIoContext* context = IoContextOf(pVector);
  if (context == nullptr || context->pHandles == nullptr) return 1;
  for (uint32_t card = 0; card < pRun->opts.dwCardCount; ++card) {
    uint32_t index = FindIOindex(pVector, static_cast<uint16_t>(card));
    if (index >= context->wHandleCount) continue;
    int32_t result = context->pHandles[index].nResult;
    if (result < 0) {
      pRun->nCardsFinished = card + 1;
      pRun->dwRunState = static_cast<uint32_t>(result);
      break;
    }
  }
  return 1;
}

char* DoEventRunningMaps(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount) {
  if (!bUpdate) return statsvc::ListRunningMaps(pLength, pCount);
  auto* run = static_cast<THREADPARAM*>(pContext);
  if (run == nullptr) return nullptr;
  if (dwValue == 1)
    TakeSlot(run);
  else if (dwValue == 0)
    FreeRunSlot(run);
  return nullptr;
}

char* DoEventFailures(void* pContext, uint32_t /*dwValue*/, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount) {
  if (!bUpdate) return statsvc::ListFailures(pLength, pCount);
  auto* run = static_cast<THREADPARAM*>(pContext);
  if (run == nullptr) return nullptr;
  SendMapFailure(run);
  AddMapFailure(run);
  return nullptr;
}

char* DoEventFunctionFailures(void* pContext, uint32_t /*dwValue*/, uint32_t bUpdate, uint32_t* pLength,
                              uint32_t* pCount) {
  if (!bUpdate) return statsvc::ListFunctionFailures(pLength, pCount);
  const auto* run = static_cast<const THREADPARAM*>(pContext);
  if (run == nullptr || run->pFunctionFailure == nullptr) return nullptr;
  AddFunctionFailure(run->pFunctionFailure);
  return nullptr;
}

char* DoEventInitPending(void* /*pContext*/, uint32_t /*dwValue*/, uint32_t bUpdate, uint32_t* pLength,
                         uint32_t* pCount) {
  if (!bUpdate) return statsvc::ListPendingStarts(pLength, pCount);
  EvaluatePendingStarts(__atomic_load_n(&vespStat.dwWord[STAT_WORD_PENDING_STARTS], __ATOMIC_RELAXED));
  return nullptr;
}

char* DoEventWatches(void* /*pContext*/, uint32_t /*dwValue*/, uint32_t bUpdate, uint32_t* pLength,
                     uint32_t* pCount) {
  if (!bUpdate) return statsvc::ListWatches(pLength, pCount);
  return nullptr;
}

char* DoEventWatchDirs(void* /*pContext*/, uint32_t /*dwValue*/, uint32_t bUpdate, uint32_t* pLength,
                       uint32_t* pCount) {
  return bUpdate ? nullptr : NoList(pLength, pCount);
}

char* DoEventExits(void* /*pContext*/, uint32_t /*dwValue*/, uint32_t bUpdate, uint32_t* pLength,
                   uint32_t* pCount) {
  return bUpdate ? nullptr : NoList(pLength, pCount);
}

}  // extern "C"

// The runs of the in-process map interface: each a one-map run list and map
// record on the caller's stack handed to the run loop, with echo inputs and
// outputs passed in memory and the return buffer split into the caller's
// output pieces; and the interface's engine status callback.
#include "runvespex_papi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/engine.h"
#include "platform/ezrobj.h"
#include "runvespex.h"
#include "runvespex_int.h"
#include "runvespex_papi_int.h"
#include "success.h"
#include "vespfile.h"
#include "vespinit.h"
#include "vesprun.h"
#include "vesputil.h"
#include "vthread.h"

namespace {

constexpr uint32_t kPropInstance = EZR_PROP_MAP_INSTANCE;

// Releases what the run loop left in the map record.
void ReleaseRecord(MAPSTORUN& m)
{
  runvespex::ReleaseMapRecord(m);
  free(m.pCardState);
  m.pCardState = nullptr;
  free(m.pbMemAudit);
  m.pbMemAudit = nullptr;
}

// The status text of the code into the caller's buffer.
int Finish(int code, char* message, uint32_t messageSize)
{
  if (message != nullptr && messageSize != 0) {
    if (kih == nullptr) runvespex::OpenTexts();
    GetStatusString(code, message, messageSize);
  }
  return code;
}

// Builds the echo entries of the run from the caller's pieces. False when
// they cannot be allocated.
bool MakeEchoEntries(MAPSTORUN& m, CARDINFO* cards, uint32_t count, const EchoDescriptor& in,
                     const EchoDescriptor& out)
{
  uint32_t inputs = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (cards[i].bFlags & CARD_FLAG_INPUT) ++inputs;
  const uint32_t outputs = count - inputs;
  size_t wanted = in.pPieces != nullptr ? in.wCount : 0;
  for (uint16_t i = 0; out.pPieces != nullptr && i < out.wCount; ++i)
    if (out.pPieces[i].wCard != 0) ++wanted;
  auto* entries = static_cast<EchoEntry*>(calloc(wanted != 0 ? wanted : 1, sizeof(EchoEntry)));
  if (entries == nullptr) return false;
  // One entry per card: a second piece for a card would shift the data of
  // every later echo card of the run.
  std::vector<bool> taken(count + 1, false);
  uint32_t made = 0;
  for (uint16_t i = 0; in.pPieces != nullptr && i < in.wCount; ++i) {
    const EchoPiece& p = in.pPieces[i];
    if (p.wCard < 1 || p.wCard > inputs || taken[p.wCard]) continue;
    taken[p.wCard] = true;
    EchoEntry& e = entries[made++];
    e.pData = p.pData;
    e.dwSize = p.pData != nullptr ? p.dwLength : 0;
    e.bInput = 1;
    e.bNotOwned = 1;
    e.wCard = p.wCard;
    CARDINFO& card = cards[p.wCard - 1];
    card.wAdapterType = ADAPTER_ECHO;
    snprintf(card.szCommand, sizeof card.szCommand, "%s", VESP_ECHO_MARKER);
  }
  for (uint16_t i = 0; out.pPieces != nullptr && i < out.wCount; ++i) {
    const EchoPiece& p = out.pPieces[i];
    if (p.wCard > outputs) continue;
    if (p.wCard == 0) {
      m.bAuditInMemory = 1;
      m.bSizedMemAudit = 1;
      continue;
    }
    const uint32_t index = inputs + p.wCard;
    if (taken[index]) continue;
    taken[index] = true;
    EchoEntry& e = entries[made++];
    e.bSizeGiven = 1;
    e.wCard = p.wCard;
    m.bReturnsEcho = 1;
    CARDINFO& card = cards[index - 1];
    card.wAdapterType = ADAPTER_ECHO;
    snprintf(card.szCommand, sizeof card.szCommand, "%s", VESP_ECHO_MARKER);
  }
  m.pEcho = entries;
  m.nEchoCount = made;
  return true;
}

// Number of output cards of a card array.
uint32_t OutputCards(const CARDINFO* cards, uint32_t count)
{
  uint32_t outputs = 0;
  for (uint32_t i = 0; cards != nullptr && i < count; ++i)
    if (!(cards[i].bFlags & CARD_FLAG_INPUT)) ++outputs;
  return outputs;
}

// The shared part of RunMapInstance and DebugMapInstance: the map object's
// instance number from the call's counter when it has none.
void NumberMapObject(EzrObject* mapObject, int32_t* counter)
{
  int32_t value = 0;
  if (mapObject != nullptr && ezrPropertyGetInteger(mapObject, kPropInstance, 0, &value) == EZR_OK && value == 0)
    ezrPropertySetInteger(mapObject, kPropInstance, 0, ezrInterlockedIncrement(counter));
}

}  // namespace


void papi::SplitReturn(const uint8_t* buffer, uint32_t length, EchoDescriptor* out, uint32_t outputCards)
{
  if (buffer == nullptr || out == nullptr || out->pPieces == nullptr) return;
  uint32_t position = 0;
  uint32_t card = 1;
  for (;;) {
    if (card > outputCards) card = 0;
    if (position >= length) return;
    EchoPiece* piece = nullptr;
    for (uint16_t i = 0; i < out->wCount && piece == nullptr; ++i)
      if (out->pPieces[i].wCard == card) piece = &out->pPieces[i];
    if (piece != nullptr) {
      uint64_t size = 0;
      uint32_t digits = position;
      while (digits < length && buffer[digits] >= '0' && buffer[digits] <= '9' && size <= length) {
        size = size * 10 + (buffer[digits] - '0');
        ++digits;
      }
      if (digits == position) return;
      const uint64_t start = static_cast<uint64_t>(digits) + 1;
      if (start + size > length) return;
      piece->pData = const_cast<uint8_t*>(buffer) + start;
      piece->dwLength = static_cast<uint32_t>(size);
      position = static_cast<uint32_t>(start + size);
    }
    if (card == 0) return;
    ++card;
  }
}


// ---- Runs ----

extern "C" uint16_t RunMapSet(RunParmExtension* handle, EXEOPTS* exeOpts, CARDINFO* cards, uint16_t cardCount,
                              EchoDescriptor* echoIn, EchoDescriptor* echoOut, char* message, uint16_t messageSize)
{
  return static_cast<uint16_t>(
      CallRunMap(nullptr, handle, nullptr, exeOpts, cards, cardCount, echoIn, echoOut, message, messageSize));
}

extern "C" uint16_t RunMapInstance(MapInstance* instance, EzrObject* mapObject, EXEOPTS* exeOpts,
                                   CARDINFO* cards, uint16_t cardCount, EchoDescriptor* echoIn,
                                   EchoDescriptor* echoOut, char* message, uint16_t messageSize)
{
  NumberMapObject(mapObject, &mapInstanceUnique[0]);
  return static_cast<uint16_t>(
      CallRunMap(mapObject, nullptr, instance, exeOpts, cards, cardCount, echoIn, echoOut, message, messageSize));
}

extern "C" uint16_t DebugMapInstance(MapInstance* instance, EzrObject* mapObject, EXEOPTS* exeOpts,
                                     CARDINFO* cards, uint16_t cardCount, EchoDescriptor* echoIn,
                                     EchoDescriptor* echoOut, char* message, uint16_t messageSize,
                                     void* breakpointTable)
{
  NumberMapObject(mapObject, &mapInstanceUnique[1]);
  lpGlobalDebugCallBacks = breakpointTable;
  const int code =
      CallRunMap(mapObject, nullptr, instance, exeOpts, cards, cardCount, echoIn, echoOut, message, messageSize);
  lpGlobalDebugCallBacks = nullptr;
  return static_cast<uint16_t>(code);
}

extern "C" int FreeEchoData(EchoDescriptor* echoOut)
{
  if (echoOut == nullptr || echoOut->wCount == 0 || echoOut->pBuffer == nullptr) return 1;
  free(echoOut->pBuffer);
  echoOut->pBuffer = nullptr;
  for (uint16_t i = 0; echoOut->pPieces != nullptr && i < echoOut->wCount; ++i) {
    echoOut->pPieces[i].pData = nullptr;
    echoOut->pPieces[i].dwLength = 0;
  }
  echoOut->wCount = 0;
  return 1;
}

extern "C" int CallRunMap(EzrObject* mapObject, RunParmExtension* handle, MapInstance* instance,
                          EXEOPTS* exeOpts, CARDINFO* cards, uint32_t cardCount, EchoDescriptor* echoIn,
                          EchoDescriptor* echoOut, char* message, uint32_t messageSize)
{
  // 1, 2. The records and the set the run works with.
  MAPSTORUN record{};
  MapRunList list{};
  RunParmExtension extension{};
  MapSet working{};
  MapSet* set = nullptr;
  PapiStatusContext* statusContext = nullptr;
  if (handle != nullptr && handle->pMapSet != nullptr) {
    set = handle->pMapSet;
  } else if (handle == nullptr && instance != nullptr && instance->pMapSet != nullptr) {
    working = *instance->pMapSet;
    working.hInstance = instance->hInstance;
    set = &working;
    statusContext = &instance->statusContext;
  } else {
    return PAPI_NO_SET;
  }

  // 3. Null descriptors stand for empty ones.
  EchoDescriptor noInput{}, noOutput{};
  EchoDescriptor& in = echoIn != nullptr ? *echoIn : noInput;
  EchoDescriptor& out = echoOut != nullptr ? *echoOut : noOutput;

  // 4. Without the interface the run makes an engine table of its own; it
  // never replaces the process's table, which other runs may be using.
  void* table = nullptr;
  bool ownTable = false;
  EnterCriticalSection(&gmtInitPAPI);
  if (__atomic_load_n(&bDidInitAPI, __ATOMIC_ACQUIRE)) table = hpt;
  LeaveCriticalSection(&gmtInitPAPI);
  if (table == nullptr) {
    table = InitTable(0, 0);
    if (table == nullptr) return Finish(RUNAPI_NO_TABLE, message, messageSize);
    ownTable = true;
    InitVThreadStuff();
  }

  // 5, 6. Run list and map record.
  list.hpt = table;
  list.pCleanup = &list.localCleanup;
  list.bRunChild = 0;
  list.bRMMode = 0;
  list.pPreloaded = set;
  list.pExtension = &extension;
  record.pRunList = &list;
  memcpy(record.szMapPath, set->szPath, sizeof record.szMapPath);
  record.szMapPath[sizeof record.szMapPath - 1] = '\0';
  record.exeOpts = exeOpts != nullptr ? *exeOpts : set->exeOpts;

  // 7. The run's own copy of the cards (the set's cards when the caller
  // gives none), then the per-map defaults.
  CARDINFO* source = cards != nullptr && cardCount != 0 ? cards : set->pCards;
  const uint32_t count = cards != nullptr && cardCount != 0 ? cardCount : set->dwCardCount;
  int code = 0;
  CARDINFO* saved = nullptr;
  record.opts.pCardInfo = static_cast<CARDINFO*>(malloc((count != 0 ? count : 1) * sizeof(CARDINFO)));
  if (record.opts.pCardInfo == nullptr || source == nullptr) {
    code = PAPI_NO_CARD_COPY;
    goto done;
  }
  memcpy(record.opts.pCardInfo, source, count * sizeof(CARDINFO));
  record.opts.dwCardCount = count;
  InitStuff(&record, 0);

  // 8. Echo entries.
  out.pBuffer = nullptr;
  if ((in.wCount != 0 && in.pPieces != nullptr) || (out.wCount != 0 && out.pPieces != nullptr)) {
    if (!MakeEchoEntries(record, record.opts.pCardInfo, count, in, out)) {
      code = PAPI_NO_ECHO_ENTRIES;
      goto done;
    }
  }

  // 9, 10. The caller's map object; the copy that restores the caller's cards.
  if (mapObject != nullptr) record.hMapObject = mapObject;
  if (cards != nullptr && cardCount != 0) {
    saved = static_cast<CARDINFO*>(malloc(static_cast<size_t>(cardCount) * sizeof(CARDINFO)));
    if (saved == nullptr) {
      code = PAPI_NO_CARD_COPY;
      goto done;
    }
    memcpy(saved, cards, static_cast<size_t>(cardCount) * sizeof(CARDINFO));
  }

  // 11. The run.
  list.pMaps = &record;
  list.wMapCount = 1;
  if (statusContext != nullptr) __atomic_store_n(&statusContext->pRun, &record, __ATOMIC_RELEASE);
  code = RunAllMaps(&list);
  if (statusContext != nullptr) __atomic_store_n(&statusContext->pRun, static_cast<MAPSTORUN*>(nullptr), __ATOMIC_RELEASE);

  // 12. The caller's cards as they were.
  if (saved != nullptr) memcpy(cards, saved, static_cast<size_t>(cardCount) * sizeof(CARDINFO));

  // 13. Output data.
  if (out.wCount == 0 || out.pPieces == nullptr) {
    free(list.pbReturn);
  } else {
    out.pBuffer = list.pbReturn;
    papi::SplitReturn(list.pbReturn, list.pbReturn != nullptr ? list.dwReturnLen : 0, &out,
                      OutputCards(source, count));
  }
  list.pbReturn = nullptr;
  list.dwReturnLen = 0;

done:
  free(saved);
  // A map object of the caller's is the caller's.
  if (record.hMapObject == mapObject) record.hMapObject = nullptr;
  ReleaseRecord(record);
  // 14. The run's own table.
  if (ownTable) {
    DestroyTable(table);
    TerminateVThreadStuff();
  }
  // 15. What the run's clean-up list still holds.
  if (list.localCleanup.wEntryCount != 0 || list.localCleanup.pEntries != nullptr) free(list.localCleanup.pEntries);
  free(list.localCleanup.pKept);
  list.localCleanup = DeferredCleanupList{};
  return Finish(code, message, messageSize);
}

// ---- Status ----

extern "C" int PAPIStatusProc(void* context, char* text, EngineStatusRecord* statusRecord)
{
  (void)text;
  auto* head = static_cast<PapiStatusContext*>(context);
  if (head == nullptr || statusRecord == nullptr) return 1;
  MAPSTORUN* run = __atomic_load_n(&head->pRun, __ATOMIC_ACQUIRE);
  if (run == nullptr) return 1;
  EzrObject* object = run->hMapObject;
  const uint32_t burst = head->dwBurstCount + 1;
  if (run->dwLastProgress == 0) ezrMapReportEvent(object, EZR_EVENT_PROGRESS, burst, 1);
  if (statusRecord->dwPhase != 0) {
    if (!(run->dwLastProgress == statusRecord->dwInputCount && run->nLastDirection == 1)) {
      ezrMapReportEvent(object, EZR_EVENT_INPUT_PROGRESS, burst, statusRecord->dwInputCount);
      run->dwLastProgress = statusRecord->dwInputCount;
      run->nLastDirection = 1;
    }
  } else if (!(run->dwLastProgress == statusRecord->dwOutputCount && run->nLastDirection == 0)) {
    ezrMapReportEvent(object, EZR_EVENT_OUTPUT_PROGRESS, burst, statusRecord->dwOutputCount);
    run->dwLastProgress = statusRecord->dwOutputCount;
    run->nLastDirection = 0;
  }
  return ezrMapStatusProcedure(object);
}

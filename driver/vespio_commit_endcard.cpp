// The engine callbacks that close cards and bursts (vector slots 8 and 9).
// The end of a card turns a memory handle's pieces into one flat buffer,
// delivers adapter output cards and commits card-scope cards; the end of a
// burst commits the burst, writes the audit's burst status and prepares
// every handle for the next burst.
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "commit.h"
#include "platform/ezrobj.h"
#include "success.h"
#include "vespexit.h"
#include "vespio.h"
#include "vesputil.h"

namespace {

constexpr uint32_t PROP_RESTART = 149;

// A flat block that the handle owns apart from its pieces.
bool OwnsSeparateFlat(const IoHandle* h) {
  if (!h->bFlatCopy || !h->pFlatData || h->bBorrowed) return false;
  for (uint32_t k = 0; h->pSegments && k < h->nSegments; ++k)
    if (h->pSegments[k].pData == h->pFlatData) return false;
  return true;
}

// Frees the flat data; a piece that shares the block forgets it.
void FreeFlat(IoHandle* h) {
  if (h->pFlatData && !h->bBorrowed) {
    for (uint32_t k = 0; h->pSegments && k < h->nSegments; ++k)
      if (h->pSegments[k].pData == h->pFlatData) h->pSegments[k].pData = nullptr;
    free(h->pFlatData);
  }
  h->pFlatData = nullptr;
  h->bFlatCopy = 0;
}

// The pieces one after the other in a new block of the handle's size (one
// byte for no data). Null when memory fails.
uint8_t* JoinSegments(const IoHandle* h) {
  auto* flat = static_cast<uint8_t*>(malloc(h->dwSize ? h->dwSize : 1));
  if (!flat) return nullptr;
  uint32_t at = 0;
  for (uint32_t k = 0; k < h->nSegments && at < h->dwSize; ++k) {
    const MemorySegment& s = h->pSegments[k];
    uint32_t n = s.dwLength;
    if (n > h->dwSize - at) n = h->dwSize - at;
    if (n && s.pData) memcpy(flat + at, s.pData, n);
    at += n;
  }
  return flat;
}

bool FirstSegmentHasData(const IoHandle* h) {
  return h->nSegments && h->pSegments && h->pSegments[0].pData && h->pSegments[0].dwLength;
}

void NoMemory(IoHandle* h) {
  h->nResult = RESULT_NO_MEMORY;
  GetStringFromResource(0, "AdptMemError", h->szMessage, static_cast<int>(sizeof h->szMessage));
}

CardRunState* CardOf(MAPSTORUN* run, const IoHandle* h) {
  if (!run->pCardState || h->wCardIndex >= run->opts.dwCardCount) return nullptr;
  return &run->pCardState[h->wCardIndex];
}

// End of burst, step for the pieces of a memory handle; false when the
// piece array cannot be cut.
bool PrepareSegments(IoHandle* h) {
  if (h->wWriteState == 2) {
    // Data written again after its end of card may have grown beyond the
    // flat copy: the copy is made anew at the data's size.
    if (FirstSegmentHasData(h) && !h->bBorrowed) {
      uint8_t* flat = JoinSegments(h);
      if (!flat) return false;
      if (OwnsSeparateFlat(h)) free(h->pFlatData);
      h->pFlatData = flat;
      h->bFlatCopy = 1;
    } else {
      if (OwnsSeparateFlat(h)) free(h->pFlatData);
      h->pFlatData = h->pSegments[0].pData;
    }
  }
  h->wWriteState = 0;
  const bool flatIsCopy = h->pFlatData && (h->nSegments == 0 || h->pSegments[0].pData != h->pFlatData);
  const uint32_t firstLength = h->pSegments[0].dwLength;
  const uint8_t* const first = h->pSegments[0].pData;
  for (uint32_t k = 0; k < h->nSegments; ++k) {
    MemorySegment& s = h->pSegments[k];
    if (h->bBorrowed || (k == 0 && h->bEchoInput) || s.pData == h->pFlatData) continue;
    free(s.pData);
    s.pData = nullptr;
  }
  if (!h->bKeepOverBursts && h->bBurstOffsetMode) {
    free(h->pSegments);
    h->pSegments = nullptr;
    h->nSegments = 0;
    return true;
  }
  auto* one = static_cast<MemorySegment*>(realloc(h->pSegments, sizeof(MemorySegment)));
  if (!one) return false;
  h->pSegments = one;
  h->nSegments = 1;
  one->pData = h->pFlatData;
  one->dwFirst = 0;
  // The one piece left is the handle's flat copy, no longer the echo entry's
  // data: the next burst's end frees it like any piece of the handle.
  if (h->bEchoInput && one->pData != first) h->bEchoInput = 0;
  uint32_t length;
  if (h->wKind == IOKIND_ECHO || flatIsCopy)
    length = h->pFlatData ? h->dwSize : 0;
  else
    length = firstLength < h->dwSize ? firstLength : h->dwSize;
  one->dwLength = length;
  one->dwLast = length - 1;
  return true;
}

}  // namespace

extern "C" int32_t vespEndCard(EngineIoContext* context, int32_t handle, uint32_t count, int32_t burstFlag,
                               uint16_t cardCode) {
  IoHandle* h = IoHandleOf(context, handle);
  MAPSTORUN* run = context ? context->pRun : nullptr;
  if (!h || !run) return -1;

  h->dwEndCardCount = count;
  h->wCardStatus = cardCode;

  const uint32_t cards = run->opts.dwCardCount;
  run->nCardsFinished++;
  if (run->nCardsFinished >= cards) run->nCardsFinished = 0;
  run->dwRunState = run->nCardsFinished < run->nInputCards ? RUNSTATE_INPUT_SIDE : RUNSTATE_OUTPUT_SIDE;

  CardRunState* state = CardOf(run, h);
  const bool input = h->bInput != 0;
  uint32_t number;
  if (state)
    number = state->nNumber + 1;
  else
    number = input ? run->nCardsOpened : run->nCardsOpened - run->nInputCards;
  ezrMapReportEvent(run->hMapObject, input ? EZR_EVENT_INPUT_END : EZR_EVENT_OUTPUT_END, context->dwBurstCount + 1,
                    number);

  if (h->wCurrentKind == IOKIND_MEMORY) {
    h->wWriteState = 1;
    if (h->nSegments && h->pSegments) {
      if (FirstSegmentHasData(h) && !h->bBorrowed) {
        uint8_t* flat = JoinSegments(h);
        if (!flat) {
          NoMemory(h);
          return -1;
        }
        if (OwnsSeparateFlat(h)) free(h->pFlatData);
        h->pFlatData = flat;
      } else {
        if (OwnsSeparateFlat(h)) free(h->pFlatData);
        h->pFlatData = h->pSegments[0].pData;
      }
      h->bFlatCopy = 1;
    } else {
      if (OwnsSeparateFlat(h)) free(h->pFlatData);
      h->pFlatData = nullptr;
    }
  }

  if (!input) {
    if (context->bBurstOffsetMode)
      h->bBurstOffsetMode = 1;
    else if (h->bOutputDelivered)
      return 0;
    if (IsAdapterDataKind(h->wKind) && !SetOutputBuffer(h->pszText, context, static_cast<uint32_t>(handle - 1)))
      return -1;
    // The call may have grown the handle table.
    h = IoHandleOf(context, handle);
    if (!h) return -1;
    state = CardOf(run, h);
    if (state && state->wScope == SCOPE_CARD) DoCleanup(run, context->pVector, cardCode, 0, h->wCardIndex);
    h = IoHandleOf(context, handle);
    if (!h) return -1;
    h->bOutputDelivered = 1;
    return 0;
  }

  if (burstFlag != 0) {
    context->bBurstOffsetMode = 1;
    h->bBurstOffsetMode = static_cast<uint32_t>(burstFlag);
    const bool adapterData = h->wKind == IOKIND_DATABASE || h->wKind == IOKIND_APPLICATION ||
                             h->wKind >= IOKIND_NAMED_FIRST;
    // The engine must use an adapter's burst completely.
    if (count != h->dwSize && adapterData) return -1;
  }
  return h->bEndOfData ? 1 : 0;
}

extern "C" uint32_t vespEndBurst(EngineIoContext* context, uint16_t burstCode, uint16_t restarting) {
  MAPSTORUN* run = context ? context->pRun : nullptr;
  int16_t accepted = 0;
  if (!run) return IsSuccess(&accepted, 0, burstCode) ? 0 : burstCode;
  EngineIoVector* vector = context->pVector;

  context->dwBurstCount++;
  ezrMapReportEvent(run->hMapObject, EZR_EVENT_BURST_END, context->dwBurstCount, run->opts.dwCardCount);
  if (restarting) ezrPropertySetInteger(run->hMapObject, PROP_RESTART, 0, -1);

  uint16_t code = DoCleanup(run, vector, burstCode, 0, CLEANUP_ALL_CARDS);

  run->dwRunState = RUNSTATE_INPUT_SIDE;
  run->nCardsFinished = 0;
  run->dwLastProgress = 0;
  run->nLastDirection = -1;
  run->wReturnCode = code;

  if (run->nBurstLogLevel != 0 || run->dwDataAuditLevel != 0) {
    DoBurstStatus(vector, code);
    context->bBurstSectionOpen = 0;
  }

  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) {
    uint32_t index = FindIOindex(vector, static_cast<uint16_t>(i));
    if (index == 0 || index >= context->wHandleCount) continue;
    IoHandle* h = &context->pHandles[index];
    h->dwBaseOffset += h->dwEndCardCount;

    if (h->bBurstOffsetMode) {
      h->bReadingStarted = 0;
      if (h->wCurrentKind == IOKIND_MEMORY && h->wKind != IOKIND_ECHO && (!h->bKeepOverBursts || !h->bInput)) {
        h->dwSize = 0;
        if (!h->bEchoClosed && h->bFlatCopy && h->pFlatData) FreeFlat(h);
        if (h->bInput && h->bStreamMode && h->wKind != IOKIND_RM31) {
          CardRunState* state = CardOf(run, h);
          EzrObject* stream = nullptr;
          if (!state || ezrPropertyGetObject(state->pAdapter, EZR_PROP_INPUT_STREAM, 0, &stream) != EZR_OK)
            return MAPCODE_NO_MEMORY;
          if (ezrStreamSetSize(stream, 0) != EZR_OK) return MAPCODE_NO_MEMORY;
        }
      }
    }

    if (h->wCurrentKind == IOKIND_MEMORY && h->nSegments && h->pSegments && !PrepareSegments(h))
      return MAPCODE_NO_MEMORY;
  }

  return IsSuccess(&accepted, run->dwWarningMask, code) ? 0 : code;
}

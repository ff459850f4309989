// The engine I/O vector and its I/O context: making and releasing a vector
// with its handle table, the truncation used by the audit log, the I/O reset
// slot and the card number of a work-file name.
#include "vespioex.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commit.h"
#include "platform/enginealloc.h"
#include "vespio.h"
#include "vesputil.h"
#include "vthread.h"

namespace {

const char kTag[] = "vespioex";

void noMemoryRecord(int line, int error) { fnDoDebug(kTag, line, error, "", nullptr, VESP_DEBUG_INFO); }

}  // namespace

extern "C" EngineIoVector* InitVespIO(void) {
  errno = 0;
  auto* vector = static_cast<EngineIoVector*>(GlobalAllocPtr(1, sizeof(EngineIoVector)));
  if (!vector) {
    noMemoryRecord(__LINE__, errno);
    return nullptr;
  }
  auto* context = static_cast<EngineIoContext*>(GlobalAllocPtr(1, sizeof(EngineIoContext)));
  if (!context) {
    int error = errno;
    free(vector);
    noMemoryRecord(__LINE__, error);
    return nullptr;
  }

  vector->vespOpen = vespOpen;
  vector->vespCreat = vespCreat;
  vector->vespSeek = vespSeek;
  vector->vespRead = vespRead;
  vector->vespWrite = vespWrite;
  vector->vespClose = vespClose;
  vector->vespRename = vespRename;
  vector->vespRemove = vespRemove;
  vector->vespEndCard = vespEndCard;
  vector->vespEndBurst = vespEndBurst;
  vector->vespECS = vespECS;
  vector->vespLCS = vespLCS;
  vector->pContext = context;
  vector->Seek64 = Seek64;
  vector->ThreadStart = ThreadStart;
  vector->ThreadEnd = ThreadEnd;
  vector->ResetIO = ResetIO;
  vector->ThreadsWait = ThreadsWait;
  vector->GetStringFromResource = GetStringFromResource;

  auto* handles = static_cast<IoHandle*>(GlobalAllocPtr(1, sizeof(IoHandle)));
  if (!handles) {
    int error = errno;
    free(context);
    free(vector);
    noMemoryRecord(__LINE__, error);
    return nullptr;
  }
  handles[0].wCardIndex = IOINDEX_NONE;
  handles[0].wEchoIndex = IOINDEX_NONE;

  context->pHandles = handles;
  context->wHandleCount = 1;
  context->wNextCardIndex = 0;
  context->pRun = nullptr;
  context->pRunList = nullptr;
  context->dwBurstCount = 0;
  context->bBurstOffsetMode = 0;
  context->bBurstSectionOpen = 0;
  context->bRunning = 0;
  context->pVector = vector;
  return vector;
}

extern "C" void FreeVespIO(EngineIoVector** pvector) {
  if (!pvector || !*pvector) return;
  EngineIoVector* vector = *pvector;
  EngineIoContext* context = vector->pContext;
  ReleaseRunIOLock(context);
  if (context) {
    IoHandle* handles = context->pHandles;
    // Without a bound run no handle can own memory data.
    if (context->pRun && handles) {
      for (uint32_t i = 0; i < context->wHandleCount; ++i) {
        IoHandle& h = handles[i];
        // Pieces the handle still holds when no end of burst or close has
        // released or handed them over (a map that stopped before the end
        // of its card): the handle's own blocks go with it, an echo entry's
        // stay with the entry, and a piece that is the flat data goes once,
        // below.
        for (uint32_t k = 0; !h.bBorrowed && h.pSegments && k < h.nSegments; ++k) {
          uint8_t* block = h.pSegments[k].pData;
          if (block && block != h.pFlatData && !(k == 0 && h.bEchoInput)) free(block);
          h.pSegments[k].pData = nullptr;
        }
        if (h.bFlatCopy && h.pFlatData && !h.bBorrowed) free(h.pFlatData);
        h.pFlatData = nullptr;
        if (h.nSegments != 0 && h.pSegments) free(h.pSegments);
        h.pSegments = nullptr;
      }
    }
    free(handles);
    free(context);
  }
  free(vector);
  *pvector = nullptr;
}

extern "C" int32_t vespTruncate(EngineIoContext* context, int32_t handle, uint32_t length) {
  if (!context) return 0;
  if (context->pRun && context->pRun->bAuditInMemory) {
    context->pRun->dwMemAuditLen = length;
    return 0;
  }
  IoHandle* h = IoHandleOf(context, handle);
  if (h && h->wCurrentKind != IOKIND_MEMORY && h->wCurrentKind != IOKIND_WINDOW && !h->bClosed) {
    int r = ftruncate(h->nDescriptor, static_cast<off_t>(length));
    (void)r;  // a failing truncation is not reported
  }
  return 0;
}

extern "C" void ResetIO(EngineIoContext* context) {
  if (context && context->pRun) context->pRun->nCardsOpened = 0;
}

extern "C" uint16_t GetIOfromName(const char* name, uint32_t inputCount, uint32_t cardCount) {
  size_t length = name ? strlen(name) : 0;
  if (length < 3) return 0;
  const char direction = name[length - 3];
  if (direction == 'F' || direction == 'f') return 0;
  const bool input = direction == 'I' || direction == 'i';
  const uint32_t base = input ? 1u : inputCount + 1u;

  const char c1 = name[length - 2];
  const char c2 = name[length - 1];
  uint32_t position;
  if (c1 >= '0' && c1 <= '9' && c2 >= 'A' && c2 <= 'Z') {
    position = 101u + 26u * static_cast<uint32_t>(c1 - '0') + static_cast<uint32_t>(c2 - 'A');
  } else {
    position = 0;
    for (size_t i = length - 2; i < length && name[i] >= '0' && name[i] <= '9'; ++i)
      position = position * 10u + static_cast<uint32_t>(name[i] - '0');
    if (position == 0) position = 100;
  }

  // A position beyond the map's cards names no card: callers index the
  // card's records with the result.
  if (input && position > inputCount) return 0;
  const uint32_t card = base + position - 1u;
  if (card > cardCount || card > 0xFFFFu) return 0;
  return static_cast<uint16_t>(card);
}

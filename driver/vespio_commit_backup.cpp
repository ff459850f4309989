// Card backups: the card's current data appended to its backup file, at
// most once per burst. The backup file is opened once per run and stays open
// until the final clean-up closes it; a backup that fails switches the
// card's backups off for the rest of the run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commit.h"
#include "vespio.h"
#include "vespio_int.h"
#include "vesputil.h"

namespace {

using vespio::debug;
using vespio::fileExists;

constexpr uint32_t kPiece = 57344;

// The card is not backed up again in this run; the audit reads the flags it had.
int32_t SwitchOff(CardRunState& s) {
  s.wSavedBackup = s.wBackup;
  s.wBackup = 0;
  s.hBackup = 0;
  return 0;
}

int32_t FailWrite(EngineIoContext* context, CardRunState& s) {
  debug(__LINE__, errno, "Error - BackupAdapter(): Backup Not Written.");
  vespClose(context, s.hBackup, 0);
  return SwitchOff(s);
}

bool WriteAll(EngineIoContext* context, int32_t backup, const uint8_t* data, uint32_t count) {
  while (count > 0) {
    uint32_t n = count < kPiece ? count : kPiece;
    if (vespWrite(context, backup, data, n) != static_cast<int32_t>(n)) return false;
    data += n;
    count -= n;
  }
  return true;
}

// Bytes from..from+count-1 of a memory handle's pieces; false when a write fails.
bool WriteSegments(EngineIoContext* context, int32_t backup, const IoHandle* h, uint32_t from, uint32_t count) {
  const uint64_t end = static_cast<uint64_t>(from) + count;
  for (uint32_t k = 0; h->pSegments && k < h->nSegments; ++k) {
    const MemorySegment& seg = h->pSegments[k];
    if (!seg.pData || seg.dwLength == 0) continue;
    const uint64_t first = seg.dwFirst;
    const uint64_t last = first + seg.dwLength;
    const uint64_t lo = first > from ? first : from;
    const uint64_t hi = last < end ? last : end;
    if (lo >= hi) continue;
    if (!WriteAll(context, backup, seg.pData + (lo - first), static_cast<uint32_t>(hi - lo))) return false;
  }
  return true;
}

// The window's range of the parent handle, read through the parent's context.
int32_t CopyWindow(EngineIoContext* context, CardRunState& s, IoHandle* h) {
  auto* buffer = static_cast<uint8_t*>(malloc(kPiece));
  if (!buffer) return 0;
  EngineIoContext* parent = h->pParentContext;
  const int32_t parentHandle = static_cast<int32_t>(h->dwParentHandle);
  const uint32_t start = h->dwWindowOffset;
  const uint32_t length = h->dwWindowLength;
  vespSeek(parent, parentHandle, start, SEEK_SET);
  bool ok = true;
  for (uint32_t copied = 0; copied < length;) {
    uint32_t ask = length - copied < kPiece ? length - copied : kPiece;
    int32_t n = vespRead(parent, parentHandle, buffer, ask);
    if (n <= 0) break;
    if (!WriteAll(context, s.hBackup, buffer, static_cast<uint32_t>(n))) {
      ok = false;
      break;
    }
    copied += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < ask) break;
  }
  vespSeek(parent, parentHandle, start, SEEK_SET);
  free(buffer);
  return ok ? 1 : FailWrite(context, s);
}

// The card's file after the commit.
int32_t CopyFile(EngineIoContext* context, CardRunState& s, const char* name) {
  int32_t from = vespOpen(context, name, IOKIND_PLAIN, IOFLAG_READ);
  if (from == -1) {
    vespClose(context, s.hBackup, 0);
    return SwitchOff(s);
  }
  auto* buffer = static_cast<uint8_t*>(malloc(kPiece));
  if (!buffer) {
    vespClose(context, from, 0);
    return 0;
  }
  bool ok = true;
  for (;;) {
    int32_t n = vespRead(context, from, buffer, kPiece);
    if (n <= 0) break;
    if (!WriteAll(context, s.hBackup, buffer, static_cast<uint32_t>(n))) {
      ok = false;
      break;
    }
  }
  free(buffer);
  vespClose(context, from, 0);
  return ok ? 1 : FailWrite(context, s);
}

}  // namespace

extern "C" int32_t BackupAdapter(EngineIoContext* context, MAPSTORUN* run, EngineIoVector* /*vector*/, int handle,
                                 int card, int append, int final, int cardArgument) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h || !run || !run->pCardState || !run->opts.pCardInfo || card < 0 ||
      static_cast<uint32_t>(card) >= run->opts.dwCardCount)
    return 0;
  CardRunState& s = run->pCardState[card];
  const CARDINFO& c = run->opts.pCardInfo[card];
  const char* path = c.szBackupPath;

  if (h->bStreamMode) {
    EzrObject* stream = nullptr;
    uint32_t id = h->bInput ? EZR_PROP_INPUT_STREAM : EZR_PROP_OUTPUT_STREAM;
    if (ezrPropertyGetObject(s.pAdapter, id, 0, &stream) != EZR_OK) return 0;
    int a = context->dwBurstCount == 1 || cardArgument == -1 ? append : 1;
    return ezrStreamToFile(stream, path, a) == EZR_OK ? 1 : 0;
  }

  if (s.hBackup == 0) {
    int32_t backup;
    if (append && fileExists(path)) {
      backup = vespOpen(context, path, IOKIND_PLAIN, IOFLAG_RDWR);
      if (backup != -1 && vespSeek(context, backup, 0, SEEK_END) == -1) {
        vespClose(context, backup, 0);
        backup = -1;
      }
    } else {
      backup = vespCreat(context, path, IOKIND_PLAIN, 0);
    }
    if (backup == -1) {
      debug(__LINE__, errno, "Error - BackupAdapter(): Unable To Open Backup File: ", path);
      return SwitchOff(s);
    }
    s.hBackup = backup;
    h = IoHandleOf(context, handle);  // the open may have moved the table
    if (!h) return 0;
  }

  if (h->wKind == IOKIND_WINDOW) return final ? CopyWindow(context, s, h) : 1;
  if (h->wKind == IOKIND_FILE) return final ? CopyFile(context, s, c.szCommand) : 1;

  // Data in memory: the current burst, or at the final call of a handle not
  // in burst-offset mode the whole data. Never past what the flat data holds.
  const uint8_t* data = h->pFlatData;
  uint32_t from = 0, count;
  if (!final || h->bBurstOffsetMode) {
    if (h->bKeepOverBursts) from = h->dwBaseOffset;
    count = h->dwEndCardCount;
  } else {
    count = h->dwSize;
  }
  // Data written again after its end of card lies beyond the flat copy,
  // which keeps the size it had then: the pieces hold all of it.
  const bool flatStale = h->wWriteState == 2 && h->pSegments && h->nSegments != 0;
  if ((!data && !flatStale) || from >= h->dwSize) return 1;
  if (count > h->dwSize - from) count = h->dwSize - from;
  const bool ok = flatStale ? WriteSegments(context, s.hBackup, h, from, count)
                            : WriteAll(context, s.hBackup, data + from, count);
  if (!ok) return FailWrite(context, s);
  return 1;
}

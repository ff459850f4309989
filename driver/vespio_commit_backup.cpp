// Card backups: the card's current data appended to its backup file, at
// most once per burst. The backup file is opened once per run and stays open
// until the final clean-up closes it; a backup that fails switches the
// card's backups off for the rest of the run.
//
// A backup never destroys the old backup before the new one is complete. A
// new backup is written under a temporary name beside the backup path and
// renamed over it when it is closed at the end of the run; an appending
// backup appends each piece in place under a recovery record of the old
// length (cut back on failure or by the next recovery after a crash), so
// runs that append to one backup at the same time still take turns. A
// failed backup keeps the old backup, is logged, and reaches the card's
// message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "commit.h"
#include "vespfile.h"
#include "vespio.h"
#include "vespio_int.h"
#include "vesputil.h"

namespace {

using vespio::debug;
using vespio::fileExists;

constexpr uint32_t kPiece = 57344;

// The temporary name a new backup is written under until its final close.
bool TempName(char* out, size_t size, const char* path, const MAPSTORUN* run, int card) {
  int n = snprintf(out, size, "%s.%ld.%u.%d.tmp", path, static_cast<long>(getpid()), run->dwUniqueNum, card);
  return n > 0 && static_cast<size_t>(n) < size;
}

// The failure reaches the card's message (and so the audit) unless the card
// failed before; the map's code stays.
void ReportFailure(EngineIoContext* context, int32_t handle, const char* path) {
  debug(__LINE__, errno, "Error - BackupAdapter(): Backup Not Written; The Old Backup Is Kept: ", path);
  IoHandle* h = IoHandleOf(context, handle);
  if (!h || h->nResult < 0) return;
  h->nResult = RESULT_OPEN_FAILED;
  vespio::setMessage(h, "AdptBackupFail");
}

// A new backup written under its temporary name is renamed over the backup
// path (keep), taking the old backup's permission bits like a commit, or
// removed; either way its claim is given up. True when it is in place.
bool PutInPlace(const char* temp, const char* path, bool keep) {
  struct stat st;
  bool ok = keep;
  if (ok && stat(path, &st) == 0 && S_ISREG(st.st_mode)) ok = chmod(temp, st.st_mode & 07777) == 0;
  ok = ok && rename(temp, path) == 0;
  if (!ok) unlink(temp);
  vespReleaseShadow(temp);
  return ok;
}

// Closes the card's backup file: the new backup is put in place (keep) or
// dropped; the old one stays until then. 1 put in place, 0 not.
int32_t Finish(EngineIoContext* context, MAPSTORUN* run, int card, int keep) {
  CardRunState& s = run->pCardState[card];
  const char* path = run->opts.pCardInfo[card].szBackupPath;
  const int32_t backup = s.hBackup;
  s.hBackup = 0;
  if (backup == 0 || backup == -1) return 0;
  char temp[sizeof run->opts.pCardInfo[card].szBackupPath + 48];
  const bool named = TempName(temp, sizeof temp, path, run, card);
  struct stat st;
  const bool inTemp = named && stat(temp, &st) == 0;
  bool ok = keep != 0;
  if (vespClose(context, backup, 0) != 0) ok = false;
  if (inTemp) ok = PutInPlace(temp, path, ok);
  return ok ? 1 : 0;
}

// The card is not backed up again in this run; the audit reads the flags it had.
int32_t SwitchOff(CardRunState& s) {
  s.wSavedBackup = s.wBackup;
  s.wBackup = 0;
  s.hBackup = 0;
  return 0;
}

struct Backup {
  EngineIoContext* context;
  MAPSTORUN* run;
  int card;
  int32_t handle;  // the card's handle (position + 1)
  CardRunState& s;
  const char* path;
  bool inPlace;    // appends to the existing backup (no temporary file)
};

int Descriptor(const Backup& b) {
  IoHandle* h = IoHandleOf(b.context, b.s.hBackup);
  return h ? h->nDescriptor : -1;
}

// An append in place takes the backup's lock and records its length before
// the piece is written at its end; EndWrite removes the record, or cuts the
// backup back to it when the piece failed.
bool BeginWrite(const Backup& b) {
  if (!b.inPlace) return true;
  const int fd = Descriptor(b);
  if (vespBeginAppend(fd, b.path) != 0) return false;
  if (vespSeek(b.context, b.s.hBackup, 0, SEEK_END) != -1) return true;
  vespEndAppend(fd, b.path, 0);
  return false;
}

bool EndWrite(const Backup& b, bool ok) {
  if (!b.inPlace) return ok;
  return vespEndAppend(Descriptor(b), b.path, ok ? 1 : 0) == 0 && ok;
}

int32_t FailWrite(const Backup& b) {
  Finish(b.context, b.run, b.card, 0);
  ReportFailure(b.context, b.handle, b.path);
  return SwitchOff(b.s);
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
int32_t CopyWindow(const Backup& b, IoHandle* h) {
  EngineIoContext* context = b.context;
  CardRunState& s = b.s;
  auto* buffer = static_cast<uint8_t*>(malloc(kPiece));
  if (!buffer) return 0;
  EngineIoContext* parent = h->pParentContext;
  const int32_t parentHandle = static_cast<int32_t>(h->dwParentHandle);
  const uint32_t start = h->dwWindowOffset;
  const uint32_t length = h->dwWindowLength;
  vespSeek(parent, parentHandle, start, SEEK_SET);
  bool ok = BeginWrite(b);
  for (uint32_t copied = 0; ok && copied < length;) {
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
  return EndWrite(b, ok) ? 1 : FailWrite(b);
}

// The card's file after the commit.
int32_t CopyFile(const Backup& b, const char* name) {
  EngineIoContext* context = b.context;
  CardRunState& s = b.s;
  int32_t from = vespOpen(context, name, IOKIND_PLAIN, IOFLAG_READ);
  if (from == -1) return FailWrite(b);
  auto* buffer = static_cast<uint8_t*>(malloc(kPiece));
  if (!buffer) {
    vespClose(context, from, 0);
    return 0;
  }
  bool ok = BeginWrite(b);
  while (ok) {
    int32_t n = vespRead(context, from, buffer, kPiece);
    if (n <= 0) break;
    if (!WriteAll(context, s.hBackup, buffer, static_cast<uint32_t>(n))) {
      ok = false;
      break;
    }
  }
  free(buffer);
  vespClose(context, from, 0);
  return EndWrite(b, ok) ? 1 : FailWrite(b);
}

// A stream-mode card's data written to its backup: a new backup under the
// temporary name, renamed into place; an appended one under the recovery
// record. 1 written, 0 not (the old backup stays).
int32_t StreamBackup(const Backup& b, EzrObject* stream, int append) {
  bool ok;
  if (append && fileExists(b.path)) {
    int fd = open(b.path, O_RDWR | O_CLOEXEC);
    ok = fd >= 0 && vespBeginAppend(fd, b.path) == 0;
    if (ok) {
      const int written = ezrStreamToFile(stream, b.path, 1) == EZR_OK ? 1 : 0;
      ok = vespEndAppend(fd, b.path, written) == 0 && written;
    }
    if (fd >= 0) close(fd);
  } else {
    char temp[sizeof b.run->opts.pCardInfo[b.card].szBackupPath + 48];
    ok = TempName(temp, sizeof temp, b.path, b.run, b.card);
    if (ok) {
      vespSweepOrphans(b.path);
      vespClaimShadow(b.path, temp);
      ok = PutInPlace(temp, b.path, ezrStreamToFile(stream, temp, 0) == EZR_OK);
    }
  }
  if (!ok) ReportFailure(b.context, b.handle, b.path);
  return ok ? 1 : 0;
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

  char temp[sizeof c.szBackupPath + 48];
  struct stat st;
  const bool named = TempName(temp, sizeof temp, path, run, card);
  // Open from an earlier burst: appending in place unless it went to the
  // temporary name.
  Backup b{context, run, card, handle, s, path, s.hBackup != 0 && !(named && stat(temp, &st) == 0)};
  if (h->bStreamMode) {
    EzrObject* stream = nullptr;
    uint32_t id = h->bInput ? EZR_PROP_INPUT_STREAM : EZR_PROP_OUTPUT_STREAM;
    if (ezrPropertyGetObject(s.pAdapter, id, 0, &stream) != EZR_OK) return 0;
    int a = context->dwBurstCount == 1 || cardArgument == -1 ? append : 1;
    return StreamBackup(b, stream, a);
  }

  if (s.hBackup == 0) {
    int32_t backup;
    if (append && fileExists(path)) {
      backup = vespOpen(context, path, IOKIND_PLAIN, IOFLAG_RDWR);
      if (backup != -1 && vespSeek(context, backup, 0, SEEK_END) == -1) {
        vespClose(context, backup, 0);
        backup = -1;
      }
      b.inPlace = backup != -1;
    } else {
      backup = -1;
      if (named) {
        vespSweepOrphans(path);
        vespClaimShadow(path, temp);
        backup = vespCreat(context, temp, IOKIND_PLAIN, 0);
        if (backup == -1) vespReleaseShadow(temp);
      }
    }
    if (backup == -1) {
      debug(__LINE__, errno, "Error - BackupAdapter(): Unable To Open Backup File: ", path);
      ReportFailure(context, handle, path);
      return SwitchOff(s);
    }
    s.hBackup = backup;
    h = IoHandleOf(context, handle);  // the open may have moved the table
    if (!h) return 0;
  }

  if (h->wKind == IOKIND_WINDOW) return final ? CopyWindow(b, h) : 1;
  if (h->wKind == IOKIND_FILE) return final ? CopyFile(b, c.szCommand) : 1;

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
  bool ok = BeginWrite(b);
  ok = ok && (flatStale ? WriteSegments(context, s.hBackup, h, from, count)
                        : WriteAll(context, s.hBackup, data + from, count));
  return EndWrite(b, ok) ? 1 : FailWrite(b);
}

extern "C" int32_t vespCloseBackup(EngineIoContext* context, MAPSTORUN* run, int card, int keep) {
  if (!context || !run || !run->pCardState || !run->opts.pCardInfo || card < 0 ||
      static_cast<uint32_t>(card) >= run->opts.dwCardCount)
    return 0;
  CardRunState& s = run->pCardState[card];
  const bool open = s.hBackup != 0 && s.hBackup != -1;
  const int32_t put = Finish(context, run, card, keep);
  if (open && keep && !put) {
    const int32_t handle = static_cast<int32_t>(FindIOindex(context->pVector, static_cast<uint16_t>(card))) + 1;
    ReportFailure(context, handle, run->opts.pCardInfo[card].szBackupPath);
    SwitchOff(s);
  }
  return put;
}

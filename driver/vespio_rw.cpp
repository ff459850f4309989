// The virtual file layer's seek, read, write and close (slots 2 to 5), the
// 64-bit seek of named work files (slot 14) and the window functions. Each
// call serves a handle from what stands behind it: a window onto a handle of
// the calling run, an engine stream, data in memory (MemorySegment pieces)
// or a file descriptor.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "platform/ezrobj.h"
#include "threadparam.h"
#include "vesplock.h"
#include "vesputil.h"
#include "vespio_int.h"

using namespace vespio;

namespace {

bool isWindow(const IoHandle* h) { return h->wCurrentKind == IOKIND_WINDOW; }
bool inMemory(const IoHandle* h) { return h->wCurrentKind == IOKIND_MEMORY; }

// The audit log's section of the burst opens at the burst's first I/O on a
// card or work file while the map runs.
void auditBurstSection(EngineIoContext* context, const IoHandle* h) {
  MAPSTORUN* run = context->pRun;
  if (!context->bRunning || h->wCardIndex >= IOINDEX_NONE || context->bBurstSectionOpen || !run) return;
  if (run->nBurstLogLevel == 0 && run->dwDataAuditLevel == 0) return;
  DoBurstHeader(context->pVector);
}

// The segment holding `position`, or -1 when none does.
int64_t findSegment(const IoHandle* h, uint32_t position) {
  if (!h->pSegments) return -1;
  for (uint32_t i = 0; i < h->nSegments; ++i) {
    const MemorySegment& s = h->pSegments[i];
    if (s.dwLength != 0 && s.dwFirst <= position && position <= s.dwLast) return i;
  }
  return -1;
}

// Copies count bytes between the segments (from `position` on) and a buffer;
// false when the segments do not cover the range.
bool copySegments(IoHandle* h, uint32_t position, uint8_t* out, const uint8_t* in, uint32_t count) {
  int64_t found = findSegment(h, position);
  if (found < 0) return false;
  uint32_t i = static_cast<uint32_t>(found);
  uint32_t offset = position - h->pSegments[i].dwFirst;
  while (count > 0) {
    if (i >= h->nSegments) return false;
    MemorySegment& s = h->pSegments[i];
    if (!s.pData || offset >= s.dwLength) return false;
    uint32_t n = s.dwLength - offset;
    if (n > count) n = count;
    if (out) {
      memcpy(out, s.pData + offset, n);
      out += n;
    } else {
      memcpy(s.pData + offset, in, n);
      in += n;
    }
    count -= n;
    offset = 0;
    ++i;
  }
  return true;
}

void noMemory(IoHandle* h) {
  h->nResult = RESULT_NO_MEMORY;
  setMessage(h, "AdptMemError");
}

EchoEntry* echoEntry(EngineIoContext* context, uint16_t index) {
  MAPSTORUN* run = context->pRun;
  if (!run || !run->pEcho || index == IOINDEX_NONE || index >= run->nEchoCount) return nullptr;
  return &run->pEcho[index];
}

bool interactive(const EngineIoContext* context) {
  return context->pRunList && context->pRunList->pExtension && context->pRunList->pExtension->bInteractive;
}

int32_t memoryWrite(EngineIoContext* context, IoHandle* h, const uint8_t* data, uint32_t count) {
  // Positions are 32-bit: a write that would pass 4 GiB cannot be held.
  if (count > UINT32_MAX - h->dwPosition) {
    noMemory(h);
    return 0;
  }
  uint32_t end = h->dwPosition + count;
  uint32_t newSize = h->dwSize > end ? h->dwSize : end;
  if (h->wWriteState == 1) h->wWriteState = 2;

  if (h->dwPosition != h->dwSize) {
    if (findSegment(h, h->dwPosition) < 0) return -1;  // segments that do not cover the data
    if (end > h->dwSize) {
      uint32_t excess = end - h->dwSize;
      MemorySegment& last = h->pSegments[h->nSegments - 1];
      auto* grown = static_cast<uint8_t*>(realloc(last.pData, static_cast<size_t>(last.dwLength) + excess));
      if (!grown) {
        noMemory(h);
        return 0;
      }
      // A piece that is the flat data (the one piece kept over a burst end)
      // takes the flat data along when it moves.
      if (h->pFlatData == last.pData) h->pFlatData = grown;
      last.pData = grown;
      last.dwLength += excess;
      last.dwLast += excess;
      h->dwSize += excess;
    }
    if (!copySegments(h, h->dwPosition, nullptr, data, count)) return -1;
  } else if (count > 0) {
    size_t entries = static_cast<size_t>(h->nSegments) + 1;
    auto* segments = static_cast<MemorySegment*>(realloc(h->pSegments, entries * sizeof(MemorySegment)));
    if (!segments) {
      noMemory(h);
      return 0;
    }
    h->pSegments = segments;
    auto* block = static_cast<uint8_t*>(malloc(count));
    if (!block) {
      noMemory(h);
      return 0;
    }
    memcpy(block, data, count);
    MemorySegment& s = segments[h->nSegments];
    memset(&s, 0, sizeof s);
    s.pData = block;
    s.dwLength = count;
    s.dwFirst = h->nSegments ? segments[h->nSegments - 1].dwLast + 1 : 0;
    s.dwLast = s.dwFirst + count - 1;
    h->nSegments++;
  }
  h->dwPosition = end;
  h->dwSize = newSize;

  if (h->wKind == IOKIND_WORK) {
    if (context->dwBurstCount == 0) storeWorkSize(context, h->wCardIndex, h->dwSize);
    return static_cast<int32_t>(count);
  }

  if (interactive(context) && h->wKind == IOKIND_ECHO) {
    EchoEntry* entry = echoEntry(context, h->wEchoIndex);
    if (entry && entry->bDelete == 0) {
      bool ok = true;
      if (entry->bSizeGiven == 1) {
        char prefix[32];
        int n = snprintf(prefix, sizeof prefix, "%ld ", static_cast<long>(count));
        ok = writeAll(STDOUT_FILENO, prefix, static_cast<size_t>(n));
      }
      if (ok) ok = writeAll(STDOUT_FILENO, data, count);
      if (!ok) {
        debug(__LINE__, errno, "Error Detected In Outputting Echo Data");
        return 0;
      }
    }
  }
  return static_cast<int32_t>(count);
}

// Hands the in-memory audit log over to the run record. False when memory
// for the joined copy fails.
bool handOverAudit(EngineIoContext* context, IoHandle* h) {
  MAPSTORUN* run = context->pRun;
  uint8_t* data = nullptr;
  if (h->nSegments >= 2) {
    data = static_cast<uint8_t*>(malloc(h->dwSize ? h->dwSize : 1));
    if (!data) return false;
    uint32_t at = 0;
    for (uint32_t i = 0; i < h->nSegments; ++i) {
      MemorySegment& s = h->pSegments[i];
      uint32_t n = s.dwLength;
      if (n > h->dwSize - at) n = h->dwSize - at;
      if (s.pData) memcpy(data + at, s.pData, n);
      at += n;
      free(s.pData);
      s.pData = nullptr;
    }
  } else if (h->nSegments == 1) {
    data = h->pSegments[0].pData;
  }
  if (run) {
    if (run->pbMemAudit && run->pbMemAudit != data) free(run->pbMemAudit);
    run->pbMemAudit = data;
    run->dwMemAuditLen = h->dwSize;
  } else {
    free(data);
  }
  free(h->pSegments);
  h->pSegments = nullptr;
  h->nSegments = 0;
  return true;
}

// Makes the data of an echo output one block for its echo entry to take
// over and releases the handle's own pieces. The end of card's flat copy is
// that block unless the data was written after it or the card never ended;
// then the pieces are joined anew. Afterwards the handle's one piece is the
// entry's block, so nothing the handle still points at is its own. False
// when memory for the joined block fails (the handle is left as it was).
bool flattenForEcho(IoHandle* h) {
  uint8_t* data = h->pFlatData;
  const bool hasSegments = h->nSegments != 0 && h->pSegments;
  if (hasSegments && h->wWriteState != 1) {
    data = static_cast<uint8_t*>(malloc(h->dwSize ? h->dwSize : 1));
    if (!data) return false;
    uint32_t at = 0;
    for (uint32_t i = 0; i < h->nSegments && at < h->dwSize; ++i) {
      const MemorySegment& s = h->pSegments[i];
      uint32_t n = s.dwLength < h->dwSize - at ? s.dwLength : h->dwSize - at;
      if (n && s.pData) memcpy(data + at, s.pData, n);
      at += n;
    }
    // An older flat copy held apart from the pieces goes; one that is a
    // piece goes with the pieces below.
    bool isPiece = false;
    for (uint32_t i = 0; i < h->nSegments; ++i) isPiece = isPiece || h->pSegments[i].pData == h->pFlatData;
    if (h->bFlatCopy && !isPiece) free(h->pFlatData);
  }
  if (hasSegments) {
    for (uint32_t i = 0; i < h->nSegments; ++i)
      if (h->pSegments[i].pData != data) free(h->pSegments[i].pData);
    MemorySegment& one = h->pSegments[0];
    one.pData = data;
    one.dwLength = data ? h->dwSize : 0;
    one.dwFirst = 0;
    one.dwLast = one.dwLength - 1;
    h->nSegments = 1;
  }
  h->pFlatData = data;
  h->bFlatCopy = data ? 1 : 0;
  return true;
}

}  // namespace

extern "C" int32_t vespSeek(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h) return -1;
  if (isWindow(h)) return seekHandleFn(context, handle, offset, whence);

  if (h->bStreamMode) {
    bool fromBase = h->bBurstOffsetMode && h->bKeepOverBursts && h->bInput;
    uint32_t target = fromBase ? h->dwBaseOffset + offset : offset;
    uint32_t position = 0;
    if (ezrStreamSeek(h->pStream, static_cast<int64_t>(target), whence) != 0) return -1;
    if (ezrStreamTell(h->pStream, &position) != 0) return -1;
    return static_cast<int32_t>(fromBase ? position - h->dwBaseOffset : position);
  }

  if (inMemory(h)) {
    uint32_t start;
    if (whence == SEEK_SET)
      start = h->bBurstOffsetMode && h->bKeepOverBursts ? h->dwBaseOffset : 0;
    else if (whence == SEEK_END)
      start = h->dwSize;
    else
      start = h->dwPosition;
    if (start > h->dwSize) start = h->dwSize;
    uint32_t left = h->dwSize - start;
    if (offset > left) offset = left;
    h->dwPosition = start + offset;
    return static_cast<int32_t>(h->dwPosition);
  }

  if (h->nDescriptor < 0) return -1;
  if (!h->bBurstOffsetMode) return static_cast<int32_t>(lseek(h->nDescriptor, static_cast<off_t>(offset), whence));
  off_t target = whence == SEEK_END ? static_cast<off_t>(offset) : static_cast<off_t>(h->dwBaseOffset + offset);
  off_t r = lseek(h->nDescriptor, target, whence);
  if (r < 0) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(r) - h->dwBaseOffset);
}

extern "C" int32_t vespRead(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h) return -1;
  auditBurstSection(context, h);
  h = IoHandleOf(context, handle);
  if (!h) return -1;
  if (isWindow(h)) return readHandleFn(context, handle, buffer, count);
  if (count > INT32_MAX) count = INT32_MAX;

  if (!h->bReadingStarted && !h->bEndOfData && h->bInput && IsAdapterDataKind(h->wKind)) {
    if (context->dwBurstCount != 0 && h->bFlatCopy) {
      free(h->pFlatData);
      h->pFlatData = nullptr;
      if (h->nSegments != 0) {
        free(h->pSegments);
        h->pSegments = nullptr;
        h->nSegments = 0;
      }
      h->bFlatCopy = 0;
    }
    int fetched = GetInputBuffer(h->pszText, context, static_cast<uint32_t>(handle - 1));
    h = IoHandleOf(context, handle);
    if (!h) return -1;
    if (!fetched) {
      h->bReadingStarted = 1;
      return -1;
    }
  }
  h->bReadingStarted = 1;

  if (h->bStreamMode) {
    uint32_t read = 0;
    if (ezrStreamRead(h->pStream, buffer, count, &read) != 0) return -1;
    return static_cast<int32_t>(read);
  }

  if (!inMemory(h)) {
    if (h->nDescriptor < 0) return -1;
    ssize_t r = read(h->nDescriptor, buffer, count);
    if (r == 0) h->bEndOfData = 1;
    return static_cast<int32_t>(r);
  }

  uint32_t left = h->dwSize > h->dwPosition ? h->dwSize - h->dwPosition : 0;
  if (count > left) count = left;
  if (count == 0) {
    if (h->wKind == IOKIND_ECHO) h->bEndOfData = 1;
    return 0;
  }
  if (h->nSegments == 0) return 0;
  if (!copySegments(h, h->dwPosition, static_cast<uint8_t*>(buffer), nullptr, count)) return -1;
  h->dwPosition += count;
  return static_cast<int32_t>(count);
}

extern "C" int32_t vespWrite(EngineIoContext* context, int32_t handle, const void* buffer, uint32_t count) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h || isWindow(h)) return -1;
  auditBurstSection(context, h);
  h = IoHandleOf(context, handle);
  if (!h) return -1;
  if (count > INT32_MAX) count = INT32_MAX;

  if (h->bStreamMode) return ezrStreamWrite(h->pStream, buffer, count) == 0 ? static_cast<int32_t>(count) : -1;
  // Borrowed data: an echo input's belongs to its echo entry or lies in the
  // caller's command text, a closed echo output's was handed to its entry.
  // A write would change or reallocate memory the handle does not own.
  if (inMemory(h) && ((h->wKind == IOKIND_ECHO && h->bInput) || h->bBorrowed)) {
    debug(__LINE__, EBADF, "Write To Borrowed Echo Data Refused.");
    return -1;
  }
  if (inMemory(h)) return memoryWrite(context, h, static_cast<const uint8_t*>(buffer), count);

  if (h->nDescriptor < 0) {
    debug(__LINE__, EBADF, "");
    return -1;
  }
  const char* p = static_cast<const char*>(buffer);
  uint32_t written = 0;
  while (written < count) {
    ssize_t w = write(h->nDescriptor, p + written, count - written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      debug(__LINE__, errno, "");
      return -1;
    }
    if (w == 0) break;
    written += static_cast<uint32_t>(w);
  }
  if (context->dwBurstCount == 0 && h->wKind == IOKIND_WORK) {
    off_t here = lseek(h->nDescriptor, 0, SEEK_CUR);
    off_t end = lseek(h->nDescriptor, 0, SEEK_END);
    if (here >= 0) lseek(h->nDescriptor, here, SEEK_SET);
    if (end >= 0) storeWorkSize(context, h->wCardIndex, static_cast<uint32_t>(end));
  }
  return static_cast<int32_t>(written);
}

extern "C" int32_t vespClose(EngineIoContext* context, int32_t handle, uint32_t keep) {
  if (handle == 0) return 0;
  IoHandle* h = IoHandleOf(context, handle);
  if (!h) return -1;
  h->bClosed = 1;
  if (isWindow(h)) return closeHandleFn(context, handle);

  if (h->wKind == IOKIND_RM31) {
    if (h->bInput)
      h->dwSize = h->dwBaseOffset;
    else
      h->tTime = now();
  }

  if (h->wKind == IOKIND_AUDIT && inMemory(h) && !handOverAudit(context, h)) return -1;

  if (!inMemory(h)) {
    if (keep != 0) return 0;
    // The descriptor is closed exactly once: a later close must not close a
    // descriptor number that now belongs to another file.
    if (h->nDescriptor < 0) {
      debug(__LINE__, EBADF, "");
      return -1;
    }
    if (gnVespDoFileLocks && h->wKind != IOKIND_NOGRANT) {
      int status = 0;
      if (vespFAC(h->nDescriptor, FAC_RELEASE, &status, nullptr) < 0)
        debug(__LINE__, errno, "Error In Doing IO Lock Release.");
    }
    MAPSTORUN* run = context->pRun;
    THREADPARAM* launcherRun = run ? run->pThreadParam : nullptr;
    if (h->wCurrentKind == IOKIND_FILE && !h->bInput && launcherRun && launcherRun->journal.bActive)
      fsync(h->nDescriptor);
    int fd = h->nDescriptor;
    h->nDescriptor = -1;
    int r = close(fd);
    if (r != 0) debug(__LINE__, errno, "");
    return r;
  }

  if (!h->bInput) h->tTime = now();
  if (h->wKind == IOKIND_ECHO) h->bEchoClosed = 1;
  if (EchoEntry* entry = echoEntry(context, h->wEchoIndex)) {
    // The data goes to the entry once; a second close hands the same block.
    if (!h->bBorrowed && !flattenForEcho(h)) {
      noMemory(h);
      return -1;
    }
    entry->pData = h->pFlatData;
    entry->dwSize = h->dwSize;
    h->bBorrowed = 1;
    h->dwRecordedSize = h->dwSize;
  }
  return 0;
}

extern "C" int32_t Seek64(EngineIoContext* context, int32_t handle, int32_t offset, uint16_t whence) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h || h->wKind != IOKIND_WORK) return -1;
  if (inMemory(h)) {
    // A work file held in memory seeks within its data.
    int64_t start;
    if (whence == SEEK_SET)
      start = 0;
    else if (whence == SEEK_CUR)
      start = h->dwPosition;
    else if (whence == SEEK_END)
      start = h->dwSize;
    else
      return -1;
    int64_t target = start + offset;
    if (target < 0) target = 0;
    if (target > h->dwSize) target = h->dwSize;
    h->dwPosition = static_cast<uint32_t>(target);
    return static_cast<int32_t>(h->dwPosition);
  }
  if (h->nDescriptor < 0) return -1;
  off_t r = lseek(h->nDescriptor, static_cast<off_t>(offset), whence);
  if (r < 0) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(r));
}

extern "C" int32_t seekHandleFn(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h || !isWindow(h)) return -1;
  uint32_t target;
  if (whence == SEEK_SET)
    target = h->bBurstOffsetMode ? h->dwBaseOffset + offset : offset;
  else if (whence == SEEK_CUR)
    target = h->dwPosition + offset;
  else if (whence == SEEK_END)
    target = h->dwWindowLength + offset;
  else
    return 0;
  if (target > h->dwWindowLength) target = h->dwWindowLength;
  vespSeek(h->pParentContext, static_cast<int32_t>(h->dwParentHandle), h->dwWindowOffset + target, SEEK_SET);
  h->dwPosition = target;
  return static_cast<int32_t>(target);
}

extern "C" int32_t readHandleFn(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h || !isWindow(h)) return -1;
  uint32_t left = h->dwWindowLength > h->dwPosition ? h->dwWindowLength - h->dwPosition : 0;
  if (count > left) count = left;
  if (count == 0) return 0;  // at the window's end: the parent is not read
  h->dwPosition += count;
  return vespRead(h->pParentContext, static_cast<int32_t>(h->dwParentHandle), buffer, count);
}

extern "C" int32_t closeHandleFn(EngineIoContext* context, int32_t handle) {
  IoHandle* h = IoHandleOf(context, handle);
  if (!h || !isWindow(h)) return -1;
  vespSeek(h->pParentContext, static_cast<int32_t>(h->dwParentHandle), h->dwRecordedSize, SEEK_SET);
  return 0;
}

bool vespio::writeAll(int fd, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t w = write(fd, p, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    count -= static_cast<size_t>(w);
  }
  return true;
}

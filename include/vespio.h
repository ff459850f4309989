// The virtual file layer: the engine I/O callbacks behind the open, create,
// seek, read, write, close, rename, remove, I/O lock and 64-bit seek slots
// of every EngineIoVector. The driver's own code (backups, shadow copies,
// the audit log, the command file) opens and moves its files through the
// same calls, so that they take the same retries and file-access grants.
// Records and handle numbering: vespioex.h.
#ifndef VESP_VESPIO_H
#define VESP_VESPIO_H

#include <pthread.h>

#include <cstdint>

#include "vespioex.h"

extern "C" {

// The engine I/O lock of slots 10 and 11: one lock shared by every vector.
extern pthread_mutex_t gmtThreadIO;

// Slot 0: opens name as kind; -> handle number (2 or more) or -1.
int32_t vespOpen(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags);
// Slot 1: creates (or empties) files; memory and adapter kinds as the open.
int32_t vespCreat(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags);
// Slot 2: -> the new position or -1.
int32_t vespSeek(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence);
// Slot 3: -> bytes read, 0 at the end, or -1.
int32_t vespRead(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count);
// Slot 4: -> bytes written; 0 when memory or standard output fails; -1 for a
// bad handle, a window, a stream failure or a failing file write.
int32_t vespWrite(EngineIoContext* context, int32_t handle, const void* buffer, uint32_t count);
// Slot 5: -> 0, the descriptor's close result, or -1. keep non-zero leaves a
// file handle's descriptor open and its grant held.
int32_t vespClose(EngineIoContext* context, int32_t handle, uint32_t keep);
// Slot 6: -> 0 or -1; the context and the last argument are not read.
int32_t vespRename(EngineIoContext* context, const char* from, const char* to, uint16_t unused);
// Slot 7: -> 0 or the error number; mode 2 removes quietly. context may be null.
int32_t vespRemove(EngineIoContext* context, const char* name, uint16_t mode);
// Slots 10 and 11: enter and leave gmtThreadIO; the lock call's result.
// Each thread remembers which run (context) holds the lock through them: a
// second lock on the same thread (it would wait for ever) gives EDEADLK, an
// unlock by a run that holds no lock EPERM, both without touching the lock.
int32_t vespECS(EngineIoContext* context);
int32_t vespLCS(EngineIoContext* context);
// The end of a run: when the run bound to context still holds gmtThreadIO
// on the calling thread, the lock is released and a debug record says so.
// Called after the engine returns and by FreeVespIO.
void ReleaseRunIOLock(EngineIoContext* context);
// Slot 14: seek of a named work file with a signed offset; -> position or -1.
int32_t Seek64(EngineIoContext* context, int32_t handle, int32_t offset, uint16_t whence);

// Windows onto a handle of the calling run (current kind 22).
int32_t seekHandleFn(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence);
int32_t readHandleFn(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count);
int32_t closeHandleFn(EngineIoContext* context, int32_t handle);

// 1 when the input card a work-file name belongs to has the reuse-work-files
// setting, else 0 (also for a position beyond the run's input cards).
int32_t HasReuseWFOn(const char* name, EngineIoContext* context);

// Fetches this burst's data of the adapter-served input card behind handle
// entry `index` and places it behind the handle: 1, or 0 on failure (the
// adapter card-data unit, vespexit.h).
int GetInputBuffer(char* text, EngineIoContext* context, uint32_t index);

}  // extern "C"

#endif

// Validation thread pool: the engine hands pieces of validation work to
// pooled threads through slots 15 (ThreadStart), 16 (ThreadEnd) and 23
// (ThreadsWait) of its I/O vector. A pool exists only when an outside caller
// of the RUN entry supplies one; its layout is shared with that caller.
#ifndef VESP_VTHREAD_H
#define VESP_VTHREAD_H

#include <cstddef>
#include <cstdint>

#include "platform/engine.h"

// One pooled thread and the work handed to it (56 bytes).
struct ValidationSlot {
  uint64_t qwThread;          // 0: written by ezrThreadCreate
  EngineThreadRoutine routine;  // 8
  EzrEvent* hGo;              // 16: signalled once per run of the routine
  EzrEvent* hDone;            // 24: signalled by ThreadEnd
  void* pArgument;            // 32
  uint32_t bBusy;             // 40: 1 from ThreadStart to ThreadEnd
  uint32_t bInUse;            // 44: 1 from ThreadStart until ThreadsWait waited for it
  uint32_t bStarted;          // 48: set by the pooled thread when it begins
  uint32_t dwIndex;           // 52: the slot's position in the array
};
static_assert(sizeof(ValidationSlot) == 56);
static_assert(offsetof(ValidationSlot, routine) == 8);
static_assert(offsetof(ValidationSlot, hGo) == 16);
static_assert(offsetof(ValidationSlot, hDone) == 24);
static_assert(offsetof(ValidationSlot, pArgument) == 32);
static_assert(offsetof(ValidationSlot, bBusy) == 40);
static_assert(offsetof(ValidationSlot, bInUse) == 44);
static_assert(offsetof(ValidationSlot, bStarted) == 48);
static_assert(offsetof(ValidationSlot, dwIndex) == 52);

// The pool. Handles are slot indexes plus one (1 to count); 0 none.
struct ValidationPool {
  EzrCriticalSection lock;    // 0: entered and left with the pool record itself
  ValidationSlot* pSlots;     // 40: moves when the pool grows
  int32_t nCount;             // 48: slots handed out at least once
  int32_t nCapacity;          // 52: slots allocated
};
static_assert(sizeof(ValidationPool) == 56);
static_assert(offsetof(ValidationPool, pSlots) == 40);
static_assert(offsetof(ValidationPool, nCount) == 48);
static_assert(offsetof(ValidationPool, nCapacity) == 52);

// Slots added to the array at each growth.
constexpr int32_t VTHREAD_GROWTH = 20;

extern "C" {

// The pool in force (handed in through the RUN entry's extension), or null.
extern ValidationPool* prvt;
// Non-zero keeps pooled threads looping and lets ThreadStart create threads.
// Nothing in this system sets it. Read and written atomically.
extern uint32_t bvthreadAlive;

// Vector slot 15: hands routine(argument) to a pooled thread; the pool
// handle, or 0 when no pooled thread takes the work.
int32_t ThreadStart(void* x, EngineThreadRoutine routine, void* argument);
// Vector slot 16: the routine's work is done; the handle, or 0 for a handle
// outside 1 to count.
int32_t ThreadEnd(void* x, int32_t handle);
// Vector slot 23: waits until every handle has ended, then frees their slots;
// 1, or 0 (nothing waited for) when any handle is outside 1 to count.
int32_t ThreadsWait(void* x, int32_t* handles, int32_t n);
// Body of a pooled thread; its argument is its slot.
void* CallValidationRoutine(void* slot);

// Hooks around the run interfaces and the launcher: 1 / nothing.
int InitVThreadStuff(void);
void TerminateVThreadStuff(void);

}

#endif

// Validation thread pool behind slots 15, 16 and 23 of the engine's I/O
// vector. The pool lock guards the choice of a slot, growth of the slot
// array, creation of a slot's events and thread, and every read or write of
// a slot's fields after its thread has started: the array moves when the
// pool grows, so nothing keeps a pointer into it outside the lock.

#include "vthread.h"

#include <sys/select.h>

#include <cstdlib>
#include <cstring>

ValidationPool* prvt = nullptr;
uint32_t bvthreadAlive = 0;

namespace {

bool alive()
{
  return __atomic_load_n(&bvthreadAlive, __ATOMIC_ACQUIRE) != 0;
}

ValidationPool* pool()
{
  return __atomic_load_n(&prvt, __ATOMIC_ACQUIRE);
}

void lockPool(ValidationPool* p)
{
  ezrCriticalSectionEnter(p);
}

void unlockPool(ValidationPool* p)
{
  ezrCriticalSectionLeave(p);
}

void sleep2ms()
{
  struct timeval tv = {0, 2000};
  select(0, nullptr, nullptr, nullptr, &tv);
}

// Hands slot i (not in use, its thread running) the work; under the lock.
int32_t handOut(ValidationPool* p, int32_t i, EngineThreadRoutine routine, void* argument)
{
  ValidationSlot& slot = p->pSlots[i];
  slot.routine = routine;
  slot.pArgument = argument;
  slot.bBusy = 1;
  slot.bInUse = 1;
  ezrEventSet(slot.hGo);
  return i + 1;
}

}  // namespace

extern "C" int32_t ThreadStart(void* /*x*/, EngineThreadRoutine routine, void* argument)
{
  ValidationPool* p = pool();
  if (p == nullptr) {
    return 0;
  }
  lockPool(p);
  for (int32_t i = 0; i < p->nCount; ++i) {
    if (p->pSlots[i].bInUse == 0) {
      int32_t handle = handOut(p, i, routine, argument);
      unlockPool(p);
      return handle;
    }
  }
  if (!alive()) {
    unlockPool(p);
    return 0;
  }
  // Keep one allocated slot beyond the count; a pool handed in with too
  // small an array is grown before it is written.
  if (p->nCount >= p->nCapacity - 1) {
    size_t capacity = static_cast<size_t>(p->nCapacity < 0 ? 0 : p->nCapacity) + VTHREAD_GROWTH;
    auto* slots = static_cast<ValidationSlot*>(realloc(p->pSlots, capacity * sizeof(ValidationSlot)));
    if (slots == nullptr) {
      unlockPool(p);
      return 0;
    }
    p->pSlots = slots;
    p->nCapacity = static_cast<int32_t>(capacity);
  }

  int32_t index = p->nCount;
  ValidationSlot& slot = p->pSlots[index];
  memset(&slot, 0, sizeof slot);
  slot.hGo = ezrEventCreate(0, 0, 0, 0);
  slot.hDone = ezrEventCreate(0, 0, 0, 0);
  slot.dwIndex = static_cast<uint32_t>(index);
  // Until the thread has started, its slot's argument carries the pool, so
  // the thread never depends on which pool is in force by then.
  slot.pArgument = p;
  if (slot.hGo == nullptr || slot.hDone == nullptr ||
      ezrThreadCreate(CallValidationRoutine, &slot.qwThread, uint64_t{0}, nullptr, &slot) != 0) {
    // The slot is not counted, so it is never handed out.
    if (slot.hGo != nullptr) ezrEventDestroy(slot.hGo);
    if (slot.hDone != nullptr) ezrEventDestroy(slot.hDone);
    memset(&slot, 0, sizeof slot);
    unlockPool(p);
    return 0;
  }
  p->nCount = index + 1;
  // The new thread sets started through its argument while this call holds
  // the lock, so the array cannot move under it.
  while (__atomic_load_n(&slot.bStarted, __ATOMIC_ACQUIRE) == 0) {
    sleep2ms();
  }
  int32_t handle = handOut(p, index, routine, argument);
  unlockPool(p);
  return handle;
}

extern "C" void* CallValidationRoutine(void* argument)
{
  auto* start = static_cast<ValidationSlot*>(argument);
  auto* p = static_cast<ValidationPool*>(start->pArgument);
  uint32_t index = start->dwIndex;
  EzrEvent* go = start->hGo;
  __atomic_store_n(&start->bStarted, 1, __ATOMIC_RELEASE);
  // From here on the slot is reached through the pool, under its lock.
  while (alive()) {
    ezrWaitForSingleObject(go, -1);
    if (!alive()) {
      break;
    }
    lockPool(p);
    EngineThreadRoutine routine = p->pSlots[index].routine;
    void* work = p->pSlots[index].pArgument;
    unlockPool(p);
    if (routine != nullptr && work != nullptr) {
      routine(work);
    }
  }
  return nullptr;
}

extern "C" int32_t ThreadEnd(void* /*x*/, int32_t handle)
{
  ValidationPool* p = pool();
  if (p == nullptr) {
    return 0;
  }
  lockPool(p);
  if (handle < 1 || handle > p->nCount) {
    unlockPool(p);
    return 0;
  }
  ValidationSlot& slot = p->pSlots[handle - 1];
  slot.bBusy = 0;
  ezrEventSet(slot.hDone);
  unlockPool(p);
  return handle;
}

extern "C" int32_t ThreadsWait(void* /*x*/, int32_t* handles, int32_t n)
{
  ValidationPool* p = pool();
  if (p == nullptr) {
    return n <= 0 ? 1 : 0;
  }
  lockPool(p);
  int32_t count = p->nCount;
  unlockPool(p);
  for (int32_t i = 0; i < n; ++i) {
    if (handles[i] < 1 || handles[i] > count) {
      return 0;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    lockPool(p);
    EzrEvent* done = p->pSlots[handles[i] - 1].hDone;
    unlockPool(p);
    ezrWaitForSingleObject(done, -1);
    lockPool(p);
    p->pSlots[handles[i] - 1].bInUse = 0;
    unlockPool(p);
  }
  return 1;
}

extern "C" int InitVThreadStuff(void)
{
  return 1;
}

extern "C" void TerminateVThreadStuff(void) {}

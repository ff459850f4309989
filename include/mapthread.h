// The launcher's map-thread pool and its two dispatchers: the pending
// dispatcher (VespInitPendingProc) that hands ready queued runs to the pool,
// the timer thread (VespTimerProc) that fires time triggers, the pool itself
// (CallMappingThread over the MapThreadSlot array) and the report of a run
// whose set-up failed before the engine ran (SimulateMapRun).
//
// Hand-over between the pool and a worker (VesperanThread):
// - CallMappingThread(run, -1) starts a worker with its slot as argument and
//   holds the pool lock csMapThread until the worker has set the slot's
//   bStarted: the worker copies its slot (*slot, by value) and then stores 1
//   into bStarted (__atomic_store_n) WITHOUT the lock. After that the
//   pointer must not be used again: growing the pool moves the array.
// - A worker then reads its slot only by index, under the pool lock:
//   MapThreadSlotRun(index) gives the run handed to it, or null (a wake at
//   shutdown, or a spurious one).
// - The pool raises gnThreadNo (under gmtThreadCount, inside the pool lock)
//   when it gives a run to a slot, before it sets the slot's event. The
//   worker ends every run it took, also one found at a stop, with
//   CallMappingThread(null, index), which frees the run record (and its card
//   array, when still owned) and marks the slot idle, and only then lowers
//   gnThreadNo by 1 under gmtThreadCount (LowerThreadNo). So a count of 0
//   means every slot is back in the pool.
// - At shutdown WakeMapThreads wakes every slot without a run: a worker that
//   finds no run and the stop flag ends.
//
// Lock order: a watch's pending lock, then the watch's run lock, then
// csMapThread, then gmtThreadCount.
#ifndef VESP_MAPTHREAD_H
#define VESP_MAPTHREAD_H

#include <cstddef>
#include <cstdint>

#include "platform/ezrsys.h"
#include "threadparam.h"

// One worker of the pool (40 bytes).
struct MapThreadSlot {
  uint64_t qwThreadId;   // 0: written by ezrThreadCreate
  THREADPARAM* pParam;   // 8: the run handed to the worker; owned by the pool
  EzrEvent* hEvent;      // 16: set to wake the worker
  uint32_t bBusy;        // 24: 1 while a run is assigned
  uint32_t bStarted;     // 28: set to 1 by the worker when it begins
  uint32_t dwIndex;      // 32: the slot's place in the array
  uint32_t dwReserved36; // 36
};
static_assert(sizeof(MapThreadSlot) == 40);
static_assert(offsetof(MapThreadSlot, pParam) == 8);
static_assert(offsetof(MapThreadSlot, hEvent) == 16);
static_assert(offsetof(MapThreadSlot, bBusy) == 24);
static_assert(offsetof(MapThreadSlot, bStarted) == 28);
static_assert(offsetof(MapThreadSlot, dwIndex) == 32);

// Slots allocated on the first dispatch, and added when only one allocated
// slot is not made yet.
constexpr uint32_t MAPTHREAD_FIRST_SLOTS = 100;
constexpr uint32_t MAPTHREAD_GROWTH = 50;

// Results of CallMappingThread(run, -1).
constexpr int MAPTHREAD_FAILED = 0;   // no worker could take the run; it stays the caller's
constexpr int MAPTHREAD_HANDED = 1;   // a worker has the run; the pool owns it
constexpr int MAPTHREAD_REFUSED = 2;  // the launcher is stopping: nothing counted; the run stays the caller's

// Error kinds of launcher state 7 (tpDebug qwRunEntry).
constexpr uint64_t STAT_ERROR_DIR_MONITOR = 1;
constexpr uint64_t STAT_ERROR_DISPATCHER = 3;
constexpr uint64_t STAT_ERROR_TIMER = 4;

// Failure codes of SimulateMapRun.
constexpr uint16_t SIMRUN_SETUP = 50;      // card information, pending ids, shadows, map objects or properties
constexpr uint16_t SIMRUN_OVERRIDES = 51;  // card overrides
constexpr uint16_t SIMRUN_RECORD = 52;     // the map-run record or the I/O context
constexpr uint16_t SIMRUN_AUDIT = 53;      // the audit file
constexpr uint16_t SIMRUN_RUN_ENTRY = 73;  // the resource manager refused the run entry

// The card number of the placeholder card of a simulated run.
constexpr uint16_t SIMRUN_PLACEHOLDER_CARD = 65535;

extern "C" {

// The pool: the slot array (moves when it grows), the slots made (workers
// created) and the slots allocated. Read and changed only under csMapThread
// (launcher.h).
extern MapThreadSlot* pmapThread;
extern uint32_t nmapThreadCnt;
extern uint32_t nmapThreadMax;

// The status error record of launcher state 7: the error kind in
// qwRunEntry, the errno in dwWarningMask.
extern THREADPARAM tpDebug;
// Publishes launcher state 7 with the error kind and errno in tpDebug
// (filled and read under one lock, so two errors never mix).
void PublishLauncherError(uint64_t kind, int err);

// Thread routine of the pending dispatcher; the argument is an int that it
// sets to -1 as soon as it runs.
void* VespInitPendingProc(void* startFlag);
// Thread routine of the timer thread; the argument is not used.
void* VespTimerProc(void* unused);

// With slot -1 hands the run to the pool: MAPTHREAD_HANDED,
// MAPTHREAD_FAILED or MAPTHREAD_REFUSED. With a slot index (run null)
// returns that slot: frees the slot's run record and marks the slot idle; 1.
int CallMappingThread(THREADPARAM* run, int slot);
// The run handed to slot dwSlot, read under the pool lock; null when none.
THREADPARAM* MapThreadSlotRun(uint32_t dwSlot);
// One dispatched run less (gnThreadNo under gmtThreadCount).
void LowerThreadNo(void);
// Wakes every slot made so far without a run (shutdown).
void WakeMapThreads(void);

// Reports a run whose set-up failed before the engine ran, with one of the
// SIMRUN_ codes: counted as started, ended and failed, written into the
// report file as an error, the watch's counts lowered; the run's card array
// is released (and the record freed when it is a heap entry).
void SimulateMapRun(THREADPARAM* run, uint16_t code);

// The worker of the pool (the map-run worker): its argument is its slot.
void* VesperanThread(void* slot);

// The monitor service's start (1) and end (0) message of a run.
void DoMonitor(THREADPARAM* run, uint32_t bStart);

// One pass of the pending dispatcher over watch dwWatch at time tNow (the
// thread's loop calls it with the current time; the watch choice and the
// idle sleep are the loop's). Holds the watch's pending lock throughout.
// VESP_PASS_OK, VESP_PASS_STOP (the stop flag was seen: the thread ends) or
// VESP_PASS_FATAL (the run could not be handed to the pool: state 7
// published, the stop flag set).
int VespInitPendingPass(uint32_t dwWatch, int64_t tNow);
// One pass of the timer thread over every watch at time tNow: VESP_PASS_OK,
// VESP_PASS_STOP or VESP_PASS_FATAL (the timer ends; the launcher goes on).
int VespTimerPass(int64_t tNow);
// The watch the pending dispatcher visits after dwCurrent: the next one,
// circularly, whose pending count is not 0; dwCurrent when there is none.
uint32_t NextPendingWatch(uint32_t dwCurrent);
// Milliseconds the pending dispatcher sleeps after pass number dwPass
// (counted from 1).
uint32_t PendingIdleMs(uint32_t dwPass);
// 1 when watch dwWatch may start one more run now (the capacity test).
int WatchHasCapacity(uint32_t dwWatch);

}  // extern "C"

constexpr int VESP_PASS_OK = 0;
constexpr int VESP_PASS_STOP = 1;
constexpr int VESP_PASS_FATAL = 2;

#endif

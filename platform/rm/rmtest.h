// Inspection and injection calls of the resource-manager stand-in for tests;
// not part of the manager's interface to the system.
#pragma once

#include <cstdint>

#include "platform/ezrobj.h"

extern "C" {
// Run entries and pending entries registered and not yet removed.
uint32_t RMRunEntryCount(void);
uint32_t RMPendingEntryCount(void);
// 1 when the entry is registered.
int RMHasRunEntry(uint64_t runEntry);
int RMHasPendingEntry(uint64_t pendingEntry);

// With 1, RMInit gives null (a manager that cannot start).
void RMTestFailInit(int fail);
// With 1, file sources registered afterwards are polled instead of watched
// with inotify (the fallback where inotify cannot watch a directory).
void RMTestForcePolling(int force);

// Queues an arrival as if a watched source had reported it: the manager's
// thread reports it like any other (held back while the watch's map object
// or all triggers are paused). match may be null.
void RMTestInjectArrival(uint16_t watch, uint16_t card, const char* source, const char* match);
// Waits, at most timeoutMs, until everything queued has been reported and
// no callback runs: 1, or 0 at the limit. Reports held back by a pause do
// not count.
int RMTestWaitIdle(int timeoutMs);

// Calls one status callback on the manager's thread and waits (at most 5
// s) for it: table 0 the trigger table (RMSetCallbacks), 1 the monitor
// table (RM_RMSetCallbacks). The callback's result, or -1 when the slot is
// empty or the wait ran out.
int RMTestFireThreshold(int table, uint16_t type, uint32_t value);
int RMTestFireDetails(int table, const void* buffer, uint32_t length);
int RMTestFireMapStatus(void* arg1, void* arg2, void* arg3);

// Calls of RMPauseTriggers and RMContinueTriggers since the start, and of
// RMPauseTrigger and RMContinueTrigger for one map object (-1 when it is
// not registered).
uint32_t RMTestPauseAllCalls(void);
uint32_t RMTestContinueAllCalls(void);
int RMTestPauseCalls(EzrObject* mapObject);
int RMTestContinueCalls(EzrObject* mapObject);
// 1 when the map object's reports are held back now (its own pause or the
// pause of all), 0 when not, -1 when it is not registered.
int RMTestIsPaused(EzrObject* mapObject);
}

// The resource-manager client: serves adapter resources to map runs, watches
// the launcher's trigger sources and reports their arrivals, and keeps the
// launcher's pending and run entries. An adapter card's data moves between
// the adapter and the adapter object's streams (property 320 what was read,
// 319 what is to be written) through RMGetResource and RMPutResource.
#ifndef VESP_RMCLIENT_H
#define VESP_RMCLIENT_H

#include <cstddef>
#include <cstdint>

#include "cardinfo.h"
#include "platform/ezrobj.h"
#include "threadparam.h"

// Mode bits of RMGetResource and RMPutResource. In: 0 an ordinary call, 4
// (RM_MODE_FETCH) a card that works in bursts, 1 the commit at the end of a
// burst of a database card, 3 the final commit or rollback (bit 0 set makes
// the call a commit or rollback of what the adapter keeps open; the map
// object's property 0 says whether the map succeeded). Out: bit 0 the
// adapter keeps its resource open (a commit call is owed); bit 1 (input
// cards) the card no longer works in bursts.
constexpr uint8_t RM_MODE_KEEP_OPEN = 1;
constexpr uint8_t RM_MODE_NO_MORE_BURSTS = 2;
constexpr uint8_t RM_MODE_FETCH = 4;
constexpr uint8_t RM_MODE_BURST_COMMIT = 1;
constexpr uint8_t RM_MODE_FINAL = 3;

// Threshold types of the manager's figures.
constexpr uint16_t RM_FIGURE_PENDING = 2;
constexpr uint16_t RM_FIGURE_RUNS = 3;
constexpr uint16_t RM_FIGURE_HELD = 4;

// State bits of an RMSourceDetail.
constexpr uint16_t RM_SOURCE_PAUSED = 1;
constexpr uint16_t RM_SOURCE_POLLED = 2;

// One trigger source in RMGetDetails (272 bytes).
struct RMSourceDetail {
  uint32_t dwWatch;        // 0
  uint16_t wCard;          // 4: index among the inputs
  uint16_t wState;         // 6: RM_SOURCE_...
  uint32_t dwReported;     // 8: arrivals reported from it
  uint32_t dwReserved;     // 12
  char szSource[256];      // 16: directory and name pattern, cut to fit
};
static_assert(sizeof(RMSourceDetail) == 272);
static_assert(offsetof(RMSourceDetail, wState) == 6);
static_assert(offsetof(RMSourceDetail, szSource) == 16);

// Kinds of an RMEntryDetail.
constexpr uint32_t RM_ENTRY_PENDING = 1;
constexpr uint32_t RM_ENTRY_RUN = 2;

// One pending or run entry in RM_RMGetDetails (288 bytes).
struct RMEntryDetail {
  uint32_t dwKind;         // 0: RM_ENTRY_...
  uint32_t dwId;           // 4
  uint32_t dwWatch;        // 8
  uint32_t dwInstance;     // 12: 0 for a pending entry
  uint32_t dwPid;          // 16
  uint16_t wPriority;      // 20
  uint16_t wCards;         // 22: 1 for a pending entry
  uint8_t bReserved[8];    // 24
  char szName[256];        // 32: source name, or the run's audit name or work prefix
};
static_assert(sizeof(RMEntryDetail) == 288);
static_assert(offsetof(RMEntryDetail, wPriority) == 20);
static_assert(offsetof(RMEntryDetail, szName) == 32);

extern "C" {

// The adapter of the adapter object reads its source into the input stream
// (property 320). Below 0 a failure (RMGetLastError says why).
int32_t RMGetResource(void* engineTable, EzrObject* adapter, uint8_t* mode);
// The adapter writes the output stream (property 319) to its target.
int32_t RMPutResource(void* engineTable, EzrObject* adapter, uint8_t* mode);
// The message of the calling thread's last get or put (the adapter's own
// message, also after a success); never null.
const char* RMGetLastError(void);

// Launcher side. The manager is one per process: `RMInit` gives the
// launcher's handle (hrm); the engine-table handle (hpt) that other calls
// take names the same manager, and a null handle is accepted everywhere
// (the map-run driver passes one outside a launcher run).
//
// Starts the manager: the configuration path (may be null), the numbered
// message log function for the manager's own messages (may be null), and
// three words the manager keeps (1, the global flag, 0). The handle, or
// null when the manager cannot start.
void* RMInit(const char* configPath, LogMsgFn logFunction, uint32_t one, uint32_t global, uint32_t zero);
// Stops the manager: no callback is made once it returns (one in progress
// is waited for, at most a few seconds); every trigger, the callback tables
// and the pending and run entries of that process are dropped. 0, or -1 for
// a handle that is not the manager's.
int RMDestroy(void* manager, uint32_t pid);

// Registers one source that arrived for a watch and is waiting for its
// run; the id (from 1, below 2^32) names it to RMRemovePendingEntry and in
// the pending ids of RMAddRunEntry; (uint64_t)-1 when it cannot be kept.
uint64_t RMAddPendingEntry(void* manager, uint16_t watch, uint16_t adapterType, const char* sourceName,
                           uint16_t priority, uint8_t deleteFlag, uint32_t pid);
// 0 when the entry (of that process) was there and is gone, -1 otherwise.
int RMRemovePendingEntry(void* engineTable, uint64_t pendingEntry, uint32_t pid);

// Registers one map run; the id (from 1, below 2^32) names it to
// RMRemoveRunEntry; (uint64_t)-1 when it cannot be kept. The pending ids
// (one per card, 0 none; may be null) hand those pending entries over to
// the run: they go with it when it is removed.
uint64_t RMAddRunEntry(void* manager, uint16_t watch, CARDINFO* cards, uint16_t cardCount,
                       const char* auditName, const char* workPrefix, uint32_t instance, uint32_t pid,
                       uint16_t watchSetting, uint64_t threadId, uint32_t* pendingIds,
                       uint8_t* deleteFlags);
// 0 when the entry (of that process) was there and is gone, -1 otherwise.
int RMRemoveRunEntry(void* manager, uint64_t runEntry, uint32_t pid);

// Trigger side. Every callback is made on the manager's own thread, never
// from inside a call of this interface, and never while the manager holds
// a lock a call of this interface takes.
//
// The callback table (TriggerCallbackTable, 40 bytes, threadparam.h) is
// copied; -1 when its size word is not 40. Its trigger callback receives
// every arrival as a TriggerComboList of one TriggerCombo: the source name
// (a file source: the card's directory followed by the file's name; the
// directory store: the message's file name), the text the card's wildcards
// matched (from the first wildcard to the end of the last one; null for a
// card without wildcards), the watch number and the 0-based index of the
// card among the inputs.
int RMSetCallbacks(void* engineTable, const void* callbackTable);
// The monitor's callback table (MonitorCallbackTable, 24 bytes); -1 when its
// size word is not 24. The manager reports its figures (threshold types 2
// pending entries, 3 run entries, 4 arrivals held back by a pause) through
// its threshold slot when they change, else through the trigger table's.
int RM_RMSetCallbacks(void* manager, const void* callbackTable);
// Watches the trigger sources of the map objects: the input cards whose
// CARDINFO word at 2116 is set. The watch number of mapObjects[i] is its
// integer property 102 when that is not 0, else i; a null entry has no
// sources. File sources (adapter type 0; the command is a path whose last
// part may hold '*' and '?'; a relative path is taken from the map's
// directory) are watched with inotify, or polled where inotify cannot watch
// them: a file is an arrival once its writer closed it or it was moved in
// (polled: once its size and time held still for one poll), and every
// file already there at registration is one. Sources of the directory store
// are polled; a message present at registration is no arrival. -1, and
// nothing registered, for a source that cannot be watched (another named
// adapter, an empty or unusable path, a directory that is missing or
// unreadable). 0 when every source is watched. A map object registered
// again replaces its earlier registration.
int RMInitTriggers(int count, EzrObject** mapObjects);
// Hold back and release the reports of one map object's sources, or of all
// of them; what arrives meanwhile is reported (once per source name) when
// they continue. Never waits. 0, or -1 for a map object that was never
// registered.
int RMPauseTrigger(EzrObject* mapObject);
int RMContinueTrigger(EzrObject* mapObject);
int RMPauseTriggers(void);
int RMContinueTriggers(void);

// Figures for the status record (31 unsigned 32-bit words, host order):
// RMGetStats fills words 21 trigger sources watched, 22 of them polled, 23
// arrivals reported, 24 arrivals held back now, 25 watches paused now;
// RM_RMGetStats words 26 pending entries now, 27 run entries now, 28 and 29
// pending and run entries registered since start. 0, or -1 for a null record.
int RMGetStats(void* engineTable, void* statusRecord);
int RM_RMGetStats(void* manager, void* statusRecord);
// Detail lists for status clients, ready to send: a 16-byte header (total
// length, the code, record count, the up time; network byte order) and
// records with numbers in network byte order. RMGetDetails: one
// RMSourceDetail per trigger source. RM_RMGetDetails: one RMEntryDetail per
// pending and run entry of that process. The buffer (its length in
// *length) is released with RMFreeDetails or RM_RMFreeDetails; null when
// length is null or memory runs out.
void* RMGetDetails(void* engineTable, uint32_t code, uint32_t upTime, uint32_t* length, uint32_t reserved);
void* RM_RMGetDetails(void* manager, uint32_t pid, uint32_t code, uint32_t upTime, uint32_t* length,
                      uint32_t reserved);
void RMFreeDetails(void* buffer);
void RM_RMFreeDetails(void* buffer);

}  // extern "C"

#endif

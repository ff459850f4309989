// The resource-manager client: serves adapter resources to map runs and
// keeps the launcher's run entries. An adapter card's data moves between the
// adapter and the adapter object's streams (property 320 what was read, 319
// what is to be written) through RMGetResource and RMPutResource.
#ifndef VESP_RMCLIENT_H
#define VESP_RMCLIENT_H

#include <cstdint>

#include "cardinfo.h"
#include "platform/ezrobj.h"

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

extern "C" {

// The adapter of the adapter object reads its source into the input stream
// (property 320). Below 0 a failure (RMGetLastError says why).
int32_t RMGetResource(void* engineTable, EzrObject* adapter, uint8_t* mode);
// The adapter writes the output stream (property 319) to its target.
int32_t RMPutResource(void* engineTable, EzrObject* adapter, uint8_t* mode);
// The message of the calling thread's last get or put (the adapter's own
// message, also after a success); never null.
const char* RMGetLastError(void);

// Registers one map run; the id (from 1, below 2^32) names it to
// RMRemoveRunEntry; (uint64_t)-1 when it cannot be kept.
uint64_t RMAddRunEntry(void* manager, uint16_t watch, CARDINFO* cards, uint16_t cardCount,
                       const char* auditName, const char* workPrefix, uint32_t instance, uint32_t pid,
                       uint16_t watchSetting, uint64_t threadId, uint32_t* pendingFlags,
                       uint8_t* deleteFlags);
// 0 when the entry (of that process) was there and is gone, -1 otherwise.
int RMRemoveRunEntry(void* manager, uint64_t runEntry, uint32_t pid);

// Trigger side. The callback table (TriggerCallbackTable, threadparam.h) is
// copied; its trigger callback receives every arrival, on the manager's own
// thread, as a TriggerComboList of one record per arrival: the source name
// (for the directory store the message's file name), no wildcard match, the
// watch number and the 0-based index of the card among the inputs.
int RMSetCallbacks(void* engineTable, const void* callbackTable);
// Watches the trigger sources of the map objects: the input cards whose
// CARDINFO word at 2116 is set. The watch number of mapObjects[i] is its
// integer property 102 when that is not 0, else i. Sources of the directory
// store are polled; file sources are left to the launcher; a source of
// another named adapter cannot be watched: -1, nothing registered. 0 when
// every source is watched.
int RMInitTriggers(int count, EzrObject** mapObjects);
// Stop and resume the reports of one map object's sources, or of all of
// them. 0, or -1 for a map object that was never registered.
int RMPauseTrigger(EzrObject* mapObject);
int RMContinueTrigger(EzrObject* mapObject);
int RMPauseTriggers(void);
int RMContinueTriggers(void);

}  // extern "C"

#endif

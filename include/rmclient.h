// The resource-manager client: serves adapter resources to map runs and
// keeps the launcher's run entries. An adapter card's data moves between the
// adapter and the adapter object's streams (property 320 what was read, 319
// what is to be written) through RMGetResource and RMPutResource.
#ifndef VESP_RMCLIENT_H
#define VESP_RMCLIENT_H

#include <cstdint>

#include "cardinfo.h"
#include "ezrobj.h"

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

// The launcher's callback table (40 bytes).
struct TriggerCallbackTable;

extern "C" {

// The adapter of the adapter object reads its source into the input stream
// (property 320). Below 0 a failure (RMGetLastError says why).
int32_t RMGetResource(void* engineTable, EzrObject* adapter, uint8_t* mode);
// The adapter writes the output stream (property 319) to its target.
int32_t RMPutResource(void* engineTable, EzrObject* adapter, uint8_t* mode);
// The message of the calling thread's last get or put (the adapter's own
// message, also after a success); never null.
const char* RMGetLastError(void);

// Registers one map run; the id (from 1) names it to RMRemoveRunEntry.
uint32_t RMAddRunEntry(void* manager, uint16_t watch, CARDINFO* cards, uint16_t cardCount,
                       const char* auditName, const char* workPrefix, uint32_t instance, uint32_t pid,
                       uint16_t watchSetting, uint64_t threadId, uint32_t* pendingFlags,
                       uint8_t* deleteFlags);
// 0 when the entry (of that process) was there and is gone, -1 otherwise.
int RMRemoveRunEntry(void* manager, uint32_t runEntry, uint32_t pid);

// Trigger side: the callback table is kept; watching trigger sources is not
// served by this resource manager yet (RMInitTriggers fails with -1).
int RMSetCallbacks(void* engineTable, const void* callbackTable);
int RMInitTriggers(int count, EzrObject** mapObjects);
int RMPauseTrigger(EzrObject* mapObject);
int RMContinueTrigger(EzrObject* mapObject);

}  // extern "C"

#endif

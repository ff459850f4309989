// The work a run leaves for its end: map objects of RUN children kept until
// the top-level map ends and adapter calls that kept a resource open. One
// list per launcher run or per command line, shared by RUN children; it
// belongs to one run's thread and has no lock. Which list a run uses:
// FindCleanupList (vespexit.h).
#ifndef VESP_DEFERREDCLEANUP_H
#define VESP_DEFERREDCLEANUP_H

#include <cstddef>
#include <cstdint>

// One owed commit or rollback call (88 bytes).
struct DeferredCleanupEntry {
  void* pMapObject;        // 0: the map whose call left the resource open; property 0 gets its result
  void* pCardObject;       // 8: the card the call used
  void* pAdapterObject;    // 16: the adapter object the clean-up call goes to
  void* pTempCard;         // 24: CARDINFO made by a map function, freed by the clean-up; null for cards
  void* pAdapterContext;   // 32: byte 16 of the block after the call
  void* pAdapterData1;     // 40: byte 456 of the block after the call
  void* pAdapterData2;     // 48: byte 464 of the block after the call
  uint32_t bInput;         // 56: 1 the clean-up is a get, 0 a put
  uint32_t bFromFunction;  // 60: 1 map-function entry, 0 card entry
  uint32_t dwLevel;        // 64: the list level the entry belongs to
  uint32_t bDone;          // 68: 1 once the clean-up call was made
  uint32_t dwKindWord;     // 72: byte 520 of the block: fetch unit, or 1 DBLOOKUP / 2 DBQUERY
  uint16_t wExitIndex;     // 76: registry index; 65535 when the resource manager serves the adapter
  uint16_t wAdapterType;   // 78: 0 marks an entry standing for a shadow file
  uint8_t bReserved80[8];  // 80
};
static_assert(sizeof(DeferredCleanupEntry) == 88);
static_assert(offsetof(DeferredCleanupEntry, pCardObject) == 8);
static_assert(offsetof(DeferredCleanupEntry, pAdapterObject) == 16);
static_assert(offsetof(DeferredCleanupEntry, pTempCard) == 24);
static_assert(offsetof(DeferredCleanupEntry, pAdapterContext) == 32);
static_assert(offsetof(DeferredCleanupEntry, pAdapterData1) == 40);
static_assert(offsetof(DeferredCleanupEntry, pAdapterData2) == 48);
static_assert(offsetof(DeferredCleanupEntry, bInput) == 56);
static_assert(offsetof(DeferredCleanupEntry, bFromFunction) == 60);
static_assert(offsetof(DeferredCleanupEntry, dwLevel) == 64);
static_assert(offsetof(DeferredCleanupEntry, bDone) == 68);
static_assert(offsetof(DeferredCleanupEntry, dwKindWord) == 72);
static_assert(offsetof(DeferredCleanupEntry, wExitIndex) == 76);
static_assert(offsetof(DeferredCleanupEntry, wAdapterType) == 78);

// One kept map object of a RUN child.
struct DeferredKeptObject {
  void* pMapObject;
  uint32_t bKeep;
};
static_assert(sizeof(DeferredKeptObject) == 16);

struct DeferredCleanupList {
  DeferredKeptObject* pKept;       // 0: array of kept map objects
  DeferredCleanupEntry* pEntries;  // 8: grows by exactly one entry per append
  uint16_t wLevel;                 // 16: nesting level, 0 while a top-level map runs
  uint16_t wEntryCount;            // 18
  uint16_t wKeptCount;             // 20
  uint16_t wReserved;              // 22
};
static_assert(sizeof(DeferredCleanupList) == 24);
static_assert(offsetof(DeferredCleanupList, pEntries) == 8);
static_assert(offsetof(DeferredCleanupList, wLevel) == 16);
static_assert(offsetof(DeferredCleanupList, wEntryCount) == 18);
static_assert(offsetof(DeferredCleanupList, wKeptCount) == 20);

extern "C" {

// Appends a copy of entry to the list: the entry array grows by exactly one
// entry and the count rises by one. 1, or 0 (list unchanged) when the array
// cannot grow or the list is full (65535 entries).
int AppendCleanupEntry(DeferredCleanupList* list, const DeferredCleanupEntry* entry);

}  // extern "C"

#endif

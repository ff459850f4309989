// The work a run leaves for its end: map objects of RUN children kept until
// the top-level map ends and adapter calls that kept a resource open. One
// list per launcher run or per command line, shared by RUN children. The
// entry record and the operations on the list live with the adapter card
// code; this header gives the list its fixed layout so that the run records
// that hold it inline have their stated sizes.
#ifndef VESP_DEFERREDCLEANUP_H
#define VESP_DEFERREDCLEANUP_H

#include <cstddef>
#include <cstdint>

struct DeferredCleanupEntry;  // 88 bytes, one per deferred adapter call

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

#endif

// The run's deferred clean-up list: which list a run appends to, and the
// append itself.
#include <cstdint>
#include <cstring>

#include "platform/enginealloc.h"
#include "threadparam.h"
#include "vespexit.h"
#include "vespioex.h"

extern "C" DeferredCleanupList* FindCleanupList(EngineIoContext* context)
{
  if (context == nullptr) return nullptr;
  MAPSTORUN* map = context->pRun;
  MapRunList* list = context->pRunList;
  if (list == nullptr && map != nullptr) list = map->pRunList;
  if (list == nullptr) return nullptr;

  // 1. An interactive console run keeps its own list.
  if (list->pExtension != nullptr && list->pExtension->bInteractive) return &list->localCleanup;

  // 2. A launcher run, and every RUN child inside it, use the launcher run's.
  if (list->bRMMode) {
    THREADPARAM* run = map != nullptr && map->pThreadParam != nullptr ? map->pThreadParam : list->pThreadParam;
    if (run != nullptr) return &run->cleanup;
  }

  // 3. The list the run list names: its own, or the caller's for a RUN child.
  return list->pCleanup != nullptr ? list->pCleanup : &list->localCleanup;
}

extern "C" int AppendCleanupEntry(DeferredCleanupList* list, const DeferredCleanupEntry* entry)
{
  if (list == nullptr || entry == nullptr) return 0;
  uint16_t count = list->wEntryCount;
  if (count == UINT16_MAX) return 0;
  DeferredCleanupEntry* entries = nullptr;
  if (list->pEntries != nullptr && count != 0)
    entries = static_cast<DeferredCleanupEntry*>(
        UGlobalReAllocPtr(list->pEntries, (static_cast<size_t>(count) + 1) * sizeof(DeferredCleanupEntry), 1));
  else
    entries = static_cast<DeferredCleanupEntry*>(GlobalAllocPtr(1, sizeof(DeferredCleanupEntry)));
  if (entries == nullptr) return 0;
  memcpy(&entries[count], entry, sizeof *entry);
  list->pEntries = entries;
  list->wEntryCount = static_cast<uint16_t>(count + 1);
  return 1;
}

// One loaded map (MapSet): the map's card information and execution options,
// the engine's loaded map and instance, and its absolute path. Also the
// layout of the RUN sub-map records of a MAPSTORUN.
#ifndef VESP_MAPSET_H
#define VESP_MAPSET_H

#include <cstdint>

#include "cardinfo.h"

struct MapSet {
  CARDINFO* pCards;       // the map's card array from GetCardInfo; owned by the set
  EXEOPTS exeOpts;        // used by RUN sub-map records
  void* hLoadedMap;       // from LoadVespMap; null when not loaded
  void* hInstance;        // the engine instance a run works with
  uint32_t dwInstances;   // instances made from this set and not yet freed
  void* hMapObject;       // the map object of a RUN sub-map
  uint32_t dwCardCount;   // number of cards
  uint32_t dwCacheIndex;  // the run-map cache entry that supplied the map
  char szPath[260];       // absolute path of the compiled map ("/_in_memory_" appended for an image)
};

#endif

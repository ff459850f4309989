// Run-map cache: maps started again and again through the RUN map function
// stay loaded in one process-wide table keyed by map path, with a user count
// per entry, a maximum size and replacement of the least recently looked-up
// idle entry once the table is full.
#ifndef VESP_RUNMAPCACHE_H
#define VESP_RUNMAPCACHE_H

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "cardinfo.h"
#include "maprun.h"

// Longest map path the cache keys on (the key array includes the terminator).
constexpr size_t RUNMAP_PATH_SIZE = 260;

// One loaded map of the cache.
struct RunMapCacheEntry {
  CARDINFO* pCardInfo;               // the map's cards from GetCardInfo; owned, freed with free
  void* hMap;                        // from LoadVespMap; null while nothing is loaded
  EXEOPTS exeOpts;                   // filled by GetCardInfo
  uint16_t wCardCount;               // CARDINFO records in pCardInfo
  char szMapPath[RUNMAP_PATH_SIZE];  // the key
  time_t tLastUse;                   // time of the last successful lookup
  uint32_t dwUsers;                  // lookups not yet released; 0 idle
};

// Lookups counted by result kind while debug output is on.
struct RunMapTableStat {
  const char* pszLabel;  // "FOUND=", "NEW=", "REPLACED="
  uint32_t dwCount;
};
constexpr unsigned RMHT_FOUND = 0;
constexpr unsigned RMHT_NEW = 1;
constexpr unsigned RMHT_REPLACED = 2;

extern "C" {

// The table and its bookkeeping. The table, its count, bTableisfull and
// RMHTStat change only under csRunMaps (destruction aside); the rest is set
// once, when the cache is enabled.
extern RunMapCacheEntry* prmht;
extern uint32_t dwRunMapTableCount;
extern uint32_t gnRunMapTableMax;
extern uint32_t bTableisfull;
extern uint32_t firsttime;
extern pthread_mutex_t csRunMaps;
extern uint32_t gbUseRunMapCache;
extern RunMapLookupFn lpfnRunMapTableFn;
extern RunMapReleaseFn lpfnDecUsageRunMapTableFn;
extern RunMapTableStat RMHTStat[3];

// The maximum a configured value maps to: 300 for 0, 10 for 1 to 9, 10000
// for anything above 10000, else the value itself.
uint32_t RunMapTableMaximum(uint32_t maxEntries);

// First call: enables the cache with the mapped maximum, sets the lookup and
// release functions in force and stores them through the out-pointers;
// returns 1. Every later call changes nothing and returns 0.
int InitializeRunMapTable(uint32_t maxEntries, RunMapLookupFn* lookupOut, RunMapReleaseFn* releaseOut);

// Finds, loads or replaces the entry of mapPath and counts one more user of
// it. On success returns the loaded map with *errorOut 0, the card count,
// the execution options, a new copy of the cards (the caller frees it) and
// the entry index for DecUsageRunMapTable. On failure returns null with
// *errorOut 50 (no memory), 77 (path too long or empty) or the engine's code.
void* GetRunMapHandle(const char* mapPath, uint16_t* cardCountOut, EXEOPTS* exeOptsOut,
                      CARDINFO** cardInfosOut, uint32_t* indexOut, uint16_t* errorOut);

// One user less for entry index; a release that matches no user is ignored
// with a debug record. Returns the result of leaving csRunMaps (0).
int DecUsageRunMapTable(uint32_t index);

// Unloads every cached map and frees the table; called when no map runs.
int DestroyRunMapTable(void);

// Fills the engine option block for loading a cached map.
void DoMapOptionDefaults(MapOptionBlock* block, const EXEOPTS* exeOpts, CARDINFO* cardInfos,
                         uint16_t cardCount);

}

#endif

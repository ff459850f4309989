// Run-map cache: one process-wide table of loaded maps keyed by map path.
// Every lookup, the engine load included, and every release runs under
// csRunMaps; callers keep entry indexes, never pointers, since the table
// grows by reallocation.

#include "runmapcache.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/engine.h"
#include "platform/enginealloc.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesputil.h"

// Hands out loaded maps by path and loads a map only when no entry already holds it.
// InitializeRunMapTable fixes the limit and publishes the lookup and release functions.
// GetRunMapHandle then finds, adds or replaces an entry, counts one user on it and returns its
// index, which DecUsageRunMapTable needs to take that user off again. An entry with users is not
// replaced; in a full table the idle entry with the oldest last use gives way. DestroyRunMapTable
// unloads the maps and frees the table.
RunMapCacheEntry* prmht = nullptr;
uint32_t dwRunMapTableCount = 0;
uint32_t gnRunMapTableMax = 0;
// Set once the count reaches gnRunMapTableMax. It turns on replacement but is no hard limit: when
// every entry has users, the table still grows.
uint32_t bTableisfull = 0;
uint32_t firsttime = 0;
pthread_mutex_t csRunMaps = PTHREAD_MUTEX_INITIALIZER;
uint32_t gbUseRunMapCache = 0;
RunMapLookupFn lpfnRunMapTableFn = nullptr;
RunMapReleaseFn lpfnDecUsageRunMapTableFn = nullptr;
// Indexed by the RMHT_ kind of a lookup, so the order of the rows must match those values. The
// counts advance only while debugging is on.
RunMapTableStat RMHTStat[3] = {{"FOUND=", 0}, {"NEW=", 0}, {"REPLACED=", 0}};

namespace {

constexpr const char* kTag = "runvespex";
constexpr uint16_t kNoMemory = 50;        // MapNoMemory
constexpr uint16_t kInvalidMapName = 77;  // MapInvalidMapName

// The fixed trace file name of a cached map's option block.
char gszCacheTraceName[] = "yar";

bool debugOn()
{
  return __atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED) != 0;
}

void debugRecord(int line, const char* message, const char* info)
{
  fnDoDebug(kTag, line, 0, message, info, VESP_DEBUG_INFO);
}

// An emptied entry (a replacement whose load failed) holds nothing and is
// found by no lookup; as an idle entry it is reused first.
void emptyEntry(RunMapCacheEntry& entry)
{
  // Frees nothing: the map and the cards must be released, or still belong to the caller, before
  // this runs.
  memset(&entry, 0, sizeof entry);
}

}  // namespace

// Turns the requested size into the limit used: 0 gives 300, 4 gives 10, 250 stays 250 and 20000
// gives 10000.
extern "C" uint32_t RunMapTableMaximum(uint32_t maxEntries)
{
  if (maxEntries == 0) return 300;
  if (maxEntries < 10) return 10;
  if (maxEntries > 10000) return 10000;
  return maxEntries;
}

extern "C" void DoMapOptionDefaults(MapOptionBlock* block, const EXEOPTS* exeOpts, CARDINFO* cardInfos,
                                    uint16_t cardCount)
{
  // The conditional settings below write only when their option is on, so they rely on zero as the
  // value of all the rest.
  memset(block, 0, sizeof *block);
  block->pCardInfo = cardInfos;
  block->pszWorkPrefix = nullptr;
  block->pszTraceFile = gszCacheTraceName;
  block->pszHfnFile = nullptr;
  block->dwCardCount = cardCount;
  block->hAudit = 0;
  block->pProfile = nullptr;

  // The bits add up: inputs and summary without outputs give 1 + 4 = 5. The input and output bits
  // are tested again below, so a range or card left in the options has no effect while its trace
  // is off.
  uint8_t trace = 0;
  if (exeOpts->bTraceInputs != 0) trace |= 1;
  if (exeOpts->bTraceOutputs != 0) trace |= 2;
  if (exeOpts->bTraceSummary != 0) trace |= 4;
  block->bTraceBits = trace;

  if ((trace & 1) != 0 && exeOpts->wInputTraceKind == TRACE_KIND_RANGE) {
    block->dwTraceFirst = exeOpts->dwTraceFirst;
    block->dwTraceLast = exeOpts->dwTraceLast;
  }
  if ((trace & 1) != 0 && exeOpts->wInputTraceKind == TRACE_KIND_CARD) {
    block->wTraceInput = exeOpts->wTraceInputCard;
  }
  if ((trace & 2) != 0 && exeOpts->wOutputTraceKind == TRACE_KIND_CARD) {
    block->wTraceOutput = exeOpts->wTraceOutputCard;
  }
  if (exeOpts->wPageSizeKB != 0 && exeOpts->wPageCount != 0) {
    // Kilobytes to bytes: 64 becomes 65536. Size and count go over only as a pair; if either is
    // zero, both stay zero in the block.
    block->dwPageSize = static_cast<uint32_t>(exeOpts->wPageSizeKB) << 10;
    block->wPageCount = exeOpts->wPageCount;
  }
  block->wValidateFirstError = (exeOpts->bValidateFirstError & 0xFFFF) != 0 ? 1 : 0;
  block->wCentury = exeOpts->wCenturyYear;

  uint8_t validation = 0;
  if (exeOpts->bIgnoreSize != 0) validation |= 2;
  if (exeOpts->bIgnorePresentation != 0) validation |= 4;
  block->bValidationIgnore = validation;

  uint32_t audit = exeOpts->dwDataAuditLevel;
  // The size bit counts only while the low 16 bits of the audit level are nonzero.
  block->bSizeAudit = ((audit & 0xFFFF) != 0 && (audit & AUDIT_SIZE_VALIDATION) != 0) ? 1 : 0;
}

extern "C" int InitializeRunMapTable(uint32_t maxEntries, RunMapLookupFn* lookupOut,
                                     RunMapReleaseFn* releaseOut)
{
  // The atomic increment lets exactly one of several concurrent callers see 1. The others return 0
  // and leave lookupOut and releaseOut untouched.
  uint32_t calls = __atomic_add_fetch(&firsttime, 1, __ATOMIC_SEQ_CST);
  char message[64];
  snprintf(message, sizeof message, "InitializeRunMapTable FirstTime=%s\n", calls == 1 ? "YES" : "<NO>");
  debugRecord(__LINE__, message, nullptr);
  if (calls != 1) {
    return 0;
  }

  __atomic_store_n(&gbUseRunMapCache, 1, __ATOMIC_SEQ_CST);
  InitializeCriticalSection(&csRunMaps);
  gnRunMapTableMax = RunMapTableMaximum(maxEntries);
  prmht = nullptr;
  dwRunMapTableCount = 0;
  bTableisfull = 0;
  lpfnRunMapTableFn = GetRunMapHandle;
  lpfnDecUsageRunMapTableFn = DecUsageRunMapTable;
  if (lookupOut != nullptr) *lookupOut = GetRunMapHandle;
  if (releaseOut != nullptr) *releaseOut = DecUsageRunMapTable;
  return 1;
}

namespace {

// Reads the cards and loads the map into entry (under csRunMaps).
bool loadEntry(RunMapCacheEntry& entry, const char* mapPath, EngineIoVector* vector, uint16_t* errorOut)
{
  uint16_t error = 0;
  uint16_t cardCount = 0;
  CARDINFO* cards = GetCardInfo(mapPath, &cardCount, vector, &entry.exeOpts, &error);
  if (cards == nullptr) {
    // GetCardInfo was handed the entry's own exeOpts, so the entry is cleared in case it wrote
    // there before failing.
    emptyEntry(entry);
    *errorOut = error != 0 ? error : kNoMemory;
    return false;
  }
  MapOptionBlock block;
  DoMapOptionDefaults(&block, &entry.exeOpts, cards, cardCount);
  void* map = LoadVespMap(mapPath, nullptr, &block, vector, VespExitProc, &error);
  if (map == nullptr) {
    // The cards belong to this function until the load succeeds; emptying the entry would not free
    // them, since pCardInfo is set only afterwards.
    free(cards);
    emptyEntry(entry);
    *errorOut = error != 0 ? error : kNoMemory;
    return false;
  }
  entry.pCardInfo = cards;
  entry.wCardCount = cardCount;
  entry.hMap = map;
  size_t length = strlen(mapPath);
  memcpy(entry.szMapPath, mapPath, length + 1);
  // The load counts as the first use, so GetRunMapHandle adds a user only when it finds an
  // existing entry.
  entry.dwUsers = 1;
  return true;
}

}  // namespace

// On success the caller holds one user of the entry and its own copy of the cards, and owes one
// DecUsageRunMapTable with the returned index. On failure it gets null, a code in errorOut and no
// user to release.
extern "C" void* GetRunMapHandle(const char* mapPath, uint16_t* cardCountOut, EXEOPTS* exeOptsOut,
                                 CARDINFO** cardInfosOut, uint32_t* indexOut, uint16_t* errorOut)
{
  EnterCriticalSection(&csRunMaps);
  *errorOut = 0;
  struct timeval tvIn = {};
  // Read once per lookup: if the setting changed midway, the closing record would otherwise
  // compute its time from an unset start.
  bool debug = debugOn();
  if (debug) {
    gettimeofday(&tvIn, nullptr);
    char message[64];
    snprintf(message, sizeof message, "GETMAPTABLE IN: TblCount=%d\n", static_cast<int>(dwRunMapTableCount));
    debugRecord(__LINE__, message, mapPath);
  }

  // A key longer than the entry's array would be cut and match another map.
  size_t pathLength = mapPath != nullptr ? strnlen(mapPath, RUNMAP_PATH_SIZE) : 0;
  if (pathLength == 0 || pathLength >= RUNMAP_PATH_SIZE) {
    debugRecord(__LINE__, "GETMAPTABLE: map path empty or too long\n", mapPath);
    *errorOut = kInvalidMapName;
    LeaveCriticalSection(&csRunMaps);
    return nullptr;
  }

  uint32_t found = UINT32_MAX;
  uint32_t candidate = UINT32_MAX;
  for (uint32_t i = 0; i < dwRunMapTableCount; ++i) {
    RunMapCacheEntry& entry = prmht[i];
    if (entry.hMap != nullptr && strncmp(entry.szMapPath, mapPath, RUNMAP_PATH_SIZE) == 0) {
      found = i;
      break;
    }
    // The scan goes on after a candidate is found, since a later entry may still match the path.
    // Only a strictly older entry takes over: idle entries last used at 100, 90 and 90 make the
    // second one the candidate.
    if (bTableisfull != 0 && entry.dwUsers == 0 &&
        (candidate == UINT32_MAX || difftime(prmht[candidate].tLastUse, entry.tLastUse) > 0)) {
      candidate = i;
    }
  }

  unsigned kind;
  uint32_t index;
  if (found != UINT32_MAX) {
    kind = RMHT_FOUND;
    index = found;
    prmht[index].dwUsers += 1;
  } else {
    EngineIoVector* vector = InitVespIO();
    if (vector == nullptr) {
      *errorOut = kNoMemory;
      LeaveCriticalSection(&csRunMaps);
      return nullptr;
    }
    // With a limit of 10 and ten entries all in use there is no candidate, so an eleventh is
    // appended.
    if (bTableisfull == 0 || candidate == UINT32_MAX) {
      kind = RMHT_NEW;
      uint32_t count = dwRunMapTableCount + 1;
      auto* table = static_cast<RunMapCacheEntry*>(
          prmht == nullptr ? GlobalAllocPtr(1, sizeof(RunMapCacheEntry))
                           : UGlobalReAllocPtr(prmht, count * sizeof(RunMapCacheEntry), 1));
      if (table == nullptr) {
        FreeVespIO(&vector);
        *errorOut = kNoMemory;
        LeaveCriticalSection(&csRunMaps);
        return nullptr;
      }
      // Stored at once, because the old block is gone even if the load below fails. With 4
      // entries, count is 5 and index 4; after a failed load the table still counts 4 and the
      // spare slot is used next time.
      prmht = table;
      index = count - 1;
      // Memory gained by reallocation is not relied on to be zero.
      emptyEntry(prmht[index]);
      if (!loadEntry(prmht[index], mapPath, vector, errorOut)) {
        // The new entry is taken off again; the table keeps its size.
        FreeVespIO(&vector);
        LeaveCriticalSection(&csRunMaps);
        return nullptr;
      }
      // Raised only after the load, so a failed entry is never counted.
      dwRunMapTableCount = count;
      if (dwRunMapTableCount >= gnRunMapTableMax) {
        bTableisfull = 1;
      }
    } else {
      kind = RMHT_REPLACED;
      index = candidate;
      RunMapCacheEntry& entry = prmht[index];
      // The candidate may be an entry emptied by an earlier failed replacement, with no map to
      // unload; free accepts its null cards.
      if (entry.hMap != nullptr) {
        UnLoadVespMap(entry.hMap, vector);
      }
      free(entry.pCardInfo);
      emptyEntry(entry);
      if (!loadEntry(entry, mapPath, vector, errorOut)) {
        // The entry stays in the table, empty and idle; the count is kept.
        FreeVespIO(&vector);
        LeaveCriticalSection(&csRunMaps);
        return nullptr;
      }
    }
    FreeVespIO(&vector);
  }

  // The reference is taken only now, as growing the table above may have moved it.
  RunMapCacheEntry& entry = prmht[index];
  size_t copySize = static_cast<size_t>(entry.wCardCount) * sizeof(CARDINFO);
  // The caller gets a copy because the entry's cards are freed when it is replaced. One byte is
  // asked for when there are no cards, so that null can only mean lack of memory.
  auto* copy = static_cast<CARDINFO*>(malloc(copySize != 0 ? copySize : 1));
  if (copy == nullptr) {
    // The lookup gives its user back, so the entry can still be replaced.
    entry.dwUsers -= 1;
    entry.tLastUse = time(nullptr);
    *errorOut = kNoMemory;
    LeaveCriticalSection(&csRunMaps);
    return nullptr;
  }
  if (copySize != 0) {
    memcpy(copy, entry.pCardInfo, copySize);
  }
  *cardInfosOut = copy;
  *cardCountOut = entry.wCardCount;
  memcpy(exeOptsOut, &entry.exeOpts, sizeof(EXEOPTS));

  if (debug) {
    RMHTStat[kind].dwCount += 1;
    struct timeval tvOut = {};
    gettimeofday(&tvOut, nullptr);
    // Microseconds: in at 10 s + 900000 and out at 11 s + 100000 gives 1000000 - 800000 = 200000.
    long diff = (tvOut.tv_sec - tvIn.tv_sec) * 1000000L + (tvOut.tv_usec - tvIn.tv_usec);
    char message[160];
    snprintf(message, sizeof message,
             "GETMAPTABLE OUT %s%d DIFF=%d: TblCount/MAX=%d/%d FoundInd=%d InUse=%d\n",
             RMHTStat[kind].pszLabel, static_cast<int>(RMHTStat[kind].dwCount), static_cast<int>(diff),
             static_cast<int>(dwRunMapTableCount), static_cast<int>(gnRunMapTableMax),
             static_cast<int>(index), static_cast<int>(entry.dwUsers));
    debugRecord(__LINE__, message, mapPath);
  }

  entry.tLastUse = time(nullptr);
  *indexOut = index;
  // Read before the lock is left, since another thread's lookup may then move the table.
  void* map = entry.hMap;
  LeaveCriticalSection(&csRunMaps);
  return map;
}

extern "C" int DecUsageRunMapTable(uint32_t index)
{
  EnterCriticalSection(&csRunMaps);
  // Refusing an entry without users keeps the unsigned count from wrapping below zero, which would
  // make the entry look busy for good.
  if (index >= dwRunMapTableCount || prmht[index].dwUsers == 0) {
    char message[96];
    snprintf(message, sizeof message, "DecUsageRunMapTable: release of entry %u ignored (count %u)\n",
             static_cast<unsigned>(index), static_cast<unsigned>(dwRunMapTableCount));
    debugRecord(__LINE__, message, nullptr);
  } else {
    prmht[index].dwUsers -= 1;
  }
  return LeaveCriticalSection(&csRunMaps);
}

// Takes no lock, so no lookup or release may run alongside it, and no map handed out may still be
// in use.
extern "C" int DestroyRunMapTable(void)
{
  char message[80];
  snprintf(message, sizeof message, "DestroyRunMapTablen - dwRunMapTableCount=%d",
           static_cast<int>(dwRunMapTableCount));
  debugRecord(__LINE__, message, nullptr);

  // One vector serves all the unloads. Without it the maps stay loaded, but the cards and the
  // table are freed all the same.
  EngineIoVector* vector = InitVespIO();
  for (uint32_t i = 0; i < dwRunMapTableCount; ++i) {
    RunMapCacheEntry& entry = prmht[i];
    if (entry.hMap != nullptr) {
      if (vector != nullptr) {
        UnLoadVespMap(entry.hMap, vector);
      }
      entry.hMap = nullptr;
    }
    free(entry.pCardInfo);
    entry.pCardInfo = nullptr;
  }
  if (vector == nullptr && dwRunMapTableCount != 0) {
    debugRecord(__LINE__, "DestroyRunMapTablen - no I/O vector, maps left loaded", nullptr);
  }
  FreeVespIO(&vector);
  free(prmht);
  prmht = nullptr;
  dwRunMapTableCount = 0;

  debugRecord(__LINE__, "DestroyRunMapTablen - done!", nullptr);
  return 1;
}

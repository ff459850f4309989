// The run loop: RunAllMaps runs the maps of one parsed command line on the
// caller's thread. Per map: map directory and derived names, I/O vector and
// card information, card overrides, the run entry inside the launcher,
// shadow files, the audit log, the engine's map object and its properties,
// the run, the commit of the cards, the adapter trace END banner, the
// closing summary, the audit trailer, the success test, the removal of
// consumed inputs and work files, and the map's piece of the return buffer.
#include "vesprun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adptrace.h"
#include "audit.h"
#include "cardrunstate.h"
#include "commit.h"
#include "platform/engine.h"
#include "platform/ezrobj.h"
#include "mapset.h"
#include "parsearg.h"
#include "platform/rmclient.h"
#include "runmapcache.h"
#include "runvespex.h"
#include "success.h"
#include "threadparam.h"
#include "vesperan.h"
#include "vespexit.h"
#include "vespfile.h"
#include "vespio.h"
#include "vespioex.h"
#include "vesputil.h"

extern "C" {

thread_local void* lpGlobalDebugCallBacks = nullptr;

}  // extern "C"

namespace {

const char kTag[] = "vesprun";

// Numbered messages of a list that runs inside the launcher.
constexpr uint32_t MSG_NO_CARD_INFO = 4125;
constexpr uint32_t MSG_OVERRIDES_FAILED = 4126;
constexpr uint32_t MSG_NO_PENDING_FLAGS = 4127;
constexpr uint32_t MSG_BEFORE_RUN_ENTRY = 131;
constexpr uint32_t MSG_AFTER_RUN_ENTRY = 132;
constexpr uint32_t MSG_MAP_CODE = 1131;
constexpr uint32_t MSG_MAP_FAILED = 4131;
constexpr uint32_t MSG_MAP_SUCCEEDED = 2151;
constexpr uint32_t MSG_MAP_WARNING = 3108;
constexpr uint32_t MSG_BEFORE_REMOVE_ENTRY = 133;
constexpr uint32_t MSG_AFTER_REMOVE_ENTRY = 134;

// Map object properties the loop sets.
constexpr uint32_t PROP_INSTANCE = 101;
constexpr uint32_t PROP_ADAPTER_TRACE = 165;
constexpr uint32_t PROP_TRACE_KIND = 166;
constexpr uint32_t PROP_TRACE_FILE = 167;
constexpr uint32_t PROP_RUN_TEXT = 168;
constexpr uint32_t PROP_RUN_NUMBER = 169;

// The code of a list whose map card information is missing without an
// engine error.
constexpr int16_t RUNLOOP_NO_CARDS = 108;

// The debugger breakpoint table: its count at byte 36, its records of 288
// bytes from byte 40.
constexpr size_t kBreakCountOffset = 36;
constexpr size_t kBreakRecordsOffset = 40;
constexpr size_t kBreakRecordSize = 288;

constexpr size_t kPathSize = sizeof(MAPSTORUN::szMapPath);

// One list being run.
struct Loop {
  MapRunList* list;
  bool interactive;
  bool rm;
  int16_t lastAdjusted;
};

// What one map acquired, for its release when it is given up.
struct MapState {
  MAPSTORUN* map = nullptr;
  EngineIoVector* vector = nullptr;
  EngineIoContext* context = nullptr;
  uint8_t* deleteFlags = nullptr;
  bool runEntry = false;
  bool created = false;        // the map object was made for this run
  bool storedInSet = false;    // ... and handed to the preloaded map set
  bool destroyAtEnd = false;
  bool started = false;        // map start event reported
  bool startBanner = false;    // START banner written to the adapter trace file
};

void Debug(int line, int error, const char* text, const char* info = nullptr) {
  fnDoDebug(kTag, line, error, text, info, VESP_DEBUG_INFO);
}

uint32_t LogInstance(const MAPSTORUN* m) { return m->pThreadParam ? m->pThreadParam->dwInstance : UINT32_MAX; }

void Log(const Loop& loop, const MAPSTORUN* m, uint32_t id, const char* text, int line) {
  if (loop.rm) run_QZLogMsg(id, text, LogInstance(m), kTag, static_cast<uint32_t>(line));
}

uint32_t ProcessId() { return gpidNo ? static_cast<uint32_t>(gpidNo) : static_cast<uint32_t>(getpid()); }

uint32_t NextUniqueNumber() {
  EnterCriticalSection(&gmtTmpName);
  uint32_t value = ++uUniqueFile;
  LeaveCriticalSection(&gmtTmpName);
  return value;
}

bool FileExists(const char* path) {
  struct stat st;
  return path && path[0] && stat(path, &st) == 0;
}

const char* TextOrEmpty(const char* text) { return text ? text : ""; }

// ---- Return buffer ----

// Appends the parts to the list's return buffer with one growth. The buffer
// keeps a NUL behind its counted bytes. false (buffer unchanged) when it
// cannot grow.
bool AppendReturn(MapRunList* list, const void* a, size_t aLength, const void* b = nullptr, size_t bLength = 0) {
  const uint64_t total = static_cast<uint64_t>(list->dwReturnLen) + aLength + bLength;
  if (total == list->dwReturnLen) return true;
  if (total > UINT32_MAX - 1) return false;
  void* grown = list->pbReturn ? UGlobalReAllocPtr(list->pbReturn, static_cast<size_t>(total) + 1, 0)
                               : GlobalAllocPtr(0, static_cast<size_t>(total) + 1);
  if (!grown) return false;
  uint8_t* buffer = static_cast<uint8_t*>(grown);
  if (aLength) memcpy(buffer + list->dwReturnLen, a, aLength);
  if (bLength) memcpy(buffer + list->dwReturnLen + aLength, b, bLength);
  buffer[total] = 0;
  list->pbReturn = buffer;
  list->dwReturnLen = static_cast<uint32_t>(total);
  return true;
}

// The piece of one output echo entry; false when it cannot be appended.
bool AppendEchoPiece(MapRunList* list, const EchoEntry& e) {
  const void* data = e.pData;
  size_t size = data ? e.dwSize : 0;
  if (!e.bSizeGiven) return AppendReturn(list, data, size);
  char prefix[48];
  int n = snprintf(prefix, sizeof prefix, "%ld ", static_cast<long>(e.dwSize));
  if (e.dwSize == 0) return AppendReturn(list, prefix, static_cast<size_t>(n));
  if (e.bByAddress) {
    char number[32];
    int k = snprintf(number, sizeof number, "%" PRIuPTR " ", reinterpret_cast<uintptr_t>(e.pData));
    return AppendReturn(list, prefix, static_cast<size_t>(n), number, static_cast<size_t>(k));
  }
  return AppendReturn(list, prefix, static_cast<size_t>(n), data, size);
}

void ReleaseEchoEntries(MAPSTORUN* m) {
  for (uint32_t i = 0; m->pEcho && i < m->nEchoCount; ++i) {
    EchoEntry& e = m->pEcho[i];
    if (!e.bNotOwned && !e.bByAddress) free(e.pData);
    e.pData = nullptr;
  }
  free(m->pEcho);
  m->pEcho = nullptr;
  m->nEchoCount = 0;
}

// Step 34: the map's code, its echo data and its audit log held in memory.
// false when the buffer could not take a piece.
bool AddReturnPieces(Loop& loop, MAPSTORUN* m, bool ok) {
  MapRunList* list = loop.list;
  bool appended = true;
  if (!m->bAuditInMemory && !(ok && m->bReturnsEcho)) {
    char code[16];
    int n = snprintf(code, sizeof code, "%d", static_cast<int>(loop.lastAdjusted));
    if (!AppendReturn(list, code, static_cast<size_t>(n))) appended = false;
  }
  if (!loop.interactive) {
    for (uint32_t i = 0; m->pEcho && i < m->nEchoCount; ++i) {
      const EchoEntry& e = m->pEcho[i];
      const bool piece = !e.bInput && !e.bDelete && ok && (e.bSizeGiven || (e.pData && e.dwSize));
      if (piece && appended && !list->bAbort && !AppendEchoPiece(list, e)) appended = false;
      if (!appended) list->bAbort = 1;
    }
    ReleaseEchoEntries(m);
  }
  if (m->bAuditInMemory && m->dwMemAuditLen && m->pbMemAudit && appended) {
    char size[24];
    int n = m->bSizedMemAudit ? snprintf(size, sizeof size, "%ld ", static_cast<long>(m->dwMemAuditLen)) : 0;
    if (!AppendReturn(list, size, static_cast<size_t>(n), m->pbMemAudit, m->dwMemAuditLen)) appended = false;
  }
  free(m->pbMemAudit);
  m->pbMemAudit = nullptr;
  m->dwMemAuditLen = 0;
  if (!appended) {
    list->bAbort = 1;
    Debug(__LINE__, ENOMEM, "");
  }
  return appended;
}

// ---- Releases ----

// The card run states: texts, database information and backup handles; with
// shadows, a file card's shadow that was never put in place is removed (the
// map did not get to its commit, or the commit stopped early).
void ReleaseCardStates(MAPSTORUN* m, EngineIoContext* context) {
  if (!m->pCardState) return;
  for (uint32_t i = 0; i < m->opts.dwCardCount; ++i) {
    CardRunState& s = m->pCardState[i];
    const uint16_t type = m->opts.pCardInfo ? m->opts.pCardInfo[i].wAdapterType : ADAPTER_FILE;
    if (s.pszText) {
      if (type == ADAPTER_FILE && s.pszText[0] && context) vespRemove(context, s.pszText, 2);
      if (type == ADAPTER_FILE) vespReleaseShadow(s.pszText);
      for (uint32_t k = 1; context && k < context->wHandleCount; ++k)
        if (context->pHandles[k].pszText == s.pszText) context->pHandles[k].pszText = nullptr;
      free(s.pszText);
      s.pszText = nullptr;
    }
    if (type == ADAPTER_DATABASE) {
      free(s.pDBInfo);
      s.pDBInfo = nullptr;
    }
    // A backup the commit never closed is incomplete: the old one stays.
    if (context) vespCloseBackup(context, m, static_cast<int>(i), 0);
    s.hBackup = 0;
  }
}

void ReleaseCards(MAPSTORUN* m) {
  free(m->pOverrides);
  m->pOverrides = nullptr;
  m->nOverrides = 0;
  free(m->pCardState);
  m->pCardState = nullptr;
  free(m->opts.pCardInfo);
  m->opts.pCardInfo = nullptr;
  m->opts.dwCardCount = 0;
}

void RemoveRunEntry(Loop& loop, MapState& st) {
  MAPSTORUN* m = st.map;
  if (st.runEntry) {
    void* manager = m->pThreadParam ? m->pThreadParam->hrm : nullptr;
    RMRemoveRunEntry(manager, loop.list->dwRunEntry, ProcessId());
    st.runEntry = false;
  }
  free(m->pdwPending);
  m->pdwPending = nullptr;
  free(st.deleteFlags);
  st.deleteFlags = nullptr;
}

// Gives up the name a run's audit log was to be written under (its claim in
// the process's shadow records included); the file itself is not touched.
void DropAuditShadowName(MAPSTORUN* m) {
  vespReleaseShadow(m->pszAuditShadow);
  free(m->pszAuditShadow);
  m->pszAuditShadow = nullptr;
}

// Releases everything a map acquired before it was given up: the run entry,
// the audit log (its shadow removed), the map object made for it, the card
// states with their shadows, the card arrays, echo data and the vector.
void AbandonMap(Loop& loop, MapState& st) {
  MAPSTORUN* m = st.map;
  RemoveRunEntry(loop, st);
  EngineIoContext* context = st.context;
  if (context && m->hAudit > 0) {
    vespClose(context, m->hAudit, 0);
    if (m->pszAuditShadow && m->pszAuditShadow[0]) vespRemove(context, m->pszAuditShadow, 2);
  }
  m->hAudit = -1;
  m->opts.hAudit = -1;
  DropAuditShadowName(m);
  free(m->pbMemAudit);
  m->pbMemAudit = nullptr;
  m->dwMemAuditLen = 0;

  if (m->hMapObject) {
    if (st.started) ezrMapReportEvent(m->hMapObject, EZR_EVENT_MAP_END, 0, 0);
    if (st.created) {
      if (st.storedInSet && loop.list->pPreloaded && loop.list->pPreloaded->hMapObject == m->hMapObject)
        loop.list->pPreloaded->hMapObject = nullptr;
      ezrObjectDestroy(m->hMapObject);
      m->hMapObject = nullptr;
    }
  }
  if (st.startBanner) {
    WriteMapAdapterTrace(m->pThreadParam, m->szMapPath, 0, 0);
    st.startBanner = false;
  }

  ReleaseCardStates(m, context);
  FreeMaskedAliasesCommandLines(m);
  ReleaseCards(m);
  if (!loop.interactive) ReleaseEchoEntries(m);
  free(m->pszFailText);
  m->pszFailText = nullptr;
  m->dwFailTextLen = 0;
  free(m->pszEchoArgs);
  m->pszEchoArgs = nullptr;
  m->nEchoArgsCap = 0;
  FreeVespIO(&st.vector);
  st.context = nullptr;
}

// ---- RUN sub-maps and kept map objects (step 32) ----

DeferredKeptObject* FindKept(DeferredCleanupList* cl, void* object) {
  for (uint32_t k = 0; cl && cl->pKept && k < cl->wKeptCount; ++k)
    if (cl->pKept[k].pMapObject == object) return &cl->pKept[k];
  return nullptr;
}

void RecordKept(DeferredCleanupList* cl, void* object, uint32_t keep) {
  int empty = -1;
  for (uint32_t k = 0; cl->pKept && k < cl->wKeptCount; ++k) {
    if (cl->pKept[k].pMapObject == object) {
      if (keep) cl->pKept[k].bKeep = keep;
      return;
    }
    if (!cl->pKept[k].pMapObject) empty = static_cast<int>(k);
  }
  if (empty >= 0) {
    cl->pKept[empty].pMapObject = object;
    cl->pKept[empty].bKeep = keep;
    return;
  }
  if (cl->wKeptCount == UINT16_MAX) return;  // then the parent's end destroys it
  void* grown = UGlobalReAllocPtr(cl->pKept, (static_cast<size_t>(cl->wKeptCount) + 1) * sizeof(DeferredKeptObject), 1);
  if (!grown) {
    Debug(__LINE__, errno, "");
    return;
  }
  cl->pKept = static_cast<DeferredKeptObject*>(grown);
  cl->pKept[cl->wKeptCount].pMapObject = object;
  cl->pKept[cl->wKeptCount].bKeep = keep;
  ++cl->wKeptCount;
}

void SettleSubMaps(Loop& loop, MapState& st) {
  MAPSTORUN* m = st.map;
  DeferredCleanupList* cl = loop.interactive ? &loop.list->localCleanup : loop.list->pCleanup;
  for (uint32_t i = 0; m->pSubMaps && i < m->wSubMapCount; ++i) {
    MapSet& sub = m->pSubMaps[i];
    free(sub.pCards);
    sub.pCards = nullptr;
    if (sub.hLoadedMap) {
      if (__atomic_load_n(&gbUseRunMapCache, __ATOMIC_ACQUIRE) && lpfnDecUsageRunMapTableFn)
        lpfnDecUsageRunMapTableFn(sub.dwCacheIndex);
      else
        UnLoadVespMap(sub.hLoadedMap, st.vector);
      sub.hLoadedMap = nullptr;
    }
    if (sub.hMapObject) {
      DeferredKeptObject* kept = FindKept(cl, sub.hMapObject);
      if (!kept) {
        ezrObjectDestroy(sub.hMapObject);
      } else if (!kept->bKeep) {
        ezrObjectDestroy(sub.hMapObject);
        kept->pMapObject = nullptr;
        kept->bKeep = 0;
      }
      sub.hMapObject = nullptr;
    }
  }
  free(m->pSubMaps);
  m->pSubMaps = nullptr;
  m->wSubMapCount = 0;
  if (!cl) return;
  if (cl->wLevel == 0) {
    for (uint32_t k = 0; cl->pKept && k < cl->wKeptCount; ++k)
      if (cl->pKept[k].pMapObject) ezrObjectDestroy(cl->pKept[k].pMapObject);
    free(cl->pKept);
    cl->pKept = nullptr;
    cl->wKeptCount = 0;
  } else if (m->hMapObject && !st.destroyAtEnd) {
    RecordKept(cl, m->hMapObject, m->bKeepMapObject);
  }
}

// ---- Console ----

int16_t ConsoleBanner(MAPSTORUN* m) {
  if (!__atomic_load_n(&bHasInterval, __ATOMIC_RELAXED)) __atomic_store_n(&nInterval, 2, __ATOMIC_RELAXED);
  const int interval = __atomic_load_n(&nInterval, __ATOMIC_RELAXED);
  nUpdateInterval = interval;
  if (interval <= 0) return 0;
  char line[512];
  snprintf(line, sizeof line, "\n%s", szAppName);
  vesp_printf(line);
  char format[256];
  GetStringFromResource(0, "TaskbenchVersion", format, sizeof format);
  // The text is used as a format only when it takes exactly three texts.
  int texts = 0;
  bool plain = true;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
    } else if (p[1] == 's') {
      ++texts;
      ++p;
    } else {
      plain = false;
    }
  }
  if (plain && texts == 3)
    snprintf(line, sizeof line, format, "Linux(i686) ", szVersion, "\n");
  else
    snprintf(line, sizeof line, "%s %s%s%s", format, "Linux(i686) ", szVersion, "\n");
  vesp_printf(line);
  // The driver carries no notice text of its own: the line stays empty.
  vesp_printf("\n\n");
  char key[256];
  GetStringFromResource(0, "MapFile", key, sizeof key);
  const char* args = TextOrEmpty(m->pszEchoArgs);
  size_t length = strlen(key) + strlen(args) + 2;
  char* text = static_cast<char*>(malloc(length));
  if (!text) return RUNLOOP_NO_MEMORY;
  snprintf(text, length, "%s%s\n", key, args);
  vesp_printf(text);
  free(text);
  return 0;
}

// ---- One map ----

enum class Outcome { Next, Stop };

// Sets the adapter trace properties of a map running inside the launcher;
// non-zero when a property call failed.
int SetAdapterTrace(Loop& loop, MapState& st) {
  MAPSTORUN* m = st.map;
  void* object = m->hMapObject;
  if (!loop.rm) {
    ezrPropertySetInteger(object, PROP_ADAPTER_TRACE, 0, ADAPTER_TRACE_OWN);
    return 0;
  }
  THREADPARAM* tp = m->pThreadParam;
  const uint8_t mode = tp ? tp->trace.bMode : 0;
  if (mode == ADAPTER_TRACE_OFF) return ezrPropertySetInteger(object, PROP_ADAPTER_TRACE, 0, ADAPTER_TRACE_OFF);
  if (mode != ADAPTER_TRACE_FILE) return ezrPropertySetInteger(object, PROP_ADAPTER_TRACE, 0, ADAPTER_TRACE_OWN);
  int rc = ezrPropertySetInteger(object, PROP_ADAPTER_TRACE, 0, ADAPTER_TRACE_FILE);
  if (rc == 0) rc = ezrPropertySetInteger(object, PROP_TRACE_KIND, 0, 2);
  if (rc == 0) {
    char file[sizeof tp->trace.szText];
    memcpy(file, tp->trace.szText, sizeof file);
    file[sizeof file - 1] = '\0';
    rc = ezrPropertySetText(object, PROP_TRACE_FILE, 0, file);
  }
  if (rc == 0) st.startBanner = WriteMapAdapterTrace(tp, m->szMapPath, 0, 1) == 1;
  return rc;
}

// Step 19: the map object of the run; false when the map is given up.
bool MakeMapObject(Loop& loop, MapState& st, MapSet* set) {
  MAPSTORUN* m = st.map;
  MapRunList* list = loop.list;
  const bool shared = !loop.interactive && list->bRunChild;
  if (shared) m->hMapObject = set ? set->hMapObject : nullptr;
  auto setRunProperties = [&](void* object) {
    ezrPropertySetInteger(object, PROP_RUN_NUMBER, 0, static_cast<int32_t>(list->dwRunPropNum));
    if (list->pszRunProp) ezrPropertySetText(object, PROP_RUN_TEXT, 0, list->pszRunProp);
  };
  if (m->hMapObject) {
    st.destroyAtEnd = false;
    if (shared) {
      if (ezrMapUpdateCardInfos(m->hMapObject, m->opts.pCardInfo) != EZR_OK) return false;
      setRunProperties(m->hMapObject);
    }
    return true;
  }
  EzrObject* object = nullptr;
  if (ezrMapCreateAllObjects(&object, m->szMapPath, &m->exeOpts, m->opts.pCardInfo, m->opts.dwCardCount,
                             SetVespMapStatus, nullptr) != EZR_OK ||
      !object)
    return false;
  m->hMapObject = object;
  st.created = true;
  st.destroyAtEnd = true;
  if (m->dwInstance && ezrPropertySetInteger(object, PROP_INSTANCE, 0, static_cast<int32_t>(m->dwInstance)) != EZR_OK)
    return false;
  if (shared) {
    // A RUN child hands its object to the calling map's sub-map entry for
    // the next RUN of the same map, and gets the properties handed down
    // from the first run on.
    setRunProperties(object);
    if (set) {
      set->hMapObject = object;
      st.storedInSet = true;
      st.destroyAtEnd = false;
    }
  }
  return true;
}

// Step 24: runs the map; the code goes to the map's return code.
void RunTheMap(Loop& loop, MapState& st, MapSet* set, bool preloaded) {
  MAPSTORUN* m = st.map;
  EngineIoVector* v = st.vector;
  RunStatusProc status = loop.interactive ? MapStatusProc : nullptr;
  char** failText = &m->pszFailText;
  void* breakpoints = lpGlobalDebugCallBacks;
  if (breakpoints) {
    void* handle = LoadVespMap(m->szMapPath, MapStatusProc, &m->opts, v, VespExitProc, &m->wReturnCode);
    if (!handle) return;
    uint8_t* table = static_cast<uint8_t*>(breakpoints);
    int32_t count = 0;
    memcpy(&count, table + kBreakCountOffset, sizeof count);
    uint8_t* records = table + kBreakRecordsOffset;
    for (int32_t i = 0; i < count; ++i)
      SetBreakPoint(handle, v, records + static_cast<size_t>(i) * kBreakRecordSize, i == 0 ? 0 : 1);
    m->wReturnCode = RunVespMap(handle, nullptr, 0, nullptr, -1, v, failText, nullptr);
    UnLoadVespMap(handle, v);
    return;
  }
  if (preloaded) {
    uint16_t error = 0;
    EnterCriticalSection(nullptr);
    if (!set->hLoadedMap) set->hLoadedMap = LoadVespMap(m->szMapPath, status, &m->opts, v, VespExitProc, &error);
    // A set bound to an engine instance runs through the instance.
    void* loaded = set->hLoadedMap && set->hInstance ? set->hInstance : set->hLoadedMap;
    LeaveCriticalSection(nullptr);
    if (!loaded && error == 0) error = ENGINE_ERR_INTERNAL;
    m->wReturnCode = error;
    if (error == 0)
      m->wReturnCode = RunVespMap(loaded, m->opts.pCardInfo, m->opts.dwCardCount, m->opts.pszWorkPrefix,
                                  m->opts.hAudit, v, failText, &m->opts);
    return;
  }
  m->wReturnCode = PerformMapping(m->szMapPath, status, &m->opts, v, VespExitProc, failText);
}

Outcome RunMap1(Loop& loop, MAPSTORUN* m, int16_t* stopCode) {
  MapRunList* list = loop.list;
  MapState st;
  st.map = m;

  // 1, 2. Run list and absolute map path.
  __atomic_store_n(&bDone, 0, __ATOMIC_RELAXED);
  m->pRunList = list;
  if (m->szMapPath[0] != '/') {
    char directory[kPathSize];
    if (!getcwd(directory, sizeof directory)) {
      Debug(__LINE__, errno, "");
      *stopCode = RUNLOOP_NO_CWD;
      return Outcome::Stop;
    }
    size_t dl = strlen(directory), pl = strnlen(m->szMapPath, kPathSize - 1);
    if (dl + 1 + pl + 1 > kPathSize) {
      Debug(__LINE__, 0, "");
      *stopCode = RUNLOOP_PATH_TOO_LONG;
      return Outcome::Stop;
    }
    char path[kPathSize];
    memcpy(path, directory, dl);
    path[dl] = '/';
    memcpy(path + dl + 1, m->szMapPath, pl);
    path[dl + 1 + pl] = '\0';
    memcpy(m->szMapPath, path, dl + pl + 2);
  }

  // 3, 4. Diagnostic record and console banner.
  {
    time_t now = time(nullptr);
    char when[32] = "";
    ctime_r(&now, when);
    when[strcspn(when, "\n")] = '\0';
    char text[64];
    snprintf(text, sizeof text, "New Map File - %s ", when);
    Debug(__LINE__, 0, text, m->pszEchoArgs);
  }
  if (loop.interactive) {
    int16_t rc = ConsoleBanner(m);
    if (rc) {
      *stopCode = rc;
      return Outcome::Stop;
    }
  }

  // 5. Card listing and card editing instead of a run.
  const bool list1 = __atomic_load_n(&bListCardInfo, __ATOMIC_RELAXED) != 0;
  const bool edit = __atomic_load_n(&bEditCards, __ATOMIC_RELAXED) != 0;
  if (list1 || edit) {
    if (!loop.interactive) {
      *stopCode = RUNLOOP_CARDS_OPTION;
      return Outcome::Stop;
    }
    if (list1)
      ListCardInfo(m);
    else
      EditCards(m);
    return Outcome::Next;
  }

  // 6, 7. Unique number and map directory.
  m->bStartedByRun = list->bRunChild;
  m->dwUniqueNum = NextUniqueNumber();
  if (!GotoMapDirectory(m)) {
    Debug(__LINE__, errno, "");
    if (!loop.interactive) {
      *stopCode = RUNLOOP_BAD_MAP_DIR;
      return Outcome::Stop;
    }
    char message[MESSAGE_BUFFER_SIZE];
    GetMessage(RUNLOOP_BAD_MAP_DIR, message, sizeof message);
    char text[MESSAGE_BUFFER_SIZE + 4];
    snprintf(text, sizeof text, "\n%s\n", message);
    vesp_printf(text);
    loop.lastAdjusted = RUNLOOP_CONSOLE_BAD_DIR;
    return Outcome::Next;
  }

  // 8, 9. Derived names and instance.
  __atomic_store_n(&dwObjectsFound, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&dwObjectsBuilt, 0, __ATOMIC_RELAXED);
  FixDirectories(m);
  m->dwInstance = list->dwInstance;
  if (loop.interactive && __atomic_load_n(&nInterval, __ATOMIC_RELAXED) > 0) m->dwInstance = 0;

  // 10, 11. Preloaded map and I/O vector.
  MapSet* set = list->pPreloaded;
  const bool preloaded = set && strncmp(set->szPath, m->szMapPath, kPathSize) == 0;
  st.vector = InitVespIO();
  if (!st.vector) {
    DropAuditShadowName(m);
    *stopCode = RUNLOOP_NO_MEMORY;
    return Outcome::Stop;
  }
  st.context = IoContextOf(st.vector);
  st.context->pRun = m;
  st.context->pRunList = list;
  m->pThreadParam = list->pExtension ? list->pExtension->pThreadParam : nullptr;

  // 12. Card information.
  if (!preloaded && !m->opts.pCardInfo) {
    uint16_t count = 0, error = 0;
    m->opts.pCardInfo = GetCardInfo(m->szMapPath, &count, st.vector, nullptr, &error);
    m->opts.dwCardCount = m->opts.pCardInfo ? count : 0;
    if (!m->opts.pCardInfo) *stopCode = static_cast<int16_t>(error);
  }
  if (!m->opts.pCardInfo) {
    if (*stopCode == 0) *stopCode = RUNLOOP_NO_CARDS;
    Log(loop, m, MSG_NO_CARD_INFO, m->szMapPath, __LINE__);
    AbandonMap(loop, st);
    return Outcome::Stop;
  }

  // 13. Card overrides: a map whose overrides cannot be applied does not run.
  if (OverrideCards(m, st.vector) != 1) {
    Debug(__LINE__, errno, "");
    Log(loop, m, MSG_OVERRIDES_FAILED, m->szMapPath, __LINE__);
    Debug(__LINE__, 0, "Error - RunAllMaps(); OverrideCards() Failure.");
    AbandonMap(loop, st);
    *stopCode = RUNLOOP_OVERRIDES;
    return Outcome::Stop;
  }

  // 15. The run entry inside the launcher.
  const bool auditOn = m->exeOpts.bAuditOn != 0;
  const char* auditName = nullptr;
  if (auditOn && !m->bAuditInMemory)
    auditName = m->pszAuditShadow && m->pszAuditShadow[0] ? m->pszAuditShadow : m->szAuditFile;
  if (loop.rm) {
    const size_t cards = m->opts.dwCardCount ? m->opts.dwCardCount : 1;
    m->pdwPending = static_cast<uint32_t*>(calloc(cards, sizeof(uint32_t)));
    st.deleteFlags = static_cast<uint8_t*>(calloc(cards, 1));
    if (!m->pdwPending || !st.deleteFlags) {
      Log(loop, m, MSG_NO_PENDING_FLAGS, m->szMapPath, __LINE__);
      Debug(__LINE__, 0, "Error - RunAllMaps(); lpdwPends Alloc Failure.");
      AbandonMap(loop, st);
      *stopCode = RUNLOOP_NO_MEMORY;
      return Outcome::Stop;
    }
    DoDelFlagsForRM(st.vector, st.deleteFlags);
    Log(loop, m, MSG_BEFORE_RUN_ENTRY, m->szMapPath, __LINE__);
    THREADPARAM* tp = m->pThreadParam;
    uint64_t entry = RMAddRunEntry(tp ? tp->hrm : nullptr, tp ? static_cast<uint16_t>(tp->dwWatch) : 0,
                                   m->opts.pCardInfo, static_cast<uint16_t>(m->opts.dwCardCount), auditName,
                                   m->opts.pszWorkPrefix, tp ? tp->dwInstance : m->dwInstance, ProcessId(),
                                   tp ? tp->wPriority : 0, tp ? tp->qwThreadId : 0, m->pdwPending, st.deleteFlags);
    if (entry != UINT64_MAX) {
      list->dwRunEntry = static_cast<uint32_t>(entry);
      st.runEntry = true;
    } else {
      list->dwRunEntry = 0;
      Debug(__LINE__, 0, "");
    }
    Log(loop, m, MSG_AFTER_RUN_ENTRY, m->szMapPath, __LINE__);
  }

  // 16. Shadow files: no output may bypass its shadow.
  if (DoShadows(m, st.vector) != 1) {
    Debug(__LINE__, errno, "");
    AbandonMap(loop, st);
    *stopCode = RUNLOOP_NO_SHADOWS;
    return Outcome::Stop;
  }

  // 17, 18. The audit log.
  if (m->bAuditInMemory) m->bAppendAudit = 0;
  m->opts.hAudit = -1;
  m->hAudit = -1;
  if (auditOn) {
    const bool shadow = m->pszAuditShadow && m->pszAuditShadow[0];
    const char* name = m->bAuditInMemory ? "" : shadow ? m->pszAuditShadow : m->szAuditFile;
    int32_t handle;
    if (m->bAppendAudit && !shadow && FileExists(m->szAuditFile)) {
      handle = vespOpen(st.context, name, IOKIND_AUDIT, IOFLAG_RDWR);
      if (handle > 0) vespSeek(st.context, handle, 0, 2);
    } else {
      handle = vespCreat(st.context, name, IOKIND_AUDIT, 0);
    }
    if (handle <= 0) {
      m->nExecSummaryLevel = 0;
      m->dwDataAuditLevel = 0;
      Debug(__LINE__, errno, "");
      AbandonMap(loop, st);
      *stopCode = RUNLOOP_NO_AUDIT;
      return Outcome::Stop;
    }
    m->hAudit = handle;
    if (m->dwDataAuditLevel) m->opts.hAudit = handle;
    DoAuditLogHeader(st.vector);
  } else {
    m->bAuditInMemory = 0;
  }

  // 19 to 21. Map object, map start and adapter trace.
  if (!MakeMapObject(loop, st, preloaded ? set : nullptr)) {
    Debug(__LINE__, 0, "");
    AbandonMap(loop, st);
    loop.lastAdjusted = RUNLOOP_NO_MAP_OBJECT;
    return Outcome::Next;
  }
  ezrMapReportEvent(m->hMapObject, EZR_EVENT_MAP_START, 0, 0);
  st.started = true;
  m->dwLastProgress = 0;
  m->nLastDirection = -1;
  if (SetAdapterTrace(loop, st) != 0) {
    Debug(__LINE__, 0, "");
    AbandonMap(loop, st);
    loop.lastAdjusted = RUNLOOP_NO_MAP_OBJECT;
    return Outcome::Next;
  }

  // 22 to 24. The run.
  st.context->bRunning = 1;
  if (m->nEchoCount > 1) SortEchoData(m);
  GetMSTick(&m->dwStartTick);
  time_t started = time(nullptr);
  m->tStartTime = started;
  if (loop.interactive) {
    dwstartms = m->dwStartTick;
    tmStart = started;
  }
  m->opts.pProfile = __atomic_load_n(&pprofInfo, __ATOMIC_ACQUIRE);
  RunTheMap(loop, st, set, preloaded);
  ReleaseRunIOLock(st.context);

  // 25 to 27. Commit, END banner, end time.
  const uint16_t code = m->wReturnCode;
  if (loop.interactive) __atomic_store_n(&bDone, 1, __ATOMIC_RELAXED);
  const uint16_t cleaned = DoCleanup(m, st.vector, code, 1, CLEANUP_ALL_CARDS);
  if (st.startBanner) {
    WriteMapAdapterTrace(m->pThreadParam, m->szMapPath, 0, 0);
    st.startBanner = false;
  }
  time_t ended = time(nullptr);
  m->tEndTime = ended;
  GetMSTick(&m->dwEndTick);
  long seconds = static_cast<long>(ended - (loop.interactive ? tmStart : started));
  uint32_t milliseconds = m->dwEndTick - (loop.interactive ? dwstartms : m->dwStartTick);

  // 28, 29. Closing summary, audit trailer, success.
  if (auditOn) {
    m->wReturnCode = cleaned;
    DoReturnCode(m, st.vector, cleaned, seconds, milliseconds);
    if (m->nMapSettingsLevel) DoMapSettings(st.vector);
    if (m->nDataSettingsLevel) DoCardSettings(st.vector);
    DoAuditLogTrailer(st.vector);
    m->hAudit = -1;
  } else {
    DoReturnCode(m, st.vector, cleaned, seconds, milliseconds);
  }
  const bool ok = IsSuccess(&loop.lastAdjusted, m->dwWarningMask, cleaned) != 0;

  // 30, 31. Run-file removal; the run entry.
  DeleteIOfiles(st.vector, ok ? 1 : 0);
  free(m->pszFailText);
  m->pszFailText = nullptr;
  m->dwFailTextLen = 0;
  if (m->bDeleteWork) DeleteWorkFiles(m);
  if (loop.rm) {
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(cleaned));
    Log(loop, m, MSG_MAP_CODE, text, __LINE__);
    Log(loop, m, !ok ? MSG_MAP_FAILED : cleaned == 0 ? MSG_MAP_SUCCEEDED : MSG_MAP_WARNING, text, __LINE__);
    Log(loop, m, MSG_BEFORE_REMOVE_ENTRY, m->szMapPath, __LINE__);
    RemoveRunEntry(loop, st);
    Log(loop, m, MSG_AFTER_REMOVE_ENTRY, m->szMapPath, __LINE__);
  }

  // 32, 33. RUN sub-maps, kept objects, map end.
  SettleSubMaps(loop, st);
  FreeMaskedAliasesCommandLines(m);
  if (m->hMapObject) {
    ezrMapReportEvent(m->hMapObject, EZR_EVENT_MAP_END, 0, 0);
    if (st.destroyAtEnd) {
      ezrObjectDestroy(m->hMapObject);
      m->hMapObject = nullptr;
    }
  }

  // 34. The map's piece of the return buffer. A piece that cannot be added
  // is not dropped silently: the list reports the memory failure and stops.
  const bool appended = AddReturnPieces(loop, m, ok);

  // 35, 36. Release.
  ReleaseCardStates(m, st.context);
  FreeVespIO(&st.vector);
  st.context = nullptr;
  free(m->pszEchoArgs);
  m->pszEchoArgs = nullptr;
  m->nEchoArgsCap = 0;
  if (loop.interactive && __atomic_load_n(&nInterval, __ATOMIC_RELAXED) != 0) {
    vesp_printf("\n");
    if (__atomic_load_n(&bVespCCAbort, __ATOMIC_ACQUIRE)) {
      char text[256];
      GetStringFromResource(0, "CleaningUp", text, sizeof text);
      vesp_printf(text);
    }
  }
  ReleaseCards(m);
  DropAuditShadowName(m);
  if (!appended) {
    loop.lastAdjusted = RUNLOOP_NO_MEMORY;
    *stopCode = RUNLOOP_NO_MEMORY;
    return Outcome::Stop;
  }
  return Outcome::Next;
}

}  // namespace

extern "C" int16_t RunAllMaps(MapRunList* list) {
  if (!list) return RUNLOOP_NO_MEMORY;
  Loop loop{};
  loop.list = list;
  loop.interactive = list->pExtension && list->pExtension->bInteractive == 1;
  loop.rm = list->bRMMode != 0;
  loop.lastAdjusted = 0;
  __atomic_store_n(&bScreenControl, 0, __ATOMIC_RELAXED);
  Debug(__LINE__, 0, "  *** *** RUN_ALL_MAPS entry point *** ***");

  for (uint32_t i = 0; list->pMaps && i < list->wMapCount; ++i) {
    if (__atomic_load_n(&bVespCCAbort, __ATOMIC_ACQUIRE)) break;
    int16_t stopCode = 0;
    if (RunMap1(loop, &list->pMaps[i], &stopCode) == Outcome::Stop) return stopCode;
  }
  if (loop.interactive && hpt) {
    DestroyTable(hpt);
    hpt = nullptr;
  }
  return loop.lastAdjusted;
}

extern "C" int SortEchoData(MAPSTORUN* map) {
  const uint32_t n = map->nEchoCount;
  if (!map->pEcho || n < 2) return 1;
  EchoEntry* copy = static_cast<EchoEntry*>(malloc(static_cast<size_t>(n) * sizeof(EchoEntry)));
  bool* taken = static_cast<bool*>(calloc(n, sizeof(bool)));
  if (!copy || !taken) {
    free(copy);
    free(taken);
    Debug(__LINE__, errno, "");
    return 0;
  }
  memcpy(copy, map->pEcho, static_cast<size_t>(n) * sizeof(EchoEntry));
  uint32_t next = 0;
  uint32_t inputs = 0, outputs = 0;
  for (uint32_t c = 0; map->opts.pCardInfo && c < map->opts.dwCardCount && next < n; ++c) {
    const bool input = (map->opts.pCardInfo[c].bFlags & CARD_FLAG_INPUT) != 0;
    const uint32_t number = input ? ++inputs : ++outputs;
    for (uint32_t k = 0; k < n; ++k) {
      if (taken[k] || (copy[k].bInput != 0) != input || copy[k].wCard != number) continue;
      taken[k] = true;
      map->pEcho[next++] = copy[k];
      break;
    }
  }
  for (uint32_t k = 0; k < n; ++k)
    if (!taken[k]) map->pEcho[next++] = copy[k];
  free(copy);
  free(taken);
  return 1;
}

extern "C" void ReturnToHomeDirectory(const char* directory) {
  if (!directory || chdir(directory) != 0) Debug(__LINE__, errno, "", directory);
}

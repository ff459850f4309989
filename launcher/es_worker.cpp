// The map-run worker of the pool: it waits on its slot's event, builds the
// run record of the run handed to it, prepares the I/O context and the cards
// with the map-run driver, registers the run with the resource manager, runs
// the watch's preloaded map, has the driver commit or roll back the cards,
// reports and counts the result, releases what the run held and returns its
// slot. A run whose set-up fails before it is counted as started is reported
// through SimulateMapRun; one that fails after is completed as a failed run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adptrace.h"
#include "audit.h"
#include "commit.h"
#include "es_misc.h"
#include "launcher.h"
#include "launchsvc.h"
#include "lnchreport.h"
#include "lstat.h"
#include "mapset.h"
#include "mapthread.h"
#include "pending.h"
#include "platform/engine.h"
#include "platform/rmclient.h"
#include "runmapcache.h"
#include "runvespex.h"
#include "success.h"
#include "vespexit.h"
#include "vespfile.h"
#include "vespio.h"
#include "vespmutx.h"
#include "vespthr.h"
#include "vesputil.h"
#include "watch.h"

namespace {

constexpr const char* kSource = "es_misc";

// Map-object properties of a run.
constexpr uint32_t kPropInstance = 101;
constexpr uint32_t kPropTraceMode = 165;
constexpr uint32_t kPropTraceKind = 166;
constexpr uint32_t kPropTraceFile = 167;

bool Stopping() { return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) != 0; }

void Diagnostic(int line, int errnum, const char* message) {
  fnDoDebug(kSource, line, errnum, message, nullptr, VESP_DEBUG_INFO);
}

// A diagnostic record whose text names the map: format holds one "%s".
void DiagnosticMap(int line, const char* format, const char* mapPath) {
  char text[512];
  snprintf(text, sizeof text, format, mapPath);
  Diagnostic(line, 0, text);
}

void SleepMs(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// What one run holds while the worker sets it up, runs and completes it.
struct Run {
  THREADPARAM* param = nullptr;
  uint32_t slot = 0;
  uint32_t watch = 0;
  uint32_t instance = 0;
  MAPSTORUN* record = nullptr;
  EngineIoVector* vector = nullptr;
  EngineIoContext* context = nullptr;
  MapRunList list{};
  RunParmExtension extension{};
  EngineStatusRecord status{};
  uint8_t* deleteFlags = nullptr;
  const char* auditName = nullptr;  // the audit path handed to the resource manager
  bool runEntry = false;
  bool startBanner = false;
  char mapPath[sizeof(PFILE)] = {};

  void Log(uint32_t id, const char* text, int line) const { QZLogMsg(id, text, instance, kSource, line); }
};

void Stat(uint32_t kind, int32_t value, THREADPARAM* param) {
  DoStat(kind, static_cast<uint32_t>(value), param);
}

// Step 51: the run entry goes, with the pending entries handed over to it.
void RemoveRunEntry(Run& r) {
  if (!r.runEntry) return;
  r.Log(123, r.mapPath, __LINE__);
  RMRemoveRunEntry(hrm, r.param->qwRunEntry, static_cast<uint32_t>(gpidNo));
  r.Log(124, r.mapPath, __LINE__);
  r.runEntry = false;
}

void FreeEchoEntries(MAPSTORUN* m) {
  for (uint32_t i = 0; m->pEcho != nullptr && i < m->nEchoCount; ++i) {
    if (!m->pEcho[i].bNotOwned && !m->pEcho[i].bByAddress) free(m->pEcho[i].pData);
    m->pEcho[i].pData = nullptr;
  }
  free(m->pEcho);
  m->pEcho = nullptr;
  m->nEchoCount = 0;
}

// What a run record holds that SimulateMapRun does not release: the cards'
// texts (a file card's shadow removed), database information, echo entries
// and display texts; then the I/O vector. Before SimulateMapRun, which frees
// the record, so that nothing touches the record after it.
void ReleaseSetup(Run& r) {
  MAPSTORUN* m = r.record;
  if (m != nullptr) {
    for (uint32_t i = 0; m->pCardState != nullptr && i < m->opts.dwCardCount; ++i) {
      CardRunState& s = m->pCardState[i];
      const bool file = m->opts.pCardInfo == nullptr || m->opts.pCardInfo[i].wAdapterType == ADAPTER_FILE;
      if (s.pszText != nullptr && file) {
        if (s.pszText[0] != '\0' && r.context != nullptr) vespRemove(r.context, s.pszText, 2);
        vespReleaseShadow(s.pszText);
      }
      free(s.pszText);
      s.pszText = nullptr;
      if (!file) {
        free(s.pDBInfo);
        s.pDBInfo = nullptr;
      }
    }
    FreeEchoEntries(m);
    FreeMaskedAliasesCommandLines(m);
    free(m->pszFailText);
    m->pszFailText = nullptr;
  }
  if (r.context != nullptr) r.context->pRun = nullptr;
  FreeVespIO(&r.vector);
  r.context = nullptr;
  free(r.deleteFlags);
  r.deleteFlags = nullptr;
}

// A set-up failure before the run counts as started: the run is reported
// as a simulated run with its code; a run entry that exists is removed.
void FailSetup(Run& r, uint16_t code) {
  ReleaseSetup(r);
  SimulateMapRun(r.param, code);
  r.record = nullptr;  // freed by SimulateMapRun
  r.param->pMapRun = nullptr;
  if (r.runEntry) {
    DiagnosticMap(__LINE__, "KOVA: Before RMRemoveRunEntry For [%s].", r.mapPath);
    RemoveRunEntry(r);
    DiagnosticMap(__LINE__, "KOVA: After RMRemoveRunEntry For [%s].", r.mapPath);
  }
}

// Steps 5 to 20, under gmtVesperanThreadStartup (held by the caller): the
// run record, the I/O context and the cards. false when the run failed (it
// has then been reported).
bool SetUp(Run& r) {
  THREADPARAM* run = r.param;
  r.record = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  if (r.record == nullptr) {
    if (run->bQueued) Stat(STAT_PENDING_STARTS, -1, nullptr);
    r.Log(4110, "mapstorun init failure", __LINE__);
    FailSetup(r, SIMRUN_RECORD);
    return false;
  }
  run->pMapRun = r.record;
  MAPSTORUN* m = r.record;
  const bool pathFits = strlen(r.mapPath) < sizeof m->szMapPath;
  if (pathFits) memcpy(m->szMapPath, r.mapPath, strlen(r.mapPath) + 1);
  if (!pathFits || LauncherInitStuff(run, 0) != 1) {
    if (run->bQueued) Stat(STAT_PENDING_STARTS, -1, nullptr);
    r.Log(4110, "mapstorun init failure", __LINE__);
    FailSetup(r, SIMRUN_RECORD);
    return false;
  }
  r.instance = run->dwInstance;
  run->hpt = hpt;

  r.list.pMaps = m;
  r.list.dwReturnLen = 0;
  r.list.bAbort = 0;
  r.list.wMapCount = 0;
  r.list.hpt = hpt;
  r.list.bFlags = 8 | LISTFLAG_LAUNCHER;
  r.list.pExtension = &r.extension;
  r.list.pCleanup = &run->cleanup;
  run->pRunList = &r.list;
  m->pRunList = &r.list;

  r.Log(110, r.mapPath, __LINE__);
  r.Log(2121, r.mapPath, __LINE__);

  m->bStartedByRun = 0;
  EnterCriticalSection(&gmtTmpName);
  m->dwUniqueNum = ++uUniqueFile;
  LeaveCriticalSection(&gmtTmpName);

  // The map directory becomes the whole process's working directory: no
  // other part of the launcher relies on it.
  if (!GotoMapDirectory(m)) Diagnostic(__LINE__, errno, "");
  if (!FixDirectories(m)) Diagnostic(__LINE__, errno, "");

  if (run->bQueued) Stat(STAT_PENDING_STARTS, -1, nullptr);

  r.vector = InitVespIO();
  if (r.vector == nullptr) {
    r.Log(4110, "init vespio failure", __LINE__);
    DiagnosticMap(__LINE__, "Error: VesperanThread - Init Vespio Failure: [%s].", r.mapPath);
    FailSetup(r, SIMRUN_RECORD);
    return false;
  }
  r.context = IoContextOf(r.vector);
  r.context->pRun = m;
  r.context->pRunList = &r.list;
  m->pRunList = &r.list;
  r.list.bRMMode = 1;

  const TIMETORUN& t = ttr[r.watch];
  const uint32_t cards = t.wCards;
  CARDINFO* copy = cards != 0 && t.pCardInfo != nullptr
                       ? static_cast<CARDINFO*>(calloc(cards, sizeof(CARDINFO)))
                       : nullptr;
  if (copy == nullptr) {
    r.Log(4110, "cardinfo allocation failure", __LINE__);
    FailSetup(r, SIMRUN_SETUP);
    return false;
  }
  memcpy(copy, t.pCardInfo, cards * sizeof(CARDINFO));
  m->opts.pCardInfo = copy;
  m->opts.dwCardCount = cards;
  m->szCardName[0] = '\0';

  if (DoFileOverrides(run, r.vector) != 1) {
    r.Log(4110, "file override failure", __LINE__);
    Diagnostic(__LINE__, errno, "Error: VesperanThread() - Failed DoFileOverrides().");
    DiagnosticMap(__LINE__, "Error: VesperanThread() - Map Failed [%s]", r.mapPath);
    FailSetup(r, SIMRUN_OVERRIDES);
    return false;
  }

  r.auditName = m->exeOpts.bAuditOn ? m->szAuditFile : nullptr;

  m->pdwPending = static_cast<uint32_t*>(calloc(cards, sizeof(uint32_t)));
  r.deleteFlags = static_cast<uint8_t*>(calloc(cards, 1));
  if (m->pdwPending == nullptr || r.deleteFlags == nullptr) {
    r.Log(4110, "lpdwpends failure", __LINE__);
    FailSetup(r, SIMRUN_SETUP);
    return false;
  }
  for (uint32_t i = 0; i < run->wInputs && i < cards; ++i)
    if (run->pIO[i].bRegistered) m->pdwPending[i] = static_cast<uint32_t>(run->pIO[i].qwPendingId);
  DoDelFlagsForRM(r.vector, r.deleteFlags);

  r.Log(112, r.mapPath, __LINE__);
  r.Log(1112, r.mapPath, __LINE__);
  Stat(STAT_MAPS_STARTING, 1, nullptr);
  return true;
}

// Step 26: the audit file, opened for appending or created. An audit whose
// open failed is never created over: the run fails and the old one stays.
bool OpenAudit(Run& r) {
  MAPSTORUN* m = r.record;
  const bool shadow = m->pszAuditShadow != nullptr && m->pszAuditShadow[0] != '\0';
  const char* name = m->bAuditInMemory ? "" : shadow ? m->pszAuditShadow : m->szAuditFile;
  m->opts.hAudit = -1;
  m->hAudit = -1;
  if (!m->exeOpts.bAuditOn) return true;
  struct stat st;
  int32_t handle;
  if (m->bAppendAudit && !shadow && !m->bAuditInMemory && stat(m->szAuditFile, &st) == 0) {
    handle = vespOpen(r.context, name, IOKIND_AUDIT, IOFLAG_RDWR);
    if (handle > 0) vespSeek(r.context, handle, 0, SEEK_END);
  } else {
    handle = vespCreat(r.context, name, IOKIND_AUDIT, 0);
  }
  if (handle <= 0) return false;
  m->hAudit = handle;
  if (m->dwDataAuditLevel) m->opts.hAudit = handle;
  return true;
}

// Step 32: the map-object properties, each only after the previous one.
bool SetProperties(Run& r) {
  MAPSTORUN* m = r.record;
  const AdapterTraceSetting& trace = r.param->trace;
  const int32_t mode = trace.bMode == ADAPTER_TRACE_OFF    ? ADAPTER_TRACE_OFF
                       : trace.bMode == ADAPTER_TRACE_FILE ? ADAPTER_TRACE_FILE
                                                           : ADAPTER_TRACE_OWN;
  if (ezrPropertySetInteger(m->hMapObject, kPropInstance, 0, static_cast<int32_t>(r.instance)) != EZR_OK) return false;
  if (ezrPropertySetInteger(m->hMapObject, kPropTraceMode, 0, mode) != EZR_OK) return false;
  if (mode != ADAPTER_TRACE_FILE) return true;
  if (ezrPropertySetInteger(m->hMapObject, kPropTraceKind, 0, 2) != EZR_OK) return false;
  if (ezrPropertySetText(m->hMapObject, kPropTraceFile, 0, trace.szText) != EZR_OK) return false;
  r.startBanner = WriteMapAdapterTrace(r.param, r.mapPath, 1, 1) == 1;
  return true;
}

// Step 44: the record's RUN sub-map sets.
void ReleaseSubMaps(Run& r) {
  MAPSTORUN* m = r.record;
  for (uint32_t i = 0; m->pSubMaps != nullptr && i < m->wSubMapCount; ++i) {
    MapSet& sub = m->pSubMaps[i];
    free(sub.pCards);
    sub.pCards = nullptr;
    if (sub.hLoadedMap == nullptr) continue;
    if (__atomic_load_n(&gbUseRunMapCache, __ATOMIC_ACQUIRE))
      DecUsageRunMapTable(sub.dwCacheIndex);
    else
      UnLoadVespMap(sub.hLoadedMap, r.vector);
    sub.hLoadedMap = nullptr;
  }
  free(m->pSubMaps);
  m->pSubMaps = nullptr;
  m->wSubMapCount = 0;
}

// Step 45: the run's kept map objects.
void SettleKeptObjects(Run& r) {
  DeferredCleanupList& cl = r.param->cleanup;
  MAPSTORUN* m = r.record;
  if (cl.wLevel == 0) {
    for (uint32_t k = 0; cl.pKept != nullptr && k < cl.wKeptCount; ++k)
      if (cl.pKept[k].pMapObject != nullptr && cl.pKept[k].pMapObject != m->hMapObject)
        ezrObjectDestroy(cl.pKept[k].pMapObject);
    free(cl.pKept);
    cl.pKept = nullptr;
    cl.wKeptCount = 0;
    return;
  }
  if (m->hMapObject == nullptr) return;
  for (uint32_t k = 0; cl.pKept != nullptr && k < cl.wKeptCount; ++k)
    if (cl.pKept[k].pMapObject == m->hMapObject) return;
  void* grown = UGlobalReAllocPtr(cl.pKept, (static_cast<size_t>(cl.wKeptCount) + 1) * sizeof(DeferredKeptObject), 1);
  if (grown == nullptr) return;
  cl.pKept = static_cast<DeferredKeptObject*>(grown);
  cl.pKept[cl.wKeptCount].pMapObject = m->hMapObject;
  cl.pKept[cl.wKeptCount].bKeep = 0;
  cl.wKeptCount += 1;
  m->hMapObject = nullptr;  // kept: destroyed by the list's owner
}

// Steps 21 to 50 of a run whose set-up succeeded.
void RunAndComplete(Run& r) {
  THREADPARAM* run = r.param;
  MAPSTORUN* m = r.record;
  const TIMETORUN& t = ttr[r.watch];

  const uint32_t delay = t.dwStartDelay;
  if (delay != 0) {
    char line[400];
    snprintf(line, sizeof line, "Vesperan- Sleep Delay Of [%u ms] For Map [%.300s].", delay, r.mapPath);
    Diagnostic(__LINE__, 0, line);
    SleepMs(delay);
  }

  const uint64_t entry = RMAddRunEntry(hrm, static_cast<uint16_t>(r.watch), m->opts.pCardInfo,
                                       static_cast<uint16_t>(m->opts.dwCardCount), r.auditName, m->szWorkPrefix,
                                       r.instance, static_cast<uint32_t>(gpidNo), run->wPriority, run->qwThreadId,
                                       m->pdwPending, r.deleteFlags);
  if (entry == UINT64_MAX) {
    r.Log(4110, "Add Run Entry failure", __LINE__);
    Stat(STAT_MAPS_STARTING, -1, nullptr);
    FailSetup(r, SIMRUN_RUN_ENTRY);
    return;
  }
  run->qwRunEntry = entry;
  r.runEntry = true;
  Stat(STAT_MAPS_STARTING, -1, nullptr);
  r.Log(113, r.mapPath, __LINE__);
  r.Log(1113, r.mapPath, __LINE__);

  if (DoShadowsES(run, r.vector) != 1) {
    r.Log(4110, "shadows failed", __LINE__);
    FailSetup(r, SIMRUN_SETUP);
    return;
  }
  // From here on the run entry stands for the pending entries.
  for (uint32_t i = 0; i < run->wInputs; ++i) run->pIO[i].bRegistered = 0;

  if (!OpenAudit(r)) {
    r.Log(4110, "open audit failed", __LINE__);
    FailSetup(r, SIMRUN_AUDIT);
    return;
  }

  Stat(STAT_MAP_STARTED, 0, run);
  if (m->exeOpts.bAuditOn) DoAuditLogHeader(r.vector);
  if (run->bQueued) DiagnosticMap(__LINE__, "Pending Thread Removed: %s.", r.mapPath);
  memset(&run->cleanup, 0, sizeof run->cleanup);
  m->dwInstance = r.instance;
  r.context->bRunning = 1;
  m->pThreadParam = run;
  run->tStart = time(nullptr);
  GetMSTick(&m->dwStartTick);
  m->tStartTime = run->tStart;
  DoMonitor(run, 1);

  // From the start count on, a failure is completed as a failed run (never
  // reported as a second, simulated start).
  uint16_t code;
  if (ezrMapCreateAllObjects(&m->hMapObject, r.mapPath, &m->exeOpts, m->opts.pCardInfo, m->opts.dwCardCount,
                             SetMapStatus, &r.status) != EZR_OK) {
    m->hMapObject = nullptr;
    r.Log(4110, "object creation failed", __LINE__);
    code = SIMRUN_SETUP;
  } else if (!SetProperties(r)) {
    code = SIMRUN_SETUP;
  } else {
    // The file journal hears of the run before the map runs.
    if (__atomic_load_n(&bJournalK4File, __ATOMIC_ACQUIRE)) InitializeK4FileJournal(run);
    r.Log(125, r.mapPath, __LINE__);
    m->dwRunState = RUNSTATE_INPUT_SIDE;
    if (__atomic_load_n(&gbLoadMapEveryTime, __ATOMIC_ACQUIRE))
      code = PerformMapping(r.mapPath, SetMapStatus, &m->opts, r.vector, VespExitProc, &m->pszFailText);
    else
      code = RunVespMap(t.hLoadedMap, m->opts.pCardInfo, m->opts.dwCardCount, m->opts.pszWorkPrefix,
                        m->opts.hAudit, r.vector, &m->pszFailText, &m->opts);
    ReleaseRunIOLock(r.context);
  }
  m->wReturnCode = code;
  m->tEndTime = time(nullptr);
  GetMSTick(&m->dwEndTick);
  r.Log(126, r.mapPath, __LINE__);
  const long seconds = static_cast<long>(m->tEndTime - run->tStart);
  const uint32_t elapsedMs = static_cast<uint32_t>(seconds) * 1000;

  code = DoCleanup(m, r.vector, code, 1, CLEANUP_ALL_CARDS);
  if (r.startBanner) WriteMapAdapterTrace(run, r.mapPath, 1, 0);
  if (m->exeOpts.bAuditOn) {
    m->wReturnCode = code;
    if (m->nExecSummaryLevel)
      DoReturnCode(m, r.vector, code, seconds, m->dwEndTick - m->dwStartTick);
    else
      DoAuditPlus(r.vector, 0);
    if (m->nMapSettingsLevel) DoMapSettings(r.vector);
    if (m->nDataSettingsLevel) DoCardSettings(r.vector);
    DoAuditLogTrailer(r.vector);
    m->hAudit = -1;
  } else {
    DoAuditPlus(r.vector, 0);
  }

  int16_t effective = 0;
  const bool success = IsSuccess(&effective, m->dwWarningMask, code) != 0;
  run->wReturnCode = code;
  if (success) {
    Stat(STAT_MAP_SUCCEEDED, static_cast<int32_t>(seconds), run);
  } else {
    PMIOtoLPTP(r.vector, m);
    char text[400];
    snprintf(text, sizeof text, "%.300s - return code %d", r.mapPath, static_cast<int>(effective));
    r.Log(4103, text, __LINE__);
    char line[400];
    snprintf(line, sizeof line, "Error: VesperanThread() - Map Failed: [%.300s], Status: [%ld].", r.mapPath,
             static_cast<long>(effective));
    Diagnostic(__LINE__, 0, line);
    Stat(STAT_MAP_FAILED, static_cast<int32_t>(seconds), run);
  }

  DeleteIOfiles(r.vector, success ? 1 : 0);
  if (__atomic_load_n(&bJournalK4File, __ATOMIC_ACQUIRE)) TerminateK4FileJournal(run);
  if (m->bDeleteWork) DeleteWorkFiles(m);
  free(m->pszFailText);
  m->pszFailText = nullptr;
  m->dwFailTextLen = 0;

  RemoveRunEntry(r);
  free(m->pdwPending);
  m->pdwPending = nullptr;
  EnterCriticalSection(&ttr[r.watch].runLock);
  if (ttr[r.watch].dwLiveRuns > 0) ttr[r.watch].dwLiveRuns -= 1;
  LeaveCriticalSection(&ttr[r.watch].runLock);
  __atomic_store_n(&ttr[r.watch].bRunActive, 0, __ATOMIC_RELEASE);

  FreeEchoEntries(m);
  ReleaseSubMaps(r);
  SettleKeptObjects(r);
  FreeVespIO(&r.vector);
  r.context = nullptr;
  free(r.deleteFlags);
  r.deleteFlags = nullptr;

  // The report file's entry: a success with a code (a warning, masked or
  // not) as a warning, a failure as an error, with the effective code.
  if (!success || code != 0)
    LLogWarningsAndErrors(run, elapsedMs, success ? 0 : 1, static_cast<uint16_t>(effective));
  DoMonitor(run, 0);
  FreeMaskedAliasesCommandLines(m);
  free(m->opts.pCardInfo);
  m->opts.pCardInfo = nullptr;
  free(m->pCardState);
  m->pCardState = nullptr;

  r.Log(111, r.mapPath, __LINE__);
  r.Log(2122, r.mapPath, __LINE__);
  DiagnosticMap(__LINE__, "Exiting VesperanThread [%s].", r.mapPath);
  Stat(STAT_MAP_ENDED, 0, run);

  if (m->hMapObject != nullptr) ezrObjectDestroy(m->hMapObject);
  m->hMapObject = nullptr;
  ezrMapThreadDone();
  vespReleaseShadow(m->pszAuditShadow);
  free(m->pszAuditShadow);
  free(m);
  r.record = nullptr;
  run->pMapRun = nullptr;
  run->pRunList = nullptr;
  FreeThreadParam(run);
}

// One run from the slot: set-up, run, completion; the slot is returned
// before the count of dispatched runs falls.
void DoRun(THREADPARAM* run, uint32_t slot) {
  Run r;
  r.param = run;
  r.slot = slot;
  r.watch = run->dwWatch;
  r.instance = static_cast<uint32_t>(-1);
  snprintf(r.mapPath, sizeof r.mapPath, "%s", run->pszMapPath != nullptr ? run->pszMapPath : "");
  memset(&r.extension, 0, sizeof r.extension);
  __atomic_store_n(&ttr[r.watch].bRunActive, 1, __ATOMIC_RELEASE);

  EnterCriticalSection(&gmtVesperanThreadStartup);
  while (__atomic_load_n(&run->bHold, __ATOMIC_ACQUIRE) && !Stopping()) SleepMs(10);
  bool ready = false;
  if (Stopping()) {
    Diagnostic(__LINE__, 0, "Error - VesperanThread(); Detected Launcher Shutdown, Exiting.");
    __atomic_store_n(&ttr[r.watch].bRunActive, 0, __ATOMIC_RELEASE);
  } else {
    ready = SetUp(r);
  }
  LeaveCriticalSection(&gmtVesperanThreadStartup);
  if (ready) RunAndComplete(r);

  CallMappingThread(nullptr, static_cast<int>(slot));
  LowerThreadNo();
}

}  // namespace

extern "C" void* VesperanThread(void* argument) {
  uint32_t* tsd = nullptr;
  initThreadSpecificData(&tsd);
  MapThreadSlot* handed = static_cast<MapThreadSlot*>(argument);
  const MapThreadSlot slot = *handed;
  __atomic_store_n(&handed->bStarted, 1, __ATOMIC_RELEASE);  // the pointer is not used again
  for (;;) {
    if (Stopping()) break;
    ezrWaitForSingleObject(slot.hEvent, EZR_INFINITE);
    THREADPARAM* run = MapThreadSlotRun(slot.dwIndex);
    if (run == nullptr) continue;
    if (Stopping()) {
      // A run found at a stop is given up: slot returned, count lowered.
      CallMappingThread(nullptr, static_cast<int>(slot.dwIndex));
      LowerThreadNo();
      break;
    }
    DoRun(run, slot.dwIndex);
  }
  return nullptr;
}

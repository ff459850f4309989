// The RUN entry: runs a map command line given in a RunParmBlock, for the
// RUN function of a running map and for programs loaded into the process;
// its profiling form; RUN instances; the reading of "@" command files; and
// the calls kept for the engine that do nothing.
#include "runvespex.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/engine.h"
#include "platform/enginealloc.h"
#include "mapset.h"
#include "parsearg.h"
#include "runmapcache.h"
#include "runvespex_int.h"
#include "success.h"
#include "threadparam.h"
#include "vesprun.h"
#include "vespio.h"
#include "vespioex.h"
#include "vespshm.h"
#include "vesputil.h"
#include "vthread.h"

extern "C" {

ProfileRecord* pprofInfo = nullptr;
char szAppName[100] = "";
char szTitleName[100] = "";
char szTitleNameRun[100] = "";
char szProfOutputFile[RUNMAP_PROF_OUT_SIZE] = "";
void* mrah = nullptr;

}  // extern "C"

using runvespex::FreshVector;
using runvespex::kTag;
using runvespex::SetTitle;

namespace {

constexpr char kPlatform[] = "Linux(i686) ";

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// Releases what the parser left in the map records and the record array.
void ReleaseMapRecords(MapRunList& list)
{
  for (uint16_t i = 0; i < list.wMapCount && list.pMaps != nullptr; ++i) runvespex::ReleaseMapRecord(list.pMaps[i]);
  free(list.pMaps);
  list.pMaps = nullptr;
  list.wMapCount = 0;
}

// Appends the status as "%d" to the list's return buffer (kept terminated
// one byte past its length for callers that read it as a text).
void AppendStatus(MapRunList& list, int32_t status)
{
  char text[16];
  const int n = snprintf(text, sizeof text, "%d", static_cast<int>(status));
  if (n <= 0) return;
  const size_t total = static_cast<size_t>(list.dwReturnLen) + static_cast<size_t>(n);
  auto* grown = static_cast<uint8_t*>(list.pbReturn != nullptr ? UGlobalReAllocPtr(list.pbReturn, total + 1, 0)
                                                                : GlobalAllocPtr(0, total + 1));
  if (grown == nullptr) {
    list.bAbort = 1;
    return;
  }
  memcpy(grown + list.dwReturnLen, text, static_cast<size_t>(n));
  grown[total] = '\0';
  list.pbReturn = grown;
  list.dwReturnLen = static_cast<uint32_t>(total);
}

// Hands the list's return buffer to the block (null and 0 when empty).
void HandOutput(MapRunList& list, RunParmBlock* block)
{
  if (list.pbReturn != nullptr && list.dwReturnLen == 0) {
    free(list.pbReturn);
    list.pbReturn = nullptr;
  }
  block->pOutput = list.pbReturn;
  block->dwOutputLen = list.pbReturn != nullptr ? list.dwReturnLen : 0;
  list.pbReturn = nullptr;
  list.dwReturnLen = 0;
}

// What a call must undo before it returns.
struct Teardown {
  bool outside = false;  // the call came from outside the launcher (flag bit 1 clear)
  bool joined = false;   // it joined the file-access registry
  bool launcher = false; // it carried the launcher's context (flag bits 1 and 2)

  void Run(int32_t code) const
  {
    if (outside) {
      TerminateVThreadStuff();
      if (joined) {
        if (code == 0) Debug(__LINE__, 0, "Info - RunMap(): Map Completed Successfully.");
        if (closeShm(0) != 0) Debug(__LINE__, 0, "Error - RunMap(); Unable To Close Shared Memory, Exiting.");
      }
      Debug(__LINE__, 0, "API Closing Connection.");
    }
    if (launcher) {
      if (code == 0) Debug(__LINE__, 0, "Info - RunMap(): Map Completed Successfully.");
      Debug(__LINE__, 0, "LAUNCHER Closing Connection.");
    }
  }
};

int32_t Finish(RunParmBlock* block, int32_t code)
{
  block->nReturn = code;
  if (kih == nullptr) runvespex::OpenTexts();
  DoReturnMsg(block, 0, "");
  return code;
}

// The set-up of a call from outside the launcher: the validation-thread
// hooks, the run interface once per process and, with file locking on, the
// registry. 0, or the status to return (nothing is left to undo then).
int32_t SetUpOutsideCall(Teardown& teardown)
{
  InitVThreadStuff();
  if (vespNewInitAPI(1) != 0) {
    TerminateVThreadStuff();
    return RUNMAP_NO_SETUP;
  }
  if (int32_t status = runvespex::JoinRegistry(teardown.joined); status != 0) {
    TerminateVThreadStuff();
    return status;
  }
  teardown.outside = true;
  return 0;
}

// Takes the context of a calling map's RUN function from its extension.
void TakeRunContext(MapRunList& list, RunParmExtension& local, const RunParmExtension& e, const RunParmBlock& block,
                    bool launcher)
{
  if (launcher) {
    list.pThreadParam = local.pThreadParam = e.pThreadParam;
    __atomic_store_n(&runmap_LogMsg, e.pThreadParam->lpfnLogMsg, __ATOMIC_RELEASE);
    lpfnRunMapTableFn = e.lpfnCacheLookup;
    lpfnDecUsageRunMapTableFn = e.lpfnCacheRelease;
    list.pszSystemFile = e.pszSystemFile;
  }
  list.pParentContext = e.pParentContext;
  prvt = e.pValidationPool;
  const char* text = static_cast<const char*>(block.pInput);
  list.pszCommandEnd = text != nullptr ? text + block.dwInputLen : nullptr;
  list.hAliasTable = e.hAliasTable;
  list.pszRunProp = e.pszRunProp;
  list.dwRunPropNum = e.dwRunPropNum;
  list.bRunChild = 1;
  list.bFlags = static_cast<uint8_t>(LISTFLAG_RUN_FROM_MAP | (launcher ? LISTFLAG_LAUNCHER : 0));
  list.hpt = block.pData2;
  list.pCleanup = static_cast<DeferredCleanupList*>(block.pData1);
}

}  // namespace

void runvespex::ReleaseMapRecord(MAPSTORUN& m)
{
  free(m.pszEchoArgs);
  m.pszEchoArgs = nullptr;
  free(m.pOverrides);
  m.pOverrides = nullptr;
  m.nOverrides = 0;
  free(m.opts.pCardInfo);
  m.opts.pCardInfo = nullptr;
  if (m.pEcho != nullptr) {
    for (uint32_t e = 0; e < m.nEchoCount; ++e)
      if (!m.pEcho[e].bNotOwned && !m.pEcho[e].bByAddress) free(m.pEcho[e].pData);
    free(m.pEcho);
    m.pEcho = nullptr;
  }
  m.nEchoCount = 0;
}

// Process-wide titles are shared without a lock: they are written only
// when they change, so concurrent calls with the same text never write.
void runvespex::SetTitle(char* title, size_t size, const char* first, const char* second)
{
  char text[100];
  snprintf(text, sizeof text < size ? sizeof text : size, "%s%s", first, second);
  if (strcmp(title, text) != 0) memcpy(title, text, strlen(text) + 1);
}

int32_t runvespex::JoinRegistry(bool& joined)
{
  joined = false;
  if (!__atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) return 0;
  EnterCriticalSection(nullptr);
  if (__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED) && !pthread_equal(pthread_self(), gtidNo))
    initThreadSpecificData(&gpnTsd);
  LeaveCriticalSection(nullptr);
  if (int32_t status = openShm(); status != 0) {
    Debug(__LINE__, 0, "Error - RunMap(); Unable To Open Shared Memory, Exiting.");
    return status;
  }
  joined = true;
  return 0;
}

extern "C" int RunMap(RunParmBlock* block)
{
  if (block == nullptr) return RUNMAP_BAD_BLOCK;
  // A block of another size is none of ours: only its size field is set.
  if (block->dwSize != RUNPARMBLOCK_SIZE) {
    block->dwSize = RUNPARMBLOCK_SIZE;
    return Finish(block, RUNMAP_BAD_BLOCK);
  }
  block->pOutput = nullptr;
  block->dwOutputLen = 0;

  MapRunList list{};
  RunParmExtension local{};
  list.pExtension = &local;

  const uint8_t flags = block->bFlags;
  const bool fromMap = (flags & RUNFLAG_FROM_MAP) != 0;
  auto* e = static_cast<RunParmExtension*>(block->pContext);
  Teardown teardown;

  // The caller's context: a running map's, or the set-up of an outside call.
  if (fromMap) {
    // A RUN function always hands its extension, and with bit 2 the
    // launcher run behind it; a block without them cannot be run.
    if (e == nullptr || ((flags & RUNFLAG_LAUNCHER) != 0 && e->pThreadParam == nullptr))
      return Finish(block, RUNMAP_BAD_FLAGS);
    teardown.launcher = (flags & RUNFLAG_LAUNCHER) != 0;
    TakeRunContext(list, local, *e, *block, teardown.launcher);
  } else if (int32_t status = SetUpOutsideCall(teardown); status != 0) {
    return Finish(block, status);
  }

  // The application title, once the localised texts are open.
  char title[100];
  GetStringFromResource(0, "ApplicationName", title, sizeof title);
  if (title[0] != '\0') SetTitle(szAppName, sizeof szAppName, title);

  int32_t code = 0;
  const int savedInterval = __atomic_load_n(&nInterval, __ATOMIC_RELAXED);
  // The flag byte is checked after the set-up, whose teardown then runs.
  if (flags != 0 && (flags & (RUNFLAG_FROM_MAP | RUNFLAG_MAP_SET)) == 0) {
    code = RUNMAP_BAD_FLAGS;
    goto done;
  }

  // A top-level command line.
  if (!fromMap) {
    char now[32];
    ctimeMS(now);
    char record[64];
    snprintf(record, sizeof record, "API RUNNING: %s", now);
    Debug(__LINE__, 0, record);
    list.pCleanup = &list.localCleanup;
    list.bRunChild = 0;
    list.hpt = hpt;
  }

  // Parse the command text (a RUN instance's map set goes with it).
  list.pPreloaded = ((flags & RUNFLAG_MAP_SET) != 0 && e != nullptr) ? e->pMapSet : nullptr;
  list.szCommandFile[0] = '\0';
  ParseArgs(static_cast<const char*>(block->pInput), &list, 0);

  // A rejected command line returns its status as text.
  if (list.bAbort == 1) {
    Debug(__LINE__, 0, "Error - RunMap(); Command Line Rejected.");
    ReleaseMapRecords(list);
    code = list.wStatus;
    AppendStatus(list, code);
    HandOutput(list, block);
    goto done;
  }

  // The "@" command file.
  if (list.szCommandFile[0] != '\0') {
    if (int status = GetArgsFromFile(&list); status != 0) {
      Debug(__LINE__, 0, "Error - RunMap(); Command File Not Read.", list.szCommandFile);
      code = status;
      ReleaseMapRecords(list);
      goto done;
    }
  }

  // The options of the command line do not change the process's progress rate.
  __atomic_store_n(&nInterval, savedInterval, __ATOMIC_RELAXED);
  if (list.bAbort == 1) {
    Debug(__LINE__, 0, "Error - RunMap(); Command File Rejected.", list.szCommandFile);
    ReleaseMapRecords(list);
    code = RUNMAP_CMDFILE_REJECTED;
    goto done;
  }

  // The kind of run.
  list.dwInstance = block->dwInstance;
  if (teardown.launcher) list.bRMMode = 1;
  if (!fromMap) {
    SetTitle(szTitleName, sizeof szTitleName, "Platform API for ", kPlatform);
  } else {
    block->szMessage[0] = '\0';
    SetTitle(szTitleNameRun, sizeof szTitleNameRun, "RUN Function for ", kPlatform);
  }

  // Run the maps; the return buffer goes to the caller.
  if (list.wMapCount > 0) code = static_cast<int16_t>(RunAllMaps(&list));
  ReleaseMapRecords(list);
  HandOutput(list, block);

done:
  __atomic_store_n(&nInterval, savedInterval, __ATOMIC_RELAXED);
  // The command file's text outlives the run: echo data may point into it.
  free(list.pszCommandFile);
  list.pszCommandFile = nullptr;
  free(list.pbReturn);
  list.pbReturn = nullptr;
  teardown.Run(code);
  return Finish(block, code);
}

extern "C" int ProfileMap(RunParmBlock* block, ProfileRecord* profile)
{
  __atomic_store_n(&pprofInfo, profile, __ATOMIC_RELEASE);
  const int code = RunMap(block);
  __atomic_store_n(&pprofInfo, static_cast<ProfileRecord*>(nullptr), __ATOMIC_RELEASE);
  return code;
}

// ---- RUN instances ----

extern "C" RunParmExtension* InitializeRunMapInstance(const char* mapPath)
{
  if (mapPath == nullptr || mapPath[0] == '\0') return nullptr;
  char path[RUNMAP_PATH_SIZE];
  int n;
  if (mapPath[0] == '/') {
    n = snprintf(path, sizeof path, "%s", mapPath);
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      Debug(__LINE__, errno, "", mapPath);
      return nullptr;
    }
    const char* relative = strncmp(mapPath, "./", 2) == 0 ? mapPath + 2 : mapPath;
    const size_t length = strlen(cwd);
    n = snprintf(path, sizeof path, "%s%s%s", cwd, (length > 0 && cwd[length - 1] == '/') ? "" : "/", relative);
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    Debug(__LINE__, 0, "", mapPath);
    return nullptr;
  }

  auto* instance = static_cast<RunParmExtension*>(calloc(1, sizeof(RunParmExtension)));
  auto* set = static_cast<MapSet*>(calloc(1, sizeof(MapSet)));
  if (instance == nullptr || set == nullptr) {
    Debug(__LINE__, errno, "", path);
    free(instance);
    free(set);
    return nullptr;
  }
  uint16_t count = 0;
  uint16_t error = 0;
  {
    FreshVector fresh;
    if (fresh.vector() != nullptr) set->pCards = GetCardInfo(path, &count, fresh.vector(), &set->exeOpts, &error);
  }
  if (set->pCards == nullptr) {
    Debug(__LINE__, 0, "", path);
    free(set);
    free(instance);
    return nullptr;
  }
  set->dwCardCount = count;
  memcpy(set->szPath, path, strlen(path) + 1);
  instance->pMapSet = set;
  return instance;
}

extern "C" void RunMapUsesInstance(RunParmBlock* block, RunParmExtension* instance, int on)
{
  if (block == nullptr) return;
  if (on) {
    block->pContext = instance;
    block->bFlags = static_cast<uint8_t>(block->bFlags | RUNFLAG_MAP_SET);
  } else {
    block->bFlags = static_cast<uint8_t>(block->bFlags & ~RUNFLAG_MAP_SET);
    block->pContext = nullptr;
  }
}

extern "C" int FreeRunMapInstance(RunParmExtension* instance)
{
  if (instance == nullptr) return 1;
  if (MapSet* set = instance->pMapSet; set != nullptr) {
    free(set->pCards);
    if (set->hLoadedMap != nullptr) {
      FreshVector fresh;
      UnLoadVespMap(set->hLoadedMap, fresh.vector());
    }
    free(set);
  }
  free(instance);
  return 1;
}

// ---- "@" command files ----

extern "C" int GetArgsFromFile(MapRunList* list)
{
  if (list == nullptr) return RUNMAP_NO_MEMORY;
  FreshVector fresh(list);
  EngineIoContext* context = fresh.context();
  if (context == nullptr) {
    list->bAbort = 1;
    return RUNMAP_NO_MEMORY;
  }
  const int32_t handle = vespOpen(context, list->szCommandFile, IOKIND_PLAIN, 0);
  if (handle <= 0) {
    Debug(__LINE__, errno, "Error - GetArgsFromFile(); Unable To Open Command File.", list->szCommandFile);
    list->bAbort = 1;
    return RUNMAP_CMDFILE_OPEN;
  }
  int status = 0;
  char* text = nullptr;
  const int32_t size = vespSeek(context, handle, 0, SEEK_END);
  if (size < 0) {
    status = RUNMAP_CMDFILE_READ;
  } else if ((text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1))) == nullptr) {
    status = RUNMAP_NO_MEMORY;
  } else if (vespSeek(context, handle, 0, SEEK_SET) != 0) {
    status = RUNMAP_CMDFILE_READ;
  } else {
    int32_t total = 0;
    while (total < size) {
      const int32_t got = vespRead(context, handle, text + total, static_cast<uint32_t>(size - total));
      if (got <= 0) break;
      total += got;
    }
    if (total != size) status = RUNMAP_CMDFILE_READ;
  }
  vespClose(context, handle, 0);
  if (status != 0) {
    Debug(__LINE__, errno, "Error - GetArgsFromFile(); Unable To Read Command File.", list->szCommandFile);
    free(text);
    list->bAbort = 1;
    return status;
  }
  text[size] = '\0';
  free(list->pszCommandFile);
  list->pszCommandFile = text;
  ParseArgs(text, list, 1);
  return 0;
}

// ---- Calls kept for the engine ----

extern "C" int VespInitAPI(void) { return 0; }

extern "C" void vespInitAPI_Once(void) {}

extern "C" void VespExitAPI(void)
{
  if (hpt != nullptr) {
    DestroyTable(hpt);
    hpt = nullptr;
  }
}

// The in-process map interface: its counted set-up, map sets loaded from a
// file or a memory image, engine instances, and the runs, each a one-map
// run list on the caller's stack handed to the run loop, with echo inputs
// and outputs passed in memory.
#include "runvespex_papi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/alias.h"
#include "platform/engine.h"
#include "platform/enginealloc.h"
#include "platform/ezrobj.h"
#include "runvespex.h"
#include "runvespex_int.h"
#include "runvespex_papi_int.h"
#include "success.h"
#include "vespexit.h"
#include "vespfile.h"
#include "vespinit.h"
#include "vesprun.h"
#include "vespshm.h"
#include "vespthr.h"
#include "vesputil.h"
#include "vthread.h"

extern "C" {

pthread_mutex_t gmtInitPAPI = PTHREAD_MUTEX_INITIALIZER;
int cntInitPAPI = 0;
int bDidInitAPI = 0;
int bvespNewInitAPI = 0;
int32_t mapInstanceUnique[2] = {0, 0};

}  // extern "C"

using runvespex::kTag;

namespace {

constexpr char kImageName[] = "/_in_memory_";
constexpr char kTraceTag[] = "yar";
constexpr uint32_t kPropInstance = EZR_PROP_MAP_INSTANCE;
constexpr size_t kPathSize = sizeof(MapSet::szPath);

// Whether the interface made hpt itself (a table made by the launcher or the
// RUN entry's set-up is used and left to its maker), and whether it called
// the validation-thread set-up; both are undone by the last ExitPAPI, also
// after a set-up that failed half-way.
bool gOwnTable = false;
bool gVThreads = false;

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

void SetTitle(char* title, size_t size, const char* text)
{
  if (strncmp(title, text, size) != 0) snprintf(title, size, "%s", text);
}

// Loads the alias table when there is none, else refreshes it. 0 or 1.
int LoadAliases(const char* aliasFile)
{
  if (mrah != nullptr) return RefreshResourceNames(aliasFile);
  uint16_t error = 0;
  mrah = LoadResourceNameAliases(aliasFile, 3, &error, 1);
  if (error != 0 || mrah == nullptr) {
    if (mrah != nullptr) FreeResourceAliasTable(mrah);
    mrah = nullptr;
    return PAPI_TABLE_FAILED;
  }
  return 0;
}

// The first-call steps: engine table, validation hooks, run interface,
// registry. 0 or the status of InitPAPI.
int SetUpInterface()
{
  void* table = hpt;
  if (table == nullptr) {
    table = InitTable(0, 0);
    if (table == nullptr) {
      __atomic_store_n(&bDidInitAPI, 0, __ATOMIC_RELEASE);
      return PAPI_TABLE_FAILED;
    }
    hpt = table;
    gOwnTable = true;
  }
  __atomic_store_n(&bDidInitAPI, 1, __ATOMIC_RELEASE);
  InitVThreadStuff();
  gVThreads = true;
  if (!bvespNewInitAPI) {
    if (vespNewInitAPI(0) != 0) {
      __atomic_store_n(&bDidInitAPI, 0, __ATOMIC_RELEASE);
      return RUNMAP_NO_SETUP;
    }
    __atomic_store_n(&bDidInitAPI, 1, __ATOMIC_RELEASE);
    bvespNewInitAPI = 1;
    if (__atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) {
      EnterCriticalSection(nullptr);
      if (__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED) && !pthread_equal(pthread_self(), gtidNo))
        initThreadSpecificData(&gpnTsd);
      LeaveCriticalSection(nullptr);
      if (int status = openShm(); status != 0) {
        Debug(__LINE__, 0, "Error - RunMap(); Unable To Open Shared Memory, Exiting.");
        return status;
      }
    }
  }
  return 0;
}

// The absolute path of a map set; false when it does not fit.
bool SetPath(char (&path)[kPathSize], const char* mapPath, bool image)
{
  const bool absolute = mapPath != nullptr && mapPath[0] == '/';
  if (!image && mapPath == nullptr) return false;
  char cwd[4096] = "";
  if (!absolute && getcwd(cwd, sizeof cwd) == nullptr) return false;
  int n;
  if (image)
    n = snprintf(path, sizeof path, "%s%s", absolute ? mapPath : cwd, kImageName);
  else if (absolute)
    n = snprintf(path, sizeof path, "%s", mapPath);
  else
    n = snprintf(path, sizeof path, "%s/%s", cwd, mapPath);
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

// The engine's option block of a load, from the map's EXEOPTS.
MapOptionBlock OptionBlock(const EXEOPTS& e, CARDINFO* cards, uint16_t count)
{
  MapOptionBlock o{};
  o.pCardInfo = cards;
  o.dwCardCount = count;
  o.pszTraceFile = const_cast<char*>(kTraceTag);
  if (e.bTraceInputs) {
    o.bTraceBits |= 1;
    if (e.wInputTraceKind == 2) {
      o.wTraceInput = e.wTraceInputCard;
    } else if (e.wInputTraceKind == 3) {
      o.dwTraceFirst = e.dwTraceFirst;
      o.dwTraceLast = e.dwTraceLast;
    }
  }
  if (e.bTraceOutputs) {
    o.bTraceBits |= 2;
    if (e.wOutputTraceKind == 2) o.wTraceOutput = e.wTraceOutputCard;
  }
  if (e.bTraceSummary) o.bTraceBits |= 4;
  if (e.wPageSizeKB != 0 && e.wPageCount != 0) {
    o.dwPageSize = static_cast<uint32_t>(e.wPageSizeKB) * 1024;
    o.wPageCount = e.wPageCount;
  }
  if ((e.dwDataAuditLevel & 0xFFFF) != 0) o.bSizeAudit = (e.dwDataAuditLevel >> 16) & 1;
  if (e.dwIgnoreRestrictions == 1) o.bValidationIgnore |= 1;
  if (e.dwIgnoreRestrictions == 2) o.bValidationIgnore |= 8;
  if (e.bIgnoreSize) o.bValidationIgnore |= 2;
  if (e.bIgnorePresentation) o.bValidationIgnore |= 4;
  o.wValidateFirstError = e.bValidateFirstError != 0 ? 1 : 0;
  o.wCentury = e.bCenturyOn ? e.wCenturyYear : 0;
  return o;
}

// The memory image of a load lives in the dummy entry of the handle table.
IoHandle* ImageOf(EngineIoContext* context)
{
  return context != nullptr && context->pHandles != nullptr ? &context->pHandles[0] : nullptr;
}

// Releases what the run loop left in the map record.
void ReleaseRecord(MAPSTORUN& m)
{
  free(m.pszEchoArgs);
  m.pszEchoArgs = nullptr;
  free(m.pOverrides);
  m.pOverrides = nullptr;
  free(m.opts.pCardInfo);
  m.opts.pCardInfo = nullptr;
  free(m.pCardState);
  m.pCardState = nullptr;
  for (uint32_t i = 0; m.pEcho != nullptr && i < m.nEchoCount; ++i)
    if (!m.pEcho[i].bNotOwned && !m.pEcho[i].bByAddress) free(m.pEcho[i].pData);
  free(m.pEcho);
  m.pEcho = nullptr;
  m.nEchoCount = 0;
  free(m.pbMemAudit);
  m.pbMemAudit = nullptr;
}

// The status text of the code into the caller's buffer.
int Finish(int code, char* message, uint32_t messageSize)
{
  if (message != nullptr && messageSize != 0) {
    if (kih == nullptr) runvespex::OpenTexts();
    GetStatusString(code, message, messageSize);
  }
  return code;
}

// Builds the echo entries of the run from the caller's pieces. False when
// they cannot be allocated.
bool MakeEchoEntries(MAPSTORUN& m, CARDINFO* cards, uint32_t count, const EchoDescriptor& in,
                     const EchoDescriptor& out)
{
  uint32_t inputs = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (cards[i].bFlags & CARD_FLAG_INPUT) ++inputs;
  const uint32_t outputs = count - inputs;
  size_t wanted = in.pPieces != nullptr ? in.wCount : 0;
  for (uint16_t i = 0; out.pPieces != nullptr && i < out.wCount; ++i)
    if (out.pPieces[i].wCard != 0) ++wanted;
  auto* entries = static_cast<EchoEntry*>(calloc(wanted != 0 ? wanted : 1, sizeof(EchoEntry)));
  if (entries == nullptr) return false;
  // One entry per card: a second piece for a card would shift the data of
  // every later echo card of the run.
  std::vector<bool> taken(count + 1, false);
  uint32_t made = 0;
  for (uint16_t i = 0; in.pPieces != nullptr && i < in.wCount; ++i) {
    const EchoPiece& p = in.pPieces[i];
    if (p.wCard < 1 || p.wCard > inputs || taken[p.wCard]) continue;
    taken[p.wCard] = true;
    EchoEntry& e = entries[made++];
    e.pData = p.pData;
    e.dwSize = p.pData != nullptr ? p.dwLength : 0;
    e.bInput = 1;
    e.bNotOwned = 1;
    e.wCard = p.wCard;
    CARDINFO& card = cards[p.wCard - 1];
    card.wAdapterType = ADAPTER_ECHO;
    snprintf(card.szCommand, sizeof card.szCommand, "%s", VESP_ECHO_MARKER);
  }
  for (uint16_t i = 0; out.pPieces != nullptr && i < out.wCount; ++i) {
    const EchoPiece& p = out.pPieces[i];
    if (p.wCard > outputs) continue;
    if (p.wCard == 0) {
      m.bAuditInMemory = 1;
      m.bSizedMemAudit = 1;
      continue;
    }
    const uint32_t index = inputs + p.wCard;
    if (taken[index]) continue;
    taken[index] = true;
    EchoEntry& e = entries[made++];
    e.bSizeGiven = 1;
    e.wCard = p.wCard;
    m.bReturnsEcho = 1;
    CARDINFO& card = cards[index - 1];
    card.wAdapterType = ADAPTER_ECHO;
    snprintf(card.szCommand, sizeof card.szCommand, "%s", VESP_ECHO_MARKER);
  }
  m.pEcho = entries;
  m.nEchoCount = made;
  return true;
}

// Number of output cards of a card array.
uint32_t OutputCards(const CARDINFO* cards, uint32_t count)
{
  uint32_t outputs = 0;
  for (uint32_t i = 0; cards != nullptr && i < count; ++i)
    if (!(cards[i].bFlags & CARD_FLAG_INPUT)) ++outputs;
  return outputs;
}

// The shared part of RunMapInstance and DebugMapInstance: the map object's
// instance number from the call's counter when it has none.
void NumberMapObject(EzrObject* mapObject, int32_t* counter)
{
  int32_t value = 0;
  if (mapObject != nullptr && ezrPropertyGetInteger(mapObject, kPropInstance, 0, &value) == EZR_OK && value == 0)
    ezrPropertySetInteger(mapObject, kPropInstance, 0, ezrInterlockedIncrement(counter));
}

}  // namespace

void papi::SplitReturn(const uint8_t* buffer, uint32_t length, EchoDescriptor* out, uint32_t outputCards)
{
  if (buffer == nullptr || out == nullptr || out->pPieces == nullptr) return;
  uint32_t position = 0;
  uint32_t card = 1;
  for (;;) {
    if (card > outputCards) card = 0;
    if (position >= length) return;
    EchoPiece* piece = nullptr;
    for (uint16_t i = 0; i < out->wCount && piece == nullptr; ++i)
      if (out->pPieces[i].wCard == card) piece = &out->pPieces[i];
    if (piece != nullptr) {
      uint64_t size = 0;
      uint32_t digits = position;
      while (digits < length && buffer[digits] >= '0' && buffer[digits] <= '9' && size <= length) {
        size = size * 10 + (buffer[digits] - '0');
        ++digits;
      }
      if (digits == position) return;
      const uint64_t start = static_cast<uint64_t>(digits) + 1;
      if (start + size > length) return;
      piece->pData = const_cast<uint8_t*>(buffer) + start;
      piece->dwLength = static_cast<uint32_t>(size);
      position = static_cast<uint32_t>(start + size);
    }
    if (card == 0) return;
    ++card;
  }
}

// ---- Set-up ----

extern "C" int InitPAPI(const char* aliasFile)
{
  EnterCriticalSection(&gmtInitPAPI);
  int status = 0;
  if (++cntInitPAPI == 1) {
    status = SetUpInterface();
    if (status == 0 && aliasFile != nullptr) status = LoadAliases(aliasFile);
  } else if (aliasFile != nullptr) {
    // A later call loads or refreshes the aliases; one without a file only
    // counts (the table and aliases in force stay).
    status = LoadAliases(aliasFile);
  }
  LeaveCriticalSection(&gmtInitPAPI);
  return status;
}

extern "C" void ExitPAPI(void)
{
  EnterCriticalSection(&gmtInitPAPI);
  if (cntInitPAPI > 0 && --cntInitPAPI == 0) {
    __atomic_store_n(&bDidInitAPI, 0, __ATOMIC_RELEASE);
    if (gOwnTable && hpt != nullptr) {
      DestroyTable(hpt);
      hpt = nullptr;
    }
    gOwnTable = false;
    if (gVThreads) TerminateVThreadStuff();
    gVThreads = false;
    if (mrah != nullptr) {
      FreeResourceAliasTable(mrah);
      mrah = nullptr;
    }
  }
  LeaveCriticalSection(&gmtInitPAPI);
}

extern "C" int RefreshResourceNames(const char* aliasFile)
{
  if (mrah == nullptr || aliasFile == nullptr) return PAPI_TABLE_FAILED;
  uint16_t error = 0;
  return UpdateResourceAliasTable(mrah, aliasFile, &error) != 0 || error != 0 ? PAPI_TABLE_FAILED : 0;
}

// ---- Map sets ----

extern "C" RunParmExtension* LoadMapSet(const char* mapPath, EXEOPTS** exeOptsOut, CARDINFO** cardsOut,
                                        uint16_t* cardCountOut, uint16_t* errorOut, const void* image,
                                        uint32_t imageSize)
{
  uint16_t localError = 0, localCount = 0;
  uint16_t* error = errorOut != nullptr ? errorOut : &localError;
  uint16_t* count = cardCountOut != nullptr ? cardCountOut : &localCount;
  *error = PAPI_NO_SET;
  if (exeOptsOut != nullptr) *exeOptsOut = nullptr;
  if (cardsOut != nullptr) *cardsOut = nullptr;
  SetTitle(szAppName, sizeof szAppName, "Nimbrel Formwright");
  SetTitle(szTitleName, sizeof szTitleName, "Platform API");

  const bool fromImage = image != nullptr && imageSize != 0;
  auto* handle = static_cast<RunParmExtension*>(calloc(1, sizeof(RunParmExtension)));
  auto* set = static_cast<MapSet*>(calloc(1, sizeof(MapSet)));
  auto* options = static_cast<EXEOPTS*>(calloc(1, sizeof(EXEOPTS)));
  auto fail = [&](EngineIoVector** vector) -> RunParmExtension* {
    if (vector != nullptr) FreeVespIO(vector);
    if (set != nullptr) free(set->pCards);
    free(handle);
    free(set);
    free(options);
    if (exeOptsOut != nullptr) *exeOptsOut = nullptr;
    if (cardsOut != nullptr) *cardsOut = nullptr;
    return nullptr;
  };
  if (handle == nullptr || set == nullptr || options == nullptr) return fail(nullptr);
  if (!SetPath(set->szPath, mapPath, fromImage)) {
    Debug(__LINE__, errno, "Error - LoadMapSet(); Map Path Too Long.", mapPath);
    return fail(nullptr);
  }

  EngineIoVector* vector = InitVespIO();
  if (vector == nullptr) return fail(nullptr);
  if (fromImage) {
    vector->vespOpen = runvespOpen;
    vector->vespSeek = runvespSeek;
    vector->vespRead = runvespRead;
    vector->vespClose = runvespClose;
    IoHandle* dummy = ImageOf(vector->pContext);
    dummy->pFlatData = static_cast<uint8_t*>(const_cast<void*>(image));
    dummy->dwSize = imageSize;
    dummy->dwPosition = 0;
  }

  set->pCards = GetCardInfo(set->szPath, count, vector, options, error);
  if (set->pCards == nullptr) {
    if (*error == 0) *error = PAPI_NO_SET;
    return fail(&vector);
  }
  MapOptionBlock block = OptionBlock(*options, set->pCards, *count);
  uint16_t loadError = 0;
  set->hLoadedMap = LoadVespMap(set->szPath, PAPIStatusProc, &block, vector, VespExitProc, &loadError);
  if (fromImage) ImageOf(vector->pContext)->pFlatData = nullptr;  // the caller's, never released here
  if (set->hLoadedMap == nullptr) {
    *error = loadError != 0 ? loadError : PAPI_NO_SET;
    return fail(&vector);
  }
  FreeVespIO(&vector);
  *error = loadError;
  set->dwCardCount = *count;
  set->exeOpts = *options;
  handle->pMapSet = set;
  if (exeOptsOut != nullptr)
    *exeOptsOut = options;
  else
    free(options);
  if (cardsOut != nullptr) *cardsOut = set->pCards;
  return handle;
}

extern "C" int FreeMapSet(RunParmExtension* handle, EXEOPTS* exeOpts, void* reserved)
{
  (void)reserved;
  if (handle != nullptr) {
    if (MapSet* set = handle->pMapSet; set != nullptr) {
      free(set->pCards);
      if (set->hLoadedMap != nullptr) {
        EngineIoVector* vector = InitVespIO();
        UnLoadVespMap(set->hLoadedMap, vector);
        FreeVespIO(&vector);
      }
      free(set);
    }
    free(handle);
  }
  free(exeOpts);
  return 1;
}

// ---- Memory image ----

extern "C" int32_t runvespOpen(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags)
{
  (void)name;
  (void)kind;
  (void)flags;
  if (IoHandle* image = ImageOf(context); image != nullptr) image->dwPosition = 0;
  return 1;
}

extern "C" int32_t runvespSeek(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence)
{
  (void)handle;
  IoHandle* image = ImageOf(context);
  if (image == nullptr) return -1;
  int64_t position;
  switch (whence) {
    case 0: position = offset; break;
    case 1: position = static_cast<int64_t>(image->dwPosition) + offset; break;
    case 2: position = static_cast<int64_t>(image->dwSize) - offset; break;
    default: return -1;
  }
  if (position < 0 || position > image->dwSize || position > INT32_MAX) return -1;
  image->dwPosition = static_cast<uint32_t>(position);
  return static_cast<int32_t>(position);
}

extern "C" int32_t runvespRead(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count)
{
  (void)handle;
  IoHandle* image = ImageOf(context);
  if (image == nullptr || image->pFlatData == nullptr || buffer == nullptr) return -1;
  if (image->dwPosition >= image->dwSize) return 0;
  uint32_t n = image->dwSize - image->dwPosition;
  if (count < n) n = count;
  if (n > INT32_MAX) n = INT32_MAX;
  memcpy(buffer, image->pFlatData + image->dwPosition, n);
  image->dwPosition += n;
  return static_cast<int32_t>(n);
}

extern "C" int32_t runvespClose(EngineIoContext* context, int32_t handle, uint32_t keep)
{
  (void)context;
  (void)handle;
  (void)keep;
  return 0;
}

// ---- Instances ----

extern "C" MapInstance* LoadMapInstance(RunParmExtension* handle)
{
  MapSet* set = handle != nullptr ? handle->pMapSet : nullptr;
  if (set == nullptr) return nullptr;
  auto* instance = static_cast<MapInstance*>(calloc(1, sizeof(MapInstance)));
  if (instance == nullptr) return nullptr;
  instance->pMapSet = set;
  EngineIoVector* vector = InitVespIO();
  if (vector == nullptr) {
    free(instance);
    return nullptr;
  }
  instance->hInstance = GetInstance(set->hLoadedMap, vector);
  FreeVespIO(&vector);
  if (instance->hInstance == nullptr) {
    // Without an engine instance nothing could run through the record.
    free(instance);
    return nullptr;
  }
  __atomic_add_fetch(&set->dwInstances, 1, __ATOMIC_ACQ_REL);
  return instance;
}

extern "C" MapInstance* LoadMapInstanceEx(RunParmExtension* handle, RunStatusProc* statusProcOut,
                                          void** statusContextOut)
{
  MapInstance* instance = LoadMapInstance(handle);
  if (instance == nullptr) return nullptr;
  if (statusProcOut != nullptr) *statusProcOut = PAPIStatusProc;
  if (statusContextOut != nullptr) *statusContextOut = &instance->statusContext;
  return instance;
}

extern "C" int FreeMapInstance(MapInstance* instance)
{
  if (instance == nullptr) return 1;
  EngineIoVector* vector = InitVespIO();
  if (vector == nullptr) return 0;
  FreeInstance(instance->hInstance, vector);
  FreeVespIO(&vector);
  if (instance->pMapSet != nullptr) __atomic_sub_fetch(&instance->pMapSet->dwInstances, 1, __ATOMIC_ACQ_REL);
  free(instance);
  return 1;
}

// ---- Runs ----

extern "C" uint16_t RunMapSet(RunParmExtension* handle, EXEOPTS* exeOpts, CARDINFO* cards, uint16_t cardCount,
                              EchoDescriptor* echoIn, EchoDescriptor* echoOut, char* message, uint16_t messageSize)
{
  return static_cast<uint16_t>(
      CallRunMap(nullptr, handle, nullptr, exeOpts, cards, cardCount, echoIn, echoOut, message, messageSize));
}

extern "C" uint16_t RunMapInstance(MapInstance* instance, EzrObject* mapObject, EXEOPTS* exeOpts,
                                   CARDINFO* cards, uint16_t cardCount, EchoDescriptor* echoIn,
                                   EchoDescriptor* echoOut, char* message, uint16_t messageSize)
{
  NumberMapObject(mapObject, &mapInstanceUnique[0]);
  return static_cast<uint16_t>(
      CallRunMap(mapObject, nullptr, instance, exeOpts, cards, cardCount, echoIn, echoOut, message, messageSize));
}

extern "C" uint16_t DebugMapInstance(MapInstance* instance, EzrObject* mapObject, EXEOPTS* exeOpts,
                                     CARDINFO* cards, uint16_t cardCount, EchoDescriptor* echoIn,
                                     EchoDescriptor* echoOut, char* message, uint16_t messageSize,
                                     void* breakpointTable)
{
  NumberMapObject(mapObject, &mapInstanceUnique[1]);
  lpGlobalDebugCallBacks = breakpointTable;
  const int code =
      CallRunMap(mapObject, nullptr, instance, exeOpts, cards, cardCount, echoIn, echoOut, message, messageSize);
  lpGlobalDebugCallBacks = nullptr;
  return static_cast<uint16_t>(code);
}

extern "C" int FreeEchoData(EchoDescriptor* echoOut)
{
  if (echoOut == nullptr || echoOut->wCount == 0 || echoOut->pBuffer == nullptr) return 1;
  free(echoOut->pBuffer);
  echoOut->pBuffer = nullptr;
  for (uint16_t i = 0; echoOut->pPieces != nullptr && i < echoOut->wCount; ++i) {
    echoOut->pPieces[i].pData = nullptr;
    echoOut->pPieces[i].dwLength = 0;
  }
  echoOut->wCount = 0;
  return 1;
}

extern "C" int CallRunMap(EzrObject* mapObject, RunParmExtension* handle, MapInstance* instance,
                          EXEOPTS* exeOpts, CARDINFO* cards, uint32_t cardCount, EchoDescriptor* echoIn,
                          EchoDescriptor* echoOut, char* message, uint32_t messageSize)
{
  // 1, 2. The records and the set the run works with.
  MAPSTORUN record{};
  MapRunList list{};
  RunParmExtension extension{};
  MapSet working{};
  MapSet* set = nullptr;
  PapiStatusContext* statusContext = nullptr;
  if (handle != nullptr && handle->pMapSet != nullptr) {
    set = handle->pMapSet;
  } else if (handle == nullptr && instance != nullptr && instance->pMapSet != nullptr) {
    working = *instance->pMapSet;
    working.hInstance = instance->hInstance;
    set = &working;
    statusContext = &instance->statusContext;
  } else {
    return PAPI_NO_SET;
  }

  // 3. Null descriptors stand for empty ones.
  EchoDescriptor noInput{}, noOutput{};
  EchoDescriptor& in = echoIn != nullptr ? *echoIn : noInput;
  EchoDescriptor& out = echoOut != nullptr ? *echoOut : noOutput;

  // 4. Without the interface the run makes an engine table of its own; it
  // never replaces the process's table, which other runs may be using.
  void* table = nullptr;
  bool ownTable = false;
  EnterCriticalSection(&gmtInitPAPI);
  if (__atomic_load_n(&bDidInitAPI, __ATOMIC_ACQUIRE)) table = hpt;
  LeaveCriticalSection(&gmtInitPAPI);
  if (table == nullptr) {
    table = InitTable(0, 0);
    if (table == nullptr) return Finish(RUNAPI_NO_TABLE, message, messageSize);
    ownTable = true;
    InitVThreadStuff();
  }

  // 5, 6. Run list and map record.
  list.hpt = table;
  list.pCleanup = &list.localCleanup;
  list.bRunChild = 0;
  list.bRMMode = 0;
  list.pPreloaded = set;
  list.pExtension = &extension;
  record.pRunList = &list;
  memcpy(record.szMapPath, set->szPath, sizeof record.szMapPath);
  record.szMapPath[sizeof record.szMapPath - 1] = '\0';
  record.exeOpts = exeOpts != nullptr ? *exeOpts : set->exeOpts;

  // 7. The run's own copy of the cards (the set's cards when the caller
  // gives none), then the per-map defaults.
  CARDINFO* source = cards != nullptr && cardCount != 0 ? cards : set->pCards;
  const uint32_t count = cards != nullptr && cardCount != 0 ? cardCount : set->dwCardCount;
  int code = 0;
  CARDINFO* saved = nullptr;
  record.opts.pCardInfo = static_cast<CARDINFO*>(malloc((count != 0 ? count : 1) * sizeof(CARDINFO)));
  if (record.opts.pCardInfo == nullptr || source == nullptr) {
    code = PAPI_NO_CARD_COPY;
    goto done;
  }
  memcpy(record.opts.pCardInfo, source, count * sizeof(CARDINFO));
  record.opts.dwCardCount = count;
  InitStuff(&record, 0);

  // 8. Echo entries.
  out.pBuffer = nullptr;
  if ((in.wCount != 0 && in.pPieces != nullptr) || (out.wCount != 0 && out.pPieces != nullptr)) {
    if (!MakeEchoEntries(record, record.opts.pCardInfo, count, in, out)) {
      code = PAPI_NO_ECHO_ENTRIES;
      goto done;
    }
  }

  // 9, 10. The caller's map object; the copy that restores the caller's cards.
  if (mapObject != nullptr) record.hMapObject = mapObject;
  if (cards != nullptr && cardCount != 0) {
    saved = static_cast<CARDINFO*>(malloc(static_cast<size_t>(cardCount) * sizeof(CARDINFO)));
    if (saved == nullptr) {
      code = PAPI_NO_CARD_COPY;
      goto done;
    }
    memcpy(saved, cards, static_cast<size_t>(cardCount) * sizeof(CARDINFO));
  }

  // 11. The run.
  list.pMaps = &record;
  list.wMapCount = 1;
  if (statusContext != nullptr) __atomic_store_n(&statusContext->pRun, &record, __ATOMIC_RELEASE);
  code = RunAllMaps(&list);
  if (statusContext != nullptr) __atomic_store_n(&statusContext->pRun, static_cast<MAPSTORUN*>(nullptr), __ATOMIC_RELEASE);

  // 12. The caller's cards as they were.
  if (saved != nullptr) memcpy(cards, saved, static_cast<size_t>(cardCount) * sizeof(CARDINFO));

  // 13. Output data.
  if (out.wCount == 0 || out.pPieces == nullptr) {
    free(list.pbReturn);
  } else {
    out.pBuffer = list.pbReturn;
    papi::SplitReturn(list.pbReturn, list.pbReturn != nullptr ? list.dwReturnLen : 0, &out,
                      OutputCards(source, count));
  }
  list.pbReturn = nullptr;
  list.dwReturnLen = 0;

done:
  free(saved);
  // A map object of the caller's is the caller's.
  if (record.hMapObject == mapObject) record.hMapObject = nullptr;
  ReleaseRecord(record);
  // 14. The run's own table.
  if (ownTable) {
    DestroyTable(table);
    TerminateVThreadStuff();
  }
  // 15. What the run's clean-up list still holds.
  if (list.localCleanup.wEntryCount != 0 || list.localCleanup.pEntries != nullptr) free(list.localCleanup.pEntries);
  free(list.localCleanup.pKept);
  list.localCleanup = DeferredCleanupList{};
  return Finish(code, message, messageSize);
}

// ---- Status ----

extern "C" int PAPIStatusProc(void* context, char* text, EngineStatusRecord* statusRecord)
{
  (void)text;
  auto* head = static_cast<PapiStatusContext*>(context);
  if (head == nullptr || statusRecord == nullptr) return 1;
  MAPSTORUN* run = __atomic_load_n(&head->pRun, __ATOMIC_ACQUIRE);
  if (run == nullptr) return 1;
  EzrObject* object = run->hMapObject;
  const uint32_t burst = head->dwBurstCount + 1;
  if (run->dwLastProgress == 0) ezrMapReportEvent(object, EZR_EVENT_PROGRESS, burst, 1);
  if (statusRecord->dwPhase != 0) {
    if (!(run->dwLastProgress == statusRecord->dwInputCount && run->nLastDirection == 1)) {
      ezrMapReportEvent(object, EZR_EVENT_INPUT_PROGRESS, burst, statusRecord->dwInputCount);
      run->dwLastProgress = statusRecord->dwInputCount;
      run->nLastDirection = 1;
    }
  } else if (!(run->dwLastProgress == statusRecord->dwOutputCount && run->nLastDirection == 0)) {
    ezrMapReportEvent(object, EZR_EVENT_OUTPUT_PROGRESS, burst, statusRecord->dwOutputCount);
    run->dwLastProgress = statusRecord->dwOutputCount;
    run->nLastDirection = 0;
  }
  return ezrMapStatusProcedure(object);
}

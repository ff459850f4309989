// The in-process map interface: its counted set-up, map sets loaded from a
// file or a memory image (with the image's read callbacks), and engine
// instances. The runs are in runvespex_papi_run.cpp.
#include "runvespex_papi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/alias.h"
#include "platform/engine.h"
#include "runvespex.h"
#include "runvespex_int.h"
#include "vespexit.h"
#include "vespshm.h"
#include "vespthr.h"
#include "vesputil.h"
#include "vthread.h"

extern "C" {

// Keeps the engine set up while callers need it, and turns a map file or memory image into a set
// from which instances are made. InitPAPI and ExitPAPI count calls under gmtInitPAPI; the first
// call builds and the last tears down. LoadMapSet reads the cards, translates the options and
// loads the map through a temporary I/O vector, whose file functions are swapped for the runvesp
// callbacks when the source is an image. An instance keeps a pointer to its set, so
// FreeMapInstance must come before FreeMapSet.
pthread_mutex_t gmtInitPAPI = PTHREAD_MUTEX_INITIALIZER;
int cntInitPAPI = 0;
int bDidInitAPI = 0;
// ExitPAPI does not clear this mark; while it is set, a new first InitPAPI skips the run interface
// and registry steps.
int bvespNewInitAPI = 0;
int32_t mapInstanceUnique[2] = {0, 0};

}  // extern "C"

using runvespex::kTag;
using runvespex::SetTitle;

namespace {

constexpr char kImageName[] = "/_in_memory_";
constexpr char kTraceTag[] = "yar";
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

// Loads the alias table when there is none, else refreshes it. 0 or 1.
int LoadAliases(const char* aliasFile)
{
  if (mrah != nullptr) return RefreshResourceNames(aliasFile);
  uint16_t error = 0;
  mrah = LoadResourceNameAliases(aliasFile, 3, &error, 1);
  // An error can come with a table. That table is dropped and mrah reset, so the next call loads
  // afresh instead of refreshing a failed one.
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
  // A table that already exists is used as it is, and gOwnTable stays false so that ExitPAPI
  // leaves it alone.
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
    // Set only once vespNewInitAPI has succeeded, so a failure there does not mark the step as
    // done.
    bvespNewInitAPI = 1;
    bool joined = false;
    if (int32_t status = runvespex::JoinRegistry(joined); status != 0) return status;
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
  // An image has no file, yet the set needs a path. Without a map path and with /work as current
  // directory it becomes /work/_in_memory_; an absolute path gets the same ending. A relative path
  // given with an image is not used.
  if (image)
    n = snprintf(path, sizeof path, "%s%s", absolute ? mapPath : cwd, kImageName);
  else if (absolute)
    n = snprintf(path, sizeof path, "%s", mapPath);
  else
    n = snprintf(path, sizeof path, "%s/%s", cwd, mapPath);
  // snprintf returns the length it wanted, so a path of exactly kPathSize characters, which leaves
  // no room for the terminator, is refused rather than cut.
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

// The engine's option block of a load, from the map's EXEOPTS.
MapOptionBlock OptionBlock(const EXEOPTS& e, CARDINFO* cards, uint16_t count)
{
  MapOptionBlock o{};
  o.pCardInfo = cards;
  o.dwCardCount = count;
  // The field is a plain char pointer, hence the cast; the text is a constant and must not be
  // written through it.
  o.pszTraceFile = const_cast<char*>(kTraceTag);
  if (e.bTraceInputs) {
    o.bTraceBits |= 1;
    // Kind 2 narrows the trace to one card and kind 3 to a range. With any other kind the trace
    // bit is set but these fields stay zero.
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
  // Bit 16 of the level asks for the size audit, but only when the low half is nonzero: 0x10001
  // gives 1, 0x10000 gives 0.
  if ((e.dwDataAuditLevel & 0xFFFF) != 0) o.bSizeAudit = (e.dwDataAuditLevel >> 16) & 1;
  // The two restriction settings map to separate bits and exclude each other; other values set
  // neither. Setting 2 together with bIgnoreSize gives 8 + 2 = 10.
  if (e.dwIgnoreRestrictions == 1) o.bValidationIgnore |= 1;
  if (e.dwIgnoreRestrictions == 2) o.bValidationIgnore |= 8;
  if (e.bIgnoreSize) o.bValidationIgnore |= 2;
  if (e.bIgnorePresentation) o.bValidationIgnore |= 4;
  o.wValidateFirstError = e.bValidateFirstError != 0 ? 1 : 0;
  // The year counts only with its switch on; otherwise the engine gets 0, whatever year the
  // options hold.
  o.wCentury = e.bCenturyOn ? e.wCenturyYear : 0;
  return o;
}

// The memory image of a load lives in the dummy entry of the handle table.
IoHandle* ImageOf(EngineIoContext* context)
{
  // The callbacks learn of the image through the context alone, so its address, size and read
  // position live in entry 0, and the handle number they are passed is ignored.
  return context != nullptr && context->pHandles != nullptr ? &context->pHandles[0] : nullptr;
}

}  // namespace

// ---- Set-up ----

extern "C" int InitPAPI(const char* aliasFile)
{
  EnterCriticalSection(&gmtInitPAPI);
  int status = 0;
  // The count goes up before the set-up and stays up if that fails, so a failed call also has to
  // be matched by an ExitPAPI. Until the count is back at zero, later calls do not repeat the
  // set-up.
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
  // A surplus call does nothing, since the count does not go below zero.
  if (cntInitPAPI > 0 && --cntInitPAPI == 0) {
    // Cleared first, so that the mark no longer claims a table that is about to be destroyed.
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
  // Works only on a table already loaded. InitPAPI gets here through LoadAliases with gmtInitPAPI
  // held, so this function must not take that lock itself.
  if (mrah == nullptr || aliasFile == nullptr) return PAPI_TABLE_FAILED;
  uint16_t error = 0;
  return UpdateResourceAliasTable(mrah, aliasFile, &error) != 0 || error != 0 ? PAPI_TABLE_FAILED : 0;
}

// ---- Map sets ----

extern "C" RunParmExtension* LoadMapSet(const char* mapPath, EXEOPTS** exeOptsOut, CARDINFO** cardsOut,
                                        uint16_t* cardCountOut, uint16_t* errorOut, const void* image,
                                        uint32_t imageSize)
{
  // The locals stand in for outputs the caller left out, so the code below can write through both
  // pointers unchecked.
  uint16_t localError = 0, localCount = 0;
  uint16_t* error = errorOut != nullptr ? errorOut : &localError;
  uint16_t* count = cardCountOut != nullptr ? cardCountOut : &localCount;
  *error = PAPI_NO_SET;
  if (exeOptsOut != nullptr) *exeOptsOut = nullptr;
  if (cardsOut != nullptr) *cardsOut = nullptr;
  SetTitle(szAppName, sizeof szAppName, "Nimbrel Formwright");
  SetTitle(szTitleName, sizeof szTitleName, "Platform API");

  // Both the address and a nonzero size are needed; otherwise the map is read from the file at
  // mapPath.
  const bool fromImage = image != nullptr && imageSize != 0;
  auto* handle = static_cast<RunParmExtension*>(calloc(1, sizeof(RunParmExtension)));
  auto* set = static_cast<MapSet*>(calloc(1, sizeof(MapSet)));
  auto* options = static_cast<EXEOPTS*>(calloc(1, sizeof(EXEOPTS)));
  // The one way out on failure. It captures by reference, so it frees whatever has been filled in
  // by then, cards included, and nulls the outputs. The error code is left for the caller.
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
    // Swapped in before GetCardInfo, since the card reading and the map load both go through this
    // vector.
    vector->vespOpen = runvespOpen;
    vector->vespSeek = runvespSeek;
    vector->vespRead = runvespRead;
    vector->vespClose = runvespClose;
    IoHandle* dummy = ImageOf(vector->pContext);
    // The cast drops const only to fit the field; runvespRead just copies out of the image.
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
  // The set keeps its own copy, so the options block can go to the caller, or be freed when nobody
  // asked for it.
  set->exeOpts = *options;
  handle->pMapSet = set;
  if (exeOptsOut != nullptr)
    *exeOptsOut = options;
  else
    free(options);
  // This is the set's own array, not a copy: the caller must not free it, and it is gone after
  // FreeMapSet.
  if (cardsOut != nullptr) *cardsOut = set->pCards;
  return handle;
}

// Frees the handle, the set with its cards and loaded map, and the options block that LoadMapSet
// gave out. Each may be null. All instances must be gone before, because FreeMapInstance still
// writes to the set's counter.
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
  // Every open rewinds, so the image can be read from the start more than once.
  if (IoHandle* image = ImageOf(context); image != nullptr) image->dwPosition = 0;
  return 1;
}

extern "C" int32_t runvespSeek(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence)
{
  (void)handle;
  IoHandle* image = ImageOf(context);
  if (image == nullptr) return -1;
  // 64 bits keep the sum of two 32-bit values from wrapping before the range check.
  int64_t position;
  switch (whence) {
    case 0: position = offset; break;
    case 1: position = static_cast<int64_t>(image->dwPosition) + offset; break;
    case 2: position = static_cast<int64_t>(image->dwSize) - offset; break;
    default: return -1;
  }
  // The end itself is a valid position: in an image of 100 bytes, 40 plus 60 is accepted and 40
  // plus 61 is refused. A refused seek leaves the position where it was.
  if (position < 0 || position > image->dwSize || position > INT32_MAX) return -1;
  image->dwPosition = static_cast<uint32_t>(position);
  return static_cast<int32_t>(position);
}

extern "C" int32_t runvespRead(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count)
{
  (void)handle;
  IoHandle* image = ImageOf(context);
  if (image == nullptr || image->pFlatData == nullptr || buffer == nullptr) return -1;
  // At the end the answer is 0, which keeps it apart from -1 for a missing image or buffer.
  if (image->dwPosition >= image->dwSize) return 0;
  // Cut to what is left: with 100 bytes, position 90 and a request for 64, 10 are copied. The
  // later cap keeps the count within the signed result.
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
  // Atomic because threads may share a set. It comes last, so the failure paths above have no
  // count to take back.
  __atomic_add_fetch(&set->dwInstances, 1, __ATOMIC_ACQ_REL);
  return instance;
}

extern "C" MapInstance* LoadMapInstanceEx(RunParmExtension* handle, RunStatusProc* statusProcOut,
                                          void** statusContextOut)
{
  MapInstance* instance = LoadMapInstance(handle);
  if (instance == nullptr) return nullptr;
  if (statusProcOut != nullptr) *statusProcOut = PAPIStatusProc;
  // Points into the instance itself, so it is valid only until FreeMapInstance.
  if (statusContextOut != nullptr) *statusContextOut = &instance->statusContext;
  return instance;
}

extern "C" int FreeMapInstance(MapInstance* instance)
{
  if (instance == nullptr) return 1;
  EngineIoVector* vector = InitVespIO();
  // 0 means that nothing was freed: the instance is still whole and the call can be repeated.
  if (vector == nullptr) return 0;
  FreeInstance(instance->hInstance, vector);
  FreeVespIO(&vector);
  if (instance->pMapSet != nullptr) __atomic_sub_fetch(&instance->pMapSet->dwInstances, 1, __ATOMIC_ACQ_REL);
  free(instance);
  return 1;
}

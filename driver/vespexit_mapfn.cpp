// The map-function dispatcher: every map function of a running map but
// external validation reaches VespExitProcEx through the exit procedure.
// EXIT goes to a library function or to a program; GET and PUT to a named
// adapter through a temporary card attached to the running map, or to a
// plain file; DBQUERY and DBLOOKUP to the database adapter on a temporary
// card; RUN to the RUN map function. DDE is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/adpt.h"
#include "platform/engine.h"
#include "platform/enginealloc.h"
#include "platform/ezrobj.h"
#include "mapfn.h"
#include "platform/rmclient.h"
#include "runexit.h"
#include "runvespex.h"
#include "threadparam.h"
#include "vesperan.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesputil.h"

namespace {

const char kTag[] = "vespexit";

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

const char* Tail(const char* text, size_t count)
{
  if (text == nullptr) return "";
  size_t length = strlen(text);
  return length > count ? text + (length - count) : text;
}

int NotFound(RunParmBlock* block)
{
  SetExitNotFound(block);
  return 0;
}

// The current exit kind of the map, shown by the abort report.
void SetExitCall(MAPSTORUN* map, uint16_t kind)
{
  if (map != nullptr) __atomic_store_n(&map->wExitCall, kind, __ATOMIC_RELAXED);
}

// The block's output is given up (the taker of an output releases it).
void DropOutput(RunParmBlock* block)
{
  free(block->pOutput);
  block->pOutput = nullptr;
  block->dwOutputLen = 0;
}

// ---- Plain files ----

// The whole content of a file as the block's output. true on success
// (output null and length 0 for an empty file).
bool ReadWholeFile(const char* path, RunParmBlock* block)
{
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Debug(__LINE__, errno, "Map function GET; unable to open: ", path);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    Debug(__LINE__, errno, "Map function GET; not a readable file: ", path);
    close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    close(fd);
    block->pOutput = nullptr;
    block->dwOutputLen = 0;
    return true;
  }
  char* data = static_cast<char*>(GlobalAllocPtr(1, size));
  if (data == nullptr) {
    Debug(__LINE__, ENOMEM, "Map function GET; unable to allocate: ", path);
    close(fd);
    block->pOutput = nullptr;
    block->dwOutputLen = 0;
    return false;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int readError = errno;
  close(fd);
  if (got != size) {
    Debug(__LINE__, readError, "Map function GET; short read: ", path);
    free(data);
    block->pOutput = nullptr;
    block->dwOutputLen = 0;
    return false;
  }
  block->pOutput = data;
  block->dwOutputLen = static_cast<uint32_t>(size);
  return true;
}

int PlainGet(const char* path, RunParmBlock* block)
{
  if (!ReadWholeFile(path, block)) return NotFound(block);
  if (block->dwOutputLen == 0) block->nReturn = 0;
  return 1;
}

// The block's input replaces the file: it is written to a new temporary
// file beside the target, which is then renamed over the target, so the
// target is never missing and a failed PUT leaves it as it was.
int PlainPut(const char* path, RunParmBlock* block)
{
  static uint32_t counter = 0;
  char temporary[PATH_MAX];
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint32_t n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
    int length = snprintf(temporary, sizeof temporary, "%s.%ld_%u_%lx.tmp", path, static_cast<long>(getpid()), n,
                          static_cast<unsigned long>(time(nullptr)));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) {
      Debug(__LINE__, ENAMETOOLONG, "Map function PUT; name too long: ", path);
      return NotFound(block);
    }
    // A fresh file only: never an existing file or a link planted there.
    fd = _lcreat(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Debug(__LINE__, errno, "Map function PUT; unable to create: ", temporary);
    return NotFound(block);
  }
  const char* data = static_cast<const char*>(block->pInput);
  size_t left = data != nullptr ? block->dwInputLen : 0;
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    Debug(__LINE__, errno, "Map function PUT; unable to write: ", temporary);
    unlink(temporary);
    return NotFound(block);
  }
  char text[PATH_MAX + 32];
  snprintf(text, sizeof text, "REN Shadow TO %s", path);
  Debug(__LINE__, 0, text);
  if (rename(temporary, path) != 0) {
    Debug(__LINE__, errno, "Map function PUT; unable to rename over: ", path);
    unlink(temporary);
    return NotFound(block);
  }
  return 1;
}

// ---- Temporary function cards ----

struct FunctionCard {
  MAPSTORUN* map = nullptr;
  EzrObject* mapObject = nullptr;
  CARDINFO* info = nullptr;
  EzrObject* card = nullptr;
  EzrObject* adapter = nullptr;
};

// Detached from the map first when it was attached, then freed.
void ReleaseCard(FunctionCard& fc)
{
  if (fc.card != nullptr) ezrMapDetachCard(fc.mapObject, fc.card);
  fc.card = nullptr;
  fc.adapter = nullptr;
  free(fc.info);
  fc.info = nullptr;
}

int FailCard(FunctionCard& fc, RunParmBlock* block)
{
  ReleaseCard(fc);
  return NotFound(block);
}

// The system-definition file of the run: the run list's in resource-manager
// mode, else the launcher run's; null outside the launcher.
const char* SystemFile(EngineIoContext* context, MAPSTORUN* map)
{
  MapRunList* list = context->pRunList != nullptr ? context->pRunList : map->pRunList;
  if (list != nullptr && list->bRMMode) return list->pszSystemFile;
  return map->pThreadParam != nullptr ? map->pThreadParam->pszSystemFile : nullptr;
}

// Makes the temporary card, attaches it to the running map and prepares
// its adapter object: the command line, the input data in the output
// stream, the call kind. false on any failure (nothing left attached).
bool MakeCard(FunctionCard& fc, uint16_t type, const char* name, const char* command, const char* arguments,
              int32_t callKind, const RunParmBlock* block)
{
  if (fc.map == nullptr || fc.mapObject == nullptr) return false;
  // Zero-filled, so that no byte the engine or an adapter reads is left to chance.
  fc.info = static_cast<CARDINFO*>(GlobalAllocPtr(1, sizeof(CARDINFO)));
  if (fc.info == nullptr) return false;
  CARDINFO* info = fc.info;
  info->wCardNumber = CARD_NUMBER_TEMPORARY;
  info->wAdapterType = type;
  snprintf(info->szCardName, sizeof info->szCardName, "%s", name);
  if (command != nullptr) {
    size_t n = strnlen(command, MAPFN_COMMAND_MAX);
    memcpy(info->szCommand, command, n);
    info->szCommand[n] = '\0';
  }
  info->bNoBurst = 1;
  info->bRollback = 1;
  info->wAction = CARDINFO_ACTION_DELETE;
  info->wScope = fc.map->bBurstCard ? SCOPE_BURST : SCOPE_MAP;
  info->dwFetchUnit = 0;

  if (ezrMapAttachCard(fc.mapObject, &fc.card, info) != EZR_OK || fc.card == nullptr) {
    fc.card = nullptr;
    return false;
  }
  if (ezrCardGetAdapterObject(fc.card, &fc.adapter) != EZR_OK || fc.adapter == nullptr) return false;
  if (ezrPropertySetText(fc.adapter, EZR_PROP_COMMAND, 0, arguments != nullptr ? arguments : "") != EZR_OK)
    return false;
  EzrObject* stream = nullptr;
  if (ezrPropertyGetObject(fc.adapter, EZR_PROP_OUTPUT_STREAM, 0, &stream) != EZR_OK || stream == nullptr)
    return false;
  const void* data = block->dwInputLen != 0 ? block->pInput : nullptr;
  uint32_t length = data != nullptr ? block->dwInputLen : 0;
  EzrPage* page = nullptr;
  if (ezrStreamNewPageRef(stream, &page, data, length) != EZR_OK) return false;
  if (ezrStreamWritePage(stream, page) != EZR_OK) return false;
  return ezrPropertySetInteger(fc.adapter, MAPFN_PROP_CALL_KIND, 0, callKind) == EZR_OK;
}

// The block as an adapter-served map function hands it on.
void PrepareBlock(const FunctionCard& fc, RunParmBlock* block, char* command, uint32_t kindWord, bool input)
{
  memset(block->szResultFile, 0, sizeof block->szResultFile);
  block->bRollback = 1;
  block->wScope = fc.info->wScope;
  block->pszCommand = command;
  block->dwInstance = fc.map->dwInstance;
  block->lpfnStatus = MapStatusProc;
  block->pStatus = &ms;
  block->bFunction = 1;
  block->pszMapPath = fc.map->szMapPath;
  block->dwFetchUnit = kindWord;
  block->bRead = input ? 1 : 0;
}

// The resource manager serves the adapter: the call and its keep flag.
void CallResourceManager(FunctionCard& fc, RunParmBlock* block, uint16_t kind, bool input)
{
  SetExitCall(fc.map, kind);
  uint8_t mode = 0;
  void* table = hpt;
  block->nReturn = input ? RMGetResource(table, fc.adapter, &mode) : RMPutResource(table, fc.adapter, &mode);
  block->bKeepOpen = mode & RM_MODE_KEEP_OPEN;
  if (block->nReturn < 0) {
    const char* error = RMGetLastError();
    if (error == nullptr) error = "";
    memset(block->szMessage, 0, sizeof block->szMessage);
    memcpy(block->szMessage, error, strnlen(error, sizeof block->szMessage));
  }
  block->bFlags = 0;
  SetExitCall(fc.map, 0);
}

// What the adapter read, from its input stream, as the block's output.
// An exit function that left its own output and nothing in the stream
// keeps its output. false on failure (the output given up).
bool TakeInputStream(const FunctionCard& fc, RunParmBlock* block)
{
  EzrObject* stream = nullptr;
  if (ezrPropertyGetObject(fc.adapter, EZR_PROP_INPUT_STREAM, 0, &stream) != EZR_OK || stream == nullptr) {
    DropOutput(block);
    return false;
  }
  uint32_t size = 0;
  if (ezrStreamGetSize(stream, &size) != EZR_OK) {
    DropOutput(block);
    return false;
  }
  if (size == 0) {
    if (block->pOutput == nullptr) block->dwOutputLen = 0;
    return true;
  }
  DropOutput(block);
  char* data = static_cast<char*>(GlobalAllocPtr(0, size));
  if (data == nullptr) return false;
  uint32_t got = 0;
  bool ok = ezrStreamSeek(stream, 0, 0) == EZR_OK;
  while (ok && got < size) {
    uint32_t n = 0;
    ok = ezrStreamRead(stream, data + got, size - got, &n) == EZR_OK;
    if (n == 0) break;
    got += n;
  }
  if (!ok) {
    free(data);
    return false;
  }
  block->pOutput = data;
  block->dwOutputLen = got;
  return true;
}

// A kept resource: the card and the owed call go to the run's deferred
// clean-up list; otherwise the card is detached and freed. false when the
// entry cannot be added (the card is released).
bool KeepOrRelease(FunctionCard& fc, EngineIoContext* context, RunParmBlock* block, int exitIndex, uint16_t type)
{
  if ((block->bKeepOpen & 1) == 0) {
    ReleaseCard(fc);
    return true;
  }
  DeferredCleanupList* list = FindCleanupList(context);
  if (list == nullptr) {
    ReleaseCard(fc);
    return false;
  }
  DeferredCleanupEntry entry;
  memset(&entry, 0, sizeof entry);
  entry.pMapObject = fc.mapObject;
  entry.pCardObject = fc.card;
  entry.pAdapterObject = fc.adapter;
  entry.pTempCard = fc.info;
  entry.pAdapterContext = block->pContext;
  entry.pAdapterData1 = block->pData1;
  entry.pAdapterData2 = block->pData2;
  entry.bInput = block->bRead;
  entry.bFromFunction = 1;
  entry.dwLevel = list->wLevel;
  entry.bDone = 0;
  entry.dwKindWord = block->dwFetchUnit;
  entry.wExitIndex = exitIndex < 0 ? EXIT_INDEX_NONE : static_cast<uint16_t>(exitIndex);
  entry.wAdapterType = type;
  if (!AppendCleanupEntry(list, &entry)) {
    Debug(__LINE__, ENOMEM, "Map function; the deferred clean-up entry cannot be added.");
    ReleaseCard(fc);
    return false;
  }
  // The entry owns the card now.
  fc.info = nullptr;
  fc.card = nullptr;
  fc.adapter = nullptr;
  return true;
}

// GET and PUT of a named adapter.
int AdapterGetPut(EngineIoContext* context, uint16_t kind, uint16_t type, char* arguments, RunParmBlock* block)
{
  bool input = kind == EXITKIND_GET;
  FunctionCard fc;
  fc.map = context != nullptr ? context->pRun : nullptr;
  fc.mapObject = fc.map != nullptr ? fc.map->hMapObject : nullptr;

  // 1. The temporary card on the running map.
  if (!MakeCard(fc, type, input ? "GET" : "PUT", arguments, arguments, input ? MAPFN_CALL_GET : MAPFN_CALL_PUT,
                block))
    return FailCard(fc, block);

  // 2. The block.
  PrepareBlock(fc, block, arguments, 0, input);

  // 3., 4. The call.
  int exitIndex = -1;
  if (AdptTestCondition(type, ADPT_COND_RM_STREAM)) {
    CallResourceManager(fc, block, kind, input);
  } else {
    char library[30] = "";
    char function[30] = "";
    int status = 0;
    GetAdptString(library, type, ADPT_FIELD_LIBRARY, sizeof library, &status);
    GetAdptString(function, type, input ? ADPT_FIELD_GET : ADPT_FIELD_PUT, sizeof function, &status);
    exitIndex = FindExit(library, function);
    ExitLibEntry* entry = GetExitEntry(exitIndex);
    if (entry == nullptr) return FailCard(fc, block);
    SetExitCall(fc.map, kind);
    entry->lpfnExit(block);
    SetExitCall(fc.map, 0);
  }

  // 5. What a GET read.
  if (input && !TakeInputStream(fc, block)) return FailCard(fc, block);

  // 6. Kept open, or done with.
  if (!KeepOrRelease(fc, context, block, exitIndex, type)) {
    DropOutput(block);
    return NotFound(block);
  }

  // 7. A result file named by the callee.
  if (input && block->nReturn >= 0 && block->szResultFile[0] != '\0') {
    char name[sizeof block->szResultFile];
    size_t n = strnlen(block->szResultFile, sizeof block->szResultFile);
    if (n == sizeof block->szResultFile) {
      Debug(__LINE__, ENAMETOOLONG, "Map function GET; the result file name is too long.");
      DropOutput(block);
      return NotFound(block);
    }
    memcpy(name, block->szResultFile, n + 1);
    DropOutput(block);
    if (!ReadWholeFile(name, block)) return NotFound(block);
  }

  // 8. The callee's verdict.
  return block->nReturn >= 0 ? 1 : 0;
}

// DBQUERY and DBLOOKUP: the command is the query, the arguments the
// database adapter's command line.
int DatabaseFunction(EngineIoContext* context, uint16_t kind, char* query, char* arguments, RunParmBlock* block)
{
  bool lookup = kind == EXITKIND_DBLOOKUP;
  FunctionCard fc;
  fc.map = context != nullptr ? context->pRun : nullptr;
  fc.mapObject = fc.map != nullptr ? fc.map->hMapObject : nullptr;

  // 1. The temporary card and the database properties.
  if (!MakeCard(fc, ADAPTER_DATABASE, lookup ? "DBLOOKUP" : "DBQUERY", nullptr, arguments,
                lookup ? MAPFN_CALL_DBLOOKUP : MAPFN_CALL_DBQUERY, block))
    return FailCard(fc, block);
  if (ezrPropertySetText(fc.adapter, MAPFN_PROP_QUERY, 0, query != nullptr ? query : "") != EZR_OK)
    return FailCard(fc, block);
  const char* systemFile = SystemFile(context, fc.map);
  if (systemFile != nullptr && ezrPropertySetText(fc.adapter, MAPFN_PROP_SYSTEM_FILE, 0, systemFile) != EZR_OK)
    return FailCard(fc, block);
  if (ezrPropertySetPtr(fc.adapter, MAPFN_PROP_ALIAS_TABLE, 0, mrah) != EZR_OK) return FailCard(fc, block);
  if (ezrPropertySetPtr(fc.adapter, MAPFN_PROP_DB_INPUT, 0, block->pInput) != EZR_OK) return FailCard(fc, block);

  // 2. The block.
  PrepareBlock(fc, block, query, lookup ? 1 : 2, true);

  // 3. Only the resource manager serves a database function.
  SetExitCall(fc.map, kind);
  if (AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_RM_STREAM)) CallResourceManager(fc, block, kind, true);
  SetExitCall(fc.map, 0);

  // 4. The result from the input stream; kept open, or done with.
  if (!TakeInputStream(fc, block)) return FailCard(fc, block);
  if (!KeepOrRelease(fc, context, block, -1, ADAPTER_DATABASE)) {
    DropOutput(block);
    return NotFound(block);
  }
  return block->nReturn >= 0 ? 1 : 0;
}

// EXIT and function-library EXIT.
int ExitCall(EngineIoContext* context, uint16_t kind, char* command, char* arguments, RunParmBlock* block)
{
  // 1., 2. A library names its function in the arguments.
  if (strstr(command, ".so") != nullptr) {
    ExitLibEntry* entry = GetExitEntry(FindExit(command, arguments));
    char text[160];
    if (entry == nullptr) {
      snprintf(text, sizeof text, "lib: %s, function: %s; not found", Tail(command, 34), Tail(arguments, 34));
      Debug(__LINE__, errno, text);
      return 0;
    }
    block->nReturn = 1;
    memset(block->szMessage, 0, sizeof block->szMessage);
    entry->lpfnExit(block);
    if (block->nReturn < 0) {
      snprintf(text, sizeof text, "Exit procedure failure; returned status was: %ld",
               static_cast<long>(block->nReturn));
      Debug(__LINE__, errno, text);
      snprintf(text, sizeof text, "lib: %s, function: %s; failure", Tail(command, 34), Tail(arguments, 34));
      Debug(__LINE__, errno, text);
      return 0;
    }
    return 1;
  }

  // 3. A program.
  MAPSTORUN* map = context != nullptr ? context->pRun : nullptr;
  SetExitCall(map, kind);
  int result = VespExit(context, command, arguments, block);
  SetExitCall(map, 0);
  if (result == 0) return NotFound(block);
  return block->nReturn >= 0 ? 1 : 0;
}

}  // namespace

extern "C" int DDEQuery(EngineIoContext* /*context*/, const char* /*command*/, const char* /*arguments*/,
                        RunParmBlock* /*block*/)
{
  Debug(__LINE__, 0, "DDEQuery(); DDE is not supported.");
  return 0;
}

extern "C" int GetDBTraceFileName(MAPSTORUN* maprun, char* out)
{
  if (out == nullptr) return 0;
  out[0] = '\0';
  if (maprun == nullptr) return 0;
  snprintf(out, MAPFN_DBTRACE_NAME_SIZE, "%.*s/%.*s.dbl",
           static_cast<int>(strnlen(maprun->szMapDir, sizeof maprun->szMapDir - 1)), maprun->szMapDir,
           static_cast<int>(strnlen(maprun->szMapName, sizeof maprun->szMapName - 1)), maprun->szMapName);
  return 1;
}

extern "C" int VespExitProcEx(EngineIoContext* context, uint16_t kind, char* command, char* arguments,
                              RunParmBlock* block)
{
  if (block == nullptr) return 0;
  switch (kind) {
    case EXITKIND_EXIT:
    case EXITKIND_FUNCTION_LIB:
      if (command == nullptr) return NotFound(block);
      return ExitCall(context, kind, command, arguments, block);

    case EXITKIND_DDE:
      DDEQuery(context, command, arguments, block);
      return NotFound(block);

    case EXITKIND_RUN:
      return DoRunExit(context, command, arguments, block);

    case EXITKIND_GET:
    case EXITKIND_PUT: {
      uint16_t type = command != nullptr ? GetAdptFromString(command, ADPT_FIELD_SHORT_NAME) : 0;
      if (type != 0) return AdapterGetPut(context, kind, type, arguments, block);
      // A plain file: the arguments are its path.
      if (arguments == nullptr || arguments[0] == '\0') return NotFound(block);
      return kind == EXITKIND_GET ? PlainGet(arguments, block) : PlainPut(arguments, block);
    }

    case EXITKIND_DBQUERY:
    case EXITKIND_DBLOOKUP:
      return DatabaseFunction(context, kind, command, arguments, block);

    default:
      return NotFound(block);
  }
}

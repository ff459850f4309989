// Adapter card data: the data of database, application, stream and
// named-adapter cards moves through one adapter call per burst, either to the
// resource manager (RMGetResource, RMPutResource on the card's adapter
// object) or to the exit function the card text names. GetInputBuffer
// fetches an input card's data at the first read of a burst and places it
// behind the card's handle; SetOutputBuffer delivers an output card's data
// at the end of the card. Both leave the call's result code and message in
// the handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/adpt.h"
#include "cardrunstate.h"
#include "platform/enginealloc.h"
#include "launchsvc.h"
#include "platform/rmclient.h"
#include "runvespex.h"
#include "success.h"
#include "vesperan.h"
#include "vespexit.h"
#include "vespioex.h"
#include "vesplock.h"
#include "vesputil.h"
#include "watch.h"

namespace {

const char kTag[] = "vespexit";

constexpr uint16_t kKindNoData = 113;       // nothing is fetched for adapter type 113
constexpr size_t kLibraryChars = 260;       // longest library part of a card text
constexpr size_t kFunctionChars = 49;       // longest function part

// Adapter object properties.
constexpr uint32_t PROP_CALL_KIND = 305;
constexpr uint32_t PROP_RETRY = 308;
constexpr uint32_t PROP_RETRY_COUNT = 309;
constexpr uint32_t PROP_RETRY_INTERVAL = 310;
constexpr uint32_t PROP_COMMAND = 318;
constexpr uint32_t PROP_INPUT_STREAM = 320;
constexpr uint32_t PROP_DB_INFO = 325;
constexpr uint32_t PROP_ALIAS_TABLE = 327;
constexpr uint32_t PROP_SYSTEM_FILE = 328;
constexpr uint32_t PROP_BLOCK_ADDRESS = 330;
constexpr uint32_t PROP_BLOCK_INPUT = 331;
constexpr uint32_t PROP_BLOCK_OUTPUT = 332;

// Adapter call kinds (property 305).
constexpr int32_t CALL_INPUT_CARD = 14;
constexpr int32_t CALL_TRIGGER_CARD = 15;
constexpr int32_t CALL_OUTPUT_CARD = 16;

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

const char* Tail(const char* text, size_t count)
{
  size_t length = strlen(text);
  return length > count ? text + (length - count) : text;
}

void NotFoundText(char* buffer, size_t size)
{
  char text[IOHANDLE_MESSAGE_SIZE];
  GetStringFromResource(0, "AdptAdaptNotFound", text, sizeof text);
  snprintf(buffer, size, "%s", text);
}

void HandleNotFound(IoHandle* h)
{
  h->nResult = RESULT_NOT_FOUND;
  NotFoundText(h->szMessage, sizeof h->szMessage);
}

// One card's call: what the steps share.
struct CardCall {
  EngineIoContext* context;
  IoHandle* h;
  MAPSTORUN* map;
  MapRunList* list;
  CardRunState* state;
  const CARDINFO* info;
  bool input;
  bool interactive;
  bool database;
  char library[kLibraryChars + 1];
  char function[kFunctionChars + 1];
  char* command;       // the block's command
  char* commandCopy;   // owned copy of the command of a quoted card text
};

// Copies the part of [p, end) up to a comma into out (at most max
// characters) and steps over the character that ends it: the comma, or the
// character after a part cut at max.
const char* CopyPart(const char* p, const char* end, char* out, size_t max)
{
  size_t n = 0;
  while (p < end && *p != ',' && n < max) out[n++] = *p++;
  out[n] = '\0';
  if (p < end) ++p;
  return p;
}

// The part reduced to its first blank-delimited token. false when the
// scratch copy cannot be made.
bool FirstToken(char* part)
{
  char* scratch = strdup(part);
  if (scratch == nullptr) {
    Debug(__LINE__, errno, "");
    return false;
  }
  fnStripWhite(scratch, part);
  free(scratch);
  return true;
}

// Library, function and command of the card text. A text in single quotes
// is read without its quotes; the card's stored text is left as it is, so
// that every burst reads it alike. false when the scratch copy fails.
bool ParseCardText(CardCall& c, char* text)
{
  size_t length = strlen(text);
  const char* start = text;
  const char* end = text + length;
  bool quoted = length >= 2 && text[0] == '\'' && text[length - 1] == '\'';
  if (quoted) {
    ++start;
    --end;
  }
  const char* p = CopyPart(start, end, c.library, kLibraryChars);
  if (!FirstToken(c.library)) return false;
  p = CopyPart(p, end, c.function, kFunctionChars);
  if (!FirstToken(c.function)) return false;

  if (c.database) {
    c.state->nCommandOffset = 0;
    c.command = text;
    return true;
  }
  c.state->nCommandOffset = static_cast<int32_t>(p - text);
  if (!quoted) {
    c.command = text + c.state->nCommandOffset;
    return true;
  }
  c.commandCopy = strndup(p, static_cast<size_t>(end - p));
  if (c.commandCopy == nullptr) {
    Debug(__LINE__, errno, "");
    return false;
  }
  c.command = c.commandCopy;
  return true;
}

// Byte 514: the card's action in the CARDINFO coding, with the append bit
// of the card's flags.
uint16_t ParmAction(const CardCall& c)
{
  uint16_t action = RunStateActionToCardInfo(c.state->wAction);
  if (c.info != nullptr && (c.info->bFlags & CARD_FLAG_APPEND)) action |= PARM_ACTION_APPEND;
  return action;
}

// The watch's definition of the card when it is a trigger source of its
// launcher run, else null.
const MAPINPUTCARDS* TriggerCard(const CardCall& c)
{
  THREADPARAM* run = c.map->pThreadParam;
  if (run == nullptr || (c.list != nullptr && c.list->bRunChild)) return nullptr;
  if (se.ppet == nullptr || *se.ppet == nullptr || run->dwWatch >= se.dwCount) return nullptr;
  const EVENT_TRIGGER& watch = (*se.ppet)[run->dwWatch];
  uint32_t card = c.state->nNumber;
  if (watch.pInputs == nullptr || card >= watch.wInputs || watch.pInputs[card].bTrigger == 0) return nullptr;
  return &watch.pInputs[card];
}

// The system-definition file of the run: the run list's in resource-manager
// mode, else the launcher run's; null outside the launcher.
const char* SystemFile(const CardCall& c)
{
  if (c.list != nullptr && c.list->bRMMode) return c.list->pszSystemFile;
  return c.map->pThreadParam != nullptr ? c.map->pThreadParam->pszSystemFile : nullptr;
}

// Steps 8 and 9: the adapter object's properties. false when one cannot be set.
bool SetAdapterProperties(CardCall& c, RunParmBlock* block)
{
  auto* adapter = static_cast<EzrObject*>(c.state->pAdapter);
  uint16_t kind = c.h->wKind;
  if (kind == IOKIND_RM32 || (kind >= 190 && kind <= 200)) {
    block->pMapObject = c.map->hMapObject;
    char address[32];
    snprintf(address, sizeof address, "%" PRIuPTR, reinterpret_cast<uintptr_t>(block));
    if (ezrPropertySetText(adapter, PROP_BLOCK_ADDRESS, 0, address) != 0) return false;
    if (ezrPropertySetInteger(adapter, c.input ? PROP_BLOCK_INPUT : PROP_BLOCK_OUTPUT, 0, 1) != 0) return false;
    c.state->bRMServed = 1;
  }
  if (!c.state->bRMServed) return true;

  const MAPINPUTCARDS* trigger = c.input ? TriggerCard(c) : nullptr;
  // A trigger card of a plug-in adapter (a queue) arrived under the id of its
  // message, which is now the card's command: the adapter's command line is
  // the watch's card, and the framework reads the id from the card.
  const char* command = block->pszCommand;
  if (trigger != nullptr && c.info != nullptr && AdptTestCondition(c.info->wAdapterType, ADPT_COND_PLUGIN))
    command = trigger->szName;
  if (ezrPropertySetText(adapter, PROP_COMMAND, 0, command) != 0) return false;
  int32_t callKind = c.input ? (trigger != nullptr ? CALL_TRIGGER_CARD : CALL_INPUT_CARD) : CALL_OUTPUT_CARD;
  if (ezrPropertySetInteger(adapter, PROP_CALL_KIND, 0, callKind) != 0) return false;
  if (!c.input && block->nRetryCount != 0) {
    if (ezrPropertySetInteger(adapter, PROP_RETRY, 0, 1) != 0) return false;
    if (ezrPropertySetInteger(adapter, PROP_RETRY_COUNT, 0, static_cast<int32_t>(block->nRetryCount)) != 0)
      return false;
    if (ezrPropertySetInteger(adapter, PROP_RETRY_INTERVAL, 0, static_cast<int32_t>(block->nRetryInterval)) != 0)
      return false;
  }
  if (c.database) {
    const char* systemFile = SystemFile(c);
    if (systemFile != nullptr && ezrPropertySetText(adapter, PROP_SYSTEM_FILE, 0, systemFile) != 0) return false;
    if (ezrPropertySetPtr(adapter, PROP_ALIAS_TABLE, 0, mrah) != 0) return false;
    if (ezrPropertySetPtr(adapter, PROP_DB_INFO, 0, c.state->pDBInfo) != 0) return false;
  }
  return true;
}

// Messages 114 and 115: the numbered message log of the launcher.
void LogCall(const CardCall& c, uint32_t id, const char* text)
{
  uint32_t instance = c.map->pThreadParam != nullptr ? c.map->pThreadParam->dwInstance : UINT32_MAX;
  if (c.interactive)
    QZLogMsg(id, text, instance, kTag, __LINE__);
  else
    run_QZLogMsg(id, text, instance, kTag, __LINE__);
}

void LogCallStart(const CardCall& c)
{
  char text[64];
  snprintf(text, sizeof text, "%s: adpt=%d crd=%d", c.input ? "get" : "put",
           c.info != nullptr ? c.info->wAdapterType : c.h->wKind, static_cast<int>(c.state->nNumber) + 1);
  LogCall(c, 114, text);
}

void LogCallEnd(const CardCall& c, int32_t rc)
{
  char text[80];
  snprintf(text, sizeof text, "%s: adpt=%d crd=%d rc=%d", c.input ? "get" : "put",
           c.info != nullptr ? c.info->wAdapterType : c.h->wKind, static_cast<int>(c.state->nNumber) + 1,
           static_cast<int>(rc));
  LogCall(c, 115, text);
}

// The block's message (at most 99 characters) into the handle.
void TakeMessage(IoHandle* h, const RunParmBlock* block)
{
  size_t n = strnlen(block->szMessage, sizeof block->szMessage);
  memcpy(h->szMessage, block->szMessage, n);
  h->szMessage[n] = '\0';
}

// The resource manager's text of the call into the block's message.
void TakeRMError(RunParmBlock* block)
{
  const char* error = RMGetLastError();
  if (error == nullptr) error = "";
  size_t n = strnlen(error, sizeof block->szMessage);
  memset(block->szMessage, 0, sizeof block->szMessage);
  memcpy(block->szMessage, error, n);
}

// Step 19, memory: the callee's output becomes the handle's one segment.
bool PlaceOutput(IoHandle* h, RunParmBlock* block)
{
  auto* segment = static_cast<MemorySegment*>(GlobalAllocPtr(1, sizeof(MemorySegment)));
  if (segment == nullptr) return false;
  uint32_t length = block->dwOutputLen;
  auto* data = static_cast<uint8_t*>(block->pOutput);
  if (length == 0 && data != nullptr) {
    free(data);
    data = nullptr;
  }
  block->pOutput = nullptr;
  // A segment array left by an empty burst is not released by the reads.
  if (h->pSegments != nullptr && !h->bFlatCopy) free(h->pSegments);
  segment->pData = data;
  segment->dwLength = length;
  segment->dwFirst = 0;
  segment->dwLast = length;
  h->pSegments = segment;
  h->nSegments = 1;
  h->dwSize = length;
  h->dwRecordedSize = length;
  h->dwPosition = 0;
  h->pFlatData = data;
  h->bFlatCopy = length != 0 ? 1 : 0;
  return true;
}

// Step 19, file: the callee left its result in a file.
bool PlaceResultFile(IoHandle* h, const RunParmBlock* block)
{
  char name[sizeof block->szResultFile + 1];
  size_t n = strnlen(block->szResultFile, sizeof block->szResultFile);
  memcpy(name, block->szResultFile, n);
  name[n] = '\0';
  // A result file of an earlier burst is given up first.
  if (h->wCurrentKind == IOKIND_FILE && h->nDescriptor > 0) {
    int status = 0;
    vespFAC(h->nDescriptor, FAC_RELEASE, &status, name);
    close(h->nDescriptor);
    h->nDescriptor = -1;
  }
  int fd = open(name, O_RDONLY);
  if (fd < 0) return false;
  h->nDescriptor = fd;
  int status = 0;
  vespFAC(fd, FAC_SHARED, &status, name);
  h->wCurrentKind = IOKIND_FILE;
  struct stat st;
  if (fstat(fd, &st) == 0) h->dwRecordedSize = static_cast<uint32_t>(st.st_size);
  return true;
}

int Finish(CardCall& c, int result)
{
  free(c.commandCopy);
  c.commandCopy = nullptr;
  return result;
}

int CardDataCall(char* text, EngineIoContext* context, uint32_t index, bool input)
{
  if (context == nullptr || context->pHandles == nullptr || index == 0 || index >= context->wHandleCount) return 0;
  IoHandle* h = &context->pHandles[index];

  // 1. Adapter type 113 moves no data.
  if (h->wKind == kKindNoData) return 1;

  CardCall c{};
  c.context = context;
  c.h = h;
  c.input = input;
  c.map = context->pRun;
  c.list = context->pRunList != nullptr ? context->pRunList : (c.map != nullptr ? c.map->pRunList : nullptr);
  if (c.map == nullptr || c.map->pCardState == nullptr || h->wCardIndex >= c.map->opts.dwCardCount) {
    HandleNotFound(h);
    return 0;
  }
  c.state = &c.map->pCardState[h->wCardIndex];
  c.info = c.map->opts.pCardInfo != nullptr ? &c.map->opts.pCardInfo[h->wCardIndex] : nullptr;
  c.interactive = c.list != nullptr && c.list->pExtension != nullptr && c.list->pExtension->bInteractive;
  c.database = h->wKind == IOKIND_DATABASE;

  // 2. The run's deferred clean-up list; a fresh block.
  DeferredCleanupList* cleanup = FindCleanupList(context);
  RunParmBlock block;
  memset(&block, 0, sizeof block);

  // 3. Library, function and command of the card text.
  if (text == nullptr) text = const_cast<char*>("");
  if (!ParseCardText(c, text)) return Finish(c, 0);

  // 4. to 6. The block.
  h->tTime = static_cast<int64_t>(time(nullptr));
  block.dwSize = RUNPARMBLOCK_SIZE;
  block.dwInputLen = input ? 0 : h->dwEndCardCount;
  block.dwInstance = c.map->dwInstance;
  block.pContext = c.state->pAdapterContext;
  block.pszCommand = c.command;
  block.pInput = input ? nullptr : h->pFlatData;
  block.nRetryCount = c.state->nRetryCount;
  block.nRetryInterval = c.state->nRetryInterval;
  block.bRollback = c.state->bRollback;
  block.pData1 = c.state->pAdapterData1;
  block.pData2 = c.state->pAdapterData2;
  block.lpfnStatus = MapStatusProc;
  block.pStatus = &ms;
  block.pszMapPath = c.map->szMapPath;
  block.wNumber = static_cast<uint16_t>(c.state->nNumber);
  block.wAction = ParmAction(c);
  block.wScope = c.state->wScope;
  block.dwFetchUnit = c.state->nFetchUnit;
  block.bBurst = c.state->bBurst;
  block.bFunction = 0;
  block.bRead = input ? 1 : 0;

  // 7. A database card's information, found once in the first burst under
  // the database name the open left in the handle's message.
  if (c.database) {
    if (context->dwBurstCount == 0 && c.state->pDBInfo == nullptr) c.state->pDBInfo = GetDBInfo(h->szMessage);
    if (input)
      block.pInput = c.state->pDBInfo;
    else
      block.pOutput = c.state->pDBInfo;
    h->szMessage[0] = '\0';
  }

  // 8., 9. The adapter object.
  if (!SetAdapterProperties(c, &block)) {
    HandleNotFound(h);
    return Finish(c, 0);
  }

  // 10., 11. The start of the call.
  __atomic_store_n(&c.state->bInCall, 1u, __ATOMIC_RELAXED);
  LogCallStart(c);
  if (input && c.list != nullptr && c.list->pStatusRecord != nullptr && !c.interactive) {
    memcpy(&ms, c.list->pStatusRecord, sizeof ms);
  }
  ReportAdapterEvent(input ? ADPT_OP_READ : ADPT_OP_WRITE, ADPT_CALLER_CARD, ADPT_PHASE_BEFORE, 1, h->wKind, 0,
                     nullptr, c.map);

  // 12. The call.
  bool failed = false;      // the call could not be made or its data not taken
  bool rmCalled = false;
  int exitIndex = -1;
  if (c.state->bRMServed) {
    auto* adapter = static_cast<EzrObject*>(c.state->pAdapter);
    void* table = c.interactive ? hpt : (c.list != nullptr ? c.list->hpt : nullptr);
    uint8_t mode = block.bBurst ? RM_MODE_FETCH : 0;
    if (input) {
      block.nReturn = RMGetResource(table, adapter, &mode);
      rmCalled = true;
      block.bKeepOpen = mode & RM_MODE_KEEP_OPEN;
      if (mode & RM_MODE_NO_MORE_BURSTS) block.bBurst = 0;
      // 13. The data stays in the adapter's input stream; only its size is taken.
      EzrObject* stream = nullptr;
      uint32_t size = 0;
      if (ezrPropertyGetObject(adapter, PROP_INPUT_STREAM, 0, &stream) != 0 || stream == nullptr ||
          ezrStreamGetSize(stream, &size) != 0) {
        SetExitNotFound(&block);
        failed = true;
      } else {
        block.dwOutputLen = size;
      }
    } else if (c.state->wAction == ACTION_DELETE_EMPTY && block.dwInputLen == 0) {
      block.bKeepOpen = 0;
      block.nReturn = 0;
    } else {
      block.nReturn = RMPutResource(table, adapter, &mode);
      rmCalled = true;
      block.bKeepOpen = mode & RM_MODE_KEEP_OPEN;
    }
  } else {
    exitIndex = FindExit(c.library, c.function);
    ExitLibEntry* entry = GetExitEntry(exitIndex);
    if (entry == nullptr) {
      SetExitNotFound(&block);
      failed = true;
      exitIndex = -1;
    } else {
      entry->lpfnExit(&block);
    }
  }

  // 14., 15. The end of the call; what the callee keeps with the card.
  ReportAdapterEvent(input ? ADPT_OP_READ : ADPT_OP_WRITE, ADPT_CALLER_CARD, ADPT_PHASE_AFTER, 1, h->wKind,
                     block.nReturn, nullptr, c.map);
  LogCallEnd(c, block.nReturn);
  __atomic_store_n(&c.state->bInCall, 0u, __ATOMIC_RELAXED);
  c.state->pAdapterContext = block.pContext;
  c.state->nExitIndex = static_cast<uint32_t>(exitIndex);
  c.state->pAdapterData1 = block.pData1;
  c.state->pAdapterData2 = block.pData2;
  if (!input) {
    h->dwRecordedSize = h->dwSize;
    // The taker of a block's output releases it; a put has no use for any.
    if (block.pOutput != nullptr && block.pOutput != c.state->pDBInfo) free(block.pOutput);
    block.pOutput = nullptr;
  }

  if (failed) {
    h->nResult = block.nReturn;
    TakeMessage(h, &block);
    return Finish(c, 0);
  }

  // 16. A card that does not work in bursts is fetched once.
  if (input && block.bBurst == 0) h->bEndOfData = 1;

  // 17. A resource kept open.
  if (block.bKeepOpen & 1) {
    c.state->bTransactionOpen = 1;
    h->bCommitted = 0;
    if (input) h->dwSize = block.dwOutputLen;
    if (cleanup != nullptr && cleanup->wLevel != 0 && block.wScope == SCOPE_MAP) {
      if (context->dwBurstCount == 0) {
        DeferredCleanupEntry entry;
        memset(&entry, 0, sizeof entry);
        entry.pMapObject = c.map->hMapObject;
        entry.pCardObject = c.state->pCard;
        entry.pAdapterObject = c.state->pAdapter;
        entry.pAdapterContext = block.pContext;
        entry.pAdapterData1 = block.pData1;
        entry.pAdapterData2 = block.pData2;
        entry.bInput = input ? 1 : 0;
        entry.dwKindWord = block.dwFetchUnit;
        entry.wExitIndex = exitIndex < 0 ? EXIT_INDEX_NONE : static_cast<uint16_t>(exitIndex);
        entry.wAdapterType = h->wKind;
        if (!AppendCleanupEntry(cleanup, &entry)) {
          free(block.pOutput);
          return Finish(c, 0);
        }
        c.map->bKeepMapObject = 1;
      }
      c.state->bTransactionOpen = 0;
    }
  }

  // 18. The result code and message of the call go into the handle. The
  // resource manager's text is its own message for the calls it served; an
  // exit function's message stands as the exit left it.
  if (rmCalled) TakeRMError(&block);
  block.bFlags = 0;
  h->nResult = block.nReturn;
  TakeMessage(h, &block);

  // 19. The data behind the handle.
  if (input) {
    if (block.szResultFile[0] != '\0') {
      free(block.pOutput);
      block.pOutput = nullptr;
      if (!PlaceResultFile(h, &block)) return Finish(c, 0);
    } else if (!PlaceOutput(h, &block)) {
      free(block.pOutput);
      return Finish(c, 0);
    }
  }

  // 20., 21. The callee's verdict.
  if (block.nReturn < 0) {
    char line[400];
    snprintf(line, sizeof line, "Application %s failure; error returned was: %ld", input ? "input" : "output",
             static_cast<long>(block.nReturn));
    Debug(__LINE__, errno, line);
    snprintf(line, sizeof line, "lib: %s, function: %s; failure", Tail(c.library, 34), Tail(c.function, 34));
    Debug(__LINE__, errno, line);
    Debug(__LINE__, errno, "info: ", h->szMessage);
    return Finish(c, 0);
  }
  if (block.nReturn > 0) return Finish(c, c.state->bWarningFails ? 0 : 1);
  return Finish(c, 1);
}

}  // namespace

extern "C" int GetInputBuffer(char* text, EngineIoContext* context, uint32_t index)
{
  return CardDataCall(text, context, index, true);
}

extern "C" int SetOutputBuffer(char* text, EngineIoContext* context, uint32_t index)
{
  return CardDataCall(text, context, index, false);
}

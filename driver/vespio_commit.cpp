// The end-of-run commit and rollback: DoCleanup settles every card of a map
// run (or one card) at the end of a card, a burst or the run. Adapter
// transactions are committed or rolled back through the resource manager or
// the adapter's exit function, shadow files are put in place over their
// targets or removed, deferred clean-up entries of the current level are
// settled, backups are written once per burst and output streams emptied.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/adpt.h"
#include "audit.h"
#include "cardrunstate.h"
#include "commit.h"
#include "platform/ezrobj.h"
#include "launchsvc.h"
#include "platform/rmclient.h"
#include "runvespex.h"
#include "success.h"
#include "vesperan.h"
#include "vespexit.h"
#include "vespfile.h"
#include "vespio.h"
#include "vespioex.h"
#include "vespio_int.h"
#include "vesputil.h"

namespace {

const char kLogTag[] = "vespexit";

constexpr uint32_t MSG_CLEANUP_BEFORE = 114;
constexpr uint32_t MSG_CLEANUP_AFTER = 115;
constexpr size_t kCopyPiece = 32768;    // shadow appends
constexpr size_t kBackupPiece = 57344;  // backups of files and windows
constexpr size_t kBlockMessageChars = 99;
constexpr size_t kDbCommandChars = 2050;
constexpr uint32_t kMtimeUnreadable = 4294967295u;

// The message field of a block holds at most 99 characters; a text that
// long is ended by byte 167, which is 0 after every adapter call.
void SetBlockMessage(RunParmBlock* block, const char* text) {
  size_t n = text ? strnlen(text, kBlockMessageChars) : 0;
  if (n) memcpy(block->szMessage, text, n);
  if (n < kBlockMessageChars)
    block->szMessage[n] = '\0';
  else
    block->bFlags = 0;
}

void CopyBlockMessage(const RunParmBlock* block, char* out, size_t size) {
  size_t n = strnlen(block->szMessage, kBlockMessageChars);
  if (n >= size) n = size - 1;
  memcpy(out, block->szMessage, n);
  out[n] = '\0';
}

bool IsInteractive(const MapRunList* list) {
  return list && list->pExtension && list->pExtension->bInteractive;
}

uint32_t LogInstance(const MAPSTORUN* run) {
  return run->pThreadParam ? run->pThreadParam->dwInstance : UINT32_MAX;
}

void LogCleanup(bool interactive, uint32_t id, const char* text, uint32_t instance, int line) {
  if (interactive)
    QZLogMsg(id, text, instance, kLogTag, static_cast<uint32_t>(line));
  else
    run_QZLogMsg(id, text, instance, kLogTag, static_cast<uint32_t>(line));
}

// An exit function of the registry; null for the "no index" values 65535
// and -1 and for any index outside the registry.
ExitFunction RegistryFunction(uint32_t index) {
  if (index == EXIT_INDEX_NONE || index == UINT32_MAX || index > INT32_MAX) return nullptr;
  ExitLibEntry* entry = GetExitEntry(static_cast<int>(index));
  return entry ? entry->lpfnExit : nullptr;
}

// Calls the exit function at index with the block, or fails the block as
// "not found".
void CallExit(uint32_t index, RunParmBlock* block) {
  ExitFunction function = RegistryFunction(index);
  if (function)
    function(block);
  else
    SetExitNotFound(block);
}

// The caller of an adapter call releases what the callee left at byte 40;
// the database information put there by the driver stays the card's.
void ReleaseOutput(RunParmBlock* block, const void* own) {
  if (block->pOutput && block->pOutput != own) free(block->pOutput);
  block->pOutput = const_cast<void*>(own);
}

// What one DoCleanup call shares.
struct Cleanup {
  MAPSTORUN* run;
  EngineIoVector* vector;
  EngineIoContext* context;
  MapRunList* list;
  bool interactive;
  void* table;  // resource-manager handle of the commit calls
  int final;
  bool allCards;
  int32_t effective;
  uint16_t returned;
  uint32_t instance;
};

// Handle entries move whenever a file is opened: callers index them afresh.
IoHandle* HandleAt(const Cleanup& c, uint32_t index) { return &c.context->pHandles[index]; }

void FillCommon(const Cleanup& c, RunParmBlock* block) {
  memset(block, 0, sizeof *block);
  block->dwSize = RUNPARMBLOCK_SIZE;
  block->dwInstance = c.run->dwInstance;
  block->bKeepOpen = 1;
  block->nReturn = c.effective;
  block->lpfnStatus = MapStatusProc;
  block->pStatus = &ms;
  block->pszMapPath = c.run->szMapPath;
}

// ---- Deferred entries ----

// The entry is read from a copy and written back by index: the call it makes
// may append to the list and so move the array.
void SettleEntry(Cleanup& c, DeferredCleanupList* list, uint32_t index) {
  if (list->pEntries[index].wAdapterType == 0) {
    DoShadowRenamePAC(c.context, &list->pEntries[index], static_cast<uint32_t>(c.effective));
    list->pEntries[index].bDone = 1;
    return;
  }
  DeferredCleanupEntry entry = list->pEntries[index];
  DeferredCleanupEntry* e = &entry;
  RunParmBlock block;
  FillCommon(c, &block);
  block.pContext = e->pAdapterContext;
  block.pData1 = e->pAdapterData1;
  block.pData2 = e->pAdapterData2;
  block.dwFetchUnit = 2;
  block.bFunction = 1;
  block.bRead = e->bInput;

  const int src = e->bInput ? 1 : 0;
  c.run->wExitCall = e->wAdapterType;
  char text[160];
  snprintf(text, sizeof text, "%sCLEANUP: adpt=%d src=%d (rule)", c.interactive ? "" : "RUN map : ",
           e->wAdapterType, src);
  LogCleanup(c.interactive, MSG_CLEANUP_BEFORE, text, c.instance, __LINE__);
  ezrPropertySetInteger(e->pMapObject, 0, 0, c.effective);
  const uint32_t operation = e->bInput ? ADPT_OP_READ : ADPT_OP_WRITE;
  ReportAdapterEvent(operation, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, 2, e->wAdapterType, 0, nullptr, c.run);

  if (AdptTestCondition(e->wAdapterType, ADPT_COND_RM_STREAM)) {
    uint8_t mode = RM_MODE_FINAL;
    int32_t result = e->bInput ? RMGetResource(c.table, e->pAdapterObject, &mode)
                               : RMPutResource(c.table, e->pAdapterObject, &mode);
    if (e->pTempCard) {
      ezrMapDetachCard(e->pMapObject, e->pCardObject);
      free(e->pTempCard);
      list->pEntries[index].pTempCard = nullptr;
    }
    block.nReturn = result;
    if (result < 0) SetBlockMessage(&block, RMGetLastError());
  } else {
    CallExit(e->wExitIndex, &block);
  }

  ReleaseOutput(&block, nullptr);
  ReportAdapterEvent(operation, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 2, e->wAdapterType, block.nReturn, nullptr,
                     c.run);
  snprintf(text, sizeof text, "%sCLEANUP: adpt=%d src=%d rc=%d (rule)", c.interactive ? "" : "RUN map : ",
           e->wAdapterType, src, block.nReturn);
  LogCleanup(c.interactive, MSG_CLEANUP_AFTER, text, c.instance, __LINE__);
  c.run->wExitCall = 0;
  list->pEntries[index].bDone = 1;
}

void SettleDeferred(Cleanup& c) {
  DeferredCleanupList* list = FindCleanupList(c.context);
  if (!list) return;
  for (uint32_t i = 0; i < list->wEntryCount; ++i) {
    const DeferredCleanupEntry& e = list->pEntries[i];
    if (e.bDone || e.dwLevel != list->wLevel) continue;
    SettleEntry(c, list, i);
  }
  if (list->wLevel == 0 && list->wEntryCount != 0) {
    free(list->pEntries);
    list->pEntries = nullptr;
    list->wEntryCount = 0;
  }
}

// ---- Cards ----

void RecordShadow(IoHandle* h, const char* shadow) {
  struct stat st;
  if (stat(shadow, &st) != 0) return;
  int64_t when = static_cast<int64_t>(st.st_mtime);
  if (static_cast<uint32_t>(st.st_mtime) == kMtimeUnreadable) when = static_cast<int64_t>(st.st_ctime);
  h->tTime = when;
  h->dwRecordedSize = static_cast<uint32_t>(st.st_size);
}

// Up to nRetryCount + 1 attempts with nRetryInterval seconds between them;
// the last failure leaves -99998 and the localised text in the block.
void PutInPlace(Cleanup& c, int i, RunParmBlock* block) {
  CardRunState& s = c.run->pCardState[i];
  CARDINFO& card = c.run->opts.pCardInfo[i];
  const uint64_t attempts = static_cast<uint64_t>(s.nRetryCount) + 1;
  for (uint64_t attempt = 1;; ++attempt) {
    if (RenameShadowFile(c.context, c.run, s.pszText, card.szCommand, card.bFlags & CARD_FLAG_INPUT,
                         card.bFlags & CARD_FLAG_APPEND, i) == 0)
      return;
    if (attempt >= attempts) break;
    if (s.nRetryInterval) sleep(s.nRetryInterval);
  }
  char text[IOHANDLE_MESSAGE_SIZE];
  GetStringFromResource(0, "AdptShadowRenameFail", text, sizeof text);
  SetBlockMessage(block, text);
  block->nReturn = RESULT_RENAME_FAILED;
}

void ShadowRule(Cleanup& c, int i, IoHandle* h, RunParmBlock* block) {
  CardRunState& s = c.run->pCardState[i];
  CARDINFO& card = c.run->opts.pCardInfo[i];
  const char* shadow = s.pszText;
  if (c.effective == 0 || (h->wCardStatus == 0 && s.wScope == SCOPE_CARD)) {
    switch (s.wAction) {
      case ACTION_KEEP:
      case ACTION_APPEND:
        PutInPlace(c, i, block);
        break;
      case ACTION_DELETE:
        RecordShadow(h, shadow);
        vespRemove(c.context, shadow, 0);
        break;
      case ACTION_DELETE_EMPTY: {
        struct stat st;
        if (stat(shadow, &st) != 0) break;
        RecordShadow(h, shadow);
        if (st.st_size != 0) {
          PutInPlace(c, i, block);
          break;
        }
        vespRemove(c.context, shadow, 0);
        if (!s.bInput && !(card.bFlags & CARD_FLAG_APPEND)) {
          // The run-file removal then deletes the target and every input
          // card that reads the same file.
          for (uint32_t j = 0; j < c.run->nInputCards && j < c.run->opts.dwCardCount; ++j)
            if (strncmp(c.run->opts.pCardInfo[j].szCommand, card.szCommand, sizeof card.szCommand) == 0)
              c.run->pCardState[j].wAction = ACTION_DELETE;
          s.wAction = ACTION_DELETE;
        }
        break;
      }
      default:
        break;
    }
  } else if (s.bRollback) {
    vespRemove(c.context, shadow, 0);
  } else if (vespio::fileExists(shadow)) {
    PutInPlace(c, i, block);
  }
}

// The adapter's commit or rollback of an open transaction (database,
// application and named-adapter cards).
int32_t AdapterCommit(Cleanup& c, int i, RunParmBlock* block, uint32_t index, bool database) {
  CardRunState& s = c.run->pCardState[i];
  const bool input = s.bInput != 0;
  const uint16_t type = c.run->opts.pCardInfo[i].wAdapterType;
  const uint32_t operation = input ? ADPT_OP_READ : ADPT_OP_WRITE;
  char text[160];
  snprintf(text, sizeof text, "%sCLEANUP: adpt=%d src=%d crd=%d", c.interactive ? "" : "RUN map - ", type,
           input ? 1 : 0, i + 1);
  LogCleanup(c.interactive, MSG_CLEANUP_BEFORE, text, c.instance, __LINE__);
  ReportAdapterEvent(operation, ADPT_CALLER_CARD, ADPT_PHASE_BEFORE, 2, type, 0, nullptr, c.run);
  s.bInCall = 1;
  int32_t result;
  if (s.bRMServed) {
    uint8_t mode = database && block->bBurst ? RM_MODE_BURST_COMMIT : RM_MODE_FINAL;
    if (input) {
      if (database) block->pInput = s.pDBInfo;
      result = RMGetResource(c.table, s.pAdapter, &mode);
    } else {
      if (database) block->pOutput = s.pDBInfo;
      result = RMPutResource(c.table, s.pAdapter, &mode);
      // A burst commit that keeps the resource open is owed another one.
      if (database && block->bBurst && (mode & RM_MODE_KEEP_OPEN)) HandleAt(c, index)->bCommitted = 0;
    }
    block->nReturn = result;
    if (!database && result < 0) {
      SetBlockMessage(block, RMGetLastError());
      IoHandle* h = HandleAt(c, index);
      CopyBlockMessage(block, h->szMessage, sizeof h->szMessage);
    }
  } else {
    if (database) (input ? block->pInput : block->pOutput) = s.pDBInfo;
    CallExit(s.nExitIndex, block);
    result = block->nReturn;
  }
  s.bInCall = 0;
  ReleaseOutput(block, s.pDBInfo);
  ReportAdapterEvent(operation, ADPT_CALLER_CARD, ADPT_PHASE_AFTER, 2, type, block->nReturn, nullptr, c.run);
  return result;
}

void LogCardAfter(Cleanup& c, int i, const RunParmBlock* block) {
  const CardRunState& s = c.run->pCardState[i];
  char text[160];
  snprintf(text, sizeof text, "%sCLEANUP: adpt=%d src=%d crd=%d rc=%d", c.interactive ? "" : "RUN map - ",
           c.run->opts.pCardInfo[i].wAdapterType, s.bInput ? 1 : 0, i + 1, block->nReturn);
  LogCleanup(c.interactive, MSG_CLEANUP_AFTER, text, c.instance, __LINE__);
}

void SettleCard(Cleanup& c, int i) {
  MAPSTORUN* run = c.run;
  CardRunState& s = run->pCardState[i];
  CARDINFO& card = run->opts.pCardInfo[i];
  uint32_t index = FindIOindex(c.vector, static_cast<uint16_t>(i));
  if (index == 0 || index >= c.context->wHandleCount) return;
  IoHandle* h = &c.context->pHandles[index];
  if (h->bCommitted) return;
  if (!c.final && ((c.allCards && !h->bBurstOffsetMode) || card.wAdapterType == ADAPTER_FILE || s.wScope == SCOPE_MAP))
    return;
  h->bCommitted = 1;

  RunParmBlock block;
  FillCommon(c, &block);
  const bool database = card.wAdapterType == ADAPTER_DATABASE;
  block.dwInputLen = h->dwEndCardCount;
  if (s.bTransactionOpen) block.pContext = s.pAdapterContext;
  if (s.pszText) {
    size_t length = strlen(s.pszText);
    size_t offset = s.nCommandOffset > 0 ? static_cast<size_t>(s.nCommandOffset) : 0;
    block.pszCommand = s.pszText + (offset <= length ? offset : length);
    if (database && s.bTransactionOpen) block.pszCommand = s.pszText;
  }
  if (database && s.bInput)
    block.pInput = s.pDBInfo;
  else
    block.pInput = h->pFlatData;
  if (database && !s.bInput) block.pOutput = s.pDBInfo;
  block.nRetryCount = s.nRetryCount;
  block.nRetryInterval = s.nRetryInterval;
  block.bRollback = s.bRollback;
  block.pData1 = s.pAdapterData1;
  block.pData2 = s.pAdapterData2;
  block.wNumber = static_cast<uint16_t>(s.nNumber);
  block.wAction = s.wAction == ACTION_APPEND ? 0 : RunStateActionToCardInfo(s.wAction);
  if (card.bFlags & CARD_FLAG_APPEND) block.wAction = PARM_ACTION_APPEND;
  block.wScope = s.wScope == SCOPE_BURST && !run->bBurstCard ? SCOPE_MAP : s.wScope;
  block.dwFetchUnit = s.nFetchUnit;
  block.bBurst = c.final ? 0 : s.bBurst;
  block.bFunction = 0;
  block.bRead = s.bInput;

  if (database) {
    // The audit reports the database override the card ran with.
    size_t n = s.pszText ? strnlen(s.pszText, kDbCommandChars) : 0;
    if (n) memcpy(card.szCommand, s.pszText, n);
    card.szCommand[n] = '\0';
    if (s.bTransactionOpen) AdapterCommit(c, i, &block, index, true);
    LogCardAfter(c, i, &block);
  } else if (card.wAdapterType == ADAPTER_APPLICATION || card.wAdapterType == IOKIND_RM32 ||
             card.wAdapterType >= ADAPTER_NAMED_FIRST) {
    // Type 32 moves its data through the adapter calls like 6: a transaction
    // it keeps open is owed its commit as well.
    if (s.bTransactionOpen) {
      AdapterCommit(c, i, &block, index, false);
      LogCardAfter(c, i, &block);
    }
  } else if (card.wAdapterType == ADAPTER_FILE && s.pszText && s.pszText[0]) {
    ShadowRule(c, i, h, &block);
  }
  // The calls above may have opened files and so moved the handle table.
  h = HandleAt(c, index);

  if (block.nReturn < 0) {
    if (block.nReturn != RESULT_RENAME_FAILED && block.nReturn != RESULT_NOT_FOUND)
      SetBlockMessage(&block, RMGetLastError());
    if (c.effective == 0) {
      uint16_t failed = static_cast<uint32_t>(i) < run->nInputCards ? MAPCODE_INPUT_ADAPTER_FAILED
                                                                     : MAPCODE_OUTPUT_ADAPTER_FAILED;
      c.effective = failed;
      c.returned = failed;
      ezrPropertySetInteger(run->hMapObject, 0, 0, failed);
    }
    if (h->nResult >= 0) {
      h->nResult = block.nReturn;
      CopyBlockMessage(&block, h->szMessage, sizeof h->szMessage);
    }
  }
}

// Backup and output-stream pass; false when a stream cannot be emptied.
bool BackupAndStreams(Cleanup& c) {
  MAPSTORUN* run = c.run;
  DeferredCleanupList* list = FindCleanupList(c.context);
  const uint16_t http = GetAdptFromString("HTTP", ADPT_FIELD_SHORT_NAME);
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) {
    CardRunState& s = run->pCardState[i];
    const CARDINFO& card = run->opts.pCardInfo[i];
    uint32_t index = FindIOindex(c.vector, static_cast<uint16_t>(i));
    if (index == 0 || index >= c.context->wHandleCount) continue;
    IoHandle* h = &c.context->pHandles[index];
    if (!c.final && (!h->bBurstOffsetMode || card.wAdapterType == ADAPTER_FILE)) continue;

    const uint32_t burst = c.context->dwBurstCount;
    if (burst != s.nLastBackupBurst &&
        ((s.wBackup & BACKUP_ALWAYS) || (c.returned != 0 && (s.wBackup & BACKUP_ON_ERROR)))) {
      BackupAdapter(c.context, run, c.vector, static_cast<int>(index) + 1, static_cast<int>(i),
                    (s.wBackup & BACKUP_APPEND) ? 1 : 0, c.final, -1);
      s.nLastBackupBurst = burst;
      h = HandleAt(c, index);  // the backup's open may have moved the table
    }

    if (!h->bInput && h->bStreamMode && h->wKind != IOKIND_RM31) {
      bool keep = http != 0 && h->wKind == http && s.wScope != SCOPE_BURST && list && list->wLevel != 0;
      if (!keep) {
        EzrObject* stream = nullptr;
        if (ezrPropertyGetObject(s.pAdapter, EZR_PROP_OUTPUT_STREAM, 0, &stream) != EZR_OK) return false;
        if (ezrStreamSetSize(stream, 0) != EZR_OK) return false;
      }
    }
  }
  return true;
}

void ReleaseCards(Cleanup& c) {
  MAPSTORUN* run = c.run;
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) {
    CardRunState& s = run->pCardState[i];
    // Handles read the card text through their own pointer: clear those too.
    for (uint32_t k = 1; s.pszText && k < c.context->wHandleCount; ++k)
      if (c.context->pHandles[k].pszText == s.pszText) c.context->pHandles[k].pszText = nullptr;
    if (s.pszText && run->opts.pCardInfo[i].wAdapterType == ADAPTER_FILE) vespReleaseShadow(s.pszText);
    free(s.pszText);
    s.pszText = nullptr;
    if (run->opts.pCardInfo[i].wAdapterType == ADAPTER_DATABASE) {
      free(s.pDBInfo);
      s.pDBInfo = nullptr;
    }
    vespCloseBackup(c.context, run, static_cast<int>(i), 1);
    s.hBackup = 0;
  }
}

}  // namespace

extern "C" uint16_t DoCleanup(MAPSTORUN* run, EngineIoVector* vector, uint32_t code, int final, int card) {
  const uint16_t code16 = static_cast<uint16_t>(code);
  EngineIoContext* context = IoContextOf(vector);
  if (!run || !context || !context->pHandles || !run->pCardState || !run->opts.pCardInfo) return code16;
  const uint32_t cards = run->opts.dwCardCount;
  if (card != CLEANUP_ALL_CARDS && (card < 0 || static_cast<uint32_t>(card) >= cards)) return code16;

  Cleanup c{};
  c.run = run;
  c.vector = vector;
  c.context = context;
  c.list = run->pRunList ? run->pRunList : context->pRunList;
  c.interactive = IsInteractive(c.list);
  if (!c.interactive && c.list && c.list->pStatusRecord) ms = *c.list->pStatusRecord;
  c.table = c.interactive ? hpt : (c.list ? c.list->hpt : nullptr);
  c.final = final;
  c.allCards = card == CLEANUP_ALL_CARDS;
  c.instance = LogInstance(run);
  c.returned = code16;
  int16_t accepted = 0;
  c.effective = IsSuccess(&accepted, run->dwWarningMask, code16) ? 0 : static_cast<int32_t>(code16);
  ezrPropertySetInteger(run->hMapObject, 0, 0, c.effective);

  if (card == CLEANUP_ALL_CARDS) {
    SettleDeferred(c);
    const uint32_t inputs = run->nInputCards < cards ? run->nInputCards : cards;
    for (uint32_t i = inputs; i < cards; ++i) SettleCard(c, static_cast<int>(i));
    for (uint32_t i = 0; i < inputs; ++i) SettleCard(c, static_cast<int>(i));
    if (!BackupAndStreams(c)) return MAPCODE_NO_MEMORY;
  } else {
    SettleCard(c, card);
  }

  if (final) ReleaseCards(c);
  return c.returned;
}

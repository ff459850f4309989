// The virtual file layer's open and create (slots 0 and 1): card binding,
// data held in memory, files with retries and file-access grants, windows
// onto a handle of the calling run; and the reuse-work-files query.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/adpt.h"
#include "cardrunstate.h"
#include "platform/enginealloc.h"
#include "platform/ezrobj.h"
#include "launchsvc.h"
#include "success.h"
#include "threadparam.h"
#include "vesplock.h"
#include "vesputil.h"
#include "vespio_int.h"

using namespace vespio;

namespace {

char gEmptyText[1] = {0};

// The longest window name accepted ("H.O.L").
constexpr size_t kWindowNameMax = 279;

// The name of the file the calling thread waits (or last waited) for; the
// launcher run record points here, so the text outlives the open's argument.
thread_local char tWaitFile[2100];

bool fileExists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}

bool isRunChild(const EngineIoContext* context) { return context->pRunList && context->pRunList->bRunChild; }

uint32_t parentInstance(const EngineIoContext* context) {
  const MapRunList* list = context->pRunList;
  return list && list->pThreadParam ? list->pThreadParam->dwInstance : UINT32_MAX;
}

// Message 3109: an open of a RUN child failed.
void logChildFailure(EngineIoContext* context, int error, const char* name, bool card, int line) {
  char text[2300];
  snprintf(text, sizeof text, "errorno = %d for %s (data is %d)", error, name, card ? 1 : 0);
  run_QZLogMsg(3109, text, parentInstance(context), kTag, static_cast<uint32_t>(line));
}

// Whether the last growTable of this thread made room for the new entry.
thread_local bool tGrown = false;

// Grows the table by one zero-filled entry at index wHandleCount; false when
// it cannot grow.
bool growTable(EngineIoContext* context) {
  tGrown = false;
  if (context->wHandleCount == UINT16_MAX) {
    errno = ENOMEM;
    return false;
  }
  size_t entries = static_cast<size_t>(context->wHandleCount) + 1;
  auto* table = static_cast<IoHandle*>(UGlobalReAllocPtr(context->pHandles, entries * sizeof(IoHandle), 1));
  if (!table) return false;
  context->pHandles = table;
  memset(&table[context->wHandleCount], 0, sizeof(IoHandle));
  tGrown = true;
  return true;
}

// A counted entry whose open failed: no descriptor, never usable.
void markFailed(IoHandle* h) {
  h->nDescriptor = -1;
  h->bClosed = 1;
}

// The entry the current call works on: the one just past the counted ones.
IoHandle* newEntry(EngineIoContext* context) { return &context->pHandles[context->wHandleCount]; }

// Counts the new entry; its handle number.
int32_t countEntry(EngineIoContext* context) {
  context->wHandleCount = static_cast<uint16_t>(context->wHandleCount + 1);
  return context->wHandleCount;
}

void copyMessage(IoHandle* h, const char* text) {
  // A database name longer than the field is cut, never overflowed.
  snprintf(h->szMessage, sizeof h->szMessage, "%s", text ? text : "");
}

char* textOf(CardRunState* state, const char* fallback) {
  if (state && state->pszText) return state->pszText;
  return fallback ? const_cast<char*>(fallback) : gEmptyText;
}

// The window steps: name "H.O.L" onto handle H of the calling run, bytes O
// to O+L-1. Returns -1 without counting the entry on any refusal.
bool splitWindowName(const char* name, uint32_t& handle, uint32_t& offset, uint32_t& length) {
  if (!name) return false;
  size_t n = strnlen(name, kWindowNameMax + 1);
  if (n > kWindowNameMax) return false;
  char copy[kWindowNameMax + 1];
  memcpy(copy, name, n);
  copy[n] = 0;
  char* first = strchr(copy, '.');
  if (!first) return false;
  *first = 0;
  char* second = strchr(first + 1, '.');
  if (!second || second == first + 1 || second[1] == 0) return false;  // a part is missing
  *second = 0;
  handle = static_cast<uint32_t>(strtoul(copy, nullptr, 10));
  offset = static_cast<uint32_t>(strtoul(first + 1, nullptr, 10));
  length = static_cast<uint32_t>(strtoul(second + 1, nullptr, 10));
  return true;
}

bool windowAllowed(EngineIoContext* context) { return context->pRun && isRunChild(context); }

int32_t openWindow(EngineIoContext* context, const char* name) {
  MAPSTORUN* run = context->pRun;
  if (!windowAllowed(context)) return -1;
  uint32_t parentHandle, offset, length;
  if (!splitWindowName(name, parentHandle, offset, length)) return -1;
  if (run->nCardsOpened >= run->opts.dwCardCount) return -1;
  CardRunState* state = cardState(run, run->nCardsOpened);
  if (!state) return -1;
  EngineIoContext* parent = context->pRunList->pParentContext;
  if (!parent || parentHandle == 0) return -1;
  // The parent handle must be a live handle of the calling run.
  if (!IoHandleOf(parent, static_cast<int32_t>(parentHandle)) || parentHandle > INT32_MAX) return -1;

  IoHandle* h = newEntry(context);
  h->pParentContext = parent;
  h->dwParentHandle = parentHandle;
  h->dwWindowOffset = offset;
  h->dwWindowLength = length;
  h->tTime = now();
  h->wCurrentKind = IOKIND_WINDOW;
  h->dwSize = length;
  h->dwPosition = 0;
  int32_t position = vespSeek(parent, static_cast<int32_t>(parentHandle), 0, SEEK_CUR);
  h = newEntry(context);
  h->dwRecordedSize = static_cast<uint32_t>(position);

  state->bOpened = 1;
  h->wCardIndex = context->wNextCardIndex++;
  h->bInput = 1;
  state->nHandle = context->wHandleCount;
  run->nCardsOpened++;
  return countEntry(context);
}

// Card binding C2 to C5 and C7 (C1 is tested by the caller): the entry takes
// the run's next card. Null (entry not counted) when the run has no card
// states.
CardRunState* bindCard(EngineIoContext* context, IoHandle* h, uint16_t kind) {
  MAPSTORUN* run = context->pRun;
  CardRunState* state = run->pCardState ? &run->pCardState[run->nCardsOpened] : nullptr;
  if (state) state->bOpened = 1;
  h->bKeepOverBursts = AdptTestCondition(kind, ADPT_COND_KEEP_DATA) ? 1 : 0;
  h->nResult = 0;
  setMessage(h, "AdptSuccess");
  h->wCardIndex = context->wNextCardIndex++;
  if (!state) {
    debug(__LINE__, errno, "");
    return nullptr;
  }
  h->bInput = run->nCardsOpened < run->nInputCards ? 1 : 0;
  return state;
}

// C9: a card whose data moves through an engine stream. The handle number,
// or -1 without counting the entry when the stream objects are missing.
int32_t bindStream(EngineIoContext* context, CardRunState* state, uint16_t kind, const char* name) {
  MAPSTORUN* run = context->pRun;
  IoHandle* h = newEntry(context);
  uint32_t position = run->nCardsOpened;
  state->nHandle = context->wHandleCount;
  run->nCardsOpened++;
  int rc;
  EzrObject* card = nullptr;
  if (h->bInput)
    rc = ezrMapGetInputCardObject(run->hMapObject, position + 1, &card);
  else
    rc = ezrMapGetOutputCardObject(run->hMapObject, position - run->nInputCards + 1, &card);
  state->pCard = card;
  if (rc == 0) {
    EzrObject* adapter = nullptr;
    rc = ezrCardGetAdapterObject(card, &adapter);
    state->pAdapter = adapter;
  }
  if (rc == 0) rc = ezrPropertyGetObject(state->pAdapter, h->bInput ? 320 : 319, 0, &h->pStream);
  if (rc != 0) {
    h->nResult = RESULT_NOT_FOUND;
    setMessage(h, "AdptAdaptNotFound");
    return -1;
  }
  h->bStreamMode = 1;
  h->pszText = textOf(state, nullptr);
  if (kind == IOKIND_DATABASE) copyMessage(h, name);
  h->wCurrentKind = IOKIND_MEMORY;
  h->dwSize = 0;
  h->dwPosition = 0;
  return countEntry(context);
}

// C10: a card not in stream mode takes its handle.
void bindPlainCard(EngineIoContext* context, CardRunState* state, uint16_t kind) {
  MAPSTORUN* run = context->pRun;
  state->nLastBackupBurst = 0;
  state->hBackup = 0;
  if (kind == IOKIND_FILE) {
    bool keepCardScope = !state->bInput && state->wScope == SCOPE_CARD && !run->bBurstCard;
    if (!keepCardScope) state->wScope = SCOPE_MAP;
  }
  state->nHandle = context->wHandleCount;
  run->nCardsOpened++;
}

// Echo cards take the run's (sorted) echo entries in the order they are
// opened; an entry of the other direction is passed over, so an output card
// never takes an input's data nor an input card an output's entry (the
// entries passed over are released with the others at the end of the run).
// True with run->nNextEcho at the entry to take.
bool takeEchoEntry(MAPSTORUN* run, bool input) {
  if (!run->pEcho) return false;
  while (run->nNextEcho < run->nEchoCount && (run->pEcho[run->nNextEcho].bInput != 0) != input) ++run->nNextEcho;
  return run->nNextEcho < run->nEchoCount;
}

// Memory set-up of echo, database, application and named-adapter cards.
// The handle number, or -1 without counting the entry.
int32_t setUpMemory(EngineIoContext* context, CardRunState* state, uint16_t kind, const char* name) {
  MAPSTORUN* run = context->pRun;
  IoHandle* h = newEntry(context);
  if (kind == IOKIND_ECHO) {
    if (!takeEchoEntry(run, h->bInput != 0)) return -1;  // no echo entry left for this card
    EchoEntry& entry = run->pEcho[run->nNextEcho];
    if (h->bInput) {
      auto* segment = static_cast<MemorySegment*>(GlobalAllocPtr(1, sizeof(MemorySegment)));
      if (!segment) return -1;
      run->nNextEcho++;
      h->bBorrowed = entry.bNotOwned ? 1 : 0;
      segment->pData = static_cast<uint8_t*>(entry.pData);
      segment->dwLength = entry.dwSize;
      segment->dwFirst = 0;
      segment->dwLast = entry.dwSize - 1;
      h->pSegments = segment;
      h->bEchoInput = 1;
      h->nSegments = 1;
      h->dwSize = entry.dwSize;
      h->dwRecordedSize = entry.dwSize;
      h->tTime = now();
    } else {
      h->dwSize = 0;
      h->nSegments = 0;
      h->pFlatData = nullptr;
      h->dwRecordedSize = 0;
      h->wEchoIndex = static_cast<uint16_t>(run->nNextEcho++);
    }
  } else if (kind == IOKIND_DATABASE) {
    h->pszText = textOf(state, nullptr);
    copyMessage(h, name);
    h->dwSize = 0;
  } else {
    h->pszText = textOf(state, name);
    h->dwSize = 0;
  }
  h->wCurrentKind = IOKIND_MEMORY;
  h->dwPosition = 0;
  return countEntry(context);
}

// Sleeps `seconds` before a retry.
void retrySleep(uint32_t seconds) {
  if (seconds) sleep(seconds);
}

// F5: the file-access grant. True when granted (or not needed).
bool takeGrant(EngineIoContext* context, int fd, int flags, const char* name, uint32_t retries, uint32_t interval) {
  int command = flags == 0 ? FAC_SHARED : FAC_EXCLUSIVE;
  int status = 0;
  if (vespFAC(fd, command, &status, name) == -1) return false;
  if (status == FAC_GRANTED) return true;

  MAPSTORUN* run = context->pRun;
  THREADPARAM* launcherRun = run ? run->pThreadParam : nullptr;
  if (launcherRun) {
    snprintf(tWaitFile, sizeof tWaitFile, "%s", name);
    launcherRun->pszWaitFile = tWaitFile;
  } else {
    debug(__LINE__, 0, "Info: vespOpen()- IOPENDING - HIT IT ... ", name);
  }
  DoStat(STAT_CARD_WAIT, 1, launcherRun);
  bool granted = false;
  for (uint32_t attempt = 0; attempt < retries; ++attempt) {
    retrySleep(interval);
    if (vespFAC(fd, command, &status, name) == -1) break;
    if (status == FAC_GRANTED) {
      granted = true;
      break;
    }
  }
  DoStat(STAT_CARD_WAIT, static_cast<uint32_t>(-1), launcherRun);
  return granted;
}

// The file steps F1 to F6 for the new entry.
int32_t openFile(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags, CardRunState* state) {
  MAPSTORUN* run = context->pRun;
  bool card = state != nullptr;
  uint32_t retries = 0, interval = 0;
  if (card) {
    retries = state->nRetryCount;
    interval = state->nRetryInterval;
  } else if (run) {
    retries = run->nRetryCount;
    interval = run->nRetryInterval;
  }

  int openFlags = flags;
  int fd = -1;
  int error = 0;
  bool creating = (card && !state->bInput && !fileExists(name)) || (flags & IOFLAG_CREATE);
  if (creating) {
    openFlags |= O_CREAT;
    for (uint32_t attempt = 0;; ++attempt) {
      fd = open(name, openFlags, 0666);
      if (fd >= 0 || attempt >= retries) break;
      retrySleep(interval);
    }
    error = errno;
  } else {
    fd = open(name, openFlags);
    error = errno;
    if (fd < 0 && kind == IOKIND_WORK && !fileExists(name)) {
      char text[200];
      snprintf(text, sizeof text, "vespOpen- WARNING: We Have An Open Hit For File: %s.", name);
      debug(__LINE__, 0, text);
      openFlags |= O_CREAT;
      fd = open(name, openFlags, 0666);
      if (fd < 0) {
        error = errno;
        snprintf(text, sizeof text, "Redundant Create File Error - Flags: %ld, File: ", static_cast<long>(openFlags));
        debug(__LINE__, error, text, name);
        markFailed(newEntry(context));
        countEntry(context);
        return -1;
      }
    } else {
      for (uint32_t attempt = 0; fd < 0 && attempt < retries; ++attempt) {
        retrySleep(interval);
        fd = open(name, openFlags);
        error = errno;
      }
    }
  }

  IoHandle* h = newEntry(context);
  if (fd < 0) {
    if (kind == IOKIND_FILE) context->wNextCardIndex--;
    if (creating && isRunChild(context)) logChildFailure(context, error, name, card, __LINE__);
    char text[80];
    snprintf(text, sizeof text, "Open File Error - Flags: %ld, File: ", static_cast<long>(openFlags));
    debug(__LINE__, error, text, name);
    if (card) h->wCardStatus = state->bInput ? CARDSTATUS_INPUT_OPEN_FAILED : CARDSTATUS_OUTPUT_OPEN_FAILED;
    markFailed(h);
    countEntry(context);
    return -1;
  }
  h->nDescriptor = fd;

  bool needGrant = gnVespDoFileLocks && kind != IOKIND_NOGRANT && strcmp(name, "/dev/null") != 0;
  if (needGrant && !takeGrant(context, fd, openFlags, name, retries, interval)) {
    error = errno;
    close(fd);
    markFailed(newEntry(context));
    if (kind == IOKIND_FILE) context->wNextCardIndex--;
    if (isRunChild(context)) logChildFailure(context, error, name, card, __LINE__);
    debug(__LINE__, error, "Lock Not Obtainable; File: ", name);
    countEntry(context);
    return -1;
  }
  return countEntry(context);
}

// The open of one entry (the table already grown by one). `kind` is set.
int32_t openEntry(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags) {
  MAPSTORUN* run = context->pRun;
  IoHandle* h = newEntry(context);
  h->wKind = kind;
  h->wCurrentKind = kind;
  h->wEchoIndex = IOINDEX_NONE;
  if (kind == IOKIND_WINDOW) return openWindow(context, name);

  const char* useName = name;
  if (kind == IOKIND_AUDIT && run && run->pszAuditShadow && run->pszAuditShadow[0]) useName = run->pszAuditShadow;
  if (kind == IOKIND_TRACE) {
    useName = run ? run->opts.pszTraceFile : nullptr;
    if (!useName || !useName[0]) return -1;
  }

  CardRunState* state = nullptr;
  if (IsCardKind(kind)) {
    if (!run) return -1;  // a card open needs a bound run
    if (run->nCardsOpened >= run->opts.dwCardCount) return -1;
    state = bindCard(context, h, kind);
    if (!state) return -1;
    if (kind == IOKIND_FILE && state->pszText && state->pszText[0]) useName = state->pszText;
    if (kind == IOKIND_RM31) h->tTime = now();
    if (AdptTestCondition(kind, ADPT_COND_RM_STREAM)) return bindStream(context, state, kind, name);
    bindPlainCard(context, state, kind);
  } else if (kind == IOKIND_WORK) {
    h->wCardIndex = run ? GetIOfromName(name, run->nInputCards, run->opts.dwCardCount) : 0;
  } else {
    h->wCardIndex = IOINDEX_NONE;
  }
  h->wWriteState = 0;

  if (kind == IOKIND_ECHO || kind == IOKIND_DATABASE || kind == IOKIND_APPLICATION || kind >= IOKIND_NAMED_FIRST)
    return setUpMemory(context, state, kind, name);

  if (!useName) {
    errno = EINVAL;
    debug(__LINE__, errno, "Open File Error - no file name");
    if (state) h->wCardStatus = state->bInput ? CARDSTATUS_INPUT_OPEN_FAILED : CARDSTATUS_OUTPUT_OPEN_FAILED;
    if (kind == IOKIND_FILE) context->wNextCardIndex--;
    markFailed(h);
    countEntry(context);
    return -1;
  }
  return openFile(context, useName, kind, flags, state);
}

}  // namespace

extern "C" int32_t vespOpen(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags) {
  if (!context) return -1;
  if (!growTable(context)) {
    int error = errno;
    debug(__LINE__, error, "vespOpen- File: ", name);
    char text[40];
    snprintf(text, sizeof text, "vespOpen- wIOType: %ld", static_cast<long>(kind));
    debug(__LINE__, error, text);
    return -1;
  }
  return openEntry(context, name, kind, flags);
}

namespace {

// The entry that the last open added, counted or not (the table has grown
// past `count` entries).
IoHandle* entryAt(EngineIoContext* context, uint16_t index) { return &context->pHandles[index]; }

int32_t createFile(EngineIoContext* context, const char* name, uint16_t kind) {
  MAPSTORUN* run = context->pRun;
  const char* testName = name;
  if (kind == IOKIND_TRACE) {
    if (!run || !run->opts.pszTraceFile || !run->opts.pszTraceFile[0] || run->opts.bTraceBits == 0) return -1;
    testName = run->opts.pszTraceFile;
  }
  if (!testName) return -1;

  uint16_t index = context->wHandleCount;
  if (fileExists(testName)) {
    int32_t handle = vespOpen(context, name, kind, IOFLAG_RDWR);
    if (handle == -1) {
      debug(__LINE__, errno, "Open File Error - Mode: O_RDWR, File: ", testName);
      if (context->wHandleCount > index || tGrown) {
        IoHandle* h = entryAt(context, index);
        h->nResult = RESULT_OPEN_FAILED;
        setMessage(h, "AdptCantAccessFile");
      }
      return -1;
    }
    IoHandle* h = IoHandleOf(context, handle);
    if (h && h->wCurrentKind != IOKIND_MEMORY && h->wCurrentKind != IOKIND_WINDOW) {
      int r = ftruncate(h->nDescriptor, 0);
      (void)r;
    }
    return handle;
  }
  int32_t handle = vespOpen(context, name, kind, IOFLAG_RDWR | IOFLAG_CREATE | IOFLAG_EXCLUSIVE);
  if (handle == -1) {
    int error = errno;
    debug(__LINE__, error, "Create File Error - Mode: O_RDWR|O_CREAT|O_EXCL, File: ", testName);
    char text[40];
    snprintf(text, sizeof text, "Original Type Was: %ld", static_cast<long>(kind));
    debug(__LINE__, error, text);
    if (context->wHandleCount > index || tGrown) {
      IoHandle* h = entryAt(context, index);
      h->nResult = RESULT_OPEN_FAILED;
      setMessage(h, "AdptCantAccessFile");
    }
    return -1;
  }
  return handle;
}

}  // namespace

extern "C" int32_t vespCreat(EngineIoContext* context, const char* name, uint16_t kind, uint16_t /*flags*/) {
  if (!context) return -1;
  MAPSTORUN* run = context->pRun;

  if (kind == IOKIND_WINDOW) {
    uint32_t a, b, c;
    if (!windowAllowed(context) || !splitWindowName(name, a, b, c)) return -1;
    if (!growTable(context)) {
      debug(__LINE__, errno, "");
      return -1;
    }
    return openEntry(context, name, kind, 0);
  }

  if (kind == IOKIND_WORK && run && run->bWorkInMemory) {
    if (!growTable(context)) {
      debug(__LINE__, errno, "");
      return -1;
    }
    IoHandle* h = newEntry(context);
    h->wKind = IOKIND_WORK;
    h->wCurrentKind = IOKIND_MEMORY;
    h->bInput = 0;
    h->wEchoIndex = IOINDEX_NONE;
    h->wCardIndex = GetIOfromName(name, run->nInputCards, run->opts.dwCardCount);
    return countEntry(context);
  }

  if (kind == IOKIND_AUDIT && run && run->bAuditInMemory) {
    if (!growTable(context)) {
      debug(__LINE__, errno, "");
      return -1;
    }
    IoHandle* h = newEntry(context);
    h->wKind = IOKIND_AUDIT;
    h->wCurrentKind = IOKIND_MEMORY;
    h->wCardIndex = IOINDEX_NONE;
    h->wEchoIndex = IOINDEX_NONE;
    return countEntry(context);
  }

  // Cards of kinds 31 and 32 that are opened like files bind their card once,
  // in the open of the file step below.
  bool fileLikeCard = (kind == IOKIND_RM31 || kind == IOKIND_RM32) && !AdptTestCondition(kind, ADPT_COND_RM_STREAM);
  if (IsCardKind(kind) && kind != IOKIND_FILE && !fileLikeCard) {
    if (!growTable(context)) {
      debug(__LINE__, errno, "");
      return -1;
    }
    if (!run || run->nCardsOpened >= run->opts.dwCardCount) return -1;
    IoHandle* h = newEntry(context);
    h->wKind = kind;
    h->wCurrentKind = kind;
    h->wEchoIndex = IOINDEX_NONE;
    CardRunState* state = bindCard(context, h, kind);
    if (!state) return -1;
    h->wWriteState = 0;
    if (AdptTestCondition(kind, ADPT_COND_RM_STREAM)) return bindStream(context, state, kind, name);
    bindPlainCard(context, state, kind);
    h->wCurrentKind = IOKIND_MEMORY;
    h->dwSize = 0;
    h->dwRecordedSize = 0;
    h->pFlatData = nullptr;
    h->dwPosition = 0;
    if (kind == IOKIND_ECHO) {
      if (!takeEchoEntry(run, h->bInput != 0)) return -1;  // no echo entry left for this card
      h->bBorrowed = 0;
      h->wEchoIndex = static_cast<uint16_t>(run->nNextEcho++);
    } else if (kind == IOKIND_DATABASE) {
      h->pszText = textOf(state, nullptr);
      copyMessage(h, name);
    } else {
      h->pszText = textOf(state, name);
    }
    return countEntry(context);
  }

  return createFile(context, name, kind);
}

extern "C" int32_t HasReuseWFOn(const char* name, EngineIoContext* context) {
  size_t length = name ? strlen(name) : 0;
  if (length < 3) return 0;
  char direction = name[length - 3];
  if (direction != 'I' && direction != 'i') return 0;
  char c = name[length - 1];
  uint32_t position;
  if (c >= '1' && c <= '9')
    position = static_cast<uint32_t>(c - '1');
  else if (c == '0')
    position = 9;
  else if (c > '9')
    position = static_cast<uint32_t>(static_cast<unsigned char>(c)) - 55u;
  else
    return 0;
  MAPSTORUN* run = context ? context->pRun : nullptr;
  if (!run || !run->opts.pCardInfo) return 0;
  if (position >= run->nInputCards || position >= run->opts.dwCardCount) return 0;
  return (run->opts.pCardInfo[position].bFlags & CARD_FLAG_REUSE_WORK) ? 1 : 0;
}

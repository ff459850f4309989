// Return codes of map runs and their messages.
#include "success.h"

#include <cerrno>
#include <cstring>

#include "platform/adpt.h"
#include "launchsvc.h"
#include "vesputil.h"

namespace {

// Turns numeric results into resource keys and the keys into bounded, terminated texts, and
// decides which results count as success. DoReturnMsg goes through GetMessage, which splits at
// 101: lower codes are looked up through StatusKey and the text handle kih, higher ones through
// kIoKeys. SubstituteInsert then places the caller's insert in the text. Adapter events take a
// separate path that updates the run state in the map record and passes function failures to
// DoStat while the failure record is still alive. The log hook is process-wide and is read
// atomically.
const char kSource[] = "vesprun";

// Resource keys of map return codes 0 to 77; null where a code has no text
// of its own.
const char* const kStatusKeys[78] = {
    "MapCompleted", "MapUserAborted", "MapNoMemory", "MapOpenMapFailed", "MapReadMapFailed",
    "MapReadInputFailed", "MapBadVmh", "MapBadCardNo", "MapInputInvalid", "MapOpenOutputFailed",
    "MapInternalError", "MapBuildOutputFailed", "MapOpenInputFailed", "MapOpenWorkFailed",
    "MapOutputInvalid", "MapWrongCompiler", "MapDiskWriteError", "MapDiskReadError",
    "MapPageUseCtError", "MapNoOptions", "MapReopenFailed", "MapInputNoConsumed",
    "MapPageSizeTooSmall", "MapCantReuseWorkFile", "MapDatabaseError", "MapFileAttributeError",
    "MapOutputInErrorWarn", "MapOutContainsErrWarn", "MapInContainsErrWarn", "MapUnknownInOutWarn",
    "MapFailFunction", "MapNeedJapanese", "MapBadMih", "MapMihInUse", "MapNeedMorePagesW",
    "MapNeedMorePagesE", "MapOpenScratchFailed",
    // 37 to 49
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
    "MapNoMemory", "MapCardOverrideBad", "MapIoInitFailure", "MapOpenAuditFail", "MapNoCmdLine",
    "MapRecursiveCmdFile", "MapBadCmdLine", "MapBadCmdLineW", "MapBadCmdLineB", "MapBadCmdLineR",
    "MapBadCmdLineA", "MapBadCmdLineP", "MapBadCmdLineY", "MapBadCmdLineT", "MapBadCmdLineG",
    "MapBadCmdLineI", "MapEchoSizeInvalid", "MapInputAdptInvalid", "MapBadCmdLineO",
    "MapOutputAdptInvalid", "MapCmdLineMemFail", "MapBadCmdLineD", "MapBadCmdLineF",
    "MapResourceMgrFail", "MapBadCmdLineZ", "MapInputAdptFail", "MapOutputAdptFail",
    "MapInvalidMapName"};
static_assert(sizeof(kStatusKeys) / sizeof(kStatusKeys[0]) == 78);

// Fallback keys, so that a code outside the tables or at a null slot still yields a text.
const char kMapUnknown[] = "MapUnknownError";
const char kIoUnknown[] = "IoUnknownErr";

// Run-interface statuses 101 to 191: key and the file name shown after its
// text (null for none); a null key has no text of its own.
struct IoKey {
  const char* key;
  const char* file;
};
// Indexed by status minus 101, so the order is the numbering: 147 is entry 46, "IoShmUpdFile". The
// slots for 126 and 190 are null and must stay, or every later status would take its neighbour's
// text.
const IoKey kIoKeys[91] = {
    {"IoMemAllocErr", nullptr},      {"IoNoMemStreamErr", nullptr},   {"IoOpenBatchErr", nullptr},
    {"IoReadBatchErr", nullptr},     {"IoInvCmdLineErr", nullptr},    {"IoExecCmdErr", nullptr},
    {"IoInvMapDirErr", nullptr},     {"IoMapOpenErr", nullptr},       {"IoTempNameErr", nullptr},
    {"IoCreateTempFileErr", nullptr}, {"IoOpenTempFileErr", nullptr}, {"IoReadTempErr", nullptr},
    {"IoWriteTempErr", nullptr},     {"IoCreateComFileErr", nullptr}, {"IoReadComErr", nullptr},
    {"IoExecComErr", nullptr},       {"IoOpenExitErr", nullptr},      {"IoReadExitErr", nullptr},
    {"IoOpenPipeErr", nullptr},      {"IoPipeCloseErr", nullptr},     {"IoCreateCmFileErr", nullptr},
    {"IoWriteCmFileErr", nullptr},   {"IoExecCmFileErr", nullptr},    {"IoRedirIoFileErr", nullptr},
    {"IoRedirIoScreenErr", nullptr}, {nullptr, nullptr},              {"IoProcessTmpErr", nullptr},
    {"IoInaccessibleErr", nullptr},  {"IoRenameTmpErr", nullptr},     {"IoSearchTmpErr", nullptr},
    {"IoInputAccessErr", nullptr},   {"IoShadowErr", nullptr},        {"IoAdapterErr", nullptr},
    {"IoShmInitErr", nullptr},       {"IoSemErr", nullptr},           {"IoShmRemoveErr", nullptr},
    {"IoUnknownSrcErr", nullptr},    {"IoInvExitParmErr", nullptr},   {"IoWriteShmidErr", nullptr},
    {"IoReadShmidErr", nullptr},     {"IoEmptyShmidErr", nullptr},    {"IoGetCwdErr", nullptr},
    {"IoPathToLongErr", nullptr},    {"IoShmAddIdErr", nullptr},      {"IoOverrideCardsErr", nullptr},
    {"IoAddRunentryErr", nullptr},   {"IoShmUpdFile", ".vespShm"},    {"IoShmCoreDump", nullptr},
    {"IoUidFiles", nullptr},         {"IoOshmGetLock", nullptr},      {"IoOshmRelLock", nullptr},
    {"IoCshmGetLock", nullptr},      {"IoCshmRelLock", nullptr},      {"IoCshmGenErr", nullptr},
    {"IoOpenShmidErr", ".vespShm"},  {"IoShmVerErr", nullptr},        {"IoShmUpdErr", nullptr},
    {"IoOpenPidErr", ".vespPid"},    {"IoOpenInfoErr", "ioDebug.log"}, {"IoOpenSemErr", "vespsem.log"},
    {"IoOpenMutexErr", "vespmutex.log"}, {"IoIpcSetupErr", nullptr},  {"IoSigHandlerErr", nullptr},
    {"IoNoMapsErr", nullptr},        {"IoEnvDebugErr", nullptr},      {"IoEnvFileLockErr", nullptr},
    {"IoEnvTmpDirErr", nullptr},     {"IoEnvHomeDirErr", nullptr},    {"IoShmCreateErr", nullptr},
    {"IoShmAttachErr", nullptr},     {"IoShmDetachErr", nullptr},     {"IoShmCleanErr", nullptr},
    {"IoShmCorrErr", nullptr},       {"IoShmDeleteErr", nullptr},     {"IoShmStatErr", nullptr},
    {"IoShmInvUsrErr", nullptr},     {"IoPidUpdErr", ".vespPid"},     {"IoPidReadErr", ".vespPid"},
    {"IoInitializeApiErr", nullptr}, {"IoUpdateShmUid", ".vespShm"},  {"IoUPdShmUid", nullptr},
    {"IoVespShmErr", ".vespShm"},    {"IoInvShmIdErr", ".vespShm"},   {"IoInvUidErr", ".vespShm"},
    {"IoOldShmCleanErr", nullptr},   {"IoOpenDebugErr", "debug.log"}, {"IoOpenDebug5Err", "debug5.log"},
    {"IoKeyCreateErr", nullptr},     {"IoOpenEventErr", "events.txt"}, {nullptr, nullptr},
    {"IoInitTableErr", nullptr}};
static_assert(sizeof(kIoKeys) / sizeof(kIoKeys[0]) == 191 - 101 + 1);

// Most characters a run-interface text and a block message hold.
constexpr size_t kMessageChars = 97;
// One less than the array, because CopyCut and SubstituteInsert count characters and write the
// terminator after them.
constexpr size_t kBlockMessageChars = sizeof(RunParmBlock::szMessage) - 1;

// Keeps the low 16 bits as a signed number and drops the sign, so a code made negative by
// IsSuccess finds the same text even after a trip through uint16_t: 65522 becomes -14, then 14,
// "MapOutputInvalid". Negating in 32 bits keeps -32768 from overflowing. The null slots 37 to 49
// fall through to the unknown key.
const char* StatusKey(int32_t code) {
  int32_t c = static_cast<int16_t>(static_cast<uint16_t>(code));
  if (c < 0) c = -c;
  if (c < 78 && kStatusKeys[c] != nullptr) return kStatusKeys[c];
  if (c == 1000) return "MapIdle";
  if (c == 1001) return "MapRunning";
  return kMapUnknown;
}

// Copies at most `chars` characters of src into dst, always terminated.
void CopyCut(char* dst, const char* src, size_t chars) {
  // The length scan stops at chars, so a longer src is cut; dst needs room for chars + 1 bytes.
  size_t n = strnlen(src, chars);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The adapter's short name (field 2) into out, at most `chars` characters.
void AdapterShortName(uint16_t type, char* out, size_t chars) {
  out[0] = '\0';
  // The name goes through a local buffer that is terminated by hand before the copy, so out ends
  // up terminated and within chars whatever the lookup leaves there.
  char name[64] = "";
  int status = 0;
  GetAdptString(name, type, 2, static_cast<int>(chars), &status);
  name[sizeof(name) - 1] = '\0';
  CopyCut(out, name, chars);
}

}  // namespace

extern "C" {

// While this is null, run_QZLogMsg drops the message and returns 0.
LogMsgFn runmap_LogMsg = nullptr;

// Judges a code by its low 16 bits. Zero succeeds whatever the mask; a code that is no warning
// fails and stays its own effective code. A warning succeeds unless its fatal bit is set in the
// mask.
int IsSuccess(int16_t* pnEffective, uint32_t dwWarningMask, int32_t nCode) {
  const uint16_t code = static_cast<uint16_t>(nCode);
  int16_t effective = static_cast<int16_t>(code);
  int ok = 0;
  if (code == 0) {
    ok = 1;
  } else if (int b = WarningNumber(code); b >= 0) {
    // The fatal bit is tested first and so wins when both bits are set. A fatal warning is handed
    // back negated, an ignored one as 0, and one with neither bit succeeds with its code
    // unchanged.
    if (dwWarningMask & WarningFatalBit(b)) {
      effective = static_cast<int16_t>(-code);
    } else {
      if (dwWarningMask & WarningIgnoredBit(b)) effective = 0;
      ok = 1;
    }
  }
  if (pnEffective != nullptr) *pnEffective = effective;
  return ok;
}

// Needs kih to be open, which is why Finish calls OpenTexts before it asks for a status text.
void GetIcuResourceString(const char* pszKey, char* pszBuffer, uint32_t dwSize) {
  if (pszBuffer == nullptr || dwSize == 0) return;
  // Emptied before the lookup, whose status is not passed on, so the caller does not read old
  // buffer contents as the message.
  pszBuffer[0] = '\0';
  // The lookup takes its size as an int; clamping keeps a size above 0x7fffffff from turning
  // negative.
  int size = dwSize > 0x7fffffffu ? 0x7fffffff : static_cast<int>(dwSize);
  int status = 0;
  kovaICU_getCharString(kih, pszKey, pszBuffer, &size, &status);
}

// The result is 1 in every case, even with no buffer, so it says nothing about whether a text was
// found.
int GetStatusString(int32_t nCode, char* pszBuffer, uint32_t dwSize) {
  if (pszBuffer == nullptr || dwSize == 0) return 1;
  GetIcuResourceString(StatusKey(nCode), pszBuffer, dwSize);
  pszBuffer[dwSize - 1] = '\0';
  return 1;
}

// Codes below 101, negative ones included, are map return codes; from 101 on they are
// run-interface statuses.
void GetMessage(int32_t nCode, char* pszBuffer, uint32_t dwSize) {
  if (pszBuffer == nullptr || dwSize == 0) return;
  if (nCode < 101) {
    // Here 97 is a buffer size that includes the terminator, while the run-interface branch below
    // counts 97 characters without it.
    GetStatusString(nCode, pszBuffer, dwSize < kMessageChars ? dwSize : kMessageChars);
    return;
  }
  // The upper bound is checked before indexing, so a status above 191 takes the same unknown-text
  // branch as a null key.
  const IoKey* entry = nCode <= 191 ? &kIoKeys[nCode - 101] : nullptr;
  char text[512];
  if (entry == nullptr || entry->key == nullptr) {
    fnDoDebug(kSource, __LINE__, errno, "", nullptr, VESP_DEBUG_INFO);
    GetStringFromResource(0, kIoUnknown, text, sizeof(text));
  } else {
    GetStringFromResource(0, entry->key, text, sizeof(text));
    if (entry->file != nullptr) {
      size_t n = strlen(text);
      // The file name is appended directly to the text, and the limit leaves one byte of the local
      // buffer for the terminator.
      CopyCut(text + n, entry->file, sizeof(text) - 1 - n);
    }
  }
  // dwSize is not 0 here, so the subtraction cannot wrap. A size of 50 gives 49 characters, a size
  // of 256 gives 97.
  size_t chars = dwSize - 1 < kMessageChars ? dwSize - 1 : kMessageChars;
  CopyCut(pszBuffer, text, chars);
}

// Replaces only the first "%s"; a later one, or one inside the insert, is copied as it stands.
// pszOut needs chars + 1 bytes.
void SubstituteInsert(const char* pszText, const char* pszInsert, char* pszOut, size_t chars) {
  const char* directive = strstr(pszText, "%s");
  if (directive == nullptr) {
    CopyCut(pszOut, pszText, chars);
    return;
  }
  size_t used = static_cast<size_t>(directive - pszText);
  if (used > chars) used = chars;
  memcpy(pszOut, pszText, used);
  const char* parts[2] = {pszInsert != nullptr ? pszInsert : "", directive + 2};
  for (const char* part : parts) {
    // Each part gets only the room left over. With chars 10, "File %s bad" and the insert "a.mmc",
    // the prefix takes 5, the insert 5 and the tail 0, giving "File a.mmc".
    size_t n = strnlen(part, chars - used);
    memcpy(pszOut + used, part, n);
    used += n;
  }
  pszOut[used] = '\0';
}

void DoReturnMsg(RunParmBlock* pBlock, uint32_t /*dwWarningMask*/, const char* pszInsert) {
  if (pBlock == nullptr) return;
  char text[MESSAGE_BUFFER_SIZE];
  GetMessage(pBlock->nReturn, text, sizeof(text));
  // Plain substitution of the one directive: the text is never a format.
  SubstituteInsert(text, pszInsert, pBlock->szMessage, kBlockMessageChars);
}

// Strips the directory and the last extension: "/maps/a.b.mmc" gives "a.b". The dot is searched
// for after the last slash, so dots in directory names do not count, and a name such as ".cfg"
// gives an empty result. pszOut needs max + 1 bytes.
void GetRunBaseName(const char* pszPath, char* pszOut, size_t max) {
  pszOut[0] = '\0';
  if (pszPath == nullptr) return;
  const char* slash = strrchr(pszPath, '/');
  const char* base = slash != nullptr ? slash + 1 : pszPath;
  const char* dot = strrchr(base, '.');
  size_t len = dot != nullptr ? static_cast<size_t>(dot - base) : strlen(base);
  CopyCut(pszOut, base, len < max ? len : max);
}

void ReportAdapterEvent(uint32_t dwOperation, uint32_t dwCallerKind, uint32_t dwPhase, uint32_t /*dwReserved*/,
                        uint16_t wAdapterType, int32_t nResult, const char* pszFileName, MAPSTORUN* pRun) {
  if (pRun == nullptr) return;
  THREADPARAM* run = pRun->pThreadParam;
  if (dwPhase == ADPT_PHASE_AFTER && dwCallerKind == ADPT_CALLER_FUNCTION && run != nullptr) {
    int16_t effective = 0;
    // A negative result is a failure for any operation, a positive one only for a run operation.
    // The mask of 0 makes no warning fatal, so warnings are not reported here.
    if (nResult < 0 || (dwOperation == ADPT_OP_RUN && !IsSuccess(&effective, 0, nResult))) {
      FunctionFailureRecord record;
      memset(&record, 0, sizeof(record));
      record.dwWatch = run->dwWatch;
      record.dwInstance = run->dwInstance;
      record.dwOperation = dwOperation;
      record.dwResult = static_cast<uint32_t>(nResult);
      if (pszFileName != nullptr)
        GetRunBaseName(pszFileName, record.szName, 32);
      else
        AdapterShortName(wAdapterType, record.szName, 32);
      // The record lives only for this call: the launcher copies it, and the
      // link is cleared again so that no reader finds a dead record.
      run->pFunctionFailure = &record;
      DoStat(STAT_FUNCTION_FAILURE, 0, run);
      run->pFunctionFailure = nullptr;
    }
  }
  // Cleared in every phase, so a name set before a function call does not outlast it; only the
  // function branch below fills it again.
  pRun->szCardName[0] = '\0';
  if (dwPhase == ADPT_PHASE_BEFORE) {
    if (dwCallerKind == ADPT_CALLER_FUNCTION) {
      pRun->dwRunState = dwOperation == ADPT_OP_WRITE ? RUNSTATE_PUT_FUNCTION
                         : dwOperation == ADPT_OP_RUN ? RUNSTATE_RUN_FUNCTION
                                                      : RUNSTATE_GET_FUNCTION;
      if (pszFileName != nullptr)
        GetRunBaseName(pszFileName, pRun->szCardName, 32);
      else
        AdapterShortName(wAdapterType, pRun->szCardName, 20);
    } else if (dwCallerKind == ADPT_CALLER_CARD) {
      pRun->dwRunState = dwOperation == ADPT_OP_READ ? RUNSTATE_INPUT_ADAPTER : RUNSTATE_OUTPUT_ADAPTER;
    }
  } else if (dwPhase == ADPT_PHASE_AFTER) {
    // After the call the state goes back to the side the run is on: with 2 input cards, 1 finished
    // card means the input side and 2 mean the output side.
    pRun->dwRunState = pRun->nCardsFinished < pRun->nInputCards ? RUNSTATE_INPUT_SIDE : RUNSTATE_OUTPUT_SIDE;
  }
}

int run_QZLogMsg(uint32_t dwMessageId, const char* pszText, uint32_t dwInstance, const char* pszSource,
                 uint32_t dwLine) {
  // Loaded once into a local, so the pointer tested for null is the one called even if another
  // thread changes the hook in between.
  LogMsgFn hook = __atomic_load_n(&runmap_LogMsg, __ATOMIC_ACQUIRE);
  if (hook == nullptr) return 0;
  hook(dwMessageId, pszText, dwInstance, pszSource, dwLine);
  return 1;
}

}  // extern "C"

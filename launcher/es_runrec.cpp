// The run record of a launcher run, filled from its watch: the execution
// options, the engine option block, the work-file and audit switches, the
// run's instance and its trace, work and audit paths.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "es_misc.h"
#include "launcher.h"
#include "launchsvc.h"
#include "watch.h"

namespace {

constexpr const char* kSource = "es_misc";

// Fails the run's record: a path that does not fit its field is never cut.
int PathTooLong(const char* what, const char* path) {
  // The message shows at most 300 characters of the path, so it fits the buffer whatever the
  // path's length; the 0 lets LauncherInitStuff return this call's result directly as its own
  // failure.
  char text[400];
  snprintf(text, sizeof text, "%s too long: %.300s", what, path);
  QZLogMsg(4110, text, static_cast<uint32_t>(-1), kSource, __LINE__);
  return 0;
}

// Copies a NUL-terminated text of at most `from` bytes into a field of
// `size` bytes: false when it does not fit.
bool CopyField(char* field, size_t size, const char* text, size_t from) {
  // The bounded scan never reads past the source field even if its NUL is missing. One byte is
  // kept for the terminator, so an 8-byte field takes at most 7 characters, and a text that does
  // not fit leaves the field untouched.
  size_t length = strnlen(text, from);
  if (length >= size) return false;
  memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

}  // namespace

extern "C" {

// The result points into the run's own pIO entry and is not a copy, so it must not be freed or
// outlive that entry. Use it with the returned length, since a NUL need not follow the text.
const char* RunTriggerWildText(const THREADPARAM* run, uint32_t* length) {
  *length = 0;
  if (run == nullptr || run->pIO == nullptr || se.ppet == nullptr || *se.ppet == nullptr ||
      run->dwWatch >= se.dwCount)
    return nullptr;
  const EVENT_TRIGGER& watch = (*se.ppet)[run->dwWatch];
  // The watch's inputs and the run's pIO are read at the same index, so pIO needs at least
  // watch.wInputs entries. The first trigger input with a non-empty text wins.
  for (uint32_t i = 0; i < watch.wInputs && watch.pInputs != nullptr; ++i) {
    const THREADIO& io = run->pIO[i];
    if (watch.pInputs[i].bTrigger == 0 || io.pszWildText == nullptr || io.dwWildTextLen == 0) continue;
    size_t n = strnlen(io.pszWildText, io.dwWildTextLen);
    if (n == 0) continue;
    *length = static_cast<uint32_t>(n);
    return io.pszWildText;
  }
  return nullptr;
}

int ReplaceFirstStar(const THREADPARAM* run, const char* text, char* out, size_t size) {
  const char* star = strchr(text, '*');
  if (star == nullptr || run->wWildCard == WILDCARD_NONE) {
    int n = snprintf(out, size, "%s", text);
    return n >= 0 && static_cast<size_t>(n) < size;
  }
  uint32_t wildLength = 0;
  const char* wild = RunTriggerWildText(run, &wildLength);
  // Without a wild text the star just disappears: "log*.txt" becomes "log.txt".
  if (wild == nullptr) wild = "";
  int n = snprintf(out, size, "%.*s%.*s%s", static_cast<int>(star - text), text, static_cast<int>(wildLength),
                   wild, star + 1);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Needs run->pMapRun to be set already. With optionsOnly set it stops before an instance number is
// taken and before any path is filled in.
int LauncherInitStuff(THREADPARAM* run, uint32_t optionsOnly) {
  if (run == nullptr || run->pMapRun == nullptr || se.ppet == nullptr || *se.ppet == nullptr ||
      run->dwWatch >= se.dwCount)
    return 0;
  const EVENT_TRIGGER& watch = (*se.ppet)[run->dwWatch];
  const EXEOPTS& e = watch.exeOpts;
  MAPSTORUN* r = run->pMapRun;
  MapOptionBlock& b = r->opts;

  b.bTraceBits = 0;
  // The run gets its own copy of the options, so the changes made to r->exeOpts below do not reach
  // the watch or its other runs.
  r->exeOpts = e;
  // The bits add up: inputs and summary without outputs give 1 + 4 = 5.
  if (e.bTraceOn) {
    if (e.bTraceInputs) b.bTraceBits |= 1;
    if (e.bTraceOutputs) b.bTraceBits |= 2;
    if (e.bTraceSummary) b.bTraceBits |= 4;
  }
  b.bValidationIgnore = 0;
  // The two restriction settings exclude each other, while the other two bits combine freely:
  // setting 2 with bIgnoreSize gives 8 + 2 = 10.
  if (e.bValidationApplies) {
    if (e.dwIgnoreRestrictions == 1) b.bValidationIgnore |= 1;
    if (e.dwIgnoreRestrictions == 2) b.bValidationIgnore |= 8;
    if (e.bIgnorePresentation) b.bValidationIgnore |= 4;
    if (e.bIgnoreSize) b.bValidationIgnore |= 2;
  }
  b.dwTraceFirst = b.dwTraceLast = 0;
  b.wTraceInput = b.wTraceOutput = 0;
  // A card or range selection counts only while inputs are traced; otherwise the zeros set above
  // stay.
  if (b.bTraceBits & 1) {
    if (e.wInputTraceKind == TRACE_KIND_CARD) {
      b.wTraceInput = e.wTraceInputCard;
    } else if (e.wInputTraceKind == TRACE_KIND_RANGE) {
      b.dwTraceFirst = e.dwTraceFirst;
      b.dwTraceLast = e.dwTraceLast;
    }
  }
  if ((b.bTraceBits & 2) && e.wOutputTraceKind == TRACE_KIND_CARD) b.wTraceOutput = e.wTraceOutputCard;
  // Kilobytes become bytes: 64 gives 65536.
  b.dwPageSize = static_cast<uint32_t>(e.wPageSizeKB) << 10;
  b.wPageCount = e.wPageCount;
  b.hAudit = -1;

  r->bDeleteWork = e.bDeleteWork;
  r->bUniqueWork = e.dwWorkFileMode == WORKFILES_UNIQUE ? 1 : 0;
  r->bWorkInMemory = e.dwWorkFileMode == WORKFILES_MEMORY ? 1 : 0;
  if (e.bValidationApplies) b.wValidateFirstError = e.bValidateFirstError ? 1 : 0;

  if (e.bAuditOn) {
    r->nExecSummaryLevel = e.dwExecSummaryLevel;
    r->bAppendAudit = e.bAppendAudit;
    r->dwDataAuditLevel = e.dwDataAuditLevel;
    r->bUniqueAudit = e.bUniqueAudit;
    r->bAuditInMemory = e.bAuditInMemory;
    r->nDataSettingsLevel = e.dwDataSettingsLevel;
    r->nMapSettingsLevel = e.dwMapSettingsLevel;
    r->nBurstLogLevel = e.dwBurstLogLevel;
    r->bSizedMemAudit = e.bSizedMemAudit;
    // Auditing is switched off only in the run's copy, which the worker tests before it opens an
    // audit file.
    if (!e.dwExecSummaryLevel && !e.dwDataAuditLevel && !e.dwDataSettingsLevel && !e.dwMapSettingsLevel &&
        !e.dwBurstLogLevel) {
      r->exeOpts.bAuditOn = 0;  // nothing to log: this run writes no audit log
    } else {
      b.bSizeAudit = 0;
      if (e.dwDataAuditLevel & 0xffff) b.bSizeAudit = (e.dwDataAuditLevel & AUDIT_SIZE_VALIDATION) ? 1 : 0;
    }
  } else {
    r->bAppendAudit = r->bUniqueAudit = r->bAuditInMemory = 0;
    r->nExecSummaryLevel = r->nDataSettingsLevel = r->nMapSettingsLevel = 0;
    r->dwDataAuditLevel = r->nBurstLogLevel = 0;
  }
  b.wCentury = e.bCenturyOn ? e.wCenturyYear : 0;

  run->dwWarningMask = r->dwWarningMask = e.dwWarningMask;
  // These pointers are cleared, not freed, so the record must not own overrides or cards yet; the
  // worker attaches its card array after this call.
  r->pOverrides = nullptr;
  r->nOverrides = 0;
  b.pCardInfo = nullptr;
  b.dwCardCount = 0;
  if (optionsOnly) return 1;

  // The read and the increment share one lock so that two runs cannot take the same number. A
  // failure further down does not give the number back.
  pthread_mutex_lock(&gmtInstance);
  run->dwInstance = dwInstance;
  dwInstance += 1;
  pthread_mutex_unlock(&gmtInstance);

  r->szTraceFile[0] = '\0';
  if (!(e.bTraceInMapDir && e.bDefaultTraceName) &&
      !CopyField(r->szTraceFile, sizeof r->szTraceFile, e.szTracePath, sizeof e.szTracePath))
    return PathTooLong("trace path", e.szTracePath);
  r->szMapDir[0] = '\0';
  r->szMapName[0] = '\0';
  r->szWorkPrefix[0] = '\0';
  if (!e.bWorkInMapDir && !CopyField(r->szWorkPrefix, sizeof r->szWorkPrefix, e.szWorkDir, sizeof e.szWorkDir))
    return PathTooLong("work-file directory", e.szWorkDir);

  r->szAuditFile[0] = '\0';
  if (!(e.bAuditInMapDir && e.bDefaultAuditName)) {
    // The trailing slash is trimmed on a local copy because the watch's options are shared.
    // "/var/audit/" becomes "/var/audit", while a lone "/" is kept.
    char path[sizeof e.szAuditPath];
    size_t length = strnlen(e.szAuditPath, sizeof e.szAuditPath - 1);
    memcpy(path, e.szAuditPath, length);
    path[length] = '\0';
    if (length > 1 && path[length - 1] == '/') path[--length] = '\0';
    // Decided before the replacement, because the finished path no longer shows whether a star was
    // replaced.
    bool starred = strchr(path, '*') != nullptr && run->wWildCard != WILDCARD_NONE;
    if (!ReplaceFirstStar(run, path, r->szAuditFile, sizeof r->szAuditFile)) {
      // Clears the cut path so that the record never names a wrong audit file.
      r->szAuditFile[0] = '\0';
      return PathTooLong("audit path", path);
    }
    if (starred) QZLogMsg(1110, r->szAuditFile, run->dwInstance, "linit", __LINE__);
  }

  // The run's argument text is the watch's map path (the run parameter's
  // map path points at it); the record keeps no option text of its own.
  run->pszMapPath = const_cast<char*>(watch.szMapPath);
  run->wPriority = watch.wPriority;
  if (e.bRetryOn) {
    r->exeOpts.bRetryOn = 1;
    r->nRetryCount = watch.nRetryCount;
    r->nRetryInterval = watch.nRetryInterval;
  } else {
    r->exeOpts.bRetryOn = 0;
    r->nRetryCount = r->nRetryInterval = 0;
  }
  r->pThreadParam = run;
  run->pszSystemFile = ttr[run->dwWatch].szSystemFile;
  return 1;
}

void GetSavedOptions(void) {}

}  // extern "C"

// Per-map run settings: InitStuff fills a map record from the map's compiled
// execution options before the command line's options change them.

#include "vespinit.h"

#include <cstdint>
#include <cstring>

#include "cardinfo.h"
#include "platform/engine.h"
#include "maprun.h"
#include "parsearg.h"
#include "runvespex.h"
#include "vesperan.h"
#include "vespioex.h"
#include "vesputil.h"

extern "C" {
int bUsage = 0;
char szShortAppName[16] = "";
}

namespace {

// Copies a path of the engine's options into a record field. A path that does
// not fit is not cut into another path: the field stays empty (the run then
// uses its default place) and a diagnostic record tells why.
void CopyPath(char* field, size_t size, const char* path) {
  const size_t length = strnlen(path, size);
  if (length >= size) {
    field[0] = '\0';
    fnDoDebug("vespinit", __LINE__, 0, "Error - InitStuff(); Path Too Long, Ignored.", nullptr, VESP_DEBUG_INFO);
    return;
  }
  memcpy(field, path, length + 1);
}

// The text of a fixed path array, terminated within the array.
const char* Terminated(char* path, size_t size) {
  path[size - 1] = '\0';
  return path;
}

// Trace or audit file name from a path of the options: empty when both the
// in-map-directory and the default-name switches are set, the last component
// with the first alone, else the whole path without its trailing "/".
void FileFromOptions(char* field, size_t size, char* path, size_t pathSize, uint32_t inMapDir,
                     uint32_t defaultName) {
  const char* text = Terminated(path, pathSize);
  if (inMapDir && defaultName) {
    field[0] = '\0';
  } else if (inMapDir) {
    const char* slash = strrchr(text, '/');
    CopyPath(field, size, slash ? slash + 1 : text);
  } else {
    CopyPath(field, size, text);
    FixDirString(field);
  }
}

}  // namespace

extern "C" void FixDirString(char* text) {
  if (text == nullptr) return;
  const size_t length = strlen(text);
  if (length > 3 && text[length - 1] == '/') text[length - 1] = '\0';
}

extern "C" void InitStuff(MAPSTORUN* m, int loadCards) {
  EXEOPTS& e = m->exeOpts;
  MapOptionBlock& o = m->opts;

  // 1. Console titles and flags.
  strncpy(szAppName, "Holvex Nimbrel Formwright(TM)", 99);
  szAppName[99] = '\0';
  strcpy(szShortAppName, "zemr");
  // The console switches are process-wide and may be read by the run loop
  // of another list at the same time.
  __atomic_store_n(&bDone, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&bUsage, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&bEditCards, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&bListCardInfo, 0, __ATOMIC_RELAXED);

  // 2. Card information and options from the compiled map.
  if (loadCards) {
    EngineIoVector* vector = InitVespIO();
    if (vector != nullptr) {
      uint16_t count = 0;
      uint16_t error = 0;
      o.pCardInfo = GetCardInfo(m->szMapPath, &count, vector, &e, &error);
      o.dwCardCount = o.pCardInfo != nullptr ? count : 0;
      FreeVespIO(&vector);
    }
  }

  // 3. Nothing parsed yet.
  m->pEcho = nullptr;
  m->nEchoCount = 0;
  m->bReturnsEcho = 0;
  __atomic_store_n(&bHasInterval, 0, __ATOMIC_RELAXED);
  m->nOverrides = 0;

  // 4. Retry.
  m->nRetryCount = e.bRetryOn ? e.wRetryCount : 0;
  m->nRetryInterval = e.bRetryOn ? e.wRetryInterval : 0;

  // 5. Work files.
  m->bDeleteWork = e.bDeleteWork ? 1 : 0;
  m->bUniqueWork = 0;
  m->bWorkInMemory = 0;
  if (e.dwWorkFileMode == WORKFILES_UNIQUE) {
    m->bUniqueWork = 1;
    m->bDeleteWork = 1;
  } else if (e.dwWorkFileMode == WORKFILES_MEMORY) {
    m->bWorkInMemory = 1;
  }

  // 6. No trace or paging option yet.
  m->bTraceGiven = 0;
  m->bPagingGiven = 0;

  // 7. Audit.
  if (e.bAuditOn) {
    m->bAppendAudit = e.bAppendAudit;
    m->bUniqueAudit = e.bUniqueAudit;
    m->bAuditInMemory = e.bAuditInMemory;
    m->nExecSummaryLevel = e.dwExecSummaryLevel;
    m->dwDataAuditLevel = e.dwDataAuditLevel;
    m->nMapSettingsLevel = e.dwMapSettingsLevel;
    m->nDataSettingsLevel = e.dwDataSettingsLevel;
    m->bSizedMemAudit = e.bSizedMemAudit;
    m->nBurstLogLevel = e.dwBurstLogLevel;
    if (m->nExecSummaryLevel == 0 && m->dwDataAuditLevel == 0 && m->nMapSettingsLevel == 0 &&
        m->nDataSettingsLevel == 0 && m->nBurstLogLevel == 0) {
      e.bAuditOn = 0;  // nothing to write: no audit log at all
      o.bSizeAudit = 0;
    } else {
      o.bSizeAudit = (m->dwDataAuditLevel & AUDIT_SIZE_VALIDATION) ? 1 : 0;
    }
  } else {
    m->bAppendAudit = 0;
    m->bUniqueAudit = 0;
    m->bAuditInMemory = 0;
    m->nExecSummaryLevel = 0;
    m->dwDataAuditLevel = 0;
    m->nMapSettingsLevel = 0;
    m->nDataSettingsLevel = 0;
    m->bSizedMemAudit = 0;
    m->nBurstLogLevel = 0;
    o.bSizeAudit = 0;
  }

  // 8. Validation.
  o.bValidationIgnore = 0;
  o.wValidateFirstError = 0;
  if (e.bValidationApplies) {
    if (e.dwIgnoreRestrictions == 1) o.bValidationIgnore |= 1;
    if (e.dwIgnoreRestrictions == 2) o.bValidationIgnore |= 8;
    if (e.bIgnorePresentation) o.bValidationIgnore |= 4;
    if (e.bIgnoreSize) o.bValidationIgnore |= 2;
    if (e.bValidateFirstError) o.wValidateFirstError = 1;
  }

  // 9. Trace.
  o.bTraceBits = 0;
  if (e.bTraceOn) {
    if (e.bTraceInputs) {
      o.bTraceBits |= 1;
      o.wTraceInput = 0;
      o.dwTraceFirst = 0;
      o.dwTraceLast = 0;
      if (e.wInputTraceKind == TRACE_KIND_CARD) {
        o.wTraceInput = e.wTraceInputCard;
      } else if (e.wInputTraceKind == TRACE_KIND_RANGE) {
        o.dwTraceFirst = e.dwTraceFirst;
        o.dwTraceLast = e.dwTraceLast;
      }
    }
    if (e.bTraceOutputs) {
      o.bTraceBits |= 2;
      o.wTraceOutput = 0;
      if (e.wOutputTraceKind == TRACE_KIND_CARD) o.wTraceOutput = e.wTraceOutputCard;
    }
    if (e.bTraceSummary) o.bTraceBits |= 4;
  }

  // 10. Sliding century.
  o.wCentury = e.bCenturyOn ? e.wCenturyYear : 0;

  // 11. Warnings and paging.
  m->dwWarningMask = e.dwWarningMask;
  o.dwPageSize = static_cast<uint32_t>(e.wPageSizeKB) * 1024;
  o.wPageCount = e.wPageCount;
  o.hAudit = -1;

  // 12. Derived names start empty.
  m->szMapDir[0] = '\0';
  m->szWorkPrefix[0] = '\0';
  m->szTraceFile[0] = '\0';
  m->szAuditFile[0] = '\0';
  m->szMapName[0] = '\0';

  // 13. Work directory, unless the work files go to the map directory.
  if (!e.bWorkInMapDir) CopyPath(m->szWorkPrefix, sizeof(m->szWorkPrefix), Terminated(e.szWorkDir, sizeof(e.szWorkDir)));

  // 14, 15. Trace and audit file.
  FileFromOptions(m->szTraceFile, sizeof(m->szTraceFile), e.szTracePath, sizeof(e.szTracePath), e.bTraceInMapDir,
                  e.bDefaultTraceName);
  FileFromOptions(m->szAuditFile, sizeof(m->szAuditFile), e.szAuditPath, sizeof(e.szAuditPath), e.bAuditInMapDir,
                  e.bDefaultAuditName);
}

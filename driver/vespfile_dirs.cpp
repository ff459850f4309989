// Run directories and the names derived from a map: the map directory and
// name, the work-file prefix, the ".hfn" file, the trace file, the audit log
// and its shadow, and a launcher watch's adapter trace file. Every derived
// name is absolute: the working directory changes with each map.

#include "vespfile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/alias.h"
#include "launchsvc.h"
#include "runvespex.h"
#include "vesputil.h"
#include "watch.h"

namespace {

constexpr const char* kTag = "vespfile";
constexpr size_t kPathSize = 260; // run path fields: at most 259 characters

void debugRecord(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// Appends printf-style text to a field of `size` bytes; false (field
// unchanged) when the result does not fit.
bool appendField(char* field, size_t size, const char* format, const char* a,
                 const char* b = "")
{
  size_t length = strlen(field);
  int n = snprintf(field + length, size - length, format, a, b);
  if (n < 0 || static_cast<size_t>(n) >= size - length) {
    field[length] = '\0';
    return false;
  }
  return true;
}

void storeDisplayText(MAPSTORUN* run, uint16_t kind, const char* text)
{
  char** slot = nullptr;
  switch (kind) {
  case RESOLVE_AUDIT:
    slot = &run->pszAuditPathText;
    break;
  case RESOLVE_TRACE:
    slot = &run->pszTracePathText;
    break;
  case RESOLVE_WORKDIR:
    slot = &run->pszWorkDirText;
    break;
  default:
    return;
  }
  char* copy = strdup(text);
  if (copy == nullptr) {
    debugRecord(__LINE__, errno, "Error - ResolvePath(); Display Text Alloc Failure.");
    return;
  }
  free(*slot);
  *slot = copy;
}

bool uniqueStem(const MAPSTORUN* run, char* out, size_t size)
{
  return MakeUniqueStem(out, size, RunFilePrefix(run), run->szMapName, szPIDandTIME,
                        run->dwUniqueNum) >= 0;
}

// The text a wildcard of the watch's first triggering input card matched,
// or null when no triggering input has one.
const char* triggerWildText(const THREADPARAM* tp, uint32_t* length)
{
  if (tp->pIO == nullptr || se.ppet == nullptr || *se.ppet == nullptr ||
      tp->dwWatch >= se.dwCount)
    return nullptr;
  const EVENT_TRIGGER& watch = (*se.ppet)[tp->dwWatch];
  for (uint32_t j = 0; j < watch.wInputs && watch.pInputs != nullptr; ++j) {
    const THREADIO& io = tp->pIO[j];
    if (watch.pInputs[j].bTrigger != 0 && io.pszWildText != nullptr && io.dwWildTextLen > 0 &&
        io.pszWildText[0] != '\0') {
      *length = static_cast<uint32_t>(strnlen(io.pszWildText, io.dwWildTextLen));
      return io.pszWildText;
    }
  }
  return nullptr;
}

// The name of a watch's own adapter trace file into name (`size` bytes):
// the map's default for an empty text; otherwise the text with its '*'
// replaced by the wildcard text of the first triggering input that has one
// (dropped when none has; kept when the run has no wildcard card). A
// relative name is put under the map directory, since the working directory
// changes with every map the process runs. false when the name does not fit.
bool adapterTraceName(const MAPSTORUN* run, const THREADPARAM* tp, char* name, size_t size)
{
  const char* text = tp->trace.szText;
  if (text[0] == '\0') {
    int n = snprintf(name, size, "%s/%s.trc", run->szMapDir, run->szMapName);
    return n >= 0 && static_cast<size_t>(n) < size;
  }
  const char* star = strchr(text, '*');
  int head = static_cast<int>(strlen(text));
  const char* wild = "";
  uint32_t wildLength = 0;
  const char* tail = "";
  if (star != nullptr && tp->wWildCard != WILDCARD_NONE) {
    head = static_cast<int>(star - text);
    wild = triggerWildText(tp, &wildLength);
    if (wild == nullptr) {
      wild = "";
      wildLength = 0;
    }
    tail = star + 1;
  }
  bool relative = text[0] != '/';
  int n = snprintf(name, size, "%s%s%.*s%.*s%s", relative ? run->szMapDir : "", relative ? "/" : "",
                   head, text, static_cast<int>(wildLength), wild, tail);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Takes the watch's current adapter-trace setting into the launcher run and
// names its own trace file when the setting asks for one.
bool fixAdapterTrace(MAPSTORUN* run, THREADPARAM* tp)
{
  AdapterTraceSetting* trace = &tp->trace;
  if (tp->dwWatch < MAX_WATCHES) {
    // The control service may be replacing the setting: never a torn copy.
    pthread_mutex_lock(&gmtAdapterTrace);
    *trace = ttr[tp->dwWatch].trace;
    pthread_mutex_unlock(&gmtAdapterTrace);
  }
  if (trace->bMode != ADAPTER_TRACE_FILE)
    return true;
  char name[sizeof trace->szText];
  if (!adapterTraceName(run, tp, name, sizeof name)) {
    // Never a cut or wrong name: the run goes without its own trace file.
    debugRecord(__LINE__, 0, "Error - FixDirectories(); Adapter Trace File Name Too Long: ",
                trace->szText);
    trace->bMode = ADAPTER_TRACE_OFF;
    return false;
  }
  memcpy(trace->szText, name, strlen(name) + 1);
  QZLogMsg(1132, trace->szText, tp->dwInstance, kTag, __LINE__);
  return true;
}

} // namespace

extern "C" int GotoMapDirectory(MAPSTORUN* run)
{
  char drive[kPathSize];
  char dir[kPathSize];
  char name[kPathSize];
  char ext[kPathSize];
  if (strnlen(run->szMapPath, kPathSize) >= kPathSize) {
    debugRecord(__LINE__, 0, "Error - GotoMapDirectory(); Map Path Too Long.");
    return 0;
  }
  _splitpath(run->szMapPath, drive, dir, name, ext);
  if (dir[0] == '\0') {
    debugRecord(__LINE__, 0, "Error - GotoMapDirectory(); No Directory In Map Path: ",
                run->szMapPath);
    return 0;
  }
  if (strlen(name) >= sizeof run->szMapName) {
    debugRecord(__LINE__, 0, "Error - GotoMapDirectory(); Map Name Too Long: ", name);
    return 0;
  }
  char mapDir[kPathSize * 2];
  snprintf(mapDir, sizeof mapDir, "%s%s", drive, dir);
  size_t length = strlen(mapDir);
  if (length > 0 && mapDir[length - 1] == '/')
    mapDir[--length] = '\0';
  if (length >= sizeof run->szMapDir) {
    debugRecord(__LINE__, 0, "Error - GotoMapDirectory(); Map Directory Too Long: ", mapDir);
    return 0;
  }
  memcpy(run->szMapName, name, strlen(name) + 1);
  memcpy(run->szMapDir, mapDir, length + 1);
  if (chdir(run->szMapDir) != 0) {
    debugRecord(__LINE__, errno, "Error - GotoMapDirectory(); chdir Failure: ", run->szMapDir);
    return 0;
  }
  return 1;
}

extern "C" int ResolvePath(MAPSTORUN* run, char* path, const char* base, uint16_t kind)
{
  void* table = nullptr;
  const char* context = nullptr;
  const MapRunList* list = run->pRunList;
  if (list == nullptr || !list->bRunChild) {
    table = mrah;
    if (list != nullptr && list->bRMMode && run->pThreadParam != nullptr)
      context = run->pThreadParam->pszSystemFile;
  } else {
    table = list->hAliasTable;
    context = list->pszSystemFile;
  }
  if (table != nullptr) {
    char display[2100];
    display[0] = '\0';
    uint32_t limit = kPathSize; // the terminator included
    uint16_t type = 0;
    uint16_t other = 0;
    ResolveCommandLineAlias(table, context, path, path, display, &limit, &type, &other);
    path[kPathSize - 1] = '\0';
    display[sizeof display - 1] = '\0';
    if (display[0] != '\0')
      storeDisplayText(run, kind, display);
  }
  if (path[0] == '/')
    return 1;
  char joined[kPathSize * 2 + 2];
  int n = path[0] == '\0' ? snprintf(joined, sizeof joined, "%s", base)
                          : snprintf(joined, sizeof joined, "%s/%s", base, path);
  if (n < 0 || static_cast<size_t>(n) >= kPathSize) {
    debugRecord(__LINE__, 0, "Error - ResolvePath(); Path Too Long: ", path);
    return 0;
  }
  memcpy(path, joined, static_cast<size_t>(n) + 1);
  return 1;
}

extern "C" int CreateAuditShadow(MAPSTORUN* run)
{
  char name[kPathSize * 2];
  snprintf(name, sizeof name, "%s", run->szAuditFile);
  char* slash = strrchr(name, '/');
  size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
  name[dirLength] = '\0';
  if (MakeAuditShadowFileName(name + dirLength, sizeof name - dirLength, Use83ShadowNames(),
                              RunFilePrefix(run), run->szMapName, szPIDandTIME,
                              run->dwUniqueNum) < 0) {
    debugRecord(__LINE__, 0, "Error - CreateAuditShadow(); Name Too Long: ", run->szAuditFile);
    return 0;
  }
  char* copy = strdup(name);
  if (copy == nullptr) {
    debugRecord(__LINE__, errno, "Error - CreateAuditShadow(); Malloc Failure.");
    return 0;
  }
  vespReleaseShadow(run->pszAuditShadow);
  free(run->pszAuditShadow);
  run->pszAuditShadow = copy;
  // Claimed before the run creates it: the audit shadow of a process that is
  // gone is removed like its card shadows.
  vespClaimShadow(run->szAuditFile, copy);
  return 1;
}

extern "C" int FixDirectories(MAPSTORUN* run)
{
  bool ok = true;
  char stem[kPathSize];
  if (!uniqueStem(run, stem, sizeof stem))
    stem[0] = '\0';

  // Work-file prefix.
  if (ResolvePath(run, run->szWorkPrefix, run->szMapDir, RESOLVE_WORKDIR) &&
      appendField(run->szWorkPrefix, sizeof run->szWorkPrefix, "/%s.",
                  run->bUniqueWork ? stem : run->szMapName)) {
    if (run->bUniqueWork)
      run->bDeleteWork = 1;
  } else {
    debugRecord(__LINE__, 0, "Error - FixDirectories(); Work File Prefix Too Long: ",
                run->szWorkPrefix);
    run->szWorkPrefix[0] = '\0';
    ok = false;
  }
  run->opts.pszWorkPrefix = run->bWorkInMemory ? nullptr : run->szWorkPrefix;

  // The engine's ".hfn" file.
  int n = snprintf(run->szHfnFile, sizeof run->szHfnFile, "%s/%s.hfn", run->szMapDir, stem);
  if (n < 0 || static_cast<size_t>(n) >= sizeof run->szHfnFile || stem[0] == '\0') {
    debugRecord(__LINE__, 0, "Error - FixDirectories(); hfn File Name Too Long.");
    run->szHfnFile[0] = '\0';
    ok = false;
  }
  run->opts.pszHfnFile = run->szHfnFile;

  // Trace file.
  if (run->opts.bTraceBits != 0) {
    if (!ResolvePath(run, run->szTraceFile, run->szMapDir, RESOLVE_TRACE) ||
        (IsDirectoryPath(run->szTraceFile) &&
         !appendField(run->szTraceFile, sizeof run->szTraceFile, "/%s.vtr", run->szMapName))) {
      debugRecord(__LINE__, 0, "Error - FixDirectories(); Trace File Name Too Long: ",
                  run->szTraceFile);
      run->szTraceFile[0] = '\0';
      ok = false;
    }
  }
  run->opts.pszTraceFile = run->szTraceFile;

  // Audit log and its shadow.
  if (run->exeOpts.bAuditOn) {
    if (!ResolvePath(run, run->szAuditFile, run->szMapDir, RESOLVE_AUDIT) ||
        (IsDirectoryPath(run->szAuditFile) &&
         !appendField(run->szAuditFile, sizeof run->szAuditFile, "/%s.log",
                      run->bUniqueAudit ? stem : run->szMapName))) {
      debugRecord(__LINE__, 0, "Error - FixDirectories(); Audit File Name Too Long: ",
                  run->szAuditFile);
      run->szAuditFile[0] = '\0';
      ok = false;
    }
    if (run->bUniqueAudit)
      run->bAppendAudit = 0;
    run->bConditionalAudit = 0;
    run->dwBurstStartPos = 0;
    run->dwBurstHeaderEnd = 0;
    vespReleaseShadow(run->pszAuditShadow);
    free(run->pszAuditShadow);
    run->pszAuditShadow = nullptr;
    if (run->nExecSummaryLevel > 1 || run->dwDataAuditLevel > 1 || run->nMapSettingsLevel > 1 ||
        run->nDataSettingsLevel > 1 || run->nBurstLogLevel > 1)
      run->bConditionalAudit = 1;
    if (!run->bAuditInMemory && run->szAuditFile[0] != '\0') {
      if (!run->bAppendAudit)
        CreateAuditShadow(run);
      if (run->pszAuditShadow == nullptr && run->bConditionalAudit)
        CreateAuditShadow(run);
    }
  }

  // A launcher watch's own adapter trace file.
  THREADPARAM* tp = run->pThreadParam;
  if (tp != nullptr && (run->pRunList == nullptr || !run->pRunList->bRunChild) &&
      !fixAdapterTrace(run, tp))
    ok = false;
  return ok ? 1 : 0;
}

// The report file's start-up section: the start-up error list the loaders
// record, the section itself with its missing-directory warnings or the
// recorded errors.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launchio_int.h"
#include "lnchlog_report_int.h"
#include "lnchreport.h"
#include "watch.h"

using namespace lnchreport;

namespace {

// The key that reports each kind of start-up error (index: the kind).
const char* const kKindKeys[] = {nullptr,
                                 "LnchLogStartupNoMap",
                                 "LnchLogStartupNoDir",
                                 "LnchLogStartupMismatch",
                                 "LnchLogStatupAdapInit",
                                 "LnchLogStartupInvVSL",
                                 "LnchLogStartupReadVSL",
                                 "LnchLogStartupOpenVSL",
                                 "LnchLogStartupNoSystems",
                                 "LnchLogStartupCardCount",
                                 "LnchLogStartupNoINI"};

// One directory check: a relative path is not looked at; a directory that
// does not exist is reported.
void CheckDirectory(const char* directory, uint32_t watch, uint16_t kind) {
  // Only a leading dot counts as relative here. A name such as "maps/in" goes on to the access
  // check, which resolves it against the process's current directory.
  if (directory[0] == '.') {
    ReportRelativePathWarning(directory, watch, kind);
    return;
  }
  if (directory[0] != '\0' && access(directory, F_OK) != 0) ReportUnknownPathWarning(directory, watch, kind);
}

// The string is both source and target. That works because the directory is never longer than the
// path and GetDirectoryFromPath copies with memmove. The string keeps its old length afterwards,
// so it must be read through c_str(), which stops at the new terminator.
void CheckPathDirectory(const char* path, uint32_t watch, uint16_t kind) {
  std::string directory(path ? path : "");
  GetDirectoryFromPath(directory.c_str(), directory.data());
  CheckDirectory(directory.c_str(), watch, kind);
}

// Appends its warnings to the shared buffer, so it has to run between the Reset and the LLogWrite
// of LLogStartUp. A location is checked only if the watch's settings make use of it.
void CheckWatchPaths(const EVENT_TRIGGER& et, uint32_t w) {
  const EXEOPTS& e = et.exeOpts;
  // Only file cards have a directory to check, and inputs that trigger the watch are passed over.
  for (uint16_t i = 0; et.pInputs && i < et.wInputs; ++i)
    if (et.pInputs[i].wType == ADAPTER_FILE && !et.pInputs[i].bTrigger)
      CheckPathDirectory(et.pInputs[i].szName, w, LLOG_WARN_INPUT);
  for (uint16_t i = 0; et.pOutputs && i < et.wOutputs; ++i)
    if (et.pOutputs[i].wType == ADAPTER_FILE) CheckPathDirectory(et.pOutputs[i].szName, w, LLOG_WARN_OUTPUT);
  if (e.bAuditOn && !e.bAuditInMapDir && !e.bAuditInMemory &&
      ((e.dwDataAuditLevel & 0xFFFF) || e.dwExecSummaryLevel || e.dwMapSettingsLevel || e.dwDataSettingsLevel))
    CheckPathDirectory(e.szAuditPath, w, LLOG_WARN_AUDIT);
  if (e.bWorkInMapDir == 0 && e.dwWorkFileMode != WORKFILES_MEMORY) {
    // One byte more than the field, with the precision limiting the read, gives a terminated copy
    // even if szWorkDir is filled to its last byte. The value is a directory already, so no file
    // name is cut from it.
    char directory[sizeof e.szWorkDir + 1];
    snprintf(directory, sizeof directory, "%.*s", static_cast<int>(sizeof e.szWorkDir), e.szWorkDir);
    CheckDirectory(directory, w, LLOG_WARN_WORKFILE);
  }
  if (e.bTraceOn && !e.bTraceInMapDir && (e.bTraceInputs || e.bTraceOutputs || e.bTraceSummary))
    CheckPathDirectory(e.szTracePath, w, LLOG_WARN_TRACE);
}

}  // namespace

extern "C" {

StartupErrorRecord* pLLogSUerr = nullptr;
uint32_t dwLLogSUerrCnt = 0;

// Appends one record to the list that LLogStartUp prints after a failed start. It returns 1, or 0
// when memory runs out, in which case the earlier records stay intact. A null text is stored as
// empty and a long one is cut to the size of szText.
int LLogAddErrorToStartup(const char* pszText, uint16_t wKind) {
  // The result goes to a separate pointer because a failed realloc leaves the old block allocated;
  // assigning it straight to pLLogSUerr would lose the list.
  auto* grown = static_cast<StartupErrorRecord*>(
      realloc(pLLogSUerr, (static_cast<size_t>(dwLLogSUerrCnt) + 1) * sizeof(StartupErrorRecord)));
  if (!grown) {
    ReportKey("LnchLogAllocationError");
    return 0;
  }
  pLLogSUerr = grown;
  StartupErrorRecord& record = pLLogSUerr[dwLLogSUerrCnt];
  // realloc does not initialise the added space, so the record is cleared before it is filled.
  memset(&record, 0, sizeof record);
  snprintf(record.szText, sizeof record.szText, "%s", pszText ? pszText : "");
  record.wKind = wKind;
  ++dwLLogSUerrCnt;
  return 1;
}

// These wrappers fix the kind for each loader error and pass on the result. A new kind also needs
// its entry in kKindKeys and a branch in LLogStartUp.
int LLogAddMapErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_NO_MAP); }
int LLogAddDirErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_DIR); }
int LLogAddVerErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_VERSION); }
int LLogAddAdptErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_ADAPTER); }
int LLogAddInvalidVSLErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_INVALID_VSL); }
int LLogAddCantReadVSLErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_READ_VSL); }
int LLogAddCantOpenVSLErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_OPEN_VSL); }
int LLogAddNoSystemsErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_NO_SYSTEMS); }
int LLogAddMapIOcountErrorToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_CARD_COUNT); }
int LLogAddNoIniToStartup(const char* p) { return LLogAddErrorToStartup(p, STARTUP_ERR_NO_INI); }

// A successful start is followed by path warnings for each loaded watch, a failed one by the
// recorded errors. Returns 0 when the start-up section is off, otherwise 1.
uint32_t LLogStartUp(uint32_t success) {
  if (!(wLLogType & LLOG_STARTUP)) return 0;
  pthread_mutex_lock(&gmtLauncherLog);
  Reset();
  Append(Text("LnchLogStartupStatus", 2));
  AppendKey("LnchLogStartupState", 1, Text(success ? "LnchLogStartupSuccess" : "LnchLogStartupFailure").c_str());
  AppendKey("LnchLogCfgTime", 2, LocalTime().c_str());
  if (success) {
    const uint32_t count = se.ppet && *se.ppet ? se.dwCount : 0;
    for (uint32_t w = 0; w < count && w < MAX_WATCHES; ++w) CheckWatchPaths((*se.ppet)[w], w);
  } else {
    Append(Text("LnchLogStartupErrors", 1));
    for (uint32_t i = 0; i < dwLLogSUerrCnt; ++i) {
      const StartupErrorRecord& r = pLLogSUerr[i];
      // The range test and the table lookup rely on these kinds being consecutive and matching the
      // order of kKindKeys. The recorded text goes on a line of its own under the message,
      // indented by two tabs.
      if (r.wKind >= STARTUP_ERR_NO_MAP && r.wKind <= STARTUP_ERR_OPEN_VSL) {
        Append(Text(kKindKeys[r.wKind]));
        Append(Fmt("%s\t\t%s%s", "\n", r.szText, "\n"));
      } else if (r.wKind == STARTUP_ERR_NO_SYSTEMS) {
        Append(Text("LnchLogStartupNoSystems", 2));
      } else if (r.wKind == STARTUP_ERR_CARD_COUNT || r.wKind == STARTUP_ERR_NO_INI) {
        // Here the key's text is a format that takes the recorded text as its argument.
        AppendKey(kKindKeys[r.wKind], 2, r.szText);
      } else {
        Append(Text("LnchLogStartupUnknown", 2));
      }
    }
    // A failed start with nothing recorded is put down to memory, which fits LLogAddErrorToStartup
    // leaving the list empty if its first allocation fails.
    if (dwLLogSUerrCnt == 0) Append(Text("LnchLogStartupMemory", 1));
    Append("\n");
  }
  AppendSeparator();
  LLogWrite();
  pthread_mutex_unlock(&gmtLauncherLog);
  return 1;
}

// Cuts the path at its last slash: "/data/in/a.txt" gives "/data/in". Both "a.txt" and "/a.txt"
// give an empty string, which CheckDirectory then skips.
void GetDirectoryFromPath(const char* pszPath, char* pszOut) {
  const char* slash = pszPath ? strrchr(pszPath, '/') : nullptr;
  if (!slash || slash == pszPath) {
    pszOut[0] = '\0';
    return;
  }
  const size_t n = static_cast<size_t>(slash - pszPath);
  // The two buffers may be the same one, as in CheckPathDirectory, so memcpy would not do.
  memmove(pszOut, pszPath, n);
  pszOut[n] = '\0';
}

// pszOut must hold 200 bytes, enough for the longest key text and its terminator. A kind outside 1
// to 5 gives an empty string.
void GetWarningType(char* pszOut, uint16_t wKind) {
  static const char* const kKeys[] = {nullptr, "LnchLogWarningInput", "LnchLogWarningOutput", "LnchLogWarningAudit",
                                      "LnchLogWarningWorkfile", "LnchLogWarningTrace"};
  snprintf(pszOut, 200, "%s", wKind >= 1 && wKind <= 5 ? Text(kKeys[wKind]).c_str() : "");
}

// Only appends to the buffer, so the caller must hold the log mutex and write the section
// afterwards. The watch is numbered from 1, as in the configuration section.
int ReportUnknownPathWarning(const char* pszPath, uint32_t dwWatchIndex, uint16_t wKind) {
  char kind[200];
  GetWarningType(kind, wKind);
  AppendKey("LnchLogUnknownPath", 0, static_cast<int>(dwWatchIndex + 1), kind);
  Append("\n");
  Append(pszPath ? pszPath : "");
  Append("\n");
  return 1;
}

// Adds nothing to the report, so paths with a leading dot pass silently.
int ReportRelativePathWarning(const char* /*pszPath*/, uint32_t /*dwWatchIndex*/, uint16_t /*wKind*/) { return 1; }

}  // extern "C"

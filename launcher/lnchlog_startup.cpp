// The start-up error list of the launcher report and the configuration
// section's calls (the report file itself is not written yet).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launchio_int.h"
#include "lnchreport.h"

extern "C" {

StartupErrorRecord* pLLogSUerr = nullptr;
uint32_t dwLLogSUerrCnt = 0;

int LLogAddErrorToStartup(const char* pszText, uint16_t wKind) {
  auto* grown = static_cast<StartupErrorRecord*>(
      realloc(pLLogSUerr, (static_cast<size_t>(dwLLogSUerrCnt) + 1) * sizeof(StartupErrorRecord)));
  if (!grown) {
    ReportKey("LnchLogAllocationError");
    return 0;
  }
  pLLogSUerr = grown;
  StartupErrorRecord& record = pLLogSUerr[dwLLogSUerrCnt];
  memset(&record, 0, sizeof record);
  snprintf(record.szText, sizeof record.szText, "%s", pszText ? pszText : "");
  record.wKind = wKind;
  ++dwLLogSUerrCnt;
  return 1;
}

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

uint32_t LLogCfg(EVENT_TRIGGER* /*pet*/, char* /*pszSystemFileName*/, char* /*pszSystemName*/,
                 uint32_t /*dwWatchIndex*/) {
  return 0;
}

uint32_t LLogConfigEnd(void) { return 0; }

}  // extern "C"

// The launcher report file as the start-up sees it today: the list of
// start-up errors the loaders record (kept in memory for the report's
// start-up section) and the configuration-section calls of the
// system-definition loader. The report file itself is not written yet:
// LLogCfg and LLogConfigEnd write nothing and return 0 (section off).
#ifndef VESP_LNCHREPORT_H
#define VESP_LNCHREPORT_H

#include <cstddef>
#include <cstdint>

#include "watch.h"

// Kinds of start-up errors (StartupErrorRecord wKind).
constexpr uint16_t STARTUP_ERR_NO_MAP = 1;        // map card information not available
constexpr uint16_t STARTUP_ERR_DIR = 2;           // directory error
constexpr uint16_t STARTUP_ERR_VERSION = 3;       // system-file layout version mismatch
constexpr uint16_t STARTUP_ERR_ADAPTER = 4;       // adapter initialisation failed
constexpr uint16_t STARTUP_ERR_INVALID_VSL = 5;   // invalid system file
constexpr uint16_t STARTUP_ERR_READ_VSL = 6;      // system file cannot be read
constexpr uint16_t STARTUP_ERR_OPEN_VSL = 7;      // system file cannot be opened
constexpr uint16_t STARTUP_ERR_NO_SYSTEMS = 8;    // no system file found
constexpr uint16_t STARTUP_ERR_CARD_COUNT = 9;    // card count of the map differs from the watch
constexpr uint16_t STARTUP_ERR_NO_INI = 10;       // configuration file missing

// One recorded start-up error (264 bytes).
struct StartupErrorRecord {
  char szText[262];  // 0: file name, map path or other text
  uint16_t wKind;    // 262: STARTUP_ERR_...
};
static_assert(sizeof(StartupErrorRecord) == 264);
static_assert(offsetof(StartupErrorRecord, wKind) == 262);

extern "C" {

// The start-up error list, in the order the errors were recorded.
extern StartupErrorRecord* pLLogSUerr;
extern uint32_t dwLLogSUerrCnt;

// Appends one error (text cut to 261 characters): 1, or 0 when the list
// cannot grow (the error is then not recorded).
int LLogAddErrorToStartup(const char* pszText, uint16_t wKind);
int LLogAddMapErrorToStartup(const char* pszMapPath);
int LLogAddDirErrorToStartup(const char* pszText);
int LLogAddVerErrorToStartup(const char* pszFileName);
int LLogAddAdptErrorToStartup(const char* pszText);
int LLogAddInvalidVSLErrorToStartup(const char* pszFileName);
int LLogAddCantReadVSLErrorToStartup(const char* pszFileName);
int LLogAddCantOpenVSLErrorToStartup(const char* pszFileName);
int LLogAddNoSystemsErrorToStartup(const char* pszText);
int LLogAddMapIOcountErrorToStartup(const char* pszMapPath);
int LLogAddNoIniToStartup(const char* pszIniPath);

// One configuration block per loaded watch, and the line that closes the
// configuration section: 1 written, 0 when the section is off.
uint32_t LLogCfg(EVENT_TRIGGER* pet, char* pszSystemFileName, char* pszSystemName, uint32_t dwWatchIndex);
uint32_t LLogConfigEnd(void);

// One entry of the report's error (isError 1) or warning section for a run
// that has ended: 1 written, 0 when the launcher is stopping or the section
// is off. elapsedMs 0 for a run whose set-up failed before the engine ran.
uint32_t LLogWarningsAndErrors(THREADPARAM* run, uint32_t elapsedMs, uint32_t isError, uint16_t returnCode);

}  // extern "C"

#endif

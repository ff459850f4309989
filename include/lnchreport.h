// The launcher report file: a plain text file for administrators, written
// only by appending, in five sections that each have a letter in the
// report options (E map errors, W map warnings, C configuration, S start-up,
// H exit statistics). Every section is composed in one shared 1 MiB buffer
// and appended to the file while gmtLauncherLog is held; a section larger
// than the buffer is written in pieces, in order. The start-up error list
// the loaders record feeds the start-up section.
#ifndef VESP_LNCHREPORT_H
#define VESP_LNCHREPORT_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "lnchlog.h"
#include "watch.h"

// LauncherReportSection bits (wLLogType).
constexpr uint16_t LLOG_ERRORS = 1;    // E
constexpr uint16_t LLOG_WARNINGS = 2;  // W
constexpr uint16_t LLOG_CONFIG = 4;    // C
constexpr uint16_t LLOG_STARTUP = 8;   // S
constexpr uint16_t LLOG_EXIT = 16;     // H

constexpr size_t LLOG_LOCATION_SIZE = 261;      // szLLogLoc: at most 260 characters
constexpr size_t LLOG_BUFFER_SIZE = 1048576;    // lpLLogBuf
constexpr size_t LLOG_WORD_SIZE = 30;           // szyes, szno, sznone

// Kinds of missing-directory warnings of the start-up section.
constexpr uint16_t LLOG_WARN_INPUT = 1;
constexpr uint16_t LLOG_WARN_OUTPUT = 2;
constexpr uint16_t LLOG_WARN_AUDIT = 3;
constexpr uint16_t LLOG_WARN_WORKFILE = 4;
constexpr uint16_t LLOG_WARN_TRACE = 5;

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

// ---- The report's state (set up by LLogInit) ----
extern uint16_t wLLogType;                    // enabled sections
extern char szLLogLoc[LLOG_LOCATION_SIZE];    // the report file's path
extern char* lpLLogBuf;                       // the section being composed
extern pthread_mutex_t gmtLauncherLog;        // held while a section is composed and written
extern char szyes[LLOG_WORD_SIZE], szno[LLOG_WORD_SIZE], sznone[LLOG_WORD_SIZE];
extern const char szLLogSeparator[];          // 78 '=': closes a section
extern const char szLLogCfgSep[];             // 6 blanks and 66 '-': opens a watch's block
// Where the report's texts come from: GetStringFromResource's form (fills
// the buffer, empty when the key has no text). Tests put a lookup of their own.
extern LogTextLookupFn lpfnLLogText;

// Reads the options (section letters in either case, "=" and a location,
// '...' quoted with '' for a quote); reset 1 clears the sections first.
// Resolves the path, allocates the buffer, empties the start-up error list
// and, when a section is on, removes the old report. 1, or 0 when the buffer
// cannot be had (the report is then off).
uint32_t LLogInit(const char* pszOptions, uint32_t reset);
// Releases the buffer and the start-up error list: 1.
uint32_t LLogFree(void);
// Appends the buffer's text to the report file (created with
// logFilePermissions, which an existing file takes too): 1, 0 on failure.
// Called with gmtLauncherLog held.
uint32_t LLogWrite(void);
// The header: 1 written, 0 when no section is on.
uint32_t LLogHeader(void);
// The start-up section (success 1: missing-directory warnings; 0: the
// recorded errors): 1 written, 0 when section S is off.
uint32_t LLogStartUp(uint32_t success);
// The report's name of a card type (out: at least 41 bytes): 1.
int LLogGetDataType(char* pszOut, uint16_t wType);
// The directory part of a path: the text before its last '/' unless that
// '/' leads the path ("" then, and without a '/'). out holds the path's size.
void GetDirectoryFromPath(const char* pszPath, char* pszOut);
// The text of a missing-directory warning kind (out: 200 bytes), "" for others.
void GetWarningType(char* pszOut, uint16_t wKind);
int ReportUnknownPathWarning(const char* pszPath, uint32_t dwWatchIndex, uint16_t wKind);
int ReportRelativePathWarning(const char* pszPath, uint32_t dwWatchIndex, uint16_t wKind);

// Milliseconds as seconds with three decimals ("0.005", "60.000"); out
// holds at least 16 bytes: 1.
int LLogGetSeconds(uint32_t dwMs, char* pszOut);
// The text of a map return code: 1.
int LLogReturnMsg(int32_t nCode, char* pszOut, uint32_t dwSize);
// The exit statistics: 1 written, 0 when section H is off.
uint32_t LLogExitStatistics(void);

// A number of seconds given as decimal text, as "d:hh:mm:ss", "hh:mm:ss"
// under a day or "mm:ss" under an hour (hours and minutes in front padded
// to two columns with a blank); out holds at least 32 bytes: 1.
int FormatTimeString(const char* pszSeconds, char* pszOut);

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

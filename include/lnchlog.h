// The launcher's numbered message log: the message catalogue built from the
// localised texts, the per-subsystem severity flags, the log file and the
// one logging call (QZLogMsg, declared in launchsvc.h) that every launcher
// thread, the map-run driver, the resource manager and the engine table use.
//
// A message number has four digits: the thousands digit is the severity (0
// trace, 1 debug, 2 info, 3 warning, 4 error, 5 fatal), the hundreds digit
// the subsystem (1 launcher "LN", 3 resource manager "RM", 5 connections
// manager "CM"). The catalogue holds 18 runs, one per severity and
// subsystem, each the consecutive numbers base + 1, base + 2, ... that have
// a text, under the key of the four digits ("0101" for 101).
#ifndef VESP_LNCHLOG_H
#define VESP_LNCHLOG_H

#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "launchsvc.h"

constexpr uint32_t LOG_CATALOGUE_SIZE = 500;  // 499 messages and the end marker
constexpr uint32_t LOG_RUNS = 18;

// Severity bits of a flag word.
constexpr uint16_t LOG_TRACE = 1;
constexpr uint16_t LOG_DEBUG = 2;
constexpr uint16_t LOG_INFO = 4;
constexpr uint16_t LOG_WARNING = 8;
constexpr uint16_t LOG_ERROR = 16;
constexpr uint16_t LOG_FATAL = 32;

// One catalogue entry (124 bytes).
struct LogMessageEntry {
  uint32_t dwId;       // 0: message number; 0 marks the end of the catalogue
  char szTag[20];      // 4: "VRN" + LN/RM/CM + the four-digit key + T/D/I/W/E/F
  char szText[100];    // 24: the catalogue text
};
static_assert(sizeof(LogMessageEntry) == 124);
static_assert(offsetof(LogMessageEntry, szTag) == 4);
static_assert(offsetof(LogMessageEntry, szText) == 24);

// The severity flags of the launcher, the resource manager and the
// connections manager (6 bytes). Read and written with __atomic operations:
// loggers on every thread read them while the control service replaces them.
struct LogSeverityMasks {
  uint16_t wLauncher;        // 0
  uint16_t wResourceManager; // 2
  uint16_t wConnections;     // 4
};
static_assert(sizeof(LogSeverityMasks) == 6);
static_assert(offsetof(LogSeverityMasks, wResourceManager) == 2);
static_assert(offsetof(LogSeverityMasks, wConnections) == 4);

// How the catalogue looks a key up: GetStringFromResource's form (fills the
// buffer, empty when the key has no text).
typedef char* (*LogTextLookupFn)(int reserved, const char* key, char* buffer, int size);

extern "C" {

extern LogMessageEntry esLog[LOG_CATALOGUE_SIZE];
// Entry r (0 to 17): the catalogue index where run r begins (a run without
// messages begins where the next one does); entry 18: the end marker's index.
extern uint32_t nlogOffset[LOG_RUNS + 1];
extern uint32_t nhighestLogOffset;
extern LogSeverityMasks loggingFlags;
// The log file; bkovaLogClosed is 1 while no file is open (before
// INILoggingFlags, when it could not be opened, after TerminateKOVALog).
extern FILE* flog;
extern int bkovaLogClosed;

// Builds the catalogue and its run index from the localised texts; called
// while the configuration file is read.
void InitLogMsgs(void);
void InitLogArray(void);
// The catalogue index of a message number, -1 when it is not in the
// catalogue, -2 when its severity flag is off in masks. Constant time.
int GetLogMessageOffset(uint32_t dwMessageId, LogSeverityMasks masks);
// Opens the log file (gszYarlDebugFile, appending, with logFilePermissions)
// and reads the flags of the configuration file's sections "Launcher",
// "Resource Manager" and "Connections Manager".
void INILoggingFlags(void* hProfile);
// Logs every flag that differs between the two (base + 1 switched on, base
// + 2 switched off), each only when its own flag is on now; the new flags
// must already be in force.
void LogLoggingFlags(LogSeverityMasks oldMasks, LogSeverityMasks newMasks);
// The flags in force now, and replacing them (the control service).
LogSeverityMasks GetLoggingFlags(void);
void SetLoggingFlags(LogSeverityMasks masks);
// Closes the log file; nothing is written afterwards.
void TerminateKOVALog(void);
// The local time as the 24 characters of a ctime text without its line
// end (buffer of at least 25 bytes): 0, or -1 with an empty text.
int ctimeString(char* pszBuffer);
// Logs the text as the launcher's fatal message 5116.
int ReportError(const char* pszText);

// Debug hooks the outside libraries call by name; they do nothing.
int DoDebugRM(void* p);
int DoDebugCM(void* p);
void DoDebug(void* p, int32_t n);
void DoDebug2(void* p1, void* p2, uint32_t n, uint16_t a, uint16_t b);
void DoDebug3(uint16_t a, uint16_t b, void* p, uint32_t n);
void DoDebug4(void* p1, void* p2, void* p3);
void DoDebug5(void* p1, void* p2, void* p3);
void DoDebug6(void* p1, void* p2, void* p3);

}  // extern "C"

// The catalogue built from another text source (tests).
void InitLogMsgsFrom(LogTextLookupFn lookup);

#endif

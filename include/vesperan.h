// The console runner front end: the two engine status callbacks of a map
// run, the console interrupt flag and the console progress state, the card
// listing and card editing of options -L and -E, the help texts of option -?
// and the console teardown. The engine's status record itself
// (EngineStatusRecord) is declared in engine.h.
#ifndef VESP_VESPERAN_H
#define VESP_VESPERAN_H

#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/engine.h"
#include "maprun.h"

// One section of the help texts: the texts of the resource keys
// "QWBHelp<n>" for n = first to first + lines - 1.
struct VespHelpRow {
  int32_t first;
  int32_t lines;  // 0: the row is not used
};
static_assert(sizeof(VespHelpRow) == 8);

constexpr int HELP_SECTIONS = 16;
constexpr int HELP_GENERAL = 0;    // usage and list of options
constexpr int HELP_LINE_CHARS = 127;  // a help line holds at most this many characters

// Call-interval bounds of MapStatusProc's adjustment: the interval doubles
// only while it is at most STATUS_INTERVAL_DOUBLE_MAX and is halved only
// while it is above STATUS_INTERVAL_HALVE_MIN.
constexpr uint32_t STATUS_INTERVAL_DOUBLE_MAX = 8191;
constexpr uint32_t STATUS_INTERVAL_HALVE_MIN = 2;

extern "C" {

// ---- Process-wide console state (one set per process) ----
// The console user asked to abort (set by CCHandler, possibly from a signal
// handler; never cleared). Read and written with __atomic_load_n/_store_n.
extern volatile sig_atomic_t bVespCCAbort;
// The current console map is finished or aborted.
extern int bDone;
// Words 4 and 5 of the latest status record (objects found and built).
extern uint32_t dwObjectsFound;
extern uint32_t dwObjectsBuilt;
// Status callbacks left until the next adjustment of the call interval.
extern int nUpdateInterval;
// Time of the last call-interval adjustment, and start time and start tick
// of the current console map (set by the run loop).
extern time_t tmIntervalLast;
extern time_t tmStart;
extern uint32_t dwstartms;
// Copy of the latest status record.
extern EngineStatusRecord ms;
// The help table: 16 rows, row 10 unused.
extern const VespHelpRow vesphelp[HELP_SECTIONS];

// ---- Status callbacks ----
// Status callback of the map objects the run loop makes: 0 (stop the map)
// once the launcher is stopping, else 1. The arguments are not read.
int SetVespMapStatus(void* hMap, char* pszText, EngineStatusRecord* pStatus);
// The engine status callback of console runs: 0 stops the map, 1 goes on.
// Keeps the object counts, shows the progress line and adapts the call
// interval (word 8) of the record.
int MapStatusProc(void* hMap, char* pszText, EngineStatusRecord* pStatus);

// ---- For the console host ----
// Sets the console page length (nScreenLines) to 25.
void InitPortStuff(void);
// Interrupt handler: sets bVespCCAbort to 1 (async-signal-safe).
void CCHandler(int signal);
// Console teardown: closes the logs, leaves the file-access registry, closes
// the profile handle, destroys the process locks and semaphore sets, closes
// the message bundle and exits with code (or with the registry's failure
// status when code is 0).
[[noreturn]] void mainExit(int code);

// ---- Options -E, -L and -? ----
// Edit mode of option -E: does nothing; the map is not run. 1.
int EditCards(MAPSTORUN* map);
// Prints the card list of the map: 1 listed, 0 failed. The map's card
// information is read afresh and released again.
int ListCardInfo(MAPSTORUN* map);
// Shows the help section that the first character of text selects (one
// leading backslash is skipped first): 1 shown, 0 when it selects none.
int DoExtendedHelpUsage(const char* text);
// Prints a help section (0 to 15); an unknown or unused one prints nothing.
void DoHelp(int section);

}  // extern "C"

#endif

// The run loop: runs the maps of one parsed command line (a MapRunList) one
// after the other on the caller's thread, from their map directory to the
// commit of their cards, and collects each map's result in the list's
// return buffer.
#ifndef VESP_VESPRUN_H
#define VESP_VESPRUN_H

#include <cstdint>

#include "maprun.h"

// Codes with which the loop stops a list (besides the engine's code when a
// map's card information cannot be read).
constexpr int16_t RUNLOOP_NO_MEMORY = 101;      // no I/O vector, pending flags or return buffer
constexpr int16_t RUNLOOP_CARDS_OPTION = 105;   // -L or -E outside an interactive list
constexpr int16_t RUNLOOP_BAD_MAP_DIR = 107;    // the map directory cannot be entered
constexpr int16_t RUNLOOP_NO_CWD = 142;         // the working directory cannot be read
constexpr int16_t RUNLOOP_PATH_TOO_LONG = 143;  // directory + "/" + map path does not fit
constexpr int16_t RUNLOOP_OVERRIDES = 145;      // the card overrides failed
constexpr int16_t RUNLOOP_NO_SHADOWS = 132;     // the shadow files cannot be named
constexpr int16_t RUNLOOP_NO_AUDIT = 53;        // the audit log cannot be opened or created
// Code of a map whose objects cannot be made; the next map runs.
constexpr int16_t RUNLOOP_NO_MAP_OBJECT = 50;
// Code of an interactive map whose directory cannot be entered.
constexpr int16_t RUNLOOP_CONSOLE_BAD_DIR = 3;

extern "C" {

// The debugger breakpoint table of the in-process interface's debug run in
// progress on the calling thread (its count at byte 36, its records of 288
// bytes from byte 40), null otherwise; while it is set every map the thread
// runs is run under it. One per thread, so concurrent runs never pick up
// each other's breakpoints.
extern thread_local void* lpGlobalDebugCallBacks;

// Runs every map of the list; returns the last adjusted code (the effective
// code of the last map that reached its end, or 50 for a map given up), or
// the code of a failure that stopped the list. The list's return buffer and
// length hold the pieces of the maps: the code text of each (unless the map
// returns its echo data or its audit log from memory), the echo data of its
// output echo cards and its audit log held in memory.
int16_t RunAllMaps(MapRunList* list);

// Puts the map's echo entries into card order (inputs first, then outputs,
// each by card number); entries that match no card follow in their order.
// 1, or 0 (order unchanged) when no scratch copy can be made.
int SortEchoData(MAPSTORUN* map);

// Changes the working directory of the process to directory.
void ReturnToHomeDirectory(const char* directory);

}  // extern "C"

#endif

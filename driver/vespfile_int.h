// Internals shared by the run-file units: run-based forms of the routines
// whose public entry takes the run's engine I/O vector (the entries find the
// run through the vector's I/O context and call these), and the two process
// globals of the run interface that the derived names and alias resolution
// read.
#pragma once

#include <stdint.h>

#include "vespfile.h"

extern "C" {

int vespfileDelFlags(MAPSTORUN* run, uint8_t flags[]);
int vespfileDeleteIOfiles(MAPSTORUN* run, int force);

// The process marker text of run-file names (szPIDandTIME), "" while the
// run interface has not made it.
const char* vespfilePidAndTime(void);
// The process-wide resource-name alias table (mrah), null when none.
void* vespfileAliasTable(void);

} // extern "C"

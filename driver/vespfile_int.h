// Internals shared by the run-file units: the two process globals of the run
// interface that the derived names and alias resolution read.
#pragma once

#include <stdint.h>

#include "vespfile.h"

extern "C" {

// The process marker text of run-file names (szPIDandTIME), "" while the
// run interface has not made it.
const char* vespfilePidAndTime(void);
// The process-wide resource-name alias table (mrah), null when none.
void* vespfileAliasTable(void);

} // extern "C"

// The map run of one launcher run parameter: its run record filled from the
// watch (LauncherInitStuff), its cards (DoFileOverrides, launchsvc.h) and the
// worker that runs it (VesperanThread).
#ifndef VESP_ES_MISC_H
#define VESP_ES_MISC_H

#include <cstddef>
#include <cstdint>

#include "threadparam.h"

extern "C" {

// Fills the run's MAPSTORUN (allocated, its map path set) from the watch the
// run names: execution options, option block, work-file and audit switches
// and the warning policy; with optionsOnly 0 also the instance, the trace,
// work and audit paths (the first '*' of the audit path takes the trigger
// input's wildcard text), the argument text, priority, retry and back links.
// 1, or 0 when a path does not fit its field of the record (message 4110
// names it; nothing is cut).
int LauncherInitStuff(THREADPARAM* run, uint32_t optionsOnly);

// The wildcard text of the run's first trigger input card that holds one
// (its length in *length), or null when none does.
const char* RunTriggerWildText(const THREADPARAM* run, uint32_t* length);
// text into out (size bytes) with its first '*' replaced by the run's
// trigger wildcard text (nothing when no trigger input has one); the '*'
// stays when the run has no wildcard card. 1, or 0 when it does not fit.
int ReplaceFirstStar(const THREADPARAM* run, const char* text, char* out, size_t size);

// Kept for the engine's callers: no arguments, result or effect.
void GetSavedOptions(void);

}  // extern "C"

#endif

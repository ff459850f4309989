// The map run of one launcher run parameter: its run record filled from the
// watch (LauncherInitStuff), its cards (DoFileOverrides, launchsvc.h) and the
// worker that runs it (VesperanThread), and the run's file journal.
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

// File journal of a run (while bJournalK4File is set). Initialize, after the
// run's shadows and audit log are set up and before the map runs: numbers
// the journaled cards (trigger file inputs deleted after the run; file
// outputs, then the audit log when it has a shadow), fills the run's
// JournalRecord and announces the run to the file adapter (operation 1). A
// run without a journaled input or output gets no journal. 1, or 0 when the
// entries' memory runs out (the run goes on without a journal).
uint32_t InitializeK4FileJournal(THREADPARAM* pRun);
// Ends an announced run's journal (operation 3), after its consumed inputs
// are deleted: the entries are released and the record is left inactive
// with no arrays. 1 always.
uint32_t TerminateK4FileJournal(THREADPARAM* pRun);

}  // extern "C"

#endif

// The file adapter library "k4file", loaded by name at start-up
// ("lib" + the file adapter's exit library name + ".so"): its settings, its
// journal of the files the launcher's runs consume and write, and the
// removal of a consumed input file. Every entry point takes one 808-byte
// RunParmBlock (maprun.h), zeroed but for the fields named below.
#ifndef VESP_K4FILE_H
#define VESP_K4FILE_H

#include <cstddef>
#include <cstdint>

#include "maprun.h"

// The launcher's settings of the file adapter (32 bytes), handed over by
// SetK4FileExtras.
struct FileAdapterExtras {
  const char* pszLogPath;    // 0: the adapter's log file ("K4File" / "Logging"); may be empty
  const char* pszRunMarker;  // 8: the launcher process's marker text (szPIDandTIME)
  uint32_t dwListenCount;    // 16: "FileListenCount"
  uint32_t dwListenSleep;    // 20: "ListenSleepTime"
  uint32_t dwDirScanWait;    // 24: "DirScanWaitTime"
  uint32_t dwTriggerTime;    // 28: "TriggerTime" (-T)
};
static_assert(sizeof(FileAdapterExtras) == 32);
static_assert(offsetof(FileAdapterExtras, pszRunMarker) == 8);
static_assert(offsetof(FileAdapterExtras, dwListenCount) == 16);
static_assert(offsetof(FileAdapterExtras, dwListenSleep) == 20);
static_assert(offsetof(FileAdapterExtras, dwDirScanWait) == 24);
static_assert(offsetof(FileAdapterExtras, dwTriggerTime) == 28);

// The journal's file in the journal directory.
constexpr const char* K4FILE_JOURNAL_NAME = "k4file.journal";
// Operations of a journal call (RunParmBlock wScope).
constexpr uint16_t K4FILE_RUN_STARTS = 1;
constexpr uint16_t K4FILE_OUTPUT_COMMITTED = 2;
constexpr uint16_t K4FILE_RUN_ENDS = 3;

// The entry points as the launcher binds them.
typedef int (*K4FileEntryFn)(RunParmBlock* pBlock);

extern "C" {

// pszMapPath (offset 504) names the journal directory, which must exist.
// 0, or -1 (szMessage says why).
int SetJournalDir(RunParmBlock* pBlock);

// Records one journal call of a run: wScope (516) the operation (1 the run
// starts, 2 an output was committed, 3 the run ends), dwInstance (12) the
// run, pInput (32) the run's JournalRecord (threadparam.h), wNumber (512)
// the output's slot for operation 2. The record's inputs and outputs are
// copied at the call: one line per call and per entry, appended to the
// journal file in one write (see platform/k4file/README.md). 0, or -1 when
// no journal directory is set or the block is not a journal call.
int JournalFileTrigger(RunParmBlock* pBlock);

// pContext (16) is the FileAdapterExtras. With a log path, the library
// appends its start line (the run marker first) to that log. 0, or -1.
int SetK4FileExtras(RunParmBlock* pBlock);

// Removes the consumed input file named by pszCommand (24). 0 when it is
// gone (also when it was gone already), else -1 with nReturn -1 and the
// reason in szMessage.
int FileDelete(RunParmBlock* pBlock);

}  // extern "C"

#endif

// The launcher's services as the map-run driver and the process services see
// them: the numbered message log, the status record and its updates, the
// file-journal hook, the orderly exit, the card set-up of a launcher run and
// the file adapter's delete function. Outside a launcher run a MAPSTORUN has
// no launcher run (pThreadParam null); every use through that link tests it
// first and skips the step when it is null.
#ifndef VESP_LAUNCHSVC_H
#define VESP_LAUNCHSVC_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "cardrunstate.h"
#include "maprun.h"
#include "threadparam.h"

struct EngineIoVector;
struct FunctionFailureRecord;

// Status events (the kind argument of DoStat; the low 16 bits are used).
constexpr uint32_t STAT_RESET = 0;
constexpr uint32_t STAT_MAP_STARTED = 1;
constexpr uint32_t STAT_MAP_ENDED = 2;
constexpr uint32_t STAT_MAP_FAILED = 3;
constexpr uint32_t STAT_MAP_SUCCEEDED = 4;
constexpr uint32_t STAT_PENDING_STARTS = 5;
constexpr uint32_t STAT_CARD_WAIT = 6;  // 1 before, -1 after a wait for a file-access grant
constexpr uint32_t STAT_WATCH_COUNT = 7;
constexpr uint32_t STAT_WATCHED_DIRS = 8;
constexpr uint32_t STAT_MAPS_STARTING = 11;
constexpr uint32_t STAT_LAUNCHER_STATE = 13;
constexpr uint32_t STAT_FUNCTION_FAILURE = 14;

// Launcher states (word 16 of the status record, kind 13).
constexpr uint32_t STAT_STATE_STOPPED = 0;
constexpr uint32_t STAT_STATE_STOPPING = 1;
constexpr uint32_t STAT_STATE_PAUSING = 2;
constexpr uint32_t STAT_STATE_PAUSED = 3;
constexpr uint32_t STAT_STATE_RUNNING = 4;
constexpr uint32_t STAT_STATE_STARTING = 5;
constexpr uint32_t STAT_STATE_ERROR = 7;

// Words of the status record.
constexpr unsigned STAT_WORDS = 31;
constexpr unsigned STAT_WORD_MAPS_RUNNING = 5;
constexpr unsigned STAT_WORD_STATE = 16;
constexpr unsigned STAT_WORD_FUNCTION_FAILURES = 30;

// The launcher's status record: 31 unsigned 32-bit words in host order.
struct LauncherStatusRecord {
  uint32_t dwWord[STAT_WORDS];
};
static_assert(sizeof(LauncherStatusRecord) == 124);

// The file adapter's journal entry point (bound at start-up when journaling
// is configured) and its delete function.
typedef int (*JournalFileTriggerFn)(RunParmBlock* pBlock);

// Journal operations (RunParmBlock wScope of a journal call).
constexpr uint16_t JOURNAL_OP_START = 1;
constexpr uint16_t JOURNAL_OP_COMMIT = 2;
constexpr uint16_t JOURNAL_OP_END = 3;

extern "C" {

extern LauncherStatusRecord vespStat;
// The status lock: every change of vespStat and of the event tables.
extern pthread_mutex_t gmtStatus;
// Set from the final stop of the launcher on; DoStat then ignores events
// (together with gnStopLauncher).
extern int gnStopSocThreadsNow;
// Function-failure table: pffiCnt is one more than the records held (entry 0
// is never used).
extern FunctionFailureRecord* pffi;
extern uint32_t pffiCnt;

extern CardDeleteFn lpfnFileDelete;
extern JournalFileTriggerFn lpfnJournalFileTrigger;

// The resource-manager handle of the launcher (RMInit at start-up); null
// until then and in a process without the launcher.
extern void* hrm;
// The open configuration handle of the INI reader (ini.h) while start-up
// reads it; null once closed and in a process without the launcher.
extern void* ghProf;

// Numbered message log: 1 when a line was written, 0 when the message was
// filtered out or the log is closed. dwInstance -1 when the message concerns
// no run.
int QZLogMsg(uint32_t dwMessageId, const char* pszText, uint32_t dwInstance, const char* pszSource,
             uint32_t dwLine);

// Status update: 1 once applied, 0 without any effect in the launcher's
// final stop. pContext is the run's THREADPARAM for kinds 1, 2, 3 and 14.
int DoStat(uint32_t dwKind, uint32_t dwValue, void* pContext);

// File-journal hook around a commit: 1 always; nothing happens without a
// run, with an inactive journal or with slot 65535.
uint32_t UpdateK4FileJournal(THREADPARAM* pRun, uint32_t dwState, uint16_t wSlot);

// The launcher's orderly exit; never returns.
[[noreturn]] void launcherExit(int nCode);

// Card set-up of one launcher run: the run's CardRunState array and its
// cards' settings. 1, or 0 when the run cannot be set up.
int DoFileOverrides(THREADPARAM* pRun, EngineIoVector* pVector);

}  // extern "C"

#endif

// The event tables beside the launcher's status record (vespStat,
// launchsvc.h): the running-map table (one slot per map run in progress),
// the map-failure and function-failure tables (one entry per failure, entry
// 0 never used), the status-client table, and the routines that create,
// update and release them.
//
// Locks: vespStat and the two failure tables change only inside DoStat under
// gmtStatus; the running-map table under gmtRunMap (taken inside gmtStatus);
// the status-client table under gmtPTI (taken inside gmtStatus by the
// pushes). Words 5 and 16 of vespStat are also read without the lock, so
// every write of them is atomic and their lock-free readers load them with
// __atomic_load_n.
#ifndef VESP_LSTAT_H
#define VESP_LSTAT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "launchsvc.h"
#include "maprun.h"
#include "threadparam.h"

struct EngineIoVector;

// Further status events (launchsvc.h has the ones the driver sends).
constexpr uint32_t STAT_HIGHEST_PENDING = 9;
constexpr uint32_t STAT_EXIT = 10;
constexpr uint32_t STAT_UNUSED_12 = 12;

// Words of the status record not named in launchsvc.h.
constexpr unsigned STAT_WORD_LENGTH = 0;
constexpr unsigned STAT_WORD_CODE = 1;
constexpr unsigned STAT_WORD_COUNT = 2;
constexpr unsigned STAT_WORD_UP_TIME = 3;
constexpr unsigned STAT_WORD_MAPS_STARTED = 4;
constexpr unsigned STAT_WORD_MAPS_FAILED = 6;
constexpr unsigned STAT_WORD_SUCCESS_SECONDS = 7;
constexpr unsigned STAT_WORD_FAILURE_SECONDS = 8;
constexpr unsigned STAT_WORD_START_TIME = 9;
constexpr unsigned STAT_WORD_PENDING_STARTS = 10;
constexpr unsigned STAT_WORD_MAPS_STARTING = 11;
constexpr unsigned STAT_WORD_WATCHES = 12;
constexpr unsigned STAT_WORD_WATCHED_DIRS = 13;
constexpr unsigned STAT_WORD_PENDING_HIGHEST = 14;
constexpr unsigned STAT_WORD_EXITS = 15;
constexpr unsigned STAT_WORD_ERROR_KIND = 17;
constexpr unsigned STAT_WORD_ERROR_ERRNO = 18;
constexpr unsigned STAT_WORD_CPU = 19;
constexpr unsigned STAT_WORD_MEMORY = 20;
constexpr unsigned STAT_WORD_RM_FIRST = 21;
constexpr unsigned STAT_WORD_RM_LAST = 29;

// The slot index of a run that got no running-map slot (the table could not
// grow): freeing skips it.
constexpr uint32_t RUNMAP_NO_SLOT = 0xFFFFFFFF;
// Slots the running-map table starts with and grows by.
constexpr uint32_t RUNMAP_GROWTH = 100;

// One slot of the running-map table.
struct RunningMapSlot {
  THREADPARAM* pRun;   // the run in the slot, null when free
  uint32_t bUsed;      // 1 while taken
  uint32_t dwReserved;
};

// One failed launcher run (20 bytes; a wire record of the status service,
// sent with every field in network byte order).
struct MapFailureRecord {
  uint32_t dwWatch;       // 0
  uint32_t dwInstance;    // 4
  uint32_t dwStartTime;   // 8: seconds since the epoch, low 32 bits
  uint16_t wReturnCode;   // 12
  uint16_t wFailedCard;   // 14: 1-based; 0 when no card's I/O result was negative
  uint32_t dwCardResult;  // 16: that card's I/O result
};
static_assert(sizeof(MapFailureRecord) == 20);
static_assert(offsetof(MapFailureRecord, dwInstance) == 4);
static_assert(offsetof(MapFailureRecord, dwStartTime) == 8);
static_assert(offsetof(MapFailureRecord, wReturnCode) == 12);
static_assert(offsetof(MapFailureRecord, wFailedCard) == 14);
static_assert(offsetof(MapFailureRecord, dwCardResult) == 16);

// Threshold types a status client can register (1 pending starts, 2 to 4
// figures of the resource manager).
constexpr unsigned STATUS_THRESHOLD_TYPES = 4;

// One status client (the status-client table pti). Free when its socket and
// its client number are both -1.
struct StatusClientEntry {
  int32_t nSocket;          // -1 free, or after a push to the client failed
  struct {
    uint32_t dwLow, dwHigh, dwNotify;  // 0: no threshold
  } thresholds[STATUS_THRESHOLD_TYPES];
  uint32_t bStateChanges;   // subscriptions, all 1 at connection
  uint32_t bSecond;         // read by nothing
  uint32_t bMapFailures;
  struct {
    uint32_t bLowMet, bHighMet;
  } met[STATUS_THRESHOLD_TYPES];
  uint32_t dwClient;        // index + 1; -1 after the connection ended
};

extern "C" {

// Running-map table (gmtRunMap): prunmapAlloced slots, prunmapCnt taken.
extern RunningMapSlot* prunmapi;
extern uint32_t prunmapAlloced;
extern uint32_t prunmapCnt;
// Map-failure table (gmtStatus): pesiCnt is one more than the records held.
extern MapFailureRecord* pesi;
extern uint32_t pesiCnt;
// Status-client table (gmtPTI): nNumPTIs entries.
extern StatusClientEntry* pti;
extern uint32_t nNumPTIs;
// 1 once FreeEventLogStuff released the tables; set while gmtStatus,
// gmtRunMap and gmtPTI are all held, so a reader holding any one of them
// may test it.
extern int gbEventLogFreed;

// Creates the three event tables (entry 0 of each failure table, 100 free
// running-map slots), gmtPTI and the empty status-client table: 1, or 0
// with message 4122 when a table cannot be made (the later ones are then
// not made either).
int InitEventLogStuff(void);
// Releases what InitEventLogStuff made; DoStat changes nothing afterwards.
void FreeEventLogStuff(void);
// Words 19 and 20 (processor and memory use) become 0.
void GetCPUandMemUsage(LauncherStatusRecord* pRecord);
// Records in the run record which card failed: the 1-based number of the
// first card whose I/O handle has a negative result in nCardsFinished and
// that result in dwRunState, both 0 when none has. Returns 1.
int PMIOtoLPTP(EngineIoVector* pVector, MAPSTORUN* pRun);

// The event-table routines: with bUpdate non-zero they apply an event
// inside DoStat (under gmtStatus) and return null, leaving *pLength and
// *pCount untouched; with bUpdate 0 they build the status list of their
// code (the status service): a heap buffer whose first 16 bytes are left
// for the reply header, or null (length and count 0) when there is nothing
// to list.
char* DoEventRunningMaps(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount);
char* DoEventFailures(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount);
char* DoEventFunctionFailures(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength,
                              uint32_t* pCount);
char* DoEventInitPending(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount);
char* DoEventWatches(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount);
char* DoEventWatchDirs(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount);
char* DoEventExits(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount);
// The configuration record of the status service (the list side only).
char* DoEventConfig(void* pContext, uint32_t dwValue, uint32_t bUpdate, uint32_t* pLength, uint32_t* pCount);

// The pushes to status clients that DoStat makes (under gmtStatus; they
// take gmtPTI); each returns 1.
int SendThresholdInfo(uint32_t dwType, uint32_t dwValue);
int SendStateChange(uint32_t dwState);
int SendMapFailure(THREADPARAM* pRun);
// The pending-start evaluation after word 10 changed to dwPending: the
// threshold pushes of type 1 and the launcher-wide pending marks.
void EvaluatePendingStarts(uint32_t dwPending);

// ---- The status FIFO service (nothing starts it) ----
// Local clients write StatusFifoRequest records to "data/LSTATUS_FIFO"
// under the home directory; command 1 writes the raw status record to the
// client's own FIFO in the same directory (at most two clients), command 2
// says the client leaves.
//
// The "data" directory path, set by makeFifo; freed when the service ends.
extern char* pszFifoDir;
// Thread routine of the service (the argument is not used); on every way
// out it frees pszFifoDir and lowers gnAdminThreadNo.
void* VespStatPipeProc(void* unused);
// Creates the FIFO name (with the process id appended when bWithPid is 1)
// in the "data" directory of the home directory, making the directory
// (mode 0777) when missing; *ppszPath receives the path in a new string.
// 0 created or already there, -1 failed.
int makeFifo(const char* pszName, char** ppszPath, mode_t mode, int bWithPid);

}  // extern "C"

// One request of a status FIFO client (host byte order).
constexpr size_t STATUS_FIFO_NAME_SIZE = 20;
constexpr uint32_t STATUS_FIFO_SEND = 1;
constexpr uint32_t STATUS_FIFO_LEAVE = 2;
struct StatusFifoRequest {
  char szFifo[STATUS_FIFO_NAME_SIZE];  // the client's FIFO in the same directory, NUL-terminated
  uint32_t dwCommand;
};
static_assert(sizeof(StatusFifoRequest) == 24);
static_assert(offsetof(StatusFifoRequest, szFifo) == 0);
static_assert(offsetof(StatusFifoRequest, dwCommand) == 20);

extern "C" {

}  // extern "C"

#endif

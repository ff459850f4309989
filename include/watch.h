// The launcher's watches: the records loaded from the system-definition files
// (SYSTEM_EVENTS, EVENT_TRIGGER with its TIME_TRIGGER, MAPINPUTCARDS and
// MAPOUTPUTCARDS, in the file's native layout) and the run state of each
// watch (TIMETORUN), with the global tables `se` and `ttr`. The loader and
// the trigger set-up fill them at start-up; afterwards `se` is read-only.
#ifndef VESP_WATCH_H
#define VESP_WATCH_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "cardinfo.h"
#include "threadparam.h"

typedef char PNAME[34];   // fixed name of the launcher's records
typedef char PFILE[262];  // fixed path of the launcher's records

constexpr uint32_t MAX_WATCHES = 5000;

// A watch's time trigger (36 bytes).
struct TIME_TRIGGER {
  uint32_t dwExcludedHours;  // 0: bit h, no run starts in hour h
  uint32_t bSkipIfBusy;      // 4
  uint32_t bOn;              // 8
  uint32_t dwOptions;        // 12: 0x1 only once, 0x10 all or none
  uint16_t wIntervalCount;   // 16
  uint16_t wIntervalUnit;    // 18: 1 minutes, 2 hours, 3 days, 4 seconds
  uint16_t wStartHours;      // 20
  uint16_t wStartMinutes;    // 22
  uint16_t wStartSeconds;    // 24
  uint16_t wOnTheHour;       // 26
  uint16_t wOnTheMinute;     // 28
  uint16_t wOnTheSecond;     // 30
  uint16_t wExcludedDays;    // 32: bit 0 Monday ... bit 6 Sunday
  uint16_t wReserved34;      // 34
};
static_assert(sizeof(TIME_TRIGGER) == 36);
static_assert(offsetof(TIME_TRIGGER, wIntervalCount) == 16);
static_assert(offsetof(TIME_TRIGGER, bSkipIfBusy) == 4);
static_assert(offsetof(TIME_TRIGGER, bOn) == 8);
static_assert(offsetof(TIME_TRIGGER, dwOptions) == 12);
static_assert(offsetof(TIME_TRIGGER, wIntervalUnit) == 18);
static_assert(offsetof(TIME_TRIGGER, wStartHours) == 20);
static_assert(offsetof(TIME_TRIGGER, wStartMinutes) == 22);
static_assert(offsetof(TIME_TRIGGER, wStartSeconds) == 24);
static_assert(offsetof(TIME_TRIGGER, wOnTheHour) == 26);
static_assert(offsetof(TIME_TRIGGER, wOnTheMinute) == 28);
static_assert(offsetof(TIME_TRIGGER, wOnTheSecond) == 30);
static_assert(offsetof(TIME_TRIGGER, wExcludedDays) == 32);

constexpr uint32_t TIME_ONLY_ONCE = 0x1;
constexpr uint32_t TIME_ALL_OR_NONE = 0x10;

// One input card of a watch (2620 bytes).
struct MAPINPUTCARDS {
  uint32_t nRetryCount;      // 0
  uint32_t nRetryInterval;   // 4
  uint32_t bTrigger;         // 8: arrivals on this card start the watch's runs
  uint32_t bKeepWork;        // 12
  uint32_t bRollback;        // 16
  uint16_t wAction;          // 20: 0 keep, 1 delete, 2 delete when empty
  uint16_t wType;            // 22: adapter type
  char szName[2050];         // 24: may hold the wildcards * and ?
  PFILE szBackup;            // 2074
  uint32_t dwAdapterOption;  // 2336
  uint32_t bTransaction;     // 2340
  uint32_t bAdapterFailure;  // 2344
  uint16_t wScope;           // 2348
  uint16_t wBackupBits;      // 2350
  uint16_t wReserved2352;
  uint16_t wOptionByte;      // 2354: low byte the card option byte
  uint16_t wReserved2356;
  char szReserved2358[262];  // 2358
};
static_assert(sizeof(MAPINPUTCARDS) == 2620);
static_assert(offsetof(MAPINPUTCARDS, bTrigger) == 8);
static_assert(offsetof(MAPINPUTCARDS, nRetryInterval) == 4);
static_assert(offsetof(MAPINPUTCARDS, bKeepWork) == 12);
static_assert(offsetof(MAPINPUTCARDS, bRollback) == 16);
static_assert(offsetof(MAPINPUTCARDS, wAction) == 20);
static_assert(offsetof(MAPINPUTCARDS, wType) == 22);
static_assert(offsetof(MAPINPUTCARDS, szName) == 24);
static_assert(offsetof(MAPINPUTCARDS, szBackup) == 2074);
static_assert(offsetof(MAPINPUTCARDS, dwAdapterOption) == 2336);
static_assert(offsetof(MAPINPUTCARDS, bTransaction) == 2340);
static_assert(offsetof(MAPINPUTCARDS, bAdapterFailure) == 2344);
static_assert(offsetof(MAPINPUTCARDS, wScope) == 2348);
static_assert(offsetof(MAPINPUTCARDS, wBackupBits) == 2350);
static_assert(offsetof(MAPINPUTCARDS, wOptionByte) == 2354);
static_assert(offsetof(MAPINPUTCARDS, szReserved2358) == 2358);

// One output card of a watch (2616 bytes).
struct MAPOUTPUTCARDS {
  uint32_t nRetryCount;      // 0
  uint32_t nRetryInterval;   // 4
  uint32_t bAppend;          // 8
  uint32_t bRollback;        // 12
  uint16_t wAction;          // 16
  uint16_t wType;            // 18
  char szName[2050];         // 20
  PFILE szBackup;            // 2070
  uint32_t dwAdapterOption;  // 2332
  uint32_t bTransaction;     // 2336
  uint32_t bAdapterFailure;  // 2340
  uint16_t wScope;           // 2344
  uint16_t wBackupBits;      // 2346
  uint16_t wReserved2348;
  uint16_t wOptionByte;      // 2350
  uint16_t wReserved2352;
  char szReserved2354[262];  // 2354
};
static_assert(sizeof(MAPOUTPUTCARDS) == 2616);
static_assert(offsetof(MAPOUTPUTCARDS, nRetryInterval) == 4);
static_assert(offsetof(MAPOUTPUTCARDS, bAppend) == 8);
static_assert(offsetof(MAPOUTPUTCARDS, bRollback) == 12);
static_assert(offsetof(MAPOUTPUTCARDS, bTransaction) == 2336);
static_assert(offsetof(MAPOUTPUTCARDS, bAdapterFailure) == 2340);
static_assert(offsetof(MAPOUTPUTCARDS, wBackupBits) == 2346);
static_assert(offsetof(MAPOUTPUTCARDS, wAction) == 16);
static_assert(offsetof(MAPOUTPUTCARDS, wType) == 18);
static_assert(offsetof(MAPOUTPUTCARDS, szName) == 20);
static_assert(offsetof(MAPOUTPUTCARDS, szBackup) == 2070);
static_assert(offsetof(MAPOUTPUTCARDS, dwAdapterOption) == 2332);
static_assert(offsetof(MAPOUTPUTCARDS, wScope) == 2344);
static_assert(offsetof(MAPOUTPUTCARDS, wOptionByte) == 2350);
static_assert(offsetof(MAPOUTPUTCARDS, szReserved2354) == 2354);

// One watch as loaded (1628 bytes in the file, 1632 in memory).
struct EVENT_TRIGGER {
  MAPINPUTCARDS* pInputs;     // 0: in memory only
  uint8_t bReserved8[8];
  MAPOUTPUTCARDS* pOutputs;   // 16: in memory only
  uint8_t bReserved24[8];
  uint32_t nRetryCount;       // 32: map retry count
  uint32_t nRetryInterval;    // 36
  uint32_t dwStartDelay;      // 40: milliseconds
  uint16_t wTimeoutCount;     // 44
  uint16_t wTimeoutUnit;      // 46: 0 hours, 1 minutes, else seconds
  uint32_t dwFlags;           // 48
  uint16_t wInputs;           // 52
  uint16_t wOutputs;          // 54
  uint16_t wPriority;         // 56
  uint16_t wReserved58;
  uint16_t wMaxRuns;          // 60: 0 the launcher's global limits apply
  uint16_t wReserved62;
  PFILE szMapPath;            // 64
  PNAME szComponent;          // 326
  TIME_TRIGGER timeTrigger;   // 360
  EXEOPTS exeOpts;            // 396
  uint32_t dwPendingHigh;     // 1620
  uint32_t dwPendingLow;      // 1624
  uint32_t dwReserved1628;    // 1628: in memory only
};
static_assert(sizeof(EVENT_TRIGGER) == 1632);
static_assert(offsetof(EVENT_TRIGGER, pInputs) == 0);
static_assert(offsetof(EVENT_TRIGGER, nRetryInterval) == 36);
static_assert(offsetof(EVENT_TRIGGER, wTimeoutUnit) == 46);
static_assert(offsetof(EVENT_TRIGGER, pOutputs) == 16);
static_assert(offsetof(EVENT_TRIGGER, nRetryCount) == 32);
static_assert(offsetof(EVENT_TRIGGER, dwStartDelay) == 40);
static_assert(offsetof(EVENT_TRIGGER, wTimeoutCount) == 44);
static_assert(offsetof(EVENT_TRIGGER, dwFlags) == 48);
static_assert(offsetof(EVENT_TRIGGER, wInputs) == 52);
static_assert(offsetof(EVENT_TRIGGER, wOutputs) == 54);
static_assert(offsetof(EVENT_TRIGGER, wPriority) == 56);
static_assert(offsetof(EVENT_TRIGGER, wMaxRuns) == 60);
static_assert(offsetof(EVENT_TRIGGER, szMapPath) == 64);
static_assert(offsetof(EVENT_TRIGGER, szComponent) == 326);
static_assert(offsetof(EVENT_TRIGGER, timeTrigger) == 360);
static_assert(offsetof(EVENT_TRIGGER, exeOpts) == 396);
static_assert(offsetof(EVENT_TRIGGER, dwPendingHigh) == 1620);
static_assert(offsetof(EVENT_TRIGGER, dwPendingLow) == 1624);

// The loaded set of watches (320 bytes).
struct SYSTEM_EVENTS {
  EVENT_TRIGGER** ppet;       // 0: the cell that holds the EVENT_TRIGGER array
  uint32_t dwCount;           // 8: loaded watches
  PNAME szSystem;             // 12: system name of the last loaded watch
  uint8_t bReserved46[274];
};
static_assert(sizeof(SYSTEM_EVENTS) == 320);
static_assert(offsetof(SYSTEM_EVENTS, dwCount) == 8);
static_assert(offsetof(SYSTEM_EVENTS, szSystem) == 12);

// A database card command text saved by the trigger set-up.
struct SavedDbCard {
  char szText[6];
  uint16_t wCard;
};

// The run state of one watch (2072 bytes).
struct TIMETORUN {
  void* hLoadedMap;                 // 0
  CARDINFO* pCardInfo;              // 8: inputs first
  THREADPARAM* pArrivalHead;        // 16
  THREADPARAM* pArrivalTail;        // 24
  THREADPARAM* pNameHead;           // 32
  THREADPARAM* pNameTail;           // 40
  CardDisplayPair* pCardDisplay;    // 48: one pair per card
  char* pszAuditDisplay;            // 56
  char* pszTraceDisplay;            // 64
  char* pszWorkDisplay;             // 72
  void* hMapObject;                 // 80: also the watch's trigger handle
  EXEOPTS exeOpts;                  // 88
  SavedDbCard* pDbCards;            // 1312
  uint16_t wDbCards;                // 1320
  pthread_mutex_t pendingLock;      // 1328
  uint32_t dwPending;               // 1368
  uint64_t qwDispatcherThread;      // 1376: entry 0 only
  uint32_t bDispatcherSuspended;    // 1384: entry 0 only
  int64_t tNext;                    // 1392: 0 none, 0x7ffffffe never
  uint32_t dwRunNumber;             // 1400
  uint32_t dwStartDelay;            // 1404
  uint32_t dwInputExpiry;           // 1408: seconds
  uint32_t bTimeArmed;              // 1412
  uint32_t bOneAtATime;             // 1416
  uint32_t bRunActive;              // 1420
  uint32_t bPausedHigh;             // 1424
  uint32_t bArrivalOrder;           // 1428
  uint16_t wCards;                  // 1432
  uint16_t wTimeMode;               // 1434: 0 triggers, 1 triggers with all-or-none, 2 time only
  pthread_mutex_t runLock;          // 1440
  uint32_t dwLiveRuns;              // 1480
  uint16_t wWildCard;               // 1484: 65535 none, 65534 several
  uint16_t wWildOffset;             // 1486
  uint16_t wWildLastPos;            // 1488
  uint16_t wWildNameLen;            // 1490
  uint16_t wOnlyOnce;               // 1492: 0 not, 1 armed, 2 fired
  PNAME szSystem;                   // 1494
  PFILE szSystemFile;               // 1528
  AdapterTraceSetting trace;        // 1792
  uint8_t bReserved2060[12];        // 2060
};
static_assert(sizeof(pthread_mutex_t) == 40);
static_assert(sizeof(TIMETORUN) == 2072);
static_assert(offsetof(TIMETORUN, exeOpts) == 88);
static_assert(offsetof(TIMETORUN, pendingLock) == 1328);
static_assert(offsetof(TIMETORUN, tNext) == 1392);
static_assert(offsetof(TIMETORUN, runLock) == 1440);
static_assert(offsetof(TIMETORUN, szSystemFile) == 1528);
static_assert(offsetof(TIMETORUN, trace) == 1792);

extern "C" {
extern SYSTEM_EVENTS se;
extern TIMETORUN ttr[MAX_WATCHES];
// Guards every watch's adapter-trace setting (ttr[w].trace): the control
// service replaces it while runs copy it.
extern pthread_mutex_t gmtAdapterTrace;
}

#endif

// The launcher's records of one run of a watch, shared by the launcher and
// the map-run driver: THREADPARAM (the run parameter, 680 bytes) with one
// THREADIO per card (2104 bytes), the run's JournalRecord, the watch's
// AdapterTraceSetting, and the records exchanged with the resource manager
// for trigger arrivals (TriggerCallbackTable, MonitorCallbackTable,
// TriggerComboList).
#ifndef VESP_THREADPARAM_H
#define VESP_THREADPARAM_H

#include <cstddef>
#include <cstdint>

#include "deferredcleanup.h"
#include "maprun.h"

struct FunctionFailureRecord;

// The launcher's numbered message log function (QZLogMsg).
typedef int (*LogMsgFn)(uint32_t dwMessageId, const char* pszText, uint32_t dwInstance,
                        const char* pszSource, uint32_t dwLine);

// Adapter trace modes (AdapterTraceSetting bMode).
constexpr uint8_t ADAPTER_TRACE_OWN = 1;   // the adapters' own trace options apply
constexpr uint8_t ADAPTER_TRACE_OFF = 2;
constexpr uint8_t ADAPTER_TRACE_FILE = 3;  // trace into the file named by szText
// AdapterTraceSetting bFlag: the trace file is never emptied at a run's start.
constexpr uint8_t ADAPTER_TRACE_KEEP = 2;

// A watch's adapter-trace setting (268 bytes).
struct AdapterTraceSetting {
  uint32_t dwWatch;   // 0
  uint8_t bMode;      // 4: ADAPTER_TRACE_...
  uint8_t bFlag;      // 5
  char szText[262];   // 6: trace file path; empty the map's default; may hold one '*'
};
static_assert(sizeof(AdapterTraceSetting) == 268);
static_assert(offsetof(AdapterTraceSetting, bMode) == 4);
static_assert(offsetof(AdapterTraceSetting, bFlag) == 5);
static_assert(offsetof(AdapterTraceSetting, szText) == 6);

// One journaled input of a run (24 bytes).
struct JournalInput {
  char* pszPath;       // 0: the card's command text
  uint32_t dwSize;     // 8: size when the run starts
  uint32_t dwReserved; // 12
  int64_t tModified;   // 16
};
static_assert(sizeof(JournalInput) == 24);
static_assert(offsetof(JournalInput, dwSize) == 8);
static_assert(offsetof(JournalInput, tModified) == 16);

// Journal output states reported by the driver.
constexpr uint16_t JOURNAL_BEFORE_COMMIT = 5;
constexpr uint16_t JOURNAL_AFTER_COMMIT = 6;

// One journaled output of a run (24 bytes).
struct JournalOutput {
  char* pszPath;       // 0: the target (the audit file path for the audit entry)
  char* pszShadow;     // 8: the shadow file name
  uint16_t wStatus;    // 16: 0 announced, then the last state reported
  uint16_t wAction;    // 18: CardRunState action; 0 for the audit entry
  uint32_t dwReserved; // 20
};
static_assert(sizeof(JournalOutput) == 24);
static_assert(offsetof(JournalOutput, pszShadow) == 8);
static_assert(offsetof(JournalOutput, wStatus) == 16);
static_assert(offsetof(JournalOutput, wAction) == 18);

// The run's file-journal state (32 bytes); the file adapter receives its address.
struct JournalRecord {
  uint32_t dwReserved0;     // 0
  uint16_t wInputs;         // 4
  uint16_t wOutputs;        // 6: the audit log included
  JournalInput* pInputs;    // 8
  JournalOutput* pOutputs;  // 16
  uint32_t bActive;         // 24: 1 while the run is announced
  uint32_t dwReserved28;    // 28
};
static_assert(sizeof(JournalRecord) == 32);
static_assert(offsetof(JournalRecord, wInputs) == 4);
static_assert(offsetof(JournalRecord, wOutputs) == 6);
static_assert(offsetof(JournalRecord, pInputs) == 8);
static_assert(offsetof(JournalRecord, pOutputs) == 16);
static_assert(offsetof(JournalRecord, bActive) == 24);

// One card of a launcher run (2104 bytes).
struct THREADIO {
  char szName[2050];        // 0: at most 2049 characters
  uint8_t bReserved2050[6];
  uint64_t qwPendingId;     // 2056: from RMAddPendingEntry
  uint32_t dwMatchLen;      // 2064
  uint32_t bArrived;        // 2068
  uint32_t bRegistered;     // 2072
  uint16_t wAdapterType;    // 2076: 0 file, 5 database, above 99 named
  uint8_t bReserved2078[2];
  char* pszWildText;        // 2080: heap text the card's wildcard matched, or null
  uint32_t dwWildTextLen;   // 2088
  uint8_t bReserved2092[12];
};
static_assert(sizeof(THREADIO) == 2104);
static_assert(offsetof(THREADIO, qwPendingId) == 2056);
static_assert(offsetof(THREADIO, dwMatchLen) == 2064);
static_assert(offsetof(THREADIO, bArrived) == 2068);
static_assert(offsetof(THREADIO, bRegistered) == 2072);
static_assert(offsetof(THREADIO, wAdapterType) == 2076);
static_assert(offsetof(THREADIO, pszWildText) == 2080);
static_assert(offsetof(THREADIO, dwWildTextLen) == 2088);

constexpr uint16_t WILDCARD_NONE = 65535;
constexpr uint16_t WILDCARD_SEVERAL = 65534;

// One run of a watch, from its first trigger to the end of its map run
// (680 bytes).
struct THREADPARAM {
  THREADPARAM* pNameNext;        // 0: toward the tail
  THREADPARAM* pNamePrev;        // 8
  THREADPARAM* pArrivalNext;     // 16
  THREADPARAM* pArrivalPrev;     // 24
  JournalRecord journal;         // 32
  MAPSTORUN* pSubMapRun;         // 64: RUN sub-map in progress; always null
  THREADIO* pIO;                 // 72: inputs first, then outputs
  uint64_t qwReserved80;         // 80
  FunctionFailureRecord* pFunctionFailure;  // 88
  void* hpt;                     // 96: engine table handle
  int64_t tEarliest;             // 104: earliest dispatch time
  int64_t tQueued;               // 112
  int64_t tStart;                // 120
  uint32_t dwReserved128;        // 128
  uint32_t dwRunningSlot;        // 132: slot in the running-map table
  uint64_t qwThreadId;           // 136: the worker thread
  uint32_t dwWatch;              // 144: indexes the watch tables
  uint32_t dwInstance;           // 148
  uint32_t dwGlobalRun;          // 152
  uint32_t dwWatchRun;           // 156
  uint32_t dwStartTick;          // 160
  uint32_t dwEndTick;            // 164
  uint32_t dwWarningMask;        // 168
  uint32_t dwReserved172;        // 172
  uint64_t qwRunEntry;           // 176: from RMAddRunEntry; all ones a failure
  uint32_t bReady;               // 184
  uint32_t bQueued;              // 188
  uint32_t bCardsAllocated;      // 192
  uint32_t dwReserved196;        // 196
  uint32_t bHold;                // 200
  uint16_t wReturnCode;          // 204
  uint16_t wPriority;            // 206: goes with run entries to the resource manager
  uint32_t bExpired;             // 208
  uint32_t bHeapEntry;           // 212
  uint16_t wInputs;              // 216
  uint16_t wOutputs;             // 218
  uint16_t wWildCard;            // 220: WILDCARD_NONE none
  uint16_t wWildOffset;          // 222
  uint16_t wWildLastPos;         // 224
  uint16_t wWildNameLen;         // 226
  uint32_t dwReserved228;        // 228
  MAPSTORUN* pMapRun;            // 232: null until the worker has built it
  char* pszMapPath;              // 240
  char* pszSystemFile;           // 248: may be null
  MapOptionBlock opts;           // 256: preload option block of the watch
  DeferredCleanupList cleanup;   // 336
  AdapterTraceSetting trace;     // 360
  uint32_t dwReserved628;        // 628
  MapRunList* pRunList;          // 632
  // Written by the RUN map function for its child run.
  LogMsgFn lpfnLogMsg;           // 640
  void* hrm;                     // 648: resource-manager handle
  // The file whose access grant the run waits or last waited for; never cleared.
  char* pszWaitFile;             // 656
  uint8_t bReserved664[16];      // 664
};
static_assert(sizeof(THREADPARAM) == 680);
static_assert(offsetof(THREADPARAM, journal) == 32);
static_assert(offsetof(THREADPARAM, pIO) == 72);
static_assert(offsetof(THREADPARAM, pFunctionFailure) == 88);
static_assert(offsetof(THREADPARAM, qwThreadId) == 136);
static_assert(offsetof(THREADPARAM, dwWatch) == 144);
static_assert(offsetof(THREADPARAM, qwRunEntry) == 176);
static_assert(offsetof(THREADPARAM, wReturnCode) == 204);
static_assert(offsetof(THREADPARAM, wWildCard) == 220);
static_assert(offsetof(THREADPARAM, pMapRun) == 232);
static_assert(offsetof(THREADPARAM, opts) == 256);
static_assert(offsetof(THREADPARAM, cleanup) == 336);
static_assert(offsetof(THREADPARAM, trace) == 360);
static_assert(offsetof(THREADPARAM, pRunList) == 632);
static_assert(offsetof(THREADPARAM, lpfnLogMsg) == 640);
static_assert(offsetof(THREADPARAM, pszWaitFile) == 656);

// One arrival reported by the resource manager (56 bytes).
struct TriggerCombo {
  uint8_t bReserved0[8];
  char* pszSource;          // 8: up to 2049 characters
  uint8_t bReserved16[16];
  char* pszMatch;           // 32: text the wildcard matched, or null
  uint32_t dwMatchLen;      // 40
  uint16_t wWatch;          // 44
  uint16_t wCard;           // 46: input card index
  uint8_t bReserved48[8];
};
static_assert(sizeof(TriggerCombo) == 56);
static_assert(offsetof(TriggerCombo, pszSource) == 8);
static_assert(offsetof(TriggerCombo, pszMatch) == 32);
static_assert(offsetof(TriggerCombo, dwMatchLen) == 40);
static_assert(offsetof(TriggerCombo, wWatch) == 44);
static_assert(offsetof(TriggerCombo, wCard) == 46);

// The argument of a trigger callback.
struct TriggerComboList {
  uint32_t dwReserved0;
  uint32_t dwCount;         // 4
  uint8_t bReserved8[8];
  TriggerCombo* pCombos;    // 16
};
static_assert(sizeof(TriggerComboList) == 24);
static_assert(offsetof(TriggerComboList, dwCount) == 4);
static_assert(offsetof(TriggerComboList, pCombos) == 16);

typedef void (*TriggerCallbackFn)(TriggerComboList* pList);
typedef int (*ThresholdCallbackFn)(uint16_t wType, uint32_t dwValue);
typedef int (*DetailsCallbackFn)(void* pBuffer, uint16_t wUnused, uint32_t dwLength);
typedef int (*MapStatusCallbackFn)(void* pArg1, void* pArg2, void* pArg3);

// The callbacks handed to the resource manager (40 bytes).
struct TriggerCallbackTable {
  uint32_t dwSize;                        // 0: 40
  uint32_t dwReserved;                    // 4
  TriggerCallbackFn lpfnTrigger;          // 8
  ThresholdCallbackFn lpfnThreshold;      // 16
  DetailsCallbackFn lpfnDetails;          // 24
  MapStatusCallbackFn lpfnMapStatus;      // 32
};
static_assert(sizeof(TriggerCallbackTable) == 40);
static_assert(offsetof(TriggerCallbackTable, lpfnTrigger) == 8);
static_assert(offsetof(TriggerCallbackTable, lpfnThreshold) == 16);
static_assert(offsetof(TriggerCallbackTable, lpfnDetails) == 24);
static_assert(offsetof(TriggerCallbackTable, lpfnMapStatus) == 32);

// The monitor's callbacks handed to the resource manager (24 bytes).
struct MonitorCallbackTable {
  uint32_t dwSize;                        // 0: 24
  uint32_t dwReserved;                    // 4
  ThresholdCallbackFn lpfnThreshold;      // 8
  DetailsCallbackFn lpfnDetails;          // 16
};
static_assert(sizeof(MonitorCallbackTable) == 24);
static_assert(offsetof(MonitorCallbackTable, lpfnThreshold) == 8);
static_assert(offsetof(MonitorCallbackTable, lpfnDetails) == 16);

#endif

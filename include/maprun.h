// Records of a map run passed between the launcher, the map-run driver and
// the engine: MAPSTORUN (one map of a run), MapRunList (one command line),
// MapOptionBlock (the engine's option block), EchoEntry, RunParmBlock (the
// 808-byte block of the RUN entry and of every exit and adapter call),
// RunParmExtension and ProfileRecord; with the run state codes, the card
// override mask bits and the WarningMask layout.
#ifndef VESP_MAPRUN_H
#define VESP_MAPRUN_H

#include <cstddef>
#include <cstdint>

#include "cardinfo.h"
#include "deferredcleanup.h"

struct THREADPARAM;
struct CardRunState;
struct MapSet;
struct EngineIoContext;
struct EngineStatusRecord;
struct ValidationPool;
struct MapRunList;
struct RunParmExtension;

// Status procedure of a run (the engine's status callback): 0 stops the map.
typedef int (*RunStatusProc)(void* hMap, char* pszText, EngineStatusRecord* pStatus);

// Run-map cache functions handed down to RUN children.
typedef void* (*RunMapLookupFn)(const char* pszMapPath, uint16_t* pwCardCount, struct EXEOPTS* pExeOpts,
                                CARDINFO** ppCardInfo, uint32_t* pdwIndex, uint16_t* pwError);
typedef int (*RunMapReleaseFn)(uint32_t dwIndex);

// ---------------------------------------------------------------------------
// Run state codes (MAPSTORUN dwRunState).
constexpr uint32_t RUNSTATE_INPUT_ADAPTER = 1;   // an input card is read through an adapter
constexpr uint32_t RUNSTATE_INPUT_SIDE = 2;      // input side of a burst
constexpr uint32_t RUNSTATE_OUTPUT_ADAPTER = 3;  // an output card is written through an adapter
constexpr uint32_t RUNSTATE_OUTPUT_SIDE = 4;     // output side of a burst
constexpr uint32_t RUNSTATE_RUN_FUNCTION = 5;    // a RUN map function runs
constexpr uint32_t RUNSTATE_GET_FUNCTION = 6;    // GET, DDE, DBQUERY, DBLOOKUP or validation
constexpr uint32_t RUNSTATE_PUT_FUNCTION = 7;    // EXIT or PUT

// Card override mask bits (CARDINFO wOverrideMask): which sub-options an
// override record carries.
constexpr uint16_t OVR_ROLLBACK = 1;    // B
constexpr uint16_t OVR_DELETE = 2;      // X
constexpr uint16_t OVR_RETRY = 4;       // R
constexpr uint16_t OVR_BURST = 8;       // U
constexpr uint16_t OVR_SCOPE = 16;      // P
constexpr uint16_t OVR_FETCH = 32;      // F
constexpr uint16_t OVR_WARNINGS = 64;   // A
constexpr uint16_t OVR_BACKUP = 128;    // K
constexpr uint16_t OVR_SETTING = 256;   // E

// WarningMask: warning number b (0 to 7) is the b-th of these codes; bit b
// makes it fatal, bit b+16 makes it ignored.
constexpr uint16_t kWarningCodes[8] = {14, 18, 21, 26, 27, 28, 29, 34};
constexpr uint32_t WarningFatalBit(unsigned b) { return 1u << b; }
constexpr uint32_t WarningIgnoredBit(unsigned b) { return 1u << (b + 16); }
// Warning number of a map return code, or -1 when the code is no warning.
constexpr int WarningNumber(uint32_t code) {
  for (int b = 0; b < 8; ++b)
    if (kWarningCodes[b] == code) return b;
  return -1;
}

// RunParmBlock bFlags bits of a RUN call.
constexpr uint8_t RUNFLAG_FROM_MAP = 1;   // called by a running map's RUN function
constexpr uint8_t RUNFLAG_LAUNCHER = 2;   // the extension carries the launcher's context
constexpr uint8_t RUNFLAG_MAP_SET = 8;    // the extension's map set is to be used

// RunParmBlock wAction bits of a card adapter call.
constexpr uint16_t PARM_ACTION_KEEP = 1;
constexpr uint16_t PARM_ACTION_DELETE = 2;
constexpr uint16_t PARM_ACTION_DELETE_EMPTY = 4;
constexpr uint16_t PARM_ACTION_APPEND = 8;

// Results kept in RunParmBlock nReturn and IoHandle results.
constexpr int32_t RESULT_NOT_FOUND = -99999;
constexpr int32_t RESULT_RENAME_FAILED = -99998;
constexpr int32_t RESULT_OPEN_FAILED = -99996;
constexpr int32_t RESULT_NO_MEMORY = -99995;

// MapRunList bFlags bits.
constexpr uint8_t LISTFLAG_RUN_FROM_MAP = 1;
constexpr uint8_t LISTFLAG_LAUNCHER = 2;

constexpr uint32_t RUNPARMBLOCK_SIZE = 808;
constexpr uint16_t JOURNAL_SLOT_NONE = 65535;

// ---------------------------------------------------------------------------
// Profiling settings of a profiled run (24 bytes, read by the engine).
struct ProfileRecord {
  uint16_t wFon;       // 0: "FON="
  uint16_t wTon;       // 2: "TON="
  uint16_t wFval;      // 4: "FVAL="
  uint16_t wTval;      // 6: "TVAL="
  uint16_t wFson;      // 8: "FSON="
  uint16_t wTson;      // 10: "TSON="
  uint32_t dwDlm;      // 12: "DLM="
  char* pszOutFile;    // 16: "OUT="
};
static_assert(sizeof(ProfileRecord) == 24);
static_assert(offsetof(ProfileRecord, wTon) == 2);
static_assert(offsetof(ProfileRecord, wFval) == 4);
static_assert(offsetof(ProfileRecord, wTval) == 6);
static_assert(offsetof(ProfileRecord, wFson) == 8);
static_assert(offsetof(ProfileRecord, wTson) == 10);
static_assert(offsetof(ProfileRecord, dwDlm) == 12);
static_assert(offsetof(ProfileRecord, pszOutFile) == 16);

// The engine's option block of one map (80 bytes).
struct MapOptionBlock {
  CARDINFO* pCardInfo;           // 0
  char* pszWorkPrefix;           // 8: null when work files are held in memory
  char* pszTraceFile;            // 16
  char* pszHfnFile;              // 24
  uint32_t dwTraceFirst;         // 32
  uint32_t dwTraceLast;          // 36
  uint32_t dwPageSize;           // 40: bytes
  uint32_t dwCardCount;          // 44
  int32_t hAudit;                // 48: -1 none
  uint16_t wPageCount;           // 52
  uint16_t wTraceInput;          // 54: 0 all
  uint16_t wTraceOutput;         // 56: 0 all
  uint16_t wValidateFirstError;  // 58
  uint16_t wCentury;             // 60: four-digit year, 0 off
  uint8_t bTraceBits;            // 62: 1 inputs, 2 outputs, 4 summary
  uint8_t bValidationIgnore;     // 63: 1 restrictions, 2 size, 4 presentation, 8 the fourth kind
  uint8_t bSizeAudit;            // 64
  uint8_t bReserved65[7];        // 65
  ProfileRecord* pProfile;       // 72
};
static_assert(sizeof(MapOptionBlock) == 80);
static_assert(offsetof(MapOptionBlock, pszWorkPrefix) == 8);
static_assert(offsetof(MapOptionBlock, pszTraceFile) == 16);
static_assert(offsetof(MapOptionBlock, pszHfnFile) == 24);
static_assert(offsetof(MapOptionBlock, dwTraceFirst) == 32);
static_assert(offsetof(MapOptionBlock, dwTraceLast) == 36);
static_assert(offsetof(MapOptionBlock, dwPageSize) == 40);
static_assert(offsetof(MapOptionBlock, dwCardCount) == 44);
static_assert(offsetof(MapOptionBlock, hAudit) == 48);
static_assert(offsetof(MapOptionBlock, wPageCount) == 52);
static_assert(offsetof(MapOptionBlock, wTraceInput) == 54);
static_assert(offsetof(MapOptionBlock, wTraceOutput) == 56);
static_assert(offsetof(MapOptionBlock, wValidateFirstError) == 58);
static_assert(offsetof(MapOptionBlock, wCentury) == 60);
static_assert(offsetof(MapOptionBlock, bTraceBits) == 62);
static_assert(offsetof(MapOptionBlock, bValidationIgnore) == 63);
static_assert(offsetof(MapOptionBlock, bSizeAudit) == 64);
static_assert(offsetof(MapOptionBlock, bReserved65) == 65);
static_assert(offsetof(MapOptionBlock, pProfile) == 72);

// Echo data of one echo card of a map (40 bytes).
struct EchoEntry {
  void* pData;         // the data; in the by-address form a pointer-sized number
  uint32_t dwSize;
  uint32_t bInput;     // 1 input echo card, 0 output
  uint32_t bDelete;    // the delete sub-option: the data is not returned
  uint32_t bNotOwned;  // the data belongs to the caller
  uint32_t dwReserved;
  uint32_t bSizeGiven;  // the returned piece is preceded by its size
  uint32_t bByAddress;
  uint16_t wCard;      // within its direction, from 1
  uint16_t wReserved;
};
static_assert(sizeof(EchoEntry) == 40);

// The parameter block of the RUN entry and of every exit, adapter, validator
// and file-adapter call (808 bytes); zeroed before it is filled.
struct RunParmBlock {
  uint32_t dwSize;          // 0: always 808
  uint32_t dwInputLen;      // 4
  uint32_t dwOutputLen;     // 8: set by the callee
  uint32_t dwInstance;      // 12
  void* pContext;           // 16: RUN: RunParmExtension; adapters: adapter context; validators: their record; file adapter: settings
  char* pszCommand;         // 24: adapter command text
  void* pInput;             // 32: input data, command text or database information
  void* pOutput;            // 40: output data, made by the callee, released by the taker with free
  uint32_t nRetryCount;     // 48
  uint32_t nRetryInterval;  // 52
  uint32_t bRollback;       // 56: map-function calls: 1
  uint32_t bKeepOpen;       // 60: set by the callee: a commit or rollback is owed
  int32_t nReturn;          // 64: MapReturnCode for RUN, else the callee's code
  char szMessage[99];       // 68
  uint8_t bFlags;           // 167: RUNFLAG_...; 0 after every adapter call
  char szResultFile[264];   // 168: GET or input card: file holding the result
  void* pMapObject;         // 432: adapter types 32 and 190 to 200
  void* pNull;              // 440: null
  uint8_t bReserved448[8];  // 448
  void* pData1;             // 456: RUN: DeferredCleanupList in force; adapters: first adapter word
  void* pData2;             // 464: RUN: engine table handle; adapters: second adapter word
  uint8_t bReserved472[8];  // 472
  RunStatusProc lpfnStatus;         // 480
  EngineStatusRecord* pStatus;      // 488: the process's ms
  uint8_t bReserved496[8];  // 496
  char* pszMapPath;         // 504: adapter calls: the map path; journal set-up: the journal directory
  uint16_t wNumber;         // 512: card index within its direction from 0; journal calls: slot
  uint16_t wAction;         // 514: PARM_ACTION_... bits
  uint16_t wScope;          // 516: scope; map functions: 2 with burst cards else 1; journal: operation
  uint16_t wReserved518;    // 518
  uint32_t dwFetchUnit;     // 520: map functions: 1 DBLOOKUP, 2 DBQUERY; deferred commits: 2
  uint32_t bBurst;          // 524
  uint32_t bFunction;       // 528: map-function calls and deferred commits
  uint32_t bRead;           // 532: data is read
  uint32_t dwAdapterWord;   // 536: set by a card adapter, kept with the handle
  uint8_t bReserved540[268];  // 540
};
static_assert(sizeof(RunParmBlock) == 808);
static_assert(offsetof(RunParmBlock, dwInputLen) == 4);
static_assert(offsetof(RunParmBlock, dwOutputLen) == 8);
static_assert(offsetof(RunParmBlock, dwInstance) == 12);
static_assert(offsetof(RunParmBlock, pContext) == 16);
static_assert(offsetof(RunParmBlock, pszCommand) == 24);
static_assert(offsetof(RunParmBlock, pInput) == 32);
static_assert(offsetof(RunParmBlock, pOutput) == 40);
static_assert(offsetof(RunParmBlock, nRetryCount) == 48);
static_assert(offsetof(RunParmBlock, nRetryInterval) == 52);
static_assert(offsetof(RunParmBlock, bRollback) == 56);
static_assert(offsetof(RunParmBlock, bKeepOpen) == 60);
static_assert(offsetof(RunParmBlock, nReturn) == 64);
static_assert(offsetof(RunParmBlock, szMessage) == 68);
static_assert(offsetof(RunParmBlock, bFlags) == 167);
static_assert(offsetof(RunParmBlock, szResultFile) == 168);
static_assert(offsetof(RunParmBlock, pMapObject) == 432);
static_assert(offsetof(RunParmBlock, pNull) == 440);
static_assert(offsetof(RunParmBlock, pData1) == 456);
static_assert(offsetof(RunParmBlock, pData2) == 464);
static_assert(offsetof(RunParmBlock, lpfnStatus) == 480);
static_assert(offsetof(RunParmBlock, pStatus) == 488);
static_assert(offsetof(RunParmBlock, pszMapPath) == 504);
static_assert(offsetof(RunParmBlock, wNumber) == 512);
static_assert(offsetof(RunParmBlock, wAction) == 514);
static_assert(offsetof(RunParmBlock, wScope) == 516);
static_assert(offsetof(RunParmBlock, dwFetchUnit) == 520);
static_assert(offsetof(RunParmBlock, bBurst) == 524);
static_assert(offsetof(RunParmBlock, bFunction) == 528);
static_assert(offsetof(RunParmBlock, bRead) == 532);
static_assert(offsetof(RunParmBlock, dwAdapterWord) == 536);

// What a RUN call carries beside its command (168 bytes); also the handle of
// a RUN instance and of a loaded map set. Zeroed before use.
struct RunParmExtension {
  MapSet* pMapSet;                  // 0: with RUN flag 8
  THREADPARAM* pThreadParam;        // 8: with RUN flag 2
  uint32_t bInteractive;            // 16
  uint32_t dwReserved20;            // 20
  void* hAliasTable;                // 24
  char* pszSystemFile;              // 32
  RunMapLookupFn lpfnCacheLookup;   // 40
  RunMapReleaseFn lpfnCacheRelease; // 48
  EngineIoContext* pParentContext;  // 56
  ValidationPool* pValidationPool;  // 64
  char* pszRunProp;                 // 72: map property 168 of the calling map
  uint32_t dwRunPropNum;            // 80: map property 169 of the calling map
  uint8_t bReserved84[84];          // 84
};
static_assert(sizeof(RunParmExtension) == 168);
static_assert(offsetof(RunParmExtension, pThreadParam) == 8);
static_assert(offsetof(RunParmExtension, bInteractive) == 16);
static_assert(offsetof(RunParmExtension, hAliasTable) == 24);
static_assert(offsetof(RunParmExtension, pszSystemFile) == 32);
static_assert(offsetof(RunParmExtension, lpfnCacheLookup) == 40);
static_assert(offsetof(RunParmExtension, lpfnCacheRelease) == 48);
static_assert(offsetof(RunParmExtension, pParentContext) == 56);
static_assert(offsetof(RunParmExtension, pValidationPool) == 64);
static_assert(offsetof(RunParmExtension, pszRunProp) == 72);
static_assert(offsetof(RunParmExtension, dwRunPropNum) == 80);

// One map of a run (8184 bytes); the last 80 bytes are its option block.
struct MAPSTORUN {
  MapRunList* pRunList;           // 0
  THREADPARAM* pThreadParam;      // 8: the launcher run; null outside the launcher
  CARDINFO* pOverrides;           // 16: card overrides from the command line
  EchoEntry* pEcho;               // 24
  CardRunState* pCardState;       // 32: one per card
  uint32_t* pdwPending;           // 40: one word per card, for the run entry
  MapSet* pSubMaps;               // 48: RUN sub-maps
  char* pszEchoArgs;              // 56: the normalised option text
  uint8_t* pbMemAudit;            // 64: audit log held in memory
  char* pszAuditShadow;           // 72
  char* pszAuditPathText;         // 80: launcher runs: display texts
  char* pszTracePathText;         // 88
  char* pszWorkDirText;           // 96
  void* hMapObject;               // 104: the engine's map object
  uint32_t dwLastProgress;        // 112
  int32_t nLastDirection;         // 116: 1 input, 0 output, -1 at map start
  char* pszFailText;              // 120
  uint32_t dwFailTextLen;         // 128
  EXEOPTS exeOpts;                // 132
  uint32_t dwInstance;            // 1356
  uint32_t dwBurstLogTick;        // 1360
  uint32_t dwMemAuditLen;         // 1364
  uint32_t dwStartTick;           // 1368
  uint32_t dwEndTick;             // 1372
  uint32_t dwWarningMask;         // 1376
  uint32_t dwReserved1380;        // 1380
  int64_t tStartTime;             // 1384
  int64_t tEndTime;               // 1392
  uint32_t nOverrides;            // 1400
  uint32_t nNextEcho;             // 1404
  uint32_t nEchoCount;            // 1408
  uint32_t nInputCards;           // 1412
  uint32_t nCardsOpened;          // 1416
  uint32_t nEchoArgsCap;          // 1420
  uint32_t nRetryCount;           // 1424
  uint32_t nRetryInterval;        // 1428
  uint32_t dwUniqueNum;           // 1432
  uint32_t bStartedByRun;         // 1436
  uint32_t bDeleteWork;           // 1440
  uint32_t bUniqueWork;           // 1444
  uint32_t bWorkInMemory;         // 1448
  uint32_t nExecSummaryLevel;     // 1452
  uint32_t dwDataAuditLevel;      // 1456: bit 16 size validation
  uint32_t nMapSettingsLevel;     // 1460
  uint32_t nDataSettingsLevel;    // 1464
  uint32_t bBurstCard;            // 1468
  uint32_t dwRunState;            // 1472: RUNSTATE_...
  uint32_t nCardsFinished;        // 1476
  char szCardName[33];            // 1480: at most 32 characters
  uint8_t bReserved1513[3];       // 1513
  uint32_t nBurstLogLevel;        // 1516
  uint32_t dwBurstStartPos;       // 1520
  uint32_t dwBurstHeaderEnd;      // 1524
  uint32_t bConditionalAudit;     // 1528
  uint32_t bAuditWritten;         // 1532
  uint32_t bAppendAudit;          // 1536
  uint32_t bUniqueAudit;          // 1540
  uint32_t bAuditInMemory;        // 1544
  uint32_t bSizedMemAudit;        // 1548
  uint32_t bTraceGiven;           // 1552
  uint32_t bPagingGiven;          // 1556
  uint32_t bReturnsEcho;          // 1560
  uint32_t dwCleanup;             // 1564: reported by the abort report
  int32_t hAudit;                 // 1568: -1 when not open
  uint16_t wExitCall;             // 1572: ExitCallKind in progress
  uint16_t wReturnCode;           // 1574: MapReturnCode
  uint16_t wSubMapCount;          // 1576
  uint16_t wAuditJournalSlot;     // 1578: 65535 none
  uint32_t bKeepMapObject;        // 1580
  char szMapPath[260];            // 1584
  char szWorkPrefix[260];         // 1844
  char szMapDir[260];             // 2104
  char szTraceFile[260];          // 2364
  char szAuditFile[260];          // 2624
  char szMapName[40];             // 2884
  char szHfnFile[260];            // 2924
  char szRunProp[20];             // 3184: property 168, at most 19 characters
  uint32_t dwRunPropNum;          // 3204: property 169
  char szWork1[2100];             // 3208
  char szWork2[2500];             // 5308
  uint8_t bReserved7808[296];     // 7808
  MapOptionBlock opts;            // 8104
};
static_assert(sizeof(MAPSTORUN) == 8184);
static_assert(offsetof(MAPSTORUN, exeOpts) == 132);
static_assert(offsetof(MAPSTORUN, tStartTime) == 1384);
static_assert(offsetof(MAPSTORUN, szCardName) == 1480);
static_assert(offsetof(MAPSTORUN, hAudit) == 1568);
static_assert(offsetof(MAPSTORUN, szMapPath) == 1584);
static_assert(offsetof(MAPSTORUN, szWork2) == 5308);
static_assert(offsetof(MAPSTORUN, opts) == 8184 - 80);

// One command line being run (592 bytes).
struct MapRunList {
  MAPSTORUN* pMaps;                  // 0
  THREADPARAM* pThreadParam;         // 8: RUN inside the launcher: the parent run
  EngineIoContext* pParentContext;   // 16: RUN child: the calling map's context
  char* pszCommandFile;              // 24: contents of the "@" file
  void* hAliasTable;                 // 32
  char* pszSystemFile;               // 40
  DeferredCleanupList* pCleanup;     // 48: the list in force
  uint32_t bRunChild;                // 56
  uint32_t dwReserved60;             // 60
  EngineStatusRecord* pStatusRecord; // 64: set by the in-process interface
  DeferredCleanupList localCleanup;  // 72
  uint8_t* pbReturn;                 // 96
  MapSet* pPreloaded;                // 104
  uint32_t dwReturnLen;              // 112
  uint32_t dwInstance;               // 116
  const char* pszCommandEnd;         // 120: end of the command text when known, else null
  uint32_t dwRunEntry;               // 128
  uint32_t bRMMode;                  // 132
  uint32_t bAbort;                   // 136
  uint32_t dwReserved140;            // 140
  void* hpt;                         // 144: engine table handle in force
  uint16_t wStatus;                  // 152: parse status
  uint16_t wMapCount;                // 154
  char szCommandFile[266];           // 156: at most 265 characters
  uint8_t bReserved422[2];           // 422
  RunParmExtension* pExtension;      // 424
  uint8_t bFlags;                    // 432: LISTFLAG_...
  uint8_t bReserved433[7];           // 433
  char* pszRunProp;                  // 440
  uint32_t dwRunPropNum;             // 448
  uint8_t bReserved452[140];         // 452
};
static_assert(sizeof(MapRunList) == 592);
static_assert(offsetof(MapRunList, localCleanup) == 72);
static_assert(offsetof(MapRunList, wStatus) == 152);
static_assert(offsetof(MapRunList, szCommandFile) == 156);
static_assert(offsetof(MapRunList, pExtension) == 424);
static_assert(offsetof(MapRunList, dwRunPropNum) == 448);

#endif

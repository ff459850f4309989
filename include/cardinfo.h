// The engine's per-map and per-card records as the system reads and writes
// them: EXEOPTS (execution options of one map), CARDINFO (one card, packed)
// and the ERRORSTATINFO bytes inside it. Their layout is fixed by the engine;
// unlisted bytes belong to the engine and are only copied.
#ifndef VESP_CARDINFO_H
#define VESP_CARDINFO_H

#include <cstddef>
#include <cstdint>

// Adapter types of a card (CARDINFO wAdapterType); above 99 a named adapter.
constexpr uint16_t ADAPTER_FILE = 0;
constexpr uint16_t ADAPTER_ECHO = 4;
constexpr uint16_t ADAPTER_DATABASE = 5;
constexpr uint16_t ADAPTER_APPLICATION = 6;
constexpr uint16_t ADAPTER_NAMED_FIRST = 100;

// CARDINFO bFlags bits.
constexpr uint8_t CARD_FLAG_INPUT = 1;
constexpr uint8_t CARD_FLAG_REUSE_WORK = 2;
constexpr uint8_t CARD_FLAG_APPEND = 4;
constexpr uint8_t CARD_FLAG_SHADOW_INPUT = 16;

// CARDINFO wAction coding (CardRunState has its own; convert only through
// the table in cardrunstate.h).
constexpr uint16_t CARDINFO_ACTION_KEEP = 1;
constexpr uint16_t CARDINFO_ACTION_DELETE = 2;
constexpr uint16_t CARDINFO_ACTION_DELETE_EMPTY = 4;
constexpr uint16_t CARDINFO_ACTION_APPEND = 8;

// Transaction scope (CARDINFO wScope, CardRunState wScope).
constexpr uint16_t SCOPE_MAP = 1;
constexpr uint16_t SCOPE_BURST = 2;
constexpr uint16_t SCOPE_CARD = 4;

// Card number of a map function's temporary card.
constexpr uint16_t CARD_NUMBER_TEMPORARY = 65535;

#pragma pack(push, 1)

// Twenty bytes with two meanings. During and after a run: the time and size
// of the card's data. In a command-line override record before a run: the
// override settings the parser collected.
struct ERRORSTATINFO {
  union {
    struct {
      uint32_t dwTime;        // 0: time of the card's data, seconds since the epoch
      uint32_t dwSize;        // 4: size of the data in bytes
      uint8_t bReserved[12];  // 8
    } stat;
    struct {
      uint32_t nRetryCount;     // 0
      uint32_t nRetryInterval;  // 4: seconds
      uint32_t bRollback;       // 8
      uint16_t wDelete;         // 12: delete sub-option, 1 X, 2 X0
      uint8_t bWorkOrAppend;    // 14: 1 when the W or + sub-option was given
      uint8_t bReserved[5];     // 15
    } ovr;
  };
};
static_assert(sizeof(ERRORSTATINFO) == 20);
static_assert(offsetof(ERRORSTATINFO, stat.dwSize) == 4);
static_assert(offsetof(ERRORSTATINFO, ovr.bRollback) == 8);
static_assert(offsetof(ERRORSTATINFO, ovr.wDelete) == 12);
static_assert(offsetof(ERRORSTATINFO, ovr.bWorkOrAppend) == 14);

#pragma pack(pop)

// Display texts of a card made by alias resolution; either may be null.
struct CardDisplayPair {
  char* pszCommand;
  char* pszBackupPath;
};

#pragma pack(push, 1)

// One card of a compiled map (8072 bytes, packed). The same layout carries
// command-line card overrides and the temporary cards of map functions.
struct CARDINFO {
  uint16_t wCardNumber;   // 0: across the map in engine arrays, within its direction in overrides
  uint16_t wAdapterType;  // 2
  uint8_t bFlags;         // 4: CARD_FLAG_...
  char szCardName[33];    // 5
  char szCommand[2051];   // 38: source or target command text
  ERRORSTATINFO esi;      // 2089
  uint8_t bReserved2109[3];
  uint32_t bNoBurst;          // 2112: 0 the card works in bursts
  uint32_t dwLauncher;        // 2116: set by the launcher for its watches' cards
  uint32_t bBackup;           // 2120
  uint32_t bBackupAlways;     // 2124: 0 only on failure
  uint32_t bBackupInMapDir;   // 2128
  uint32_t bBackupAppend;     // 2132
  uint32_t bRollback;         // 2136
  uint32_t bRetryGiven;       // 2140
  uint32_t bWarningsAllowed;  // 2144: 0 a warning fails the card
  uint16_t wAction;           // 2148: CARDINFO_ACTION_...
  uint16_t wScope;            // 2150: SCOPE_...
  uint16_t wRetryCount;       // 2152
  uint16_t wRetryInterval;    // 2154
  uint32_t dwFetchUnit;       // 2156
  uint32_t bUniqueBackup;     // 2160
  uint16_t wBackupPathKind;   // 2164
  uint16_t wOverrideMask;     // 2166: OVR_... bits (maprun.h)
  uint8_t bSetting;           // 2168: copied whole, read by the engine
  uint8_t bReserved2169[7];
  char szBackupPath[256];     // 2176
  char szMapText[5632];       // 2432: first card of a map's own cards: text of sub-option M
  CardDisplayPair* pDisplay;  // 8064: released after the run
};
static_assert(sizeof(CARDINFO) == 8072);
static_assert(offsetof(CARDINFO, wAdapterType) == 2);
static_assert(offsetof(CARDINFO, bFlags) == 4);
static_assert(offsetof(CARDINFO, szCardName) == 5);
static_assert(offsetof(CARDINFO, szCommand) == 38);
static_assert(offsetof(CARDINFO, esi) == 2089);
static_assert(offsetof(CARDINFO, bNoBurst) == 2112);
static_assert(offsetof(CARDINFO, dwLauncher) == 2116);
static_assert(offsetof(CARDINFO, bBackup) == 2120);
static_assert(offsetof(CARDINFO, bBackupAlways) == 2124);
static_assert(offsetof(CARDINFO, bBackupInMapDir) == 2128);
static_assert(offsetof(CARDINFO, bBackupAppend) == 2132);
static_assert(offsetof(CARDINFO, bRollback) == 2136);
static_assert(offsetof(CARDINFO, bRetryGiven) == 2140);
static_assert(offsetof(CARDINFO, bWarningsAllowed) == 2144);
static_assert(offsetof(CARDINFO, wAction) == 2148);
static_assert(offsetof(CARDINFO, wScope) == 2150);
static_assert(offsetof(CARDINFO, wRetryCount) == 2152);
static_assert(offsetof(CARDINFO, wRetryInterval) == 2154);
static_assert(offsetof(CARDINFO, dwFetchUnit) == 2156);
static_assert(offsetof(CARDINFO, bUniqueBackup) == 2160);
static_assert(offsetof(CARDINFO, wBackupPathKind) == 2164);
static_assert(offsetof(CARDINFO, wOverrideMask) == 2166);
static_assert(offsetof(CARDINFO, bSetting) == 2168);
static_assert(offsetof(CARDINFO, szBackupPath) == 2176);
static_assert(offsetof(CARDINFO, szMapText) == 2432);
static_assert(offsetof(CARDINFO, pDisplay) == 8064);

#pragma pack(pop)

// Work-file modes (EXEOPTS dwWorkFileMode).
constexpr uint32_t WORKFILES_NAMED = 0;
constexpr uint32_t WORKFILES_UNIQUE = 1;
constexpr uint32_t WORKFILES_MEMORY = 2;

// Trace kinds (EXEOPTS wInputTraceKind, wOutputTraceKind).
constexpr uint16_t TRACE_KIND_CARD = 2;
constexpr uint16_t TRACE_KIND_RANGE = 3;

// Bit 16 of a data audit level: size validation is audited.
constexpr uint32_t AUDIT_SIZE_VALIDATION = 0x10000;

// The engine's execution options of one map (1224 bytes).
struct EXEOPTS {
  uint16_t wInputTraceKind;      // 0: 2 one card, 3 an object range
  uint16_t wOutputTraceKind;     // 2: 2 one card
  uint32_t dwTraceFirst;         // 4
  uint32_t dwTraceLast;          // 8
  uint32_t dwWarningMask;        // 12: WarningMask
  uint32_t dwWorkFileMode;       // 16: WORKFILES_...
  uint32_t bAuditOn;             // 20
  uint32_t bUniqueAudit;         // 24
  uint32_t dwDataAuditLevel;     // 28: bit 16 size validation
  uint32_t bAppendAudit;         // 32
  uint32_t dwExecSummaryLevel;   // 36
  uint32_t dwMapSettingsLevel;   // 40
  uint32_t dwDataSettingsLevel;  // 44
  uint32_t dwBurstLogLevel;      // 48
  uint32_t bAuditInMapDir;       // 52
  uint32_t bTraceOn;             // 56
  uint32_t bTraceInMapDir;       // 60
  uint32_t bDefaultAuditName;    // 64
  uint32_t dwReserved68;         // 68
  uint32_t bTraceInputs;         // 72
  uint32_t bTraceOutputs;        // 76
  uint32_t bTraceSummary;        // 80
  uint32_t bValidateFirstError;  // 84
  uint32_t dwIgnoreRestrictions; // 88: 1 restrictions, 2 the fourth kind
  uint32_t bIgnorePresentation;  // 92
  uint32_t bIgnoreSize;          // 96
  uint32_t bDeleteWork;          // 100
  uint32_t bWorkInMapDir;        // 104
  uint32_t bBurstRestart;        // 108
  uint32_t bAuditInMemory;       // 112
  uint32_t bSizedMemAudit;       // 116
  uint32_t bRetryOn;             // 120
  uint32_t bValidationApplies;   // 124
  uint32_t bCenturyOn;           // 128
  uint32_t dwWarnings;           // 132: cleared by the command-line warning options
  uint32_t dwReserved136;        // 136
  uint32_t bDefaultTraceName;    // 140
  uint16_t wCenturyYear;         // 144
  uint16_t wTraceInputCard;      // 146
  uint16_t wTraceOutputCard;     // 148
  uint16_t wRetryCount;          // 150
  uint16_t wRetryInterval;       // 152: seconds
  uint16_t wPageSizeKB;          // 154
  uint16_t wPageCount;           // 156
  uint16_t wBurstRestart;        // 158
  char szAuditPath[264];         // 160
  char szTracePath[264];         // 424
  char szWorkDir[264];           // 688
  char szEngineText[264];        // 952: the engine's; empty after a layout upgrade
  uint16_t wAdapterTraceMode;    // 1216: ADAPTER_TRACE_... (the trigger set-up sets its own copy)
  uint16_t wReserved1218;        // 1218: the engine's
  uint8_t bReserved1220[4];      // 1220: the engine's
};
static_assert(sizeof(EXEOPTS) == 1224);
static_assert(offsetof(EXEOPTS, wOutputTraceKind) == 2);
static_assert(offsetof(EXEOPTS, dwTraceFirst) == 4);
static_assert(offsetof(EXEOPTS, dwTraceLast) == 8);
static_assert(offsetof(EXEOPTS, dwWarningMask) == 12);
static_assert(offsetof(EXEOPTS, dwWorkFileMode) == 16);
static_assert(offsetof(EXEOPTS, bAuditOn) == 20);
static_assert(offsetof(EXEOPTS, bUniqueAudit) == 24);
static_assert(offsetof(EXEOPTS, dwDataAuditLevel) == 28);
static_assert(offsetof(EXEOPTS, bAppendAudit) == 32);
static_assert(offsetof(EXEOPTS, dwExecSummaryLevel) == 36);
static_assert(offsetof(EXEOPTS, dwMapSettingsLevel) == 40);
static_assert(offsetof(EXEOPTS, dwDataSettingsLevel) == 44);
static_assert(offsetof(EXEOPTS, dwBurstLogLevel) == 48);
static_assert(offsetof(EXEOPTS, bAuditInMapDir) == 52);
static_assert(offsetof(EXEOPTS, bTraceOn) == 56);
static_assert(offsetof(EXEOPTS, bTraceInMapDir) == 60);
static_assert(offsetof(EXEOPTS, bDefaultAuditName) == 64);
static_assert(offsetof(EXEOPTS, bTraceInputs) == 72);
static_assert(offsetof(EXEOPTS, bTraceOutputs) == 76);
static_assert(offsetof(EXEOPTS, bTraceSummary) == 80);
static_assert(offsetof(EXEOPTS, bValidateFirstError) == 84);
static_assert(offsetof(EXEOPTS, dwIgnoreRestrictions) == 88);
static_assert(offsetof(EXEOPTS, bIgnorePresentation) == 92);
static_assert(offsetof(EXEOPTS, bIgnoreSize) == 96);
static_assert(offsetof(EXEOPTS, bDeleteWork) == 100);
static_assert(offsetof(EXEOPTS, bWorkInMapDir) == 104);
static_assert(offsetof(EXEOPTS, bBurstRestart) == 108);
static_assert(offsetof(EXEOPTS, bAuditInMemory) == 112);
static_assert(offsetof(EXEOPTS, bSizedMemAudit) == 116);
static_assert(offsetof(EXEOPTS, bRetryOn) == 120);
static_assert(offsetof(EXEOPTS, bValidationApplies) == 124);
static_assert(offsetof(EXEOPTS, bCenturyOn) == 128);
static_assert(offsetof(EXEOPTS, dwWarnings) == 132);
static_assert(offsetof(EXEOPTS, bDefaultTraceName) == 140);
static_assert(offsetof(EXEOPTS, wCenturyYear) == 144);
static_assert(offsetof(EXEOPTS, wTraceInputCard) == 146);
static_assert(offsetof(EXEOPTS, wTraceOutputCard) == 148);
static_assert(offsetof(EXEOPTS, wRetryCount) == 150);
static_assert(offsetof(EXEOPTS, wRetryInterval) == 152);
static_assert(offsetof(EXEOPTS, wPageSizeKB) == 154);
static_assert(offsetof(EXEOPTS, wPageCount) == 156);
static_assert(offsetof(EXEOPTS, wBurstRestart) == 158);
static_assert(offsetof(EXEOPTS, szAuditPath) == 160);
static_assert(offsetof(EXEOPTS, szTracePath) == 424);
static_assert(offsetof(EXEOPTS, szWorkDir) == 688);
static_assert(offsetof(EXEOPTS, szEngineText) == 952);
static_assert(offsetof(EXEOPTS, wAdapterTraceMode) == 1216);
static_assert(offsetof(EXEOPTS, wReserved1218) == 1218);
static_assert(offsetof(EXEOPTS, bReserved1220) == 1220);

#endif

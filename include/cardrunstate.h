// The run-time state of one card of a map run, one per card of a MAPSTORUN
// in an array parallel to its CARDINFO array (inputs first), and the one
// conversion between the two codings of a card's action.
#ifndef VESP_CARDRUNSTATE_H
#define VESP_CARDRUNSTATE_H

#include <cstddef>
#include <cstdint>

struct RunParmBlock;

typedef int (*CardDeleteFn)(RunParmBlock* pBlock);

// CardRunState wAction coding.
constexpr uint16_t ACTION_KEEP = 0;
constexpr uint16_t ACTION_DELETE = 1;
constexpr uint16_t ACTION_DELETE_EMPTY = 2;
constexpr uint16_t ACTION_APPEND = 4;  // committed like ACTION_KEEP

// CardRunState wBackup bits.
constexpr uint16_t BACKUP_ALWAYS = 1;
constexpr uint16_t BACKUP_ON_ERROR = 2;
constexpr uint16_t BACKUP_APPEND = 4;

struct CardRunState {
  void* pCard;                  // 0: the engine's card object
  void* pAdapter;               // 8: the card's adapter object
  CardDeleteFn lpfnDelete;      // 16
  void* pAdapterContext;        // 24
  void* pDBInfo;                // 32: database information, freed at the end of the run
  char* pszText;                // 40: owned: shadow name, "library,function,command" or database override
  uint32_t nRetryCount;         // 48
  uint32_t nRetryInterval;      // 52: seconds
  uint32_t nNumber;             // 56: within its direction, from 0
  uint32_t nHandle;             // 60
  uint32_t nExitIndex;          // 64
  int32_t nCommandOffset;       // 68: offset of the command part within pszText
  uint32_t bInput;              // 72
  uint32_t bRollback;           // 76
  uint32_t bInCall;             // 80: read by the crash report
  uint32_t bRMServed;           // 84
  void* pAdapterData1;          // 88
  void* pAdapterData2;          // 96
  uint16_t wScope;              // 104: 1 map, 2 burst, 4 card
  uint16_t wBackup;             // 106: BACKUP_... bits
  uint32_t nFetchUnit;          // 108
  uint32_t nLastBackupBurst;    // 112
  int32_t hBackup;              // 116: 0 none
  uint32_t bBurst;              // 120
  uint32_t bWarningFails;       // 124
  uint32_t bOpened;             // 128
  uint32_t bTransactionOpen;    // 132
  uint16_t wAction;             // 136: ACTION_...
  uint16_t wJournalSlot;        // 138: 65535 none
  uint16_t wSavedBackup;        // 140
  uint16_t wReserved142;        // 142
  uint32_t nWorkAreaSize;       // 144: size of the card's work file, recorded in the first burst
  uint8_t bReserved148[12];     // 148
};
static_assert(sizeof(CardRunState) == 160);
static_assert(offsetof(CardRunState, lpfnDelete) == 16);
static_assert(offsetof(CardRunState, pszText) == 40);
static_assert(offsetof(CardRunState, nRetryCount) == 48);
static_assert(offsetof(CardRunState, bInput) == 72);
static_assert(offsetof(CardRunState, pAdapterData1) == 88);
static_assert(offsetof(CardRunState, wScope) == 104);
static_assert(offsetof(CardRunState, hBackup) == 116);
static_assert(offsetof(CardRunState, wAction) == 136);
static_assert(offsetof(CardRunState, wJournalSlot) == 138);
static_assert(offsetof(CardRunState, nWorkAreaSize) == 144);

// The one conversion table between the two codings of a card's action:
// CardRunState wAction and the CARDINFO action word (offset 2148).
struct ActionCoding {
  uint16_t wAction;          // CardRunState
  uint16_t wCardInfoAction;  // CARDINFO
};
constexpr ActionCoding kActionCodings[4] = {
    {ACTION_KEEP, 1}, {ACTION_DELETE, 2}, {ACTION_DELETE_EMPTY, 4}, {ACTION_APPEND, 8}};

// CARDINFO action word to CardRunState wAction; a word outside the table
// (0 in a card without an action) keeps the card.
constexpr uint16_t CardInfoActionToRunState(uint16_t wCardInfoAction) {
  for (const ActionCoding& c : kActionCodings)
    if (c.wCardInfoAction == wCardInfoAction) return c.wAction;
  return ACTION_KEEP;
}

// CardRunState wAction to the CARDINFO action word; a value outside the
// table becomes keep (1).
constexpr uint16_t RunStateActionToCardInfo(uint16_t wAction) {
  for (const ActionCoding& c : kActionCodings)
    if (c.wAction == wAction) return c.wCardInfoAction;
  return kActionCodings[0].wCardInfoAction;
}

#endif

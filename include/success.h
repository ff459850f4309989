// Return codes of map runs and their messages: the success test with the
// per-map WarningMask, the localised texts of map return codes (0 to 1001)
// and of run-interface statuses (101 to 191), the message field of a
// RunParmBlock, the numbered-message hook of the driver and the report of
// adapter and map-function calls to the launcher's status.
#ifndef VESP_SUCCESS_H
#define VESP_SUCCESS_H

#include <cstddef>
#include <cstdint>

#include "maprun.h"
#include "threadparam.h"

// Buffer size of GetMessage: at most 97 characters and the terminator.
constexpr size_t MESSAGE_BUFFER_SIZE = 98;

// Operation codes of adapter events.
constexpr uint32_t ADPT_OP_READ = 1;       // GET, DDE, or reading an input card
constexpr uint32_t ADPT_OP_WRITE = 2;      // PUT, EXIT, or writing an output card
constexpr uint32_t ADPT_OP_RUN = 3;
constexpr uint32_t ADPT_OP_DBQUERY = 4;
constexpr uint32_t ADPT_OP_DBLOOKUP = 5;
constexpr uint32_t ADPT_OP_VALIDATION = 6;
// Caller kinds.
constexpr uint32_t ADPT_CALLER_FUNCTION = 1;  // a map function (and its deferred completion)
constexpr uint32_t ADPT_CALLER_CARD = 2;      // card I/O of the map's own cards
// Phases.
constexpr uint32_t ADPT_PHASE_BEFORE = 1;
constexpr uint32_t ADPT_PHASE_AFTER = 2;

// A failed map-function call of a launcher run, handed to the launcher's
// status (52 bytes; also a wire record of the status service).
struct FunctionFailureRecord {
  uint32_t dwWatch;      // 0
  uint32_t dwInstance;   // 4
  uint32_t dwOperation;  // 8: ADPT_OP_...
  uint32_t dwResult;     // 12
  uint16_t wStored;      // 16: set by the launcher
  char szName[34];       // 18: at most 32 characters
};
static_assert(sizeof(FunctionFailureRecord) == 52);
static_assert(offsetof(FunctionFailureRecord, dwInstance) == 4);
static_assert(offsetof(FunctionFailureRecord, dwOperation) == 8);
static_assert(offsetof(FunctionFailureRecord, dwResult) == 12);
static_assert(offsetof(FunctionFailureRecord, wStored) == 16);
static_assert(offsetof(FunctionFailureRecord, szName) == 18);

extern "C" {

// The launcher run's log function, set by the RUN entry; null outside the
// launcher.
extern LogMsgFn runmap_LogMsg;

// 1 success, 0 failure. The code is taken as an unsigned 16-bit value; the
// effective code is the code, 0 for an ignored warning, minus the code for a
// fatal one.
int IsSuccess(int16_t* pnEffective, uint32_t dwWarningMask, int32_t nCode);

// The localised text of a map return code into buffer (size bytes, at most
// size - 1 characters); returns 1. A size of 0 writes nothing.
int GetStatusString(int32_t nCode, char* pszBuffer, uint32_t dwSize);

// The localised text of a resource key through the process's bundle.
void GetIcuResourceString(const char* pszKey, char* pszBuffer, uint32_t dwSize);

// The text of any code into a buffer of at least MESSAGE_BUFFER_SIZE bytes
// (at most 97 characters); a smaller size cuts the text to size - 1
// characters and a size of 0 writes nothing.
void GetMessage(int32_t nCode, char* pszBuffer, uint32_t dwSize = MESSAGE_BUFFER_SIZE);

// The text of the block's return code into its message field; a "%s" in the
// text is replaced by the insert.
void DoReturnMsg(RunParmBlock* pBlock, uint32_t dwWarningMask, const char* pszInsert);

// Copies text into out (at most `chars` characters, always terminated) with
// its first "%s" replaced by insert; nothing else of the text is read as a
// directive. Null insert counts as empty.
void SubstituteInsert(const char* pszText, const char* pszInsert, char* pszOut, size_t chars);

// Called before (phase 1) and after (phase 2) every adapter, exit and
// map-function call of a run.
void ReportAdapterEvent(uint32_t dwOperation, uint32_t dwCallerKind, uint32_t dwPhase, uint32_t dwReserved,
                        uint16_t wAdapterType, int32_t nResult, const char* pszFileName, MAPSTORUN* pRun);

// Passes a numbered message to the launcher's log through runmap_LogMsg;
// 1 when passed on, 0 when no hook is set.
int run_QZLogMsg(uint32_t dwMessageId, const char* pszText, uint32_t dwInstance, const char* pszSource,
                 uint32_t dwLine);

// The base name of a path for failure records and card names: the text after
// the last "/" without everything from its last "."; at most `max`
// characters, always terminated (out holds max + 1 bytes).
void GetRunBaseName(const char* pszPath, char* pszOut, size_t max);

}  // extern "C"

#endif

// The driver's side of the engine I/O vector: the I/O context behind slot 12,
// its table of open virtual files (IoHandle records, with their data held in
// memory as MemorySegment pieces), the making and release of a vector, and
// the small operations that live with them.
//
// Handle numbers: handle n is entry n - 1 of the context's handle table;
// entry 0 is a dummy, so the first handle handed out is 2. 0 means no handle
// and -1 is the failure value of every I/O callback. Other records
// (CardRunState nHandle, FindIOindex) keep entry indexes, not handle numbers.
#ifndef VESP_VESPIOEX_H
#define VESP_VESPIOEX_H

#include <cstddef>
#include <cstdint>

#include "platform/engine.h"
#include "maprun.h"

// ---------------------------------------------------------------------------
// IoHandleKind: the kind given to open and create. A card's adapter type
// for card data, or one of the driver's own kinds; any other value below 100
// is a plain file like IOKIND_PLAIN.
typedef uint16_t IoHandleKind;

constexpr IoHandleKind IOKIND_FILE = 0;         // file card (opened under its shadow name)
constexpr IoHandleKind IOKIND_NOGRANT = 1;      // plain file without file-access grant
constexpr IoHandleKind IOKIND_WORK = 2;         // named work file
constexpr IoHandleKind IOKIND_TRACE = 3;        // the map's trace file
constexpr IoHandleKind IOKIND_ECHO = 4;         // echo card; also the current kind of every memory handle
constexpr IoHandleKind IOKIND_DATABASE = 5;     // database card
constexpr IoHandleKind IOKIND_APPLICATION = 6;  // application card
constexpr IoHandleKind IOKIND_AUDIT = 20;       // the map's audit log
constexpr IoHandleKind IOKIND_PLAIN = 21;       // plain file the driver opens itself
constexpr IoHandleKind IOKIND_WINDOW = 22;      // window onto a handle of the calling run
constexpr IoHandleKind IOKIND_RM31 = 31;        // card of adapter type 31 (resource-manager served)
constexpr IoHandleKind IOKIND_RM32 = 32;        // card of adapter type 32
constexpr IoHandleKind IOKIND_NAMED_FIRST = 100;  // 100 and above: cards of named adapters

constexpr IoHandleKind IOKIND_MEMORY = IOKIND_ECHO;  // current kind of data held in memory

// Card and echo index of a handle bound to no card or echo entry.
constexpr uint16_t IOINDEX_NONE = 65535;

// Card statuses of a failed file card open.
constexpr uint16_t CARDSTATUS_INPUT_OPEN_FAILED = 12;
constexpr uint16_t CARDSTATUS_OUTPUT_OPEN_FAILED = 9;

// Open flags (the system's, as 16-bit values).
constexpr uint16_t IOFLAG_READ = 0;
constexpr uint16_t IOFLAG_RDWR = 2;
constexpr uint16_t IOFLAG_CREATE = 0x40;
constexpr uint16_t IOFLAG_EXCLUSIVE = 0x80;

// Kinds that bind a card of the run: 0, 4, 5, 6, 31, 32 and above 99.
constexpr bool IsCardKind(uint16_t kind) {
  return kind == IOKIND_FILE || kind == IOKIND_ECHO || kind == IOKIND_DATABASE || kind == IOKIND_APPLICATION ||
         kind == IOKIND_RM31 || kind == IOKIND_RM32 || kind >= IOKIND_NAMED_FIRST;
}
// Kinds whose data moves through the adapter calls: 5, 6, 32 and above 99.
constexpr bool IsAdapterDataKind(uint16_t kind) {
  return kind == IOKIND_DATABASE || kind == IOKIND_APPLICATION || kind == IOKIND_RM32 ||
         kind >= IOKIND_NAMED_FIRST;
}

// ---------------------------------------------------------------------------
// One piece of a memory handle's data (24 bytes). A handle's pieces follow
// each other: the first starts at 0, each next one at the previous last + 1.
struct MemorySegment {
  uint8_t* pData;      // 0: the bytes of the piece
  uint32_t dwLength;   // 8: number of bytes
  uint32_t dwFirst;    // 12: offset of the first byte within the handle's data
  uint32_t dwLast;     // 16: offset of the last byte
  uint32_t dwReserved; // 20
};
static_assert(sizeof(MemorySegment) == 24);
static_assert(offsetof(MemorySegment, dwLength) == 8);
static_assert(offsetof(MemorySegment, dwFirst) == 12);
static_assert(offsetof(MemorySegment, dwLast) == 16);

// Size of an IoHandle's message field.
constexpr size_t IOHANDLE_MESSAGE_SIZE = 100;

// One open virtual file: one entry of the handle table (280 bytes),
// zero-filled when the open or create call adds it.
struct IoHandle {
  uint32_t dwBaseOffset;       // 0: start of the current burst's data within the card's data
  uint32_t dwEndCardCount;     // 4: the count the engine reported at end of card
  MemorySegment* pSegments;    // 8: the data of a memory handle (owned by the handle)
  uint32_t nSegments;          // 16
  uint32_t dwReserved20;       // 20
  EngineIoContext* pParentContext;  // 24: window: the calling run's context
  uint32_t dwParentHandle;     // 32: window: handle number in the calling run
  uint32_t dwWindowOffset;     // 36: window: start within the parent handle's data
  uint32_t dwWindowLength;     // 40: window: length in bytes
  uint32_t bStreamMode;        // 44: the data moves through an engine stream
  EzrObject* pStream;          // 48: the stream of a stream-mode handle
  uint32_t bBurstOffsetMode;   // 56: seeks count from the base offset (set at end of card)
  uint32_t bOutputDelivered;   // 60: an output card's end of card delivered its data
  uint32_t bEndOfData;         // 64: a read found no more data
  uint32_t bReadingStarted;    // 68: first read of the burst done
  uint32_t bFlatCopy;          // 72: pFlatData holds a buffer the handle must release
  uint32_t bEchoClosed;        // 76
  uint32_t bKeepOverBursts;    // 80: AdptTestCondition(kind, 7)
  uint32_t bBorrowed;          // 84: the data belongs to an echo entry of the run
  uint32_t bEchoInput;         // 88: the first segment is an echo entry's data
  uint32_t dwReserved92;       // 92
  int64_t tTime;               // 96: open time (windows, echo inputs, kind 31) or close time (outputs)
  uint8_t* pFlatData;          // 104: the data as one buffer
  uint32_t dwSize;             // 112: memory handles, windows, named work files
  uint32_t dwPosition;         // 116: memory handles and windows
  uint32_t dwRecordedSize;     // 120: size reported by the audit; window: parent position at open
  int32_t nDescriptor;         // 124: file-backed handles
  uint32_t bInput;             // 128: input card or window
  uint32_t bClosed;            // 132
  uint32_t bCommitted;         // 136
  int32_t nResult;             // 140: 0 or a RESULT_... code (maprun.h) or an adapter's result
  uint16_t wCardStatus;        // 144: map return code of the card
  uint16_t wCurrentKind;       // 146: 4 memory or stream, 22 window, else the kind
  uint16_t wKind;              // 148: the IoHandleKind given to open or create
  uint16_t wCardIndex;         // 150: card list position; work files the card number; 65535 none
  uint16_t wEchoIndex;         // 152: echo outputs: the run's echo entry; 65535 otherwise
  char szMessage[IOHANDLE_MESSAGE_SIZE];  // 154: result text (database cards: the database name)
  uint8_t bReserved254[2];     // 254
  char* pszText;               // 256: the command text the adapter calls read (not owned)
  uint16_t wWriteState;        // 264: memory handles: 0, 1 after end of card, 2 written again
  uint8_t bReserved266[14];    // 266
};
static_assert(sizeof(IoHandle) == 280);
static_assert(offsetof(IoHandle, dwEndCardCount) == 4);
static_assert(offsetof(IoHandle, pSegments) == 8);
static_assert(offsetof(IoHandle, nSegments) == 16);
static_assert(offsetof(IoHandle, pParentContext) == 24);
static_assert(offsetof(IoHandle, dwParentHandle) == 32);
static_assert(offsetof(IoHandle, dwWindowOffset) == 36);
static_assert(offsetof(IoHandle, dwWindowLength) == 40);
static_assert(offsetof(IoHandle, bStreamMode) == 44);
static_assert(offsetof(IoHandle, pStream) == 48);
static_assert(offsetof(IoHandle, bBurstOffsetMode) == 56);
static_assert(offsetof(IoHandle, bEchoInput) == 88);
static_assert(offsetof(IoHandle, tTime) == 96);
static_assert(offsetof(IoHandle, pFlatData) == 104);
static_assert(offsetof(IoHandle, dwSize) == 112);
static_assert(offsetof(IoHandle, nDescriptor) == 124);
static_assert(offsetof(IoHandle, nResult) == 140);
static_assert(offsetof(IoHandle, wCardStatus) == 144);
static_assert(offsetof(IoHandle, wCurrentKind) == 146);
static_assert(offsetof(IoHandle, wKind) == 148);
static_assert(offsetof(IoHandle, wCardIndex) == 150);
static_assert(offsetof(IoHandle, wEchoIndex) == 152);
static_assert(offsetof(IoHandle, szMessage) == 154);
static_assert(offsetof(IoHandle, pszText) == 256);
static_assert(offsetof(IoHandle, wWriteState) == 264);

// ---------------------------------------------------------------------------
// The I/O state behind one EngineIoVector (slot 12), allocated zero-filled;
// the first argument of every engine I/O callback (56 bytes).
struct EngineIoContext {
  EngineIoVector* pVector;     // 0: back link to the owning vector
  uint32_t dwBurstCount;       // 8: bursts ended so far; 0 throughout the first burst
  uint32_t dwRestartCount;     // 12: 0, never changed; printed by the audit
  uint32_t bBurstOffsetMode;   // 16: an input card ended with the engine's burst flag
  uint32_t bBurstSectionOpen;  // 20: the audit log's section of this burst is open
  IoHandle* pHandles;          // 24: the handle table, dummy entry 0 included
  MAPSTORUN* pRun;             // 32: the map being run; null until bound
  uint32_t bRunning;           // 40: set just before the engine runs the map
  uint16_t wNextCardIndex;     // 44: card index the next card open takes
  uint16_t wHandleCount;       // 46: entries of the table, the dummy included
  MapRunList* pRunList;        // 48: the command line being run; null until bound
};
static_assert(sizeof(EngineIoContext) == 56);
static_assert(offsetof(EngineIoContext, dwBurstCount) == 8);
static_assert(offsetof(EngineIoContext, dwRestartCount) == 12);
static_assert(offsetof(EngineIoContext, bBurstOffsetMode) == 16);
static_assert(offsetof(EngineIoContext, bBurstSectionOpen) == 20);
static_assert(offsetof(EngineIoContext, pHandles) == 24);
static_assert(offsetof(EngineIoContext, pRun) == 32);
static_assert(offsetof(EngineIoContext, bRunning) == 40);
static_assert(offsetof(EngineIoContext, wNextCardIndex) == 44);
static_assert(offsetof(EngineIoContext, wHandleCount) == 46);
static_assert(offsetof(EngineIoContext, pRunList) == 48);

// The context of a vector (slot 12), null for a null vector.
inline EngineIoContext* IoContextOf(EngineIoVector* vector) { return vector ? vector->pContext : nullptr; }

// The live entry behind handle number `handle` (an entry counted in the
// table), or null for 0, -1 and any number beyond the table.
inline IoHandle* IoHandleOf(EngineIoContext* context, int32_t handle) {
  if (!context || !context->pHandles || handle < 2 || handle > static_cast<int32_t>(context->wHandleCount))
    return nullptr;
  return &context->pHandles[handle - 1];
}

extern "C" {

// A new vector with its context and a handle table holding the dummy entry;
// null (with a diagnostic record) when memory runs out.
EngineIoVector* InitVespIO(void);
// Releases the vector, its context and its handle table and sets *vector to
// null; with a run bound, also each entry's owned flat copy and segment
// array (not the blocks the segments point at). Null or *null does nothing.
void FreeVespIO(EngineIoVector** vector);
// Truncates the data behind handle to length bytes; with the audit log held
// in memory only the run's recorded memory audit length changes. 0.
int32_t vespTruncate(EngineIoContext* context, int32_t handle, uint32_t length);
// Slot 22: the run's count of opened cards back to 0.
void ResetIO(EngineIoContext* context);
// The 1-based card number (inputs first) a work-file name belongs to, from
// the last three characters of the name (I or O, then the two-character
// position code of the work-file names); 0 for a name that belongs to no
// card: too short, a third-last 'F', or a position beyond the map's input
// cards (inputCount) or beyond all its cards (cardCount).
uint16_t GetIOfromName(const char* name, uint32_t inputCount, uint32_t cardCount);

}  // extern "C"

#endif

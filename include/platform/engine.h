// The engine library: reads compiled maps, loads and runs them. The engine
// performs every card, work-file, trace and audit operation of a run only
// through the callbacks of the EngineIoVector it is handed, reports progress
// through the run's status callback and calls map functions through the exit
// procedure. Every call returns 0 for success unless stated.
// The object model is in ezrobj.h, threads and locks in ezrsys.h, the
// allocator in enginealloc.h.
#ifndef VESP_ENGINE_H
#define VESP_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "cardinfo.h"
#include "platform/enginealloc.h"
#include "platform/ezrobj.h"
#include "platform/ezrsys.h"
#include "maprun.h"

struct EngineIoContext;  // the driver's I/O state of one vector (slot 12)

// The engine's status record (44 bytes, eleven u32 words) handed to the
// status callback of a run; the callback may change the call interval.
struct EngineStatusRecord {
  uint32_t dwWord0;         // 0
  uint32_t dwInputCount;    // 4: input progress count
  uint32_t dwWord2;         // 8
  uint32_t dwOutputCount;   // 12: output progress count
  uint32_t dwObjectsFound;  // 16
  uint32_t dwObjectsBuilt;  // 20
  uint32_t dwWord6;         // 24
  uint32_t dwWord7;         // 28
  uint32_t dwInterval;      // 32: call interval of the status callback
  uint32_t dwPhase;         // 36: non-zero while inputs are processed
  uint32_t dwWord10;        // 40
};
static_assert(sizeof(EngineStatusRecord) == 44);
static_assert(offsetof(EngineStatusRecord, dwInputCount) == 4);
static_assert(offsetof(EngineStatusRecord, dwOutputCount) == 12);
static_assert(offsetof(EngineStatusRecord, dwObjectsFound) == 16);
static_assert(offsetof(EngineStatusRecord, dwObjectsBuilt) == 20);
static_assert(offsetof(EngineStatusRecord, dwInterval) == 32);
static_assert(offsetof(EngineStatusRecord, dwPhase) == 36);

// The exit procedure the engine calls for every map function: context is the
// run's EngineIoContext (slot 12 of the vector), kind an ExitCallKind, the
// two texts of the function (either may be null, each with 256 spare bytes
// behind it), the parameter block. 1 success, 0 failure.
typedef int (*VespExitProcFn)(EngineIoContext* context, uint16_t kind, char* command, char* arguments,
                              RunParmBlock* block);

// A routine handed to a validation thread (slot 15).
typedef void (*EngineThreadRoutine)(void* argument);

// The engine I/O vector: 25 pointer-sized slots in a fixed order. A slot
// with no callback is null; the engine refuses to run a map whose work needs
// a null slot.
struct EngineIoVector {
  // 0: (context, name, kind, open flags) -> handle number or -1
  int32_t (*vespOpen)(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags);
  // 1: the same, creating (or emptying) files
  int32_t (*vespCreat)(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags);
  // 2: (context, handle, offset, whence) -> position or -1
  int32_t (*vespSeek)(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence);
  // 3: -> bytes read (0 at the end) or -1
  int32_t (*vespRead)(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count);
  // 4: -> bytes written, 0 or -1
  int32_t (*vespWrite)(EngineIoContext* context, int32_t handle, const void* buffer, uint32_t count);
  // 5: -> 0, the close result or -1
  int32_t (*vespClose)(EngineIoContext* context, int32_t handle, uint32_t keep);
  // 6: (context, from, to, unused) -> 0 or -1
  int32_t (*vespRename)(EngineIoContext* context, const char* from, const char* to, uint16_t unused);
  // 7: (context, name, mode) -> 0 or the error number
  int32_t (*vespRemove)(EngineIoContext* context, const char* name, uint16_t mode);
  // 8: end of a card: (context, handle, count, burst flag, card code) -> 0, 1 (input data ended) or -1
  int32_t (*vespEndCard)(EngineIoContext* context, int32_t handle, uint32_t count, int32_t burstFlag,
                         uint16_t cardCode);
  // 9: end of a burst: (context, burst code, restarting) -> 0 or the code
  uint32_t (*vespEndBurst)(EngineIoContext* context, uint16_t burstCode, uint16_t restarting);
  // 10, 11: enter and leave the engine I/O lock -> the lock call's result
  int32_t (*vespECS)(EngineIoContext* context);
  int32_t (*vespLCS)(EngineIoContext* context);
  // 12: the context handed back as the first argument of every callback
  EngineIoContext* pContext;
  void* pSlot13;  // 13: null
  // 14: 64-bit seek of named work files: (context, handle, signed offset, whence) -> position or -1
  int32_t (*Seek64)(EngineIoContext* context, int32_t handle, int32_t offset, uint16_t whence);
  // 15: (unused, routine, argument) -> pool handle or 0
  int32_t (*ThreadStart)(void* unused, EngineThreadRoutine routine, void* argument);
  // 16: (unused, pool handle) -> the handle or 0
  int32_t (*ThreadEnd)(void* unused, int32_t handle);
  void* pSlot17;  // 17 to 21: null
  void* pSlot18;
  void* pSlot19;
  void* pSlot20;
  void* pSlot21;
  // 22: (context): the run's count of opened cards back to 0
  void (*ResetIO)(EngineIoContext* context);
  // 23: (unused, handles, count) -> 1, or 0 for a bad handle
  int32_t (*ThreadsWait)(void* unused, int32_t* handles, int32_t count);
  // 24: (0, key, buffer, size) -> buffer
  char* (*GetStringFromResource)(int reserved, const char* key, char* buffer, int size);
};
static_assert(sizeof(EngineIoVector) == 25 * sizeof(void*));
static_assert(offsetof(EngineIoVector, vespEndCard) == 8 * sizeof(void*));
static_assert(offsetof(EngineIoVector, vespECS) == 10 * sizeof(void*));
static_assert(offsetof(EngineIoVector, pContext) == 12 * sizeof(void*));
static_assert(offsetof(EngineIoVector, Seek64) == 14 * sizeof(void*));
static_assert(offsetof(EngineIoVector, ThreadStart) == 15 * sizeof(void*));
static_assert(offsetof(EngineIoVector, ThreadEnd) == 16 * sizeof(void*));
static_assert(offsetof(EngineIoVector, ResetIO) == 22 * sizeof(void*));
static_assert(offsetof(EngineIoVector, ThreadsWait) == 23 * sizeof(void*));
static_assert(offsetof(EngineIoVector, GetStringFromResource) == 24 * sizeof(void*));

// Open kinds (IoHandleKind) the engine itself uses besides a card's adapter
// type: 1 the compiled map (a plain file without access grant), 2 a named
// work file, 3 the trace file.
constexpr uint16_t ENGINE_KIND_MAP_FILE = 1;
constexpr uint16_t ENGINE_KIND_WORK_FILE = 2;
constexpr uint16_t ENGINE_KIND_TRACE_FILE = 3;

// Engine errors reported in the error out-parameters (MapReturnCode).
constexpr uint16_t ENGINE_ERR_NO_MEMORY = 2;
constexpr uint16_t ENGINE_ERR_OPEN_MAP = 3;
constexpr uint16_t ENGINE_ERR_READ_MAP = 4;
constexpr uint16_t ENGINE_ERR_BAD_MAP = 6;
constexpr uint16_t ENGINE_ERR_BAD_CARD = 7;
constexpr uint16_t ENGINE_ERR_INTERNAL = 10;
constexpr uint16_t ENGINE_ERR_WRONG_VERSION = 15;
constexpr uint16_t ENGINE_ERR_FUNCTION = 30;  // the only code that comes with a failure text
constexpr uint16_t ENGINE_ERR_IO_VECTOR = 52; // the vector lacks a callback the work needs

extern "C" {

// The card information of a compiled map, read through slots 0, 3 and 5 of
// the vector: a malloc'd array of *cardCount records (release with free),
// and the map's EXEOPTS into exeOpts when it is not null. Null with the
// error in *error (0 on success).
CARDINFO* GetCardInfo(const char* mapPath, uint16_t* cardCount, EngineIoVector* vector, EXEOPTS* exeOpts,
                      uint16_t* error);

// Loads a map (read through the vector) for later runs under any vector.
// The option block (may be null) and its card array are copied: they are the
// defaults of runs that give none. statusProc (may be null) is called by the
// map's status actions with the run's context; exitProc is called by its
// map functions. Null with *error on failure.
void* LoadVespMap(const char* mapPath, RunStatusProc statusProc, MapOptionBlock* options,
                  EngineIoVector* vector, VespExitProcFn exitProc, uint16_t* error);

// Runs a loaded map (or an instance of it) through the vector. cards/count
// (null/0: those of the option block, else those given at load, else the
// map's own) give each card's adapter type and command text; workPrefix
// (null: the option block's) starts the work-file names; auditHandle is the
// handle of the data audit (-1 none); options may be null. Returns the map
// code. *failureText receives a malloc'd text with code 30 and null
// otherwise, and the u32 right behind that pointer its length (0 with no
// text): callers pass the address of a {char*, u32} pair.
uint16_t RunVespMap(void* loadedMap, const CARDINFO* cards, uint32_t count, const char* workPrefix,
                    int32_t auditHandle, EngineIoVector* vector, char** failureText, MapOptionBlock* options);

// LoadVespMap, RunVespMap with the option block's cards and audit handle,
// UnLoadVespMap in one call; a load failure returns its error code.
uint16_t PerformMapping(const char* mapPath, RunStatusProc statusProc, MapOptionBlock* options,
                        EngineIoVector* vector, VespExitProcFn exitProc, char** failureText);

// Releases a loaded map; its instances stay usable until they are freed.
int UnLoadVespMap(void* loadedMap, EngineIoVector* vector);
// An instance of a loaded map (runs with RunVespMap like the map); null on failure.
void* GetInstance(void* loadedMap, EngineIoVector* vector);
int FreeInstance(void* instance, EngineIoVector* vector);

// A breakpoint of a debugger (288-byte record) on a loaded map; kept, with
// no effect on the run.
int SetBreakPoint(void* loadedMap, EngineIoVector* vector, void* record, int append);

// The engine table: a handle the resource manager's calls take. The
// configuration path and the log function (both may be null) are kept for
// the table's own messages. Null on failure.
typedef int (*EngineLogFn)(uint32_t messageId, const char* text, uint32_t instance, const char* source,
                           uint32_t line);
void* InitTable(const char* configPath, EngineLogFn logFunction);
int DestroyTable(void* table);

// The database information of a database name, as the compiled maps read
// in this process declare it: a malloc'd NUL-terminated text (free), or null.
void* GetDBInfo(const char* databaseName);
// The database information of a name in one compiled map (read through the
// vector), or null.
void* GetDBInfoFromVMC(const char* mapPath, const char* databaseName, EngineIoVector* vector);

}  // extern "C"

// The engine library's file creation: a descriptor opened read-write on the
// file, created (mode 0666 as masked by the umask) or emptied; -1 on
// failure. attributes 0 is a plain file.
int _lcreat(const char* path, int attributes);
// The same with the caller's open flags and mode.
int _lcreat(const char* path, int flags, int mode);

#endif

// Exits and adapter card data: the process-wide exit-library registry (every
// (library, function) pair looked up so far, loaded once and kept until the
// process exits), the engine's exit procedure VespExitProc with the call
// point of the map-function dispatcher, and the data calls of adapter cards
// (GetInputBuffer, SetOutputBuffer) with the run's deferred clean-up list.
// External validators: extparser.h. The deferred clean-up records:
// deferredcleanup.h.
#ifndef VESP_VESPEXIT_H
#define VESP_VESPEXIT_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "deferredcleanup.h"
#include "maprun.h"

struct EngineIoContext;

// ExitCallKind: the code with which the engine calls the exit procedure.
typedef uint16_t ExitCallKind;
constexpr ExitCallKind EXITKIND_EXIT = 1;
constexpr ExitCallKind EXITKIND_DDE = 2;
constexpr ExitCallKind EXITKIND_RUN = 3;
constexpr ExitCallKind EXITKIND_DBQUERY = 4;
constexpr ExitCallKind EXITKIND_DBLOOKUP = 5;
constexpr ExitCallKind EXITKIND_GET = 6;
constexpr ExitCallKind EXITKIND_PUT = 7;
constexpr ExitCallKind EXITKIND_VALIDATOR = 8;
constexpr ExitCallKind EXITKIND_FUNCTION_LIB = 9;  // name->function of the installation's function_libs
constexpr ExitCallKind EXITKIND_REFUSED = 10;      // reported as an EXIT, refused by the dispatcher

// Longest texts the registry keeps: a library name of at most 259
// characters, a function name of at most 39; longer names are not found.
constexpr size_t EXIT_LIBRARY_SIZE = 260;
constexpr size_t EXIT_FUNCTION_SIZE = 40;

// The most entries the registry holds: an index fits the u16 of a deferred
// clean-up entry, where 65535 stands for "served by the resource manager".
constexpr int EXIT_TABLE_MAX = 65535;
constexpr uint16_t EXIT_INDEX_NONE = 65535;

// An exit function: the exit-call convention (one RunParmBlock, which
// carries every result; the function's own return value is never used).
typedef void (*ExitFunction)(RunParmBlock* block);

// One registry entry (320 bytes).
struct ExitLibEntry {
  ExitFunction lpfnExit;                  // 0: the exit function's address
  void* hLibrary;                         // 8: the handle the function was found in
  uint32_t bBorrowed;                     // 16: handle taken over from an earlier entry; never closed
  char szLibrary[EXIT_LIBRARY_SIZE];      // 20: the name as it was looked up
  char szFunction[EXIT_FUNCTION_SIZE];    // 280: the symbol name
};
static_assert(sizeof(ExitLibEntry) == 320);
static_assert(offsetof(ExitLibEntry, hLibrary) == 8);
static_assert(offsetof(ExitLibEntry, bBorrowed) == 16);
static_assert(offsetof(ExitLibEntry, szLibrary) == 20);
static_assert(offsetof(ExitLibEntry, szFunction) == 280);

extern "C" {

// The registry: one contiguous array whose entries never move (its storage
// is reserved once for EXIT_TABLE_MAX entries, so a reader holding an index
// never reads a freed table), null while empty; the count of entries; the
// registry lock, statically initialised.
extern ExitLibEntry* pExit;
extern int nExitCnt;
extern pthread_mutex_t gmtExit;

// Opens the registry empty (count 0, table null). A registry that already
// holds entries keeps them, since their indices are in use. 1.
int InitLibExit(void);
// Loads the library if no entry of the same name has it yet, finds the
// function and appends an entry. 1 added, 0 failed. The caller holds gmtExit.
int AllocExit(const char* library, const char* function);
// The index of the (library, function) entry, added when missing; -1 when
// it cannot be made (also for a null or over-long name).
int FindExit(const char* library, const char* function);
// The function of FindExit's entry, or null.
ExitFunction GetExitFunction(const char* library, const char* function);
// The entry at an index FindExit returned, or null for an index outside
// the registry. Entries never move: the pointer stays valid until exit.
ExitLibEntry* GetExitEntry(int index);
// Closes the entry's library handle: 1 when dlclose succeeded, else 0.
int FreeLibrary(ExitLibEntry* table, int index);
// Exit handler: waits until the launcher runs no map, closes every library
// an entry owns (not the borrowed ones) and frees the table.
void FreeLibExit(void);

// The engine's exit procedure for every map function and external
// validation: context the run's EngineIoContext, kind an ExitCallKind, the
// two texts of the function (either may be null; each has 256 spare bytes
// behind it), the parameter block. 1 success, 0 failure.
int VespExitProc(EngineIoContext* context, uint16_t kind, char* command, char* arguments,
                 RunParmBlock* block);

// The map-function dispatcher (EXIT, GET, PUT, DBQUERY, DBLOOKUP, DDE, RUN),
// called by VespExitProc with the working copy of the command between the
// adapter-event reports of the call. 1 success, 0 failure (the block's
// return code and message tell why). DDE, kind 10 and unknown kinds fail as
// "not found" (-99999 with the "AdptAdaptNotFound" text).
int VespExitProcEx(EngineIoContext* context, uint16_t kind, char* command, char* arguments,
                   RunParmBlock* block);

// Resource-name alias resolution in place over the command, the arguments
// and the block's input (each with 256 spare bytes behind it); the 256
// spare bytes are taken off the block's input length. 1.
int DoResAliasExits(EngineIoContext* context, uint16_t kind, char* command, char* arguments,
                    RunParmBlock* block);

// A function-library text name->function as the library path
// $VRN_HOME_DIR/function_libs/lib<name>.so (into library, 260 bytes) and the
// function (into *function, pointing into parts, 260 bytes). 1 rewritten; 0
// when the text has no name part (nothing changes); -1 when the function
// part is missing or the text or the path has 260 characters or more.
int SplitFunctionLibraryText(const char* text, char* parts, char* library, char** function);

// The text of the "AdptAdaptNotFound" key (at most 99 characters) into the
// block's message and -99999 into its return code.
void SetExitNotFound(RunParmBlock* block);

// Fetches this burst's data of the adapter-served input card behind handle
// entry `index` (handle number - 1) of the context and places it behind the
// handle. 1 ok, 0 failure; the call's result code and message go into the
// handle. `text` is the handle's card text (library,function,command or a
// database card's override text); it is read, never changed.
int GetInputBuffer(char* text, EngineIoContext* context, uint32_t index);
// Delivers the collected data of the output card behind handle entry
// `index` to its adapter. 1 ok, 0 failure; results as GetInputBuffer.
int SetOutputBuffer(char* text, EngineIoContext* context, uint32_t index);

// The deferred clean-up list of the run bound to the context: the run
// list's own list in an interactive console run, the launcher run's list in
// resource-manager mode, else the list the run list names. Null when the
// context has no run list.
DeferredCleanupList* FindCleanupList(EngineIoContext* context);

}  // extern "C"

#endif

// The run interface: the RUN entry through which the engine, adapters and
// programs loaded into the process run a map command line (RunMap and its
// profiling form ProfileMap), RUN instances that load a map once and run it
// many times, the once-per-process set-up of the interface outside the
// launcher with its exit handler, the reading of "@" command files, and the
// queries on compiled maps, command lines and resource-name aliases.
#ifndef VESP_RUNVESPEX_H
#define VESP_RUNVESPEX_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "cardinfo.h"
#include "deferredcleanup.h"
#include "maprun.h"

struct EngineIoContext;

// Statuses of the RUN entry (besides the parse statuses 54 to 77 and the
// run loop's codes).
constexpr int32_t RUNMAP_NO_MEMORY = 101;        // no I/O vector or no memory for the command file
constexpr int32_t RUNMAP_CMDFILE_OPEN = 103;     // the "@" command file cannot be opened
constexpr int32_t RUNMAP_CMDFILE_READ = 104;     // the "@" command file cannot be read whole
constexpr int32_t RUNMAP_CMDFILE_REJECTED = 105; // the "@" command file was rejected by the parser
constexpr int32_t RUNMAP_BAD_FLAGS = 137;        // the flag byte is no RUN combination
constexpr int32_t RUNMAP_BAD_BLOCK = 138;        // the block's size field was not 808
constexpr int32_t RUNMAP_NO_SETUP = 179;         // the run interface cannot be set up
// Statuses of the set-up (vespNewInitAPI) besides those of vespEnvSetup.
constexpr int32_t RUNAPI_OPEN_DEBUG = 159;       // the debug log cannot be opened
constexpr int32_t RUNAPI_OPEN_ABORT = 190;       // the abort log cannot be opened
constexpr int32_t RUNAPI_OPEN_SHMFILE = 155;     // ".vespShm" cannot be opened
constexpr int32_t RUNAPI_OPEN_PIDFILE = 158;     // ".vespPid" cannot be opened
constexpr int32_t RUNAPI_IPC = 162;              // the process IPC cannot be set up
constexpr int32_t RUNAPI_NO_TABLE = 191;         // the engine table cannot be made

// Size of the caller's buffer of GetINIFile: a file name of at most 259
// characters and its terminator.
constexpr size_t RUNMAP_INI_NAME_SIZE = 260;
// Size of szProfOutputFile: an "OUT=" line holds at most 299 characters.
constexpr size_t RUNMAP_PROF_OUT_SIZE = 300;

extern "C" {

// ---- Process globals of the run interface ----
// 1 once the set-up has run; written under gmtInitAPI, read atomically.
extern int gbVespAPIinited;
extern pthread_mutex_t gmtInitAPI;
// The profiling record of the ProfileMap call in progress, else null.
extern ProfileRecord* pprofInfo;
// The application title and the platform titles written into audit logs.
extern char szAppName[100];
extern char szTitleName[100];
extern char szTitleNameRun[100];
// The output file name of the last profile file read ("OUT=").
extern char szProfOutputFile[RUNMAP_PROF_OUT_SIZE];
// The engine table made by the set-up (or by the launcher / the in-process
// interface), null when none.
extern void* hpt;
// The process-wide resource-name alias table, null when none.
extern void* mrah;
// The process marker of run-file names: "_<pid><time>_".
extern char szPIDandTIME[64];
// The unique-file counter of run files (under gmtTmpName).
extern uint32_t uUniqueFile;
// The deferred clean-up list of the set-up, zeroed by it.
extern DeferredCleanupList ac;
// The product version text.
extern char szVersion[100];

// ---- RUN entry ----
// Runs the command text of the block (byte 32, its buffer length at byte 4):
// return code at byte 64 (also the result), message at byte 68, output data
// and length at bytes 40 and 8 (null and 0 when nothing was returned; the
// caller releases the data with free). The flag byte (167) chooses the kind
// of call (RUNFLAG_...): 0 an outside caller, 8 with the extension (byte 16)
// of a RUN instance, 1 (with 2) a running map's RUN function.
int RunMap(RunParmBlock* block);
// RunMap with the profiling record in force for the runs it starts.
int ProfileMap(RunParmBlock* block, ProfileRecord* profile);

// ---- RUN instances ----
// A RUN instance of the compiled map: its card information, EXEOPTS and
// absolute path in the instance's map set; the map is loaded at its first
// run. Null on any failure (memory, working directory, no card information,
// an absolute path of more than 259 characters).
RunParmExtension* InitializeRunMapInstance(const char* mapPath);
// on non-zero: the block runs the instance (extension field and flag bit 8);
// zero: clears both.
void RunMapUsesInstance(RunParmBlock* block, RunParmExtension* instance, int on);
// Releases the instance, its card information and its loaded map. 1.
int FreeRunMapInstance(RunParmExtension* instance);

// ---- Set-up of the run interface ----
// Once per process, under gmtInitAPI: localised texts, environment, logs,
// registry files, IPC, and with withTable the engine table; registers the
// exit handlers. 0, or a status code (179 when the localised texts cannot be
// opened; the next call tries again).
int vespNewInitAPI(int withTable);
// The exit handler registered by the set-up.
void vespNewExitAPI(void);
// Calls kept for the engine: the first two do nothing, the third releases
// the engine table.
int VespInitAPI(void);
void vespInitAPI_Once(void);
void VespExitAPI(void);

// ---- Queries ----
// The card information of a compiled map (an array the caller frees) with
// its count and, when exeOpts is not null, its EXEOPTS. 1 when card
// information was produced, else 0 (also when *cardInfos already holds a
// value). error receives the engine's error.
int GetCardIOs(const char* mapPath, CARDINFO** cardInfos, uint16_t* cardCount, EXEOPTS* exeOpts,
               uint16_t* error);
// The engine's database information of a database name of a compiled map
// (a text the caller frees). 1 when produced, else 0 (also when *info
// already holds a value).
int GetDatabaseInfo(const char* mapPath, const char* name, void** info);
// A leading "-prof=" option: reads the profile file it names into a new
// ProfileRecord (*profile, the caller frees it; null when the file cannot be
// read or lacks a key) and returns the text after the option's value. A
// command line without the option comes back unchanged and *profile is left
// alone; a null one gives null.
const char* GetProfileFlags(const char* commandLine, ProfileRecord** profile);
// A leading "-N=" or "-n=" option: the file name it gives into fileNameOut
// (RUNMAP_INI_NAME_SIZE bytes; a name of more than 259 characters gives an
// empty text) and the text after the value. Without the option the command
// line comes back unchanged and fileNameOut is left alone; null gives null.
const char* GetINIFile(const char* commandLine, char* fileNameOut);
// Reads the list's "@" command file and parses it into the list (no further
// "@" allowed). 0; 101 (memory), 103 (open) or 104 (read), the list's abort
// field then 1. The file's text stays with the list (pszCommandFile) until
// the run is over: echo data may point into it.
int GetArgsFromFile(MapRunList* list);
// Resolves the resource-name aliases of text into out (which holds the text
// length plus 256 bytes) for the run bound to context: a RUN child uses its
// list's alias table (and in launcher mode its system-definition file),
// any other run the process table mrah (and its launcher run's file). The
// alias library's result; 0 for a null text (nothing done).
int GetResourceAlias(const char* text, char* out, EngineIoContext* context);
// The alias table and system-definition file in force for a run of `map`
// (may be null) in `list` (may be null): a RUN child's list table (and in
// launcher mode its system-definition file), else the process table mrah and
// the file of the map's launcher run (null when none).
void GetAliasTableInForce(const MapRunList* list, const MAPSTORUN* map, void** table, const char** systemFile);

}  // extern "C"

#endif

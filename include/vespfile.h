// Run files of a map run: card overrides and shadow files, run directories,
// derived file names and the removal of run files after a run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cardrunstate.h"
#include "maprun.h"
#include "threadparam.h"

struct EngineIoVector;
struct EngineIoContext;

// The echo marker: the command of an input echo card whose data was taken.
#define VESP_ECHO_MARKER "%lt;data;%gt;"

// ResolvePath kinds: where the display text of a resolved path is kept.
constexpr uint16_t RESOLVE_AUDIT = 1;
constexpr uint16_t RESOLVE_TRACE = 2;
constexpr uint16_t RESOLVE_WORKDIR = 3;

extern "C" {

// ---- Card overrides and shadow files ----

// Merges the command line's card overrides into the run's cards and builds
// the run's CardRunState array. 1 success, 0 failure (out of memory, a
// database or adapter text that cannot be made, or a built name that does
// not fit its field). The vector is not read.
int OverrideCards(MAPSTORUN* run, EngineIoVector* vector);
// Names the shadow of every file card of a command-line run; stops at the
// first failure. 1 / 0.
int DoShadows(MAPSTORUN* run, EngineIoVector* vector);
// The launcher's form: every card whose THREADIO says adapter type 0.
int DoShadowsES(THREADPARAM* run, EngineIoVector* vector);
// Names the shadow of one card (and copies an input that asks for a shadow
// copy). 1 / 0.
int CheckForShadowFile(MAPSTORUN* run, EngineIoContext* context, int card);
// Copies the file `from` over the file `to` through the virtual file layer
// (plain-file kind 21, 32 KB at a time). 1 copied / 0 not.
int CopyShadowFile(MAPSTORUN* run, EngineIoContext* context, const char* from, const char* to);
// Stores a database card's override text (at most 2050 characters). 1 / 0.
int DoDBoverride(MAPSTORUN* run, int card, const char* text);
// Stores "library,function,command" of a named-adapter card. 1 / 0.
int GetAdapterShadow(MAPSTORUN* run, int card, uint16_t adapterType);
// The default delete function: does nothing.
int DummyDelete(RunParmBlock* block);
// Frees the run's display texts and every card's display-text pair.
void FreeMaskedAliasesCommandLines(MAPSTORUN* run);

// ---- Run directories and derived names ----

// Map name and map directory from the map path; changes to the map
// directory. 0 when the path has no directory part, the name or directory
// does not fit its field, or the directory cannot be entered.
int GotoMapDirectory(MAPSTORUN* run);
// Work-file prefix, ".hfn" name, trace file, audit log, audit shadow and (in
// a launcher run) the adapter trace file. 1; 0 when a name does not fit its
// field (that name is then left empty).
int FixDirectories(MAPSTORUN* run);
// Resolves aliases in path (260 bytes, in place) and makes it absolute
// against base; kind RESOLVE_... says where a display text goes. 1; 0 when
// the result does not fit (path is then left unchanged).
int ResolvePath(MAPSTORUN* run, char* path, const char* base, uint16_t kind);
// The audit shadow name in the audit log's directory. 1 / 0 (no memory).
int CreateAuditShadow(MAPSTORUN* run);

// ---- Removal of run files ----

// One byte per card: 1 when the card's action deletes its source or target.
int DoDelFlagsForRM(EngineIoVector* vector, uint8_t flags[]);
// Removes consumed sources and targets after the run; force is 1 when the
// map succeeded. Returns 1.
int DeleteIOfiles(EngineIoVector* vector, int force);
// Removes the run's work files.
void DeleteWorkFiles(MAPSTORUN* run);
// The run's closing summary: audit execution summary and the console line.
void DoReturnCode(MAPSTORUN* run, EngineIoVector* vector, uint16_t code, long seconds,
                  uint32_t ms);

// ---- What a crash leaves: append records and shadow owners ----

// Recovers one target after a crash: removes the shadows (and temporary
// backups) of runs whose process is gone (those meant for target and any
// other of the same processes), and, when an append to target never
// finished, cuts target back to the length it had before (the record
// ".<name>.vappend" beside it). An append in progress in a live process is
// left alone. The launcher calls it at start-up for every output file of its
// watches. 1 something was recovered, 0 nothing to do, -1 target exists but
// cannot be opened or cut back.
int vespRecoverTarget(const char* target);
// Recovers, as vespRecoverTarget does, every target of the folder dir that an
// unfinished append left its record beside (the folder of a target named by
// a pattern), after removing the orphans of gone processes. 1 something was
// recovered, 0 nothing to do, -1 a target could not be cut back or the folder
// not read.
int vespRecoverFolder(const char* dir);

// Appends to target through the open descriptor fd: vespBeginAppend takes
// target's exclusive lock (waiting a bounded time for another append),
// recovers an unfinished append, and records target's length durably
// (0, or -1 with nothing recorded and no lock held). vespEndAppend removes
// the record when complete, else cuts target back to the recorded length
// first (-1 when it cannot be cut back; the record then stays for the next
// recovery), and gives the lock back.
int vespBeginAppend(int fd, const char* target);
int vespEndAppend(int fd, const char* target, int complete);

// Owner records: the run claims file (a shadow or a temporary backup meant
// for target) while it lives; vespReleaseShadow gives the claim up once the
// file is consumed. vespSweepOrphans, called before a commit to target,
// removes the claimed files of every process that is gone (so those meant
// for target) and returns how many it removed; while no process came or
// went it costs one stat and one lock test per other live process. Without
// a temporary directory nothing is claimed. Claim: 1, 0 nothing to claim,
// -1 the record could not be made (the run goes on without it).
int vespClaimShadow(const char* target, const char* file);
void vespReleaseShadow(const char* file);
int vespSweepOrphans(const char* target);

// ---- Names shared by the routines above ----

// Short shadow names (VRN_USE83SHADOWFILES equal to "TRUE" in any case):
// -1 until read, then 0 or 1; read once per process.
extern short gsUse83Names;
int Use83ShadowNames(void);

// Name builders. Each returns the length of the name, or -1 (and an empty
// text) when it does not fit in size bytes. number is the card's number
// within its direction, from 1.
//   unique stem    "%s_%s%s%u"            prefix, map name, pid-and-time, unique
//   shadow         "%s_%s%s%u.%s%u.tmp"   or short "%s%02x%05x.tmp"
//   backup         "%s_%s%s%u.%s%u.bak"
//   audit shadow   "%s_%s%s%u.log.tmp"    or short "A%07x.tmp"
int MakeUniqueStem(char* out, size_t size, const char* prefix, const char* mapName,
                   const char* pidTime, uint32_t unique);
int MakeShadowFileName(char* out, size_t size, int shortForm, const char* prefix,
                       const char* mapName, const char* pidTime, uint32_t unique, int input,
                       uint32_t number);
int MakeBackupFileName(char* out, size_t size, const char* prefix, const char* mapName,
                       const char* pidTime, uint32_t unique, int input, uint32_t number);
int MakeAuditShadowFileName(char* out, size_t size, int shortForm, const char* prefix,
                            const char* mapName, const char* pidTime, uint32_t unique);
// "Run" for a map started through the RUN entry, else "Ves".
const char* RunFilePrefix(const MAPSTORUN* run);

// The two characters that name the work file of card index i (0-based within
// its direction): 01..99, then 00, then digit + letter (0A, 0B, ...).
void GetWorkFileCode(uint32_t index, char code[3]);

// Splits a path; every output is optional (null skips it). dir keeps its
// trailing '/', ext its dot; drive is always empty. Outputs must hold the
// whole path.
void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext);

// 1 when the path has the form of a network share root: two backslashes or
// "//", a server part, exactly one more separator and none after it.
int IsShareRoot(const char* path);
// 1 when the path is an existing directory, or does not exist and is a share
// root.
int IsDirectoryPath(const char* path);

// Milliseconds since the epoch modulo 2^32, also stored in *out;
// (uint32_t)-1 with *out untouched when the clock cannot be read.
uint32_t GetMSTick(uint32_t* out);
// ms as seconds with a point and three decimals ("0.005", "12.345"); out
// holds at least 16 bytes. run and seconds are not used. Returns 1.
int GetTimeBuf(MAPSTORUN* run, char* out, long seconds, uint32_t ms);

} // extern "C"

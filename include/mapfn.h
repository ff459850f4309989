// Map functions behind the exit procedure's dispatcher VespExitProcEx
// (declared in vespexit.h): EXIT of a library function or of a program,
// GET and PUT of a named adapter or a plain file, DBQUERY and DBLOOKUP
// through the database adapter, and DDE, which is refused. Also the name of
// a map's database trace file for the database adapters.
#ifndef VESP_MAPFN_H
#define VESP_MAPFN_H

#include <cstddef>
#include <cstdint>

#include "maprun.h"

struct EngineIoContext;

// Adapter object properties a map function sets.
constexpr uint32_t MAPFN_PROP_CALL_KIND = 305;    // 17 GET, 18 PUT, 19 DBLOOKUP, 20 DBQUERY
constexpr uint32_t MAPFN_PROP_QUERY = 322;        // the query text of a database function
constexpr uint32_t MAPFN_PROP_DB_INPUT = 325;     // the function's input data
constexpr uint32_t MAPFN_PROP_ALIAS_TABLE = 327;  // the process alias table
constexpr uint32_t MAPFN_PROP_SYSTEM_FILE = 328;  // the watch's system-definition file

// Call kinds of property 305.
constexpr int32_t MAPFN_CALL_GET = 17;
constexpr int32_t MAPFN_CALL_PUT = 18;
constexpr int32_t MAPFN_CALL_DBLOOKUP = 19;
constexpr int32_t MAPFN_CALL_DBQUERY = 20;

// Longest adapter command line a temporary function card holds.
constexpr size_t MAPFN_COMMAND_MAX = 2050;

// Size of GetDBTraceFileName's buffer: map directory (259), "/", map name
// (39), ".dbl" and the terminator.
constexpr size_t MAPFN_DBTRACE_NAME_SIZE = 304;

// Statuses of VespExit (the run interface's status codes); the dispatcher
// turns every one of them into -99999.
constexpr int32_t VESPEXIT_NO_MEMORY = 101;    // the command line cannot be built
constexpr int32_t VESPEXIT_OUTPUT_MEMORY = 102;  // the output buffer cannot grow
constexpr int32_t VESPEXIT_TMP_NAME = 109;     // no temporary name for "file="
constexpr int32_t VESPEXIT_TMP_CREATE = 110;   // the temporary file cannot be created
constexpr int32_t VESPEXIT_TMP_WRITE = 113;    // the input data cannot be written to it
constexpr int32_t VESPEXIT_POPEN = 119;        // the program cannot be started
constexpr int32_t VESPEXIT_PROGRAM_FAILED = 120;  // the program ended with a non-zero status

extern "C" {

// EXIT with a program: runs "program arguments 'data'" through the shell
// (the map's input data, up to its length or its first NUL, as one
// shell-quoted argument, left out when empty), or with arguments beginning
// "file=" (any case, after blanks and tabs) "program 'tmpfile'", where the
// private temporary file holds the input data and is removed afterwards.
// The program's standard output becomes the block's output (also when the
// program fails). 1 with return code 0 when the program exited with status
// 0; else 0 with one of the VESPEXIT_ codes.
int VespExit(EngineIoContext* context, const char* program, const char* arguments, RunParmBlock* block);

// DDE is not supported: always 0.
int DDEQuery(EngineIoContext* context, const char* command, const char* arguments, RunParmBlock* block);

// out = the map's directory + "/" + the map's name + ".dbl" (out holds
// MAPFN_DBTRACE_NAME_SIZE bytes). 1; 0 with a null argument.
int GetDBTraceFileName(MAPSTORUN* maprun, char* out);

}  // extern "C"

#endif

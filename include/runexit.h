// The RUN map function: a running map runs another compiled map inside its
// own exit call, on its own thread, and takes over the child's return code,
// message and output in the block the engine passed.
#ifndef VESP_RUNEXIT_H
#define VESP_RUNEXIT_H

#include <cstddef>
#include <cstdint>

#include "maprun.h"

struct EngineIoContext;

// Bytes the engine reserves in front of a RUN call's option text in the
// block's input; the input length counts them.
constexpr uint32_t RUN_INPUT_RESERVED = 264;
// Size of a child map path, terminator included (a MapSet's and a
// MAPSTORUN's path field).
constexpr size_t RUN_PATH_SIZE = 260;

extern "C" {

// Runs the compiled map named by mapName as a RUN child of the map bound to
// context. The options come in the block's input behind its 264 reserved
// bytes; the arguments text is not used. The child's return code, message
// and output come back in the block. 1 when the child's code counts as
// success (every warning does), else 0.
int DoRunExit(EngineIoContext* context, const char* mapName, const char* arguments, RunParmBlock* block);

// The absolute path of a RUN child into out (outSize bytes): white space
// trimmed on both sides, a relative name joined to mapDir, ".vmc" appended
// when the last path component has no '.' (a name directly under "/" gets
// none). 1, or 0 (out empty) when the path does not fit.
int RunExitMapPath(const char* mapName, const char* mapDir, char* out, size_t outSize);

// Rewrites the block's input into the child's command line in place: the
// path (quoted with embedded quotes doubled when it holds white space or a
// quote) and one blank, then the option text moved from behind the reserved
// bytes, then NUL; the rest of the input is zero-filled. 1 written, 0 (the
// input untouched) when the input is missing, shorter than the reserved
// bytes, or the command with its terminator would not fit in the input
// length.
int RunExitCommand(RunParmBlock* block, const char* path);

}  // extern "C"

#endif

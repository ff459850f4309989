// Helpers shared by the units of the file-access registry (vesplock,
// vespshm, vespshmrec); not part of the registry's interface.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "vespshm.h"

namespace vespshm {

// Size of the segment mapped at gpShm (0 when none).
extern size_t attachedSize;

// A diagnostic record on the main debug log with the given source tag; the
// message is formatted only with debug output on.
void debug(const char* tag, int line, int errnum, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Attaches segment `id` at gpShm and makes it current (gnShmID, size).
// A mapping already held is detached first. 1 / 0 (state unchanged).
int attach(int id);
// Detaches gpShm and clears it. 1 / 0 (errno set; state unchanged).
int detach();
// Locates the tables of the mapped segment: 1, or 0 when there is none or
// its capacities do not describe its size.
int locateCurrent(ShmTables* tables);

// Liveness of a process: kill(pid, 0) succeeds or fails with EPERM. A pid
// that cannot name one process (0, negative) is never alive.
bool pidAlive(long pid);

// Reads `length` bytes at `offset`, repeating interrupted and short reads:
// the bytes read (fewer at the end of the file) or -1.
ssize_t readAt(int descriptor, void* buffer, size_t length, off_t offset);
// Writes the whole buffer at `offset`: 1 / 0.
int writeAt(int descriptor, const void* buffer, size_t length, off_t offset);
// Size of an open file, or -1.
off_t fileSize(int descriptor);
// Opens (creating with mode 0666 when missing) a file of the temporary
// directory, `name` without a leading "/". Descriptor or -1.
int openTmpFile(const char* name);
// The temporary-directory path of `name` (for messages) into `out`.
void tmpPath(char* out, size_t size, const char* name);

} // namespace vespshm

#define VESPSHM_DEBUG(errnum, ...) ::vespshm::debug("vespshm", __LINE__, (errnum), __VA_ARGS__)

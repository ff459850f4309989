// The shadow copy of an input card that asks to be read from a copy: the
// source is copied into its shadow in 32 KB pieces before the map runs.

#include "vespfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesputil.h"

namespace {

constexpr size_t kCopyBuffer = 32768;

void debugRecord(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug("vespfile", line, errnum, message, info, VESP_DEBUG_INFO);
}

// The file steps of the copy. They work on plain descriptors until the
// virtual file layer's plain-file kind (21) can serve them.
void removeTarget(EngineIoContext*, const char* name)
{
  unlink(name);
}

int createTarget(EngineIoContext*, const char* name)
{
  int fd;
  do
    fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int openSource(EngineIoContext*, const char* name)
{
  int fd;
  do
    fd = open(name, O_RDONLY);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads up to count bytes, fewer only at the end of the file; -1 on error.
long readPiece(EngineIoContext*, int handle, char* buffer, size_t count)
{
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(handle, buffer + done, count - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long writePiece(EngineIoContext*, int handle, const char* buffer, size_t count)
{
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(handle, buffer + done, count - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

void closeHandle(EngineIoContext*, int handle)
{
  close(handle);
}

} // namespace

extern "C" int CopyShadowFile(MAPSTORUN* run, EngineIoContext* context, const char* from,
                              const char* to)
{
  (void)run;
  if (from == nullptr || to == nullptr)
    return 0;
  removeTarget(context, to);
  int target = createTarget(context, to);
  if (target < 0) {
    debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Create Failure: ", to);
    return 0;
  }
  int source = openSource(context, from);
  if (source < 0) {
    debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Open Failure: ", from);
    closeHandle(context, target);
    return 0;
  }
  char* buffer = static_cast<char*>(malloc(kCopyBuffer));
  if (buffer == nullptr) {
    debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Malloc Failure.");
    closeHandle(context, source);
    closeHandle(context, target);
    return 0;
  }
  int result = 0;
  for (;;) {
    long n = readPiece(context, source, buffer, kCopyBuffer);
    if (n < 0) {
      debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Read Failure: ", from);
      break;
    }
    long written = n > 0 ? writePiece(context, target, buffer, static_cast<size_t>(n)) : 0;
    if (written != n) {
      debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Write Failure: ", to);
      break;
    }
    if (static_cast<size_t>(n) < kCopyBuffer) {
      result = 1;
      break;
    }
  }
  free(buffer);
  closeHandle(context, source);
  closeHandle(context, target);
  return result;
}

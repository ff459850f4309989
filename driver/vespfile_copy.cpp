// The shadow copy of an input card that asks to be read from a copy: the
// source is copied into its shadow in 32 KB pieces through the virtual file
// layer (plain files of kind 21), before the map runs.

#include "vespfile.h"

#include <cerrno>
#include <cstdlib>

#include "vespio.h"
#include "vesputil.h"

namespace {

constexpr uint32_t kCopyBuffer = 32768;
constexpr uint16_t kPlainFile = 21;
constexpr uint16_t kReadOnly = 0;
constexpr uint16_t kReadWrite = 2;

void debugRecord(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug("vespfile", line, errnum, message, info, VESP_DEBUG_INFO);
}

} // namespace

extern "C" int CopyShadowFile(MAPSTORUN* run, EngineIoContext* context, const char* from,
                              const char* to)
{
  (void)run;
  if (from == nullptr || to == nullptr)
    return 0;
  vespRemove(context, to, 0);
  int32_t target = vespCreat(context, to, kPlainFile, kReadWrite);
  if (target == -1) {
    debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Create Failure: ", to);
    return 0;
  }
  int32_t source = vespOpen(context, from, kPlainFile, kReadOnly);
  if (source == -1) {
    debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Open Failure: ", from);
    vespClose(context, target, 0);
    return 0;
  }
  char* buffer = static_cast<char*>(malloc(kCopyBuffer));
  if (buffer == nullptr) {
    debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Malloc Failure.");
    vespClose(context, source, 0);
    vespClose(context, target, 0);
    return 0;
  }
  int result = 0;
  for (;;) {
    int32_t n = vespRead(context, source, buffer, kCopyBuffer);
    if (n < 0) {
      debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Read Failure: ", from);
      break;
    }
    int32_t written = n > 0 ? vespWrite(context, target, buffer, static_cast<uint32_t>(n)) : 0;
    if (written != n) {
      debugRecord(__LINE__, errno, "Error - CopyShadowFile(); Write Failure: ", to);
      break;
    }
    if (static_cast<uint32_t>(n) < kCopyBuffer) {
      result = 1;
      break;
    }
  }
  free(buffer);
  vespClose(context, source, 0);
  vespClose(context, target, 0);
  return result;
}

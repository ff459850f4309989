// Map adapter trace banners (START before and END after each map run of a
// watch that traces its adapters into a file of its own).

#include "adptrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "threadparam.h"

namespace {

// Indexed by [exe != 0][start != 0].
const char* const kBanner[2][2] = {
    {"\n-------- Holvex Nimbrel KOVA Map Adapter Trace File (RUN-END)--------\n%sInstance: %d  Map: %s\n\n",
     "-------- Holvex Nimbrel KOVA Map Adapter Trace File (RUN-START) --------\n%sInstance: %d  Map: %s\n\n"},
    {"\n******** Holvex Nimbrel KOVA Map Adapter Trace File (EXE-END)********\n%sInstance: %d  Map: %s\n\n",
     "******** Holvex Nimbrel KOVA Map Adapter Trace File (EXE-START) ********\n%sInstance: %d  Map: %s\n\n"},
};

// Opens the trace file for appending, creating it, and empties it first when
// asked: only a regular file, never one reached through a symbolic link (the
// name may have come over the control port) nor a device or FIFO, which
// could block or be written where the name does not point.
FILE* openTraceFile(const char* path, bool empty)
{
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0 || (empty && ftruncate(fd, 0) != 0)) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    close(fd);
  }
  return file;
}

}  // namespace

extern "C" int WriteMapAdapterTrace(THREADPARAM* pThreadParam, const char* pszMapPath, int exe, int start)
{
  if (pThreadParam == nullptr || pThreadParam->trace.bMode != ADAPTER_TRACE_FILE) {
    return 0;
  }
  // The setting's text is not trusted to be terminated within its array.
  const AdapterTraceSetting& setting = pThreadParam->trace;
  char path[sizeof setting.szText + 1];
  size_t pathLen = strnlen(setting.szText, sizeof setting.szText);
  memcpy(path, setting.szText, pathLen);
  path[pathLen] = '\0';

  bool empty = setting.bFlag != ADAPTER_TRACE_KEEP && exe != 0 && start != 0;
  FILE* file = openTraceFile(path, empty);
  if (file == nullptr) {
    return 0;
  }

  time_t now = time(nullptr);
  char when[64];
  if (ctime_r(&now, when) == nullptr) {
    strcpy(when, "\n");
  }
  char* text = nullptr;
  int length = asprintf(&text, kBanner[exe != 0][start != 0], when,
                        static_cast<int>(pThreadParam->dwInstance),
                        pszMapPath != nullptr ? pszMapPath : "");
  bool written = false;
  if (length >= 0) {
    written = fwrite(text, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
    free(text);
  }
  if (fclose(file) != 0) {
    written = false;
  }
  return written ? 1 : 0;
}

// Map adapter trace banners (START before and END after each map run of a
// watch that traces its adapters into a file of its own).

#include "adptrace.h"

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
  FILE* file = fopen(path, empty ? "w+" : "a+");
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

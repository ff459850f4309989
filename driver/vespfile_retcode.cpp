// The closing summary of a map run: the elapsed time, the audit log's
// execution summary and, in an interactive console list, the result line.

#include "vespfile.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "parsearg.h"
#include "success.h"
#include "vesputil.h"

namespace {

// True when format's conversions are exactly an integer, then two texts, as
// the result line fills them ("%%" aside).
bool isResultFormat(const char* format)
{
  const char expected[] = {'d', 's', 's'};
  size_t count = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%')
      continue;
    ++p;
    if (*p == '%')
      continue;
    while (*p != '\0' && strchr("-+ #0123456789.", *p) != nullptr)
      ++p;
    char conversion = *p == 'i' ? 'd' : *p;
    if (count >= sizeof expected || conversion != expected[count])
      return false;
    ++count;
    if (*p == '\0')
      break;
  }
  return count == sizeof expected;
}

} // namespace

extern "C" void DoReturnCode(MAPSTORUN* run, EngineIoVector* vector, uint16_t code,
                             long seconds, uint32_t ms)
{
  char elapsed[16];
  GetTimeBuf(run, elapsed, seconds, ms);
  if (run->nExecSummaryLevel != 0)
    WriteAuditMsg(vector, elapsed, code, run->dwWarningMask);

  const MapRunList* list = run->pRunList;
  if (list == nullptr || list->pExtension == nullptr || !list->pExtension->bInteractive)
    return;
  char message[MESSAGE_BUFFER_SIZE];
  GetMessage(code, message, sizeof message);
  int16_t effective = 0;
  const char* key = IsSuccess(&effective, run->dwWarningMask, code) ? "MapCompletedSec"
                    : effective < 0                                ? "MapFailedWarningSec"
                                                                   : "MapCouldNotCompleteSec";
  char format[201];
  GetStringFromResource(0, key, format, sizeof format);
  char line[512];
  if (isResultFormat(format))
    snprintf(line, sizeof line, format, static_cast<int>(effective), message, elapsed);
  else
    snprintf(line, sizeof line, "%s %d %s %s", format, static_cast<int>(effective), message,
             elapsed);
  if (nInterval != 0) {
    char text[sizeof line + 4];
    snprintf(text, sizeof text, "\n%s\n\n", line);
    vesp_printf(text);
  }
}

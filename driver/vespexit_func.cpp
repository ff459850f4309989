// The map-function dispatcher behind VespExitProc. The map functions (EXIT,
// GET, PUT, DBQUERY, DBLOOKUP, DDE, RUN) are not served yet: every call
// fails as "not found" with a diagnostic record naming the call.
#include <cerrno>
#include <cstdio>

#include "vespexit.h"
#include "vesputil.h"

extern "C" int VespExitProcEx(EngineIoContext* /*context*/, uint16_t kind, char* command, char* arguments,
                              RunParmBlock* block)
{
  char text[160];
  snprintf(text, sizeof text, "VespExitProcEx(); map function kind %u not served: [%.60s] [%.60s]",
           static_cast<unsigned>(kind), command != nullptr ? command : "", arguments != nullptr ? arguments : "");
  fnDoDebug("vespexit", __LINE__, errno, text, nullptr, VESP_DEBUG_INFO);
  SetExitNotFound(block);
  return 0;
}

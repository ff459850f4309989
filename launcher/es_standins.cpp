// Stand-ins for two routines whose units are not in the tree yet. Each is
// weak, so that the real one replaces it as soon as it is linked; delete the
// stand-in together with adding the real routine:
// - DoMonitor, the monitor service's run messages: nothing is sent;
// - LLogWarningsAndErrors, the report file's run entries: nothing is written.
#include "launcher.h"
#include "lnchreport.h"
#include "mapthread.h"
#include "vesputil.h"
#include "watch.h"

extern "C" {

__attribute__((weak)) void DoMonitor(THREADPARAM* /*run*/, uint32_t /*bStart*/) {}

__attribute__((weak)) uint32_t LLogWarningsAndErrors(THREADPARAM* /*run*/, uint32_t /*elapsedMs*/,
                                                     uint32_t /*isError*/, uint16_t /*returnCode*/) {
  return 0;
}

}  // extern "C"

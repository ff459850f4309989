// Stand-ins for three routines whose units are not in the tree yet. Each is
// weak, so that the real one replaces it as soon as it is linked; delete the
// stand-in together with adding the real routine:
// - VesperanThread, the map-run worker: until it lands, a worker keeps the
//   pool's hand-over and reports every run it is given as a run whose
//   map-run record could not be made (SimulateMapRun, code 52);
// - DoMonitor, the monitor service's run messages: nothing is sent;
// - LLogWarningsAndErrors, the report file's run entries: nothing is written.
#include "launcher.h"
#include "lnchreport.h"
#include "mapthread.h"
#include "vesputil.h"
#include "watch.h"

extern "C" {

__attribute__((weak)) void* VesperanThread(void* slot) {
  initThreadSpecificData(&gpnTsd);
  auto* given = static_cast<MapThreadSlot*>(slot);
  const MapThreadSlot self = *given;
  __atomic_store_n(&given->bStarted, 1u, __ATOMIC_RELEASE);
  for (;;) {
    if (__atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1) return nullptr;
    ezrWaitForSingleObject(self.hEvent, EZR_INFINITE);
    THREADPARAM* run = MapThreadSlotRun(self.dwIndex);
    if (run == nullptr) continue;
    const bool stopping = __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1;
    if (!stopping) {
      if (run->dwWatch < MAX_WATCHES) __atomic_store_n(&ttr[run->dwWatch].bRunActive, 1u, __ATOMIC_RELEASE);
      SimulateMapRun(run, SIMRUN_RECORD);
    }
    CallMappingThread(nullptr, static_cast<int>(self.dwIndex));
    LowerThreadNo();
    if (stopping) return nullptr;
  }
}

__attribute__((weak)) void DoMonitor(THREADPARAM* /*run*/, uint32_t /*bStart*/) {}

__attribute__((weak)) uint32_t LLogWarningsAndErrors(THREADPARAM* /*run*/, uint32_t /*elapsedMs*/,
                                                     uint32_t /*isError*/, uint16_t /*returnCode*/) {
  return 0;
}

}  // extern "C"

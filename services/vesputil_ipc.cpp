// Joining the process critical sections and the file-access registry.
#include "vesputil.h"

#include "vespshm.h"

extern "C" {

int vespIPC_Setup(void) {
  if (__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED)) {
    // A failure leaves the section unusable: records that need it are dropped.
    initProcCriticalSection(VESP_SEM_PROJ_DEBUG, gpnDebugSemID);
    initProcCriticalSection(VESP_SEM_PROJ_RMGR, gpnRmgrSemID);
  }
  if (!__atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) return 0;
  initProcCriticalSection(VESP_SEM_PROJ_SHM, gpnShmSemID);
  return openShm() != 0 ? 1 : 0;
}

} // extern "C"

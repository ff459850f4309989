// The launcher's process life cycle: its start-up state and its orderly
// exit.
#include <cstdlib>

#include "launchsvc.h"
#include "vespshm.h"
#include "vesputil.h"

extern "C" {

void* hrm = nullptr;
void* ghProf = nullptr;

void launcherExit(int nCode) {
  fnDoDebug("launcher", __LINE__, 0, "Launcher Exiting Now.", nullptr, VESP_DEBUG_INFO);
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  if (gnVespDoFileLocks) {
    int status = closeShm(1);
    if (status != 0) {
      QZLogMsg(5116, "Error - launcherExit(); Unable To Close Shared Memory, Exiting.", static_cast<uint32_t>(-1),
               "ldebug", 110);
      if (nCode == 0) nCode = status;
    }
    deleteProcCriticalSection(&gnShmSemID);
  }
  if (gnVespDoDebug) deleteProcCriticalSection(&gnDebugSemID);
  fnCloseAbortLog();
  fnCloseYarlDebug(&ghVespDebugMaps);
  fnCloseTxt(&ghEventLog);
  fnCloseDebug(&ghVespDebugInfo);
  fnCloseShmFile(&ghVespShm);
  fnCloseShmFile(&ghVespPid);
  close_kovaICU();
  exit(nCode);
}

}  // extern "C"

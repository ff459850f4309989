// The launcher's process life cycle: its start-up state and its orderly
// exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.h"
#include "launchsvc.h"
#include "vespshm.h"
#include "vesputil.h"

extern "C" {

void* hrm = nullptr;
void* ghProf = nullptr;

// The pid file: the process id in decimal and a NUL, no line end, readable
// and writable by all.
int makePidFile(void) {
  char path[VESP_MAX_PATH + 16];
  if (snprintf(path, sizeof path, "%s/.launcherPID", gszVespHomeDir) >= static_cast<int>(sizeof path)) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -1;
  fchmod(fd, 0666);
  char text[24];
  int length = snprintf(text, sizeof text, "%d", static_cast<int>(gpidNo)) + 1;
  bool ok = write(fd, text, static_cast<size_t>(length)) == length;
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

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

// The launcher's asynchronous signals, taken on one thread with sigwait:
// SIGUSR1 asks for an orderly stop (also while paused), SIGINT ends the
// signal thread once the launcher is stopping and is ignored before.
#include <cerrno>
#include <cstdio>

#include "launcher.h"
#include "vesputil.h"

extern "C" {

sigset_t vespSigSet;

int fnMainSetupSignals(void) {
  int result = 0;
  if (sigemptyset(&vespSigSet) != 0) {
    fnDoDebug("lsignal", __LINE__, errno, "Signal Handler - Error: sigemptyset().", nullptr, VESP_DEBUG_INFO);
    result = -1;
  }
  if (sigaddset(&vespSigSet, SIGINT) != 0) result = -1;
  if (sigaddset(&vespSigSet, SIGUSR1) != 0) {
    fnDoDebug("lsignal", __LINE__, errno, "Signal Handler - Invalid Signal: SIGCUSR1.", nullptr, VESP_DEBUG_INFO);
    result = -1;
  }
  if (sigaddset(&vespSigSet, SIGCHLD) != 0) {
    fnDoDebug("lsignal", __LINE__, errno, "Signal Handler - Invalid Signal: SIGCHLD.", nullptr, VESP_DEBUG_INFO);
    result = -1;
  }
  int rc = pthread_sigmask(SIG_BLOCK, &vespSigSet, nullptr);
  if (rc != 0) {
    fnDoDebug("lsignal", __LINE__, rc, "Signal Handler - Error: THREAD_SIGMASK().", nullptr, VESP_DEBUG_INFO);
    result = -1;
  }
  return result;
}

void* SIGthread(void* /*argument*/) {
  initThreadSpecificData(&gpnTsd);
  for (;;) {
    int signal = 0;
    int rc = sigwait(&vespSigSet, &signal);
    if (rc != 0) {
      char text[80];
      snprintf(text, sizeof text, "Signal Handler - Error, Invalid Return Status: [%d].", rc);
      fnDoDebug("lsignal", __LINE__, 0, text, nullptr, VESP_DEBUG_INFO);
    }
    if (signal == SIGUSR1) {
      __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
      if (__atomic_load_n(&gnPauseLauncher, __ATOMIC_ACQUIRE) == 1) {
        __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
        EnterCriticalSection(&gmtThreadResume);
        ResumeSuspendedThread(tidMain, &gbMainIsSuspended);
        LeaveCriticalSection(&gmtThreadResume);
      }
      fnDoDebug("lsignal", __LINE__, 0, "Info- SIGthread(): Received Shutdown Command.", nullptr, VESP_DEBUG_INFO);
    } else if (signal == SIGINT) {
      if (__atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 0) continue;
      fnDoDebug("lsignal", __LINE__, 0, "Signal Info: Exiting SIGthread.", nullptr, VESP_DEBUG_INFO);
      EnterCriticalSection(&gmtThreadCount);
      __atomic_sub_fetch(&gnAdminThreadNo, 1, __ATOMIC_ACQ_REL);
      LeaveCriticalSection(&gmtThreadCount);
      return nullptr;
    } else if (signal != SIGCHLD) {
      // SIGCHLD: no directory-monitor child is ever started, so none is reaped.
      char text[80];
      snprintf(text, sizeof text, "Signal Info: Received Signal - [%d].", signal);
      fnDoDebug("lsignal", __LINE__, 0, text, nullptr, VESP_DEBUG_INFO);
    }
  }
}

}  // extern "C"

// The launcher's asynchronous signals, taken on one thread with sigwait:
// SIGUSR1 asks for an orderly stop (also while paused), SIGINT ends the
// signal thread once the launcher is stopping and is ignored before, SIGCHLD
// reaps only the directory-monitor child. The handlers at the end exist for
// a launcher variant that installs them; this one never does.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "launcher.h"
#include "vesputil.h"

extern "C" {

sigset_t vespSigSet;
pid_t gpidChildNo = -1;
int gbSigThreadAlive = 0;
int gnDoStatusUpdate = 0;

}  // extern "C"

namespace {

void Debug(int line, const char* message, int error = 0) {
  fnDoDebug("lsignal", line, error, message, nullptr, VESP_DEBUG_INFO);
}

// Reaps child (any child when -1) without blocking and writes what became
// of it; zeroStatus is written for a child that exited with status 0.
void ReapChild(pid_t child, const char* zeroStatus) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) Debug(__LINE__, "Warning - waitpid() call interrupted.");
  if (pid < 0) {
    Debug(__LINE__, "Signal Error: unable to get child status.", errno);
    return;
  }
  if (pid == 0) return;
  // A reaped child's id may be given to another process: the shutdown must
  // not find it as the directory monitor's.
  pid_t reaped = pid;
  __atomic_compare_exchange_n(&gpidChildNo, &reaped, static_cast<pid_t>(-1), false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  char text[100];
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      if (zeroStatus == nullptr) return;
      snprintf(text, sizeof text, zeroStatus, static_cast<long>(pid));
    } else {
      snprintf(text, sizeof text, "Child %ld terminated, return status is %ld.\n", static_cast<long>(pid),
               static_cast<long>(WEXITSTATUS(status)));
    }
  } else if (WIFSIGNALED(status)) {
    snprintf(text, sizeof text, "Child %ld terminated due to signal not caught.\n", static_cast<long>(pid));
  } else {
    return;
  }
  Debug(__LINE__, text);
}

void OtherSignal(int line, int signal) {
  char text[80];
  snprintf(text, sizeof text, "Signal Info: Received Signal - [%d].", signal);
  Debug(line, text);
}

}  // namespace

extern "C" {

int fnMainSetupSignals(void) {
  int result = 0;
  if (sigemptyset(&vespSigSet) != 0) {
    Debug(__LINE__, "Signal Handler - Error: sigemptyset().", errno);
    result = -1;
  }
  if (sigaddset(&vespSigSet, SIGINT) != 0) result = -1;
  if (sigaddset(&vespSigSet, SIGUSR1) != 0) {
    Debug(__LINE__, "Signal Handler - Invalid Signal: SIGCUSR1.", errno);
    result = -1;
  }
  if (sigaddset(&vespSigSet, SIGCHLD) != 0) {
    Debug(__LINE__, "Signal Handler - Invalid Signal: SIGCHLD.", errno);
    result = -1;
  }
  int rc = pthread_sigmask(SIG_BLOCK, &vespSigSet, nullptr);
  if (rc != 0) {
    Debug(__LINE__, "Signal Handler - Error: THREAD_SIGMASK().", rc);
    result = -1;
  }
  return result;
}

void* SIGthread(void* /*argument*/) {
  __atomic_store_n(&gbSigThreadAlive, 1, __ATOMIC_RELEASE);
  initThreadSpecificData(&gpnTsd);
  for (;;) {
    int signal = 0;
    int rc = sigwait(&vespSigSet, &signal);
    if (rc != 0) {
      char text[80];
      snprintf(text, sizeof text, "Signal Handler - Error, Invalid Return Status: [%d].", rc);
      Debug(__LINE__, text);
    }
    if (signal == SIGUSR1) {
      __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
      if (__atomic_load_n(&gnPauseLauncher, __ATOMIC_ACQUIRE) == 1) {
        __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
        EnterCriticalSection(&gmtThreadResume);
        ResumeSuspendedThread(tidMain, &gbMainIsSuspended);
        LeaveCriticalSection(&gmtThreadResume);
      }
      Debug(__LINE__, "Info- SIGthread(): Received Shutdown Command.");
    } else if (signal == SIGCHLD) {
      // Only the directory-monitor child is reaped; other children are
      // left to whoever started them.
      pid_t child = __atomic_load_n(&gpidChildNo, __ATOMIC_ACQUIRE);
      if (child != -1) ReapChild(child, nullptr);
    } else if (signal == SIGINT) {
      if (__atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 0) continue;
      Debug(__LINE__, "Signal Info: Exiting SIGthread.");
      __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
      EnterCriticalSection(&gmtThreadCount);
      __atomic_sub_fetch(&gnAdminThreadNo, 1, __ATOMIC_ACQ_REL);
      __atomic_store_n(&gbSigThreadAlive, 0, __ATOMIC_RELEASE);
      LeaveCriticalSection(&gmtThreadCount);
      return nullptr;
    } else {
      OtherSignal(__LINE__, signal);
    }
  }
}

// ---- Never installed ----

void sigAlarmHandler(int /*signal*/) {}

ssize_t vespReadTimeout(int fd, void* buffer, size_t size, unsigned seconds) {
  struct sigaction action = {};
  action.sa_handler = sigAlarmHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  if (alarm(seconds) != 0) Debug(__LINE__, "Warning: vespReadTimeout - Alarm Was Already Set.");
  ssize_t result = read(fd, buffer, size);
  if (result < 0 && errno == EINTR) Debug(__LINE__, "Warning: vespReadTimeout - Read Timed Out.");
  alarm(0);
  signal(SIGALRM, SIG_DFL);
  return result;
}

void sigUsr1Handler(int /*signal*/) {
  pid_t child = __atomic_load_n(&gpidChildNo, __ATOMIC_ACQUIRE);
  if (__atomic_load_n(&gnPauseLauncher, __ATOMIC_ACQUIRE) == 0) {
    Debug(__LINE__, "Signal Handler - Pause Command Received.");
    __atomic_store_n(&gnPauseLauncher, 1, __ATOMIC_RELEASE);
    if (child != -1) kill(child, SIGUSR2);
  } else {
    Debug(__LINE__, "Signal Handler - Resume Command Received.");
    __atomic_store_n(&gnPauseLauncher, 0, __ATOMIC_RELEASE);
  }
}

void sigUsr2Handler(int /*signal*/) {
  Debug(__LINE__, "Signal Handler - Shutdown Command Received.");
  pid_t child = __atomic_load_n(&gpidChildNo, __ATOMIC_ACQUIRE);
  if (child != -1) kill(child, SIGUSR2);
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&gnRezEraShutdown, 1, __ATOMIC_RELEASE);
}

void sigChldHandler(int /*signal*/) {
  ReapChild(__atomic_load_n(&gpidChildNo, __ATOMIC_ACQUIRE), "Child %ld terminated normally, return status is zero.\n");
}

int fnMainSetupSignalsLCI(void) {
  int result = 0;
  if (sigemptyset(&vespSigSet) != 0) {
    Debug(__LINE__, "Signal Handler - Error: sigemptyset().", errno);
    result = -1;
  }
  if (sigaddset(&vespSigSet, SIGINT) != 0) result = -1;
  int rc = pthread_sigmask(SIG_BLOCK, &vespSigSet, nullptr);
  if (rc != 0) {
    Debug(__LINE__, "Signal Handler - Error: THREAD_SIGMASK().", rc);
    result = -1;
  }
  return result;
}

void* SIGthreadLCI(void* /*argument*/) {
  for (;;) {
    int signal = 0;
    if (sigwait(&vespSigSet, &signal) != 0) continue;
    if (signal == SIGINT)
      __atomic_store_n(&gnDoStatusUpdate, 0, __ATOMIC_RELEASE);
    else
      OtherSignal(__LINE__, signal);
  }
}

}  // extern "C"

// The launcher's process life cycle: its start-up state and its orderly
// exit. Every end of the launcher after the first start-up steps goes
// through launcherExit; each of its steps acts only on what start-up made.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "launcher.h"
#include "launchsvc.h"
#include "lnchlog.h"
#include "lnchreport.h"
#include "mapthread.h"
#include "mstatsoc.h"
#include "pending.h"
#include "platform/alias.h"
#include "platform/engine.h"
#include "platform/rmclient.h"
#include "pwmask.h"
#include "runmapcache.h"
#include "runvespex.h"
#include "triggers.h"
#include "vespsem.h"
#include "vespshm.h"
#include "vesputil.h"
#include "watch.h"

extern "C" {

void* hrm = nullptr;
void* ghProf = nullptr;
int gbStartupInitDone = 0;
int gbServicesInited = 0;
int gbLauncherAlreadyRunning = 0;

}  // extern "C"

namespace {

constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);

int Load(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void Debug(int line, const char* message, int error = 0) {
  fnDoDebug("launcher", line, error, message, nullptr, VESP_DEBUG_INFO);
}

void Log(uint32_t message, const char* text, int line) { QZLogMsg(message, text, kNoInstance, "launcher", line); }

// The run parameters waiting on a watch's queue, in the order its
// dispatcher takes them.
template <typename Visit>
void ForEachQueued(TIMETORUN& t, Visit visit) {
  bool arrival = t.bArrivalOrder != 0;
  THREADPARAM* entry = arrival ? t.pArrivalHead : t.pNameHead;
  while (entry != nullptr) {
    THREADPARAM* next = arrival ? entry->pArrivalNext : entry->pNameNext;
    visit(entry);
    entry = next;
  }
}

// Messages 2142 and 2143 for every run still waiting for its inputs; source
// names are logged with password values masked.
void LogPendingRuns(uint32_t watches) {
  for (uint32_t w = 0; w < watches; ++w) {
    TIMETORUN& t = ttr[w];
    EnterCriticalSection(&t.pendingLock);
    ForEachQueued(t, [](THREADPARAM* run) {
      char text[80];
      snprintf(text, sizeof text, "all triggers = %d: (inputs follow)", static_cast<int>(run->bReady));
      Log(2142, text, __LINE__);
      for (uint16_t card = 0; run->pIO != nullptr && card < run->wInputs; ++card) {
        snprintf(text, sizeof text, "#%d = %d", card + 1, static_cast<int>(run->pIO[card].bArrived));
        Log(2143, text, __LINE__);
        Log(2143, vesp::maskPasswords(run->pIO[card].szName).c_str(), __LINE__);
      }
    });
    LeaveCriticalSection(&t.pendingLock);
  }
}

// Frees every run still queued, then the watch's pending lock.
void FreePendingRuns(uint32_t watches) {
  for (uint32_t w = 0; w < watches; ++w) {
    TIMETORUN& t = ttr[w];
    EnterCriticalSection(&t.pendingLock);
    ForEachQueued(t, [w](THREADPARAM* run) {
      FreeThreadParam(run);
      UnlinkPendingThread(run, w);
      if (run->bHeapEntry) free(run);
    });
    LeaveCriticalSection(&t.pendingLock);
    DeleteCriticalSection(&t.pendingLock);
  }
}

// Ends the signal thread with a SIGINT and reports how it went.
void StopSignalThread() {
  if (Load(&gbSigThreadAlive) != 1) {
    Debug(__LINE__, "Info- terminateLauncher(): Signal Handling Thread Not Found.");
    return;
  }
  int rc = pthread_kill(tidSigHandler, SIGINT);
  if (rc != 0) {
    Debug(__LINE__, "Error- terminateLauncher(): Unable To Terminate Signal Handling Thread.", rc);
    if (Load(&gbSigThreadAlive) == 1 && pthread_kill(tidSigHandler, SIGINT) != 0)
      Debug(__LINE__, "Error- terminateLauncher(): 2nd Try, Unable To Terminate Signal Handling Thread.");
    return;
  }
  SleepMs(1000);
  if (Load(&gbSigThreadAlive) != 1)
    Debug(__LINE__, "Info- terminateLauncher(): Signal Handling Thread Terminated.");
  else
    Debug(__LINE__, "Error- terminateLauncher(): Signal Handling Thread Is Still Alive!.");
}

}  // namespace

extern "C" {

int terminateLauncher(void) {
  EnterCriticalSection(&gmtThread);
  if (Load(&gnStopLauncher) == 0) return LeaveCriticalSection(&gmtThread) == 0 ? 0 : 1;
  // 1. The service threads end on the stop flag; the signal thread only on
  //    the SIGINT of step 7.
  for (int second = 0; second < 8 && Load(&gnAdminThreadNo) != 0; ++second) SleepMs(1000);
  // 2.
  Log(119, "", __LINE__);
  if (hrm != nullptr) {
    RMDestroy(hrm, static_cast<uint32_t>(gpidNo));
    hrm = nullptr;
  }
  Log(120, "", __LINE__);
  Log(117, "", __LINE__);
  if (hpt != nullptr) {
    DestroyTable(hpt);
    hpt = nullptr;
  }
  Log(118, "", __LINE__);
  // 3.
  Debug(__LINE__, "BEGIN: Wait for Threads To Complete ...");
  while (Load(&gnThreadNo) != 0) SleepMs(500);
  Debug(__LINE__, "END: All Threads Have Completed.");
  // 4. Only watches whose run state (and pending lock) was made.
  uint32_t watches = se.ppet != nullptr ? se.dwCount : 0;
  LogPendingRuns(watches);
  // 5. and 6.
  if (mrah != nullptr) {
    uint16_t error = 0;
    FreeResourceAliasTable(mrah, &error);
    mrah = nullptr;
  }
  for (uint16_t i = 0; pchangeHandle != nullptr && i < tCnt; ++i) free(pchangeHandle[i]);
  free(pchangeHandle);
  pchangeHandle = nullptr;
  tCnt = 0;
  // 7. to 9.
  StopSignalThread();
  FreePendingRuns(watches);
  Debug(__LINE__, "Info - TerminateLauncher(): Pending Threads Removed.");
  FreeLastTriggerFiles();
  Log(2139, "", __LINE__);
  Log(122, "", __LINE__);
  // 10. and 11.
  TerminateKOVALog();
  if (se.ppet != nullptr) {
    DestroyTriggers();
    if (__atomic_load_n(&gbUseRunMapCache, __ATOMIC_ACQUIRE)) DestroyRunMapTable();
    FreePET(se.ppet, se.dwCount);
  }
  // 12.
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  return LeaveCriticalSection(&gmtThread) == 0 ? 0 : 1;
}

void launcherExit(int nCode) {
  // 1. and 2.
  Debug(__LINE__, "Launcher Exiting Now.");
  __atomic_store_n(&gnStopLauncher, 1, __ATOMIC_RELEASE);
  bool inited = Load(&gbStartupInitDone) == 1;
  if (inited) {
    // 3. to 6.
    while (__atomic_load_n(&vespStat.dwWord[STAT_WORD_MAPS_RUNNING], __ATOMIC_ACQUIRE) != 0) SleepMs(200);
    WakeMapThreads();
    terminateLauncher();
    ezrCriticalSectionDestroy(&csMapThread);
    // 7. to 9.
    DoStat(STAT_LAUNCHER_STATE, STAT_STATE_STOPPED, nullptr);
    if (Load(&gbServicesInited) == 1) {
      SleepMs(2000);
      __atomic_store_n(&gnStopSocThreadsNow, 1, __ATOMIC_RELEASE);
      VespStatTerminate();
    }
    // 10.
    if (Load(&gnLauncherStartUp) == 1) LLogExitStatistics();
    LLogFree();
    // 11. The numbered log is closed by now: the failure also goes to the
    //     debug log.
    if (gnVespDoFileLocks) {
      int status = closeShm(1);
      if (status != 0) {
        const char* text = "Error - launcherExit(); Unable To Close Shared Memory, Exiting.";
        ReportError(text);
        Debug(__LINE__, text, status);
        if (nCode == 0) nCode = status;
      }
    }
    // 12. and 13.
    if (!gbLauncherAlreadyRunning) updateLExitStatFile(static_cast<uint32_t>(nCode));
    if (gnVespDoFileLocks && gpnShmSemID != nullptr) deleteProcCriticalSection(gpnShmSemID);
    if (gnVespDoDebug && gpnDebugSemID != nullptr) deleteProcCriticalSection(gpnDebugSemID);
  }
  // 14. to 16.
  fnCloseAbortLog();
  fnCloseYarlDebug(&ghVespDebugMaps);
  fnCloseTxt(&ghEventLog);
  fnCloseDebug(&ghVespDebugInfo);
  fnCloseShmFile(&ghVespShm);
  fnCloseShmFile(&ghVespPid);
  if (inited) freeSuspendedList();
  close_kovaICU();
  // 17. to 19.
  // Read once: the signal thread sets it back to -1 when it reaps the
  // child, and kill(-1) would reach every process of the user.
  const pid_t child = __atomic_load_n(&gpidChildNo, __ATOMIC_ACQUIRE);
  if (child > 0 && kill(child, 0) == 0) kill(child, SIGKILL);
  removePidFile();
  exit(nCode);
}

}  // extern "C"

// The launcher's spine: the start-up in its fixed order, the service threads
// main starts, and the main thread's supervision with the pause, resume and
// stop protocol.
//
// Pieces that come with their own units are called at their place in the
// order; where such a unit is not in the tree yet, its single call site is
// marked "Wired in with ..." and the step does nothing until it lands.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "adptstuf.h"
#include "cardinfo.h"
#include "launcher.h"
#include "launchio.h"
#include "launchsvc.h"
#include "ldir.h"
#include "lnchlog.h"
#include "lnchreport.h"
#include "mapthread.h"
#include "maprun.h"
#include "mstatsoc.h"
#include "mstatsoc_stat.h"
#include "platform/alias.h"
#include "platform/engine.h"
#include "platform/ini.h"
#include "platform/rmclient.h"
#include "runmapcache.h"
#include "runvespex.h"
#include "threadparam.h"
#include "triggers.h"
#include "vespexit.h"
#include "vespfile.h"
#include "vespsignal.h"
#include "vespio.h"
#include "vespshm.h"
#include "vesputil.h"
#include "vthread.h"
#include "watch.h"

extern "C" {

int gnPauseLauncher = 0;
int gnThreadNo = 0;
int gnAdminThreadNo = 0;
int gnInitedLauncher = 0;
int gnLauncherStartUp = 0;
int gbMainIsSuspended = 0;
int bReallyPaused = 0;
int gbVespTimerNotStarted = 1;
int gnVespTimerIsRunning = 0;
int gbVespTimerProcIsSuspended = 0;
int gbVespMonProcIsReady = 0;
pid_t gpid = 0;

pthread_t tidMain, tidSigHandler, tidVespControlThread, tidVespStatProcThread, tidVespMonProcThread,
    tidVespTimerThread, tidPauseThread;

char szComputerName[LAUNCHER_COMPUTER_NAME_SIZE];
ExitFunction (*lpfnExitFn)(const char* library, const char* function) = nullptr;
const char* gpszProgramName = nullptr;
uint32_t dwInstance = 1;
uint32_t dwMapCount = 0;
uint32_t dwstarttime = 0;
uint32_t gbLoadMapEveryTime = 0;
RunStatusProc lpMSProc = nullptr;
const char szVespVersionLabel[] = "VersionLabel=1.0.0";
char** pchangeHandle = nullptr;
uint16_t tCnt = 0;

pthread_mutex_t gmtVesperanThreadStartup = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtUniqueFile = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtThread = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtThreadSuspend = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtThreadCount = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtNetStatus = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtMiscMonitor = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtLauncherLog = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtMonitor = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtMiscComm = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtRunMap = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtStatInfo = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtThreadResume = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtInstance = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtPTI = PTHREAD_MUTEX_INITIALIZER;
EzrCriticalSection csMapThread;

}  // extern "C"

namespace {

constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);

int Load(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void Store(int* flag, int value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void Debug(int line, const char* message, const char* info = nullptr) {
  fnDoDebug("launcher", line, 0, message, info, VESP_DEBUG_INFO);
}

void Log(uint32_t message, const char* text, int line) { QZLogMsg(message, text, kNoInstance, "launcher", line); }

// A failure from the resource-manager step on: the debug record, the
// numbered message where there is one, the report's start-up section
// written as failed, and the orderly exit.
[[noreturn]] void StartupFailure(int line, const char* text, uint32_t message = 0, const char* messageText = "") {
  Debug(line, text);
  if (message != 0) Log(message, messageText, line);
  LLogStartUp(0);
  launcherExit(-1);
}

// The row of main's thread table for one service thread.
struct ServiceRow {
  const char* name;
  ThreadRoutine routine;  // null: the unit that provides it is not in the tree yet
  uint16_t priority;
  pthread_t* threadId;
  const char* failure;
};

// Starts one row; false when its routine is not there (nothing started).
bool StartRow(const ServiceRow& row, void* argument) {
  if (row.routine == nullptr) return false;
  if (StartServiceThread(row.name, row.routine, argument, row.priority, row.threadId) != 0)
    StartupFailure(__LINE__, row.failure);
  return true;
}

pthread_t gDispatcherTid;

// Rows 2 to 6 of main's thread table. Each routine comes with its own unit:
// the control service, the status and monitor listeners, the timer and the
// pending dispatcher.
const ServiceRow kControlRow = {"VespControlProcThread", VespControlProcThread, THREAD_PRIORITY_SERVICE,
                                &tidVespControlThread, "Error: In Creating VespControlProc Thread."};
const ServiceRow kStatusRow = {"VespStatProcThread", VespStatProcThread, THREAD_PRIORITY_SERVICE,
                               &tidVespStatProcThread, "Error: In Creating VespStatProc Thread."};
const ServiceRow kMonitorRow = {"VespMonProcThread", VespMonProcThread, THREAD_PRIORITY_SERVICE,
                                &tidVespMonProcThread, "Error: In Creating VespMonProc Thread."};
const ServiceRow kTimerRow = {"VespTimerProc", VespTimerProc, THREAD_PRIORITY_SERVICE,
                              &tidVespTimerThread, "Error: In Creating VespTimerProc Thread."};
const ServiceRow kDispatcherRow = {"VespInitPendingProc", VespInitPendingProc, THREAD_PRIORITY_SERVICE,
                                   &gDispatcherTid, "Error: In Creating VespInitPendingProc Thread."};

bool gDispatcherStarted = false;

// The pending dispatcher's suspended flag lives in the run state of watch 0.
int* DispatcherSuspended() { return reinterpret_cast<int*>(&ttr[0].bDispatcherSuspended); }

// True when the thread cannot do any work: suspended, or not running at all.
bool DispatcherParked() { return !gDispatcherStarted || Load(DispatcherSuspended()) == 1; }
bool TimerParked() {
  return Load(&gbVespTimerNotStarted) == 1 || Load(&gnVespTimerIsRunning) != 1 ||
         Load(&gbVespTimerProcIsSuspended) == 1;
}

// A pause that the launcher no longer wants: resumed or stopping.
bool PauseWithdrawn() { return Load(&gnPauseLauncher) == 0 || Load(&gnStopLauncher) == 1; }

uint32_t MapsRunning() {
  return __atomic_load_n(&vespStat.dwWord[STAT_WORD_MAPS_RUNNING], __ATOMIC_ACQUIRE);
}

void LowerAdminThreads() {
  EnterCriticalSection(&gmtThreadCount);
  __atomic_sub_fetch(&gnAdminThreadNo, 1, __ATOMIC_ACQ_REL);
  LeaveCriticalSection(&gmtThreadCount);
}

// The record-size line of message 1116.
void LogRecordSizes() {
  char text[300];
  snprintf(text, sizeof text,
           "THREADPARAM = %d, THREADIO = %d, MAPSTORUN = %d, CARDINFO = %d, EXEOPTS = %d, EVENT_TRIGGER = %d, "
           "TIMETORUN = %d, MAPINPUTCARDS = %d, MAPOUTPUTCARDS = %d, ERRORSTATINFO = %d",
           static_cast<int>(sizeof(THREADPARAM)), static_cast<int>(sizeof(THREADIO)),
           static_cast<int>(sizeof(MAPSTORUN)), static_cast<int>(sizeof(CARDINFO)),
           static_cast<int>(sizeof(EXEOPTS)), static_cast<int>(sizeof(EVENT_TRIGGER)),
           static_cast<int>(sizeof(TIMETORUN)), static_cast<int>(sizeof(MAPINPUTCARDS)),
           static_cast<int>(sizeof(MAPOUTPUTCARDS)), static_cast<int>(sizeof(ERRORSTATINFO)));
  Log(1116, text, __LINE__);
}

// The command-line words after the program name, each followed by a blank.
char* JoinCommandLine(int argc, char** argv) {
  size_t size = 1;
  for (int i = 1; i < argc; ++i) size += strlen(argv[i]) + 1;
  if (argc <= 1) size = 260;
  char* text = static_cast<char*>(malloc(size));
  if (text == nullptr) return nullptr;
  char* p = text;
  for (int i = 1; i < argc; ++i) {
    size_t length = strlen(argv[i]);
    memcpy(p, argv[i], length);
    p += length;
    *p++ = ' ';
  }
  *p = '\0';
  return text;
}

// Opens one start-up file that all users may read and write.
int OpenShared(int (*open)(const char*), const char* name, int* descriptor, int failure) {
  *descriptor = open(name);
  if (*descriptor < 0) {
    closeLdebugFiles();
    return failure;
  }
  if (*descriptor > 0) fchmod(*descriptor, 0666);
  return 0;
}

// A crash of an earlier launcher may have left a half-done append or an
// orphan shadow beside a watch's output file: each named file target, and
// every target in the folder of a target named by a pattern, is put back in
// order before any run writes to it.
void RecoverOutputTargets() {
  EVENT_TRIGGER* watches = se.ppet != nullptr ? *se.ppet : nullptr;
  for (uint32_t w = 0; watches != nullptr && w < se.dwCount; ++w) {
    for (uint16_t c = 0; c < watches[w].wOutputs; ++c) {
      const MAPOUTPUTCARDS& card = watches[w].pOutputs[c];
      if (card.wType != ADAPTER_FILE || card.szName[0] == '\0') continue;
      if (strpbrk(card.szName, "*?") == nullptr) {
        vespRecoverTarget(card.szName);
        continue;
      }
      // The wildcard stands in the name's last part.
      const char* slash = strrchr(card.szName, '/');
      if (slash == nullptr || strpbrk(slash, "*?") == nullptr) continue;
      char dir[sizeof card.szName];
      snprintf(dir, sizeof dir, "%.*s", slash == card.szName ? 1 : static_cast<int>(slash - card.szName), card.szName);
      if (strpbrk(dir, "*?") == nullptr) vespRecoverFolder(dir);
    }
  }
}

// Steps 11 to 33 of the start-up, after the configuration and startupInit.
void StartServices(char* programPath) {
  // 11. The resource manager.
  hrm = RMInit(szINIfile, QZLogMsg, 1, bglobalRM, 0);
  if (hrm == nullptr) StartupFailure(__LINE__, "Error: hrm rminit Error.");
  Log(1106, "", __LINE__);
  Log(106, "", __LINE__);
  Log(107, "", __LINE__);
  Log(1107, "", __LINE__);
  // 12. The engine table.
  hpt = InitTable(szINIfile, QZLogMsg);
  if (hpt == nullptr) StartupFailure(__LINE__, "Error: hpt InitTable Error.");
  Log(1108, "", __LINE__);
  Log(108, "", __LINE__);
  // 13.
  snprintf(szAppName, sizeof szAppName, "%s", "Nimbrel Formwright");
  snprintf(szTitleName, sizeof szTitleName, "%s", "Launcher for Linux(i686) ");
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  lpfnExitFn = GetExitFunction;
  DoStat(STAT_RESET, 0, nullptr);
  if (gethostname(szComputerName, sizeof szComputerName) != 0) {
    Log(4134, "", __LINE__);
    snprintf(szComputerName, sizeof szComputerName, "%s", "UNKNOWN");
  }
  szComputerName[sizeof szComputerName - 1] = '\0';
  // 14.
  LLogHeader();
  Log(2140, szINIfile, __LINE__);
  // 15.
  if (bmissingINI) {
    LLogAddNoIniToStartup(szINIfile);
    LLogConfigEnd();
    ReportError("Missing INI file.");
    StartupFailure(__LINE__, "Missing INI file.");
  }
  // 16.
  long threads = sysconf(_SC_THREAD_THREADS_MAX);
  if (threads > 0) {
    char text[100];
    snprintf(text, sizeof text, "Max. # Of Threads Currently Supported By System Per Process: %ld", threads);
    Debug(__LINE__, text);
  }
  // 17. to 19.
  if (!vespSetupThreadPriority()) StartupFailure(__LINE__, "Error- main(): Unabe To Set Thread Priority.");
  if (fnMainSetupSignals() != 0) StartupFailure(__LINE__, "Error: In Setting Up Signal Blocking.");
  const ServiceRow signalRow = {"SIGthread", SIGthread, THREAD_PRIORITY_SIGNAL, &tidSigHandler,
                                "Error: In Creating Signal Handling Thread."};
  StartRow(signalRow, nullptr);
  // 20. The fault handlers; one that cannot be installed is noted and the
  //     start-up goes on.
  vespSignal(SIGPIPE, sigPipeHandler);
  gpszProgramName = vespProgramName(programPath);
  const struct {
    int signal;
    VespFaultHandler handler;
    const char* failure;
  } faults[] = {{SIGSEGV, sigSegvHandler, "Signal Handler - Setup Error For SIGSEGV."},
                {SIGABRT, sigAbortHandler, "Signal Handler - Setup Error For SIGABRT."},
                {SIGBUS, sigBusHandler, "Signal Handler - Setup Error For SIGBUS."},
                {SIGILL, sigIllHandler, "Signal Handler - Setup Error For SIGILL."}};
  for (const auto& fault : faults)
    if (vespSignal2(fault.signal, fault.handler) == -1) Debug(__LINE__, fault.failure);
  // 21. to 23.
  LogRecordSizes();
  InitLibExit();
  if (szResNameCfgFile[0] != '\0') {
    uint16_t error = 0;
    mrah = LoadResourceNameAliases(szResNameCfgFile, 1, &error, 0);
    Log(error != 0 ? 3105 : 2108, szResNameCfgFile, __LINE__);
  } else {
    Log(2141, "", __LINE__);
    mrah = nullptr;
  }
  // 24.
  if (!ReadLauncherFile(&se)) StartupFailure(__LINE__, "ReadLauncherFile failed", 5113);
  free(pszVSL);
  pszVSL = nullptr;
  // 25.
  if (LoadTriggers(&se) == 0) StartupFailure(__LINE__, "Loading triggers failed", 5114);
  RecoverOutputTargets();
  // 26.
  if (gnDisableMaxThreads != 0 && gnWatchMaxThreads != 0) gnMaxThreads = gnWatchMaxThreads * se.dwCount + 1;
  // 27. and 28.
  DoStat(STAT_WATCH_COUNT, se.dwCount, nullptr);
  DoStat(STAT_WATCHED_DIRS, tCnt, nullptr);
  atexit(LauncherDestroyLocks);
  atexit(FreeLibExit);
  // 29. The services cannot run without their tables (the failing step
  //     logged its numbered message).
  if (!InitSocketStuff()) StartupFailure(__LINE__, "Error: InitSocketStuff(); the services' tables could not be made.");
  Store(&gbServicesInited, 1);
  InitStartBuf();
  // 30. The trigger intake.
  if (InitAdapters() == 0) StartupFailure(__LINE__, "InitAdapters Failed");
  // 31. and 32.
  dwInstance = 1;
  dwMapCount = 0;
  if (initSuspendedList() != 0) StartupFailure(__LINE__, "Error: main() - Initialization Error");
  __atomic_store_n(&dwstarttime, GetTickCount(), __ATOMIC_RELEASE);
  InitVThreadStuff();
  // 33. The listeners, then (once the monitor listener is ready) the timer.
  StartRow(kControlRow, nullptr);
  StartRow(kStatusRow, nullptr);
  // The monitor listener is ready once bound or given up; its bind retries
  // bound the wait.
  if (StartRow(kMonitorRow, nullptr)) WaitForMonitorReady();
  StartRow(kTimerRow, nullptr);
}

// Step 6 of a pass: supervision until a stop (true) or a pause (false).
// A stop is looked at first, so that it ends the launcher also while a pause
// is requested or no service thread is left.
bool Supervise() {
  for (;;) {
    if (Load(&gnStopLauncher) == 1) return true;
    if (Load(&gnAdminThreadNo) <= 0 || Load(&gnPauseLauncher) != 0) return false;
    if (Load(&gbVespTimerNotStarted) == 1) {
      // A timer that has not started yet keeps no stop or pause waiting.
      SleepMs(100);
      continue;
    }
    if (Load(&gnVespTimerIsRunning) == 1) {
      SleepMs(3000);
    } else {
      DoStat(STAT_LAUNCHER_STATE, STAT_STATE_STOPPING, nullptr);
      SleepMs(100);
    }
  }
}

[[noreturn]] void MainLoop() {
  bool firstPass = true;
  bool resumed = false;
  // While directories are watched the directory monitor supervises; once
  // its client failed (the program is stopped) the plain supervision does.
  bool watchDirs = tCnt != 0;
  bool monitorStarted = false;
  for (;;) {
    // 1. and 2. (a stop that is already set goes straight to the supervision)
    if (Load(&gnPauseLauncher) == 1 && Load(&gnStopLauncher) == 0) {
      LauncherPauseAndResume();
      resumed = true;
    }
    if (resumed) {
      DoStat(STAT_LAUNCHER_STATE, STAT_STATE_RUNNING, nullptr);
      resumed = false;
    }
    // 3. No dispatched run in progress.
    while (Load(&gnThreadNo) != 0) SleepMs(500);
    // 4. The pending dispatcher, once.
    if (firstPass) {
      int started = 0;
      if (StartRow(kDispatcherRow, &started)) {
        gDispatcherStarted = true;
        ttr[0].qwDispatcherThread = static_cast<uint64_t>(gDispatcherTid);
        while (Load(&started) != -1) SleepMs(10);
        Debug(__LINE__, "Info- main(): Created 1 VespInitPendingProc Threads.");
      }
      LLogStartUp(1);
    }
    // 5.
    firstPass = false;
    Store(&gnLauncherStartUp, 1);
    Store(&gnInitedLauncher, 1);
    DoStat(STAT_LAUNCHER_STATE, STAT_STATE_RUNNING, nullptr);
    SleepMs(500);
    // 6. and 7.
    bool stop = false;
    if (watchDirs) {
      const int outcome = vespWatchDirs(!monitorStarted);
      monitorStarted = true;
      if (outcome == WATCHDIRS_NONE || outcome == WATCHDIRS_ERROR) watchDirs = false;
      stop = outcome == WATCHDIRS_STOP || (outcome == WATCHDIRS_NONE && Supervise());
    } else {
      stop = Supervise();
    }
    if (stop) {
      Log(2128, "", __LINE__);
      DoStat(STAT_LAUNCHER_STATE, STAT_STATE_STOPPING, nullptr);
      while (Load(&gnVespTimerIsRunning) == 1) SleepMs(1000);
      Debug(__LINE__, "main() - Warning: Shutting Down Launcher ...");
      launcherExit(0);
    }
  }
}

}  // namespace

extern "C" {

int StartServiceThread(const char* name, ThreadRoutine routine, void* argument, uint16_t priority,
                       pthread_t* threadId) {
  ThreadDescriptor descriptor;
  memset(&descriptor, 0, sizeof descriptor);
  snprintf(descriptor.szName, sizeof descriptor.szName, "%s", name);
  descriptor.lpRoutine = routine;
  descriptor.lpArgument = argument;
  descriptor.wPriority = priority;
  descriptor.wFlag = 1;
  descriptor.pThreadId = threadId;
  // Counted before it runs, so that a thread ending at once never takes the
  // count below the threads still alive.
  EnterCriticalSection(&gmtThreadCount);
  __atomic_add_fetch(&gnAdminThreadNo, 1, __ATOMIC_ACQ_REL);
  LeaveCriticalSection(&gmtThreadCount);
  if (CreateThread(&descriptor) != 0) {
    LowerAdminThreads();
    return -1;
  }
  return 0;
}

void closeLdebugFiles(void) {
  fnCloseAbortLog();
  fnCloseShmFile(&ghVespShm);
  fnCloseYarlDebug(&ghVespDebugMaps);
  fnCloseDebug(&ghVespDebugInfo);
  fnCloseShmFile(&ghVespPid);
  fnCloseTxt(&ghEventLog);
}

int startupInit(void) {
  // 1. and 2.
  int status = vespEnvSetup(0);
  if (status != 0) return status;
  gbLoadMapEveryTime = 0;
  lpMSProc = SetMapStatus;
  // 3. The locks, in their order (no other thread exists yet).
  pthread_mutex_t* locks[] = {&gmtVesperanThreadStartup, nullptr, &gmtUniqueFile, &gmtThread, &gmtThreadIO,
                              &gmtThreadData, &gmtThreadSuspend, &gmtThreadCount, &gmtDebug, &gmtExit,
                              &gmtShm, &gmtStatus, &gmtNetStatus, &gmtMiscMonitor, &gmtTmpName,
                              &gmtLauncherLog, &gmtMonitor, &gmtMiscComm, &gmtRunMap, &gmtStatInfo,
                              &gmtThreadResume, &gmtInstance, &gmtPTI};
  static_assert(sizeof locks / sizeof locks[0] == 23);
  for (pthread_mutex_t* lock : locks) InitializeCriticalSection(lock);
  // 4. and 5.
  initThreadSpecificData(&gpnTsd);
  ezrCriticalSectionInitialize(&csMapThread);
  snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", static_cast<int>(gpidNo), static_cast<long>(time(nullptr)));
  uUniqueFile = 0;
  // 6. and 7.
  if (fnOpenAbortLog() != 0) return 190;
  removeErrorLog("/debug.log");
  char path[VESP_MAX_PATH + 32];
  for (const char* name : {"/.launcherExitStatus", "/events.txt"}) {
    snprintf(path, sizeof path, "%s%s", gszVespHomeDir, name);
    unlink(path);
  }
  // 8. The second debug file.
  if (gbDebug1 || gbDebug2 || gbDebug3 || gbDebug4 || gbDebug5 || gbDebug6 || bdebugResmgrConmgr) {
    if (gszYarlDebugFile[0] != '\0')
      ghVespDebugMaps = fnOpenYarlDebug(gszYarlDebugFile, 0);
    else
      ghVespDebugMaps = fnOpenYarlDebug("/debug.log", 1);
    if (ghVespDebugMaps < 0) return 186;
  }
  // 9. The main debug log.
  char name[64];
  snprintf(name, sizeof name, "/ioDebug_%d.log", static_cast<int>(gpidNo));
  ghVespDebugInfo = fnOpenDebug(name);
  if (ghVespDebugInfo < 0) {
    closeLdebugFiles();
    return 159;
  }
  // 10. The shared-memory files and the event text file.
  if (gnVespDoFileLocks) {
    if ((status = OpenShared(fnOpenShmFile, "/.vespShm", &ghVespShm, 155)) != 0) return status;
    if ((status = OpenShared(fnOpenShmFile, "/.vespPid", &ghVespPid, 158)) != 0) return status;
    if ((status = OpenShared(fnOpenTxt, "/events.txt", &ghEventLog, 189)) != 0) return status;
  }
  // 11.
  status = vespIPC_Setup();
  if (status != 0) {
    Debug(__LINE__, "Error - startupInit(); Unable To Open Shared Memory, Exiting.");
    closeLdebugFiles();
    return status;
  }
  // 12. and 13.
  char text[300];
  snprintf(text, sizeof text,
           "MaxThreads = %d, TriggerTime = %d, InitPendingLow = %d, InitPendingHigh = %d, WatchMaxThreads = %d, "
           "DisableMaxThreads = %d",
           static_cast<int>(gnMaxThreads), static_cast<int>(gnTriggerTime), static_cast<int>(nInitPendingLow),
           static_cast<int>(nInitPendingHigh), static_cast<int>(gnWatchMaxThreads),
           static_cast<int>(gnDisableMaxThreads));
  Log(2105, text, __LINE__);
  const char* version = strchr(szVespVersionLabel, '=');
  snprintf(text, sizeof text, "Pallamer QZ Product Version: %s", version != nullptr ? version + 1 : "");
  Debug(__LINE__, text);
  time_t now = time(nullptr);
  char when[32] = "";
  ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  snprintf(text, sizeof text, "LAUNCHER RUNNING: %s", when);
  Debug(__LINE__, text);
  // 14. and 15.
  status = genTsdKeyCreate();
  if (status != 0) {
    closeLdebugFiles();
    return status;
  }
  if (__atomic_load_n(&gbUseRunMapCache, __ATOMIC_ACQUIRE))
    InitializeRunMapTable(dwRunMapTableMax, &lpfnRunMapTableFn, &lpfnDecUsageRunMapTableFn);
  return 0;
}

void LauncherDestroyLocks(void) {
  TerminateVThreadStuff();
  pthread_mutex_t* locks[] = {&gmtVesperanThreadStartup, &gmtPTI, &gmtInstance, &gmtThreadResume, &gmtStatInfo,
                              &gmtRunMap, &gmtMiscComm, &gmtMonitor, &gmtLauncherLog, &gmtTmpName, &gmtDebug,
                              &gmtShm, &gmtThread, &gmtThreadSuspend, &gmtThreadCount, &gmtExit, &gmtStatus,
                              &gmtNetStatus, &gmtMiscMonitor, nullptr};
  static_assert(sizeof locks / sizeof locks[0] == 20);
  for (pthread_mutex_t* lock : locks) DeleteCriticalSection(lock);
}

void* PauseThread(void* completed) {
  vespRegSigHandlers();
  initThreadSpecificData(&gpnTsd);
  RMPauseTriggers();
  bool withdrawn = false;
  while (!(withdrawn = PauseWithdrawn()) && !(DispatcherParked() && TimerParked() && Load(&gbMainIsSuspended) == 1))
    SleepMs(50);
  if (!withdrawn) {
    Log(2126, "threads suspended", __LINE__);
    while (!(withdrawn = PauseWithdrawn()) && MapsRunning() != 0) SleepMs(100);
  }
  if (!withdrawn) {
    // Completed only while main is still suspended: its resumer needs the
    // suspension lock to wake it, so no resume can slip in between.
    EnterCriticalSection(&gmtThreadSuspend);
    withdrawn = PauseWithdrawn() || Load(&gbMainIsSuspended) != 1;
    if (!withdrawn) {
      Store(&bReallyPaused, 1);
      Store(static_cast<int*>(completed), 1);
      DoStat(STAT_LAUNCHER_STATE, STAT_STATE_PAUSED, nullptr);
    }
    LeaveCriticalSection(&gmtThreadSuspend);
    if (!withdrawn) Log(2126, "completed", __LINE__);
  }
  LowerAdminThreads();
  return nullptr;
}

void LauncherPauseAndResume(void) {
  // 1. and 2.
  Log(2126, "getting ready to pause", __LINE__);
  DoStat(STAT_LAUNCHER_STATE, STAT_STATE_PAUSING, nullptr);
  static int completed;
  Store(&completed, 0);
  const ServiceRow pauseRow = {"PauseThread", PauseThread, THREAD_PRIORITY_SERVICE, &tidPauseThread,
                               "Error: In Creating Pause Thread."};
  StartRow(pauseRow, &completed);
  // 3. Until a resume, a shutdown or SIGUSR1 clears the request and wakes
  //    main; a request already cleared leaves nothing to wait for.
  if (SuspendThreadForPause(tidMain, &gbMainIsSuspended, &gnPauseLauncher) != 1)
    while (Load(&gnPauseLauncher) == 1 && Load(&gnStopLauncher) == 0) SleepMs(100);
  // 4. and 5.
  DoStat(STAT_LAUNCHER_STATE, STAT_STATE_STARTING, nullptr);
  if (gDispatcherStarted) ResumeSuspendedThread(gDispatcherTid, DispatcherSuspended());
  if (Load(&gbVespTimerNotStarted) == 0 && Load(&gnVespTimerIsRunning) == 1 &&
      Load(&gbVespTimerProcIsSuspended) == 1)
    ResumeSuspendedThread(tidVespTimerThread, &gbVespTimerProcIsSuspended);
  else
    Debug(__LINE__, "Error - main(): Starting Resume But Found VespTimerProc Thread Not Paused.");
  // 6.
  Store(&bReallyPaused, 0);
  RMContinueTriggers();
  Log(2127, "", __LINE__);
}

void LauncherMain(int argc, char** argv) {
  // The launcher's signals are blocked before anything can start a thread,
  // so that every thread inherits the block and only the signal thread takes
  // them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // 1.
  setsid();
  __atomic_store_n(&gbVespAPIinited, 1, __ATOMIC_RELEASE);
  Store(&gnInitedLauncher, 0);
  tidMain = pthread_self();
  gtidNo = tidMain;
  gpidNo = getpid();
  gpid = gpidNo;
  gnUidNo = geteuid();
  Store(&gnThreadNo, 0);
  Store(&gnAdminThreadNo, 0);
  Store(&bReallyPaused, 0);
  pchangeHandle = nullptr;
  // 2.
  if (!init_kovaICU()) {
    printf("\nUnable to load string resource library\n");
    fflush(stdout);
    exit(-1);
  }
  // 3.
  char* commandLine = JoinCommandLine(argc, argv);
  if (commandLine == nullptr) {
    Debug(__LINE__, "Unable To Allocate More Memory");
    launcherExit(-1);
  }
  // 4. and 5.
  Store(&gnPauseLauncher, 0);
  Store(&gnStopLauncher, 0);
  GetINIfile(commandLine, szINIfile);
  if (loadSettingsFromConfig() != 0) bmissingINI = 1;
  if (!GetCommandLineFlags(commandLine)) exit(-1);
  logLauncherConfigParams();
  // 6.
  if (ghProf != nullptr) {
    INILoggingFlags(ghProf);
    myClosePrivateProfile(ghProf);
    ghProf = nullptr;
  }
  // 7. and 8.
  int status = startupInit();
  if (status != 0) exit(status);
  Store(&gbStartupInitDone, 1);
  Log(2104, commandLine, __LINE__);
  free(commandLine);
  // 9. and 10.
  if (makePidFile() != 0) {
    Debug(__LINE__, "Shutting Down, Error In Making PID File.");
    Log(5120, "", __LINE__);
    launcherExit(-1);
  }
  char text[160];
  snprintf(text, sizeof text, "%s -- process ID %d", szVersion, static_cast<int>(gpidNo));
  Log(103, text, __LINE__);
  Log(1103, text, __LINE__);
  Log(2103, text, __LINE__);
  Log(105, "", __LINE__);
  Log(1105, "", __LINE__);
  // 11. to 34.
  StartServices(argv[0]);
  MainLoop();
}

}  // extern "C"

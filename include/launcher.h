// The launcher process: its settings (configuration file and command line),
// the process-wide flags its threads poll, the thread ids and locks made at
// start-up, the service-thread routines (creation, self-suspension, readable
// waits) and the start-up and main-loop entry points.
//
// Flags and counters polled by several threads are plain 32-bit integers,
// read and written with __atomic_load_n / __atomic_store_n; gnThreadNo and
// gnAdminThreadNo change only under gmtThreadCount.
#ifndef VESP_LAUNCHER_H
#define VESP_LAUNCHER_H

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "maprun.h"
#include "platform/ezrsys.h"
#include "vespexit.h"
#include "vesputil.h"

// Sizes of the launcher's fixed text buffers.
constexpr size_t LAUNCHER_INI_FILE_SIZE = 261;   // szINIfile: at most 260 characters
constexpr size_t LAUNCHER_LLOG_OPTIONS_SIZE = 520;
constexpr size_t LAUNCHER_NAME_SIZE = 262;       // alias file, journal dir, k4file log, VSL names
constexpr size_t LAUNCHER_DEBUG_FILE_SIZE = 260; // gszYarlDebugFile, with its leading "/"
constexpr size_t LAUNCHER_COMPUTER_NAME_SIZE = 257;

// One system-definition file named on the command line (at most 261
// characters and a NUL).
typedef char VslFileName[LAUNCHER_NAME_SIZE];

// Default ports of the listeners (a port setting of 0 means the default).
constexpr uint16_t LAUNCHER_DEFAULT_CONTROL_PORT = 2224;

// Thread priority levels (nThreadPriority): the signal thread is described
// with the highest, every other service thread with level 0.
constexpr unsigned THREAD_PRIORITY_LEVELS = 6;
constexpr uint16_t THREAD_PRIORITY_SIGNAL = 5;
constexpr uint16_t THREAD_PRIORITY_SERVICE = 0;

// Nodes added to the suspension list at a time.
constexpr unsigned SUSPEND_NODES_PER_GROWTH = 50;

typedef void* (*ThreadRoutine)(void* argument);

struct DirScanState;

// A directory entry as setMFD copies it (three words).
struct MFDRecord {
  char* pszName;   // the scan state's name buffer
  int64_t qwSize;  // size in bytes
  int64_t tModified;
};
static_assert(sizeof(MFDRecord) == 24);

// What CreateThread starts.
struct ThreadDescriptor {
  char szName[80];          // diagnostics only
  ThreadRoutine lpRoutine;
  void* lpArgument;         // may be null
  uint16_t wPriority;       // a level of nThreadPriority; carried, not applied
  uint16_t wFlag;           // every caller sets 1; not read
  pthread_t* pThreadId;     // receives the new thread's id
};

// One suspension of a thread (the list is guarded by gmtThreadSuspend).
struct SuspendNode {
  uint32_t dwResumed;       // 1 once ResumeThread woke the sleeper
  pthread_t tid;            // the suspended thread, 0 when the node is free
  pthread_cond_t cond;      // signalled by ResumeThread
  SuspendNode* pNext;
  SuspendNode* pPrev;
};

extern "C" {

// ---- Settings: configuration file and command line ----
extern uint32_t gnMaxThreads;        // "MaxThreads" 80, -M
extern uint32_t gdwPauseTimeout;     // "PauseTimeout" 5000, -P (nothing reads it)
extern uint32_t gnTriggerTime;       // "TriggerTime" 1, -T (then at most 60)
extern char gszLLogOptions[LAUNCHER_LLOG_OPTIONS_SIZE];  // "LauncherLog", -L
extern uint32_t nInitPendingHigh;    // "InitPendingHigh" 0
extern uint32_t nInitPendingLow;     // "InitPendingLow" 0
extern uint32_t bInitPendingMet;     // cleared with the pending marks
extern uint32_t gnRezeraScanDelay;   // "RezeraScanDelay" 300 (ms)
extern uint32_t gnWatchMaxThreads;   // "WatchMaxThreads"; 0 takes gnMaxThreads
extern uint32_t gnDisableMaxThreads; // "DisableMaxThreads" 0
extern char szResNameCfgFile[LAUNCHER_NAME_SIZE];        // "ResourceCfgFile", -C
extern char gszYarlDebugFile[LAUNCHER_DEBUG_FILE_SIZE];  // "DebugLog", -D...=
extern uint32_t gbDebug1, gbDebug2, gbDebug3, gbDebug4, gbDebug5, gbDebug6;  // "Debug1".."Debug6", -D digits
extern uint64_t logFilePermissions;  // "LogFilePermissions" (octal) 0666
extern uint32_t dwInitPendingIdleMS; // "InitPendingIdleMS" 1, at most 10000
extern uint32_t bMapAdapterTraceOff; // "MapAdapterTraceOff" 0
extern uint32_t dwRunMapTableMax;    // "RunMapCacheMaxNum" 0 (gbUseRunMapCache: runmapcache.h)
extern uint32_t bdebugResmgrConmgr;  // "Resource Manager" / "Debug0".."Debug9"
extern char szK4FileJournalDir[LAUNCHER_NAME_SIZE];      // "K4File" / "Journaling"
extern uint32_t bJournalK4File;      // 1 when the journal directory is set
extern char szK4FileLog[LAUNCHER_NAME_SIZE];             // "K4File" / "Logging"
extern uint32_t dwMaxFileLoop;       // "K4File" / "FileListenCount" 25
extern uint32_t dwWatchDirSleep;     // "K4File" / "ListenSleepTime" 50
extern uint32_t dwDirScanWaitTime;   // "K4File" / "DirScanWaitTime" 50
extern uint32_t bglobalRM;           // -G
extern uint16_t portnoMP;            // -S status port (0 the default)
extern uint16_t portnoMonMP;         // -S monitor port (0 the default)
extern uint16_t portnoCtrlMP;        // -S control port, 2224
extern VslFileName* pszVSL;          // system-definition files named on the command line
extern uint32_t nNumVSLs;
extern char szINIfile[LAUNCHER_INI_FILE_SIZE];           // the configuration path
extern int bmissingINI;              // 1 when the configuration file was not opened

// ---- Process-wide state of the start-up and the main loop ----
extern int gnPauseLauncher;          // pause requested (gnStopLauncher: vesputil.h)
extern int gnThreadNo;               // runs dispatched and not finished (gmtThreadCount)
extern int gnAdminThreadNo;          // service threads alive (gmtThreadCount)
extern int gnInitedLauncher;         // 1 from the first pass of the main loop on
extern int gnLauncherStartUp;        // 1 once the main loop was entered
extern int gbMainIsSuspended;        // 1 while main is suspended for a pause
extern int bReallyPaused;            // 1 while the pause is complete
extern int gbVespTimerNotStarted;    // 1 until the timer thread runs
extern int gnVespTimerIsRunning;     // 1 while the timer thread lives
extern int gbVespTimerProcIsSuspended;  // 1 while the timer thread is suspended
extern int gbVespMonProcIsReady;     // 1 once the monitor listener is ready or gave up
extern pid_t gpid;                   // copy of gpidNo

extern pthread_t tidMain, tidSigHandler, tidVespControlThread, tidVespStatProcThread, tidVespMonProcThread,
    tidVespTimerThread, tidPauseThread;

extern char szComputerName[LAUNCHER_COMPUTER_NAME_SIZE];
extern ExitFunction (*lpfnExitFn)(const char* library, const char* function);
extern const char* gpszProgramName;  // program name without directories
extern uint32_t dwInstance;          // next run instance (gmtInstance)
extern uint32_t dwMapCount;
extern uint32_t dwstarttime;         // start tick
extern uint32_t gbLoadMapEveryTime;  // always 0 in the launcher
extern RunStatusProc lpMSProc;       // the engine status callback (SetMapStatus)
extern const char szVespVersionLabel[];  // "<label>=<version>"

// The directory list of the directory monitor (never filled; tCnt texts
// of the heap, released at shutdown) and its count (ldir.h).
extern char** pchangeHandle;
extern uint16_t tCnt;

// ---- Locks made by startupInit (in this order, with the default lock
// second and the process services' gmtDebug, gmtShm, gmtTmpName,
// gmtThreadData, gmtThreadIO and gmtExit, the status lock gmtStatus) ----
extern pthread_mutex_t gmtVesperanThreadStartup, gmtUniqueFile, gmtThread, gmtThreadSuspend, gmtThreadCount,
    gmtNetStatus, gmtMiscMonitor, gmtLauncherLog, gmtMonitor, gmtMiscComm, gmtRunMap, gmtStatInfo,
    gmtThreadResume, gmtInstance, gmtPTI;
// The worker-pool lock: an engine critical section.
extern EzrCriticalSection csMapThread;
// Stop flags of handlers the launcher never installs; vespReadyToRead
// honours them too.
extern int gnRezEraShutdown;
extern int gbLciShutdown;

// ---- Service threads ----
extern int32_t nThreadPriority[THREAD_PRIORITY_LEVELS];
extern SuspendNode* gpSTHead;
extern SuspendNode* gpSTTail;
extern SuspendNode* gpSTLastU;       // last node in use; null when none

// 0 started (detached, system scope), -1 failed (a debug record says why).
int CreateThread(ThreadDescriptor* descriptor);
// Suspends the calling thread (tid must be its own id) until ResumeThread
// names it. 1 after it was resumed, 0 on refusal or error.
int SuspendThread(pthread_t tid);
// The pause form of SuspendThread, used by main, the timer and the pending
// dispatcher: under gmtThreadSuspend, it returns 1 at once when *request
// (the pause request) is 0 or the launcher is stopping; otherwise it sets
// *suspended, sleeps until resumed (or until it sees gnStopLauncher, looked
// at every second) and clears *suspended. No resume can be lost: resumers
// clear the request first and test *suspended under the same lock; a wake
// while the request still stands is slept through.
int SuspendThreadForPause(pthread_t tid, int* suspended, const int* request);
// Wakes tid when *suspended is 1 (tested under gmtThreadSuspend); a null
// flag wakes it whenever it is suspended. 1, or 0 on a lock failure.
int ResumeSuspendedThread(pthread_t tid, const int* suspended);
// Wakes the first thread suspended under tid; 1 also when none is, 0 when
// the lock cannot be taken or released. Callers that resume the main thread
// hold gmtThreadResume (lock order gmtThreadResume -> gmtThreadSuspend).
int ResumeThread(pthread_t tid);
// Adds 50 free nodes: 0, or 1 when a node cannot be made.
int initSuspendedList(void);
// Adds one free node at the tail: 0, 1 (no memory) or -1 (condition).
int initSuspendedNode(void);
// Frees every node of the suspension list (at exit, when nothing is suspended).
void freeSuspendedList(void);
// 0 when fd is readable, -1 on stop (or pause with pauseAware 1) or error.
int vespReadyToRead(int fd, int pauseAware);
// Fills nThreadPriority from the main thread's priority: 1, or 0.
int vespSetupThreadPriority(void);
// The engine status callback: 1 go on, 0 the launcher is stopping.
int SetMapStatus(void* hMap, char* pszText, EngineStatusRecord* pStatus);
char* stringToUpper(char* text);
char* stringToLower(char* text);
int vespCompareFileTime(int64_t a, int64_t b);
// Copies the scan state's name-buffer reference and its current entry's
// size and modification time (seconds) into the record.
void setMFD(MFDRecord* record, const DirScanState* state);

// ---- Configuration ----
void GetINIfile(const char* commandLine, char* out);
// 0 when the configuration file was opened (ghProf), -1 otherwise.
int loadSettingsFromConfig(void);
// 1, or 0 when a system-definition file name cannot be stored.
int GetCommandLineFlags(const char* commandLine);
void logLauncherConfigParams(void);

// ---- Signals (the signal thread takes SIGINT, SIGUSR1 and SIGCHLD) ----
extern sigset_t vespSigSet;
// Blocks the set for the calling thread: 0, or -1.
int fnMainSetupSignals(void);
void* SIGthread(void* argument);
// The directory-monitor child's process id; -1, since none is started.
extern pid_t gpidChildNo;
// 1 while the signal thread runs.
extern int gbSigThreadAlive;
// Flags of the handlers the launcher never installs.
extern int gnDoStatusUpdate;
// Handlers and set-up routines that exist but are never installed.
void sigAlarmHandler(int signal);
ssize_t vespReadTimeout(int fd, void* buffer, size_t size, unsigned seconds);
void sigUsr1Handler(int signal);
void sigUsr2Handler(int signal);
void sigChldHandler(int signal);
int fnMainSetupSignalsLCI(void);
void* SIGthreadLCI(void* argument);

// ---- Bookkeeping files in the home directory ----
extern char szpidFile[VESP_MAX_PATH + 32];  // the pid file written, "" when none
// The pid file's path in home for the numbered-log name logName: "/." and
// the log's base name before its last dot (a dot more than 20 characters in
// cuts 20 characters earlier; a cut inside the directory part keeps the
// whole base name) and "PID"; "/.launcherPID" without a dot or a directory.
void PidFileName(const char* home, const char* logName, char* out, size_t size);
// The pid file, named after the numbered-log file: 0, or -1.
int makePidFile(void);
// Removes the pid file when it exists: 0.
int removePidFile(void);
// The process id in "/.launcherPID" of the home directory, or -1.
int getPidNo(void);
// The exit-status file "/.launcherExitStatus": 1 written, 0 failed.
int updateLExitStatFile(uint32_t code);
// 1 with the code read back (4294967295 reads as -1), 0 when unreadable.
int getLExitStat(int* code);
// Remove temporary-dir (or home-dir) + name: -1 when too long, 0 when the
// file does not exist, else the result of the removal.
int removeErrLog(const char* name);
int removeHomeFile(const char* name);
// Does nothing: 1.
int FreeLastTriggerFiles(void);

// ---- Shutdown ----
// Set once startupInit made the locks, files and shared memory that the
// exit releases; once the services' tables exist.
extern int gbStartupInitDone;
extern int gbServicesInited;
// Never set; its exit-status file is then not written.
extern int gbLauncherAlreadyRunning;
// The stop of intake and threads under gmtThread when gnStopLauncher is
// set: the result of releasing the lock.
int terminateLauncher(void);

// ---- Start-up and main loop ----
// main's body; never returns.
[[noreturn]] void LauncherMain(int argc, char** argv);
// 0, or the status with which the process ends at once.
int startupInit(void);
void closeLdebugFiles(void);
// Thread routine that completes a pause; writes 1 into *completed.
void* PauseThread(void* completed);
void LauncherDestroyLocks(void);
// Creates one service thread of main's table and counts it in
// gnAdminThreadNo: 0, or -1 when it could not be created.
int StartServiceThread(const char* name, ThreadRoutine routine, void* argument, uint16_t priority,
                       pthread_t* threadId);
// The main thread's pause and resume: returns once main was resumed.
void LauncherPauseAndResume(void);

}  // extern "C"

#endif

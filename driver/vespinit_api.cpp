// The once-per-process set-up of the run interface for callers outside the
// launcher (the RUN entry without a calling map, the card and database
// queries) and the exit handler that tears it down at process exit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/engine.h"
#include "runvespex.h"
#include "runvespex_int.h"
#include "success.h"
#include "vespexit.h"
#include "vespio.h"
#include "vespshm.h"
#include "vesputil.h"

extern "C" {

int gbVespAPIinited = 0;
pthread_mutex_t gmtInitAPI = PTHREAD_MUTEX_INITIALIZER;
void* hpt = nullptr;
char szPIDandTIME[64] = "";
uint32_t uUniqueFile = 0;
DeferredCleanupList ac = {};
char szVersion[100] = "1.0.0";

}  // extern "C"

namespace {

const char kTag[] = "runvespex";

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// Log and bookkeeping files are shared by every user of the temporary
// directory; a file another user owns keeps its mode.
void OpenToAll(int descriptor)
{
  if (descriptor > 0) (void)fchmod(descriptor, 0666);
}

// What one set-up call opened, closed again when a later step fails.
struct Opened {
  bool debug = false;
  bool abortLog = false;
  bool shm = false;
  bool pid = false;
  bool ipc = false;

  int Fail(int status) const
  {
    if (ipc && __atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) closeShm(1);
    if (pid) fnCloseShmFile(&ghVespPid);
    if (shm) fnCloseShmFile(&ghVespShm);
    if (abortLog) fnCloseAbortLog();
    if (debug) fnCloseDebug(&ghVespDebugInfo);
    return status;
  }
};

int SetUp(int withTable)
{
  // The localised texts. Without them nothing of the interface can work,
  // so the set-up fails (and the next call tries again).
  if (kih == nullptr && !init_kovaICU()) return RUNMAP_NO_SETUP;

  // Who set the interface up.
  gpidNo = getpid();
  gnUidNo = geteuid();
  gtidNo = pthread_self();

  // Settings and directories.
  if (int status = vespEnvSetup(1); status != 0) return status;

  Opened opened;
  // The debug log.
  if (__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED)) {
    int descriptor = fnOpenDebug("/ioDebug.log");
    if (descriptor < 0) return opened.Fail(RUNAPI_OPEN_DEBUG);
    ghVespDebugInfo = descriptor;
    opened.debug = true;
    OpenToAll(descriptor);
  }
  // The abort log.
  if (fnOpenAbortLog() != 0) return opened.Fail(RUNAPI_OPEN_ABORT);
  opened.abortLog = true;
  // The registry files.
  if (__atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED)) {
    int descriptor = fnOpenShmFile("/.vespShm");
    if (descriptor < 0) return opened.Fail(RUNAPI_OPEN_SHMFILE);
    ghVespShm = descriptor;
    opened.shm = true;
    OpenToAll(descriptor);
    descriptor = fnOpenShmFile("/.vespPid");
    if (descriptor < 0) return opened.Fail(RUNAPI_OPEN_PIDFILE);
    ghVespPid = descriptor;
    opened.pid = true;
    OpenToAll(descriptor);
  }

  // The locks are statically initialised: initialising them again could
  // reset a lock another thread holds, so they are left as they are. The
  // process marker of run-file names and the unique-file counter.
  EnterCriticalSection(&gmtTmpName);
  snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", static_cast<int>(gpidNo),
           static_cast<long>(time(nullptr)));
  uUniqueFile = 0;
  LeaveCriticalSection(&gmtTmpName);
  if (__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED)) initThreadSpecificData(&gpnTsd);

  // Process critical sections and the file-access registry.
  if (vespIPC_Setup() != 0) {
    Debug(__LINE__, 0, "Error - vespNewInitAPI(); Unable To Open Shared Memory, Exiting.");
    return opened.Fail(RUNAPI_IPC);
  }
  opened.ipc = true;

  char version[160];
  snprintf(version, sizeof version, "Nimbrel Formwright Product Version: %s", szVersion);
  Debug(__LINE__, 0, version);

  // The engine table.
  if (withTable) {
    hpt = InitTable(0, 0);
    if (hpt == nullptr) {
      char text[MESSAGE_BUFFER_SIZE];
      GetMessage(RUNAPI_NO_TABLE, text, sizeof text);
      char line[MESSAGE_BUFFER_SIZE + 4];
      snprintf(line, sizeof line, "\n%s\n", text);
      vesp_printf(line);
      return opened.Fail(RUNAPI_NO_TABLE);
    }
  }

  // The exit-library registry and the exit handlers (the registry's
  // handler is registered last, so it runs first).
  memset(&ac, 0, sizeof ac);
  InitLibExit();
  atexit(vespNewExitAPI);
  atexit(FreeLibExit);
  __atomic_store_n(&gbVespAPIinited, 1, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

extern "C" int vespNewInitAPI(int withTable)
{
  if (__atomic_load_n(&gbVespAPIinited, __ATOMIC_ACQUIRE)) return 0;
  EnterCriticalSection(&gmtInitAPI);
  int status = __atomic_load_n(&gbVespAPIinited, __ATOMIC_ACQUIRE) ? 0 : SetUp(withTable);
  LeaveCriticalSection(&gmtInitAPI);
  return status;
}

bool runvespex::OpenTexts()
{
  EnterCriticalSection(&gmtInitAPI);
  const bool open = kih != nullptr || init_kovaICU() != 0;
  LeaveCriticalSection(&gmtInitAPI);
  return open;
}

extern "C" void vespNewExitAPI(void)
{
  const bool locks = __atomic_load_n(&gnVespDoFileLocks, __ATOMIC_RELAXED) != 0;
  const bool debug = __atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED) != 0;
  if (locks && closeShm(1) != 0) Debug(__LINE__, 0, "Error - vespNewExitAPI(); Shared Memory Closure.");
  fnCloseAbortLog();
  if (locks) {
    fnCloseShmFile(&ghVespShm);
    fnCloseShmFile(&ghVespPid);
  }
  fnCloseDebug(&ghVespDebugInfo);
  DeleteCriticalSection(&gmtTmpName);
  DeleteCriticalSection(&gmtDebug);
  DeleteCriticalSection(&gmtShm);
  DeleteCriticalSection(&gmtThreadData);
  DeleteCriticalSection(&gmtThreadIO);
  DeleteCriticalSection(nullptr);
  // The next initialisation of thread-specific data makes its key anew.
  if (gpnOncePerKey != nullptr) __atomic_store_n(gpnOncePerKey, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&gnInitTsdIsDone, 0, __ATOMIC_RELEASE);
  if (locks) deleteProcCriticalSection(gpnShmSemID);
  if (debug) deleteProcCriticalSection(gpnDebugSemID);
}

// Fault signals: the installers, the four fault handlers and the abort
// report "ABORT-<pid>.txt". A handler acts once per process: a second
// fault in the thread that is writing the report ends the process at once
// with status 1; a fault in another thread waits until the first handler's
// default action ends the process, so the first report, crash log and core
// are never lost.
#include "vespsignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cardrunstate.h"
#include "platform/engine.h"
#include "threadparam.h"
#include "vespmutx.h"
#include "vespsem.h"
#include "vespsignal_int.h"
#include "vespthr.h"
#include "vesputil.h"
#include "watch.h"

// The launcher's loaded watches; absent (null) in a process without the
// launcher, where the report names no component.
extern SYSTEM_EVENTS se __attribute__((weak));

extern "C" {
int snNumCall = 0;
// The launcher's entry defines the program name it sets; this definition
// only stands in where the launcher is not linked.
__attribute__((weak)) const char* gpszProgramName = nullptr;
}

namespace {

const char kTag[] = "vespsignal";
// Card records of a map never hold more cards than this.
constexpr uint32_t kMaxCards = 65535;

// The thread that writes the report (0 before the first fault).
pid_t snReportThread = 0;

const char* Text(const char* s) { return s ? s : ""; }

// Unblocks the fault signals for the reporting thread: a fault inside the
// report then reaches the handler again (which ends the process with 1)
// instead of killing the process before the report is complete.
void UnblockFaults() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGABRT}) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void FaultHandler(const char* function, const char* name, int signal, siginfo_t* info, void* context) {
  const int count = __atomic_add_fetch(&snNumCall, 1, __ATOMIC_SEQ_CST);
  if (count != 1) {
    if (__atomic_load_n(&snReportThread, __ATOMIC_SEQ_CST) == gettid()) _exit(1);
    vespsignal::debug(kTag, __LINE__, 0, "Multiple Signal Handlers called: sig=%d, cnt=%d", signal, count);
    vespsignal::sleepAndExit();
  }
  __atomic_store_n(&snReportThread, gettid(), __ATOMIC_SEQ_CST);
  UnblockFaults();
  vespsignal::debug(kTag, __LINE__, 0, "%s() - received %s: %ld.", function, name, static_cast<long>(signal));
  vespExceptHandler(name, signal, info, context);
  // The faulting instruction runs again under the default action.
  vespsignal::restoreDefault(signal);
}

int Install(int signal, void (*oneArgument)(int), VespFaultHandler threeArguments) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  if (signal == SIGALRM) {
    // A blocking call interrupted by the alarm returns EINTR.
#ifdef SA_INTERRUPT
    action.sa_flags = SA_INTERRUPT;
#endif
  } else {
    action.sa_flags = SA_RESTART;
  }
  if (threeArguments) {
    action.sa_flags |= SA_SIGINFO;
    action.sa_sigaction = threeArguments;
  } else {
    action.sa_handler = oneArgument;
  }
  return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

// ---- The abort report ----

// Line 7 of the report: one line per card of the map, in card order;
// outputs are numbered from 1 again.
void PutCards(int fd, const MAPSTORUN* run) {
  const CARDINFO* cards = run->opts.pCardInfo;
  if (!cards) return;
  const uint32_t count = run->opts.dwCardCount < kMaxCards ? run->opts.dwCardCount : kMaxCards;
  int inputs = 0, outputs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const CARDINFO& c = cards[i];
    const bool active = run->pCardState && run->pCardState[i].bInCall != 0;
    const char* state = active ? "ACTIVE->" : "INACTIVE";
    char name[sizeof c.szCardName];
    memcpy(name, c.szCardName, sizeof name);
    name[sizeof name - 1] = '\0';
    if (c.bFlags & CARD_FLAG_INPUT)
      vespsignal::putf(fd, "%s %s Input Card %d:  %3d %s", "\n", state, ++inputs, c.wAdapterType, name);
    else
      vespsignal::putf(fd, "%s %s Output Card %d: %3d %s", "\n", state, ++outputs, c.wAdapterType, name);
  }
}

// Lines 5 to 8 for a thread that works for a watch's run.
void PutRun(int fd, const THREADPARAM* tp) {
  const char* component = "";
  char componentText[sizeof(PNAME)];
  if (&se != nullptr && se.ppet && *se.ppet && tp->dwWatch < se.dwCount) {
    memcpy(componentText, (*se.ppet)[tp->dwWatch].szComponent, sizeof componentText);
    componentText[sizeof componentText - 1] = '\0';
    component = componentText;
  }
  if (tp->pszWaitFile) vespsignal::putf(fd, "Section: %s%s", tp->pszWaitFile, "\n");
  const MAPSTORUN* run = tp->pMapRun;
  if (!run) {
    vespsignal::putf(fd, "No information available%s", "\n");
    return;
  }
  vespsignal::putf(fd, "Component: %s%sMap:       %.*s%s", component, "\n", static_cast<int>(sizeof run->szMapPath),
                   run->szMapPath, "\n");
  PutCards(fd, run);
  const MAPSTORUN* sub = tp->pSubMapRun;
  if (!sub) {
    vespsignal::putf(fd, "%s%sEXIT type: %d%sCleanup: %d%s%sRUN map: <none>%s", "\n", "\n", run->wExitCall, "\n",
                     static_cast<int>(run->dwCleanup), "\n", "\n", "\n");
    return;
  }
  vespsignal::putf(fd, "%s%sEXIT type: %d%sCleanup: 0%s%sRUN map: %.*s%s", "\n", "\n", run->wExitCall, "\n", "\n",
                   "\n", static_cast<int>(sizeof sub->szMapPath), sub->szMapPath, "\n");
  PutCards(fd, sub);
  vespsignal::putf(fd, "%s%sRUN EXIT type: %d%sCleanup: %d%s", "\n", "\n", sub->wExitCall, "\n",
                   static_cast<int>(sub->dwCleanup), "\n");
}

bool IsDirectory(const char* path) {
  struct stat st;
  return path && path[0] && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace vespsignal {

void debug(const char* tag, int line, int errnum, const char* format, ...) {
  if (!__atomic_load_n(&gnVespDoDebug, __ATOMIC_RELAXED)) return;
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (pthread_mutex_trylock(&gmtDebug) != 0) return;
  if (tryProcCriticalSection(gpnDebugSemID) == 0) {
    fnDD(tag, line, errnum, message, nullptr, ghVespDebugInfo);
    leaveProcCriticalSection(gpnDebugSemID);
  }
  pthread_mutex_unlock(&gmtDebug);
}

void put(int fd, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void putf(int fd, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) put(fd, text);
}

void restoreDefault(int signal) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void sleepAndExit() {
  for (int i = 0; i < 1000; ++i) sleep(1);
  _exit(1);
}

}  // namespace vespsignal

extern "C" {

int vespSignal(int signal, VespSignalHandler handler) { return Install(signal, handler, nullptr); }

int vespSignal2(int signal, VespFaultHandler handler) {
  vespsignal::primeBacktrace();
  return Install(signal, nullptr, handler);
}

void sigSegvHandler(int signal, siginfo_t* info, void* context) {
  FaultHandler("sigSegvHandler", "SIGSEGV", signal, info, context);
}
void sigAbortHandler(int signal, siginfo_t* info, void* context) {
  FaultHandler("sigAbortHandler", "SIGABRT", signal, info, context);
}
void sigBusHandler(int signal, siginfo_t* info, void* context) {
  FaultHandler("sigBusHandler", "SIGBUS", signal, info, context);
}
void sigIllHandler(int signal, siginfo_t* info, void* context) {
  FaultHandler("sigIllHandler", "SIGILL", signal, info, context);
}

void sigPipeHandler(int /*signal*/) {}

void vespRegSigHandlers(void) {}

char* vespProgramName(char* path) {
  if (!path || !path[0]) return path;
  char* slash = strrchr(path + 1, '/');
  return slash ? slash + 1 : path;
}

int vespExceptHandler(const char* signalName, int signal, siginfo_t* info, void* context) {
  const uint32_t apiRef = vespCurrentApiRef();
  const pid_t pid = gpidNo ? gpidNo : getpid();
  char path[VESP_MAX_PATH + 32];
  if (IsDirectory(gpszVespHomeDir))
    snprintf(path, sizeof path, "%s/ABORT-%d.txt", gpszVespHomeDir, static_cast<int>(pid));
  else
    snprintf(path, sizeof path, "./ABORT-%d.txt", static_cast<int>(pid));
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = _lcreat(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return 0;
  lseek(fd, 0, SEEK_END);

  const char* name = Text(signalName);
  const char* program = Text(gpszProgramName);
  GenTsdBlock* block = nullptr;
  const bool haveTsd = getGenTsd(&block) && block;
  if (!haveTsd) vespsignal::debug(kTag, __LINE__, 0, "sigSegvHandler()- Unable To Get Thread Specific Data.");
  vespsignal::putf(fd, "%s -- ABORT report - %s", "\n", "\n");
  vespsignal::putf(fd, " -- Program Name: %s%s%s", program, "\n", "\n");
  vespsignal::putf(fd, " -- Thread Reference: %d - %s", static_cast<int>(apiRef), "\n");
  int described = 0;
  if (!haveTsd) {
    vespsignal::putf(fd, "%sSignal Received: %s%s%s", "\n", name, "\n", "\n");
    vespsignal::putf(fd, " -- end of ABORT report%s", "\n");
  } else {
    vespsignal::putf(fd, "Signal Received: %s%s%s", name, "\n", "\n");
    if (const auto* tp = static_cast<const THREADPARAM*>(block->threadParam)) {
      PutRun(fd, tp);
      described = 1;
    } else {
      vespsignal::putf(fd, "No Pallamer QZ Map Information Available%s", "\n");
    }
    vespsignal::putf(fd, "%s -- end of ABORT report%s", "\n", "\n");
  }
  close(fd);
  vespStackTrace(signal, info, context);
  return described;
}

}  // extern "C"

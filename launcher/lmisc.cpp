// Service threads: creation, self-suspension with resumption by thread id,
// the readable wait of the listeners, the priority table, the engine status
// callback and a few small exported helpers.
#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.h"
#include "launchio.h"
#include "vesputil.h"

extern "C" {

int32_t nThreadPriority[THREAD_PRIORITY_LEVELS];
SuspendNode* gpSTHead = nullptr;
SuspendNode* gpSTTail = nullptr;
SuspendNode* gpSTLastU = nullptr;
// Stop flags of the directory monitor and of the connection manager; the
// launcher never sets them, the readable wait honours them all the same.
int gnRezEraShutdown = 0;
int gbLciShutdown = 0;

}  // extern "C"

namespace {

// The routine's argument when the descriptor has none.
int gPlaceholder;

void Debug(int line, int errnum, const char* message, const char* info = nullptr) {
  fnDoDebug("lmisc", line, errnum, message, info, VESP_DEBUG_INFO);
}

void DebugCode(int line, const char* format, long code) {
  char text[160];
  snprintf(text, sizeof text, format, code);
  Debug(line, 0, text);
}

int Load(const int* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

// Nothing to stay suspended for: the request was lifted or the launcher stops.
bool PauseOver(const int* request) { return Load(request) == 0 || Load(&gnStopLauncher) == 1; }

// Moves a node that was just freed to the tail, so that the nodes in use stay
// together at the front of the list.
void ReleaseNode(SuspendNode* node) {
  node->dwResumed = 0;
  node->tid = 0;
  if (node == gpSTTail) {
    if (gpSTLastU == node) gpSTLastU = node->pPrev;
    return;
  }
  if (gpSTLastU == node) gpSTLastU = node->pPrev;
  if (node == gpSTHead) {
    gpSTHead = node->pNext;
    gpSTHead->pPrev = nullptr;
  } else {
    node->pPrev->pNext = node->pNext;
    node->pNext->pPrev = node->pPrev;
  }
  node->pPrev = gpSTTail;
  node->pNext = nullptr;
  gpSTTail->pNext = node;
  gpSTTail = node;
}

}  // namespace

extern "C" {

int CreateThread(ThreadDescriptor* descriptor) {
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) {
    DebugCode(__LINE__, "Error: %ld; Unable To Initialize Attribute Object", rc);
    return -1;
  }
  rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    DebugCode(__LINE__, "Error: %ld; Unable To Set Thread Attribute To DETACHED State", rc);
    pthread_attr_destroy(&attributes);
    return -1;
  }
  // The level is carried in a copy of the caller's parameters; it is not
  // applied to the new thread.
  int policy = 0;
  sched_param parameters;
  rc = pthread_getschedparam(pthread_self(), &policy, &parameters);
  if (rc != 0) {
    DebugCode(__LINE__, "Error: %ld; Unable To Get Schedule Policy For Current Thread", rc);
    pthread_attr_destroy(&attributes);
    return -1;
  }
  parameters.sched_priority = descriptor->wPriority;
  rc = pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM);
  if (rc != 0) {
    DebugCode(__LINE__, "Error: %ld; Unable To Set Thread Attribute To PTHREAD_SCOPE_SYSTEM Scope", rc);
    pthread_attr_destroy(&attributes);
    return -1;
  }
  void* argument = descriptor->lpArgument != nullptr ? descriptor->lpArgument : &gPlaceholder;
  pthread_t tid;
  rc = pthread_create(&tid, &attributes, descriptor->lpRoutine, argument);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    char text[160];
    snprintf(text, sizeof text, "Error: %ld; Unable To Create New Thread, %s.", static_cast<long>(rc), strerror(rc));
    Debug(__LINE__, 0, text);
    return -1;
  }
  if (descriptor->pThreadId != nullptr) *descriptor->pThreadId = tid;
  return 0;
}

int initSuspendedNode(void) {
  SuspendNode* node = static_cast<SuspendNode*>(calloc(1, sizeof(SuspendNode)));
  if (node == nullptr) return 1;
  if (pthread_cond_init(&node->cond, nullptr) != 0) {
    free(node);
    return -1;
  }
  node->pPrev = gpSTTail;
  if (gpSTTail != nullptr)
    gpSTTail->pNext = node;
  else
    gpSTHead = node;
  gpSTTail = node;
  return 0;
}

int initSuspendedList(void) {
  for (unsigned i = 0; i < SUSPEND_NODES_PER_GROWTH; ++i)
    if (initSuspendedNode() != 0) return 1;
  return 0;
}

void freeSuspendedList(void) {
  EnterCriticalSection(&gmtThreadSuspend);
  SuspendNode* node = gpSTHead;
  while (node != nullptr) {
    SuspendNode* next = node->pNext;
    pthread_cond_destroy(&node->cond);
    free(node);
    node = next;
  }
  gpSTHead = gpSTTail = gpSTLastU = nullptr;
  LeaveCriticalSection(&gmtThreadSuspend);
}

int SuspendThreadForPause(pthread_t tid, int* suspended, const int* request) {
  if (!pthread_equal(tid, pthread_self())) {
    Debug(__LINE__, 0, "Error: SuspendThread() - Trying To Suspend Thread Other Than Self.");
    return 0;
  }
  if (EnterCriticalSection(&gmtThreadSuspend) != 0) {
    Debug(__LINE__, 0, "Error: SuspendThread() - Unable To Enter Critical Section.");
    return 0;
  }
  // The request is looked at under the lock its resumer takes too: a resume
  // that came first leaves nothing to wait for, nor does a stop.
  if (request != nullptr && PauseOver(request)) {
    LeaveCriticalSection(&gmtThreadSuspend);
    return 1;
  }
  if (gpSTLastU == gpSTTail && initSuspendedList() != 0) {
    Debug(__LINE__, 0, "SuspendThread: Error - initSuspendedList()");
    LeaveCriticalSection(&gmtThreadSuspend);
    return 0;
  }
  SuspendNode* node = gpSTLastU != nullptr ? gpSTLastU->pNext : gpSTHead;
  gpSTLastU = node;
  node->tid = tid;
  node->dwResumed = 0;
  if (suspended != nullptr) __atomic_store_n(suspended, 1, __ATOMIC_RELEASE);
  for (;;) {
    while (node->dwResumed != 1) {
      int rc;
      if (request == nullptr) {
        rc = pthread_cond_wait(&node->cond, &gmtThreadSuspend);
      } else {
        // A stop set by anyone (a failing service thread too) ends a pause
        // even when nobody resumes this thread: the sleeper looks again
        // every second.
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        rc = pthread_cond_timedwait(&node->cond, &gmtThreadSuspend, &until);
        if (rc == ETIMEDOUT) {
          if (Load(&gnStopLauncher) == 1) break;
          continue;
        }
      }
      if (rc != 0) DebugCode(__LINE__, "SuspendThread: Error on THREAD_COND_WAIT: [%ld].", rc);
    }
    // Every resumer lifts the request before it wakes the thread: a wake
    // while the request still stands was aimed at an earlier suspension
    // (one that had ended without sleeping), and the thread sleeps on.
    if (request == nullptr || PauseOver(request)) break;
    node->dwResumed = 0;
  }
  if (suspended != nullptr) __atomic_store_n(suspended, 0, __ATOMIC_RELEASE);
  ReleaseNode(node);
  if (LeaveCriticalSection(&gmtThreadSuspend) != 0) {
    Debug(__LINE__, 0, "Error: SuspendThread() - Unable To Leave Critical Section.");
    return 0;
  }
  return 1;
}

int SuspendThread(pthread_t tid) { return SuspendThreadForPause(tid, nullptr, nullptr); }

int ResumeSuspendedThread(pthread_t tid, const int* suspended) {
  if (EnterCriticalSection(&gmtThreadSuspend) != 0) {
    Debug(__LINE__, 0, "Error: ResumeThread() - Unable To Enter Critical Section.");
    return 0;
  }
  if (suspended == nullptr || Load(suspended) == 1) {
    for (SuspendNode* node = gpSTLastU != nullptr ? gpSTHead : nullptr; node != nullptr;
         node = node == gpSTLastU ? nullptr : node->pNext) {
      if (node->tid != 0 && pthread_equal(node->tid, tid)) {
        node->dwResumed = 1;
        int rc = pthread_cond_signal(&node->cond);
        if (rc != 0) DebugCode(__LINE__, "ResumeThread: Error on THREAD_COND_SIGNAL: [%ld].", rc);
        break;
      }
    }
  }
  if (LeaveCriticalSection(&gmtThreadSuspend) != 0) {
    Debug(__LINE__, 0, "Error: ResumeThread() - Unable To Leave Critical Section.");
    return 0;
  }
  return 1;
}

int ResumeThread(pthread_t tid) { return ResumeSuspendedThread(tid, nullptr); }

int vespReadyToRead(int fd, int pauseAware) {
  // poll, not select: start-up raises the open-file limit, and a descriptor
  // of 1024 or above would not fit a select set.
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int rc = poll(&entry, 1, 5000);
    if (rc > 0) {
      if (entry.revents & POLLNVAL) {
        Debug(__LINE__, 0, "Warning: vespReadyToRead() - Select Yielded No Ready File Descriptor.");
        return -1;
      }
      return 0;
    }
    int error = errno;
    if (Load(&gnStopLauncher) == 1 || Load(&gnRezEraShutdown) == 1 || Load(&gbLciShutdown) == 1) return -1;
    if (pauseAware == 1 && Load(&gnPauseLauncher) == 1) return -1;
    if (rc < 0 && error != EINTR) {
      Debug(__LINE__, error, "Error: vespReadyToRead()- Failed Select.");
      return -1;
    }
  }
}

int vespSetupThreadPriority(void) {
  int policy = 0;
  sched_param parameters;
  if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return 0;
  for (unsigned k = 0; k < THREAD_PRIORITY_LEVELS; ++k)
    nThreadPriority[k] = parameters.sched_priority + 1 + static_cast<int32_t>(k);
  return 1;
}

int SetMapStatus(void* /*hMap*/, char* /*pszText*/, EngineStatusRecord* /*pStatus*/) {
  return Load(&gnStopLauncher) == 0 ? 1 : 0;
}

char* stringToUpper(char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

char* stringToLower(char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

int vespCompareFileTime(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

void setMFD(MFDRecord* record, const DirScanState* state) {
  record->pszName = state->pszName;
  record->qwSize = static_cast<int64_t>(state->status.st_size);
  record->tModified = static_cast<int64_t>(state->status.st_mtime);
}

}  // extern "C"

// Threads, events, critical sections, counters and the loader of the engine
// library, on POSIX threads and the dynamic loader.
#include "platform/ezrsys.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "objects_internal.h"

// Wraps POSIX threads, clocks and the dynamic loader behind C calls. A critical section is a
// recursive mutex built in the caller's own storage, hence the checks that the mutex fits there.
// An event is a heap record in which the signalled flag carries the state and the condition merely
// wakes waiters to look at it again. Both forms of ezrThreadCreate go through startThread, which
// hands a heap record to threadTrampoline across a locked gate. A section or event must be created
// before its first use and destroyed after its last user has left.
static_assert(sizeof(pthread_mutex_t) <= sizeof(EzrCriticalSection));
static_assert(alignof(pthread_mutex_t) <= alignof(EzrCriticalSection));

extern "C" {

// Recursive, so a thread that holds the section may enter it again; it must leave as often as it
// entered before another thread gets in.
int ezrCriticalSectionInitialize(void* section) {
  if (!section) return -1;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return -1;
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(static_cast<pthread_mutex_t*>(section), &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

int ezrCriticalSectionEnter(void* section) {
  if (!section) return -1;
  return pthread_mutex_lock(static_cast<pthread_mutex_t*>(section)) == 0 ? 0 : -1;
}

int ezrCriticalSectionLeave(void* section) {
  if (!section) return -1;
  return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(section)) == 0 ? 0 : -1;
}

int ezrCriticalSectionDestroy(void* section) {
  if (!section) return -1;
  return pthread_mutex_destroy(static_cast<pthread_mutex_t*>(section)) == 0 ? 0 : -1;
}

}  // extern "C"

struct EzrEvent {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manualReset;
  bool signalled;
};

extern "C" {

// The first and last parameters are ignored, so an event is reachable just through the returned
// pointer.
EzrEvent* ezrEventCreate(void*, int manualReset, int initialState, const char*) {
  EzrEvent* event = new (std::nothrow) EzrEvent;
  if (!event) return nullptr;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // ezrWaitForSingleObject takes its deadline from the monotonic clock, so the condition must
  // measure by the same one; against the default realtime clock the deadline would mean a
  // different moment.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&event->mutex, nullptr) == 0;
  if (ok && pthread_cond_init(&event->cond, &attr) != 0) {
    pthread_mutex_destroy(&event->mutex);
    ok = false;
  }
  pthread_condattr_destroy(&attr);
  if (!ok) {
    delete event;
    return nullptr;
  }
  event->manualReset = manualReset != 0;
  event->signalled = initialState != 0;
  return event;
}

int ezrEventSet(EzrEvent* event) {
  if (!event) return -1;
  pthread_mutex_lock(&event->mutex);
  event->signalled = true;
  // A manual-reset event stays set and lets all waiters through; an auto-reset one is used up by a
  // single waiter, so waking one is enough.
  if (event->manualReset)
    pthread_cond_broadcast(&event->cond);
  else
    pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->mutex);
  return 0;
}

int ezrEventReset(EzrEvent* event) {
  if (!event) return -1;
  pthread_mutex_lock(&event->mutex);
  event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return 0;
}

int ezrEventDestroy(EzrEvent* event) {
  if (!event) return -1;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
  delete event;
  return 0;
}

// A negative timeout waits without limit and 0 just polls. A positive one becomes an absolute
// deadline, so repeated wake-ups do not lengthen the wait.
int ezrWaitForSingleObject(EzrEvent* event, int32_t timeoutMs) {
  if (!event) return EZR_WAIT_FAILED;
  timespec deadline{};
  if (timeoutMs >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    // 2500 ms adds 2 s and 500000000 ns; on a clock at 700000000 ns the sum is 1200000000, which
    // carries one second and leaves 200000000.
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&event->mutex);
  int result = EZR_WAIT_OBJECT_0;
  // The flag is tested again after a wake-up, since a condition may wake spuriously or another
  // thread may have used up the event first.
  while (!event->signalled) {
    if (timeoutMs < 0) {
      pthread_cond_wait(&event->cond, &event->mutex);
    } else if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT) {
      // An event set just as the deadline passed still counts as a success.
      if (!event->signalled) result = EZR_WAIT_TIMEOUT;
      break;
    }
  }
  // Cleared under the same mutex that saw it set, so one set of an auto-reset event releases at
  // most one waiter.
  if (result == EZR_WAIT_OBJECT_0 && !event->manualReset) event->signalled = false;
  pthread_mutex_unlock(&event->mutex);
  return result;
}

void* ezrLoadLibrary(const char* name, int, int, int, int) {
  if (!name || !*name) return nullptr;
  void* handle = dlopen(name, RTLD_LAZY);
  // A bare name such as foo is tried again as libfoo.so; a name with a slash or .so in it is taken
  // as it stands.
  if (!handle && !std::strchr(name, '/') && !std::strstr(name, ".so")) {
    std::string decorated = std::string("lib") + name + ".so";
    handle = dlopen(decorated.c_str(), RTLD_LAZY);
  }
  return handle;
}

void* ezrGetProcAddress(void* library, const char* name) {
  if (!library || !name) return nullptr;
  return dlsym(library, name);
}

int ezrFreeLibrary(void* library) {
  if (!library) return -1;
  return dlclose(library) == 0 ? 0 : -1;
}

void ezrSleep(uint32_t milliseconds) {
  timespec delay{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in delay, so the loop sleeps the remainder and
  // not the whole time again.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

int ezrThreadId(void) { return static_cast<int>(syscall(SYS_gettid)); }

void ezrMapThreadDone(void) {}

}  // extern "C"

namespace {

struct ThreadStart {
  EzrThreadProc routine;
  void* argument;
  pthread_mutex_t gate;  // held by the creator until the thread id is stored
};

// Once past the gate this thread owns the record; it copies out what it needs and frees the record
// before the routine runs.
void* threadTrampoline(void* raw) {
  ThreadStart* start = static_cast<ThreadStart*>(raw);
  pthread_mutex_lock(&start->gate);
  pthread_mutex_unlock(&start->gate);
  EzrThreadProc routine = start->routine;
  void* argument = start->argument;
  pthread_mutex_destroy(&start->gate);
  delete start;
  routine(argument);
  return nullptr;
}

int startThread(EzrThreadProc routine, void* argument, uint64_t* idOut, uint32_t stackSize) {
  if (ezr::injectedFailure("ezrThreadCreate")) return -1;
  if (!routine) return -1;
  ThreadStart* start = new (std::nothrow) ThreadStart;
  if (!start) return -1;
  start->routine = routine;
  start->argument = argument;
  pthread_mutex_init(&start->gate, nullptr);
  pthread_attr_t attr;
  const bool haveAttr = pthread_attr_init(&attr) == 0;
  bool ok = haveAttr;
  if (ok) {
    // Detached, because no call here joins a thread; its resources go when the routine returns.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0 && pthread_attr_setstacksize(&attr, stackSize) != 0) ok = false;
  }
  pthread_t thread;
  // The new thread waits at the gate until its id is stored, so a routine
  // that reads the id from its own record finds it there.
  pthread_mutex_lock(&start->gate);
  if (ok) ok = pthread_create(&thread, &attr, threadTrampoline, start) == 0;
  if (ok && idOut) *idOut = static_cast<uint64_t>(thread);
  pthread_mutex_unlock(&start->gate);
  if (haveAttr) pthread_attr_destroy(&attr);
  // No thread took over the record, so it is freed on this side.
  if (!ok) {
    pthread_mutex_destroy(&start->gate);
    delete start;
    return -1;
  }
  return 0;
}

}  // namespace

int ezrThreadCreate(EzrThreadProc routine, void* threadIdOut, uint64_t, const void* attributes,
                    void* argument) {
  uint32_t stack = 0;
  if (attributes) stack = static_cast<const EzrThreadAttributes*>(attributes)->dwStackSize;
  return startThread(routine, argument, static_cast<uint64_t*>(threadIdOut), stack);
}

int ezrThreadCreate(EzrThreadProc routine, void* argument, int, int, int) {
  return startThread(routine, argument, nullptr, 0);
}

// Returns the value after the addition: a counter at 0 yields 1.
int32_t ezrInterlockedIncrement(int32_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
uint32_t ezrInterlockedIncrement(uint32_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
int64_t ezrInterlockedIncrement(int64_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }

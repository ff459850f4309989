// In-process critical sections over POSIX mutexes.
#include "vespmutx.h"

extern "C" {

pthread_mutex_t localLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtDebug = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtShm = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtTmpName = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtThreadData = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtRezEra = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gmtRmgr = PTHREAD_MUTEX_INITIALIZER;

// A null mutex stands for localLock, so callers that pass null share one lock and exclude one
// another; its static initializer makes it usable before InitializeCriticalSection has run.
static pthread_mutex_t* orDefault(pthread_mutex_t* mutex) {
  return mutex ? mutex : &localLock;
}

int InitializeCriticalSection(pthread_mutex_t* mutex) {
  return pthread_mutex_init(orDefault(mutex), nullptr) == 0 ? 0 : 1;
}

// A pthread error number becomes 1, so lockProcessResource can test for nonzero and give up before
// it touches the semaphore.
int EnterCriticalSection(pthread_mutex_t* mutex) {
  return pthread_mutex_lock(orDefault(mutex)) == 0 ? 0 : 1;
}

int LeaveCriticalSection(pthread_mutex_t* mutex) {
  return pthread_mutex_unlock(orDefault(mutex)) == 0 ? 0 : 1;
}

int DeleteCriticalSection(pthread_mutex_t* mutex) {
  return pthread_mutex_destroy(orDefault(mutex)) == 0 ? 0 : 1;
}

} // extern "C"

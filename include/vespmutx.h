// In-process critical sections: POSIX mutexes behind Windows-style names.
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t CRITICAL_SECTION;

// Process-wide default lock; every wrapper given a null pointer works on it.
extern pthread_mutex_t localLock;

// Named locks of the process services (statically initialised, so records
// written before start-up initialises them are still serialised).
extern pthread_mutex_t gmtDebug;      // main debug log (with process set 712)
extern pthread_mutex_t gmtShm;        // file-access registry (with set 711)
extern pthread_mutex_t gmtTmpName;    // temporary names, unique-file counter
extern pthread_mutex_t gmtThreadData; // thread-specific data
extern pthread_mutex_t gmtRezEra;     // debug channel 2
extern pthread_mutex_t gmtRmgr;       // debug channel 3

// Each returns 0, or 1 when the underlying call fails.
int InitializeCriticalSection(pthread_mutex_t* mutex);
int EnterCriticalSection(pthread_mutex_t* mutex);
int LeaveCriticalSection(pthread_mutex_t* mutex);
int DeleteCriticalSection(pthread_mutex_t* mutex);

#ifdef __cplusplus
}
#endif

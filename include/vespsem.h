// Process critical sections over System V semaphore sets (three semaphores:
// 0 the lock, 1 the count of processes with the set open, 2 creation and
// closing), keyed by the temporary directory and a project id (711 to 715).
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <sys/sem.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESP_SEM_PROJ_SHM 711   // file-access registry
#define VESP_SEM_PROJ_DEBUG 712 // main debug log
#define VESP_SEM_PROJ_RMGR 715  // resource-manager debug log

#define VESP_SEM_BIGCOUNT 10000 // initial value of the process counter

// Set ids. 0 is a valid id: whether this process made or joined a set is
// kept apart from the id, so a set never made is never operated on.
extern int gnShmSemID;    // 711
extern int gnDebugSemID;  // 712
extern int gnRmgrSemID;   // 715
extern int gnRezEraSemID; // never created
extern int* gpnShmSemID;
extern int* gpnDebugSemID;
extern int* gpnRmgrSemID;
extern int* gpnRezEraSemID;

// Operation tables.
extern struct sembuf op_lock[2];
extern struct sembuf op_endcreate[2];
extern struct sembuf op_open[1];
extern struct sembuf op_close[3];
extern struct sembuf op_unlock[1];

// Creates or joins the set of projectId (711..715) for the temporary
// directory gszVespTmpDir and stores its id. Joining again through the same
// place while joined is a no-op. 0 / -1.
int initProcCriticalSection(int projectId, int* setId);
// Waits on / signals the lock semaphore (with undo). 0 / -1; -1 also when
// the set behind setId was not made or joined by this process.
int enterProcCriticalSection(int* setId);
int leaveProcCriticalSection(int* setId);
// Takes the lock semaphore (with undo) only when it is free: 0, or -1 at
// once when it is held or the set was never made.
int tryProcCriticalSection(int* setId);
// Leaves the set; the last process removes it. 0 / -1.
int deleteProcCriticalSection(int* setId);

// Mutex first, then the process critical section. 0; 1 when the mutex
// fails; -1 when the semaphore fails (the mutex is then released again).
int lockProcessResource(pthread_mutex_t* mutex, int* setId);
// Process critical section first (result not reported), then the mutex;
// returns the mutex result (0 / 1).
int unlockProcessResource(pthread_mutex_t* mutex, int* setId);

// The raw set operations; interrupted calls are repeated.
int vespSemCreate(key_t key, int initialValue); // set id or -1
int vespSemClose(int setId);                    // 0 / -1
int vespSemRemove(int setId);                   // 0 / -1
int vespSemWait(int setId);                     // 0 / -1
int vespSemSignal(int setId);                   // 0 / -1
int vespSemOp(int setId, int amount);           // 0 / -1; amount 0 refused

#ifdef __cplusplus
}
#endif

// Process critical sections: System V semaphore sets shared by every process
// that uses the same temporary directory.
//
// Semaphore 0 is the lock (1 free), semaphore 1 counts the processes that
// have the set open (10000 minus their number), semaphore 2 serialises
// creation and closing. Every change a process makes carries SEM_UNDO, so a
// process that dies releases the lock and leaves the count.
#include "vespsem.h"

#include <cerrno>
#include <climits>
#include <sys/ipc.h>

#include "vesputil.h"

extern "C" {

int gnShmSemID = 0;
int gnDebugSemID = 0;
int gnRmgrSemID = 0;
int gnRezEraSemID = 0;
int* gpnShmSemID = &gnShmSemID;
int* gpnDebugSemID = &gnDebugSemID;
int* gpnRmgrSemID = &gnRmgrSemID;
int* gpnRezEraSemID = &gnRezEraSemID;

struct sembuf op_lock[2] = {
    {2, 0, 0},        // wait until nobody creates or closes
    {2, 1, SEM_UNDO}, // and take that lock
};
struct sembuf op_endcreate[2] = {
    {1, -1, SEM_UNDO}, // count this process in
    {2, -1, SEM_UNDO}, // release the creation lock
};
struct sembuf op_open[1] = {
    {1, -1, SEM_UNDO},
};
struct sembuf op_close[3] = {
    {2, 0, 0},
    {2, 1, SEM_UNDO},
    {1, 1, SEM_UNDO}, // count this process out
};
struct sembuf op_unlock[1] = {
    {2, -1, SEM_UNDO},
};

} // extern "C"

namespace {

// semop repeated while a signal interrupts it.
int semopRetry(int setId, struct sembuf* ops, size_t count) {
  int rc;
  do {
    rc = semop(setId, ops, count);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// The sets this process made or joined, by the place their id is kept in.
// A set id of 0 is valid, so "joined" is recorded here and never inferred
// from the id. Changed at start-up and exit only; read on every lock.
struct JoinedSet {
  int* place;
  int id;
};
constexpr int kMaxJoined = 16;
JoinedSet joined[kMaxJoined];
pthread_mutex_t joinedLock = PTHREAD_MUTEX_INITIALIZER;

// The id joined through `place`, or -1 when this process holds none there
// (or the place was overwritten with another value since).
int joinedId(int* place) {
  if (!place) return -1;
  int id = -1;
  pthread_mutex_lock(&joinedLock);
  for (auto& j : joined) {
    if (j.place == place) {
      if (j.id == *place) id = j.id;
      break;
    }
  }
  pthread_mutex_unlock(&joinedLock);
  return id;
}

bool rememberJoined(int* place, int id) {
  bool ok = false;
  pthread_mutex_lock(&joinedLock);
  for (auto& j : joined) {
    if (j.place == place || j.place == nullptr) {
      j.place = place;
      j.id = id;
      ok = true;
      break;
    }
  }
  pthread_mutex_unlock(&joinedLock);
  return ok;
}

void forgetJoined(int* place) {
  pthread_mutex_lock(&joinedLock);
  for (auto& j : joined) {
    if (j.place == place) {
      j.place = nullptr;
      j.id = 0;
    }
  }
  pthread_mutex_unlock(&joinedLock);
}

} // namespace

extern "C" {

int vespSemCreate(key_t key, int initialValue) {
  if (key == IPC_PRIVATE || key == (key_t)-1) return -1;
  int id;
  for (;;) {
    id = semget(key, 3, 0666 | IPC_CREAT);
    if (id == -1) return -1;
    if (semopRetry(id, op_lock, 2) == 0) break;
    if (errno != EINVAL && errno != EIDRM) return -1;
    // The set was removed between semget and semop: look it up again.
  }
  // A failure from here on gives the creation lock back, so the other
  // processes of the set are not kept waiting for it.
  auto fail = [id] {
    int saved = errno;
    semopRetry(id, op_unlock, 1);
    errno = saved;
    return -1;
  };
  int count = semctl(id, 1, GETVAL);
  if (count == -1) return fail();
  if (count == 0) {
    // A new set: only its creator gets here (semaphore 2 is held), so a
    // process joining later never resets a held lock.
    if (semctl(id, 0, SETVAL, initialValue) == -1) return fail();
    if (semctl(id, 1, SETVAL, VESP_SEM_BIGCOUNT) == -1) return fail();
  }
  if (semopRetry(id, op_endcreate, 2) == -1) return fail();
  return id;
}

int vespSemRemove(int setId) {
  return semctl(setId, 0, IPC_RMID) == -1 ? -1 : 0;
}

int vespSemClose(int setId) {
  if (semopRetry(setId, op_close, 3) == -1) return -1;
  int count = semctl(setId, 1, GETVAL);
  if (count == -1 || count > VESP_SEM_BIGCOUNT) {
    semopRetry(setId, op_unlock, 1); // the creation lock is not kept
    return -1;
  }
  if (count == VESP_SEM_BIGCOUNT) return vespSemRemove(setId);
  return semopRetry(setId, op_unlock, 1) == -1 ? -1 : 0;
}

int vespSemOp(int setId, int amount) {
  // sem_op is a short: a larger amount would wrap into another operation
  // (65536 a wait for zero, 65535 a wait).
  if (amount == 0 || amount < SHRT_MIN || amount > SHRT_MAX) return -1;
  struct sembuf op = {0, (short)amount, SEM_UNDO};
  return semopRetry(setId, &op, 1) == -1 ? -1 : 0;
}

int vespSemWait(int setId) { return vespSemOp(setId, -1); }
int vespSemSignal(int setId) { return vespSemOp(setId, 1); }

int initProcCriticalSection(int projectId, int* setId) {
  if (!setId || projectId < 711 || projectId > 715) return -1;
  int held = joinedId(setId);
  if (held != -1) {
    // Already joined through this place: keep it while the set still exists.
    if (semctl(held, 0, GETVAL) != -1) return 0;
    forgetJoined(setId);
  }
  key_t key = ftok(gszVespTmpDir, projectId);
  if (key == (key_t)-1) return -1;
  int id = vespSemCreate(key, 1);
  if (id == -1) return -1;
  if (!rememberJoined(setId, id)) {
    vespSemClose(id);
    return -1;
  }
  *setId = id;
  return 0;
}

int enterProcCriticalSection(int* setId) {
  int id = joinedId(setId);
  if (id == -1) return -1;
  return vespSemWait(id);
}

int tryProcCriticalSection(int* setId) {
  // Never waits, not even for the table of joined sets: a fault handler
  // calls it, and the fault may have struck while that table was locked.
  if (!setId || pthread_mutex_trylock(&joinedLock) != 0) return -1;
  int id = -1;
  for (auto& j : joined) {
    if (j.place == setId) {
      if (j.id == *setId) id = j.id;
      break;
    }
  }
  pthread_mutex_unlock(&joinedLock);
  if (id == -1) return -1;
  struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
  return semopRetry(id, &op, 1) == -1 ? -1 : 0;
}

int leaveProcCriticalSection(int* setId) {
  int id = joinedId(setId);
  if (id == -1) return -1;
  return vespSemSignal(id);
}

int deleteProcCriticalSection(int* setId) {
  int id = joinedId(setId);
  if (id == -1) return -1;
  forgetJoined(setId);
  return vespSemClose(id);
}

int lockProcessResource(pthread_mutex_t* mutex, int* setId) {
  int rc = EnterCriticalSection(mutex);
  if (rc != 0) return rc;
  if (enterProcCriticalSection(setId) != 0) {
    LeaveCriticalSection(mutex);
    return -1;
  }
  return 0;
}

int unlockProcessResource(pthread_mutex_t* mutex, int* setId) {
  leaveProcCriticalSection(setId);
  return LeaveCriticalSection(mutex);
}

} // extern "C"

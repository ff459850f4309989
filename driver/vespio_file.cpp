// The virtual file layer's name operations (rename, remove), the engine I/O
// lock and the helpers its units share.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cardrunstate.h"
#include "vesputil.h"
#include "vespio_int.h"

extern "C" {
// vespECS takes this lock, and vespLCS or ReleaseRunIOLock gives it back; rename and remove below
// run without it.
pthread_mutex_t gmtThreadIO = PTHREAD_MUTEX_INITIALIZER;
}

namespace vespio {

const char kTag[] = "vespio";

void debug(int line, int errnum, const char* message, const char* info) {
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

CardRunState* cardState(MAPSTORUN* run, uint32_t card) {
  if (!run || !run->pCardState || card >= run->opts.dwCardCount) return nullptr;
  return &run->pCardState[card];
}

void storeWorkSize(EngineIoContext* context, uint16_t card, uint32_t size) {
  // Cards count from 1 but states from 0: with 3 cards, card 3 goes to index 2, while card 4 gives
  // index 3, which cardState refuses, so nothing is stored.
  if (card == 0 || !context) return;
  if (CardRunState* state = cardState(context->pRun, card - 1u)) state->nWorkAreaSize = size;
}

void setMessage(IoHandle* handle, const char* key) {
  GetStringFromResource(0, key, handle->szMessage, static_cast<int>(sizeof handle->szMessage));
}

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace vespio

using vespio::debug;

extern "C" int32_t vespRename(EngineIoContext* /*context*/, const char* from, const char* to, uint16_t /*unused*/) {
  if (!from || !to) {
    errno = EINVAL;
    debug(__LINE__, errno, "Unable To Rename Source File: ", from);
    return -1;
  }
  for (;;) {
    if (rename(from, to) == 0) return 0;
    // Copied at once, because the logging calls below may overwrite errno.
    int error = errno;
    if (error == EINTR) {
      debug(__LINE__, error, "EINTR->Will try again to Rename Source File: ", from);
      continue;
    }
    debug(__LINE__, error, "Unable To Rename Source File: ", from);
    debug(__LINE__, error, "To Destination File: ", to);
    return -1;
  }
}

// Failure comes back as the errno value itself, not as -1 as in vespRename, so callers must test
// for nonzero.
extern "C" int32_t vespRemove(EngineIoContext* /*context*/, const char* name, uint16_t mode) {
  if (!name) return EINVAL;
  for (;;) {
    if (remove(name) == 0) return 0;
    int error = errno;
    if (error == EINTR) {
      debug(__LINE__, error, "EINTR->Will try again to Remove Source File: ", name);
      continue;
    }
    // A file already absent is not logged, and mode 2 silences other failures too; the caller
    // still gets the error code.
    if (mode != 2 && error != ENOENT) debug(__LINE__, error, "Unable To Remove File: ", name);
    return error;
  }
}

namespace {

// Whether this thread holds gmtThreadIO through slot 10, and for which run
// (context). The lock is not recursive: a thread holds it at most once.
thread_local bool tIOLockHeld = false;
// Not cleared on release, so it means something only while tIOLockHeld is true.
thread_local EngineIoContext* tIOLockHolder = nullptr;

}  // namespace

extern "C" int32_t vespECS(EngineIoContext* context) {
  // Refused even for another context on this thread, since waiting here would block the thread on
  // itself.
  if (tIOLockHeld) {
    debug(__LINE__, EDEADLK, "The I/O Lock Is Already Held By This Thread.");
    return EDEADLK;
  }
  int32_t r = EnterCriticalSection(&gmtThreadIO);
  if (r == 0) {
    tIOLockHeld = true;
    tIOLockHolder = context;
  }
  return r;
}

extern "C" int32_t vespLCS(EngineIoContext* context) {
  // The context must match too, so a run cannot release the lock that another run took on the same
  // thread.
  if (!tIOLockHeld || tIOLockHolder != context) {
    debug(__LINE__, EPERM, "The I/O Lock Is Not Held By This Run.");
    return EPERM;
  }
  int32_t r = LeaveCriticalSection(&gmtThreadIO);
  // After a failed unlock the thread still counts as holder, so the release can be tried again.
  if (r == 0) tIOLockHeld = false;
  return r;
}

// Must run on the thread that took the lock, because the ownership record is thread-local;
// elsewhere it does nothing.
extern "C" void ReleaseRunIOLock(EngineIoContext* context) {
  if (!context || !tIOLockHeld || tIOLockHolder != context) return;
  debug(__LINE__, 0, "The Map Ended Holding The I/O Lock; It Is Released.");
  if (LeaveCriticalSection(&gmtThreadIO) == 0) tIOLockHeld = false;
}

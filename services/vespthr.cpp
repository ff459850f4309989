// Thread-specific data: API reference numbers and the general block.
#include "vespthr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/enginealloc.h"
#include "vesputil.h"

extern "C" {

// Keeps two heap blocks per thread under two pthread keys: one holds the thread's reference
// number, the other a pointer to its thread parameter. The number's key is created on demand by
// the first initialisation under gmtThreadData, while the general key needs an explicit create
// call before any thread can allocate its block. Each key has a flag, stored with release order
// after creation and read with acquire order before use, so lookups take no lock. The debug log
// and the abort report read both the number and the block through these lookups.
pthread_key_t gkeyNum;
pthread_key_t gkeyGenTsd;
uint32_t nMyRef = 0;
int snOncePerKey = 0;
int* gpnOncePerKey = &snOncePerKey;
int gnInitTsdIsDone = 0;
__thread uint32_t* gpnTsd = nullptr;

} // extern "C"

namespace {
// Whether gkeyGenTsd exists (it is created once by the launcher's start-up).
int genKeyMade = 0;
} // namespace

extern "C" {

// Numbers run from 1 to 65535 and then restart: 65534 gives 65535, and the next call gives 1. Zero
// is never handed out, so it can mean "no number". The counter is not atomic;
// initThreadSpecificData calls this with gmtThreadData held.
void newApiRef(uint32_t* number) {
  if (nMyRef == 0 || nMyRef >= 65535)
    nMyRef = 1;
  else
    ++nMyRef;
  *number = nMyRef;
}

// On failure *blockOut is left untouched, so callers preset it to null.
int threadGetSpecificData(uint32_t** blockOut) {
  if (!__atomic_load_n(&snOncePerKey, __ATOMIC_ACQUIRE)) return -1;
  void* block = pthread_getspecific(gkeyNum);
  if (!block) return -1;
  *blockOut = static_cast<uint32_t*>(block);
  return 0;
}

int threadSetSpecificData(uint32_t* block) {
  // Before the key exists gkeyNum may equal some other key of the process.
  if (!__atomic_load_n(&snOncePerKey, __ATOMIC_ACQUIRE)) return EINVAL;
  return pthread_setspecific(gkeyNum, block);
}

int initThreadSpecificData(uint32_t** blockOut) {
  gpnOncePerKey = &snOncePerKey;
  EnterCriticalSection(&gmtThreadData);
  if (!__atomic_load_n(&snOncePerKey, __ATOMIC_ACQUIRE)) {
    if (pthread_key_create(&gkeyNum, free) != 0) {
      LeaveCriticalSection(&gmtThreadData);
      return -1;
    }
    // Set only after the key exists: a reader that sees 1 without the lock also sees a valid
    // gkeyNum.
    __atomic_store_n(&snOncePerKey, 1, __ATOMIC_RELEASE);
  }
  auto* block = static_cast<uint32_t*>(pthread_getspecific(gkeyNum));
  bool fresh = false;
  if (!block) {
    block = static_cast<uint32_t*>(GlobalAllocPtr(1, sizeof(uint32_t)));
    if (!block) {
      __atomic_store_n(&snOncePerKey, 0, __ATOMIC_RELEASE);
      LeaveCriticalSection(&gmtThreadData);
      return -1;
    }
    fresh = true;
  }
  // A thread that already has a block keeps it but gets a new number, so repeated initialisation
  // renumbers the thread.
  newApiRef(block);
  int rc = 0;
  if (threadSetSpecificData(block) != 0) {
    // Not bound: the block would never be released by the key's destructor.
    if (fresh) free(block);
    block = nullptr;
    __atomic_store_n(&snOncePerKey, 0, __ATOMIC_RELEASE);
    rc = -1;
  }
  if (block && blockOut) *blockOut = block;
  __atomic_store_n(&gnInitTsdIsDone, 1, __ATOMIC_RELEASE);
  LeaveCriticalSection(&gmtThreadData);
  return rc;
}

// Returns 0 until an initialisation has run and the calling thread has its own block.
uint32_t vespCurrentApiRef(void) {
  if (__atomic_load_n(&gnInitTsdIsDone, __ATOMIC_ACQUIRE) != 1) return 0;
  uint32_t* block = nullptr;
  if (threadGetSpecificData(&block) != 0 || !block) return 0;
  return *block;
}

int genTsdKeyCreate(void) {
  int rc = pthread_key_create(&gkeyGenTsd, free);
  if (rc != 0) {
    char msg[512];
    snprintf(msg, sizeof msg, "Error - genTsdKeyCreate(): Key Create Failure; Error: %ld.", (long)rc);
    fnDoDebug("vespthr", __LINE__, 0, msg, nullptr, VESP_DEBUG_INFO);
    return 188;
  }
  __atomic_store_n(&genKeyMade, 1, __ATOMIC_RELEASE);
  return 0;
}

int genTsdDestructor(void) {
  fnDoDebug("vespthr", __LINE__, 0, "Info - genTsdDestructor(): Freeing Tsd Key.", nullptr,
            VESP_DEBUG_INFO);
  if (!__atomic_load_n(&genKeyMade, __ATOMIC_ACQUIRE)) return EINVAL;
  // Cleared before the key is deleted, so lookups that start afterwards report no block instead of
  // using a dead key.
  __atomic_store_n(&genKeyMade, 0, __ATOMIC_RELEASE);
  return pthread_key_delete(gkeyGenTsd);
}

static GenTsdBlock* currentGenTsd() {
  if (!__atomic_load_n(&genKeyMade, __ATOMIC_ACQUIRE)) return nullptr;
  return static_cast<GenTsdBlock*>(pthread_getspecific(gkeyGenTsd));
}

// Returns 1 on success and 0 on failure, the reverse of initThreadSpecificData. A second call in
// the same thread reuses the block and replaces its pointer.
int genTsdAlloc(void* threadParam) {
  if (!threadParam) return 0;
  if (!__atomic_load_n(&genKeyMade, __ATOMIC_ACQUIRE)) {
    char msg[512];
    snprintf(msg, sizeof msg, "Error - genTsdAlloc(): THREAD_SET_SPECIFIC failure, Error Code: %ld.",
             (long)EINVAL);
    fnDoDebug("vespthr", __LINE__, 0, msg, nullptr, VESP_DEBUG_INFO);
    return 0;
  }
  GenTsdBlock* block = currentGenTsd();
  bool fresh = false;
  if (!block) {
    block = static_cast<GenTsdBlock*>(GlobalAllocPtr(1, sizeof(GenTsdBlock)));
    if (!block) {
      fnDoDebug("vespthr", __LINE__, errno, "Error - genTsdAlloc(): Malloc failure.", nullptr,
                VESP_DEBUG_INFO);
      return 0;
    }
    fresh = true;
  }
  // Only the pointer is stored; at thread exit the key's destructor frees the block, not the
  // parameter.
  block->threadParam = threadParam;
  int rc = pthread_setspecific(gkeyGenTsd, block);
  if (rc != 0) {
    if (fresh) free(block);
    char msg[512];
    snprintf(msg, sizeof msg, "Error - genTsdAlloc(): THREAD_SET_SPECIFIC failure, Error Code: %ld.",
             (long)rc);
    fnDoDebug("vespthr", __LINE__, 0, msg, nullptr, VESP_DEBUG_INFO);
    return 0;
  }
  return 1;
}

// Needs an earlier genTsdAlloc in the same thread, as it never creates a block.
int setGenTsd(void* threadParam) {
  if (!threadParam) return 0;
  GenTsdBlock* block = currentGenTsd();
  if (!block) {
    fnDoDebug("vespthr", __LINE__, 0, "Error - setGenTsd(): Unable To Get Tsd.", nullptr,
              VESP_DEBUG_INFO);
    return 0;
  }
  block->threadParam = threadParam;
  if (pthread_setspecific(gkeyGenTsd, block) != 0) {
    fnDoDebug("vespthr", __LINE__, 0, "Error - setGenTsd(): THREAD_SET_SPECIFIC failure.", nullptr,
              VESP_DEBUG_INFO);
    return 0;
  }
  return 1;
}

// Writes null to *blockOut when there is no block, and logs nothing.
int getGenTsd(GenTsdBlock** blockOut) {
  GenTsdBlock* block = currentGenTsd();
  if (blockOut) *blockOut = block;
  return block ? 1 : 0;
}

} // extern "C"

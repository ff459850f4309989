// Thread-specific data: the API reference number of each thread and the
// general per-thread block that leads to the run a thread works for.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The general per-thread block (16 bytes).
typedef struct GenTsdBlock {
  void* threadParam;            // THREADPARAM of the run the thread works for
  unsigned char reserved[8];
} GenTsdBlock;
#ifdef __cplusplus
static_assert(sizeof(GenTsdBlock) == 16, "GenTsdBlock is 16 bytes");
#endif

extern pthread_key_t gkeyNum;    // API reference block, destructor free
extern pthread_key_t gkeyGenTsd; // GenTsdBlock, destructor free
extern uint32_t nMyRef;          // last API number given out (under gmtThreadData)
extern int snOncePerKey;         // non-zero once gkeyNum exists
extern int* gpnOncePerKey;       // &snOncePerKey
extern int gnInitTsdIsDone;      // 1 after the first initialisation (atomic)
// Receives the calling thread's API reference block. Each thread has its own
// copy, so threads never race on it; the block is owned by the thread key.
extern __thread uint32_t* gpnTsd;

// Gives the calling thread its block (when it has none) and a new API
// reference number (1..65535, then 1 again); stores the block in *blockOut.
int initThreadSpecificData(uint32_t** blockOut);                // 0 / -1
int threadGetSpecificData(uint32_t** blockOut);                 // 0 / -1 (untouched)
int threadSetSpecificData(uint32_t* block);                     // pthread_setspecific result
void newApiRef(uint32_t* number);
// The calling thread's API reference number, 0 when it has none (or thread
// data was never initialised in the process): what debug records show.
uint32_t vespCurrentApiRef(void);

int genTsdKeyCreate(void);             // 0 / 188
int genTsdDestructor(void);            // pthread_key_delete result
int genTsdAlloc(void* threadParam);    // 1 / 0
int setGenTsd(void* threadParam);      // 1 / 0
int getGenTsd(GenTsdBlock** blockOut); // 1 when the thread has one, else 0 (null stored)

#ifdef __cplusplus
}
#endif

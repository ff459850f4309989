// The engine library's system calls: threads, events, critical sections,
// interlocked counters, sleeping and the dynamic loader. Everything the
// launcher, the driver and the adapter plug-ins start or wait on goes through
// these calls.
#ifndef VESP_EZRSYS_H
#define VESP_EZRSYS_H

#include <cstddef>
#include <cstdint>

// An engine critical section: a 40-byte block the caller owns (inline in its
// records or allocated apart). It is recursive: the thread that holds it may
// enter it again and leaves it as often.
struct EzrCriticalSection {
  alignas(8) unsigned char opaque[40];
};
static_assert(sizeof(EzrCriticalSection) == 40);

// An engine event (a pointer-sized handle).
typedef struct EzrEvent EzrEvent;

// Results of ezrWaitForSingleObject.
constexpr int EZR_WAIT_OBJECT_0 = 0;      // the event was signalled
constexpr int EZR_WAIT_TIMEOUT = 0x102;   // the time-out passed first
constexpr int EZR_WAIT_FAILED = -1;       // not an event
constexpr int32_t EZR_INFINITE = -1;

// A thread routine; its result is not used.
typedef void* (*EzrThreadProc)(void* argument);

// Attribute record of ezrThreadCreate (form with a thread-id out-pointer):
// the 32-bit word at offset 16 is the stack size in bytes (0: the default).
struct EzrThreadAttributes {
  uint64_t qwReserved0;  // 0
  uint64_t qwReserved8;  // 8: 0
  uint32_t dwStackSize;  // 16
  uint32_t dwReserved20; // 20
};
static_assert(sizeof(EzrThreadAttributes) == 24);
static_assert(offsetof(EzrThreadAttributes, dwStackSize) == 16);

extern "C" {

// 0 on success, -1 for a null block (or when the lock cannot be made).
int ezrCriticalSectionInitialize(void* section);
int ezrCriticalSectionEnter(void* section);
int ezrCriticalSectionLeave(void* section);
int ezrCriticalSectionDestroy(void* section);

// A new event; an auto-reset event (manualReset 0) releases exactly one wait
// per ezrEventSet and resets itself; initialState non-zero starts it
// signalled. The attributes and the name are not used. Null on failure.
EzrEvent* ezrEventCreate(void* attributes, int manualReset, int initialState, const char* name);
int ezrEventSet(EzrEvent* event);    // 0, or -1 for a null event
int ezrEventReset(EzrEvent* event);  // 0, or -1
int ezrEventDestroy(EzrEvent* event);
// Waits until the event is signalled or timeoutMs milliseconds pass
// (EZR_INFINITE: no limit). EZR_WAIT_OBJECT_0, EZR_WAIT_TIMEOUT or
// EZR_WAIT_FAILED.
int ezrWaitForSingleObject(EzrEvent* event, int32_t timeoutMs);

// Loads a library: the name as it stands, then, for a bare name without
// ".so", "lib" + name + ".so". Null on failure.
void* ezrLoadLibrary(const char* name, int reserved1, int reserved2, int reserved3, int reserved4);
// The address of a symbol of a loaded library, or null.
void* ezrGetProcAddress(void* library, const char* name);
// Gives up a handle of ezrLoadLibrary; the library goes once no handle is
// left. 0, or -1 for a null handle or a failure.
int ezrFreeLibrary(void* library);

void ezrSleep(uint32_t milliseconds);
// The calling thread's numeric id (the kernel's thread id).
int ezrThreadId(void);
// Releases what the engine keeps for the calling thread (nothing here).
void ezrMapThreadDone(void);

}  // extern "C"

// Starts routine(argument) on a new detached thread and writes its id (a
// u64) to threadIdOut when that is not null. attributes is null or an
// EzrThreadAttributes record; flags are not used. 0 when the thread runs.
int ezrThreadCreate(EzrThreadProc routine, void* threadIdOut, uint64_t flags, const void* attributes,
                    void* argument);
// The short form of the adapter plug-ins: ezrThreadCreate(routine, argument,
// 0, 0, 0). 0 when the thread runs.
int ezrThreadCreate(EzrThreadProc routine, void* argument, int reserved1, int reserved2, int reserved3);

// The new value of the counter, raised by one atomically.
int32_t ezrInterlockedIncrement(int32_t* counter);
uint32_t ezrInterlockedIncrement(uint32_t* counter);
int64_t ezrInterlockedIncrement(int64_t* counter);

#endif

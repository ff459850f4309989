// Adapter listeners: a library loaded into the process is told whenever an
// adapter source receives something, without running a map. Each listener
// is a one-card map object, its input card bound to the adapter and its
// command line, handed to the resource manager as a trigger; every arrival
// comes back through lfCallback to the listener's callback.
//
// Order of use: InitPAPI -> InitListeners -> RegisterAdapterListener ...
// (callbacks arrive on the resource manager's thread) ... Pause/Resume ->
// UnregisterAdapterListener -> ExitListeners -> ExitPAPI.
#ifndef VESP_RUNVESPEX_LISTEN_H
#define VESP_RUNVESPEX_LISTEN_H

#include <cstddef>
#include <cstdint>

#include "platform/ezrobj.h"
#include "platform/ezrsys.h"
#include "threadparam.h"

// A listener's callback: (handle, adapter name, the arrival's text).
typedef void (*AdapterListenerCallback)(int32_t handle, const char* adapterName, const char* text);

// Longest adapter name (49 characters; 50 or more are refused) and command
// line (2050 characters; a longer one is refused) of a registration.
constexpr size_t LISTENER_NAME_SIZE = 50;
constexpr size_t LISTENER_COMMAND_MAX = 2050;
// An arrival's text is copied into a buffer of this size (2049 characters).
constexpr size_t LISTENER_TEXT_SIZE = 2064;
constexpr size_t LISTENER_TEXT_MAX = 2049;
// The table starts with, and grows by, this many entries.
constexpr uint32_t LISTENER_TABLE_STEP = 50;
// The map object's property that holds the entry's index (the watch number
// the resource manager reports).
constexpr uint32_t LISTENER_PROP_INDEX = 102;

// One entry of the listener table (72 bytes).
struct AdapterListener {
  AdapterListenerCallback lpfnCallback;    // 0
  EzrObject* hMapObject;                   // 8: the trigger handed to the resource manager
  uint32_t bInUse;                         // 16
  uint16_t wAdapterType;                   // 20
  char szAdapterName[LISTENER_NAME_SIZE];  // 22
};
static_assert(sizeof(AdapterListener) == 72);
static_assert(offsetof(AdapterListener, hMapObject) == 8);
static_assert(offsetof(AdapterListener, bInUse) == 16);
static_assert(offsetof(AdapterListener, wAdapterType) == 20);
static_assert(offsetof(AdapterListener, szAdapterName) == 22);

extern "C" {

// The table (lfiMax entries allocated, lfiCnt in use), guarded by lfiCS.
extern AdapterListener* lfi;
extern uint32_t lfiMax;
extern uint32_t lfiCnt;
extern EzrCriticalSection lfiCS;

// Registers lfCallback with the resource manager and creates the table. 0,
// or -1 when the table cannot be allocated. A second call while the table
// exists does nothing and returns 0.
int InitListeners(void);
// Pauses the triggers still registered, then destroys the lock and frees
// the table; arrivals reported afterwards are dropped. 0.
int ExitListeners(void);
// Starts a listener: its handle (index + 1), or 0 on any failure (also
// before InitListeners).
int32_t RegisterAdapterListener(const char* adapterName, const char* adapterCommandLine,
                                AdapterListenerCallback callback);
// Ends a listener: 0, or -1 for a handle that is not registered.
int32_t UnregisterAdapterListener(int32_t handle);
// Pauses or continues a listener's trigger: 0, or -1 for a handle that is
// not registered. The second argument is not used.
int32_t PauseAdapterListener(int32_t handle, void* reserved);
int32_t ResumeAdapterListener(int32_t handle, void* reserved);
// The trigger callback: hands each arrival to its listener's callback.
void lfCallback(TriggerComboList* eventList);

}  // extern "C"

#endif

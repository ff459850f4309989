// Adapter listeners: the table of listeners, their registration as
// one-card map objects handed to the resource manager as triggers, pause,
// resume and removal, and the trigger callback that hands each arrival to
// the listener's callback.
#include "runvespex_listen.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/adpt.h"
#include "platform/engine.h"
#include "platform/rmclient.h"
#include "runvespex.h"
#include "runvespex_int.h"
#include "vesputil.h"

extern "C" {

AdapterListener* lfi = nullptr;
uint32_t lfiMax = 0;
uint32_t lfiCnt = 0;
EzrCriticalSection lfiCS{};

}  // extern "C"

using runvespex::FreshVector;
using runvespex::kTag;

namespace {

// The listener map: one input card, bound at registration to the adapter
// and its command line; it is never run.
constexpr char kListenerMap[] =
    "VSPEXEC.MAP 1\n"
    "input  source 0 \"listener\"\n"
    "script\n"
    "return 0\n";

// 1 from InitListeners to ExitListeners. A call of the interface counts
// itself in gUsers before it looks at the mark, so ExitListeners, once it
// has cleared the mark, waits for those calls before it destroys the lock.
int gActive = 0;
int gUsers = 0;

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// The table under lfiCS for one call; false (nothing held) when there is
// no table.
bool EnterTable()
{
  __atomic_add_fetch(&gUsers, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&gActive, __ATOMIC_SEQ_CST)) {
    ezrCriticalSectionEnter(&lfiCS);
    if (__atomic_load_n(&gActive, __ATOMIC_SEQ_CST)) return true;
    ezrCriticalSectionLeave(&lfiCS);
  }
  __atomic_sub_fetch(&gUsers, 1, __ATOMIC_SEQ_CST);
  return false;
}

void LeaveTable()
{
  ezrCriticalSectionLeave(&lfiCS);
  __atomic_sub_fetch(&gUsers, 1, __ATOMIC_SEQ_CST);
}

// The entry of a registered handle, or null.
AdapterListener* EntryOf(int32_t handle)
{
  if (handle < 1 || static_cast<uint32_t>(handle) > lfiMax) return nullptr;
  AdapterListener* entry = &lfi[handle - 1];
  return entry->bInUse ? entry : nullptr;
}

// Makes room for one more listener; false when the table cannot grow.
bool MakeRoom()
{
  if (lfiCnt < lfiMax) return true;
  const size_t grown = static_cast<size_t>(lfiMax) + LISTENER_TABLE_STEP;
  auto* table = static_cast<AdapterListener*>(realloc(lfi, grown * sizeof(AdapterListener)));
  if (table == nullptr) return false;
  memset(table + lfiMax, 0, LISTENER_TABLE_STEP * sizeof(AdapterListener));
  lfi = table;
  lfiMax = static_cast<uint32_t>(grown);
  return true;
}

// Writes the listener map to a new private file in the temporary
// directory; its path into `path`, false when it cannot be written.
bool WriteListenerMap(char (&path)[VESP_MAX_PATH])
{
  char dir[VESP_MAX_PATH];
  if (gszVespTmpDir[0] != '\0')
    snprintf(dir, sizeof dir, "%s", gszVespTmpDir);
  else if (vespGetEnvTmpDir("VRN_TMP_DIR", dir) != 0)
    snprintf(dir, sizeof dir, "/tmp");
  const int n = snprintf(path, sizeof path, "%s/.vsplistenXXXXXX", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  const int fd = mkstemp(path);
  if (fd < 0) {
    Debug(__LINE__, errno, "Error - RegisterAdapterListener(); Unable To Create Listener Map.", path);
    return false;
  }
  const size_t size = sizeof kListenerMap - 1;
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(fd, kListenerMap + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  if (close(fd) != 0 || done != size) {
    Debug(__LINE__, errno, "Error - RegisterAdapterListener(); Unable To Write Listener Map.", path);
    unlink(path);
    return false;
  }
  return true;
}

// Steps 3 to 9 of a registration for entry `index`: the listener's map
// object handed to the resource manager, or null.
EzrObject* MakeTrigger(uint32_t index, const char* adapterName, const char* commandLine, uint16_t* adapterType)
{
  FreshVector fresh;
  if (fresh.vector() == nullptr) return nullptr;
  char path[VESP_MAX_PATH];
  if (!WriteListenerMap(path)) return nullptr;
  uint16_t count = 0, error = 0;
  EXEOPTS options{};
  CARDINFO* cards = GetCardInfo(path, &count, fresh.vector(), &options, &error);
  EzrObject* object = nullptr;
  int rc = -1;
  if (cards != nullptr && count > 0 && (cards[0].bFlags & CARD_FLAG_INPUT)) {
    CARDINFO& card = cards[0];
    card.wAdapterType = GetAdptFromString(adapterName, 2);
    *adapterType = card.wAdapterType;
    card.dwLauncher = 1;
    snprintf(card.szCommand, sizeof card.szCommand, "%s", commandLine);
    rc = ezrMapCreateAllObjects(&object, path, &options, cards, count, nullptr, nullptr);
  }
  unlink(path);
  free(cards);
  if (rc != EZR_OK || object == nullptr) {
    Debug(__LINE__, 0, "Error - RegisterAdapterListener(); Unable To Create Map Object.", adapterName);
    return nullptr;
  }
  if (ezrPropertySetInteger(object, LISTENER_PROP_INDEX, 0, static_cast<int32_t>(index)) != EZR_OK ||
      RMInitTriggers(1, &object) != 0) {
    Debug(__LINE__, 0, "Error - RegisterAdapterListener(); Unable To Start Trigger.", commandLine);
    ezrObjectDestroy(object);
    return nullptr;
  }
  return object;
}

}  // namespace

extern "C" int InitListeners(void)
{
  if (__atomic_load_n(&gActive, __ATOMIC_SEQ_CST)) return 0;
  TriggerCallbackTable table{};
  table.dwSize = sizeof table;
  table.lpfnTrigger = lfCallback;
  RMSetCallbacks(hpt, &table);
  auto* entries = static_cast<AdapterListener*>(calloc(LISTENER_TABLE_STEP, sizeof(AdapterListener)));
  if (entries == nullptr) return -1;
  if (ezrCriticalSectionInitialize(&lfiCS) != 0) {
    free(entries);
    return -1;
  }
  lfi = entries;
  lfiMax = LISTENER_TABLE_STEP;
  lfiCnt = 0;
  __atomic_store_n(&gActive, 1, __ATOMIC_SEQ_CST);
  return 0;
}

extern "C" int ExitListeners(void)
{
  __atomic_add_fetch(&gUsers, 1, __ATOMIC_SEQ_CST);
  if (!__atomic_load_n(&gActive, __ATOMIC_SEQ_CST)) {
    __atomic_sub_fetch(&gUsers, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  ezrCriticalSectionEnter(&lfiCS);
  const bool mine = __atomic_exchange_n(&gActive, 0, __ATOMIC_SEQ_CST) != 0;
  if (mine) {
    // Nothing more is reported to the listeners still registered.
    for (uint32_t i = 0; i < lfiMax; ++i)
      if (lfi[i].bInUse) RMPauseTrigger(lfi[i].hMapObject);
  }
  ezrCriticalSectionLeave(&lfiCS);
  __atomic_sub_fetch(&gUsers, 1, __ATOMIC_SEQ_CST);
  if (!mine) return 0;
  // Calls that looked at the mark before it was cleared end first.
  while (__atomic_load_n(&gUsers, __ATOMIC_SEQ_CST) != 0) sched_yield();
  ezrCriticalSectionDestroy(&lfiCS);
  free(lfi);
  lfi = nullptr;
  lfiMax = 0;
  lfiCnt = 0;
  return 0;
}

extern "C" int32_t RegisterAdapterListener(const char* adapterName, const char* adapterCommandLine,
                                           AdapterListenerCallback callback)
{
  if (adapterName == nullptr || adapterCommandLine == nullptr || callback == nullptr) return 0;
  if (strnlen(adapterName, LISTENER_NAME_SIZE) >= LISTENER_NAME_SIZE ||
      strnlen(adapterCommandLine, LISTENER_COMMAND_MAX + 1) > LISTENER_COMMAND_MAX)
    return 0;
  if (!EnterTable()) return 0;
  int32_t handle = 0;
  if (MakeRoom()) {
    uint32_t index = 0;
    while (index < lfiMax && lfi[index].bInUse) ++index;
    if (index < lfiMax) {
      printf("index is %d\n", static_cast<int>(index));
      fflush(stdout);
      uint16_t type = 0;
      if (EzrObject* object = MakeTrigger(index, adapterName, adapterCommandLine, &type); object != nullptr) {
        AdapterListener& entry = lfi[index];
        snprintf(entry.szAdapterName, sizeof entry.szAdapterName, "%s", adapterName);
        entry.lpfnCallback = callback;
        entry.hMapObject = object;
        entry.wAdapterType = type;
        entry.bInUse = 1;
        ++lfiCnt;
        handle = static_cast<int32_t>(index + 1);
      }
    }
  }
  LeaveTable();
  return handle;
}

extern "C" int32_t UnregisterAdapterListener(int32_t handle)
{
  if (!EnterTable()) return -1;
  int32_t result = -1;
  if (AdapterListener* entry = EntryOf(handle); entry != nullptr) {
    // The trigger stops reporting before its map object goes.
    RMPauseTrigger(entry->hMapObject);
    entry->bInUse = 0;
    ezrObjectDestroy(entry->hMapObject);
    entry->hMapObject = nullptr;
    entry->lpfnCallback = nullptr;
    --lfiCnt;
    result = 0;
  }
  LeaveTable();
  return result;
}

extern "C" int32_t PauseAdapterListener(int32_t handle, void* reserved)
{
  (void)reserved;
  if (!EnterTable()) return -1;
  AdapterListener* entry = EntryOf(handle);
  if (entry != nullptr) RMPauseTrigger(entry->hMapObject);
  LeaveTable();
  return entry != nullptr ? 0 : -1;
}

extern "C" int32_t ResumeAdapterListener(int32_t handle, void* reserved)
{
  (void)reserved;
  if (!EnterTable()) return -1;
  AdapterListener* entry = EntryOf(handle);
  if (entry != nullptr) RMContinueTrigger(entry->hMapObject);
  LeaveTable();
  return entry != nullptr ? 0 : -1;
}

extern "C" void lfCallback(TriggerComboList* eventList)
{
  if (eventList == nullptr || eventList->pCombos == nullptr) return;
  for (uint32_t i = 0; i < eventList->dwCount; ++i) {
    const TriggerCombo& record = eventList->pCombos[i];
    char text[LISTENER_TEXT_SIZE] = "";
    if (record.pszSource != nullptr) {
      const size_t length = strnlen(record.pszSource, LISTENER_TEXT_MAX);
      memcpy(text, record.pszSource, length);
      text[length] = '\0';
    }
    const uint32_t index = record.wWatch;
    if (!EnterTable()) return;
    AdapterListenerCallback callback = nullptr;
    char name[LISTENER_NAME_SIZE] = "";
    if (index < lfiMax && lfi[index].bInUse) {
      callback = lfi[index].lpfnCallback;
      memcpy(name, lfi[index].szAdapterName, sizeof name);
      name[sizeof name - 1] = '\0';
    }
    LeaveTable();
    // An arrival for no listener drops the rest of the list.
    if (callback == nullptr) return;
    callback(static_cast<int32_t>(index + 1), name, text);
  }
}

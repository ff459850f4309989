// The exit-library registry: one entry per (library, function) pair looked
// up so far. Each library is opened once; a second function of a library
// borrows the handle of its first entry. Entries are kept until the process
// exits.
//
// Readers keep indices and read entries without the lock while other
// threads append, so the table's storage is reserved once, for the most
// entries an index can name, and never moves: an append only fills the next
// entry (the kernel supplies its pages on first touch) before the count is
// raised.
#include "vespexit.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launchsvc.h"
#include "vesputil.h"

extern "C" {
ExitLibEntry* pExit = nullptr;
int nExitCnt = 0;
pthread_mutex_t gmtExit = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

const char kTag[] = "vespexit";
constexpr size_t kTableBytes = static_cast<size_t>(EXIT_TABLE_MAX) * sizeof(ExitLibEntry);

void Debug(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// The last `count` characters of a text (all of it when shorter).
const char* Tail(const char* text, size_t count)
{
  size_t length = strlen(text);
  return length > count ? text + (length - count) : text;
}

// The table's storage, reserved on the first append.
ExitLibEntry* ReserveTable()
{
  void* block = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  return block == MAP_FAILED ? nullptr : static_cast<ExitLibEntry*>(block);
}

void ReleaseTable(ExitLibEntry* table)
{
  if (table != nullptr) munmap(table, kTableBytes);
}

bool Fits(const char* text, size_t size) { return strnlen(text, size) < size; }

}  // namespace

// A registry that already holds entries is kept as it is: running maps and
// the launcher hold its indices (a second initialisation in one process,
// such as the run interface's inside the launcher, must not pull them away).
extern "C" int InitLibExit(void)
{
  EnterCriticalSection(&gmtExit);
  if (nExitCnt == 0) {
    ExitLibEntry* table = pExit;
    __atomic_store_n(&pExit, static_cast<ExitLibEntry*>(nullptr), __ATOMIC_RELEASE);
    ReleaseTable(table);
  }
  LeaveCriticalSection(&gmtExit);
  return 1;
}

extern "C" int AllocExit(const char* library, const char* function)
{
  errno = 0;
  if (library == nullptr || function == nullptr) return 0;
  if (!Fits(library, EXIT_LIBRARY_SIZE) || !Fits(function, EXIT_FUNCTION_SIZE)) return 0;
  int count = nExitCnt;

  // 1. A library already opened for another function lends its handle.
  void* handle = nullptr;
  uint32_t borrowed = 0;
  for (int i = 0; i < count; ++i) {
    if (strcmp(pExit[i].szLibrary, library) == 0) {
      handle = pExit[i].hLibrary;
      borrowed = 1;
      break;
    }
  }

  // 2. Otherwise open it.
  if (handle == nullptr) {
    handle = dlopen(library, RTLD_LAZY);
    if (handle == nullptr) {
      const char* error = dlerror();
      if (error != nullptr) {
        char* copy = strdup(error);
        if (copy == nullptr) {
          Debug(__LINE__, errno, "AllocExit(); Failure in malloc().");
          return 0;
        }
        Debug(__LINE__, errno, "System Error Msg: ", copy);
        free(copy);
      }
      char text[EXIT_LIBRARY_SIZE + 64];
      snprintf(text, sizeof text, "library: %s; unable to open.", Tail(library, 59));
      Debug(__LINE__, errno, text);
      return 0;
    }
  }

  // 3. The function; a library opened above stays loaded when it is missing.
  dlerror();
  void* address = dlsym(handle, function);
  if (address == nullptr) {
    char text[EXIT_FUNCTION_SIZE + 64];
    snprintf(text, sizeof text, "library function: %s; unable to locate.", Tail(function, 59));
    Debug(__LINE__, errno, text);
    return 0;
  }

  // 4. Room for one more entry.
  ExitLibEntry* table = pExit;
  if (table == nullptr) {
    table = ReserveTable();
    if (table == nullptr) {
      Debug(__LINE__, errno, "AllocExit(); Failure in malloc().");
      return 0;
    }
    __atomic_store_n(&pExit, table, __ATOMIC_RELEASE);
  } else if (count >= EXIT_TABLE_MAX) {
    errno = ENOMEM;
    Debug(__LINE__, errno, "AllocExit(); Failure in re-alloc().");
    return 0;
  }

  // 5. Fill the new last entry, then publish it.
  ExitLibEntry* entry = &table[count];
  memset(entry, 0, sizeof *entry);
  strcpy(entry->szLibrary, library);
  strcpy(entry->szFunction, function);
  entry->bBorrowed = borrowed;
  entry->hLibrary = handle;
  entry->lpfnExit = reinterpret_cast<ExitFunction>(address);
  __atomic_store_n(&nExitCnt, count + 1, __ATOMIC_RELEASE);
  return 1;
}

extern "C" int FindExit(const char* library, const char* function)
{
  if (library == nullptr || function == nullptr) return -1;
  if (!Fits(library, EXIT_LIBRARY_SIZE) || !Fits(function, EXIT_FUNCTION_SIZE)) {
    char text[200];
    snprintf(text, sizeof text, "FindExit(): Name Too Long - Lib: [%.59s], Func: [%.59s].", Tail(library, 59),
             Tail(function, 59));
    Debug(__LINE__, ENAMETOOLONG, text);
    return -1;
  }

  EnterCriticalSection(&gmtExit);
  int count = nExitCnt;
  for (int i = 0; i < count; ++i) {
    if (strcmp(pExit[i].szLibrary, library) == 0 && strcmp(pExit[i].szFunction, function) == 0) {
      LeaveCriticalSection(&gmtExit);
      return i;
    }
  }

  char text[EXIT_LIBRARY_SIZE + EXIT_FUNCTION_SIZE + 64];
  snprintf(text, sizeof text, "FindExit(); Calling AllocExit(); Lib: [%s], Func: [%s].", library, function);
  Debug(__LINE__, errno, text);
  // The lock stays held across the loader calls, so that two threads never
  // load the same pair twice.
  int index = AllocExit(library, function) ? nExitCnt - 1 : -1;
  LeaveCriticalSection(&gmtExit);
  if (index < 0) {
    snprintf(text, sizeof text, "FindExit(): Entry Not Created - Lib: [%s], Func: [%s].", library, function);
    Debug(__LINE__, errno, text);
  }
  return index;
}

extern "C" ExitFunction GetExitFunction(const char* library, const char* function)
{
  ExitLibEntry* entry = GetExitEntry(FindExit(library, function));
  return entry != nullptr ? entry->lpfnExit : nullptr;
}

extern "C" ExitLibEntry* GetExitEntry(int index)
{
  ExitLibEntry* table = __atomic_load_n(&pExit, __ATOMIC_ACQUIRE);
  if (table == nullptr || index < 0 || index >= __atomic_load_n(&nExitCnt, __ATOMIC_ACQUIRE)) return nullptr;
  return &table[index];
}

extern "C" int FreeLibrary(ExitLibEntry* table, int index)
{
  if (table == nullptr || index < 0 || table[index].hLibrary == nullptr) return 0;
  return dlclose(table[index].hLibrary) == 0 ? 1 : 0;
}

extern "C" void FreeLibExit(void)
{
  // The libraries stay loaded while any map of the launcher may call them.
  while (__atomic_load_n(&vespStat.dwWord[STAT_WORD_MAPS_RUNNING], __ATOMIC_ACQUIRE) != 0) {
    struct timeval wait = {0, 100000};
    select(0, nullptr, nullptr, nullptr, &wait);
  }
  if (nExitCnt == 0 && pExit == nullptr) return;
  ExitLibEntry* table = pExit;
  int count = nExitCnt;
  for (int i = 0; i < count; ++i)
    if (!table[i].bBorrowed) FreeLibrary(table, i);
  __atomic_store_n(&pExit, static_cast<ExitLibEntry*>(nullptr), __ATOMIC_RELEASE);
  __atomic_store_n(&nExitCnt, 0, __ATOMIC_RELEASE);
  ReleaseTable(table);
}

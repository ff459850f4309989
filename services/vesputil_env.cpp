// Environment set-up and the localised texts of the message bundle.
#include "vesputil.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

extern "C" {

KOVAICU_HANDLE kih = nullptr;

} // extern "C"

namespace {

// The value of `name`, or of `fallback` when `name` is not set at all.
const char* envWithFallback(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v ? v : getenv(fallback);
}

bool isDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int refuse(int printFlag, const char* key, int status) {
  if (printFlag) {
    char text[2000];
    GetStringFromResource(0, key, text, sizeof text);
    vesp_printf(text);
    vesp_printf("\n");
  }
  return status;
}

// A T/t flag of at most five characters: 1 on, 0 off, -1 refused.
int readFlag(const char* name, const char* fallback) {
  const char* v = envWithFallback(name, fallback);
  if (!v) return 0;
  if (strlen(v) > 5) return -1;
  return (v[0] == 'T' || v[0] == 't') ? 1 : 0;
}

} // namespace

extern "C" {

int vespGetEnv(const char* name, char* buffer, int size) {
  if (size <= 0) size = VESP_MAX_PATH;
  if (!buffer) return -1;
  memset(buffer, 0, static_cast<size_t>(size));
  const char* v = name ? getenv(name) : nullptr;
  if (!v) return 1;
  size_t len = strlen(v);
  if (len > static_cast<size_t>(size - 1)) return -1;
  memcpy(buffer, v, len);
  return 0;
}

int vespGetEnvTmpDir(const char* name, char* buffer) {
  int rc = vespGetEnv(name, buffer, VESP_MAX_PATH);
  if (rc < 0) return -1;
  if (buffer[0] == '\0') strcpy(buffer, "/tmp");
  return isDirectory(buffer) ? 0 : -1;
}

int vespGetEnvHomeDir(const char* name, char* buffer) {
  if (vespGetEnv(name, buffer, VESP_MAX_PATH) != 0) return -1;
  if (buffer[0] == '\0') return -1;
  return isDirectory(buffer) ? 0 : -1;
}

int vespEnvSetup(int printFlag) {
  // 1. Size limit of the main debug log.
  int limit = VESP_DEBUG_SIZE_MIN;
  const char* size = envWithFallback("VRN_DBG_FILE_SIZE", "VESP_DBG_FILE_SIZE");
  if (size && strlen(size) <= 8) {
    long v = strtol(size, nullptr, 10); // at most 8 characters: no overflow
    if (v < VESP_DEBUG_SIZE_MIN)
      v = VESP_DEBUG_SIZE_MIN;
    else if (v > VESP_DEBUG_SIZE_MAX)
      v = VESP_DEBUG_SIZE_MAX;
    limit = static_cast<int>(v);
  }
  __atomic_store_n(&glMaxDebugFileSize, limit, __ATOMIC_RELAXED);

  // 2. Debug records.
  int debug = readFlag("VRN_DEBUG", "VESP_DEBUG");
  if (debug < 0) return refuse(printFlag, "ErrorEnvVespDebug", 165);
  __atomic_store_n(&gnVespDoDebug, debug, __ATOMIC_RELAXED);

  // 3. File-access registry.
  int locks = readFlag("VRN_FILE_LOCKING", "VESP_FILE_LOCKING");
  if (locks < 0) return refuse(printFlag, "ErrorEnvFileLock", 166);
  __atomic_store_n(&gnVespDoFileLocks, locks, __ATOMIC_RELAXED);

  // 4. and 5. The directories.
  char dir[VESP_MAX_PATH];
  if (vespGetEnvTmpDir("VRN_TMP_DIR", dir) != 0) return refuse(printFlag, "ErrorTmpDir", 167);
  memcpy(gszVespTmpDir, dir, sizeof dir);
  if (vespGetEnvHomeDir("VRN_HOME_DIR", dir) != 0) return refuse(printFlag, "ErrorHomeDir", 168);
  memcpy(gszVespHomeDir, dir, sizeof dir);
  return 0;
}

int init_kovaICU(void) {
  // The bundle is opened once per process: a second call keeps the open
  // handle (opening again would lose the first one).
  if (kih) return 1;
  int error = 0;
  kih = kovaICU_openResource("kovares", "kovares_dat", "", &error);
  if (error != 0 || !kih) {
    if (kih) kovaICU_closeResource(kih, &error);
    kih = nullptr;
    return 0;
  }
  return 1;
}

int close_kovaICU(void) {
  int error = 0;
  int rc = kovaICU_closeResource(kih, &error);
  kih = nullptr;
  return rc;
}

char* GetStringFromResource(int reserved, const char* key, char* buffer, int size) {
  (void)reserved;
  if (!buffer || size <= 0) return buffer;
  buffer[0] = '\0';
  int length = size;
  int error = 0;
  kovaICU_getCharString(kih, key, buffer, &length, &error);
  // Whatever the library left there, the caller gets a terminated text:
  // the (possibly cut) text, or an empty one when the lookup failed.
  buffer[size - 1] = '\0';
  if (error != KOVAICU_OK && error != KOVAICU_BUFFER_OVERFLOW) buffer[0] = '\0';
  return buffer;
}

} // extern "C"

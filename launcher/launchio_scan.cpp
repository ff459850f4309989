// The one-pass directory scanner and the scan of the systems directory.
#include <errno.h>
#include <fnmatch.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher.h"
#include "launchio.h"
#include "lnchreport.h"
#include "vesputil.h"

namespace {

// Runs one pass over a directory and hands each regular file whose name matches a pattern to
// processVslFile. One DirScanState carries the scan: fileInfo steps to the next usable entry,
// findFile repeats that until a match or the end of the pass, and vespFindVslFiles drives the
// loop. The state must start zeroed, and a final findFile call with both strings null closes the
// directory and frees the name buffer.
constexpr const char* kTag = "launchio";
constexpr long kDefaultNameMax = 255;

void Debug(int line, int errnum, const char* message, const char* info) {
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

void SleepMs(uint32_t ms) {
  // nanosleep writes the unslept time back into left, so a signal resumes the wait instead of
  // restarting it. 1500 ms becomes 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A temporary name: more than 3 characters ending in ".tmp" (this case).
bool IsTemporaryName(const char* name, size_t length) {
  return length > 3 && strcmp(name + length - 4, ".tmp") == 0;
}

}  // namespace

extern "C" {

int createFileName(const char* pszDirectory, char** ppszName, long* pnNameMax) {
  long max = pathconf(pszDirectory, _PC_NAME_MAX);
  // pathconf gives -1 both on failure and when there is no limit; either way 255 is used.
  if (max <= 0) max = kDefaultNameMax;
  *pnNameMax = max;
  *ppszName = static_cast<char*>(malloc(static_cast<size_t>(max) + 1));
  if (!*ppszName) {
    Debug(__LINE__, ENOMEM, "Error: createFileName() -  pszFileName: Memory Allocation Error.", nullptr);
    return -1;
  }
  (*ppszName)[0] = '\0';
  return 0;
}

int getFileStat(const char* pszDirectory, const char* pszName, struct stat* pStatus) {
  std::string path = std::string(pszDirectory) + "/" + pszName;
  return stat(path.c_str(), pStatus) == 0 ? 0 : -1;
}

int fileInfo(DirScanState* s, const char* pszDirectory, int bRewind) {
  s->bEndOfPass = 0;
  if (!s->bDirOpen) {
    // The name buffer survives a failed opendir, so a later call with the same state reuses it.
    if (!s->pszName && createFileName(pszDirectory, &s->pszName, &s->nNameMax) != 0) return -1;
    s->pDir = opendir(pszDirectory);
    if (!s->pDir) {
      s->nErrno = errno;
      Debug(__LINE__, s->nErrno, "Error: fileInfo() - Unable To Open Dir - ", pszDirectory);
      return s->nErrno ? s->nErrno : -1;
    }
    s->bDirOpen = 1;
  } else if (bRewind) {
    rewinddir(s->pDir);
  }

  for (;;) {
    // readdir returns null at the end and on error alike; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = readdir(s->pDir);
    if (!entry) {
      if (errno == EINTR) continue;
      if (errno != 0) {
        s->nErrno = errno;
        Debug(__LINE__, s->nErrno, "Error: fileInfo() - Unable To Read Dir - ", pszDirectory);
        return s->nErrno;
      }
      // The pass is over: wait before the directory may be read again.
      SleepMs(gnRezeraScanDelay);
      // The directory stays open and rewound, so the next call begins a new pass.
      rewinddir(s->pDir);
      s->pszName[0] = '\0';
      s->bRegular = 0;
      s->bEndOfPass = 1;
      return 0;
    }
    const size_t length = strlen(entry->d_name);
    // The length test keeps the copy below within the nNameMax + 1 bytes of pszName.
    if (length > static_cast<size_t>(s->nNameMax) || IsTemporaryName(entry->d_name, length)) continue;
    memcpy(s->pszName, entry->d_name, length + 1);
    // A file may vanish between readdir and stat; it is skipped and the scan goes on.
    if (getFileStat(pszDirectory, s->pszName, &s->status) != 0 || s->status.st_mtime < 0) continue;
    s->bRegular = S_ISREG(s->status.st_mode) ? 1 : 0;
    return 0;
  }
}

int findFile(DirScanState* s, const char* pszDirectory, const char* pszPattern) {
  if (!pszDirectory && !pszPattern) {
    int result = 0;
    // Even when closedir fails, the name is freed and the state zeroed, so it can be used again.
    if (s->pDir && closedir(s->pDir) != 0) result = -1;
    free(s->pszName);
    memset(s, 0, sizeof *s);
    return result;
  }
  for (;;) {
    int result = fileInfo(s, pszDirectory, 0);
    if (result != 0) return result;
    // The end of the pass also returns 0, so callers must test bEndOfPass before they use pszName.
    if (s->bEndOfPass) return 0;
    if (!s->bRegular) continue;
    int match = fnmatch(pszPattern, s->pszName, 0);
    if (match == 0) return 0;
    if (match != FNM_NOMATCH) {
      Debug(__LINE__, 0, "Error: fileFile() - File Matching On File: ", s->pszName);
      return -1;
    }
  }
}

int vespFindVslFiles(const char* pszDirectory, const char* pszPattern, SYSTEM_EVENTS* pse) {
  DirScanState state;
  memset(&state, 0, sizeof state);
  uint32_t matched = 0;
  for (;;) {
    if (findFile(&state, pszDirectory, pszPattern) != 0) {
      Debug(__LINE__, 0, "vespFindVslFiles() - Error Detected In Doing File Matching For Dir: ", pszDirectory);
      findFile(&state, nullptr, nullptr);
      return -1;
    }
    if (state.bEndOfPass) {
      if (findFile(&state, nullptr, nullptr) != 0) {
        Debug(__LINE__, 0, "vespFindVslFiles() - Error Detected In Stopping File Matching For Dir: ", pszDirectory);
        return -1;
      }
      // A pass without a match is reported as a failure, not as an empty success.
      if (matched == 0) {
        Debug(__LINE__, 0, "Warning- vespFindVslFiles(): No Vsl Files Found.", nullptr);
        LLogAddNoSystemsErrorToStartup("");
        LLogConfigEnd();
        return -1;
      }
      return 0;
    }
    ++matched;
    // Only a result of 1 lets the scan go on; anything else abandons the remaining files.
    if (processVslFile(pszDirectory, state.pszName, pse) != 1) {
      Debug(__LINE__, 0, "vespFindVslFiles() - Error Detected In Processing '.vsl' File: ", state.pszName);
      findFile(&state, nullptr, nullptr);
      return -1;
    }
  }
}

}  // extern "C"

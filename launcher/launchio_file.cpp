// The system-definition loader: finds the files, reads each file's chain of
// sections and turns every watch block into a watch of the table `se`.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.h"
#include "launchio.h"
#include "launchio_int.h"
#include "launchsvc.h"
#include "lnchlog.h"
#include "lnchreport.h"
#include "vesputil.h"

namespace {

constexpr const char* kTag = "launchio";
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);

constexpr const char* kSectionLegend =
    "wft: 0 = normal, 1 = unique, 2 = memory tt: on, interval, interval type (1 min, 2 hour, 3 day) options - "
    "0x1 = only once - 0x10 = allornone, skip if busy";

// Reads exactly `size` bytes; a short read is a failed read.
bool ReadFull(int fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What went wrong with a file, with the start-up error it records.
enum class FileFault { CantOpen, CantRead, Invalid, Version };

// Reports a failed file: records its start-up error, closes the report's
// configuration section and logs the key. 0.
int FailFile(FileFault fault, const char* pszName) {
  switch (fault) {
    case FileFault::CantOpen:
      LLogAddCantOpenVSLErrorToStartup(pszName);
      LLogConfigEnd();
      ReportKey("UnableToOpenLDF");
      break;
    case FileFault::CantRead:
      LLogAddCantReadVSLErrorToStartup(pszName);
      LLogConfigEnd();
      ReportKey("UnableToReadLDF");
      break;
    case FileFault::Invalid:
      LLogAddInvalidVSLErrorToStartup(pszName);
      LLogConfigEnd();
      ReportKey("InvalidLDF");
      break;
    case FileFault::Version:
      ReportKey("LDFVersionMismatch");
      LLogAddVerErrorToStartup(pszName);
      LLogConfigEnd();
      break;
  }
  return 0;
}

// One open system-definition file while it is read.
struct VslReader {
  int fd = -1;
  char* pszPath = nullptr;  // directory + "/" + name
  const char* pszName = nullptr;
  off_t position = 0;       // where the next read starts

  ~VslReader() {
    if (fd >= 0) close(fd);
    free(pszPath);
  }
  bool Read(void* buffer, size_t size) {
    if (!ReadFull(fd, buffer, size)) return false;
    position += static_cast<off_t>(size);
    return true;
  }
};

// Reads one record of the section's layout into its native record, through
// the upgrade of the older layouts (read into zeroed buffers of their size).
template <typename Native, typename Old81, typename Old75>
bool ReadRecord(VslReader& r, uint16_t version, uint32_t size, Native* record,
                void (*from81)(const Old81*, Native*), void (*from75)(const Old75*, Native*)) {
  if (version == VSL_LAYOUT_25) return r.Read(record, size);
  if (version == VSL_LAYOUT_24) {
    Old81 old{};
    if (!r.Read(&old, size)) return false;
    from81(&old, record);
    return true;
  }
  Old75 old{};  // layout 22 leaves the layout-23 fields zero
  if (!r.Read(&old, size)) return false;
  from75(&old, record);
  return true;
}

bool ReadWatch(VslReader& r, uint16_t version, const VslRecordSizes& sizes, EVENT_TRIGGER* pet) {
  memset(pet, 0, sizeof *pet);
  if (!ReadRecord(r, version, sizes.dwWatch, pet, ConvertET81toET, ConvertET75toET)) return false;
  // The card-array references are the loader's, never the file's bytes.
  memset(pet, 0, offsetof(EVENT_TRIGGER, nRetryCount));
  TerminateWatchTexts(pet);
  return true;
}

bool ReadInput(VslReader& r, uint16_t version, const VslRecordSizes& sizes, MAPINPUTCARDS* pic) {
  if (!ReadRecord(r, version, sizes.dwInput, pic, ConvertMIC81toMIC, ConvertMIC75toMIC)) return false;
  TerminateInputTexts(pic);
  return true;
}

bool ReadOutput(VslReader& r, uint16_t version, const VslRecordSizes& sizes, MAPOUTPUTCARDS* poc) {
  if (!ReadRecord(r, version, sizes.dwOutput, poc, ConvertMOC81toMOC, ConvertMOC75toMOC)) return false;
  TerminateOutputTexts(poc);
  return true;
}

// Makes a relative map path absolute against the home directory (a leading
// "./" removed). false when the result does not fit the field.
bool MapPathFromHome(EVENT_TRIGGER* pet) {
  if (pet->szMapPath[0] == '/') return true;
  const char* relative = pet->szMapPath;
  if (relative[0] == '.' && relative[1] == '/') relative += 2;
  char full[sizeof pet->szMapPath];
  int n = snprintf(full, sizeof full, "%s/%s", gszVespHomeDir, relative);
  if (n < 0 || static_cast<size_t>(n) >= sizeof full) return false;
  memcpy(pet->szMapPath, full, static_cast<size_t>(n) + 1);
  return true;
}

// Grows the watch array by a section's watches (new slots zeroed).
bool GrowWatches(SYSTEM_EVENTS* pse, uint32_t dwAdd) {
  if (!pse->ppet) return false;
  const size_t total = static_cast<size_t>(pse->dwCount) + dwAdd;
  auto* grown = static_cast<EVENT_TRIGGER*>(realloc(*pse->ppet, total * sizeof(EVENT_TRIGGER)));
  if (!grown) return false;
  memset(grown + pse->dwCount, 0, static_cast<size_t>(dwAdd) * sizeof(EVENT_TRIGGER));
  *pse->ppet = grown;
  pse->dwCount = static_cast<uint32_t>(total);
  return true;
}

template <size_t N>
void CopyName(char (&to)[N], const char* from) {
  snprintf(to, N, "%s", from);
}

}  // namespace

void ReportKey(const char* pszKey) {
  char text[512];
  GetStringFromResource(0, pszKey, text, sizeof text);
  ReportError(text[0] ? text : pszKey);
}

extern "C" {

uint32_t dwCurPet = 0;

int processVslFile(const char* pszDirectory, const char* pszName, SYSTEM_EVENTS* pse) {
  VslReader r;
  r.pszName = pszName;
  const size_t dirLength = pszDirectory ? strlen(pszDirectory) : 0;
  const size_t pathSize = dirLength + 1 + strlen(pszName) + 1;
  r.pszPath = static_cast<char*>(malloc(pathSize));
  if (!r.pszPath) {
    ReportKey("LauncherMemoryAllocationError");
    return 0;
  }
  if (dirLength)
    snprintf(r.pszPath, pathSize, "%s/%s", pszDirectory, pszName);
  else
    snprintf(r.pszPath, pathSize, "%s", pszName);
  // Every watch keeps the file's path in a 262-byte field.
  if (strlen(r.pszPath) >= sizeof(PFILE)) {
    fnDoDebug(kTag, __LINE__, ENAMETOOLONG, "Error: processVslFile() - Path Too Long: ", r.pszPath,
              VESP_DEBUG_INFO);
    return FailFile(FileFault::CantOpen, pszName);
  }

  r.fd = open(r.pszPath, O_RDONLY | O_CLOEXEC);
  if (r.fd < 0) return FailFile(FileFault::CantOpen, pszName);
  QZLogMsg(2109, pszName, kNoInstance, kTag, __LINE__);
  QZLogMsg(1104, pszName, kNoInstance, kTag, __LINE__);
  QZLogMsg(104, pszName, kNoInstance, kTag, __LINE__);

  const off_t length = lseek(r.fd, 0, SEEK_END);
  if (length < 0) {
    ReportKey("SeekErrorLDF");
    return 0;
  }

  off_t section = 0;
  while (section != length) {
    if (lseek(r.fd, section, SEEK_SET) != section) {
      ReportKey("SeekErrorLDF");
      return 0;
    }
    r.position = section;
    SystemFileHeader header;
    if (!r.Read(&header, sizeof header)) return FailFile(FileFault::CantRead, pszName);
    const off_t next = header.dwNextSection;
    if (memcmp(header.szMagic, VSL_MAGIC, VSL_MAGIC_SIZE) != 0) return FailFile(FileFault::Invalid, pszName);
    VslRecordSizes sizes{};
    const uint16_t version = header.wVersion;
    if (!VslLayoutSizes(version, &sizes)) return FailFile(FileFault::Version, pszName);
    header.szSystem[sizeof header.szSystem - 1] = '\0';

    const uint32_t watches = header.dwWatches;
    if (watches != 0) {
      // The run-state table holds MAX_WATCHES watches in all.
      if (watches > MAX_WATCHES - pse->dwCount) {
        fnDoDebug(kTag, __LINE__, 0, "Error: processVslFile() - Too Many Watches In: ", r.pszPath,
                  VESP_DEBUG_INFO);
        return FailFile(FileFault::Invalid, pszName);
      }
      if (!GrowWatches(pse, watches)) {
        ReportKey("LauncherMemoryAllocationError");
        return 0;
      }
    }
    QZLogMsg(2113, kSectionLegend, kNoInstance, kTag, __LINE__);

    for (uint32_t i = 0; i < watches; ++i) {
      const uint32_t w = dwCurPet;
      if (w >= pse->dwCount) return FailFile(FileFault::Invalid, pszName);
      uint32_t lead;
      EVENT_TRIGGER record;
      if (!r.Read(&lead, sizeof lead) || !ReadWatch(r, version, sizes, &record))
        return FailFile(FileFault::CantRead, pszName);
      if (!MapPathFromHome(&record)) {
        fnDoDebug(kTag, __LINE__, ENAMETOOLONG, "Error: processVslFile() - Map Path Too Long: ",
                  record.szMapPath, VESP_DEBUG_INFO);
        return FailFile(FileFault::Invalid, pszName);
      }
      // Cards the rest of the file cannot hold are a short read: fail before
      // their arrays are made.
      const uint64_t cardBytes = static_cast<uint64_t>(record.wInputs) * sizes.dwInput +
                                 static_cast<uint64_t>(record.wOutputs) * sizes.dwOutput;
      if (cardBytes > static_cast<uint64_t>(length - r.position)) return FailFile(FileFault::CantRead, pszName);
      EVENT_TRIGGER* pet = &(*pse->ppet)[w];
      *pet = record;
      if (!processVslWatch(pet, r.pszPath, w)) return 0;
      for (uint16_t c = 0; c < pet->wInputs; ++c) {
        if (!ReadInput(r, version, sizes, &pet->pInputs[c])) return FailFile(FileFault::CantRead, pszName);
        processVslInput(pet, r.pszPath, w, c);
      }
      for (uint16_t c = 0; c < pet->wOutputs; ++c) {
        if (!ReadOutput(r, version, sizes, &pet->pOutputs[c])) return FailFile(FileFault::CantRead, pszName);
        processVslOutput(pet, r.pszPath, w, c);
      }
      InitializeCriticalSection(&ttr[w].pendingLock);
      InitializeCriticalSection(&ttr[w].runLock);
      LLogCfg(pet, const_cast<char*>(pszName), header.szSystem, w);
      CopyName(ttr[w].szSystem, header.szSystem);
      CopyName(pse->szSystem, header.szSystem);
      CopyName(ttr[w].szSystemFile, r.pszPath);
      dwCurPet = w + 1;
    }

    // The next section lies behind this one and within the file; anything
    // else would read stale bytes or go round in circles.
    if (next < r.position || next > length) {
      fnDoDebug(kTag, __LINE__, 0, "Error: processVslFile() - Invalid Next Section Offset In: ", r.pszPath,
                VESP_DEBUG_INFO);
      return FailFile(FileFault::Invalid, pszName);
    }
    section = next;
  }

  LLogConfigEnd();
  return 1;
}

int ReadLauncherFile(SYSTEM_EVENTS* pse) {
  pse->dwCount = 0;
  dwCurPet = 0;
  pse->ppet = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  if (!pse->ppet) {
    ReportKey("LauncherMemoryAllocationError");
    return 0;
  }
  if (nNumVSLs != 0) {
    for (uint32_t i = 0; i < nNumVSLs; ++i) {
      if (processVslFile("", pszVSL[i], pse) != 1) {
        ReportKey("UnableToProcessSystemDir");
        return 0;
      }
    }
    return 1;
  }
  char directory[VESP_MAX_PATH + 16];
  snprintf(directory, sizeof directory, "%s/systems", gszVespHomeDir);
  if (vespFindVslFiles(directory, "*.vsl", pse) == -1) {
    ReportKey("UnableToProcessSystemDir");
    return 0;
  }
  return 1;
}

}  // extern "C"

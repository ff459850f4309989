// Small string and file-name helpers.
#include "vesputil.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/enginealloc.h"

namespace {

// Creates temporary files, edits and joins C strings, and builds names below the directory in
// gpszVespTmpDir. The helpers with an int result give 0 on success and -1 on failure, and some
// also write a debug record. Joined strings and paths come from GlobalAllocPtr and pass to the
// caller, who has to free them.
constexpr size_t kMaxTmpName = 255;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

} // namespace

extern "C" {

int fnGetTmpNam(const char* directory, char* out) {
  if (!out) {
    fnDoDebug("vesputil", __LINE__, EINVAL, "", nullptr, VESP_DEBUG_INFO);
    return -1;
  }
  out[0] = '\0';
  // The unique part comes from mkstemp, which also creates the file (mode
  // 0600), so the name can neither be guessed nor taken before the caller
  // uses it.
  const char* dir;
  const char* sep;
  const char* suffix;
  if (directory && *directory) {
    dir = directory;
    sep = directory[strlen(directory) - 1] == '/' ? "" : "/";
    suffix = ".tmp";
  } else if (directory) {
    // An empty directory, unlike a null one, gives a bare name in the current directory.
    dir = "";
    sep = "";
    suffix = "";
  } else {
    dir = *gpszVespTmpDir ? gpszVespTmpDir : "/tmp";
    sep = "/";
    suffix = "";
  }
  char name[kMaxTmpName + 1];
  // For directory "/var/x" and gpidNo 42 the template is "/var/x/42XXXXXX.tmp". A result over 255
  // characters was cut by snprintf and is refused below.
  int n = snprintf(name, sizeof name, "%s%s%ldXXXXXX%s", dir, sep, static_cast<long>(gpidNo),
                   suffix);
  if (n < 0 || static_cast<size_t>(n) > kMaxTmpName) {
    fnDoDebug("vesputil", __LINE__, ENAMETOOLONG, "", nullptr, VESP_DEBUG_INFO);
    return -1;
  }
  EnterCriticalSection(&gmtTmpName);
  // The six X must stand right before the suffix, whose length (4 for ".tmp") tells mkstemps where
  // they end. errno is saved at once, since leaving the section may change it.
  int fd = mkstemps(name, static_cast<int>(strlen(suffix)));
  int saved = errno;
  LeaveCriticalSection(&gmtTmpName);
  if (fd < 0) {
    fnDoDebug("vesputil", __LINE__, saved, "", nullptr, VESP_DEBUG_INFO);
    return -1;
  }
  close(fd);
  // The empty file stays on disk under this name, and out needs room for up to 256 bytes.
  memcpy(out, name, static_cast<size_t>(n) + 1);
  return 0;
}

// Takes the first run of non-blank characters, so " ab cd" gives "ab". The terminator is written
// into source, which therefore has to be writable.
int fnStripWhite(char* source, char* target) {
  if (!source || !target) {
    fnDoDebug("vesputil", __LINE__, errno, "", nullptr, VESP_DEBUG_INFO);
    return -1;
  }
  char* start = source;
  while (*start && isBlank(*start)) ++start;
  char* end = start;
  while (*end && !isBlank(*end)) ++end;
  *end = '\0';
  // Source and target may be the same buffer or overlap.
  memmove(target, start, static_cast<size_t>(end - start) + 1);
  return 0;
}

char* _fstrupr(char* text) {
  if (!text) return text;
  for (char* p = text; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

// Directory and name are joined with no separator between them.
int removeErrorLog(const char* name) {
  if (!name) return -1;
  size_t dl = strlen(gpszVespTmpDir), nl = strlen(name);
  if (dl + nl > VESP_MAX_PATH - 1) return -1;
  char path[VESP_MAX_PATH];
  memcpy(path, gpszVespTmpDir, dl);
  memcpy(path + dl, name, nl + 1);
  return unlink(path) == 0 ? 0 : -1;
}

char* concatStrings(char** out, const char* first, const char* second, const char* third) {
  // Cleared first, so that every failure leaves null there.
  if (out) *out = nullptr;
  size_t l1 = first ? strlen(first) : 0;
  size_t l2 = second ? strlen(second) : 0;
  size_t l3 = third ? strlen(third) : 0;
  if (l2 == 0) {
    // The second part is required (this also covers all three empty).
    fnDoDebug("vesputil", __LINE__, errno, "", nullptr, VESP_DEBUG_INFO);
    return nullptr;
  }
  auto* s = static_cast<char*>(GlobalAllocPtr(0, l1 + l2 + l3 + 1));
  if (!s) {
    fnDoDebug("vesputil", __LINE__, errno, "concatString(): Unable To Do Malloc.", nullptr,
              VESP_DEBUG_INFO);
    return nullptr;
  }
  if (l1) memcpy(s, first, l1);
  memcpy(s + l1, second, l2);
  if (l3) memcpy(s + l1 + l2, third, l3);
  s[l1 + l2 + l3] = '\0';
  if (out) *out = s;
  return s;
}

int getVespTmpDirFile(char** path, const char* name) {
  // A non-null *path is refused, so a pointer the caller still holds is not overwritten.
  if (!path || *path || !gpszVespTmpDir || !name) return -1;
  size_t dl = strlen(gpszVespTmpDir), nl = strlen(name);
  // Two extra bytes: the slash and the terminator.
  auto* p = static_cast<char*>(GlobalAllocPtr(0, dl + nl + 2));
  if (!p) return -1;
  memcpy(p, gpszVespTmpDir, dl);
  p[dl] = '/';
  memcpy(p + dl + 1, name, nl + 1);
  *path = p;
  return 0;
}

} // extern "C"

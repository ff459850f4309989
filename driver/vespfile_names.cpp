// Run-file names shared by the card set-up, the run directories and the
// clean-up: shadow, backup and audit-shadow names, work-file card codes,
// path splitting, the directory test with its share-root rule, and the
// millisecond clock with its elapsed-time text.

#include "vespfile.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Names are formatted into caller buffers by one bounded helper, while the path and clock
// functions work from their arguments and the system alone. The only state kept between calls is
// this cache: -1 until Use83ShadowNames first reads the environment, then 0 or 1 for the life of
// the process.
short gsUse83Names = -1;

extern "C" int Use83ShadowNames(void)
{
  // Threads racing on the first call each work out a value and store it; no other data depends on
  // the flag, so relaxed order is enough.
  short cached = __atomic_load_n(&gsUse83Names, __ATOMIC_RELAXED);
  if (cached < 0) {
    const char* value = getenv("VRN_USE83SHADOWFILES");
    cached = (value != nullptr && strcasecmp(value, "TRUE") == 0) ? 1 : 0;
    __atomic_store_n(&gsUse83Names, cached, __ATOMIC_RELAXED);
  }
  return cached;
}

// snprintf into out; -1 when the text does not fit (out then holds an empty
// text, never a cut name).
static int formatName(char* out, size_t size, const char* format, ...)
{
  if (out == nullptr || size == 0)
    return -1;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out, size, format, args);
  va_end(args);
  // vsnprintf returns the length without the NUL, so n equal to size is already a cut text: 8
  // bytes hold at most 7 characters.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

// A null pointer given to %s is undefined, so optional name parts become empty text.
static const char* safeText(const char* text)
{
  return text != nullptr ? text : "";
}

// Nothing separates the last three parts: "Ves", "map", "12" and 7 give "Ves_map127".
extern "C" int MakeUniqueStem(char* out, size_t size, const char* prefix, const char* mapName,
                              const char* pidTime, uint32_t unique)
{
  return formatName(out, size, "%s_%s%s%u", safeText(prefix), safeText(mapName),
                    safeText(pidTime), unique);
}

extern "C" int MakeShadowFileName(char* out, size_t size, int shortForm, const char* prefix,
                                  const char* mapName, const char* pidTime, uint32_t unique,
                                  int input, uint32_t number)
{
  const char* direction = input ? "I" : "O";
  // Fits 8.3: the remainders stay below ff and fffff, so the hex widths hold. Input 10 with unique
  // 255 gives "I0a000ff.tmp". Numbers 0 and 255 share a code, so short names can repeat.
  if (shortForm)
    return formatName(out, size, "%s%02x%05x.tmp", direction, number % 255u,
                      unique % 1048575u);
  return formatName(out, size, "%s_%s%s%u.%s%u.tmp", safeText(prefix), safeText(mapName),
                    safeText(pidTime), unique, direction, number);
}

extern "C" int MakeBackupFileName(char* out, size_t size, const char* prefix,
                                  const char* mapName, const char* pidTime, uint32_t unique,
                                  int input, uint32_t number)
{
  return formatName(out, size, "%s_%s%s%u.%s%u.bak", safeText(prefix), safeText(mapName),
                    safeText(pidTime), unique, input ? "I" : "O", number);
}

extern "C" int MakeAuditShadowFileName(char* out, size_t size, int shortForm,
                                       const char* prefix, const char* mapName,
                                       const char* pidTime, uint32_t unique)
{
  if (shortForm)
    return formatName(out, size, "A%07x.tmp", unique % 268435455u);
  return formatName(out, size, "%s_%s%s%u.log.tmp", safeText(prefix), safeText(mapName),
                    safeText(pidTime), unique);
}

// The index counts from zero: 0 gives "01", 98 "99", 99 "00", 100 "0A", 126 "1A". The first
// character stays a digit up to index 359, "9Z".
extern "C" void GetWorkFileCode(uint32_t index, char code[3])
{
  if (index < 99) {
    code[0] = static_cast<char>('0' + (index + 1) / 10);
    code[1] = static_cast<char>('0' + (index + 1) % 10);
  } else if (index == 99) {
    code[0] = '0';
    code[1] = '0';
  } else {
    code[0] = static_cast<char>('0' + (index - 100) / 26);
    code[1] = static_cast<char>('A' + (index - 100) % 26);
  }
  code[2] = '\0';
}

// No sizes are passed, so each non-null buffer must hold its part and a NUL. "/a/b.c.txt" gives
// "/a/", "b.c" and ".txt".
extern "C" void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext)
{
  if (drive != nullptr)
    drive[0] = '\0';
  if (dir != nullptr)
    dir[0] = '\0';
  if (ext != nullptr)
    ext[0] = '\0';
  if (path == nullptr) {
    if (fname != nullptr)
      fname[0] = '\0';
    return;
  }
  size_t length = strlen(path);
  const char* slash = strrchr(path, '/');
  size_t nameStart = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  size_t nameEnd = length;
  const char* dot = strrchr(path, '.');
  // A dot inside a directory name is no extension. A leading dot counts, so ".profile" has an
  // empty name and is all extension.
  if (dot != nullptr && static_cast<size_t>(dot - path) >= nameStart) {
    nameEnd = static_cast<size_t>(dot - path);
    if (ext != nullptr)
      memcpy(ext, dot, length - nameEnd + 1);
  }
  if (dir != nullptr && nameStart > 0) {
    memcpy(dir, path, nameStart);
    dir[nameStart] = '\0';
  }
  if (fname != nullptr) {
    memcpy(fname, path + nameStart, nameEnd - nameStart);
    fname[nameEnd - nameStart] = '\0';
  }
}

static bool isSeparator(char c)
{
  return c == '/' || c == '\\';
}

// Accepts "//server/share" with either slash, but not "//server" or anything with a further
// separator, even a trailing one.
extern "C" int IsShareRoot(const char* path)
{
  if (path == nullptr)
    return 0;
  if (!((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/')))
    return 0;
  const char* p = path + 2;
  while (*p != '\0' && !isSeparator(*p))
    ++p; // the server part
  if (*p == '\0')
    return 0;
  for (++p; *p != '\0'; ++p)
    if (isSeparator(*p))
      return 0;
  return 1;
}

extern "C" int IsDirectoryPath(const char* path)
{
  if (path == nullptr || path[0] == '\0')
    return 0;
  struct stat st;
  // An existing path is judged by its type alone; the share-root rule applies only when stat
  // fails.
  if (stat(path, &st) == 0)
    return S_ISDIR(st.st_mode) ? 1 : 0;
  return IsShareRoot(path);
}

// The tick wraps after about 49.7 days, so take differences in uint32_t: from 4294967290 to 4 is
// 10. On failure it returns 4294967295 and leaves out untouched.
extern "C" uint32_t GetMSTick(uint32_t* out)
{
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0)
    return static_cast<uint32_t>(-1);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
  uint32_t tick = static_cast<uint32_t>(ms);
  if (out != nullptr)
    *out = tick;
  return tick;
}

// The text comes from ms alone: 1234 gives "1.234", 45 gives "0.045". The largest value needs 12
// bytes in out.
extern "C" int GetTimeBuf(MAPSTORUN* run, char* out, long seconds, uint32_t ms)
{
  (void)run;
  (void)seconds;
  char digits[16];
  int n = snprintf(digits, sizeof digits, "%u", ms);
  if (n >= 4) {
    memcpy(out, digits, static_cast<size_t>(n - 3));
    out[n - 3] = '.';
    memcpy(out + n - 2, digits + n - 3, 4); // the last three digits and the NUL
  } else {
    snprintf(out, 6, "0.%03u", ms);
  }
  return 1;
}

// A null run counts as not started by Run; the result is a literal that must not be freed.
extern "C" const char* RunFilePrefix(const MAPSTORUN* run)
{
  return (run != nullptr && run->bStartedByRun) ? "Run" : "Ves";
}


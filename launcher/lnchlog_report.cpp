// The launcher report file: its options and location, the shared buffer and
// its writer, the header and the names of card types.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "launcher.h"
#include "launchsvc.h"
#include "lnchlog_report_int.h"
#include "lnchreport.h"
#include "platform/adpt.h"
#include "runvespex.h"
#include "vesputil.h"

extern "C" {

// A set of LLOG_ bits; 0 means that the report is off, and LLogHeader then writes nothing.
uint16_t wLLogType = 0;
char szLLogLoc[LLOG_LOCATION_SIZE] = "";
// Heap block of LLOG_BUFFER_SIZE bytes, replaced by LLogInit and released by LLogFree under
// gmtLauncherLog. While it is null, Append and LLogWrite do nothing.
char* lpLLogBuf = nullptr;
char szyes[LLOG_WORD_SIZE] = "";
char szno[LLOG_WORD_SIZE] = "";
char sznone[LLOG_WORD_SIZE] = "";
const char szLLogSeparator[] = "==============================================================================";
const char szLLogCfgSep[] = "      ------------------------------------------------------------------";
LogTextLookupFn lpfnLLogText = GetStringFromResource;

}  // extern "C"

static_assert(sizeof szLLogSeparator == 79);
static_assert(sizeof szLLogCfgSep == 73);

namespace lnchreport {

namespace {

// Stays at most LLOG_BUFFER_SIZE - 1, and lpLLogBuf[gUsed] is the terminator; Append and Reset
// keep both in step.
size_t gUsed = 0;  // characters in lpLLogBuf

}  // namespace

// A text is cut at 199 characters. The newlines count must not be negative, as it is converted to
// size_t.
std::string Text(const char* key, int newlines) {
  char text[200];
  text[0] = '\0';
  lpfnLLogText(0, key, text, sizeof text);
  text[sizeof text - 1] = '\0';
  std::string out(text);
  out.append(static_cast<size_t>(newlines), '\n');
  return out;
}

std::string VFmt(const char* format, va_list args) {
  va_list again;
  // The first vsnprintf uses up args, so the second pass for long results needs its own copy.
  va_copy(again, args);
  char small[512];
  const int n = vsnprintf(small, sizeof small, format, args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  // 511 characters still fit beside the terminator; 512 or more take the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // One byte more for the terminator that vsnprintf writes, trimmed off again below: a result of
    // 600 characters is formatted into 601 bytes.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFmt(format, args);
  va_end(args);
  return out;
}

void Reset() {
  gUsed = 0;
  if (lpLLogBuf) lpLLogBuf[0] = '\0';
}

// Takes no lock itself; LLogHeader holds gmtLauncherLog around its calls. Text longer than the
// free room is split: with 10 bytes free and 25 to add, 10 are copied, the full buffer is written
// and emptied, and the other 15 follow.
void Append(const char* text) {
  if (!lpLLogBuf || !text) return;
  size_t left = strlen(text);
  while (left > 0) {
    size_t room = LLOG_BUFFER_SIZE - 1 - gUsed;
    if (room == 0) {
      // Full: this part of the section goes out now, the rest follows.
      LLogWrite();
      // The buffer is emptied whether or not the write succeeded, since otherwise room would stay
      // 0 and the loop would not end.
      Reset();
      continue;
    }
    const size_t take = left < room ? left : room;
    memcpy(lpLLogBuf + gUsed, text, take);
    gUsed += take;
    lpLLogBuf[gUsed] = '\0';
    text += take;
    left -= take;
  }
}

void Append(const std::string& text) { Append(text.c_str()); }

// The looked-up text is itself the printf format, so the arguments must match the placeholders in
// the text of that key.
void AppendKey(const char* key, int newlines, ...) {
  const std::string format = Text(key, newlines);
  va_list args;
  va_start(args, newlines);
  Append(VFmt(format.c_str(), args));
  va_end(args);
}

void AppendSeparator() {
  Append(szLLogSeparator);
  Append("\n\n");
}

std::string LocalTime(long t) {
  const time_t when = static_cast<time_t>(t);
  char text[64];
  if (!ctime_r(&when, text)) return "";
  // ctime_r ends its 24 characters with a newline, which is cut here.
  text[24] = '\0';
  return text;
}

std::string LocalTime() { return LocalTime(static_cast<long>(time(nullptr))); }

// Drops the last two bytes, as LLogHeader needs after joining its section names; a shorter text
// becomes empty.
std::string LessTwo(std::string text) {
  text.resize(text.size() >= 2 ? text.size() - 2 : 0);
  return text;
}

}  // namespace lnchreport

using namespace lnchreport;

namespace {

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The location of the options' text: after "=", a '...' quoted stretch
// ('' a quote) or a word up to white space.
std::string ReadLocation(const char*& p) {
  // p is moved along for the caller and left on the last character used, because the loop in
  // LLogInit steps over it next.
  std::string location;
  if (*p == '\'') {
    for (++p; *p != '\0'; ++p) {
      if (*p == '\'') {
        // A single quote ends the stretch; of a doubled one the first is skipped and the second
        // kept, so 'a''b' yields a'b.
        if (p[1] != '\'') break;
        ++p;
      }
      location.push_back(*p);
    }
    return location;  // p stays on the closing quote, skipped like any character
  }
  while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) location.push_back(*p++);
  --p;
  return location;
}

// The report file's path for a location of the options.
std::string ResolveLocation(const std::string& location) {
  // The order of the tests matters: an existing directory is recognised before a bare name is
  // placed under the home directory. A path with a slash that is no directory is used as given.
  const std::string home = gszVespHomeDir;
  if (location.empty()) return home + "/launcher.txt";
  if (IsDirectory(location.c_str())) return location + "/launcher.txt";
  if (location.find('/') == std::string::npos) return home + "/" + location;
  return location;
}

}  // namespace

extern "C" {

uint32_t LLogInit(const char* pszOptions, uint32_t reset) {
  pthread_mutex_lock(&gmtStatus);
  vespStat.dwWord[9] = static_cast<uint32_t>(time(nullptr));
  pthread_mutex_unlock(&gmtStatus);
  // Without reset, the option letters add to the bits already set.
  if (reset) wLLogType = 0;
  szLLogLoc[0] = '\0';
  snprintf(szyes, sizeof szyes, "%s", Text("LnchLogYes").c_str());
  snprintf(szno, sizeof szno, "%s", Text("LnchLogNo").c_str());
  snprintf(sznone, sizeof sznone, "%s", Text("LnchLogNone").c_str());

  std::string location;
  // Example: EW='my log'C sets errors and warnings, takes "my log" as location, then sets the
  // configuration bit. Unknown characters are skipped, and a later = replaces an earlier location.
  for (const char* p = pszOptions ? pszOptions : ""; *p != '\0'; ++p) {
    switch (toupper(static_cast<unsigned char>(*p))) {
      case 'E': wLLogType |= LLOG_ERRORS; break;
      case 'W': wLLogType |= LLOG_WARNINGS; break;
      case 'C': wLLogType |= LLOG_CONFIG; break;
      case 'S': wLLogType |= LLOG_STARTUP; break;
      case 'H': wLLogType |= LLOG_EXIT; break;
      case '=':
        ++p;
        location = ReadLocation(p);
        // An unclosed quote leaves p on the terminator; stepping back keeps the loop's ++p from
        // running past the end of the string.
        if (*p == '\0') --p;
        break;
      default: break;
    }
  }
  const std::string path = ResolveLocation(location);
  if (path.size() >= sizeof szLLogLoc) {
    // A cut path would name another file: the report stays off.
    ReportError(Fmt("The launcher report's location is longer than %zu characters: %s", sizeof szLLogLoc - 1,
                    path.c_str()).c_str());
    wLLogType = 0;
  } else {
    snprintf(szLLogLoc, sizeof szLLogLoc, "%s", path.c_str());
  }

  pthread_mutex_lock(&gmtLauncherLog);
  char* buffer = static_cast<char*>(malloc(LLOG_BUFFER_SIZE));
  free(lpLLogBuf);
  lpLLogBuf = buffer;
  // Comes after the new pointer is in place, because Reset writes the terminator through it.
  Reset();
  pthread_mutex_unlock(&gmtLauncherLog);
  if (!buffer) {
    ReportError("Launcher memory allocation error for Launcher Log");
    wLLogType = 0;
    return 0;
  }
  free(pLLogSUerr);
  pLLogSUerr = nullptr;
  dwLLogSUerrCnt = 0;
  // LLogWrite only appends, so the old report is removed here to start afresh. With the report
  // off, an existing file is left alone.
  if (wLLogType != 0 && szLLogLoc[0] != '\0') unlink(szLLogLoc);
  return 1;
}

uint32_t LLogFree(void) {
  pthread_mutex_lock(&gmtLauncherLog);
  free(lpLLogBuf);
  lpLLogBuf = nullptr;
  // With the pointer already null, this only sets gUsed back to 0.
  Reset();
  pthread_mutex_unlock(&gmtLauncherLog);
  free(pLLogSUerr);
  pLLogSUerr = nullptr;
  dwLLogSUerrCnt = 0;
  return 1;
}

// Neither locks nor empties the buffer: without a Reset before the next section, the same text
// would be written again. Returns 0 if there is no buffer or location, or if opening or writing
// fails.
uint32_t LLogWrite(void) {
  if (!lpLLogBuf || szLLogLoc[0] == '\0') return 0;
  const mode_t mode = static_cast<mode_t>(logFilePermissions & 07777);
  const int fd = open(szLLogLoc, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return 0;
  // The mode passed to open is subject to the umask and counts only for a new file; this applies
  // it in full.
  fchmod(fd, mode);
  const char* text = lpLLogBuf;
  size_t left = strlen(text);
  bool ok = true;
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    // A short write just moves on to the rest. A result of 0 counts as failure, so the loop cannot
    // spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  return ok ? 1 : 0;
}

uint32_t LLogHeader(void) {
  if (wLLogType == 0) return 0;
  std::string sections;
  if (wLLogType & LLOG_CONFIG) sections += Text("LnchLogConfig");
  if (wLLogType & LLOG_STARTUP) sections += Text("LnchLogStartup");
  if (wLLogType & LLOG_ERRORS) sections += Text("LnchLogErrors");
  if (wLLogType & LLOG_WARNINGS) sections += Text("LnchLogWarnings");
  if (wLLogType & LLOG_EXIT) sections += Text("LnchLogExit");
  // Removes the two characters that close the last section's name, which are wanted only between
  // names.
  sections = LessTwo(sections);
  // The notice line names the product and its version only.
  const std::string notice = Fmt("%s %s", szAppName, szVersion);

  pthread_mutex_lock(&gmtLauncherLog);
  Reset();
  Append(Fmt("***\t\t%s %s%s%s", szAppName, szTitleName, "\n", "\n"));
  AppendKey("LnchLogVersion", 0, szVersion);
  Append(Fmt("%s\t\t%s%s%s", "\n", notice.c_str(), "\n", "\n"));
  AppendKey("LnchLogStarted", 1, LocalTime().c_str());
  AppendKey("LnchLogComputer", 2, szComputerName);
  AppendKey("LnchLogLogging", 2, sections.c_str());
  Append(Text("LnchLogNote", 2));
  AppendSeparator();
  LLogWrite();
  pthread_mutex_unlock(&gmtLauncherLog);
  return 1;
}

// pszOut must hold 41 bytes, 40 characters and the terminator. The three types named here are
// answered without asking GetAdptString.
int LLogGetDataType(char* pszOut, uint16_t wType) {
  switch (wType) {
    case ADAPTER_FILE: snprintf(pszOut, 41, "%s", "File"); return 1;
    case ADAPTER_DATABASE: snprintf(pszOut, 41, "%s", "Database"); return 1;
    case ADAPTER_APPLICATION: snprintf(pszOut, 41, "%s", "Application"); return 1;
    default: break;
  }
  int status = 0;
  // A failed call, a non-zero status or an empty name all lead to the localised "unknown" text, so
  // the result is 1 in every case.
  if (GetAdptString(pszOut, wType, ADPT_FIELD_NAME, 40, &status) == 0 || status != 0 || pszOut[0] == '\0')
    snprintf(pszOut, 41, "%s", Text("LnchLogUnknown").c_str());
  return 1;
}

}  // extern "C"

// The launcher's numbered message log: one line per message whose severity
// flag is on, written and flushed under the debug-log lock, with the
// caller's text masked of passwords; the flags from the configuration file
// and their changes; the fatal-error shorthand and the outside libraries'
// debug hooks.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "launcher.h"
#include "lnchlog.h"
#include "platform/ezrsys.h"
#include "platform/ini.h"
#include "pwmask.h"
#include "vespmutx.h"

namespace {

constexpr const char* kSource = "lnchlog";
// Cast to int for the %6d field, this prints as -1, so a line without an instance is easy to tell.
constexpr uint32_t kNoInstance = static_cast<uint32_t>(-1);
// QZLogMsg formats with this twice, so both argument lists must keep its order: tag, time, thread,
// instance, catalogue text, caller's text, source, line.
constexpr const char* kLineFormat = "%s - %s - tid:%6d inst:%6d - %s : %s (%s:%d)\n";

// The configuration sections of the three flag words, and the keys of the
// severity bits 1, 2, 4, 8, 16, 32.
constexpr const char* kSections[3] = {"Launcher", "Resource Manager", "Connections Manager"};
constexpr const char* kFlagSettingNames[6] = {"LogTrace", "LogDebug", "LogInfo", "LogWarning", "LogError", "LogFatal"};
// Run bases of the subsystems in the trace row; each severity adds 1000.
constexpr uint32_t kSubsystemBase[3] = {100, 300, 500};

// Subsystem 0, 1 or 2 indexes kSections and kSubsystemBase in the same order, so the three must
// change together.
uint16_t* word(LogSeverityMasks& masks, int subsystem) {
  return subsystem == 0 ? &masks.wLauncher : subsystem == 1 ? &masks.wResourceManager : &masks.wConnections;
}

uint16_t wordOf(const LogSeverityMasks& masks, int subsystem) {
  return subsystem == 0 ? masks.wLauncher : subsystem == 1 ? masks.wResourceManager : masks.wConnections;
}

// The stream is tested and used under gmtDebug, which TerminateKOVALog also holds while it closes
// the file, so flog cannot be closed in the middle of a write.
void writeLine(const char* line) {
  pthread_mutex_lock(&gmtDebug);
  // The file may have been closed since the caller looked.
  if (!__atomic_load_n(&bkovaLogClosed, __ATOMIC_ACQUIRE) && flog) {
    std::fputs(line, flog);
    std::fflush(flog);
  }
  pthread_mutex_unlock(&gmtDebug);
}

}  // namespace

extern "C" {

LogSeverityMasks loggingFlags = {0, 0, 0};
FILE* flog = nullptr;
// Starts as closed, so messages are dropped until INILoggingFlags has opened the file.
int bkovaLogClosed = 1;

// Each word is read whole, but the three are not one snapshot: a reader may meet a SetLoggingFlags
// half done.
LogSeverityMasks GetLoggingFlags(void) {
  LogSeverityMasks m;
  m.wLauncher = __atomic_load_n(&loggingFlags.wLauncher, __ATOMIC_RELAXED);
  m.wResourceManager = __atomic_load_n(&loggingFlags.wResourceManager, __ATOMIC_RELAXED);
  m.wConnections = __atomic_load_n(&loggingFlags.wConnections, __ATOMIC_RELAXED);
  return m;
}

void SetLoggingFlags(LogSeverityMasks masks) {
  __atomic_store_n(&loggingFlags.wLauncher, masks.wLauncher, __ATOMIC_RELAXED);
  __atomic_store_n(&loggingFlags.wResourceManager, masks.wResourceManager, __ATOMIC_RELAXED);
  __atomic_store_n(&loggingFlags.wConnections, masks.wConnections, __ATOMIC_RELAXED);
}

// Returns 1 once a line has been handed to writeLine, and 0 when the log is closed, the number is
// unknown or its flag is off.
int QZLogMsg(uint32_t dwMessageId, const char* pszText, uint32_t dwInstance, const char* pszSource,
             uint32_t dwLine) {
  if (__atomic_load_n(&bkovaLogClosed, __ATOMIC_ACQUIRE)) return 0;
  // Negative covers both an unknown number (-1) and a flag that is off (-2). For 4301 the run
  // index is 13: 13 / 3 = 4 selects bit 16, LogError, and 13 % 3 = 1 the Resource Manager word.
  const int index = GetLogMessageOffset(dwMessageId, GetLoggingFlags());
  if (index < 0) return 0;
  const LogMessageEntry& entry = esLog[index];
  char now[32];
  ctimeString(now);
  const char* text = pszText ? pszText : "";
  const char* source = pszSource ? pszSource : "";
  // A secret never reaches the log in the clear.
  std::string masked;
  if (vesp::hasPasswordOption(text)) {
    try {
      masked = vesp::maskPasswords(text);
      // text now points into masked, which is why masked is declared outside the try block and
      // lives until the line is formatted.
      text = masked.c_str();
    } catch (...) {
      text = "FAILED TO ALLOCATE MEMORY";
    }
  }
  const int instance = static_cast<int>(dwInstance);
  const int line = static_cast<int>(dwLine);
  // The 1000 extra bytes hold the tag, time, numbers and catalogue text; snprintf cuts whatever
  // would still not fit.
  const size_t size = std::strlen(text) + std::strlen(source) + 1000;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer) {
    std::snprintf(buffer, size, kLineFormat, entry.szTag, now, ezrThreadId(), instance, entry.szText, text, source,
                  line);
    writeLine(buffer);
    std::free(buffer);
  } else {
    // Without heap memory the line is built on the stack, with a fixed notice in place of the
    // caller's text.
    char fallback[1024];
    std::snprintf(fallback, sizeof fallback, kLineFormat, entry.szTag, now, ezrThreadId(), instance, entry.szText,
                  "FAILED TO ALLOCATE MEMORY", source, line);
    writeLine(fallback);
  }
  return 1;
}

void LogLoggingFlags(LogSeverityMasks oldMasks, LogSeverityMasks newMasks) {
  for (int subsystem = 0; subsystem < 3; ++subsystem) {
    const uint16_t before = wordOf(oldMasks, subsystem), after = wordOf(newMasks, subsystem);
    for (int severity = 0; severity < 6; ++severity) {
      const uint16_t bit = static_cast<uint16_t>(1u << severity);
      if ((before & bit) == (after & bit)) continue;
      // Example: Resource Manager (1) and LogError (4) give 300 + 4000 = 4300, so 4301 reports the
      // flag going on and 4302 going off.
      const uint32_t base = kSubsystemBase[subsystem] + 1000u * static_cast<uint32_t>(severity);
      QZLogMsg(base + ((after & bit) ? 1 : 2), "", kNoInstance, kSource, __LINE__);
    }
  }
}

void INILoggingFlags(void* hProfile) {
  TerminateKOVALog();  // a file opened before is not left open
  FILE* file = gszYarlDebugFile[0] ? std::fopen(gszYarlDebugFile, "a+") : nullptr;
  if (file) {
    // The mode given to a new file by fopen depends on the umask; this sets the configured bits
    // exactly, also on a file that already existed.
    fchmod(fileno(file), static_cast<mode_t>(logFilePermissions & 07777));
    pthread_mutex_lock(&gmtDebug);
    flog = file;
    // Cleared only after flog is set, with release order to match the acquire load in QZLogMsg.
    __atomic_store_n(&bkovaLogClosed, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&gmtDebug);
  }
  LogSeverityMasks flags = {0, 0, 0};
  for (int subsystem = 0; subsystem < 3; ++subsystem)
    for (int severity = 0; severity < 6; ++severity)
      if (myGetPrivateProfileInt(hProfile, kSections[subsystem], kFlagSettingNames[severity], 0) != 0)
        *word(flags, subsystem) = static_cast<uint16_t>(*word(flags, subsystem) | (1u << severity));
  // Must come before LogLoggingFlags: its messages pass through the same filter, and a "flag on"
  // message would be dropped under the old flags.
  SetLoggingFlags(flags);
  LogLoggingFlags(LogSeverityMasks{0, 0, 0}, flags);
}

// May be called again when the log is already closed. A message that passed the check in QZLogMsg
// before this is stopped by the second check in writeLine.
void TerminateKOVALog(void) {
  pthread_mutex_lock(&gmtDebug);
  __atomic_store_n(&bkovaLogClosed, 1, __ATOMIC_RELEASE);
  if (flog) {
    std::fclose(flog);
    flog = nullptr;
  }
  pthread_mutex_unlock(&gmtDebug);
}

// The buffer needs at least 25 bytes. On failure it holds an empty string and the result is -1.
int ctimeString(char* pszBuffer) {
  pszBuffer[0] = '\0';
  time_t now = time(nullptr);
  struct tm local;
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) return -1;
  char text[64];
  // The fixed layout is 3+1+3+1+2+1+8+1+4 = 24 characters; any other length, such as from longer
  // locale names, is refused, so the copy of 25 bytes includes the terminator.
  if (std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) != 24) return -1;
  std::memcpy(pszBuffer, text, 25);
  return 0;
}

// 5116 lies in run 15, so it is written only while the Launcher's LogFatal flag is on.
int ReportError(const char* pszText) { return QZLogMsg(5116, pszText, kNoInstance, "ldebug", 110); }

// These hooks ignore their arguments and log nothing; the two with a result answer 0.
int DoDebugRM(void*) { return 0; }
int DoDebugCM(void*) { return 0; }
void DoDebug(void*, int32_t) {}
void DoDebug2(void*, void*, uint32_t, uint16_t, uint16_t) {}
void DoDebug3(uint16_t, uint16_t, void*, uint32_t) {}
void DoDebug4(void*, void*, void*) {}
void DoDebug5(void*, void*, void*) {}
void DoDebug6(void*, void*, void*) {}

}  // extern "C"

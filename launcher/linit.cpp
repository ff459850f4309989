// The launcher's settings: the configuration file first, then the launcher's
// own command line over it. Every value is copied into its fixed buffer only
// when it fits; a value too long for its field is refused, its default kept,
// with a debug record and a console line (the numbered log is not open yet
// while the settings are read).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher.h"
#include "launchsvc.h"
#include "lnchlog.h"
#include "lnchreport.h"
#include "platform/ini.h"
#include "runmapcache.h"
#include "vesputil.h"

extern "C" {

uint32_t gnMaxThreads = 80;
uint32_t gdwPauseTimeout = 5000;
uint32_t gnTriggerTime = 1;
char gszLLogOptions[LAUNCHER_LLOG_OPTIONS_SIZE];
uint32_t nInitPendingHigh = 0;
uint32_t nInitPendingLow = 0;
uint32_t bInitPendingMet = 0;
uint32_t gnRezeraScanDelay = 300;
uint32_t gnWatchMaxThreads = 0;
uint32_t gnDisableMaxThreads = 0;
char szResNameCfgFile[LAUNCHER_NAME_SIZE];
char gszYarlDebugFile[LAUNCHER_DEBUG_FILE_SIZE];
uint32_t gbDebug1 = 0, gbDebug2 = 0, gbDebug3 = 0, gbDebug4 = 0, gbDebug5 = 0, gbDebug6 = 0;
uint64_t logFilePermissions = 0666;
uint32_t dwInitPendingIdleMS = 1;
uint32_t bMapAdapterTraceOff = 0;
uint32_t dwRunMapTableMax = 0;
uint32_t bdebugResmgrConmgr = 0;
char szK4FileJournalDir[LAUNCHER_NAME_SIZE];
uint32_t bJournalK4File = 0;
char szK4FileLog[LAUNCHER_NAME_SIZE];
uint32_t dwMaxFileLoop = 25;
uint32_t dwWatchDirSleep = 50;
uint32_t dwDirScanWaitTime = 50;
uint32_t bglobalRM = 0;
uint16_t portnoMP = 0;
uint16_t portnoMonMP = 0;
uint16_t portnoCtrlMP = LAUNCHER_DEFAULT_CONTROL_PORT;
VslFileName* pszVSL = nullptr;
uint32_t nNumVSLs = 0;
char szINIfile[LAUNCHER_INI_FILE_SIZE];
int bmissingINI = 0;

}  // extern "C"

namespace {

constexpr const char* kLauncher = "Launcher";
constexpr const char* kK4File = "K4File";
constexpr uint32_t kLogPermissionsFloor = 0617;  // at or below: 0666
constexpr uint32_t kIdleMsMax = 10000;
constexpr uint32_t kTriggerTimeOptionMax = 60;
constexpr int kOptionDigits = 4;
constexpr int kPortDigits = 6;
// Work buffer of the INI reader (the reader reads lines of any length).
constexpr uint32_t kProfileBuffer = 1024;
// INI texts are read into this much first, so that a value longer than its
// field is seen and refused instead of cut.
constexpr uint32_t kReadBuffer = 4096;

bool IsWhite(char c) { return c != '\0' && isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The refusal of a value that does not fit its field.
void RefuseTooLong(const char* what, size_t fieldSize) {
  char line[200];
  snprintf(line, sizeof line, "Setting %s refused: longer than %zu characters, default kept.", what,
           fieldSize - 1);
  fnDoDebug("linit", __LINE__, 0, line, nullptr, VESP_DEBUG_INFO);
  vesp_printf(line);
  vesp_printf("\n");
}

// Copies text into a field of fieldSize bytes when it fits; else refuses it
// and leaves the field as it was.
bool StoreText(char* field, size_t fieldSize, const std::string& text, const char* what) {
  if (text.size() >= fieldSize) {
    RefuseTooLong(what, fieldSize);
    return false;
  }
  memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// One value of the command line, quoted or plain, from p: a value starting
// with a single quote runs to the next single quote that is not doubled (''
// stands for one quote; the closing quote is passed over), any other runs to
// the next white space. Returns where the walk goes on.
const char* ParseValue(const char* p, std::string* out) {
  out->clear();
  if (*p == '\'') {
    for (++p; *p != '\0'; ++p) {
      if (*p == '\'') {
        if (p[1] != '\'') return p + 1;
        ++p;  // a doubled quote: one quote
      }
      out->push_back(*p);
    }
    return p;
  }
  while (*p != '\0' && !IsWhite(*p)) out->push_back(*p++);
  return p;
}

// Up to maxDigits decimal digits from *p into value; false (value untouched)
// when *p is not a digit.
bool ParseDigits(const char** p, int maxDigits, uint32_t* value) {
  if (!IsDigit(**p)) return false;
  uint32_t v = 0;
  for (int i = 0; i < maxDigits && IsDigit(**p); ++i, ++*p) v = v * 10 + static_cast<uint32_t>(**p - '0');
  *value = v;
  return true;
}

// One port of -S: a number above 65535 is refused, as if not given.
void ParsePort(const char** p, uint16_t* port, const char* what) {
  uint32_t value = 0;
  if (!ParseDigits(p, kPortDigits, &value)) return;
  if (value > 65535) {
    char line[120];
    snprintf(line, sizeof line, "Option -S: %s %u refused (above 65535), default kept.", what, value);
    fnDoDebug("linit", __LINE__, 0, line, nullptr, VESP_DEBUG_INFO);
    vesp_printf(line);
    vesp_printf("\n");
    return;
  }
  *port = static_cast<uint16_t>(value);
}

// Appends one system-definition file name; false when the list cannot grow.
bool AddVslName(const std::string& name) {
  if (name.size() >= sizeof(VslFileName)) {
    RefuseTooLong("system-definition file name", sizeof(VslFileName));
    return true;
  }
  void* grown = realloc(pszVSL, (static_cast<size_t>(nNumVSLs) + 1) * sizeof(VslFileName));
  if (grown == nullptr) return false;
  pszVSL = static_cast<VslFileName*>(grown);
  memcpy(pszVSL[nNumVSLs], name.c_str(), name.size() + 1);
  ++nNumVSLs;
  return true;
}

// A text setting of the file: refused (field untouched) when longer than the
// field allows; an absent key gives the empty text.
void ReadText(const char* section, const char* key, char* field, size_t fieldSize) {
  char buffer[kReadBuffer];
  uint32_t length = myGetPrivateProfileString(ghProf, section, key, "", buffer, sizeof buffer);
  if (length >= fieldSize) {
    RefuseTooLong(key, fieldSize);
    return;
  }
  memcpy(field, buffer, length + 1);
}

uint32_t ReadInt(const char* section, const char* key, uint32_t current) {
  return static_cast<uint32_t>(myGetPrivateProfileInt(ghProf, section, key, static_cast<int>(current)));
}

// "LauncherLog": the section letters before the first "=", and after it the
// location, prefixed with the home directory and "/" when it has no "/"; a
// final line feed is removed.
std::string RewriteLauncherLog(const char* value) {
  std::string text(value);
  size_t equals = text.find('=');
  std::string out = text.substr(0, equals);
  if (equals != std::string::npos) {
    std::string rest = text.substr(equals + 1);
    out += '=';
    if (rest.find('/') == std::string::npos) {
      out += gszVespHomeDir;
      out += '/';
    }
    out += rest;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every setting back to its default (the process reads its settings once;
// this keeps a second reading from seeing the first one's values).
void SetDefaults() {
  gbDebug1 = gbDebug2 = gbDebug3 = gbDebug4 = gbDebug5 = gbDebug6 = 0;
  gnMaxThreads = 80;
  gdwPauseTimeout = 5000;
  gnTriggerTime = 1;
  gnRezeraScanDelay = 300;
  gnWatchMaxThreads = 0;
  gnDisableMaxThreads = 0;
  bdebugResmgrConmgr = 0;
  gszLLogOptions[0] = '\0';
  szResNameCfgFile[0] = '\0';
  gszYarlDebugFile[0] = '\0';
  logFilePermissions = 0666;
  dwInitPendingIdleMS = 1;
  bMapAdapterTraceOff = 0;
  dwRunMapTableMax = 0;
  szK4FileJournalDir[0] = '\0';
  bJournalK4File = 0;
  szK4FileLog[0] = '\0';
  dwMaxFileLoop = 25;
  dwWatchDirSleep = 50;
  dwDirScanWaitTime = 50;
  __atomic_store_n(&gbUseRunMapCache, 0u, __ATOMIC_RELEASE);
}

void ReadOpenFile() {
  // 1. The resource manager's debug setting: the first non-zero "Debug<n>".
  for (int i = 0; i <= 9; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Debug%d", i);
    uint32_t v = ReadInt("Resource Manager", key, bdebugResmgrConmgr);
    if (v != 0) {
      bdebugResmgrConmgr = v;
      break;
    }
  }
  // 2. Permissions of the log files, octal; 0617 or less gives 0666.
  char permissions[30] = "";
  ReadText(kLauncher, "LogFilePermissions", permissions, sizeof permissions);
  uint64_t mode = strtoull(permissions, nullptr, 8);
  logFilePermissions = mode <= kLogPermissionsFloor ? 0666 : mode;
  // 3. The message catalogue of the numbered log.
  InitLogMsgs();
  // 4.
  gbDebug1 = ReadInt(kLauncher, "Debug1", gbDebug1);
  gbDebug2 = ReadInt(kLauncher, "Debug2", gbDebug2);
  gbDebug3 = ReadInt(kLauncher, "Debug3", gbDebug3);
  gbDebug4 = ReadInt(kLauncher, "Debug4", gbDebug4);
  gbDebug5 = ReadInt(kLauncher, "Debug5", gbDebug5);
  gbDebug6 = ReadInt(kLauncher, "Debug6", gbDebug6);
  gnMaxThreads = ReadInt(kLauncher, "MaxThreads", gnMaxThreads);
  gdwPauseTimeout = ReadInt(kLauncher, "PauseTimeout", gdwPauseTimeout);
  gnTriggerTime = ReadInt(kLauncher, "TriggerTime", gnTriggerTime);
  // 5. The report file's sections and location.
  char launcherLog[261] = "";
  ReadText(kLauncher, "LauncherLog", launcherLog, sizeof launcherLog);
  StoreText(gszLLogOptions, sizeof gszLLogOptions, RewriteLauncherLog(launcherLog), "LauncherLog");
  LLogInit(gszLLogOptions, 1);
  // 6.
  nInitPendingHigh = ReadInt(kLauncher, "InitPendingHigh", nInitPendingHigh);
  nInitPendingLow = ReadInt(kLauncher, "InitPendingLow", nInitPendingLow);
  gnRezeraScanDelay = ReadInt(kLauncher, "RezeraScanDelay", gnRezeraScanDelay);
  gnWatchMaxThreads = ReadInt(kLauncher, "WatchMaxThreads", gnWatchMaxThreads);
  gnDisableMaxThreads = ReadInt(kLauncher, "DisableMaxThreads", gnDisableMaxThreads);
  // 7. to 9.
  ReadText(kLauncher, "ResourceCfgFile", szResNameCfgFile, sizeof szResNameCfgFile);
  ReadText(kK4File, "Journaling", szK4FileJournalDir, sizeof szK4FileJournalDir);
  bJournalK4File = szK4FileJournalDir[0] != '\0' ? 1 : 0;
  ReadText(kLauncher, "DebugLog", gszYarlDebugFile, sizeof gszYarlDebugFile);
  ReadText(kK4File, "Logging", szK4FileLog, sizeof szK4FileLog);
  // 10. The file adapter's listening.
  dwMaxFileLoop = ReadInt(kK4File, "FileListenCount", 25);
  dwWatchDirSleep = ReadInt(kK4File, "ListenSleepTime", 50);
  dwDirScanWaitTime = ReadInt(kK4File, "DirScanWaitTime", 50);
  // 11. to 13.
  dwInitPendingIdleMS = ReadInt(kLauncher, "InitPendingIdleMS", 1);
  if (dwInitPendingIdleMS > kIdleMsMax) dwInitPendingIdleMS = kIdleMsMax;
  bMapAdapterTraceOff = ReadInt(kLauncher, "MapAdapterTraceOff", 0);
  dwRunMapTableMax = ReadInt(kLauncher, "RunMapCacheMaxNum", 0);
  __atomic_store_n(&gbUseRunMapCache, dwRunMapTableMax == static_cast<uint32_t>(-1) ? 0u : 1u, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

void GetINIfile(const char* commandLine, char* out) {
  out[0] = '\0';
  if (commandLine == nullptr) return;
  const char* at = strstr(commandLine, "-N=");
  if (at == nullptr) at = strstr(commandLine, "-n=");
  if (at == nullptr) return;
  std::string path;
  ParseValue(at + 3, &path);
  StoreText(out, LAUNCHER_INI_FILE_SIZE, path, "-N= (configuration file)");
}

int loadSettingsFromConfig(void) {
  // 1.
  nInitPendingHigh = 0;
  nInitPendingLow = 0;
  bInitPendingMet = 0;
  // 2. The home directory.
  const char* home = getenv("VRN_HOME_DIR");
  if (home == nullptr) {
    printf("Fatal error: VRN_HOME_DIR not set\n");
    fflush(stdout);
    return -1;
  }
  if (!StoreText(gszVespHomeDir, sizeof gszVespHomeDir, home, "VRN_HOME_DIR")) return -1;
  gpszVespHomeDir = gszVespHomeDir;
  // 3.
  SetDefaults();
  // 4. The file: the -N= path, else the home directory's config/vrn.ini.
  if (szINIfile[0] == '\0') {
    std::string path = std::string(gszVespHomeDir) + "/config/vrn.ini";
    if (!StoreText(szINIfile, sizeof szINIfile, path, "configuration path")) return -1;
  }
  if (ghProf != nullptr) myClosePrivateProfile(ghProf);
  ghProf = myOpenPrivateProfile(szINIfile, kProfileBuffer);
  // 5.
  if (ghProf != nullptr) ReadOpenFile();
  // 6. Whether or not the file was read.
  if (gnWatchMaxThreads == 0) {
    gnWatchMaxThreads = gnMaxThreads;
    gnDisableMaxThreads = 0;
  }
  // 7. The handle stays open for the logging flags; main closes it.
  return ghProf != nullptr ? 0 : -1;
}

int GetCommandLineFlags(const char* commandLine) {
  free(pszVSL);
  pszVSL = nullptr;
  nNumVSLs = 0;
  portnoCtrlMP = LAUNCHER_DEFAULT_CONTROL_PORT;
  bglobalRM = 0;
  if (commandLine == nullptr) return 1;
  const char* p = commandLine;
  std::string value;
  for (;;) {
    while (IsWhite(*p)) ++p;
    if (*p == '\0') return 1;
    if (*p != '-') {
      p = ParseValue(p, &value);
      if (!AddVslName(value)) return 0;
      continue;
    }
    ++p;
    switch (toupper(static_cast<unsigned char>(*p))) {
      case 'C':
        p = ParseValue(p + 1, &value);
        StoreText(szResNameCfgFile, sizeof szResNameCfgFile, value, "-C (alias file)");
        break;
      case 'D':
        for (++p; *p != '\0' && !IsWhite(*p) && *p != '='; ++p) {
          uint32_t* flags[] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
          if (*p >= '1' && *p <= '6') *flags[*p - '1'] = 1;
        }
        if (*p == '=') {
          p = ParseValue(p + 1, &value);
          StoreText(gszYarlDebugFile, sizeof gszYarlDebugFile, "/" + value, "-D= (debug file)");
        }
        break;
      case 'G':
        bglobalRM = 1;
        ++p;
        break;
      case 'L':
        // The report sections, then optionally "=" and a location. The text
        // after the letter goes unchanged, quotes included, to LLogInit.
        {
          const char* start = p + 1;
          for (++p; *p != '\0' && !IsWhite(*p) && *p != '='; ++p) {
          }
          if (*p == '=') p = ParseValue(p + 1, &value);
          const std::string text(start, static_cast<size_t>(p - start));
          LLogInit(text.c_str(), 0);
        }
        break;
      case 'M':
        ++p;
        ParseDigits(&p, kOptionDigits, &gnMaxThreads);
        break;
      case 'N':
        ++p;
        if (*p == '=') ++p;
        p = ParseValue(p, &value);
        break;
      case 'P':
        ++p;
        ParseDigits(&p, kOptionDigits, &gdwPauseTimeout);
        break;
      case 'S':
        ++p;
        portnoMP = portnoMonMP = portnoCtrlMP = 0;
        ParsePort(&p, &portnoMP, "status port");
        if (*p == ',') {
          ++p;
          ParsePort(&p, &portnoMonMP, "monitor port");
          if (*p == ',') {
            ++p;
            ParsePort(&p, &portnoCtrlMP, "control port");
          }
        }
        break;
      case 'T':
        ++p;
        ParseDigits(&p, kOptionDigits, &gnTriggerTime);
        if (gnTriggerTime > kTriggerTimeOptionMax) gnTriggerTime = kTriggerTimeOptionMax;
        break;
      default:
        // No option: the word, from this letter on, names a file.
        break;
    }
  }
}

void logLauncherConfigParams(void) {}

}  // extern "C"

// The report file's run entries (one per run that ended with an error or a
// warning) and its exit statistics.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "launchsvc.h"
#include "lnchlog_report_int.h"
#include "lnchreport.h"
#include "maprun.h"
#include "pwmask.h"
#include "success.h"
#include "vesputil.h"
#include "watch.h"

using namespace lnchreport;

namespace {

// A duration in seconds as the exit statistics show it.
std::string Duration(uint32_t seconds) {
  char number[16], text[32];
  snprintf(number, sizeof number, "%u", seconds);
  // FormatTimeString pads a one-digit leading field with a space, which is dropped here: 125
  // seconds come back as " 2:05" and are returned as "2:05".
  FormatTimeString(number, text);
  return text[0] == ' ' ? text + 1 : text;
}

}  // namespace

extern "C" {

// Writes one entry for a finished run and returns 1. It returns 0 without writing once the
// launcher is stopping, for a null run, or when the section chosen by isError is switched off. The
// texts that need no buffer are prepared before the log mutex is taken.
uint32_t LLogWarningsAndErrors(THREADPARAM* run, uint32_t elapsedMs, uint32_t isError, uint16_t returnCode) {
  if (__atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) != 0 || !run) return 0;
  const uint16_t section = isError ? LLOG_ERRORS : LLOG_WARNINGS;
  if (!(wLLogType & section)) return 0;
  const MAPSTORUN* m = run->pMapRun;
  // Guards both lookups that follow: the watch number must lie within the loaded list and within
  // ttr. Otherwise system and component are reported as empty strings.
  const bool known = se.ppet && *se.ppet && run->dwWatch < se.dwCount && run->dwWatch < MAX_WATCHES;
  const char* system = known ? ttr[run->dwWatch].szSystem : "";
  const char* component = known ? (*se.ppet)[run->dwWatch].szComponent : "";

  char seconds[16], codeText[100];
  LLogGetSeconds(elapsedMs, seconds);
  // The text comes from the code stored in the run, while the number printed beside it comes from
  // the returnCode parameter.
  LLogReturnMsg(run->wReturnCode, codeText, sizeof codeText);
  const std::string started = LocalTime(static_cast<long>(run->tStart));

  pthread_mutex_lock(&gmtLauncherLog);
  Reset();
  Append(Text(isError ? "LnchLogMapError" : "LnchLogMapWarning", 2));
  AppendKey("LnchLogSystem", 1, system);
  AppendKey("LnchLogComponent", 1, component);
  AppendKey("LnchLogMapName", 1, m ? m->szMapPath : (run->pszMapPath ? run->pszMapPath : ""));
  AppendKey("LnchLogMapStartTime", 1, started.c_str());
  AppendKey("LnchLogStartInstance", 1, static_cast<unsigned>(run->dwWatchRun));
  AppendKey("LnchLogRunTime", 1, seconds);
  // The code as decided for the run is signed: a warning made fatal is -14.
  AppendKey("LnchLogMapReturn", 2, static_cast<int>(static_cast<int16_t>(returnCode)), codeText);

  // Without a map run or a card list the count is 0, so the loop below adds no card lines.
  const CARDINFO* cards = m ? m->opts.pCardInfo : nullptr;
  const uint32_t count = cards ? m->opts.dwCardCount : 0;
  // A lone card with this number is not listed as a card; the no-sources text takes its place.
  if (count == 1 && cards[0].wCardNumber == CARD_NUMBER_TEMPORARY) {
    Append(Text("LnchLogMapNoSources", 2));
  } else {
    char type[48];
    // Outputs have a counter of their own, while inputs use their position in the list. Cards in
    // the order input, input, output are labelled input 1, input 2, output 1.
    uint32_t outputs = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const CARDINFO& c = cards[i];
      const char* name = c.pDisplay && c.pDisplay->pszCommand ? c.pDisplay->pszCommand : c.szCommand;
      const std::string shown = vesp::maskPasswords(name);
      LLogGetDataType(type, c.wAdapterType);
      if (c.bFlags & CARD_FLAG_INPUT)
        AppendKey("LnchLogMapInput", 1, static_cast<unsigned>(i + 1), type, shown.c_str());
      else
        AppendKey("LnchLogMapOutput", 1, static_cast<unsigned>(++outputs), type, shown.c_str());
    }
  }
  Append("\n");
  if (m && (m->nExecSummaryLevel || m->dwDataAuditLevel)) {
    // The first path available wins: the run's audit path text, then a non-empty szAuditFile, then
    // the path from the options.
    const char* audit = m->pszAuditPathText ? m->pszAuditPathText
                        : m->szAuditFile[0] ? m->szAuditFile
                                            : m->exeOpts.szAuditPath;
    AppendKey("LnchLogMapAudit", 2, audit);
  } else {
    AppendKey("LnchLogMapAudit", 2, sznone);
  }
  AppendSeparator();
  LLogWrite();
  pthread_mutex_unlock(&gmtLauncherLog);
  return 1;
}

// Places the decimal point by cutting the digit string three from its end, without floating point:
// 1234 gives "1.234" and 45 gives "0.045". pszOut must hold 16 bytes; the largest value,
// "4294967.295", fits.
int LLogGetSeconds(uint32_t dwMs, char* pszOut) {
  char digits[16];
  const int n = snprintf(digits, sizeof digits, "%u", dwMs);
  if (n <= 3)
    snprintf(pszOut, 16, "0.%03u", dwMs);
  else
    snprintf(pszOut, 16, "%.*s.%s", n - 3, digits, digits + n - 3);
  return 1;
}

int LLogReturnMsg(int32_t nCode, char* pszOut, uint32_t dwSize) { return GetStatusString(nCode, pszOut, dwSize); }

uint32_t LLogExitStatistics(void) {
  if (!(wLLogType & LLOG_EXIT)) return 0;
  // The counters are copied together under their own mutex, which is released before the log mutex
  // is taken, so the two are not held at once and the file write does not block the counters.
  pthread_mutex_lock(&gmtStatus);
  const uint32_t startTime = vespStat.dwWord[9];
  const uint32_t started = vespStat.dwWord[4];
  const uint32_t failures = vespStat.dwWord[6];
  const uint32_t successSeconds = vespStat.dwWord[7];
  pthread_mutex_unlock(&gmtStatus);
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  const std::string upTime = Duration(now - startTime);
  const std::string successTime = Duration(successSeconds);

  pthread_mutex_lock(&gmtLauncherLog);
  Reset();
  Append(Text("LnchLogExitStatus", 2));
  AppendKey("LnchLogCfgTime", 2, LocalTime().c_str());
  AppendKey("LnchLogUpTime", 1, upTime.c_str());
  AppendKey("LnchLogTotalMaps", 1, started);
  AppendKey("LnchLogFailures", 1, failures);
  AppendKey("LnchLogSuccessTime", 1, successTime.c_str());
  LLogWrite();
  pthread_mutex_unlock(&gmtLauncherLog);
  return 1;
}

}  // extern "C"

// The report file's configuration section: one block per loaded watch and
// the line that closes the section.
#include <cstdio>
#include <cstring>
#include <string>

#include "lnchlog_report_int.h"
#include "lnchreport.h"
#include "pwmask.h"
#include "watch.h"

using namespace lnchreport;

namespace {

std::string YesNo(uint32_t value) { return value ? szyes : szno; }

// A card's command text as the report shows it: password values masked.
std::string Masked(const char* text) { return vesp::maskPasswords(text ? text : ""); }

// A zero count shows as sznone whatever the interval. Otherwise the key's text is itself the
// printf format and receives count first and interval second, so any wording of it must take two
// unsigned numbers in that order.
std::string Retries(uint32_t count, uint32_t interval) {
  return count ? Fmt(Text("LnchLogEverySec").c_str(), count, interval) : std::string(sznone);
}

// The action is a code with three outcomes, not a flag: 0 shows as no, 1 as yes, and any other
// value shows the if-empty text.
std::string DeleteText(uint16_t action) {
  if (action == 0) return szno;
  if (action == 1) return szyes;
  return Text("LnchLogIfEmpty");
}

// Codes 1 to 4 have texts of their own; 0 and anything above 4 take the default and show as the
// highest priority.
std::string Priority(uint16_t priority) {
  switch (priority) {
    case 1: return Text("LnchLogPriLowest");
    case 2: return Text("LnchLogPriBelowNorm");
    case 3: return Text("LnchLogPriNormal");
    case 4: return Text("LnchLogPriAboveNorm");
    default: return Text("LnchLogPriHighest");
  }
}

// The level indexes kKeys directly, so the order of the table gives codes 0 to 3 their texts, and
// the bound in the return must follow the table's length. Level 2 shows the on-error text, level 7
// shows as "7".
std::string AuditLevel(uint32_t level) {
  static const char* const kKeys[] = {"LnchLogAuditNever", "LnchLogAuditAlways", "LnchLogAuditOnError",
                                      "LnchLogAuditOnWarn"};
  // A level without a text of its own shows as a number.
  return level < 4 ? Text(kKeys[level]) : std::to_string(level);
}

// The texts of the set options among (value, key) pairs, less the last two
// characters; none when none is set.
std::string Listed(std::initializer_list<std::pair<uint32_t, const char*>> options) {
  // The texts are joined with nothing between them, so each must bring its own two-character
  // ending; LessTwo then takes it off the last one.
  std::string out;
  for (const auto& [on, key] : options)
    if (on) out += Text(key);
  return out.empty() ? std::string(sznone) : LessTwo(out);
}

// In wExcludedDays bit 0 is Monday and bit 6 Sunday; in dwExcludedHours bit n is hour n of the
// day. Days 0x21 with hours 0x2001 give the Monday and Saturday texts, then 12 with the AM text
// and 1 with the PM text.
std::string Omitted(const TIME_TRIGGER& tt) {
  static const char* const kDays[] = {"LnchLogDayMon", "LnchLogDayTue", "LnchLogDayWed", "LnchLogDayThu",
                                      "LnchLogDayFri", "LnchLogDaySat", "LnchLogDaySun"};
  std::string out;
  for (int day = 0; day < 7; ++day)
    if (tt.wExcludedDays & (1u << day)) out += Text(kDays[day]);
  const std::string am = Text("LnchLogTimeAM"), pm = Text("LnchLogTimePM");
  for (int hour = 0; hour < 24; ++hour) {
    if (!(tt.dwExcludedHours & (1u << hour))) continue;
    // A 12-hour clock has no zero, so hours 0 and 12 both show as 12 and only the AM or PM text
    // tells them apart; 23 shows as 11.
    const int shown = hour % 12 == 0 ? 12 : hour % 12;
    out += std::to_string(shown) + (hour < 12 ? am : pm) + ", ";
  }
  // A day text comes last when no hour is excluded, so the day texts must end in two spare
  // characters just as the hours end in ", ".
  return out.empty() ? std::string(sznone) : LessTwo(out);
}

std::string WorkArea(const EXEOPTS& e) {
  std::string out;
  const bool inMemory = e.dwWorkFileMode == WORKFILES_MEMORY;
  if (inMemory) {
    out = Text("LnchLogWorkInMem");
  } else if (e.dwWorkFileMode == WORKFILES_UNIQUE) {
    out = Text("LnchLogWorkUnique");
  } else {
    out = Text("LnchLogWorkDefault");
    if (e.bDeleteWork) out += Text("LnchLogWorkDelete");
  }
  // A directory is named only when the work files are on disk, are not kept in the map's directory
  // and a directory is configured; otherwise the mode's text stands alone.
  if (!inMemory && e.bWorkInMapDir == 0 && e.szWorkDir[0] != '\0') out += Text("LnchLogWorkIn") + e.szWorkDir;
  return out;
}

// Builds several lines in one string, each ending in its own newline, for LLogCfg to pass as the
// single argument of the audit key. With auditing off the levels are not looked at. t may be null,
// which only loses the display form of the path.
std::string AuditText(const EXEOPTS& e, const TIMETORUN* t) {
  if (!e.bAuditOn) return sznone;
  std::string out;
  // Only the low 16 bits of the data audit level select its text: 0x00010002 is looked up as 2.
  // The other levels are used whole.
  out += Fmt(Text("LnchLogBurstData", 1).c_str(), AuditLevel(e.dwDataAuditLevel & 0xFFFF).c_str());
  out += Fmt(Text("LnchLogBurstExecution", 1).c_str(), AuditLevel(e.dwBurstLogLevel).c_str());
  out += Fmt(Text("LnchLogSummaryExe", 1).c_str(), AuditLevel(e.dwExecSummaryLevel).c_str());
  out += Fmt(Text("LnchLogDataSettings", 1).c_str(), AuditLevel(e.dwDataSettingsLevel).c_str());
  out += Fmt(Text("LnchLogMapSettings", 1).c_str(), AuditLevel(e.dwMapSettingsLevel).c_str());
  if (e.bAppendAudit) out += Text("LnchLogAuditAppend") + "\n";
  if (e.bUniqueAudit) out += Text("LnchLogAuditUnique") + "\n";
  // szAuditPath decides whether a path is shown at all; the display text, when the watch has one,
  // only replaces the wording.
  if (!e.bAuditInMapDir && e.szAuditPath[0] != '\0')
    out += Text("LnchLogAuditIn") + (t && t->pszAuditDisplay ? t->pszAuditDisplay : e.szAuditPath);
  return out;
}

// The display text of card `index` (inputs first) when the watch has one.
const char* Display(const TIMETORUN* t, uint32_t index) {
  // Null means no display text, and the callers then fall back to the card's szName. The bound is
  // the card count in the watch's own ttr entry, not the counts in the trigger.
  if (!t || !t->pCardDisplay || index >= t->wCards) return nullptr;
  return t->pCardDisplay[index].pszCommand;
}

}  // namespace

extern "C" {

// Writes the block of one watch and returns 1, or returns 0 with nothing written when the
// configuration section is off or pet is null. The longer values are composed in local strings
// first, so the log mutex is held mainly for filling and writing the buffer. The heading comes out
// with index 0 only, so that watch has to be reported first, and LLogConfigEnd closes the section
// after the last one.
uint32_t LLogCfg(EVENT_TRIGGER* pet, char* pszSystemFileName, char* pszSystemName, uint32_t dwWatchIndex) {
  if (!(wLLogType & LLOG_CONFIG) || !pet) return 0;
  const EXEOPTS& e = pet->exeOpts;
  const TIME_TRIGGER& tt = pet->timeTrigger;
  // An index past the end of ttr still gets a block; it just has no display texts.
  const TIMETORUN* t = dwWatchIndex < MAX_WATCHES ? &ttr[dwWatchIndex] : nullptr;

  const std::string delay = pet->dwStartDelay ? Fmt("%d ms.", static_cast<int>(pet->dwStartDelay)) : sznone;
  const char* unitKey = pet->wTimeoutUnit == 0   ? "LnchLogHrs"
                        : pet->wTimeoutUnit == 1 ? "LnchLogMinutes"
                                                 : "LnchLogSeconds";
  const std::string expiry =
      pet->wTimeoutCount ? Fmt("%d %s", static_cast<int>(pet->wTimeoutCount), Text(unitKey).c_str()) : sznone;
  const std::string retries = Retries(pet->nRetryCount, pet->nRetryInterval);
  const std::string paging = Fmt("%d X %dK", static_cast<int>(e.wPageCount), static_cast<int>(e.wPageSizeKB));
  const std::string trace = e.bTraceOn ? Listed({{e.bTraceInputs, "LnchLogTraceInput"},
                                                 {e.bTraceOutputs, "LnchLogTraceOutput"},
                                                 {e.bTraceSummary, "LnchLogTraceSummary"}})
                                       : std::string(sznone);
  const std::string validation = e.bValidationApplies ? Listed({{e.dwIgnoreRestrictions, "LnchLogIgnoreRest"},
                                                                {e.bIgnorePresentation, "LnchLogIgnorePres"},
                                                                {e.bIgnoreSize, "LnchLogIgnoreSize"}})
                                                      : std::string(sznone);
  const std::string stopOnFirst = YesNo(e.bValidateFirstError);

  const bool onlyOnce = (tt.dwOptions & TIME_ONLY_ONCE) != 0;
  // Stays true when the trigger has a schedule, whether once or repeating. It later decides
  // whether the start and omitted-times lines appear.
  bool timeDetails = true;
  std::string timeText;
  if (onlyOnce) {
    timeText = Text("LnchLogTimeOnce");
  } else if (tt.wIntervalCount != 0) {
    // The unit codes are not in order of size: 4 is seconds, 1 minutes, 2 hours, and the rest show
    // as days.
    const char* key = tt.wIntervalUnit == 4   ? "LnchLogTimeSeconds"
                      : tt.wIntervalUnit == 1 ? "LnchLogTimeMinutes"
                      : tt.wIntervalUnit == 2 ? "LnchLogTimeHours"
                                              : "LnchLogTimeDays";
    timeText = Text("LnchLogTimeEvery") + Fmt("%d %s", static_cast<int>(tt.wIntervalCount), Text(key).c_str());
    if (tt.bSkipIfBusy) timeText += Text("LnchLogTimeSkip");
    bool triggerInput = false;
    // One triggering input is enough to add the text for a watch that has both time and input
    // triggers.
    for (uint16_t i = 0; pet->pInputs && i < pet->wInputs; ++i) triggerInput |= pet->pInputs[i].bTrigger != 0;
    if (triggerInput) timeText += Text("LnchLogTimeAll");
  } else {
    timeText = sznone;
    timeDetails = false;
  }
  std::string start, onThe, omitted;
  if (timeDetails) {
    start = Fmt(Text("LnchLogTimeAfter").c_str(), static_cast<int>(tt.wStartHours), static_cast<int>(tt.wStartMinutes),
                static_cast<int>(tt.wStartSeconds));
    if (!onlyOnce) {
      const std::string on = Text("LnchLogTimeOnThe");
      // The longer the unit, the more of the clock time is needed to fix the moment: unit 3 shows
      // hour, minute and second, unit 2 minute and second, unit 1 the second alone. Unit 2 with
      // minute 5 and second 30 ends in "05:30". Seconds leave onThe empty.
      if (tt.wIntervalUnit == 3)
        onThe = Fmt(" %s %02d:%02d:%02d", on.c_str(), tt.wOnTheHour, tt.wOnTheMinute, tt.wOnTheSecond);
      else if (tt.wIntervalUnit == 2)
        onThe = Fmt(" %s %02d:%02d", on.c_str(), tt.wOnTheMinute, tt.wOnTheSecond);
      else if (tt.wIntervalUnit == 1)
        onThe = Fmt(" %s %02d", on.c_str(), tt.wOnTheSecond);
    }
    omitted = Omitted(tt);
  }

  // The report buffer is shared, so the lock must cover everything from Reset to LLogWrite;
  // otherwise another section could empty the buffer or mix its text into this one.
  pthread_mutex_lock(&gmtLauncherLog);
  Reset();
  if (dwWatchIndex == 0) {
    Append(Text("LnchLogConfiguration", 2));
    AppendKey("LnchLogCfgTime", 2, LocalTime().c_str());
  }
  Append(szLLogCfgSep);
  Append("\n\n");
  // Watches are numbered from 1 in the report, while dwWatchIndex counts from 0.
  AppendKey("LnchLogWatch", 1, static_cast<int>(dwWatchIndex + 1));
  AppendKey("LnchLogVSLFile", 1, pszSystemFileName ? pszSystemFileName : "");
  AppendKey("LnchLogSystem", 1, pszSystemName ? pszSystemName : "");
  AppendKey("LnchLogComponent", 1, pet->szComponent);
  AppendKey("LnchLogMapName", 2, pet->szMapPath);
  AppendKey("LnchLogPriority", 1, Priority(pet->wPriority).c_str());
  AppendKey("LnchLogMapDelay", 1, delay.c_str());
  AppendKey("LnchLogPendingExp", 1, expiry.c_str());
  AppendKey("LnchLogMapRetries", 2, retries.c_str());
  AppendKey("LnchLogPaging", 2, paging.c_str());
  AppendKey("LnchLogTrace", 2, trace.c_str());
  AppendKey("LnchLogValidation", 1, validation.c_str());
  AppendKey("LnchLogStopOnFirst", 2, stopOnFirst.c_str());
  AppendKey("LnchLogWorkArea", 2, WorkArea(e).c_str());
  AppendKey("LnchLogMaxInst", 2, static_cast<int>(pet->wMaxRuns));
  AppendKey("LnchLogInitHigh", 1, static_cast<int>(pet->dwPendingHigh));
  AppendKey("LnchLogInitLow", 2, static_cast<int>(pet->dwPendingLow));
  // The last time line carries two newlines, so a blank line follows the group in either branch; a
  // line added at the end has to take that over.
  if (timeDetails) {
    AppendKey("LnchLogTimeTrigger", 1, timeText.c_str());
    AppendKey("LnchLogTimeTriggerStart", 1, start.c_str(), onThe.c_str());
    AppendKey("LnchLogTimeTriggerOmit", 2, omitted.c_str());
  } else {
    AppendKey("LnchLogTimeTrigger", 2, timeText.c_str());
  }
  char type[48];
  for (uint16_t i = 0; pet->pInputs && i < pet->wInputs; ++i) {
    const MAPINPUTCARDS& c = pet->pInputs[i];
    // A triggering input gets a different label, but both kinds share one numbering from 1.
    const std::string label = Fmt(Text(c.bTrigger ? "LnchLogInInputTrig" : "LnchLogInInput").c_str(), i + 1);
    LLogGetDataType(type, c.wType);
    const char* display = Display(t, i);
    // Card commands can contain passwords, so the display text and the fallback name both pass
    // through Masked before they reach the file.
    Append(Fmt("%s\t%s: %s%s", label.c_str(), type, Masked(display ? display : c.szName).c_str(), "\n"));
    AppendKey("LnchLogRollback", 0, YesNo(c.bRollback).c_str());
    AppendKey("LnchLogDelete", 0, DeleteText(c.wAction).c_str());
    AppendKey("LnchLogReuseWF", 1, YesNo(c.bKeepWork).c_str());
    AppendKey("LnchLogRetries", 2, Retries(c.nRetryCount, c.nRetryInterval).c_str());
  }
  for (uint16_t i = 0; pet->pOutputs && i < pet->wOutputs; ++i) {
    const MAPOUTPUTCARDS& c = pet->pOutputs[i];
    const std::string label = Fmt(Text("LnchLogOutOutput").c_str(), i + 1);
    LLogGetDataType(type, c.wType);
    // Display counts cards with the inputs first, so with 2 inputs the first output is card 2,
    // although its label says 1.
    const char* display = Display(t, static_cast<uint32_t>(pet->wInputs) + i);
    Append(Fmt("%s\t%s: %s%s", label.c_str(), type, Masked(display ? display : c.szName).c_str(), "\n"));
    AppendKey("LnchLogRollback", 0, YesNo(c.bRollback).c_str());
    AppendKey("LnchLogDelete", 0, DeleteText(c.wAction).c_str());
    AppendKey("LnchLogAppend", 1, YesNo(c.bAppend).c_str());
    AppendKey("LnchLogRetries", 2, Retries(c.nRetryCount, c.nRetryInterval).c_str());
  }
  AppendKey("LnchLogAuditFile", 2, AuditText(e, t).c_str());
  LLogWrite();
  pthread_mutex_unlock(&gmtLauncherLog);
  return 1;
}

// Takes the lock and empties the buffer for itself, since other sections may have been written
// after the last LLogCfg call. It returns 0 and writes nothing when the configuration section is
// off.
uint32_t LLogConfigEnd(void) {
  if (!(wLLogType & LLOG_CONFIG)) return 0;
  pthread_mutex_lock(&gmtLauncherLog);
  Reset();
  AppendSeparator();
  LLogWrite();
  pthread_mutex_unlock(&gmtLauncherLog);
  return 1;
}

}  // extern "C"

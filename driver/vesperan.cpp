// The console runner front end: status callbacks of map runs, the console
// interrupt flag, the card listing of option -L, the edit mode of option -E,
// the help texts of option -? and the console teardown.
#include "vesperan.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ini.h"
#include "launchsvc.h"
#include "parsearg.h"
#include "success.h"
#include "vespio.h"
#include "vespioex.h"
#include "vespshm.h"
#include "vesputil.h"

extern "C" {

// Stays set once CCHandler has stored 1; the code here polls it through Aborted() and does not
// clear it.
volatile sig_atomic_t bVespCCAbort = 0;
// Set when MapStatusProc answers an interrupt with 0. While it is set, later calls without an
// interrupt return 1 before they touch the counters or print.
int bDone = 0;
uint32_t dwObjectsFound = 0;
uint32_t dwObjectsBuilt = 0;
// Status calls left before MapStatusProc next tunes the record's dwInterval; 0 means that the next
// call which prints does it.
int nUpdateInterval = 0;
time_t tmIntervalLast = 0;
time_t tmStart = 0;
uint32_t dwstartms = 0;
// Copy of the last status record that was printed. Adapter calls also hand its address to the
// callee as the block's pStatus.
EngineStatusRecord ms = {};

// Each row is {first key number, number of lines} for DoHelp, and its position is the section
// number that HelpRowOf returns, so rows can't be reordered alone. Row 1 covers keys 38 to 56, and
// row 2 starts at 57.
const VespHelpRow vesphelp[HELP_SECTIONS] = {
    {0, 38},    // usage and list of options
    {38, 19},   // audit log (-A)
    {57, 7},    // batch mode
    {64, 27},   // editing sources and targets (-E)
    {91, 13},   // ignoring validation (-G)
    {104, 60},  // overriding inputs (-I)
    {164, 7},   // listing cards (-L)
    {171, 57},  // overriding outputs (-O)
    {228, 13},  // paging (-P)
    {241, 7},   // progress display rate (-R)
    {0, 0},     // not used
    {254, 18},  // trace (-T)
    {272, 12},  // work files (-W)
    {284, 10},  // validation (-V)
    {294, 12},  // command files ("@")
    {306, 14},  // retry (-Y)
};

}  // extern "C"

namespace {

const char kTag[] = "vesperan";

// The conversions of a printf format in order, e.g. "%-6s x %3u" gives
// "%s%u"; a "%" that starts no conversion gives "?".
std::string Conversions(const char* format) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    // "%%" prints a percent sign and takes no argument, so it adds nothing to the result.
    if (*p == '%') continue;
    while (*p && strchr("-+ #0", *p)) ++p;
    while (*p && (isdigit(static_cast<unsigned char>(*p)) || *p == '*')) ++p;
    if (*p == '.') {
      ++p;
      while (*p && (isdigit(static_cast<unsigned char>(*p)) || *p == '*')) ++p;
    }
    std::string length;
    // Two-letter lengths come first: if "l" were tried before "ll", "%lld" would leave an "l"
    // where the conversion letter belongs and give "?". The length is kept in the result because
    // "%ld" and "%d" read arguments of different size.
    for (const char* l : {"hh", "ll", "h", "l", "L", "z", "j", "t"}) {
      size_t n = strlen(l);
      if (strncmp(p, l, n) == 0) {
        length = l;
        p += n;
        break;
      }
    }
    // The test of *p is needed because strchr also finds the terminating NUL.
    if (*p && strchr("diouxXeEfFgGaAcspn", *p)) {
      out += "%" + length + *p;
    } else {
      out += "?";
      // A format ending inside a conversion leaves p on the NUL; the loop's ++p would then step
      // past the end of the string.
      if (!*p) break;
    }
  }
  return out;
}

// The text of a resource key used as a format: the bundle's text when its
// conversions are exactly `expected` (so that a text can never make the
// formatting read arguments that were not passed), else the built-in form.
std::string FormatKey(const char* key, const char* expected, const char* builtIn, ...) {
  char format[512];
  GetStringFromResource(0, key, format, sizeof format);
  // The order counts too: "%s%u" does not match "%u%s". An empty text has no conversions, so it
  // gives way to the built-in form whenever arguments are expected.
  const char* use = Conversions(format) == expected ? format : builtIn;
  char out[4096];
  va_list args;
  va_start(args, builtIn);
  vsnprintf(out, sizeof out, use, args);
  va_end(args);
  return out;
}

std::string KeyText(const char* key, const char* builtIn) {
  char text[512];
  GetStringFromResource(0, key, text, sizeof text);
  return text[0] ? text : builtIn;
}

bool Aborted() { return __atomic_load_n(&bVespCCAbort, __ATOMIC_ACQUIRE) != 0; }

// The help row a letter of "-?" selects, or -1.
int HelpRowOf(char c) {
  // The cast keeps a negative char out of toupper, for which it would be undefined. Both letter
  // cases select the same row.
  switch (toupper(static_cast<unsigned char>(c))) {
    case 'A': return 1;
    case 'E': return 3;
    case 'G': return 4;
    case 'I': return 5;
    case 'L': return 6;
    case 'O': return 7;
    case 'P': return 8;
    case 'R': return 9;
    case 'T': return 11;
    case 'W': return 12;
    case 'V': return 13;
    case '@': return 14;
    case 'Y': return 15;
    // Rows 0, 2 and 10 have no letter, so the usage and batch mode sections are reached only by
    // calling DoHelp with their number.
    default: return -1;
  }
}

}  // namespace

extern "C" int SetVespMapStatus(void*, char*, EngineStatusRecord*) {
  return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) ? 0 : 1;
}

// Returns 0 to ask for a stop and 1 to go on. The launcher's stop flag is tested before anything
// else, and the interrupt before any output.
extern "C" int MapStatusProc(void*, char* pszText, EngineStatusRecord* record) {
  if (__atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE)) return 0;
  if (!record) return Aborted() ? 0 : 1;
  if (Aborted()) {
    __atomic_store_n(&bDone, 1, __ATOMIC_RELAXED);
    return 0;
  }
  if (__atomic_load_n(&bDone, __ATOMIC_RELAXED)) return 1;

  // The totals are stored before the interval test, so they stay current even when the progress
  // display is off.
  __atomic_store_n(&dwObjectsFound, record->dwObjectsFound, __ATOMIC_RELAXED);
  __atomic_store_n(&dwObjectsBuilt, record->dwObjectsBuilt, __ATOMIC_RELAXED);

  const int interval = __atomic_load_n(&nInterval, __ATOMIC_RELAXED);
  if (interval == 0) return 1;

  // Progress line.
  const time_t now = time(nullptr);
  long elapsed = static_cast<long>(now - tmStart);
  // The wall clock may be set back during a run; the elapsed time then shows as zero instead of
  // negative.
  if (elapsed < 0) elapsed = 0;
  // 3725 seconds give 1, 2 and 5, shown as 1:02:05; 125 seconds have no hours and take the shorter
  // form, 2:05.
  const int hours = static_cast<int>(elapsed / 3600);
  const int minutes = static_cast<int>((elapsed / 60) % 60);
  const int seconds = static_cast<int>(elapsed % 60);
  const char* text = pszText ? pszText : "";
  std::string line;
  if (hours > 0)
    line = FormatKey("StatusInOutHour", "%u%u%u%u%d%d%d%s",
                     "Input: %u of %u  Output: %u of %u  Elapsed: %d:%02d:%02d %s", record->dwInputCount,
                     record->dwObjectsFound, record->dwOutputCount, record->dwObjectsBuilt, hours, minutes,
                     seconds, text);
  else
    line = FormatKey("StatusInOutMin", "%u%u%u%u%d%d%s", "Input: %u of %u  Output: %u of %u  Elapsed: %d:%02d %s",
                     record->dwInputCount, record->dwObjectsFound, record->dwOutputCount, record->dwObjectsBuilt,
                     minutes, seconds, text);
  // Without a status text the line stays open, so the flush below is what brings it to the screen.
  if (text[0]) line += "\n";
  vesp_printf(line.c_str());
  fflush(stdout);

  // Call-interval adjustment.
  if (nUpdateInterval == 0) {
    // Two adjustments within the same second double the call interval, a gap of two seconds or
    // more halves it, and a gap of one leaves it. The limits are tested before the change, so a
    // value at the upper limit is still doubled once.
    if (now == tmIntervalLast && record->dwInterval <= STATUS_INTERVAL_DOUBLE_MAX)
      record->dwInterval *= 2;
    else if (now - tmIntervalLast > 1 && record->dwInterval > STATUS_INTERVAL_HALVE_MIN)
      record->dwInterval /= 2;
    // With an interval of 3, the three following calls count down and the fourth adjusts again.
    nUpdateInterval = interval;
    tmIntervalLast = now;
  } else {
    --nUpdateInterval;
  }

  // Copied last, so that ms carries the adjusted dwInterval. The interrupt is tested again because
  // it may have come during the printing.
  ms = *record;
  return Aborted() ? 0 : 1;
}

extern "C" void InitPortStuff(void) { nScreenLines = 25; }

// Runs as a signal handler, so it does no more than an atomic store; the stop itself happens when
// MapStatusProc next polls the flag.
extern "C" void CCHandler(int) { __atomic_store_n(&bVespCCAbort, 1, __ATOMIC_RELEASE); }

extern "C" int EditCards(MAPSTORUN*) { return 1; }

extern "C" int ListCardInfo(MAPSTORUN* map) {
  EngineIoVector* vector = InitVespIO();
  if (!vector) {
    fnDoDebug(kTag, __LINE__, 0, "Error - ListCardInfo(); Unable To Get Memory For 'pmio'", nullptr,
              VESP_DEBUG_INFO);
    return 0;
  }
  EngineIoContext* context = IoContextOf(vector);
  // The run list is only lent to the context for GetCardInfo and is taken back before the vector
  // is freed.
  context->pRunList = map->pRunList;
  uint16_t count = 0;
  uint16_t error = 0;
  CARDINFO* cards = GetCardInfo(map->szMapPath, &count, vector, nullptr, &error);
  // The map owns its card array, so the former one is released before the new one takes its place.
  free(map->opts.pCardInfo);
  map->opts.pCardInfo = cards;
  map->opts.dwCardCount = cards ? count : 0;
  context->pRunList = nullptr;
  FreeVespIO(&vector);

  if (!cards) {
    fnDoDebug(kTag, __LINE__, 0, "Unable To Get Card Info; map name: ", map->szMapPath, VESP_DEBUG_INFO);
    char message[MESSAGE_BUFFER_SIZE];
    GetMessage(108, message, sizeof message);
    std::string line = std::string(message) + "\n";
    vesp_printf(line.c_str());
    return 0;
  }

  // Output cards are numbered on after the inputs, so this count is needed to list them from 1.
  uint32_t inputs = 0;
  for (uint16_t i = 0; i < count; ++i)
    if (cards[i].bFlags & CARD_FLAG_INPUT) ++inputs;

  vesp_printf(FormatKey("ListCardInformation", "%s", "\nCard information of map %s\n", map->szMapPath).c_str());
  vesp_printf(FormatKey("ListColumn", "%s%s", "%s                       Card name            T Source/Target%s", "\n",
                        "\n")
                  .c_str());
  vesp_printf(FormatKey("ListTHeader", "%s", "              ----                 - -------------%s", "\n").c_str());
  char rule[64];
  snprintf(rule, sizeof rule, "              ----                 - ----%s", "\n");
  vesp_printf(rule);

  const std::string inputWord = KeyText("ListInput", "Input");
  const std::string outputWord = KeyText("ListOutput", "Output");
  for (uint16_t i = 0; i < count; ++i) {
    const CARDINFO& card = cards[i];
    const bool input = (card.bFlags & CARD_FLAG_INPUT) != 0;
    // With two inputs, the output card whose wCardNumber is 3 is listed as number 1.
    const int number = input ? card.wCardNumber : static_cast<int>(card.wCardNumber) - static_cast<int>(inputs);
    const char kind = card.wAdapterType == ADAPTER_DATABASE ? 'D'
                      : card.wAdapterType == ADAPTER_APPLICATION ? 'A'
                                                                  : 'F';
    // A field filled to its full width may have no terminator, so a local copy is cut by force, at
    // the cost of its last character.
    char name[sizeof card.szCardName];
    memcpy(name, card.szCardName, sizeof name);
    name[sizeof name - 1] = '\0';
    char command[sizeof card.szCommand];
    memcpy(command, card.szCommand, sizeof command);
    command[sizeof command - 1] = '\0';
    std::string line(sizeof command + 128, '\0');
    int n = snprintf(line.data(), line.size(), "%6s # %3d  %-20s %c %s%s", (input ? inputWord : outputWord).c_str(),
                     number, name, kind, command, "\n");
    if (n > 0) {
      // snprintf returns the length it needed, not what it wrote; a cut line is therefore resized
      // to the buffer less its NUL.
      line.resize(static_cast<size_t>(n) < line.size() ? static_cast<size_t>(n) : line.size() - 1);
      vesp_printf(line.c_str());
    }
  }
  vesp_printf("\n");
  // The array serves this listing only; pointer and count are reset together so that no later code
  // finds freed cards.
  free(map->opts.pCardInfo);
  map->opts.pCardInfo = nullptr;
  map->opts.dwCardCount = 0;
  return 1;
}

extern "C" void DoHelp(int section) {
  if (section < 0 || section >= HELP_SECTIONS) return;
  const VespHelpRow& row = vesphelp[section];
  for (int32_t i = 0; i < row.lines; ++i) {
    char key[32];
    snprintf(key, sizeof key, "QWBHelp%d", static_cast<int>(row.first + i));
    // One byte more than the size passed below, which leaves room for the line end added after a
    // text of full length.
    char text[HELP_LINE_CHARS + 2];
    GetStringFromResource(0, key, text, HELP_LINE_CHARS + 1);
    size_t n = strlen(text);
    text[n] = '\n';
    text[n + 1] = '\0';
    vesp_printf(text);
  }
}

// Only the first character after an optional backslash counts: "\e" prints section 3. Returns 0
// when nothing was printed.
extern "C" int DoExtendedHelpUsage(const char* text) {
  if (!text) return 0;
  if (*text == '\\') ++text;
  if (!*text) return 0;
  int row = HelpRowOf(*text);
  if (row < 0) return 0;
  DoHelp(row);
  return 1;
}

extern "C" void mainExit(int code) {
  fnCloseAbortLog();
  if (gnVespDoFileLocks) {
    int status = closeShm(1);
    if (status != 0) {
      fnDoDebug(kTag, __LINE__, 0, "Error - mainExit(); Unable To Close Shared Memory, Exiting.", nullptr,
                VESP_DEBUG_INFO);
      // A failed close becomes the exit code only if the caller reported success; an earlier error
      // is kept.
      if (code == 0) code = status;
    }
  }
  if (ghProf != nullptr) {
    myClosePrivateProfile(ghProf);
    ghProf = nullptr;
  }
  // Closed only now because the shared memory step above may still write a debug message.
  fnCloseDebug(&ghVespDebugInfo);
  fnCloseShmFile(&ghVespShm);
  fnCloseShmFile(&ghVespPid);
  // The locks go after the debug and shared memory files are closed; nothing that takes one of
  // them may run from here on.
  DeleteCriticalSection(&gmtTmpName);
  DeleteCriticalSection(&gmtDebug);
  DeleteCriticalSection(&gmtShm);
  DeleteCriticalSection(&gmtThreadData);
  DeleteCriticalSection(&gmtThreadIO);
  DeleteCriticalSection(nullptr);
  if (gnVespDoDebug) deleteProcCriticalSection(gpnDebugSemID);
  if (gnVespDoFileLocks) deleteProcCriticalSection(gpnShmSemID);
  gpnTsd = nullptr;
  close_kovaICU();
  exit(code);
}

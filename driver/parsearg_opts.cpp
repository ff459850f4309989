// The options of the map command line that change a map's run settings:
// -? -A -D -F -G -L -P -R -T -U -V -W -Y -Z.

#include <cstdio>
#include <cstring>

#include "cardinfo.h"
#include "maprun.h"
#include "parsearg.h"
#include "parsearg_int.h"
#include "vesperan.h"

namespace parsearg {

namespace {

// "=" and a directory (-A, -T, -W): p is on the "=". False when the text
// does not fit (the caller rejects the option).
bool ReadDirectory(const char*& p, char* out, size_t cap, bool& quoted) {
  ++p;
  const TextRead r = ReadText(p, out, cap);
  quoted = r.quoted;
  return r.length <= kDirMax && r.length < cap;
}

// The echo tail of a stored directory: "=", the quote, the text, the quote.
bool EchoDirectory(State& s, const char* dir, bool quoted) {
  const char* q = quoted ? "'" : "";
  return Echo(s, "=") && Echo(s, q) && Echo(s, dir) && Echo(s, q);
}

// A small text collected while an option is read.
struct Piece {
  char text[64] = "";
  size_t length = 0;
  void add(char c) {
    if (length + 1 < sizeof(text)) {
      text[length++] = c;
      text[length] = '\0';
    }
  }
  void set(char c) {
    length = 0;
    add(c);
  }
};

}  // namespace

void OptionHelp(State& s) {
  if (s.interactive && DoExtendedHelpUsage(s.p) == 0) ShowGeneralHelp(s);
  Fail(s, 0);  // help asked for: nothing runs, and nothing failed
}

void OptionAudit(State& s, char letter) {
  MAPSTORUN* m = s.map;
  EXEOPTS& e = m->exeOpts;
  m->nExecSummaryLevel = 0;
  m->dwDataAuditLevel = 0;
  m->nBurstLogLevel = 0;
  m->nMapSettingsLevel = 0;
  m->nDataSettingsLevel = 0;
  m->bUniqueAudit = 0;
  m->bAuditInMemory = 0;
  m->bSizedMemAudit = 0;
  m->bAppendAudit = 0;
  e.bAuditOn = 0;
  e.dwDataAuditLevel = 0;
  m->opts.bSizeAudit = 0;

  // Echo parts in their echo order: E D U M S P C B.
  static const char kOrder[] = "EDUMSPCB";
  Piece parts[8];
  auto part = [&](char upper) -> Piece& { return parts[strchr(kOrder, upper) - kOrder]; };
  auto level = [&](char upper) -> uint32_t* {
    switch (upper) {
      case 'D': return &m->dwDataAuditLevel;
      case 'E': return &m->nExecSummaryLevel;
      case 'P': return &m->nMapSettingsLevel;
      case 'C': return &m->nDataSettingsLevel;
      default: return &m->nBurstLogLevel;
    }
  };

  char prev = 0;      // the letter read last (upper case)
  char prevPrev = 0;  // the one before it
  for (;;) {
    const char typed = *s.p;
    const char c = Upper(typed);
    if (c == 'D' || c == 'E' || c == 'P' || c == 'C' || c == 'B') {
      *level(c) = 1;
      if (c == 'D') {  // a repeated D starts its part afresh, size validation included
        e.dwDataAuditLevel = 0;
        m->opts.bSizeAudit = 0;
      }
      e.bAuditOn = 1;
      part(c).set(typed);
    } else if (c == 'U' || c == 'M' || c == 'S') {
      (c == 'U' ? m->bUniqueAudit : c == 'M' ? m->bAuditInMemory : m->bSizedMemAudit) = 1;
      part(c).set(typed);
    } else if (c == 'R' || c == 'W') {
      if (prev == 0 || strchr("DEPCB", prev) == nullptr) {
        Fail(s, kBadA);  // R and W belong right after a section letter
        return;
      }
      uint32_t* target = level(prev);
      *target = (*target & AUDIT_SIZE_VALIDATION) | (c == 'R' ? 2u : 3u);
      part(prev).add(typed);
    } else if (c == '1' || c == '2') {
      if (!(prev == 'D' || ((prev == 'R' || prev == 'W') && prevPrev == 'D'))) {
        Fail(s, kBadA);  // the size digit belongs to D
        return;
      }
      if (c == '2') {
        m->dwDataAuditLevel |= AUDIT_SIZE_VALIDATION;
        e.dwDataAuditLevel |= AUDIT_SIZE_VALIDATION;
        m->opts.bSizeAudit = 1;
      }
      part('D').add(typed);
    } else {
      break;
    }
    prevPrev = prev;
    prev = c;
    ++s.p;
  }

  if (*s.p == '+') {
    m->bAppendAudit = 1;
    ++s.p;
  }
  char dir[kDirMax + 1] = "";
  bool quoted = false;
  bool stored = false;
  if (*s.p == '=') {
    if (!ReadDirectory(s.p, dir, sizeof(dir), quoted)) {
      Fail(s, kBadA);
      return;
    }
    const size_t length = strlen(dir);
    if (length > 1 && dir[length - 1] == '/') dir[length - 1] = '\0';
    if (dir[0] != '\0') {
      strcpy(m->szAuditFile, dir);
      stored = true;
    }
  }
  if (!AtOptionEnd(*s.p) || (m->bSizedMemAudit && !m->bAuditInMemory)) {
    Fail(s, kBadA);
    return;
  }

  if (!EchoF(s, " -%c", letter)) return;
  for (const Piece& piece : parts) {
    if (piece.length > 0 && !Echo(s, piece.text)) return;
  }
  if (m->bAppendAudit && !Echo(s, "+")) return;
  if (stored) EchoDirectory(s, dir, quoted);
}

void OptionCentury(State& s, char letter) {
  uint64_t year = 0;
  if (IsDigit(*s.p)) {
    ReadDigits(s.p, 4, year);  // whatever follows the digits begins the next token
  } else if (!AtOptionEnd(*s.p)) {
    Fail(s, kBadD);
    return;
  }
  if (year != 0 && (year < 1000 || year > 9999)) {
    Fail(s, kBadD);
    return;
  }
  s.map->opts.wCentury = static_cast<uint16_t>(year);
  EchoF(s, " -%c%d", letter, static_cast<int>(year));
}

void OptionWarnings(State& s, char letter) {
  const bool fatal = Upper(letter) == 'F';
  const uint16_t status = fatal ? kBadF : kBadZ;
  const uint32_t own = fatal ? 0xffu : 0xff0000u;
  MAPSTORUN* m = s.map;
  m->dwWarningMask = 0;  // the last -F or -Z of a map alone decides its mask
  m->exeOpts.dwWarnings = 0;

  char echo[51];
  size_t echoLength = 0;
  auto add = [&](const char* from, size_t n) {
    if (echoLength + n > 50) return false;
    memcpy(echo + echoLength, from, n);
    echoLength += n;
    echo[echoLength] = '\0';
    return true;
  };
  echo[0] = '\0';

  uint32_t mask = 0;
  const bool negate = *s.p == '!';
  if (negate) {
    mask = own;
    add(s.p, 1);
    ++s.p;
  }
  bool any = false;
  while (IsDigit(*s.p)) {
    const char* start = s.p;
    uint64_t code = 0;
    ReadDigits(s.p, 3, code);
    const int b = WarningNumber(static_cast<uint32_t>(code));
    if (b < 0 || !add(start, static_cast<size_t>(s.p - start))) {
      Fail(s, status);
      return;
    }
    const uint32_t bit = fatal ? WarningFatalBit(b) : WarningIgnoredBit(b);
    mask = negate ? (mask & ~bit) : (mask | bit);
    any = true;
    if (*s.p == ':') {
      if (!add(s.p, 1)) {
        Fail(s, status);
        return;
      }
      ++s.p;
    }
  }
  if (!AtOptionEnd(*s.p)) {
    Fail(s, status);
    return;
  }
  if (!any && !negate) mask = own;
  m->dwWarningMask = mask;
  EchoF(s, " -%c%s", letter, echo);
}

void OptionValidationIgnore(State& s, char letter) {
  MAPSTORUN* m = s.map;
  m->exeOpts.bValidationApplies = 1;
  m->opts.bValidationIgnore = 0;
  static const char kLetters[] = "RSPT";
  static const uint8_t kBits[] = {1, 2, 4, 8};
  char typed[4] = {0, 0, 0, 0};
  while (!AtOptionEnd(*s.p)) {
    const char* hit = strchr(kLetters, Upper(*s.p));
    if (hit == nullptr || *hit == '\0') {
      Fail(s, kBadG);
      return;
    }
    const size_t i = static_cast<size_t>(hit - kLetters);
    m->opts.bValidationIgnore |= kBits[i];
    typed[i] = *s.p++;
  }
  if (!EchoF(s, " -%c", letter)) return;
  for (char c : typed) {
    const char piece[2] = {c, '\0'};
    if (c != 0 && !Echo(s, piece)) return;
  }
}

void OptionList(State& s, char letter) {
  while (!AtOptionEnd(*s.p)) ++s.p;  // what follows the letter is ignored
  __atomic_store_n(&bListCardInfo, 1, __ATOMIC_RELAXED);
  EchoF(s, " -%c", letter);
}

void OptionPaging(State& s, char letter) {
  MAPSTORUN* m = s.map;
  m->bPagingGiven = 1;
  m->opts.dwPageSize = 65536;
  m->opts.wPageCount = 8;
  if (!IsDigit(*s.p)) {
    Fail(s, kBadP);
    return;
  }
  uint64_t kilobytes = 0;
  ReadDigits(s.p, 4, kilobytes);
  if (kilobytes >= 2 && kilobytes <= 1024) m->opts.dwPageSize = static_cast<uint32_t>(kilobytes & ~1ull) * 1024;
  uint64_t count = 0;
  if (*s.p != ':') {
    Fail(s, kBadP);
    return;
  }
  ++s.p;
  // The count is 16 bits: a larger one is refused rather than wrapped.
  if (ReadDigits(s.p, 5, count) == 0 || count == 0 || count > UINT16_MAX || !AtOptionEnd(*s.p)) {
    Fail(s, kBadP);
    return;
  }
  m->opts.wPageCount = static_cast<uint16_t>(count);
  EchoF(s, " -%c%ld:%d", letter, static_cast<long>(m->opts.dwPageSize / 1024), static_cast<int>(count));
}

void OptionRate(State& s, char letter) {
  uint64_t rate = 0;
  const int digits = ReadDigits(s.p, 2, rate);
  if (!AtOptionEnd(*s.p)) {
    Fail(s, kBadR);
    return;
  }
  const int interval = digits > 0 ? static_cast<int>(rate) : 2;
  __atomic_store_n(&nInterval, interval, __ATOMIC_RELAXED);
  if (digits > 0) __atomic_store_n(&bHasInterval, 1, __ATOMIC_RELAXED);
  EchoF(s, " -%c%d", letter, interval);
}

void OptionTrace(State& s, char letter) {
  MAPSTORUN* m = s.map;
  MapOptionBlock& o = m->opts;
  m->bTraceGiven = 1;
  o.bTraceBits = 0;
  m->szTraceFile[0] = '\0';
  o.wTraceInput = 0;

  char partI[48] = "", partO[16] = "", partS[4] = "";
  for (;;) {
    const char c = Upper(*s.p);
    if (c != 'I' && c != 'O' && c != 'S') break;
    if (c == 'I') {
      const char typedI = *s.p++;
      bool cardGiven = false;  // set when a card to trace was given
      o.bTraceBits |= 1;
      o.wTraceInput = 0;
      o.dwTraceFirst = 0;
      o.dwTraceLast = 0;
      if (IsDigit(*s.p)) {
        uint64_t first = 0, last = 0;
        ReadDigits(s.p, 9, first);
        if (*s.p == ':') {
          ++s.p;
          ReadDigits(s.p, 9, last);
        }
        o.dwTraceFirst = static_cast<uint32_t>(first);
        o.dwTraceLast = static_cast<uint32_t>(last);
      } else if (Upper(*s.p) == 'C') {
        const char typedC = *s.p++;
        uint64_t card = 0;
        ReadDigits(s.p, 2, card);
        o.wTraceInput = static_cast<uint16_t>(card);
        snprintf(partI, sizeof(partI), "%c%c%d", typedI, typedC, static_cast<int>(card));
        cardGiven = true;
      }
      if (!cardGiven) {
        if (o.dwTraceFirst != 0 || o.dwTraceLast != 0) {
          snprintf(partI, sizeof(partI), "%c%ld:%ld", typedI, static_cast<long>(o.dwTraceFirst),
                   static_cast<long>(o.dwTraceLast));
        } else {
          snprintf(partI, sizeof(partI), "%c", typedI);
        }
      }
    }
    if (Upper(*s.p) == 'O') {
      const char typedO = *s.p++;
      o.bTraceBits |= 2;
      o.wTraceOutput = 0;
      if (Upper(*s.p) == 'C') {
        const char typedC = *s.p++;
        uint64_t card = 0;
        ReadDigits(s.p, 2, card);
        o.wTraceOutput = static_cast<uint16_t>(card);
        snprintf(partO, sizeof(partO), "%c%c%d", typedO, typedC, static_cast<int>(card));
      } else {
        snprintf(partO, sizeof(partO), "%c", typedO);
      }
    }
    if (Upper(*s.p) == 'S') {
      o.bTraceBits |= 4;
      snprintf(partS, sizeof(partS), "%c", *s.p++);
    }
  }

  char dir[kDirMax + 1] = "";
  bool quoted = false;
  bool stored = false;
  if (*s.p == '=') {
    if (!ReadDirectory(s.p, dir, sizeof(dir), quoted)) {
      Fail(s, kBadT);
      return;
    }
    if (o.bTraceBits != 0 && dir[0] != '\0') {
      strcpy(m->szTraceFile, dir);
      stored = true;
    }
  }
  if (!AtOptionEnd(*s.p)) {
    Fail(s, kBadT);
    return;
  }
  if (!EchoF(s, " -%c%s%s%s", letter, partI, partO, partS)) return;
  if (stored) EchoDirectory(s, dir, quoted);
}

void OptionBurstRestart(State& s, char) {
  uint64_t setting = 0;
  ReadDigits(s.p, 2, setting);
  if (!AtOptionEnd(*s.p)) {
    Fail(s, kBadCmdLine);
    return;
  }
  s.map->exeOpts.bBurstRestart = 1;
  s.map->exeOpts.wBurstRestart = static_cast<uint16_t>(setting);
}

void OptionValidate(State& s, char letter) {
  uint64_t until = 0;
  ReadDigits(s.p, 2, until);
  s.map->exeOpts.bValidationApplies = 1;
  s.map->opts.wValidateFirstError = static_cast<uint16_t>(until == 0 ? 1 : until);
  if (!AtOptionEnd(*s.p)) return;  // takes effect; the next character begins the next token
  char number[8] = "";
  if (until != 0) snprintf(number, sizeof(number), "%d", static_cast<int>(until));
  EchoF(s, " -%c%s", letter, number);
}

void OptionWorkFiles(State& s, char letter) {
  MAPSTORUN* m = s.map;
  m->bDeleteWork = 0;
  m->bUniqueWork = 0;
  m->bWorkInMemory = 0;
  m->szWorkPrefix[0] = '\0';
  char typed[3] = {0, 0, 0};  // D, U, M as typed
  for (;;) {
    const char c = Upper(*s.p);
    if (c == 'D') {
      m->bDeleteWork = 1;
      typed[0] = *s.p;
    } else if (c == 'U') {
      m->bUniqueWork = 1;
      typed[1] = *s.p;
    } else if (c == 'M') {
      m->bWorkInMemory = 1;
      typed[2] = *s.p;
    } else {
      break;
    }
    ++s.p;
  }
  char dir[kDirMax + 1] = "";
  bool quoted = false;
  if (*s.p == '=') {
    if (!ReadDirectory(s.p, dir, sizeof(dir), quoted)) {
      Fail(s, kBadW);
      return;
    }
    strcpy(m->szWorkPrefix, dir);
  }
  if (!AtOptionEnd(*s.p)) {
    Fail(s, kBadW);
    return;
  }
  if (!EchoF(s, " -%c", letter)) return;
  for (char c : typed) {
    const char piece[2] = {c, '\0'};
    if (c != 0 && !Echo(s, piece)) return;
  }
  if (dir[0] != '\0') EchoDirectory(s, dir, quoted);
}

void OptionRetry(State& s, char letter) {
  MAPSTORUN* m = s.map;
  m->nRetryCount = 0;
  m->nRetryInterval = 0;
  m->exeOpts.bRetryOn = 1;
  uint64_t count = 0, interval = 0;
  if (ReadDigits(s.p, 6, count) == 0 || *s.p != ':') {
    Fail(s, kBadY);
    return;
  }
  ++s.p;
  if (ReadDigits(s.p, 6, interval) == 0 || !AtOptionEnd(*s.p)) {
    Fail(s, kBadY);
    return;
  }
  m->nRetryCount = static_cast<uint32_t>(count);
  m->nRetryInterval = static_cast<uint32_t>(interval);
  EchoF(s, " -%c%d:%d", letter, static_cast<int>(count), static_cast<int>(interval));
}

}  // namespace parsearg

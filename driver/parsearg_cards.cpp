// The card overrides of the map command line (-I, -O and the edit mode -E):
// override records and the echo data of echo cards.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/adpt.h"
#include "cardinfo.h"
#include "platform/enginealloc.h"
#include "maprun.h"
#include "parsearg.h"
#include "parsearg_int.h"

namespace parsearg {

namespace {

// Adapter type of the by-address kind while its record is being read.
constexpr uint16_t kByAddressType = 24;
// Adapter type of kind H.
constexpr uint16_t kKindHType = 22;
// Adapter names hold at most this many characters (unquoted after M: 18).
constexpr size_t kNameMax = 128;
constexpr size_t kNameMaxM = 18;
// Source and target texts hold at most this many characters.
constexpr size_t kTextMax = sizeof(CARDINFO::szCommand) - 1;

// The empty data of an echo card given as empty; never released.
char gEmptyEcho[1] = {0};

// A growing text for the echo of an override while it is read.
class EchoText {
 public:
  ~EchoText() { free(text_); }
  bool add(const char* piece, size_t n) {
    if (length_ + n + 1 > capacity_) {
      const size_t capacity = (length_ + n + 1) * 2;
      auto* grown = static_cast<char*>(realloc(text_, capacity));
      if (grown == nullptr) return false;
      text_ = grown;
      capacity_ = capacity;
    }
    memcpy(text_ + length_, piece, n);
    length_ += n;
    text_[length_] = '\0';
    return true;
  }
  bool add(const char* piece) { return add(piece, strlen(piece)); }
  bool add(char c) { return add(&c, 1); }
  const char* str() const { return text_ ? text_ : ""; }

 private:
  char* text_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// What one -I or -O reads before the record is finished.
struct Override {
  bool input = false;
  uint16_t bad = kBadI;  // the status of a rejection: 65 for -I, 68 for -O
  char kind = 0;         // kind letter, upper case
  bool deleteAllowed = false;
  uint16_t card = 0;
  bool sizeGiven = false;
  uint32_t echoSize = 0;
  ERRORSTATINFO settings{};
  EchoText kindEcho, subEcho;
  bool quoted = false;  // the source text or echo data was quoted
};

// Reads up to 20 digits as a pointer-sized number; false when there is none
// or it does not fit.
bool ReadAddress(const char*& p, uint64_t& value) {
  value = 0;
  int n = 0;
  while (IsDigit(*p) && n < 20) {
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(*p - '0'), &value))
      return false;
    ++p;
    ++n;
  }
  return n > 0 && !IsDigit(*p);
}

// The kind letter and the adapter name after A or M.
bool ReadKindText(State& s, Override& ov, CARDINFO* r) {
  const char typed = *s.p;
  ov.kind = Upper(typed);
  switch (ov.kind) {
    case 'A': r->wAdapterType = ADAPTER_APPLICATION; break;
    case 'F': r->wAdapterType = ADAPTER_FILE; ov.deleteAllowed = true; break;
    case 'E': r->wAdapterType = ADAPTER_ECHO; ov.deleteAllowed = true; break;
    case 'H': r->wAdapterType = kKindHType; break;
    case 'P': r->wAdapterType = kByAddressType; ov.deleteAllowed = true; break;
    case 'D': r->wAdapterType = ADAPTER_DATABASE; break;
    case 'M': ov.deleteAllowed = true; break;
    default: return false;
  }
  ++s.p;
  if (!ov.kindEcho.add(typed)) {
    Fail(s, kMemFail);
    return false;
  }
  if (ov.kind != 'A' && ov.kind != 'M') return true;

  // A name in quotes, or up to the first digit or white space.
  char name[kNameMax + 1];
  const TextRead t = ReadText(s.p, name, sizeof(name), true);
  const size_t max = t.quoted ? kNameMax : (ov.kind == 'M' ? kNameMaxM : kNameMax);
  if (t.length > max || (t.quoted && !t.closed)) return false;
  if (ov.kind == 'M' || name[0] != '\0') {
    r->wAdapterType = GetAdptFromString(name, ADPT_FIELD_SHORT_NAME);
    if (ov.kind == 'A') ov.deleteAllowed = true;  // only a named application adapter deletes
  }
  const bool ok = t.quoted ? ov.kindEcho.add('\'') && ov.kindEcho.add(name) && ov.kindEcho.add('\'')
                           : ov.kindEcho.add(name);
  if (!ok) Fail(s, kMemFail);
  return ok;
}

// The kind letter and the adapter name after A or M; false with the parse
// status set when they are refused.
bool ReadKind(State& s, Override& ov, CARDINFO* r) {
  if (!ReadKindText(s, ov, r)) {
    if (!s.stopped) Fail(s, ov.bad);
    return false;
  }
  return true;
}

// A quoted text of a sub-option (K, M): false when it is not closed or does
// not fit.
bool ReadQuoted(const char*& p, char* out, size_t cap) {
  const TextRead t = ReadText(p, out, cap);
  return t.closed && t.length < cap;
}

// One sub-option at p (not white space, not the end). False with the parse
// status set when it is refused.
bool ReadSubOption(State& s, Override& ov, CARDINFO* r) {
  MAPSTORUN* m = s.map;
  EchoText& echo = ov.subEcho;
  bool negate = false;
  if (*s.p == '!') {
    negate = true;
    ++s.p;
    if (strchr("W+BXRUK", Upper(*s.p)) == nullptr || *s.p == '\0') {
      Fail(s, ov.bad);
      return false;
    }
    if (!echo.add('!')) {
      Fail(s, kMemFail);
      return false;
    }
  }
  const char typed = *s.p++;
  const char c = Upper(typed);
  bool ok = echo.add(typed);
  uint64_t number = 0;
  const char* digits = s.p;
  switch (c) {
    case 'S':
      if (ov.input) {
        if (ov.kind != 'E' && ov.kind != 'P') {
          Fail(s, kBadI);
          return false;
        }
        if (ReadDigits(s.p, 9, number) == 0) {
          Fail(s, kBadEchoSize);
          return false;
        }
        ov.echoSize = static_cast<uint32_t>(number);
        ok = ok && echo.add(digits, static_cast<size_t>(s.p - digits));
      }
      ov.sizeGiven = true;
      break;
    case 'E': {
      static const char kValues[] = "NAFS";
      const char* hit = strchr(kValues, Upper(*s.p));
      if (*s.p == '\0' || hit == nullptr) {
        Fail(s, ov.bad);
        return false;
      }
      r->bSetting = static_cast<uint8_t>(hit - kValues);
      r->wOverrideMask |= OVR_SETTING;
      ok = ok && echo.add(*s.p++);
      break;
    }
    case 'P': {
      const char v = Upper(*s.p);
      if (v != 'M' && v != 'B' && v != 'C') {
        Fail(s, ov.bad);
        return false;
      }
      r->wScope = v == 'M' ? SCOPE_MAP : v == 'B' ? SCOPE_BURST : SCOPE_CARD;
      r->wOverrideMask |= OVR_SCOPE;
      ok = ok && echo.add(*s.p++);
      break;
    }
    case 'A': {
      const char v = Upper(*s.p);
      if (v != 'I' && v != 'F') {
        Fail(s, ov.bad);
        return false;
      }
      r->bWarningsAllowed = v == 'F' ? 1 : 0;
      r->wOverrideMask |= OVR_WARNINGS;
      ok = ok && echo.add(*s.p++);
      break;
    }
    case 'U':
      r->bNoBurst = negate ? 1 : 0;
      r->wOverrideMask |= OVR_BURST;
      break;
    case 'F':
      if (!ov.input) {
        Fail(s, kBadO);
        return false;
      }
      ReadDigits(s.p, 9, number);
      r->dwFetchUnit = static_cast<uint32_t>(number);
      r->wOverrideMask |= OVR_FETCH;
      ok = ok && echo.add(digits, static_cast<size_t>(s.p - digits));
      break;
    case 'K': {  // a "!" before K has no effect
      r->bBackup = 1;
      r->bBackupAlways = 1;
      r->bBackupInMapDir = 0;
      r->bBackupAppend = 0;
      r->bUniqueBackup = 0;
      r->wBackupPathKind = 0;
      r->szBackupPath[0] = '\0';
      while (*s.p == '1' || *s.p == '+' || Upper(*s.p) == 'U') {
        if (*s.p == '1') r->bBackupAlways = 0;
        else if (*s.p == '+') r->bBackupAppend = 1;
        else r->bUniqueBackup = 1;
        ok = ok && echo.add(*s.p++);
      }
      if (*s.p == '\'') {
        if (!ReadQuoted(s.p, r->szBackupPath, sizeof(r->szBackupPath))) {
          Fail(s, ov.bad);
          return false;
        }
        if (strchr(r->szBackupPath, '/') == nullptr) r->bBackupInMapDir = 1;
        ok = ok && echo.add('\'') && echo.add(r->szBackupPath) && echo.add('\'');
      } else if (r->bUniqueBackup) {
        r->bBackupInMapDir = 1;
      } else {
        r->bBackup = 0;
      }
      r->wOverrideMask |= OVR_BACKUP;
      break;
    }
    case 'X': {
      if (!ov.deleteAllowed) {
        Fail(s, ov.bad);
        return false;
      }
      uint16_t value = 1;
      if (*s.p == '0') {
        value = 2;
        ok = ok && echo.add(*s.p++);
      }
      ov.settings.ovr.wDelete = negate ? 0 : value;
      r->wOverrideMask |= OVR_DELETE;
      break;
    }
    case 'R': {
      if (ov.kind == 'E') {
        Fail(s, ov.bad);
        return false;
      }
      uint64_t count = 0, interval = 0;
      ReadDigits(s.p, 6, count);
      while (!AtOptionEnd(*s.p) && *s.p != ':') ++s.p;  // anything before the ":" is skipped
      if (*s.p == ':') {
        ++s.p;
        ReadDigits(s.p, 6, interval);
      }
      if (negate) count = interval = 0;
      ov.settings.ovr.nRetryCount = static_cast<uint32_t>(count);
      ov.settings.ovr.nRetryInterval = static_cast<uint32_t>(interval);
      r->wOverrideMask |= OVR_RETRY;
      char piece[32];
      snprintf(piece, sizeof(piece), "%d:%d", static_cast<int>(count), static_cast<int>(interval));
      ok = ok && echo.add(piece);
      break;
    }
    case 'B':
      if (ov.kind == 'E') {
        Fail(s, ov.bad);
        return false;
      }
      ov.settings.ovr.bRollback = negate ? 0 : 1;
      r->wOverrideMask |= OVR_ROLLBACK;
      break;
    case '+':
      if (ov.input) {
        Fail(s, kBadI);
        return false;
      }
      r->bFlags = negate ? (r->bFlags & ~CARD_FLAG_APPEND) : (r->bFlags | CARD_FLAG_APPEND);
      ov.settings.ovr.bWorkOrAppend = 1;
      break;
    case 'W':
      if (!ov.input) {
        Fail(s, kBadO);
        return false;
      }
      r->bFlags = negate ? (r->bFlags & ~CARD_FLAG_REUSE_WORK) : (r->bFlags | CARD_FLAG_REUSE_WORK);
      ov.settings.ovr.bWorkOrAppend = 1;
      break;
    case 'M': {
      // The text goes to the map's own first card, not to the override.
      char text[sizeof(CARDINFO::szMapText)] = "";
      const bool quoted = *s.p == '\'';
      if (quoted && !ReadQuoted(s.p, text, sizeof(text))) {
        Fail(s, ov.bad);
        return false;
      }
      if (m->opts.pCardInfo != nullptr && m->opts.dwCardCount > 0) strcpy(m->opts.pCardInfo[0].szMapText, text);
      if (quoted) ok = ok && echo.add('\'') && echo.add(text) && echo.add('\'');
      break;
    }
    default:
      Fail(s, ov.bad);
      return false;
  }
  if (!ok) {
    Fail(s, kMemFail);
    return false;
  }
  return true;
}

// The source or target text of kinds other than E and P.
bool ReadSource(State& s, Override& ov, CARDINFO* r) {
  SkipWhite(s.p);
  if (*s.p == '\'') {
    const TextRead t = ReadText(s.p, r->szCommand, sizeof(r->szCommand));
    ov.quoted = true;
    if (!t.closed || t.length > kTextMax) {
      Fail(s, ov.bad);
      return false;
    }
  } else if (*s.p == '-') {
    r->szCommand[0] = '\0';  // the next option follows: the compiled text stays
  } else {
    const TextRead t = ReadText(s.p, r->szCommand, sizeof(r->szCommand));
    if (t.length > kTextMax) {
      Fail(s, ov.bad);
      return false;
    }
  }
  return true;
}

// Appends an echo entry to the map; releases owned data when it cannot.
bool AppendEcho(State& s, const EchoEntry& entry) {
  MAPSTORUN* m = s.map;
  auto* grown = static_cast<EchoEntry*>(
      UGlobalReAllocPtr(m->pEcho, (static_cast<size_t>(m->nEchoCount) + 1) * sizeof(EchoEntry), 1));
  if (grown == nullptr) {
    if (!entry.bNotOwned) free(entry.pData);
    Fail(s, kMemFail);
    PrintMemFailure(s, "Not enough memory for echoing.");
    return false;
  }
  m->pEcho = grown;
  m->pEcho[m->nEchoCount++] = entry;
  return true;
}

// The echo data of kind E.
bool ReadEchoData(State& s, Override& ov) {
  EchoEntry entry{};
  entry.bInput = ov.input ? 1 : 0;
  entry.bDelete = ov.settings.ovr.wDelete != 0 ? 1 : 0;
  entry.wCard = ov.card;
  if (!ov.input) {
    entry.bSizeGiven = ov.sizeGiven ? 1 : 0;
    if (!AppendEcho(s, entry)) return false;
    if (!entry.bDelete) s.map->bReturnsEcho = 1;
    return true;
  }

  if (ov.sizeGiven && ov.echoSize > 0) {
    // One separator, then exactly that many bytes of the command text itself.
    const char* data = s.p + 1;
    const bool inside = s.end != nullptr
                            ? s.p < s.end && static_cast<size_t>(s.end - data) >= ov.echoSize
                            : *s.p != '\0' && strnlen(data, ov.echoSize) == ov.echoSize;
    if (!inside) {
      Fail(s, kBadEchoSize);
      return false;
    }
    entry.pData = const_cast<char*>(data);
    entry.dwSize = ov.echoSize;
    entry.bNotOwned = 1;
    s.p = data + ov.echoSize;
  } else if (ov.sizeGiven) {
    entry.pData = gEmptyEcho;
    entry.bNotOwned = 1;
  } else {
    SkipWhite(s.p);
    const char* start = s.p;
    const TextRead measured = ReadText(start, nullptr, 0);
    const size_t capacity = (measured.length / 1024 + 1) * 1024;
    auto* data = static_cast<char*>(malloc(capacity));
    if (data == nullptr) {
      Fail(s, kMemFail);
      char message[80];
      snprintf(message, sizeof(message), "Memory alloc failure: %ld bytes on echo", static_cast<long>(capacity));
      PrintMemFailure(s, message);
      return false;
    }
    const TextRead t = ReadText(s.p, data, capacity);
    ov.quoted = t.quoted;
    if (t.length == 0) {
      free(data);
      entry.pData = gEmptyEcho;
      entry.bNotOwned = 1;
    } else {
      entry.pData = data;
      entry.dwSize = static_cast<uint32_t>(t.length);
    }
  }
  if (ov.card < 1 || ov.card > ECHO_CARD_MAX) {
    if (!entry.bNotOwned) free(entry.pData);
    Fail(s, kBadI);
    PrintMemFailure(s, "Invalid card number for the echo-size option");
    return false;
  }
  return AppendEcho(s, entry);
}

// The number of an input card of kind P: the address of the caller's data.
bool ReadByAddress(State& s, Override& ov, CARDINFO* r) {
  EchoEntry entry{};
  entry.bInput = ov.input ? 1 : 0;
  entry.bDelete = ov.settings.ovr.wDelete != 0 ? 1 : 0;
  entry.bNotOwned = 1;
  entry.bSizeGiven = 1;
  entry.bByAddress = 1;
  entry.wCard = ov.card;
  if (ov.input) {
    SkipWhite(s.p);
    uint64_t address = 0;
    if (!ReadAddress(s.p, address) || (address == 0 && ov.echoSize > 0)) {
      Fail(s, ov.bad);
      return false;
    }
    entry.pData = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    entry.dwSize = ov.echoSize;
  }
  if (!AppendEcho(s, entry)) return false;
  if (!ov.input && !entry.bDelete) s.map->bReturnsEcho = 1;
  r->wAdapterType = ADAPTER_ECHO;
  return true;
}

}  // namespace

void OptionEdit(State& s, char) {
  MAPSTORUN* m = s.map;
  if (!__atomic_load_n(&bEditCards, __ATOMIC_RELAXED) && m->nOverrides > 0) {
    free(m->pOverrides);  // what came before the first -E of the map is dropped
    m->pOverrides = nullptr;
    m->nOverrides = 0;
  }
  __atomic_store_n(&bEditCards, 1, __ATOMIC_RELAXED);
  const char next = Upper(*s.p);
  if (next != 'I' && next != 'O') {
    ShowGeneralHelp(s);
    Fail(s, kBadCmdLine);
    return;
  }
  OptionOverride(s, *s.p++);
}

void OptionOverride(State& s, char letter) {
  if (!s.named()) {
    Fail(s, kBadCmdLine);
    return;
  }
  MAPSTORUN* m = s.map;
  auto* grown = static_cast<CARDINFO*>(
      UGlobalReAllocPtr(m->pOverrides, (static_cast<size_t>(m->nOverrides) + 1) * sizeof(CARDINFO), 1));
  if (grown == nullptr) {
    Fail(s, kMemFail);
    PrintMemFailure(s, "Not enough memory to override card names");
    return;
  }
  m->pOverrides = grown;
  CARDINFO* r = &grown[m->nOverrides];
  memset(r, 0, sizeof(*r));

  Override ov;
  ov.input = Upper(letter) == 'I';
  ov.bad = ov.input ? kBadI : kBadO;
  if (ov.input) r->bFlags = CARD_FLAG_INPUT;

  // Kind, card number, sub-options.
  if (!ReadKind(s, ov, r)) return;
  if (ov.kind == 'P' && s.inCommandFile) {
    Fail(s, ov.bad);  // a command file cannot hold a live address
    return;
  }
  uint64_t card = 0;
  if (ReadDigits(s.p, 3, card) == 0 || card == 0) {
    Fail(s, ov.bad);
    return;
  }
  ov.card = static_cast<uint16_t>(card);
  r->wCardNumber = ov.card;
  r->wOverrideMask = 0;
  while (!AtOptionEnd(*s.p)) {
    if (!ReadSubOption(s, ov, r)) return;
  }

  // Source or target, echo data or address.
  bool ok;
  if (ov.kind == 'E') {
    strcpy(r->szCommand, ECHO_DATA_MARKER);
    ok = ReadEchoData(s, ov);
  } else if (ov.kind == 'P') {
    strcpy(r->szCommand, ECHO_DATA_MARKER);
    ok = ReadByAddress(s, ov, r);
  } else {
    ok = ReadSource(s, ov, r);
  }
  if (!ok) return;

  // Finish the record and its echo.
  r->esi = ov.settings;
  const char* quote = ov.quoted ? "'" : "";
  // " -%c%s%d%s %s" (letter, kind, card, sub-options, quote), the text, the quote.
  if (!EchoF(s, " -%c", letter) || !Echo(s, ov.kindEcho.str()) || !EchoF(s, "%d", static_cast<int>(ov.card)) ||
      !Echo(s, ov.subEcho.str()) || !Echo(s, " ") || !Echo(s, quote) || !Echo(s, r->szCommand) || !Echo(s, quote))
    return;
  ++m->nOverrides;
}

}  // namespace parsearg

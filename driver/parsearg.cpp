// The map command-line parser: the token loop, map names, echoed arguments
// and the release of a rejected command line's records.

#include "parsearg.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cardinfo.h"
#include "platform/enginealloc.h"
#include "mapset.h"
#include "maprun.h"
#include "mprintf.h"
#include "parsearg_int.h"
#include "runvespex.h"
#include "success.h"
#include "threadparam.h"
#include "vesperan.h"
#include "vespinit.h"
#include "vesputil.h"

extern "C" {
int nInterval = 0;
int bHasInterval = 0;
int bListCardInfo = 0;
int bEditCards = 0;
}

namespace parsearg {

namespace {

constexpr const char* kMapMemFailure = "Not enough memory to run all maps.";

}  // namespace

// The token reader behind GetParseArgFile; *cut tells that the token went on
// past PARSE_TOKEN_MAX characters.
const char* ReadMapToken(const char* text, char* tokenOut, char* quoteOut, bool* cut) {
  const char* p = text;
  size_t n = 0;
  *cut = false;
  if (*p == '\'') {
    quoteOut[0] = '\'';
    quoteOut[1] = '\0';
    ++p;
    while (*p != '\0') {
      if (*p == '\'' && p[1] != '\'') {
        ++p;  // the closing quote
        break;
      }
      if (n == static_cast<size_t>(PARSE_TOKEN_MAX)) {
        *cut = true;
        break;
      }
      if (*p == '\'') ++p;  // '' stands for one quote
      tokenOut[n++] = *p++;
    }
  } else {
    quoteOut[0] = '\0';
    while (*p != '\0' && !IsWhite(*p)) {
      if (n == static_cast<size_t>(PARSE_TOKEN_MAX)) {
        *cut = true;
        break;
      }
      tokenOut[n++] = *p++;
    }
  }
  tokenOut[n] = '\0';
  return p;
}

namespace {

// The option letters, each with its handler.
void DispatchOption(State& s) {
  const char letter = *s.p;
  if (letter != '\0') ++s.p;
  switch (Upper(letter)) {
    case '?': return OptionHelp(s);
    case 'A': return OptionAudit(s, letter);
    case 'D': return OptionCentury(s, letter);
    case 'E': return OptionEdit(s, letter);
    case 'F':
    case 'Z': return OptionWarnings(s, letter);
    case 'G': return OptionValidationIgnore(s, letter);
    case 'I':
    case 'O': return OptionOverride(s, letter);
    case 'J': return;  // only the letter is consumed
    case 'L': return OptionList(s, letter);
    case 'P': return OptionPaging(s, letter);
    case 'R': return OptionRate(s, letter);
    case 'T': return OptionTrace(s, letter);
    case 'U': return OptionBurstRestart(s, letter);
    case 'V': return OptionValidate(s, letter);
    case 'W': return OptionWorkFiles(s, letter);
    case 'Y': return OptionRetry(s, letter);
    default: break;
  }
  Fail(s, kBadCmdLine);
  ShowGeneralHelp(s);
}

// "@": the rest of the text names the command file.
void CommandFileName(State& s) {
  if (s.inCommandFile) {
    Fail(s, kRecursiveCmdFile);
    return;
  }
  const char* name = s.p + 1;
  const char* end = name + strlen(name);
  s.p = end;
  // Blanks and line ends around the name are no part of it.
  SkipWhite(name);
  size_t length = static_cast<size_t>(end - name);
  while (length > 0 && IsWhite(name[length - 1])) --length;
  if (length >= sizeof(s.list->szCommandFile)) {
    Fail(s, kBadCmdLine);
    return;
  }
  memcpy(s.list->szCommandFile, name, length);
  s.list->szCommandFile[length] = '\0';
}

// The map path of a token: absolute as given, else under the working
// directory ("./" dropped). False with the parse status set when it cannot be
// made or does not fit.
bool MakeMapPath(State& s, const char* token, char* path, size_t size) {
  int n;
  if (token[0] == '/') {
    n = snprintf(path, size, "%s", token);
  } else {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
      fnDoDebug("parsearg", __LINE__, errno, "Error - ParseArgs(); getcwd Failure.", token, VESP_DEBUG_INFO);
      Fail(s, kBadCmdLine);
      PrintMemFailure(s, "Invalid directory specified.");
      return false;
    }
    const char* name = (strlen(token) > 2 && token[0] == '.' && token[1] == '/') ? token + 2 : token;
    n = snprintf(path, size, "%s/%s", cwd, name);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    path[0] = '\0';
    Fail(s, kBadMapName);
    return false;
  }
  return true;
}

// Copies a preloaded map set's card information and options into the record.
bool CopyPreloaded(State& s, MAPSTORUN* m, const MapSet* set) {
  if (set->pCards != nullptr && set->dwCardCount > 0) {
    const size_t bytes = static_cast<size_t>(set->dwCardCount) * sizeof(CARDINFO);
    auto* cards = static_cast<CARDINFO*>(GlobalAllocPtr(0, bytes));
    if (cards == nullptr) {
      if (s.list->bRMMode) {
        const uint32_t instance = s.list->pThreadParam ? s.list->pThreadParam->dwInstance : UINT32_MAX;
        run_QZLogMsg(4132, m->szMapPath, instance, "parsearg", __LINE__);
      }
      Fail(s, kMemFail);
      PrintMemFailure(s, kMapMemFailure);
      return false;
    }
    memcpy(cards, set->pCards, bytes);
    m->opts.pCardInfo = cards;
  }
  memcpy(&m->exeOpts, &set->exeOpts, sizeof(EXEOPTS));
  m->opts.dwCardCount = set->dwCardCount;
  return true;
}

// A map name: appends and initialises its record, which becomes current.
void MapName(State& s, const char*& lastStart) {
  MapRunList* list = s.list;
  if (s.p == lastStart) {
    Fail(s, kBadCmdLine);
    return;
  }
  lastStart = s.p;

  char token[PARSE_TOKEN_MAX + 1 + 4];
  char quote[2];
  bool cut = false;
  const char* next = ReadMapToken(s.p, token, quote, &cut);
  if (next == s.p) {
    Fail(s, kBadCmdLine);
    return;
  }
  s.p = next;
  // A token cut by the reader would run on as a second map name; a name that
  // long can never be a map path, so it is refused whole. So is an empty one.
  if (cut || token[0] == '\0') {
    Fail(s, kBadMapName);
    return;
  }

  size_t length = strlen(token);
  const size_t tail = length > 4 ? length - 4 : 0;
  if (memchr(token + tail, '.', length - tail) == nullptr) {
    memcpy(token + length, ".vmc", 5);
    length += 4;
  }
  const char* slash = strrchr(token, '/');
  const size_t nameLength = strlen(slash ? slash + 1 : token);
  if (nameLength > 4 && nameLength - 4 > 32) {
    Fail(s, kBadMapName);
    return;
  }

  if (list->wMapCount > 0 && !s.interactive && list->bRunChild) {
    Fail(s, kBadCmdLine);
    return;
  }
  // The map count is 16 bits: a list of more maps is refused whole (the
  // parse's failure releases what the maps parsed so far hold).
  if (list->wMapCount == UINT16_MAX) {
    Fail(s, kBadCmdLine);
    return;
  }
  // The record array grows by doubling, so a long list is not copied once
  // per map.
  const size_t count = list->wMapCount;
  MAPSTORUN* maps = list->pMaps;
  if (maps == nullptr || malloc_usable_size(maps) < (count + 1) * sizeof(MAPSTORUN)) {
    const size_t capacity = count == 0 ? 1 : count * 2;
    maps = static_cast<MAPSTORUN*>(UGlobalReAllocPtr(list->pMaps, capacity * sizeof(MAPSTORUN), 1));
    if (maps == nullptr) {
      Fail(s, kMemFail);
      PrintMemFailure(s, kMapMemFailure);
      return;
    }
  }
  list->pMaps = maps;
  MAPSTORUN* m = &maps[list->wMapCount];
  memset(m, 0, sizeof(*m));
  // Until it is counted the record is not current: a failure below releases
  // what it holds here.
  if (!MakeMapPath(s, token, m->szMapPath, sizeof(m->szMapPath))) return;

  int loadCards = 1;
  const MapSet* set = list->pPreloaded;
  if (set != nullptr && strcmp(set->szPath, m->szMapPath) == 0) {
    if (!CopyPreloaded(s, m, set)) return;
    loadCards = 0;
  }
  InitStuff(m, loadCards);

  m->pszEchoArgs = static_cast<char*>(GlobalAllocPtr(1, ECHO_ARGS_STEP));
  if (m->pszEchoArgs == nullptr) {
    ReleaseParsedData(m);
    Fail(s, kMemFail);
    PrintMemFailure(s, kMapMemFailure);
    return;
  }
  m->nEchoArgsCap = ECHO_ARGS_STEP;
  if (!AppendArg(m, list, quote) || !AppendArg(m, list, m->szMapPath) || !AppendArg(m, list, quote)) {
    ReleaseParsedData(m);
    s.stopped = true;
    return;
  }
  ++list->wMapCount;
  s.map = m;
}

}  // namespace

void PrintMemFailure(const State& s, const char* message) {
  if (!s.interactive) return;
  char line[512];
  snprintf(line, sizeof(line), "%s%s%s%s%s", "\n", message, "\n", szAppName, "\n");
  vesp_printf(line);
}

void ShowGeneralHelp(const State& s) {
  if (s.interactive) DoHelp(0);
}

bool Echo(State& s, const char* piece) {
  if (!s.named()) return true;
  if (AppendArg(s.map, s.list, piece)) return true;
  s.stopped = true;
  return false;
}

bool EchoF(State& s, const char* format, ...) {
  if (!s.named()) return true;
  char piece[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(piece, sizeof(piece), format, ap);
  va_end(ap);
  return Echo(s, piece);
}

void ReleaseParsedData(MAPSTORUN* m) {
  free(m->pszEchoArgs);
  m->pszEchoArgs = nullptr;
  m->nEchoArgsCap = 0;
  free(m->pOverrides);
  m->pOverrides = nullptr;
  m->nOverrides = 0;
  free(m->opts.pCardInfo);
  m->opts.pCardInfo = nullptr;
  if (m->pEcho != nullptr) {
    for (uint32_t i = 0; i < m->nEchoCount; ++i) {
      if (!m->pEcho[i].bNotOwned && !m->pEcho[i].bByAddress) free(m->pEcho[i].pData);
    }
    free(m->pEcho);
  }
  m->pEcho = nullptr;
  m->nEchoCount = 0;
}

int ReadDigits(const char*& p, int maxDigits, uint64_t& value) {
  value = 0;
  int n = 0;
  while (n < maxDigits && IsDigit(*p)) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
    ++n;
  }
  return n;
}

TextRead ReadText(const char*& p, char* out, size_t cap, bool stopAtDigit) {
  TextRead r;
  auto put = [&](char c) {
    if (cap > 0 && r.length < cap - 1) out[r.length] = c;
    ++r.length;
  };
  if (*p == '\'') {
    r.quoted = true;
    ++p;
    while (*p != '\0') {
      if (*p == '\'') {
        if (p[1] == '\'') {
          put('\'');
          p += 2;
          continue;
        }
        ++p;
        r.closed = true;
        break;
      }
      put(*p++);
    }
  } else {
    while (*p != '\0' && !IsWhite(*p) && !(stopAtDigit && IsDigit(*p))) put(*p++);
  }
  if (cap > 0) out[r.length < cap - 1 ? r.length : cap - 1] = '\0';
  return r;
}

}  // namespace parsearg

using namespace parsearg;

extern "C" const char* GetParseArgFile(const char* text, char* tokenOut, char* quoteOut) {
  bool cut = false;
  return ReadMapToken(text, tokenOut, quoteOut, &cut);
}

extern "C" int AppendArg(MAPSTORUN* map, MapRunList* runList, const char* piece) {
  const size_t length = map->pszEchoArgs ? strlen(map->pszEchoArgs) : 0;
  const size_t pieceLength = strlen(piece);
  size_t capacity = map->pszEchoArgs ? map->nEchoArgsCap : 0;
  if (length + pieceLength + 1 > capacity) {
    capacity += ECHO_ARGS_STEP + (pieceLength > ECHO_ARGS_STEP ? pieceLength : 0);
    char* grown = capacity > UINT32_MAX ? nullptr : static_cast<char*>(UGlobalReAllocPtr(map->pszEchoArgs, capacity, 1));
    if (grown == nullptr) {
      State s;
      s.list = runList;
      s.interactive = runList->pExtension != nullptr && runList->pExtension->bInteractive == 1;
      PrintMemFailure(s, "Not enough memory to run all maps.");
      runList->wStatus = kMemFail;
      return 0;
    }
    if (map->pszEchoArgs == nullptr) grown[0] = '\0';
    map->pszEchoArgs = grown;
    map->nEchoArgsCap = static_cast<uint32_t>(capacity);
  }
  memcpy(map->pszEchoArgs + length, piece, pieceLength + 1);
  return 1;
}

extern "C" void ParseArgs(const char* text, MapRunList* list, int inCommandFile) {
  State s;
  s.list = list;
  s.interactive = list->pExtension != nullptr && list->pExtension->bInteractive == 1;
  s.inCommandFile = inCommandFile != 0;
  if (!s.inCommandFile) list->pszCommandFile = nullptr;
  if (text == nullptr) {
    list->bAbort = 1;
    list->wStatus = kNoCmdLine;
    return;
  }
  list->bAbort = 0;
  list->wStatus = 0;
  s.scratch = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  if (s.scratch == nullptr) {
    list->bAbort = 1;
    list->wStatus = kMemFail;
    return;
  }
  s.map = s.scratch;
  s.text = text;
  s.p = text;
  // The recorded end belongs to the command text of the call; a command
  // file's text is another buffer, bounded by its terminator alone.
  s.end = (!s.inCommandFile && list->pszCommandEnd != nullptr && list->pszCommandEnd >= text) ? list->pszCommandEnd
                                                                                              : nullptr;

  const char* lastMapStart = nullptr;
  while (!s.stopped && *s.p != '\0') {
    const char c = *s.p;
    if (IsWhite(c)) {
      ++s.p;
    } else if (c == ';' && (s.p == text || s.p[-1] == '\n')) {
      while (*s.p != '\0' && *s.p != '\n') ++s.p;
    } else if (c == '@') {
      CommandFileName(s);
      break;
    } else if (c == '-') {
      ++s.p;
      DispatchOption(s);
    } else {
      MapName(s, lastMapStart);
    }
  }

  if (s.stopped) {
    list->bAbort = 1;
    for (uint16_t i = 0; i < list->wMapCount; ++i) ReleaseParsedData(&list->pMaps[i]);
  }
  ReleaseParsedData(s.scratch);
  free(s.scratch);
}

// The cards of a launcher run: the watch's card settings and the names that
// arrived merged into the run's CARDINFO copy and its CardRunState array,
// with aliases resolved, echo inputs turned into echo entries, backup files
// named and each card's delete function and adapter text installed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "es_misc.h"
#include "launchsvc.h"
#include "platform/adpt.h"
#include "platform/alias.h"
#include "platform/enginealloc.h"
#include "runvespex.h"
#include "vespfile.h"
#include "vesputil.h"
#include "watch.h"

namespace {

constexpr const char* kSource = "es_misc";
constexpr uint32_t kBackupAliasLimit = 260;
constexpr uint32_t kCommandAliasLimit = 2050;
constexpr uint16_t kBackupKindRelative = 21;
constexpr size_t kWorkSize = 1024;  // working buffers of backup names

// Backup bits of a card definition.
constexpr uint16_t DEF_BACKUP_ALWAYS = 1;
constexpr uint16_t DEF_BACKUP_APPEND = 2;
constexpr uint16_t DEF_BACKUP_ON = 4;
constexpr uint16_t DEF_BACKUP_IN_PATH_DIR = 16;
constexpr uint16_t DEF_BACKUP_UNIQUE = 32;

void Diagnostic(int line, const char* message, const char* info) {
  fnDoDebug(kSource, line, errno, message, info, VESP_DEBUG_INFO);
}

// The settings both card directions share, at their own offsets.
struct CardDefinition {
  uint32_t nRetryCount, nRetryInterval, bRollback;
  uint16_t wAction;
  const char* pszBackup;  // 262 bytes
  uint32_t dwAdapterOption, bTransaction, bAdapterFailure;
  uint16_t wScope, wBackupBits;
  uint8_t bOptionByte;
};

template <typename Card>
CardDefinition DefinitionOf(const Card& d) {
  return CardDefinition{d.nRetryCount,     d.nRetryInterval, d.bRollback,       d.wAction,
                        d.szBackup,        d.dwAdapterOption, d.bTransaction,   d.bAdapterFailure,
                        d.wScope,          d.wBackupBits,    static_cast<uint8_t>(d.wOptionByte & 0xff)};
}

// Sets one text of a card's display pair, the pair made when missing; a
// failed allocation only leaves the text out.
void SetDisplay(CARDINFO& card, const char* text, bool backup) {
  if (card.pDisplay == nullptr) {
    card.pDisplay = static_cast<CardDisplayPair*>(calloc(1, sizeof(CardDisplayPair)));
    if (card.pDisplay == nullptr) return;
  }
  char* copy = strdup(text);
  if (copy == nullptr) return;
  char*& slot = backup ? card.pDisplay->pszBackupPath : card.pDisplay->pszCommand;
  free(slot);
  slot = copy;
}

// Resolves aliases of text in place; the display text goes into display.
void ResolveInPlace(const TIMETORUN& t, char* text, uint32_t limit, uint16_t* kind, char* display) {
  display[0] = '\0';
  uint32_t size = limit;
  uint16_t in = *kind, unused = 0;
  ResolveCommandLineAlias(mrah, t.szSystemFile, text, text, display, &size, &in, &unused);
  *kind = in;
}

// Names the backup of card i from the definition's path: aliases, the
// unique name or the path's own, the path's directory or the map directory.
// false (with a message) when the composed path does not fit the card.
bool NameBackup(MAPSTORUN* r, int i, const TIMETORUN& t, const char* definitionPath, uint16_t bits) {
  CARDINFO& c = r->opts.pCardInfo[i];
  const CardRunState& s = r->pCardState[i];
  char path[kWorkSize];
  snprintf(path, sizeof path, "%.*s", static_cast<int>(sizeof(PFILE) - 1), definitionPath);
  if (path[0] == '\0') {
    c.szBackupPath[0] = '\0';
    return true;
  }
  if (mrah != nullptr) {
    char display[kBackupAliasLimit];
    ResolveInPlace(t, path, kBackupAliasLimit, &c.wBackupPathKind, display);
    if (display[0] != '\0') SetDisplay(c, display, true);
  }
  size_t length = strlen(path);
  size_t namePart = 0;
  for (size_t k = length; k-- > 1;)
    if (path[k] == '/') {
      namePart = k + 1;
      break;
    }
  char name[kWorkSize];
  if (bits & DEF_BACKUP_UNIQUE) {
    if (MakeBackupFileName(name, sizeof name, "Ves", r->szMapName, szPIDandTIME, r->dwUniqueNum, s.bInput != 0,
                           s.nNumber + 1) < 0)
      name[0] = '\0';
  } else {
    snprintf(name, sizeof name, "%s", path + namePart);
  }
  char composed[kWorkSize * 3];
  if (bits & DEF_BACKUP_IN_PATH_DIR)
    snprintf(composed, sizeof composed, "%.*s%s", static_cast<int>(namePart), path, name);
  else
    snprintf(composed, sizeof composed, "%s/%s", r->szMapDir, name);
  char full[kWorkSize * 4];
  int n = snprintf(full, sizeof full, "%s%s%s", composed[0] == '/' ? "" : r->szMapDir,
                   composed[0] == '/' ? "" : "/", composed);
  if (n < 0 || static_cast<size_t>(n) >= sizeof c.szBackupPath) {
    QZLogMsg(4110, "backup path too long", r->pThreadParam ? r->pThreadParam->dwInstance : 0, kSource, __LINE__);
    Diagnostic(__LINE__, "Error - DoFileOverrides(); Backup Path Too Long: ", full);
    return false;
  }
  memcpy(c.szBackupPath, full, static_cast<size_t>(n) + 1);
  return true;
}

// Steps shared by inputs and outputs: the run state and card settings of
// card i from its definition, and its backup.
bool ApplyDefinition(MAPSTORUN* r, int i, const TIMETORUN& t, const CardDefinition& d, bool input) {
  CARDINFO& c = r->opts.pCardInfo[i];
  CardRunState& s = r->pCardState[i];
  s.wAction = d.wAction;
  s.bRollback = d.bRollback;
  s.nRetryInterval = d.nRetryInterval;
  s.nRetryCount = d.nRetryCount;
  s.wScope = d.wScope;
  s.nFetchUnit = d.dwAdapterOption;
  c.dwFetchUnit = d.dwAdapterOption;
  c.bNoBurst = d.bTransaction == 0 ? 1 : 0;
  s.bBurst = input ? d.bTransaction : 0;
  s.bWarningFails = d.bAdapterFailure;
  if (d.wBackupBits & DEF_BACKUP_ON) {
    s.wBackup = (d.wBackupBits & DEF_BACKUP_ALWAYS) ? BACKUP_ALWAYS : BACKUP_ON_ERROR;
    if (d.wBackupBits & DEF_BACKUP_APPEND) s.wBackup |= BACKUP_APPEND;
    if (!NameBackup(r, i, t, d.pszBackup, d.wBackupBits)) return false;
  }
  if (c.szBackupPath[0] == '\0') s.wBackup = 0;
  switch (d.wAction) {
    case ACTION_KEEP: c.wAction = CARDINFO_ACTION_KEEP; break;
    case ACTION_DELETE: c.wAction = CARDINFO_ACTION_DELETE; break;
    case ACTION_DELETE_EMPTY: c.wAction = CARDINFO_ACTION_DELETE_EMPTY; break;
    default: break;  // the map's own action stays
  }
  c.bRollback = d.bRollback;
  c.bWarningsAllowed = d.bAdapterFailure == 0 ? 1 : 0;
  c.wScope = d.wScope;
  c.bSetting = d.bOptionByte;
  return true;
}

// Puts the map directory and "/" in front of a relative text of a field.
bool PrependMapDir(const MAPSTORUN* r, char* field, size_t size) {
  char joined[kWorkSize * 2];
  int n = snprintf(joined, sizeof joined, "%s/%s", r->szMapDir, field);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  memcpy(field, joined, static_cast<size_t>(n) + 1);
  return true;
}

bool AddEchoEntry(MAPSTORUN* r, CARDINFO& c, int i) {
  size_t length = strlen(c.szCommand);
  char* data = static_cast<char*>(GlobalAllocPtr(0, length + 1));
  if (data == nullptr) return false;
  memcpy(data, c.szCommand, length + 1);
  void* grown = UGlobalReAllocPtr(r->pEcho, (static_cast<size_t>(r->nEchoCount) + 1) * sizeof(EchoEntry), 1);
  if (grown == nullptr) {
    free(data);
    return false;
  }
  r->pEcho = static_cast<EchoEntry*>(grown);
  EchoEntry& e = r->pEcho[r->nEchoCount];
  memset(&e, 0, sizeof e);
  e.pData = data;
  e.dwSize = static_cast<uint32_t>(length);
  e.bInput = 1;
  e.wCard = static_cast<uint16_t>(i + 1);
  r->nEchoCount += 1;
  snprintf(c.szCommand, sizeof c.szCommand, "%s", VESP_ECHO_MARKER);
  return true;
}

// Replaces the first '*' of the card's backup path by the run's trigger
// wildcard text (message 1127). false when the result does not fit.
bool StarInBackup(const THREADPARAM* run, CARDINFO& c) {
  if (strchr(c.szBackupPath, '*') == nullptr || run->wWildCard == WILDCARD_NONE) return true;
  char resolved[sizeof c.szBackupPath];
  if (!ReplaceFirstStar(run, c.szBackupPath, resolved, sizeof resolved)) {
    QZLogMsg(4110, "backup path too long", run->dwInstance, kSource, __LINE__);
    Diagnostic(__LINE__, "Error - DoFileOverrides(); Backup Path Too Long: ", c.szBackupPath);
    return false;
  }
  memcpy(c.szBackupPath, resolved, sizeof resolved);
  QZLogMsg(1127, c.szBackupPath, run->dwInstance, kSource, __LINE__);
  return true;
}

// The final pass over card i: transactions, command, aliases, echo data,
// the wildcard in the backup path, delete function and adapter text.
bool FinishCard(THREADPARAM* run, MAPSTORUN* r, int i, const EVENT_TRIGGER& w, const TIMETORUN& t) {
  CARDINFO& c = r->opts.pCardInfo[i];
  CardRunState& s = r->pCardState[i];
  THREADIO& io = run->pIO[i];
  if (s.bBurst) r->bBurstCard = 1;
  if (static_cast<uint32_t>(i) >= r->nInputCards && r->bBurstCard) s.bBurst = 1;

  if (io.wAdapterType != ADAPTER_DATABASE) snprintf(c.szCommand, sizeof c.szCommand, "%s", io.szName);

  if (mrah != nullptr) {
    char display[kCommandAliasLimit];
    display[0] = '\0';
    uint16_t kind = io.wAdapterType;
    if (io.wAdapterType == ADAPTER_DATABASE)
      ResolveInPlace(t, io.szName, kCommandAliasLimit, &kind, display);
    else if (io.wAdapterType != ADAPTER_FILE)
      ResolveInPlace(t, c.szCommand, kCommandAliasLimit, &kind, display);
    const char* shown = display;
    if (shown[0] == '\0' && t.pCardDisplay != nullptr && t.pCardDisplay[i].pszCommand != nullptr)
      shown = t.pCardDisplay[i].pszCommand;
    if (shown[0] != '\0') SetDisplay(c, shown, false);
    io.wAdapterType = kind;
    if (c.szBackupPath[0] != '\0' && c.wBackupPathKind == kBackupKindRelative && c.szBackupPath[0] != '/' &&
        !PrependMapDir(r, c.szBackupPath, sizeof c.szBackupPath)) {
      QZLogMsg(4110, "backup path too long", run->dwInstance, kSource, __LINE__);
      return false;
    }
  }

  if (static_cast<uint32_t>(i) < r->nInputCards && static_cast<uint32_t>(i) < w.wInputs &&
      w.pInputs[i].wType == ADAPTER_ECHO && !AddEchoEntry(r, c, i)) {
    Diagnostic(__LINE__, "Error - DoFileOverrides(); Echo Entry Alloc Failure.", nullptr);
    return false;
  }
  if (!StarInBackup(run, c)) return false;

  s.lpfnDelete = DummyDelete;
  const uint16_t type = io.wAdapterType;
  c.wAdapterType = type;
  switch (type) {
    case ADAPTER_DATABASE:
      if (io.szName[0] != '\0' && !DoDBoverride(r, i, io.szName)) return false;
      s.bRMServed = AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_RM_STREAM) ? 1 : 0;
      break;
    case ADAPTER_FILE:
      if (lpfnFileDelete != nullptr) {
        s.lpfnDelete = lpfnFileDelete;
      } else {
        // Never a null delete function: the card keeps the empty one.
        QZLogMsg(3110, "FileDelete", run->dwInstance, kSource, __LINE__);
      }
      break;
    case ADAPTER_APPLICATION:
      break;
    default:
      // Built-in kinds below the named adapters (echo data among them) have
      // no adapter library to name.
      if (type >= ADAPTER_NAMED_FIRST && !GetAdapterShadow(r, i, type)) return false;
      s.bRMServed = AdptTestCondition(type, ADPT_COND_RM_STREAM) ? 1 : 0;
      break;
  }
  return true;
}

// A copy of a display text of the watch for the run, when the run has none.
void TakeDisplay(char** slot, const char* text) {
  if (*slot == nullptr && text != nullptr) *slot = strdup(text);
}

}  // namespace

extern "C" int DoFileOverrides(THREADPARAM* pRun, EngineIoVector* /*pVector*/) {
  if (pRun == nullptr || pRun->pMapRun == nullptr || pRun->pIO == nullptr || se.ppet == nullptr ||
      *se.ppet == nullptr || pRun->dwWatch >= se.dwCount)
    return 0;
  MAPSTORUN* r = pRun->pMapRun;
  const EVENT_TRIGGER& w = (*se.ppet)[pRun->dwWatch];
  const TIMETORUN& t = ttr[pRun->dwWatch];
  const uint32_t n = r->opts.dwCardCount;
  CARDINFO* cards = r->opts.pCardInfo;
  // The run's cards are the watch's: inputs, then outputs, one THREADIO each.
  if (cards == nullptr || n != static_cast<uint32_t>(w.wInputs) + w.wOutputs ||
      n != static_cast<uint32_t>(pRun->wInputs) + pRun->wOutputs)
    return 0;

  CardRunState* states = static_cast<CardRunState*>(calloc(n, sizeof(CardRunState)));
  if (states == nullptr) return 0;
  free(r->pCardState);
  r->pCardState = states;

  uint32_t inputs = 0;
  for (uint32_t i = 0; i < n; ++i) {
    states[i].wJournalSlot = JOURNAL_SLOT_NONE;
    if (cards[i].bFlags & CARD_FLAG_INPUT) {
      states[i].bInput = 1;
      states[i].nNumber = i;
      ++inputs;
    } else {
      states[i].nNumber = i - inputs;
    }
    memset(&cards[i].esi, 0, 16);
    cards[i].pDisplay = nullptr;
  }
  r->nInputCards = inputs;
  r->nNextEcho = 0;
  r->nCardsOpened = 0;
  TakeDisplay(&r->pszAuditPathText, t.pszAuditDisplay);
  TakeDisplay(&r->pszTracePathText, t.pszTraceDisplay);
  TakeDisplay(&r->pszWorkDirText, t.pszWorkDisplay);
  r->nEchoCount = 0;

  for (uint32_t i = 0; i < w.wInputs; ++i) {
    const MAPINPUTCARDS& d = w.pInputs[i];
    if (!ApplyDefinition(r, static_cast<int>(i), t, DefinitionOf(d), true)) return 0;
    if (d.bKeepWork && !r->bWorkInMemory)
      cards[i].bFlags |= CARD_FLAG_REUSE_WORK;
    else
      cards[i].bFlags &= static_cast<uint8_t>(~CARD_FLAG_REUSE_WORK);
  }
  for (uint32_t j = 0; j < w.wOutputs; ++j) {
    const MAPOUTPUTCARDS& d = w.pOutputs[j];
    const uint32_t i = w.wInputs + j;
    if (!ApplyDefinition(r, static_cast<int>(i), t, DefinitionOf(d), false)) return 0;
    if (pRun->pIO[i].wAdapterType == ADAPTER_FILE && d.bAppend)
      cards[i].bFlags |= CARD_FLAG_APPEND;
    else
      cards[i].bFlags &= static_cast<uint8_t>(~CARD_FLAG_APPEND);
  }

  r->bBurstCard = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (!FinishCard(pRun, r, static_cast<int>(i), w, t)) return 0;
  return 1;
}

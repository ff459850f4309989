// Card overrides and shadow files: the command line's overrides merged into
// the engine's cards, the run-time state of every card derived from them,
// and the shadow names the engine writes outputs into until the commit.

#include "vespfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/adpt.h"
#include "platform/alias.h"
#include "platform/engine.h"
#include "runvespex.h"
#include "vesputil.h"

namespace {

constexpr const char* kTag = "vespfile";
constexpr size_t kCommandSize = sizeof(CARDINFO::szCommand);       // 2051
constexpr size_t kBackupSize = sizeof(CARDINFO::szBackupPath);     // 256
// DoDBoverride allocates this many bytes and deriveCardState passes the same figure as the field
// size, so the two must stay equal for aliases to be resolved in place.
constexpr size_t kDBTextSize = 2051;
constexpr size_t kAdapterTextSize = 2150;

void debugRecord(int line, int errnum, const char* message, const char* info = nullptr)
{
  fnDoDebug(kTag, line, errnum, message, info, VESP_DEBUG_INFO);
}

// prefix + "/" + text into a field of `size` bytes; 0 (field unchanged) when
// the joined text does not fit.
bool prependDirectory(char* field, size_t size, const char* directory)
{
  size_t dirLength = strlen(directory);
  size_t length = strlen(field);
  if (dirLength + 1 + length >= size)
    return false;
  // The text moves first, terminator included, because the directory is then written over the
  // place it held. Source and target can overlap, hence memmove.
  memmove(field + dirLength + 1, field, length + 1);
  memcpy(field, directory, dirLength);
  field[dirLength] = '/';
  return true;
}

// The pair is created when a card first needs one and belongs to the card until
// FreeMaskedAliasesCommandLines. It starts zeroed, so resolveAlias can free a slot that was never
// filled. Returns null when the allocation fails.
CardDisplayPair* displayPair(CARDINFO* card)
{
  if (card->pDisplay == nullptr)
    card->pDisplay = static_cast<CardDisplayPair*>(calloc(1, sizeof(CardDisplayPair)));
  return card->pDisplay;
}

// The alias table and context that apply to a run's card texts.
struct AliasScope {
  void* table;
  const char* context;
};

// A run without a run list, or one not marked as a run child, uses the process-wide table without
// a context. A run child uses its list's own table, and the system file as context in RM mode
// only. The table may be null, in which case OverrideCards skips alias resolution altogether.
AliasScope cardAliasScope(const MAPSTORUN* run)
{
  const MapRunList* list = run->pRunList;
  if (list == nullptr || !list->bRunChild)
    return {mrah, nullptr};
  return {list->hAliasTable, list->bRMMode ? list->pszSystemFile : nullptr};
}

// Resolves aliases in text (a field of `size` bytes) in place; a non-empty
// display text goes into *slot. false only when the display copy cannot be
// allocated.
bool resolveAlias(MAPSTORUN* run, const AliasScope& scope, char* text, size_t size,
                  uint16_t* adapterType, CARDINFO* card, bool backupSlot)
{
  // Cleared first, because a non-empty szWork1 after the call is the sign that there is a display
  // text to keep.
  run->szWork1[0] = '\0';
  uint32_t limit = static_cast<uint32_t>(size); // the terminator included
  uint16_t other = 0;
  ResolveCommandLineAlias(scope.table, scope.context, text, text, run->szWork1, &limit,
                          adapterType, &other);
  text[size - 1] = '\0';
  run->szWork1[sizeof run->szWork1 - 1] = '\0';
  if (run->szWork1[0] == '\0')
    return true;
  CardDisplayPair* pair = displayPair(card);
  if (pair == nullptr)
    return false;
  char** slot = backupSlot ? &pair->pszBackupPath : &pair->pszCommand;
  free(*slot);
  *slot = strdup(run->szWork1);
  return *slot != nullptr;
}

// Moves the card's text into a new entry of the run's echo table and leaves VESP_ECHO_MARKER in
// the command field. The marker tells deriveCardState that the text has already been taken, so it
// is neither resolved nor added again. On failure the command and the existing table are
// unchanged.
bool appendEchoEntry(MAPSTORUN* run, CARDINFO* card, int index)
{
  size_t length = strlen(card->szCommand);
  char* data = static_cast<char*>(malloc(length + 1));
  if (data == nullptr)
    return false;
  memcpy(data, card->szCommand, length + 1);
  // The result goes into a separate pointer because a failed realloc leaves the old table
  // allocated and still owned by the run.
  EchoEntry* grown =
      static_cast<EchoEntry*>(realloc(run->pEcho, (run->nEchoCount + 1) * sizeof(EchoEntry)));
  if (grown == nullptr) {
    free(data);
    return false;
  }
  run->pEcho = grown;
  EchoEntry* entry = &grown[run->nEchoCount++];
  memset(entry, 0, sizeof *entry);
  entry->pData = data;
  // The size leaves out the terminator, although the copy carries one.
  entry->dwSize = static_cast<uint32_t>(length);
  entry->bInput = 1;
  // The entry's card number counts from 1 over inputs and outputs together, so the card at index 0
  // is stored as 1.
  entry->wCard = static_cast<uint16_t>(index + 1);
  strcpy(card->szCommand, VESP_ECHO_MARKER);
  return true;
}

// Applies one override record to one card of the map.
bool applyOverride(MAPSTORUN* run, int index, CARDINFO* card, const CARDINFO* ovr)
{
  // An empty command or a lone "." leaves the card's command as it is. The other settings of the
  // record are still applied.
  if (ovr->szCommand[0] != '\0' && strcmp(ovr->szCommand, ".") != 0) {
    // A database override's text goes to the card state's pszText, not to szCommand, so the state
    // array must exist before overrides are applied.
    if (ovr->wAdapterType == ADAPTER_DATABASE) {
      if (!DoDBoverride(run, index, ovr->szCommand))
        return false;
    } else {
      memcpy(card->szCommand, ovr->szCommand, kCommandSize);
      card->szCommand[kCommandSize - 1] = '\0';
    }
  }
  card->wAdapterType = ovr->wAdapterType;
  // The flag byte is replaced as a whole. The input bit cannot change by this, since OverrideCards
  // pairs a record only with cards of the same direction.
  if (ovr->esi.ovr.bWorkOrAppend)
    card->bFlags = ovr->bFlags;
  // The append flag is dropped for a type other than file, even when the card's own flags were
  // kept.
  if (ovr->wAdapterType != ADAPTER_FILE)
    card->bFlags &= static_cast<uint8_t>(~CARD_FLAG_APPEND);
  // These 16 bytes hold the delete, rollback and retry values. They are only stored here;
  // deriveCardState reads them later under the matching mask bits.
  memcpy(&card->esi, &ovr->esi, 16);
  card->wOverrideMask = ovr->wOverrideMask;
  // A setting whose bit is not in the mask keeps the value the map gave it. The backup path has no
  // bit of its own and is taken whenever it is not empty.
  uint16_t mask = ovr->wOverrideMask;
  if (mask & OVR_BURST)
    card->bNoBurst = ovr->bNoBurst;
  if (mask & OVR_SCOPE)
    card->wScope = ovr->wScope;
  if (mask & OVR_FETCH)
    card->dwFetchUnit = ovr->dwFetchUnit;
  if (mask & OVR_WARNINGS)
    card->bWarningsAllowed = ovr->bWarningsAllowed;
  if (mask & OVR_BACKUP) {
    card->bBackup = ovr->bBackup;
    card->bBackupAlways = ovr->bBackupAlways;
    card->bBackupAppend = ovr->bBackupAppend;
    card->bUniqueBackup = ovr->bUniqueBackup;
    card->bBackupInMapDir = ovr->bBackupInMapDir;
  }
  if (mask & OVR_SETTING)
    card->bSetting = ovr->bSetting;
  if (ovr->szBackupPath[0] != '\0') {
    memcpy(card->szBackupPath, ovr->szBackupPath, kBackupSize);
    card->szBackupPath[kBackupSize - 1] = '\0';
  }
  return true;
}

// The backup file name of a card whose backup is on: directory (the path's
// own, or the map directory) + "/" + file name (the path's, or the unique
// name). false when the result does not fit the backup field.
bool makeBackupPath(MAPSTORUN* run, CARDINFO* card, const CardRunState* state)
{
  char* path = card->szBackupPath;
  size_t length = strlen(path);
  size_t k;
  // With a unique name the whole path counts as a directory; otherwise it is split after the last
  // slash. For "/data/bak/out.bak" k is 10, giving "/data/bak/" and "out.bak". A bare "out.bak"
  // gives k = 0 and an empty directory, which is replaced by the map directory below.
  if (card->bUniqueBackup) {
    k = length;
  } else {
    const char* slash = strrchr(path, '/');
    k = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  }
  char fileName[kBackupSize * 2];
  if (card->bUniqueBackup) {
    if (MakeBackupFileName(fileName, sizeof fileName, RunFilePrefix(run), run->szMapName,
                           szPIDandTIME, run->dwUniqueNum, state->bInput != 0,
                           state->nNumber + 1) < 0)
      return false;
  } else {
    memcpy(fileName, path + k, length - k + 1);
  }
  char directory[kBackupSize * 2];
  if (card->bBackupInMapDir) {
    snprintf(directory, sizeof directory, "%s", run->szMapDir);
  } else {
    memcpy(directory, path, k);
    directory[k] = '\0';
    if (k > 0 && directory[k - 1] == '/')
      directory[k - 1] = '\0';
  }
  if (directory[0] == '\0')
    snprintf(directory, sizeof directory, "%s", run->szMapDir);
  // The name is built in a separate buffer and copied back only when it fits, so a refused path is
  // still whole for the caller's error record.
  char joined[kBackupSize * 4];
  int n = snprintf(joined, sizeof joined, "%s/%s", directory, fileName);
  if (n < 0 || static_cast<size_t>(n) >= kBackupSize)
    return false;
  memcpy(path, joined, static_cast<size_t>(n) + 1);
  return true;
}

// Derives the run-time state of card i from its (merged) settings.
bool deriveCardState(MAPSTORUN* run, int i, const AliasScope& scope, bool useAliases)
{
  CARDINFO* card = &run->opts.pCardInfo[i];
  CardRunState* state = &run->pCardState[i];
  const auto& s = card->esi.ovr;
  uint16_t mask = card->wOverrideMask;

  if (run->bWorkInMemory)
    card->bFlags &= static_cast<uint8_t>(~CARD_FLAG_REUSE_WORK);

  if (useAliases) {
    char* text = nullptr;
    size_t size = 0;
    // The text to resolve is the state's copy for a database card, which is null and skipped when
    // no override supplied one, and the command field for others. An echo card already holding the
    // marker has no text left to resolve.
    if (card->wAdapterType == ADAPTER_DATABASE) {
      text = state->pszText;
      size = kDBTextSize;
    } else if (!(card->wAdapterType == ADAPTER_ECHO &&
                 strcmp(card->szCommand, VESP_ECHO_MARKER) == 0)) {
      text = card->szCommand;
      size = kCommandSize;
    }
    if (text != nullptr &&
        !resolveAlias(run, scope, text, size, &card->wAdapterType, card, false)) {
      debugRecord(__LINE__, errno, "Error - OverrideCards(); Display Text Alloc Failure.");
      return false;
    }
  }

  if (card->wAdapterType == ADAPTER_ECHO && (card->bFlags & CARD_FLAG_INPUT) &&
      strcmp(card->szCommand, VESP_ECHO_MARKER) != 0 && !appendEchoEntry(run, card, i)) {
    debugRecord(__LINE__, errno, "Error - OverrideCards(); Echo Entry Alloc Failure.");
    return false;
  }

  // The action is kept in two encodings, one in the state and one in the card. Whichever side
  // supplied the value, the other is converted from it so that both agree.
  if (mask & OVR_DELETE) {
    state->wAction = s.wDelete;
    card->wAction = RunStateActionToCardInfo(s.wDelete);
  } else {
    state->wAction = CardInfoActionToRunState(card->wAction);
  }

  if (mask & OVR_ROLLBACK) {
    state->bRollback = s.bRollback;
    card->bRollback = s.bRollback;
  } else {
    state->bRollback = card->bRollback;
  }

  // Retry values come from the override first, then from the card when it has its own, and are
  // otherwise zero. An override is also written back to the card and marked as given there.
  if (mask & OVR_RETRY) {
    state->nRetryCount = s.nRetryCount;
    state->nRetryInterval = s.nRetryInterval;
    card->wRetryCount = static_cast<uint16_t>(s.nRetryCount);
    card->wRetryInterval = static_cast<uint16_t>(s.nRetryInterval);
    card->bRetryGiven = 1;
  } else if (card->bRetryGiven) {
    state->nRetryCount = card->wRetryCount;
    state->nRetryInterval = card->wRetryInterval;
  } else {
    state->nRetryCount = 0;
    state->nRetryInterval = 0;
  }

  state->wScope = card->wScope;
  state->nFetchUnit = card->dwFetchUnit;

  // An output joins burst mode once an earlier card bursts, even if its own bNoBurst is set. With
  // a bursting input at index 0 and an output at index 1 that has bNoBurst = 1, the output still
  // gets bBurst = 1. An input follows its own setting.
  state->bBurst = card->bNoBurst == 0;
  if (run->bBurstCard && !state->bInput)
    state->bBurst = 1;
  if (state->bBurst)
    run->bBurstCard = 1;

  state->bWarningFails = card->bWarningsAllowed == 0;

  if (!card->bBackup) {
    state->wBackup = 0;
  } else {
    state->wBackup = card->bBackupAlways ? BACKUP_ALWAYS : BACKUP_ON_ERROR;
    if (card->bBackupAppend)
      state->wBackup |= BACKUP_APPEND;
    // Aliases must be resolved before makeBackupPath looks for the last slash, since the resolved
    // text may hold a different directory.
    if (useAliases && !resolveAlias(run, scope, card->szBackupPath, kBackupSize,
                                    &card->wBackupPathKind, card, true)) {
      debugRecord(__LINE__, errno, "Error - OverrideCards(); Display Text Alloc Failure.");
      return false;
    }
    if (!makeBackupPath(run, card, state)) {
      debugRecord(__LINE__, 0, "Error - OverrideCards(); Backup Path Too Long: ",
                  card->szBackupPath);
      return false;
    }
  }

  // A default that does nothing, so that DeleteIOfiles has a function to call for a card that has
  // not been given another one.
  state->lpfnDelete = DummyDelete;

  // A backup path relative to the map directory (kind 21), and any relative
  // path of a card that backs up: the working directory changes with every
  // map the process runs, so the name is made absolute now.
  if (card->szBackupPath[0] != '\0' && (card->wBackupPathKind == 21 || state->wBackup != 0) &&
      card->szBackupPath[0] != '/' &&
      !prependDirectory(card->szBackupPath, kBackupSize, run->szMapDir)) {
    debugRecord(__LINE__, 0, "Error - OverrideCards(); Backup Path Too Long: ",
                card->szBackupPath);
    return false;
  }

  // The type is read again here because alias resolution received its address and may have changed
  // it.
  uint16_t type = card->wAdapterType;
  if (type == ADAPTER_FILE) {
    if (card->szCommand[0] != '/' &&
        !prependDirectory(card->szCommand, kCommandSize, run->szMapDir)) {
      debugRecord(__LINE__, 0, "Error - OverrideCards(); File Name Too Long: ", card->szCommand);
      return false;
    }
  } else if (type == ADAPTER_DATABASE) {
    state->bRMServed = AdptTestCondition(ADAPTER_DATABASE, ADPT_COND_RM_STREAM) ? 1 : 0;
  } else if (type == 31) {
    state->bRMServed = 1;
  } else if (type > 99) {
    if (!GetAdapterShadow(run, i, type))
      return false;
    // Type 113 is not asked and keeps the 0 that the state array was allocated with.
    if (type != 113)
      state->bRMServed = AdptTestCondition(type, ADPT_COND_RM_STREAM) ? 1 : 0;
  }
  return true;
}

} // namespace

// Replaces the card's database text with a copy of the given text, cut to 2050 characters; null
// becomes an empty text. The block has the full fixed size, however short the text, because alias
// resolution may lengthen it in place. The old text is freed after the copy is made, so a failed
// allocation leaves it standing.
extern "C" int DoDBoverride(MAPSTORUN* run, int card, const char* text)
{
  CardRunState* state = &run->pCardState[card];
  char* block = static_cast<char*>(malloc(kDBTextSize));
  if (block == nullptr) {
    debugRecord(__LINE__, errno, "Error - DoDBoverride(); Malloc Failure.");
    return 0;
  }
  snprintf(block, kDBTextSize, "%s", text != nullptr ? text : "");
  free(state->pszText);
  state->pszText = block;
  return 1;
}

// Builds "library,function,command" in the state's pszText, choosing the get function for an input
// and the put function for an output. The state's direction must therefore be set first. The
// previous text is freed at the start, and on failure pszText is null. A text that does not fit is
// refused, not cut.
extern "C" int GetAdapterShadow(MAPSTORUN* run, int card, uint16_t adapterType)
{
  CardRunState* state = &run->pCardState[card];
  CARDINFO* info = &run->opts.pCardInfo[card];
  free(state->pszText);
  state->pszText = static_cast<char*>(malloc(kAdapterTextSize));
  if (state->pszText == nullptr) {
    debugRecord(__LINE__, errno, "Error - GetAdapterShadow(); Malloc Failure.");
    return 0;
  }
  char library[2051];
  char function[2051];
  int out = 0;
  bool ok = GetAdptString(library, adapterType, ADPT_FIELD_LIBRARY, 2050, &out) != 0;
  if (ok) {
    library[sizeof library - 1] = '\0';
    ok = GetAdptString(function, adapterType, state->bInput ? ADPT_FIELD_GET : ADPT_FIELD_PUT, 2050, &out) != 0;
    function[sizeof function - 1] = '\0';
    // A plug-in library has no get or put function: the resource manager
    // drives it through its entry points.
    if (!ok && AdptTestCondition(adapterType, ADPT_COND_PLUGIN)) {
      // With an empty function name the text keeps its three parts, as in "library,,command".
      function[0] = '\0';
      ok = true;
    }
  }
  if (ok) {
    int n = snprintf(state->pszText, kAdapterTextSize, "%s,%s,%s", library, function,
                     info->szCommand);
    ok = n >= 0 && static_cast<size_t>(n) < kAdapterTextSize;
    if (!ok)
      debugRecord(__LINE__, 0, "Error - GetAdapterShadow(); Adapter Text Too Long: ",
                  info->szCommand);
  } else {
    debugRecord(__LINE__, 0, "Error - GetAdapterShadow(); Adapter Library Or Function Not Found.");
  }
  if (!ok) {
    free(state->pszText);
    state->pszText = nullptr;
    return 0;
  }
  return 1;
}

// Builds the state array in three passes: direction and number of each card, then the overrides,
// then the derived values. It must run before the shadow functions, which read those states.
// Returns 0 when there are no cards or a step fails, and a failure can leave some cards already
// changed.
extern "C" int OverrideCards(MAPSTORUN* run, EngineIoVector* vector)
{
  (void)vector;
  uint32_t n = run->opts.dwCardCount;
  CARDINFO* cards = run->opts.pCardInfo;
  if (n == 0 || cards == nullptr)
    return 0;
  CardRunState* states = static_cast<CardRunState*>(calloc(n, sizeof(CardRunState)));
  if (states == nullptr) {
    debugRecord(__LINE__, errno, "Error - OverrideCards(); Calloc Failure.");
    return 0;
  }
  // The former array is released after the new one is allocated, so a failed allocation leaves the
  // run with its old states.
  free(run->pCardState);
  run->pCardState = states;

  uint32_t inputs = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (cards[i].bFlags & CARD_FLAG_INPUT) {
      states[i].bInput = 1;
      // Numbers count from 0 within each direction, given that inputs come first. Two inputs
      // followed by two outputs get 0, 1, 0, 1.
      states[i].nNumber = i;
      ++inputs;
    } else {
      states[i].bInput = 0;
      states[i].nNumber = i - inputs;
    }
    memset(&cards[i].esi, 0, 16);
    cards[i].pDisplay = nullptr;
  }
  run->nInputCards = inputs;
  run->nNextEcho = 0;
  run->nCardsOpened = 0;

  for (uint32_t o = 0; o < run->nOverrides && run->pOverrides != nullptr; ++o) {
    const CARDINFO* ovr = &run->pOverrides[o];
    bool ovrInput = (ovr->bFlags & CARD_FLAG_INPUT) != 0;
    // Override records number outputs on their own, while the cards' numbers run on after the
    // inputs. With two inputs, an override for output 1 looks for card number 3.
    uint32_t number = ovr->wCardNumber + (ovrInput ? 0 : inputs);
    for (uint32_t c = 0; c < n; ++c) {
      if (((cards[c].bFlags & CARD_FLAG_INPUT) != 0) != ovrInput || cards[c].wCardNumber != number)
        continue;
      // Records are applied in order, so where two set the same field of one card, the later one
      // wins.
      if (!applyOverride(run, static_cast<int>(c), &cards[c], ovr))
        return 0;
    }
  }

  AliasScope scope = cardAliasScope(run);
  bool useAliases = scope.table != nullptr;
  // Cleared before the loop because deriveCardState both reads and sets it from card to card.
  run->bBurstCard = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (!deriveCardState(run, static_cast<int>(i), scope, useAliases))
      return 0;
  return 1;
}

// Makes the shadow name for one file card and stores it in the state's pszText; szCommand keeps
// the real target. An input without the shadow flag needs none, which counts as success.
extern "C" int CheckForShadowFile(MAPSTORUN* run, EngineIoContext* context, int card)
{
  CARDINFO* info = &run->opts.pCardInfo[card];
  CardRunState* state = &run->pCardState[card];
  if (state->bInput && !(info->bFlags & CARD_FLAG_SHADOW_INPUT))
    return 1;
  char* work = run->szWork2;
  snprintf(work, sizeof run->szWork2, "%s", info->szCommand);
  char* slash = strrchr(work, '/');
  // The target's directory is kept and only the file name replaced, so the shadow lies beside its
  // target. For "/data/out.txt" dirLength is 6 and the shadow name is written after "/data/".
  size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - work) + 1 : 0;
  work[dirLength] = '\0';
  if (MakeShadowFileName(work + dirLength, sizeof run->szWork2 - dirLength, Use83ShadowNames(),
                         RunFilePrefix(run), run->szMapName, szPIDandTIME, run->dwUniqueNum,
                         state->bInput != 0, state->nNumber + 1) < 0) {
    debugRecord(__LINE__, 0, "Error - CheckForShadowFile(); Shadow Name Too Long: ",
                info->szCommand);
    return 0;
  }
  char* name = strdup(work);
  if (name == nullptr) {
    debugRecord(__LINE__, errno, "Error - CheckForShadowFile(); Malloc Failure.");
    return 0;
  }
  free(state->pszText);
  state->pszText = name;
  // The run claims its shadow while it lives: a shadow left by a process
  // that is gone is removed by the next commit to the same target.
  vespClaimShadow(info->szCommand, name);
  if (state->bInput)
    CopyShadowFile(run, context, info->szCommand, state->pszText);
  return 1;
}

extern "C" int DoShadows(MAPSTORUN* run, EngineIoVector* vector)
{
  EngineIoContext* context = vector != nullptr ? vector->pContext : nullptr;
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i)
    if (run->opts.pCardInfo[i].wAdapterType == ADAPTER_FILE &&
        !CheckForShadowFile(run, context, static_cast<int>(i)))
      return 0;
  return 1;
}

// Does the work of DoShadows for a thread's run, but takes the adapter type from the thread's pIO
// entries instead of the cards. pIO must have an entry for each card of the run. A missing run or
// pIO is a failure here.
extern "C" int DoShadowsES(THREADPARAM* tp, EngineIoVector* vector)
{
  MAPSTORUN* run = tp->pMapRun;
  if (run == nullptr || tp->pIO == nullptr)
    return 0;
  EngineIoContext* context = vector != nullptr ? vector->pContext : nullptr;
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i)
    if (tp->pIO[i].wAdapterType == ADAPTER_FILE &&
        !CheckForShadowFile(run, context, static_cast<int>(i)))
      return 0;
  return 1;
}

// Frees the display texts of the run's paths and of its cards. Each pointer is set to null
// afterwards, so the function can be called again and later code can store new texts. The card
// array itself is not freed.
extern "C" void FreeMaskedAliasesCommandLines(MAPSTORUN* run)
{
  free(run->pszAuditPathText);
  run->pszAuditPathText = nullptr;
  free(run->pszTracePathText);
  run->pszTracePathText = nullptr;
  free(run->pszWorkDirText);
  run->pszWorkDirText = nullptr;
  if (run->opts.pCardInfo == nullptr)
    return;
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) {
    CardDisplayPair* pair = run->opts.pCardInfo[i].pDisplay;
    if (pair == nullptr)
      continue;
    free(pair->pszCommand);
    free(pair->pszBackupPath);
    free(pair);
    run->opts.pCardInfo[i].pDisplay = nullptr;
  }
}

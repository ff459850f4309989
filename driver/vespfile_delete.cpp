// Removal of run files after a run: the sources and targets that the cards'
// actions consume, and the run's work files; and the delete flags handed to
// the resource manager with the run entry.

#include "vespfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "vespioex.h"

namespace {

// A run with no run list or no extension counts as not interactive. The answer decides whether
// deleteIOfilesOfRun removes files itself or leaves them to the card's delete function.
bool interactive(const MAPSTORUN* run)
{
  const MapRunList* list = run->pRunList;
  return list != nullptr && list->pExtension != nullptr && list->pExtension->bInteractive;
}

bool deletesSource(uint16_t action)
{
  return (action & (ACTION_DELETE | ACTION_DELETE_EMPTY)) != 0;
}

// A name that cannot be examined, or that is not a regular file, counts as not empty and so is not
// deleted on this ground.
bool isEmptyFile(const char* name)
{
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The caller's array needs room for one flag per card. Delete-if-empty also sets the flag, without
// a look at the file.
int delFlagsOfRun(MAPSTORUN* run, uint8_t flags[])
{
  if (run == nullptr || flags == nullptr)
    return 1;
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i)
    flags[i] = (run->pCardState != nullptr && deletesSource(run->pCardState[i].wAction)) ? 1 : 0;
  return 1;
}

int deleteIOfilesOfRun(MAPSTORUN* run, int force)
{
  if (run == nullptr || run->pCardState == nullptr || run->opts.pCardInfo == nullptr)
    return 1;
  bool console = interactive(run);
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) {
    CARDINFO* card = &run->opts.pCardInfo[i];
    CardRunState* state = &run->pCardState[i];
    // Unless forced, a card with rollback set keeps its file or source whatever its action says.
    if (!force && card->bRollback)
      continue;
    bool file = card->wAdapterType == ADAPTER_FILE;
    // Delete-if-empty applies to file cards only; plain delete applies to every adapter type.
    bool remove = (state->wAction & ACTION_DELETE) != 0 ||
                  (file && (state->wAction & ACTION_DELETE_EMPTY) && isEmptyFile(card->szCommand));
    if (!remove)
      continue;
    if (file && !console) {
      ::remove(card->szCommand);
    } else if (state->lpfnDelete != nullptr) {
      RunParmBlock block;
      memset(&block, 0, sizeof block);
      block.dwSize = RUNPARMBLOCK_SIZE;
      block.pContext = state->pAdapterContext;
      block.pszCommand = card->szCommand;
      state->lpfnDelete(&block);
    }
  }
  return 1;
}

} // namespace

extern "C" void DeleteWorkFiles(MAPSTORUN* run)
{
  // Without a prefix the names would fall in the working directory.
  if (run->bWorkInMemory || run->opts.pCardInfo == nullptr || run->szWorkPrefix[0] == '\0')
    return;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  char name[sizeof run->szWorkPrefix + 8];
  for (uint32_t i = 0; i < run->opts.dwCardCount; ++i) {
    const CARDINFO* card = &run->opts.pCardInfo[i];
    bool input = (card->bFlags & CARD_FLAG_INPUT) != 0;
    // The index is taken before the reuse check, so a kept file still uses up its number. If the
    // first input is reused, the second is still removed under index 1.
    uint32_t index = input ? inputs++ : outputs++;
    if (input && (card->bFlags & CARD_FLAG_REUSE_WORK))
      continue;
    char code[3];
    GetWorkFileCode(index, code);
    snprintf(name, sizeof name, "%s%s%s", run->szWorkPrefix, input ? "I" : "O", code);
    ::remove(name);
  }
}

extern "C" int DummyDelete(RunParmBlock* block)
{
  (void)block;
  return 0;
}

// Without a context there is no run; the result is then 1 and the flags are left untouched.
extern "C" int DoDelFlagsForRM(EngineIoVector* vector, uint8_t flags[])
{
  EngineIoContext* context = IoContextOf(vector);
  return delFlagsOfRun(context != nullptr ? context->pRun : nullptr, flags);
}

extern "C" int DeleteIOfiles(EngineIoVector* vector, int force)
{
  EngineIoContext* context = IoContextOf(vector);
  return deleteIOfilesOfRun(context != nullptr ? context->pRun : nullptr, force);
}

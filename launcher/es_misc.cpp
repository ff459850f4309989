// The file-journal hook of the commit.
#include <cstdlib>
#include <cstring>

#include "cardrunstate.h"
#include "launchsvc.h"

extern "C" {

JournalFileTriggerFn lpfnJournalFileTrigger = nullptr;

uint32_t UpdateK4FileJournal(THREADPARAM* pRun, uint32_t dwState, uint16_t wSlot) {
  if (pRun == nullptr || !pRun->journal.bActive || wSlot == JOURNAL_SLOT_NONE) return 1;
  // A slot outside the run's output entries names nothing to update.
  if (pRun->journal.pOutputs == nullptr || wSlot >= pRun->journal.wOutputs) return 1;
  pRun->journal.pOutputs[wSlot].wStatus = static_cast<uint16_t>(dwState);
  if (lpfnJournalFileTrigger != nullptr) {
    RunParmBlock block;
    memset(&block, 0, sizeof(block));
    block.dwSize = RUNPARMBLOCK_SIZE;
    block.dwInstance = pRun->dwInstance;
    block.pInput = &pRun->journal;
    block.wNumber = wSlot;
    block.wScope = JOURNAL_OP_COMMIT;
    lpfnJournalFileTrigger(&block);
  }
  return 1;
}

}  // extern "C"

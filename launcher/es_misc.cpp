// The file-journal hooks of a launcher run: the run announced to the file
// adapter library with the trigger files it consumes and the files it
// writes (InitializeK4FileJournal), each commit of one of those outputs or
// of the audit log (UpdateK4FileJournal, called by the driver) and the end
// of the run (TerminateK4FileJournal). Every call hands the library the
// address of the run's JournalRecord in a zeroed 808-byte block.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "cardrunstate.h"
#include "es_misc.h"
#include "launchsvc.h"
#include "watch.h"

namespace {

void CallJournal(THREADPARAM* run, uint16_t operation, uint16_t slot) {
  if (lpfnJournalFileTrigger == nullptr) return;
  RunParmBlock block;
  memset(&block, 0, sizeof(block));
  block.dwSize = RUNPARMBLOCK_SIZE;
  block.dwInstance = run->dwInstance;
  block.pInput = &run->journal;
  if (operation == JOURNAL_OP_COMMIT) block.wNumber = slot;
  block.wScope = operation;
  lpfnJournalFileTrigger(&block);  // its result is not used
}

// The record of a run without a journal: inactive, no arrays.
void ClearJournal(JournalRecord* journal) { memset(journal, 0, sizeof(*journal)); }

}  // namespace

extern "C" {

JournalFileTriggerFn lpfnJournalFileTrigger = nullptr;

uint32_t InitializeK4FileJournal(THREADPARAM* pRun) {
  if (pRun == nullptr || pRun->pMapRun == nullptr || pRun->pIO == nullptr || se.ppet == nullptr ||
      *se.ppet == nullptr || pRun->dwWatch >= se.dwCount)
    return 1;
  MAPSTORUN* r = pRun->pMapRun;
  const EVENT_TRIGGER& w = (*se.ppet)[pRun->dwWatch];
  CardRunState* states = r->pCardState;
  CARDINFO* cards = r->opts.pCardInfo;
  const uint32_t n = static_cast<uint32_t>(w.wInputs) + w.wOutputs;
  // The run's cards are the watch's, inputs first.
  if (states == nullptr || cards == nullptr || r->opts.dwCardCount != n ||
      n != static_cast<uint32_t>(pRun->wInputs) + pRun->wOutputs)
    return 1;

  // Consumed trigger files: file inputs that start runs and are deleted
  // after the run.
  uint16_t inputs = 0;
  for (uint32_t i = 0; i < w.wInputs; ++i) {
    const bool journaled =
        w.pInputs[i].bTrigger && states[i].wAction == ACTION_DELETE && pRun->pIO[i].wAdapterType == ADAPTER_FILE;
    states[i].wJournalSlot = journaled ? inputs++ : JOURNAL_SLOT_NONE;
  }
  if (inputs == 0) return 1;

  uint16_t outputs = 0;
  for (uint32_t j = 0; j < w.wOutputs; ++j) {
    const uint32_t i = w.wInputs + j;
    states[i].wJournalSlot = pRun->pIO[i].wAdapterType == ADAPTER_FILE ? outputs++ : JOURNAL_SLOT_NONE;
  }
  const bool audit = r->pszAuditShadow != nullptr;
  r->wAuditJournalSlot = audit ? outputs++ : JOURNAL_SLOT_NONE;
  if (outputs == 0) {
    ClearJournal(&pRun->journal);
    return 1;
  }

  JournalRecord& journal = pRun->journal;
  ClearJournal(&journal);
  auto* in = static_cast<JournalInput*>(calloc(inputs, sizeof(JournalInput)));
  auto* out = static_cast<JournalOutput*>(calloc(outputs, sizeof(JournalOutput)));
  if (in == nullptr || out == nullptr) {
    free(in);
    free(out);
    return 0;  // the run goes on without a journal
  }
  for (uint32_t i = 0; i < w.wInputs; ++i) {
    if (states[i].wJournalSlot == JOURNAL_SLOT_NONE) continue;
    JournalInput& e = in[states[i].wJournalSlot];
    e.pszPath = cards[i].szCommand;
    struct stat st;
    if (stat(e.pszPath, &st) == 0) {
      e.dwSize = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));  // the low 32 bits
      e.tModified = static_cast<int64_t>(st.st_mtime);
    }
  }
  for (uint32_t j = 0; j < w.wOutputs; ++j) {
    const uint32_t i = w.wInputs + j;
    if (states[i].wJournalSlot == JOURNAL_SLOT_NONE) continue;
    JournalOutput& e = out[states[i].wJournalSlot];
    e.pszPath = cards[i].szCommand;
    e.pszShadow = states[i].pszText;
    e.wAction = states[i].wAction;
  }
  if (audit) {
    JournalOutput& e = out[r->wAuditJournalSlot];
    e.pszPath = r->szAuditFile;
    e.pszShadow = r->pszAuditShadow;
  }
  journal.wInputs = inputs;
  journal.wOutputs = outputs;
  journal.pInputs = in;
  journal.pOutputs = out;
  CallJournal(pRun, JOURNAL_OP_START, 0);
  journal.bActive = 1;
  return 1;
}

uint32_t UpdateK4FileJournal(THREADPARAM* pRun, uint32_t dwState, uint16_t wSlot) {
  if (pRun == nullptr || !pRun->journal.bActive || wSlot == JOURNAL_SLOT_NONE) return 1;
  // A slot outside the run's output entries names nothing to update.
  if (pRun->journal.pOutputs == nullptr || wSlot >= pRun->journal.wOutputs) return 1;
  pRun->journal.pOutputs[wSlot].wStatus = static_cast<uint16_t>(dwState);
  CallJournal(pRun, JOURNAL_OP_COMMIT, wSlot);
  return 1;
}

uint32_t TerminateK4FileJournal(THREADPARAM* pRun) {
  if (pRun == nullptr || !pRun->journal.bActive) return 1;
  CallJournal(pRun, JOURNAL_OP_END, 0);
  free(pRun->journal.pInputs);
  free(pRun->journal.pOutputs);
  // Nothing of the released arrays stays reachable: a late update does nothing.
  ClearJournal(&pRun->journal);
  return 1;
}

}  // extern "C"

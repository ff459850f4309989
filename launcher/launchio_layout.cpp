// Record layouts of the system-definition files: the sizes of each layout,
// the upgrades of layouts 22, 23 and 24 to the native layout 25, and the
// termination of the texts the launcher reads.
#include <cstring>

#include "launchio.h"
#include "launchio_int.h"

namespace {

// Copies a text field up to its terminator into another field; a text that
// fills its field without one ends at the field's last byte.
void CopyText(char* to, size_t toSize, const char* from, size_t fromSize) {
  size_t n = strnlen(from, fromSize - 1);
  if (n > toSize - 1) n = toSize - 1;
  memcpy(to, from, n);
  to[n] = '\0';
}

template <size_t N>
void Terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

}  // namespace

void TerminateWatchTexts(EVENT_TRIGGER* pet) {
  Terminate(pet->szMapPath);
  Terminate(pet->szComponent);
  Terminate(pet->exeOpts.szAuditPath);
  Terminate(pet->exeOpts.szTracePath);
  Terminate(pet->exeOpts.szWorkDir);
}

void TerminateInputTexts(MAPINPUTCARDS* pic) {
  Terminate(pic->szName);
  Terminate(pic->szBackup);
}

void TerminateOutputTexts(MAPOUTPUTCARDS* poc) {
  Terminate(poc->szName);
  Terminate(poc->szBackup);
}

extern "C" {

void ConvertET81toET(const EVENT_TRIGGER81* pOld, EVENT_TRIGGER* pNew) {
  memset(pNew, 0, sizeof *pNew);
  // Everything up to the engine's text stays where it was; the layout-24
  // bytes behind it are not the native fields and start empty.
  memcpy(pNew, pOld, offsetof(EVENT_TRIGGER, exeOpts) + offsetof(EXEOPTS, szEngineText));
  pNew->dwPendingHigh = pOld->dwPendingHigh;
  pNew->dwPendingLow = pOld->dwPendingLow;
}

void ConvertET75toET(const EVENT_TRIGGER75* pOld, EVENT_TRIGGER* pNew) {
  memset(pNew, 0, sizeof *pNew);
  memcpy(pNew, pOld, offsetof(EVENT_TRIGGER75, dwPendingHigh));
  pNew->dwPendingHigh = pOld->dwPendingHigh;
  pNew->dwPendingLow = pOld->dwPendingLow;
}

}  // extern "C"

namespace {

// The fields every input-card layout shares, by name.
template <typename Old>
void CopyInputFields(const Old* o, MAPINPUTCARDS* n) {
  memset(n, 0, sizeof *n);
  n->nRetryCount = o->nRetryCount;
  n->nRetryInterval = o->nRetryInterval;
  n->bTrigger = o->bTrigger;
  n->bKeepWork = o->bKeepWork;
  n->bRollback = o->bRollback;
  n->wAction = o->wAction;
  n->wType = o->wType;
  CopyText(n->szName, sizeof n->szName, o->szName, sizeof o->szName);
  CopyText(n->szBackup, sizeof n->szBackup, o->szBackup, sizeof o->szBackup);
  n->dwAdapterOption = o->dwAdapterOption;
  n->bTransaction = o->bTransaction;
  n->bAdapterFailure = o->bAdapterFailure;
  n->wScope = o->wScope;
  n->wBackupBits = o->wBackupBits;
  n->wReserved2352 = o->wReserved2352;
  n->wOptionByte = o->wOptionByte;
}

template <typename Old>
void CopyOutputFields(const Old* o, MAPOUTPUTCARDS* n) {
  memset(n, 0, sizeof *n);
  n->nRetryCount = o->nRetryCount;
  n->nRetryInterval = o->nRetryInterval;
  n->bAppend = o->bAppend;
  n->bRollback = o->bRollback;
  n->wAction = o->wAction;
  n->wType = o->wType;
  CopyText(n->szName, sizeof n->szName, o->szName, sizeof o->szName);
  CopyText(n->szBackup, sizeof n->szBackup, o->szBackup, sizeof o->szBackup);
  n->dwAdapterOption = o->dwAdapterOption;
  n->bTransaction = o->bTransaction;
  n->bAdapterFailure = o->bAdapterFailure;
  n->wScope = o->wScope;
  n->wBackupBits = o->wBackupBits;
  n->wReserved2348 = o->wReserved2348;
  n->wOptionByte = o->wOptionByte;
}

}  // namespace

extern "C" {

void ConvertMIC81toMIC(const MAPINPUTCARDS81* pOld, MAPINPUTCARDS* pNew) { CopyInputFields(pOld, pNew); }
void ConvertMOC81toMOC(const MAPOUTPUTCARDS81* pOld, MAPOUTPUTCARDS* pNew) { CopyOutputFields(pOld, pNew); }
void ConvertMIC75toMIC(const MAPINPUTCARDS75* pOld, MAPINPUTCARDS* pNew) { CopyInputFields(pOld, pNew); }
void ConvertMOC75toMOC(const MAPOUTPUTCARDS75* pOld, MAPOUTPUTCARDS* pNew) { CopyOutputFields(pOld, pNew); }

}  // extern "C"

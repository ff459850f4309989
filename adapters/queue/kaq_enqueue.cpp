// Enqueue: opening and closing a put, the payload, the enqueue and the
// large-object write-back.
//
// Not built yet: these members fail cleanly until the enqueue is built
// here; a stop has nothing to release.
#include "k4aq.h"

void CKaqAdapter::_OnStartPut(CKaqConnection&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_OnStartPut"); }

void CKaqAdapter::_OnStopPut(CKaqConnection&) {}

int CKaqAdapter::_ProcessData(CKaqConnection&, int&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_ProcessData"); }

void CKaqAdapter::_Enqueue(CKaqConnection&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_Enqueue"); }

int CKaqAdapter::_ProcessDataWriteLobs(CKaqConnection&) {
  _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_ProcessDataWriteLobs");
}

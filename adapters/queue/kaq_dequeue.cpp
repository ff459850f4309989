// Dequeue: opening and closing a get, one dequeue, writing the message.
//
// Not built yet: these members fail cleanly until the dequeue is built
// here; a stop has nothing to release.
#include "k4aq.h"

void CKaqAdapter::_OnStartGet(CKaqConnection&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_OnStartGet"); }

void CKaqAdapter::_OnStopGet(CKaqConnection&) {}

int CKaqAdapter::_Dequeue(CKaqConnection&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_Dequeue"); }

void CKaqAdapter::_ProcessObject(CKaqConnection&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_ProcessObject"); }

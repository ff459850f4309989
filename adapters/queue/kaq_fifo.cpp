// The queue listener: message-id queue, polling thread, notification
// callback and Listen.
//
// Not built yet: the listener fails cleanly until it is built here.
#include <new>

#include "k4aq.h"

void CKaqAdapter::_init8iListener(CKaqConnection&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_init8iListener"); }

long CKaqAdapter::Listen(CEzrConnection&) {
  static const char kName[] = "CKaqAdapter::Listen";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    _kaqThrow(KAQ_E_UNKNOWN, kName);
  } catch (const CEzrException& exception) {
    _FailOperation(&exception);
  }
}

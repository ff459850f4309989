// CKaqConnection: one Oracle session of the adapter.
//
// Not built yet beyond construction and destruction: Connect fails cleanly
// and Disconnect has nothing to release until the connection is built here.
#include <cstring>

#include "k4aq.h"

CKaqConnection::CKaqConnection()
    : m_pEnv(nullptr),
      m_pErr(nullptr),
      m_pSrv(nullptr),
      m_pSvc(nullptr),
      m_pUsr(nullptr),
      m_nScope(0),
      m_nProp307(0),
      m_nAction(0),
      m_nCardMode(0),
      m_bGlobalTrans(0),
      m_nErrorsOnly(0),
      m_pSubscription(nullptr),
      m_nInstanceId(0) {
  std::memset(&m_DbContext, 0, sizeof m_DbContext);
  m_nInstanceId = static_cast<int32_t>(ezrInterlockedIncrement(&m_lInstanceCount));
  gDebugTrace.Printf("Instance ID = %d", m_nInstanceId);
}

CKaqConnection::~CKaqConnection() {}

void CKaqConnection::Connect(const CEzrAdapter&) { _kaqThrow(KAQ_E_UNKNOWN, "CKaqConnection::Connect"); }

void CKaqConnection::Disconnect() {}

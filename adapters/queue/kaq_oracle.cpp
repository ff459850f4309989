// The Oracle status rule.
#include "kaq_oracle.h"

int _kaqOracleStatus(CKaqAdapter* adapter, CKaqConnection& c, const char* label, sword status,
                     const char* function) {
  CEzrTrace* trace = adapter && adapter->m_pTrace ? adapter->m_pTrace : &gDebugTrace;
  int result = adpOraLogError(trace, c.m_pEnv, _kaqErr(c), c.m_pSvc, label, status);
  if (result == 0 || result == KAQ_ORA_CONTINUE_1 || result == KAQ_ORA_CONTINUE_2) return result;
  if (adapter) {
    adapter->_ErrorTraceStep();
    // The step reopened the trace: the Oracle text goes into it again.
    if (adapter->m_nErrorsOnly != 0) adpOraLogError(adapter->m_pTrace, c.m_pEnv, _kaqErr(c), c.m_pSvc, label, status);
  }
  _kaqThrow(result, function);
}

namespace {

// The calling thread's own error handle and the connection it stands for.
thread_local const CKaqConnection* tOwnConnection = nullptr;
thread_local OCIError* tOwnErr = nullptr;

}  // namespace

OCIError* _kaqErr(const CKaqConnection& c) { return tOwnConnection == &c && tOwnErr ? tOwnErr : c.m_pErr; }

CKaqOwnError::CKaqOwnError(CKaqAdapter& adapter, CKaqConnection& c, const char* function)
    : m_pErr(nullptr), m_pPrevConnection(tOwnConnection), m_pPrevErr(tOwnErr) {
  _kaqOracleStatus(adapter, c, "OCIHandleAlloc(OCI_HTYPE_ERROR)",
                   OCIHandleAlloc(c.m_pEnv, reinterpret_cast<void**>(&m_pErr), OCI_HTYPE_ERROR, 0, nullptr), function);
  tOwnConnection = &c;
  tOwnErr = m_pErr;
}

CKaqOwnError::~CKaqOwnError() {
  tOwnConnection = m_pPrevConnection;
  tOwnErr = m_pPrevErr;
  if (m_pErr) OCIHandleFree(m_pErr, OCI_HTYPE_ERROR);
}

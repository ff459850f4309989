// The Oracle status rule.
#include "kaq_oracle.h"

int _kaqOracleStatus(CKaqAdapter* adapter, CKaqConnection& c, const char* label, sword status,
                     const char* function) {
  CEzrTrace* trace = adapter && adapter->m_pTrace ? adapter->m_pTrace : &gDebugTrace;
  int result = adpOraLogError(trace, c.m_pEnv, c.m_pErr, c.m_pSvc, label, status);
  if (result == 0 || result == KAQ_ORA_CONTINUE_1 || result == KAQ_ORA_CONTINUE_2) return result;
  if (adapter) {
    adapter->_ErrorTraceStep();
    // The step reopened the trace: the Oracle text goes into it again.
    if (adapter->m_nErrorsOnly != 0) adpOraLogError(adapter->m_pTrace, c.m_pEnv, c.m_pErr, c.m_pSvc, label, status);
  }
  _kaqThrow(result, function);
}

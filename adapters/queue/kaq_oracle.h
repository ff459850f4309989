// The Oracle status rule every Oracle call of the adapter follows.
#pragma once

#include "k4aq.h"
#include "platform/adpora.h"

// Codes of adpOraLogError that let the caller go on besides 0.
constexpr int KAQ_ORA_CONTINUE_1 = 25228;
constexpr int KAQ_ORA_CONTINUE_2 = 25237;

// Hands status to adpOraLogError with label (trace: the adapter's current
// trace, else gDebugTrace). 0, 25228 and 25237 are returned; any other
// result runs the adapter's error-trace step (none without an adapter),
// passes the status to adpOraLogError once more when that step reopened
// the trace, and is thrown as CEzrException(result, function).
int _kaqOracleStatus(CKaqAdapter* adapter, CKaqConnection& connection, const char* label, sword status,
                     const char* function);
inline int _kaqOracleStatus(CKaqAdapter& adapter, CKaqConnection& connection, const char* label, sword status,
                            const char* function) {
  return _kaqOracleStatus(&adapter, connection, label, status, function);
}

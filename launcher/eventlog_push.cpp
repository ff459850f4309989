// The pushes DoStat makes to status clients and the pending-start
// evaluation. The status service brings their bodies (threshold notices,
// state changes, map failures and the launcher-wide pending marks); until it
// does, they push nothing and change nothing.
#include "lstat.h"

extern "C" {

int SendThresholdInfo(uint32_t /*dwType*/, uint32_t /*dwValue*/) { return 1; }

int SendStateChange(uint32_t /*dwState*/) { return 1; }

int SendMapFailure(THREADPARAM* /*pRun*/) { return 1; }

void EvaluatePendingStarts(uint32_t /*dwPending*/) {}

}  // extern "C"

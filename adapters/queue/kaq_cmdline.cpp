// Adapter command line, properties, trace set-up, checks and the adapter
// information block.
//
// Not built yet: these members fail cleanly until the command line is
// built here.
#include "k4aq.h"

void CKaqAdapter::_SetDefaultProperties() {}

void CKaqAdapter::_ParseCommandLine() { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_ParseCommandLine"); }

void CKaqAdapter::_CheckProperties() { _kaqThrow(KAQ_E_UNKNOWN, "CKaqAdapter::_CheckProperties"); }

void CKaqAdapter::_DumpAdapterInfo() {}

// Nothing to do while errors-only tracing cannot be chosen.
void CKaqAdapter::_ErrorTraceStep() {}

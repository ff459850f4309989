// Watches loaded from the system-definition files.
#include "launchsvc.h"
#include "watch.h"

extern "C" {

SYSTEM_EVENTS se;
TIMETORUN ttr[MAX_WATCHES];

// The file adapter's delete function, bound once the watches are loaded;
// null until then.
CardDeleteFn lpfnFileDelete = nullptr;

}  // extern "C"

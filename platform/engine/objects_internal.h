// What the engine needs of the object model beyond the public calls.
#pragma once

#include "platform/ezrobj.h"

namespace ezr {

// The map object a run of the compiled map at path reports its events to:
// the calling thread's running map (between its events 64 and 128), else the
// most recently created live map object of that path; null when none. The
// handle may be gone by the time it is used; every call checks it.
EzrObject* currentMapObject(const char* path);

// True when a test armed a failure of the call (EngineTestFailNext) and this
// call is one of those that fail.
bool injectedFailure(const char* call);

}  // namespace ezr

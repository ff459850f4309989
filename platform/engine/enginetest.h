// Inspection calls of the engine stand-in for tests: what a map object was
// told. Not part of the engine's interface to the system.
#pragma once

#include <cstdint>

#include "platform/ezrobj.h"

struct EzrMapEventRecord {
  uint32_t event;
  uint32_t a;
  uint32_t b;
};

extern "C" {
// Copies up to max of the map's events, oldest first, and their total count
// into *count. 0, or an error for a handle that is no live map.
int ezrMapGetEvents(EzrObject* map, EzrMapEventRecord* out, uint32_t max, uint32_t* count);
// Why the calling thread's last reading of a compiled map failed ("" when
// none failed): the line and the fault of a malformed map.
const char* EngineLastMessage(void);
// Makes the next count calls of an object-model call (its name, e.g.
// "ezrPropertySetInteger"; for the property calls only those of property, or
// of any with UINT32_MAX) fail with EZR_E_MEMORY, for tests of the callers'
// failure paths. "ezrThreadCreate" makes thread starts fail (-1).
int EngineTestFailNext(const char* call, uint32_t property, int count);
}

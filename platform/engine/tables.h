// What the stand-ins of the maker's other libraries know of the engine: its
// tables, whose handle (hpt) the resource manager takes as well. Not part of
// the engine's interface to the system.
#pragma once

extern "C" {
// 1 while table is a table made by InitTable and not yet destroyed, else 0.
int EngineIsTable(const void* table);
}

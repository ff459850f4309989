// Inspection calls of the resource-manager stand-in for tests; not part of
// the manager's interface to the system.
#pragma once

#include <cstdint>

extern "C" {
// Run entries registered and not yet removed.
uint32_t RMRunEntryCount(void);
// 1 when the run entry is registered.
int RMHasRunEntry(uint64_t runEntry);
}

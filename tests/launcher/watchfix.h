// An in-memory watch table for tests of the run state, the run parameters and
// the pending queues: fills `se` with watches built card by card and
// initialises their locks in `ttr`; everything is released and cleared again
// when the object goes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vespmutx.h"
#include "watch.h"

namespace vesptest {

// Turns plain descriptions of watches into the C structures behind the globals `se` and `ttr`. The
// constructor builds the watch array behind one pointer cell, and se.ppet, watch() and the
// destructor reach the array through that same cell. Because the globals belong to the whole
// process, one table at a time may exist, and it has to outlive any run built on its watches.
struct CardSpec {
  std::string name;
  uint16_t type = 0;     // adapter type
  bool trigger = false;  // inputs only
};

struct WatchSpec {
  std::string mapPath = "/maps/m.vmc";
  std::vector<CardSpec> inputs;
  std::vector<CardSpec> outputs;
  uint16_t intervalCount = 0;  // time trigger
  uint16_t intervalUnit = 1;
  uint32_t options = 0;
  uint32_t pendingHigh = 0, pendingLow = 0;
};

class WatchTable {
 public:
  explicit WatchTable(const std::vector<WatchSpec>& specs) {
    memset(&se, 0, sizeof(se));
    cell_ = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
    *cell_ = static_cast<EVENT_TRIGGER*>(calloc(specs.size() ? specs.size() : 1, sizeof(EVENT_TRIGGER)));
    se.ppet = cell_;
    se.dwCount = static_cast<uint32_t>(specs.size());
    for (size_t w = 0; w < specs.size(); ++w) {
      const WatchSpec& s = specs[w];
      EVENT_TRIGGER& et = (*cell_)[w];
      snprintf(et.szMapPath, sizeof(et.szMapPath), "%s", s.mapPath.c_str());
      et.wInputs = static_cast<uint16_t>(s.inputs.size());
      et.wOutputs = static_cast<uint16_t>(s.outputs.size());
      et.timeTrigger.wIntervalCount = s.intervalCount;
      et.timeTrigger.wIntervalUnit = s.intervalUnit;
      et.timeTrigger.dwOptions = s.options;
      // A watch counts as timed when it has an interval or any option bit. With both at 0 it stays
      // off, even though the unit defaults to 1.
      et.timeTrigger.bOn = s.intervalCount != 0 || s.options != 0;
      et.dwPendingHigh = s.pendingHigh;
      et.dwPendingLow = s.pendingLow;
      // A side without cards keeps the null pointer from calloc, which free() in the destructor
      // accepts.
      if (et.wInputs) et.pInputs = static_cast<MAPINPUTCARDS*>(calloc(et.wInputs, sizeof(MAPINPUTCARDS)));
      if (et.wOutputs) et.pOutputs = static_cast<MAPOUTPUTCARDS*>(calloc(et.wOutputs, sizeof(MAPOUTPUTCARDS)));
      for (size_t i = 0; i < s.inputs.size(); ++i) {
        snprintf(et.pInputs[i].szName, sizeof(et.pInputs[i].szName), "%s", s.inputs[i].name.c_str());
        et.pInputs[i].wType = s.inputs[i].type;
        et.pInputs[i].bTrigger = s.inputs[i].trigger;
      }
      for (size_t j = 0; j < s.outputs.size(); ++j) {
        snprintf(et.pOutputs[j].szName, sizeof(et.pOutputs[j].szName), "%s", s.outputs[j].name.c_str());
        et.pOutputs[j].wType = s.outputs[j].type;
      }
      // The entry is cleared before its locks are initialised, since clearing it afterwards would
      // wipe them. The watch number indexes `ttr` too, so the specs must fit into that array.
      memset(&ttr[w], 0, sizeof(ttr[w]));
      InitializeCriticalSection(&ttr[w].pendingLock);
      InitializeCriticalSection(&ttr[w].runLock);
      ttr[w].wWildCard = 65535;
    }
  }
  ~WatchTable() {
    // The locks go while se.dwCount still tells how many were initialised, so `se` is cleared
    // last.
    for (uint32_t w = 0; w < se.dwCount; ++w) {
      DeleteCriticalSection(&ttr[w].pendingLock);
      DeleteCriticalSection(&ttr[w].runLock);
      memset(&ttr[w], 0, sizeof(ttr[w]));
    }
    if (se.ppet == cell_) {
      for (uint32_t w = 0; w < se.dwCount; ++w) {
        free((*cell_)[w].pInputs);
        free((*cell_)[w].pOutputs);
      }
      free(*cell_);
      free(cell_);
    }
    memset(&se, 0, sizeof(se));
  }
  // A copy would delete the same locks and free the same arrays twice.
  WatchTable(const WatchTable&) = delete;
  WatchTable& operator=(const WatchTable&) = delete;

  EVENT_TRIGGER& watch(uint32_t w) { return (*cell_)[w]; }

 private:
  EVENT_TRIGGER** cell_;
};

}  // namespace vesptest

// Releases what loading system-definition files made: the watch table with
// its card arrays and display texts, the start-up errors and the watch
// numbering, so that the next load starts from an empty table.
#pragma once

#include <cstdlib>
#include <cstring>

#include "launchio.h"
#include "lnchreport.h"
#include "triggers.h"

namespace vesptest {

inline void ReleaseLoadedSystems() {
  DestroyTriggers();
  FreePET(se.ppet, se.dwCount);
  memset(&se, 0, sizeof se);
  free(pLLogSUerr);
  pLLogSUerr = nullptr;
  dwLLogSUerrCnt = 0;
  dwCurPet = 0;
}

}  // namespace vesptest

// One run of a watch of an in-memory watch table, as the worker holds it
// before its set-up: a filled run parameter with an allocated, zeroed run
// record and (for the card tests) a CARDINFO copy of the watch's cards.
#pragma once

#include <cstdlib>
#include <cstring>

#include "cardrunstate.h"
#include "maprun.h"
#include "pending.h"
#include "vespfile.h"
#include "watch.h"

namespace vesptest {

class RunFixture {
 public:
  explicit RunFixture(uint16_t watch) {
    const EVENT_TRIGGER& et = (*se.ppet)[watch];
    AllocThreadParam(&run, et.wInputs, et.wOutputs);
    FillThreadParam(&run, watch, 0);
    run.pMapRun = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
    snprintf(run.pMapRun->szMapPath, sizeof run.pMapRun->szMapPath, "%.259s", et.szMapPath);
  }
  ~RunFixture() {
    MAPSTORUN* r = run.pMapRun;
    FreeMaskedAliasesCommandLines(r);
    for (uint32_t i = 0; r->pCardState != nullptr && i < r->opts.dwCardCount; ++i) {
      free(r->pCardState[i].pszText);
    }
    for (uint32_t i = 0; r->pEcho != nullptr && i < r->nEchoCount; ++i) free(r->pEcho[i].pData);
    free(r->pEcho);
    free(r->pCardState);
    free(r->opts.pCardInfo);
    free(r);
    FreeThreadParam(&run);
  }
  RunFixture(const RunFixture&) = delete;
  RunFixture& operator=(const RunFixture&) = delete;

  // The card copy of a run: inputs flagged, commands empty, map directory
  // /maps and map name orders, unique number 7.
  void MakeCards() {
    const EVENT_TRIGGER& et = (*se.ppet)[run.dwWatch];
    MAPSTORUN* r = run.pMapRun;
    uint32_t n = et.wInputs + et.wOutputs;
    r->opts.pCardInfo = static_cast<CARDINFO*>(calloc(n, sizeof(CARDINFO)));
    r->opts.dwCardCount = n;
    for (uint32_t i = 0; i < et.wInputs; ++i) r->opts.pCardInfo[i].bFlags = CARD_FLAG_INPUT;
    snprintf(r->szMapDir, sizeof r->szMapDir, "/maps");
    snprintf(r->szMapName, sizeof r->szMapName, "orders");
    r->dwUniqueNum = 7;
  }
  // Gives trigger input card i the wildcard match text.
  void Match(uint32_t i, const char* text) {
    free(run.pIO[i].pszWildText);
    run.pIO[i].pszWildText = strdup(text);
    run.pIO[i].dwWildTextLen = static_cast<uint32_t>(strlen(text));
  }

  MAPSTORUN& record() { return *run.pMapRun; }
  CARDINFO& card(uint32_t i) { return run.pMapRun->opts.pCardInfo[i]; }
  CardRunState& state(uint32_t i) { return run.pMapRun->pCardState[i]; }

  THREADPARAM run;
};

}  // namespace vesptest

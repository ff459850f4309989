// A map run bound to a fresh engine I/O vector, for tests of the virtual
// file layer: the run record, its cards (CARDINFO and CardRunState) and echo
// entries, all zero-filled and owned by the fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cardrunstate.h"
#include "maprun.h"
#include "vespio.h"
#include "vespioex.h"

namespace iotest {

struct CardSpec {
  CardSpec(uint16_t t = 0, bool in = true, std::string text = "", uint32_t r = 0, uint32_t i = 0)
      : type(t), input(in), shadow(std::move(text)), retries(r), interval(i) {}
  uint16_t type;       // adapter type
  bool input;
  std::string shadow;  // CardRunState text (shadow name or adapter text)
  uint32_t retries;
  uint32_t interval;   // seconds
  uint8_t flags = 0;   // CARDINFO flags besides the input bit
};

class IoRun {
public:
  IoRun() {
    vector = InitVespIO();
    ctx = vector ? vector->pContext : nullptr;
    run = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
    list = static_cast<MapRunList*>(calloc(1, sizeof(MapRunList)));
    list->pMaps = run;
    run->pRunList = list;
  }
  ~IoRun() {
    FreeVespIO(&vector);
    for (uint32_t i = 0; i < run->opts.dwCardCount && run->pCardState; ++i) free(run->pCardState[i].pszText);
    free(run->pCardState);
    free(run->opts.pCardInfo);
    free(run->pEcho);
    free(run->pbMemAudit);
    free(run);
    free(list);
  }
  IoRun(const IoRun&) = delete;
  IoRun& operator=(const IoRun&) = delete;

  // Cards of the run (inputs first) and the binding of the run to the context.
  void cards(const std::vector<CardSpec>& specs) {
    uint32_t n = static_cast<uint32_t>(specs.size());
    run->opts.dwCardCount = n;
    run->pCardState = static_cast<CardRunState*>(calloc(n ? n : 1, sizeof(CardRunState)));
    run->opts.pCardInfo = static_cast<CARDINFO*>(calloc(n ? n : 1, sizeof(CARDINFO)));
    uint32_t inputs = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const CardSpec& s = specs[i];
      CardRunState& cs = run->pCardState[i];
      cs.bInput = s.input ? 1 : 0;
      cs.nRetryCount = s.retries;
      cs.nRetryInterval = s.interval;
      cs.wScope = SCOPE_MAP;
      if (!s.shadow.empty()) cs.pszText = strdup(s.shadow.c_str());
      CARDINFO& ci = run->opts.pCardInfo[i];
      ci.wCardNumber = static_cast<uint16_t>(i + 1);
      ci.wAdapterType = s.type;
      ci.bFlags = static_cast<uint8_t>(s.flags | (s.input ? CARD_FLAG_INPUT : 0));
      if (s.input) ++inputs;
    }
    run->nInputCards = inputs;
    bind();
  }
  // Echo entries of the run: data (copied into an owned block) and direction.
  void echoes(const std::vector<std::pair<std::string, bool>>& entries) {
    run->nEchoCount = static_cast<uint32_t>(entries.size());
    run->pEcho = static_cast<EchoEntry*>(calloc(entries.size() ? entries.size() : 1, sizeof(EchoEntry)));
    data.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      data.push_back(entries[i].first);
      run->pEcho[i].pData = data.back().data();
      run->pEcho[i].dwSize = static_cast<uint32_t>(data.back().size());
      run->pEcho[i].bInput = entries[i].second ? 1 : 0;
      run->pEcho[i].bNotOwned = 1;
    }
  }
  void bind() {
    ctx->pRun = run;
    ctx->pRunList = list;
  }

  IoHandle& entry(int32_t handle) { return ctx->pHandles[handle - 1]; }

  EngineIoVector* vector = nullptr;
  EngineIoContext* ctx = nullptr;
  MAPSTORUN* run = nullptr;
  MapRunList* list = nullptr;
  std::vector<std::string> data;
};

inline std::string readAll(EngineIoContext* ctx, int32_t h, uint32_t piece = 7) {
  std::string out;
  char buf[4096];
  for (int guard = 0; guard < 100000; ++guard) {
    int32_t n = vespRead(ctx, h, buf, piece);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace iotest

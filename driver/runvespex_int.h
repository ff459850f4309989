// Inside the run interface: the fresh I/O vector of a query, an instance or
// a command file, bound to a scratch run list with a zeroed extension.
#ifndef VESP_RUNVESPEX_INT_H
#define VESP_RUNVESPEX_INT_H

#include <cstddef>

#include "platform/engine.h"
#include "maprun.h"
#include "vespioex.h"

namespace runvespex {

constexpr const char* kTag = "runvespex";

// Opens the localised texts when they are not open yet (under gmtInitAPI),
// so that a refused call still gets its message. True when they are open.
bool OpenTexts();

// Releases what the parser or a caller left in a map record and the run
// loop did not take over (echoed arguments, override records, card
// information, echo entries with the data they own), clearing each field.
void ReleaseMapRecord(MAPSTORUN& map);

// Sets a process-wide title to first and second joined (at most 99
// characters, and no more than fit in size), writing only when it changes.
void SetTitle(char* title, size_t size, const char* first, const char* second = "");

// With file locking on, joins the registry: the calling thread's debug data
// (when it is not the main thread), then the shared memory. `joined` tells
// whether it joined. 0, or the status of the failed opening.
int32_t JoinRegistry(bool& joined);

// A fresh vector whose context leads to `list` (the scratch list when none
// is given); released with the object.
class FreshVector {
public:
  explicit FreshVector(MapRunList* list = nullptr)
  {
    scratch_.pExtension = &extension_;
    vector_ = InitVespIO();
    if (vector_ != nullptr && vector_->pContext != nullptr)
      vector_->pContext->pRunList = list != nullptr ? list : &scratch_;
  }
  ~FreshVector() { FreeVespIO(&vector_); }
  FreshVector(const FreshVector&) = delete;
  FreshVector& operator=(const FreshVector&) = delete;

  EngineIoVector* vector() const { return vector_; }
  EngineIoContext* context() const { return vector_ != nullptr ? vector_->pContext : nullptr; }

private:
  MapRunList scratch_{};
  RunParmExtension extension_{};
  EngineIoVector* vector_ = nullptr;
};

}  // namespace runvespex

#endif

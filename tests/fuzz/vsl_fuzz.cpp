// The system-definition reader: the input is a ".vsl" file of the sandbox,
// loaded into an empty watch table (every layout, chain and card path) and
// released again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../harness/vslload.h"
#include "launchio.h"
#include "sandbox.h"
#include "vesputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Relative map paths resolve against the sandbox's home directory.
  static const bool homeSet = [] {
    fuzzsandbox::Dir();
    snprintf(gszVespHomeDir, sizeof gszVespHomeDir, "%s", getenv("VRN_HOME_DIR"));
    return true;
  }();
  (void)homeSet;
  if (!fuzzsandbox::Write("f.vsl", data, size)) return 0;
  se.ppet = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  if (!se.ppet) return 0;
  processVslFile(fuzzsandbox::Dir().c_str(), "f.vsl", &se);
  vesptest::ReleaseLoadedSystems();
  return 0;
}

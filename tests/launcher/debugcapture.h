// The main debug log opened on a private file of the test's temporary
// directory (with its process semaphore), for tests that check which debug
// records were written.
#pragma once

#include <string>

#include "vesptest.h"
#include "vesputil.h"

namespace vesptest {

class DebugCapture {
 public:
  explicit DebugCapture(const TempEnv& env) : path_(env.tmpPath("ioDebug.log")) {
    snprintf(gszVespTmpDir, sizeof gszVespTmpDir, "%s", env.tmpDir().c_str());
    snprintf(gszVespHomeDir, sizeof gszVespHomeDir, "%s", env.homeDir().c_str());
    __atomic_store_n(&gnVespDoDebug, 1, __ATOMIC_RELEASE);
    initProcCriticalSection(VESP_SEM_PROJ_DEBUG, gpnDebugSemID);
    ghVespDebugInfo = fnOpenDebug("/ioDebug.log");
  }
  ~DebugCapture() {
    fnCloseDebug(&ghVespDebugInfo);
    deleteProcCriticalSection(gpnDebugSemID);
    __atomic_store_n(&gnVespDoDebug, 0, __ATOMIC_RELEASE);
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::string text() const { return readFile(path_); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  // Records holding part.
  int count(const std::string& part) const {
    const std::string all = text();
    int n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  std::string path_;
};

}  // namespace vesptest

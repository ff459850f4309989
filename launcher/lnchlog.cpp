// The launcher's numbered message log.
#include "launchsvc.h"

extern "C" {

// The log file is opened with the configuration; until then (and in a
// process that never opens it) the log is closed and nothing is written.
int QZLogMsg(uint32_t /*dwMessageId*/, const char* /*pszText*/, uint32_t /*dwInstance*/,
             const char* /*pszSource*/, uint32_t /*dwLine*/) {
  return 0;
}

}  // extern "C"

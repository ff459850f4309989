// The launcher's numbered message log opened on a private file with every
// launcher severity on, for tests that check which messages were logged.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "launcher.h"
#include "lnchlog.h"
#include "platform/ini.h"
#include "vesptest.h"
#include "vesputil.h"

namespace vesptest {

class LogCapture {
 public:
  explicit LogCapture(const TempEnv& env) : path_(env.tmpPath("launcher.log")) {
    remove(path_.c_str());  // each capture starts with an empty log
    snprintf(gszYarlDebugFile, sizeof gszYarlDebugFile, "%s", path_.c_str());
    init_kovaICU();
    InitLogMsgs();
    std::string ini = env.tmpPath("log.ini");
    writeFile(ini, "[Launcher]\nLogTrace=1\nLogDebug=1\nLogInfo=1\nLogWarning=1\nLogError=1\nLogFatal=1\n");
    void* profile = myOpenPrivateProfile(ini.c_str(), 1024);
    if (profile != nullptr) {
      INILoggingFlags(profile);
      myClosePrivateProfile(profile);
    }
  }
  ~LogCapture() {
    TerminateKOVALog();
    SetLoggingFlags({0, 0, 0});
    gszYarlDebugFile[0] = '\0';
    close_kovaICU();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines of message id (any severity letter) that contain text.
  int count(uint32_t id, const std::string& text = "") const {
    char tag[16];
    snprintf(tag, sizeof tag, "LN%04u", id);
    std::istringstream in(readFile(path_));
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  std::string path_;
};

}  // namespace vesptest

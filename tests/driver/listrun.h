// A command line parsed into a fresh run list and run by the run loop, with a
// private map directory; the list, and what the parser left in it, are
// released at the end and the working directory is restored.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "maprun.h"
#include "parsearg.h"
#include "vesprun.h"
#include "vesptest.h"

namespace listrun {

// Releases what the parser left in a list.
inline void FreeList(MapRunList& list) {
  for (uint16_t i = 0; i < list.wMapCount; ++i) {
    MAPSTORUN& m = list.pMaps[i];
    free(m.pszEchoArgs);
    free(m.pOverrides);
    free(m.opts.pCardInfo);
    for (uint32_t e = 0; m.pEcho && e < m.nEchoCount; ++e)
      if (!m.pEcho[e].bNotOwned && !m.pEcho[e].bByAddress) free(m.pEcho[e].pData);
    free(m.pEcho);
  }
  free(list.pMaps);
  list.pMaps = nullptr;
  list.wMapCount = 0;
}

class ListRun : public vesptest::VespTest {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home = cwd;
    dir = env.tmpPath("maps");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
    nInterval = bHasInterval = bListCardInfo = bEditCards = 0;
    memset(&list, 0, sizeof list);
    memset(&extension, 0, sizeof extension);
    list.pExtension = &extension;
    list.pCleanup = &list.localCleanup;
  }
  void TearDown() override {
    FreeList(list);
    free(list.pbReturn);
    list.pbReturn = nullptr;
    ASSERT_EQ(0, chdir(home.c_str()));
  }

  // Parses `text` into the list, which must not be aborted.
  void Parse(const std::string& text) {
    command = text;
    ParseArgs(command.c_str(), &list, 0);
    EXPECT_EQ(0u, list.bAbort) << text << " status " << list.wStatus;
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string Read(const std::string& name) const { return vesptest::readFile(Path(name)); }

  std::string home, dir, command;
  MapRunList list;
  RunParmExtension extension;
};

}  // namespace listrun

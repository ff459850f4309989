// Whole command lines through the RUN entry, run from a fresh map directory
// of the test's temporary directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launchdouble.h"
#include "maprun.h"
#include "runvespex.h"
#include "vesptest.h"

namespace mapdir {

struct Result {
  int code;
  std::string output;  // the returned data
};

// Runs one command text through RunMap; the caller's text must come back
// unchanged.
inline Result RunCommand(const std::string& command) {
  RunParmBlock block;
  memset(&block, 0, sizeof block);
  block.dwSize = sizeof block;
  std::string text = command;
  block.pInput = text.data();
  block.dwInputLen = static_cast<uint32_t>(text.size() + 1);
  Result r;
  r.code = RunMap(&block);
  if (block.pOutput) r.output.assign(static_cast<const char*>(block.pOutput), block.dwOutputLen);
  free(block.pOutput);
  EXPECT_EQ(text, command) << "the caller's command text was written to";
  return r;
}

// The fixture: a map directory "maps" in the temporary directory, and the
// working directory given back at the end (every run changes it).
class MapDirTest : public vesptest::VespTest {
protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home_ = cwd;
    dir_ = env.tmpPath("maps");
    ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
    launchdouble::Reset();
  }
  void TearDown() override { ASSERT_EQ(chdir(home_.c_str()), 0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string home_, dir_;
};

}  // namespace mapdir

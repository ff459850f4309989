// The closing summary of a run: the console result line of an interactive
// list.

#include "parsearg.h"
#include "vespfile.h"
#include "vesptest.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks what DoReturnCode writes to stderr when a run ends. ConsoleRun ties a zeroed run record
// to its list and extension, and summary captures the output of one call, so the test can step
// from state to state by changing bInteractive and the global nInterval between calls.
struct ConsoleRun {
  ConsoleRun() : run(static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN))))
  {
    memset(&list, 0, sizeof list);
    memset(&extension, 0, sizeof extension);
    list.pExtension = &extension;
    run->pRunList = &list;
  }
  ~ConsoleRun() { free(run); }
  ConsoleRun(const ConsoleRun&) = delete;
  ConsoleRun& operator=(const ConsoleRun&) = delete;
  MAPSTORUN* run;
  MapRunList list;
  RunParmExtension extension;
};

std::string summary(ConsoleRun& c, uint16_t code, uint32_t ms)
{
  testing::internal::CaptureStderr();
  DoReturnCode(c.run, nullptr, code, 0, ms);
  return testing::internal::GetCapturedStderr();
}

TEST(DoReturnCode, ConsoleLineOnlyInAnInteractiveListWithADisplay)
{
  ConsoleRun c;
  nInterval = 1;
  EXPECT_EQ(summary(c, 0, 5), "");       // not interactive
  c.extension.bInteractive = 1;
  // The 12345 ms passed here must show as 12.345, in seconds, between the line breaks checked
  // below.
  std::string line = summary(c, 12, 12345);
  ASSERT_GE(line.size(), 4u);
  EXPECT_EQ(line.substr(0, 1), "\n");
  EXPECT_EQ(line.substr(line.size() - 2), "\n\n");
  EXPECT_NE(line.find("12.345"), std::string::npos) << line;
  nInterval = 0;
  EXPECT_EQ(summary(c, 0, 5), "");       // no display interval
}

} // namespace

// Adapter trace banners: which banner goes into the trace file, and whether
// the file is emptied first or appended to.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "adptrace.h"
#include "threadparam.h"
#include "vesptest.h"

namespace {

class AdapterTraceTest : public vesptest::VespTest {
protected:
  void SetUp() override
  {
    memset(&run_, 0, sizeof run_);
    path_ = env.tmpPath("adapter.trc");
    run_.dwInstance = 4711;
    run_.trace.bMode = ADAPTER_TRACE_FILE;
    run_.trace.bFlag = 1;
    snprintf(run_.trace.szText, sizeof run_.trace.szText, "%s", path_.c_str());
  }

  THREADPARAM run_;
  std::string path_;
};

const char kOld[] = "earlier trace lines\n";

// The banner after the ctime line: "Instance: 4711  Map: /maps/a.vmc\n\n".
const char kTail[] = "Instance: 4711  Map: /maps/a.vmc\n\n";

struct BannerCase {
  uint8_t mode;
  uint8_t flag;
  int exe;
  int start;
  int result;        // of WriteMapAdapterTrace
  bool keepsOld;     // the earlier contents are still at the front
  const char* head;  // what the banner starts with, null when none is written
};

const BannerCase kCases[] = {
    // The launcher's own run: START empties the file unless the flag is 2.
    {3, 1, 1, 1, 1, false, "******** Holvex Nimbrel KOVA Map Adapter Trace File (EXE-START) ********\n"},
    {3, 2, 1, 1, 1, true, "******** Holvex Nimbrel KOVA Map Adapter Trace File (EXE-START) ********\n"},
    {3, 1, 1, 0, 1, true, "\n******** Holvex Nimbrel KOVA Map Adapter Trace File (EXE-END)********\n"},
    {3, 2, 1, 0, 1, true, "\n******** Holvex Nimbrel KOVA Map Adapter Trace File (EXE-END)********\n"},
    // A RUN child always appends.
    {3, 1, 0, 1, 1, true, "-------- Holvex Nimbrel KOVA Map Adapter Trace File (RUN-START) --------\n"},
    {3, 2, 0, 1, 1, true, "-------- Holvex Nimbrel KOVA Map Adapter Trace File (RUN-START) --------\n"},
    {3, 1, 0, 0, 1, true, "\n-------- Holvex Nimbrel KOVA Map Adapter Trace File (RUN-END)--------\n"},
    // Other modes open nothing.
    {1, 1, 1, 1, 0, true, nullptr},
    {2, 1, 1, 1, 0, true, nullptr},
    {2, 2, 0, 0, 0, true, nullptr},
};

TEST_F(AdapterTraceTest, BannerTable)
{
  for (const BannerCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " flag " << int(c.flag) << " exe " << c.exe
                                    << " start " << c.start);
    ASSERT_TRUE(vesptest::writeFile(path_, kOld));
    run_.trace.bMode = c.mode;
    run_.trace.bFlag = c.flag;
    EXPECT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", c.exe, c.start), c.result);

    std::string text = vesptest::readFile(path_);
    std::string rest = text;
    if (c.keepsOld) {
      ASSERT_EQ(text.compare(0, strlen(kOld), kOld), 0) << text;
      rest = text.substr(strlen(kOld));
    }
    if (c.head == nullptr) {
      EXPECT_EQ(rest, "");
      continue;
    }
    ASSERT_EQ(rest.compare(0, strlen(c.head), c.head), 0) << rest;
    // Then the ctime line ("Www Mmm dd hh:mm:ss yyyy\n", 25 characters) and the tail.
    std::string after = rest.substr(strlen(c.head));
    ASSERT_EQ(after.size(), 25 + strlen(kTail)) << after;
    EXPECT_EQ(after[24], '\n');
    EXPECT_EQ(after.substr(25), kTail);
  }
}

TEST_F(AdapterTraceTest, StartAndEndAroundOneRun)
{
  ASSERT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", 1, 1), 1);
  ASSERT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", 1, 0), 1);
  std::string text = vesptest::readFile(path_);
  EXPECT_EQ(text.rfind("******** Holvex", 0), 0u);
  EXPECT_NE(text.find("(EXE-END)"), std::string::npos);
  EXPECT_LT(text.find("(EXE-START)"), text.find("(EXE-END)"));
}

TEST_F(AdapterTraceTest, FileThatCannotBeOpenedGivesZero)
{
  std::string missing = env.tmpPath("no/such/dir/adapter.trc");
  snprintf(run_.trace.szText, sizeof run_.trace.szText, "%s", missing.c_str());
  EXPECT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", 1, 1), 0);
  run_.trace.szText[0] = '\0';
  EXPECT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", 0, 1), 0);
  EXPECT_EQ(WriteMapAdapterTrace(nullptr, "/maps/a.vmc", 1, 1), 0);
}

TEST_F(AdapterTraceTest, OnlyARegularFileIsWritten)
{
  // A name may come over the control port: a symbolic link is never
  // followed (its target stays as it was), nor a FIFO opened for writing.
  std::string target = env.tmpPath("target.txt");
  ASSERT_TRUE(vesptest::writeFile(target, kOld));
  std::string link = env.tmpPath("link.trc");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = env.tmpPath("fifo.trc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {link, fifo, env.tmpPath("")}) {
    SCOPED_TRACE(path);
    snprintf(run_.trace.szText, sizeof run_.trace.szText, "%s", path.c_str());
    EXPECT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", 1, 1), 0);
    EXPECT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", 1, 0), 0);
  }
  EXPECT_EQ(vesptest::readFile(target), kOld);
}

TEST_F(AdapterTraceTest, UnterminatedPathIsNotReadPastItsArray)
{
  // A path that fills the whole array without a terminator is cut at the
  // array's end; the bytes after it in the record are never taken as path.
  memset(run_.trace.szText, 'x', sizeof run_.trace.szText);
  run_.dwReserved628 = 0x41414141;
  EXPECT_EQ(WriteMapAdapterTrace(&run_, "/maps/a.vmc", 1, 1), 0);
}

}  // namespace

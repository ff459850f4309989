// The diagnostic debug log: record format, size cap, switched-off logs and
// records of several processes sharing one log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vesptest.h"
#include "vesputil.h"

namespace {

// Whether s[at..] is a time stamp "Www Mmm dd hh:mm:ss[.uuuuuu] yyyy".
bool stampAt(const std::string& s, size_t at, bool micro) {
  // In the pattern, A is a capital, a is a small letter, 9 is a digit and _ is a digit or a blank
  // for days below 10; other characters stand for themselves. The long form has 31 characters, the
  // short one 24.
  const std::string shape = micro ? "Aaa Aaa _9 99:99:99.999999 9999" : "Aaa Aaa _9 99:99:99 9999";
  // Must come before the loop, which indexes without a check of its own.
  if (s.size() < at + shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = s[at + i], k = shape[i];
    bool ok = k == 'A' ? (c >= 'A' && c <= 'Z')
              : k == 'a' ? (c >= 'a' && c <= 'z')
              : k == '9' ? (c >= '0' && c <= '9')
              : k == '_' ? (c == ' ' || (c >= '0' && c <= '9'))
                         : c == k;
    if (!ok) return false;
  }
  return true;
}

// Consumes `lit` at the cursor.
bool eat(const std::string& s, size_t& at, const std::string& lit) {
  // A text that ends too early compares unequal, and the cursor then stays where it was. It moves
  // only over matched characters, so it can't pass the end, where compare would throw.
  if (s.compare(at, lit.size(), lit) != 0) return false;
  at += lit.size();
  return true;
}

// Consumes a decimal number at the cursor.
bool number(const std::string& s, size_t& at, std::string& out) {
  // Needs at least one digit: without one, out is empty and the result is false.
  size_t b = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  out = s.substr(b, at - b);
  return at > b;
}

class DebugLog : public vesptest::VespTest {
protected:
  void SetUp() override {
    gpidNo = getpid();
    strcpy(gszVespTmpDir, env.tmpDir().c_str());
    strcpy(gszVespHomeDir, env.homeDir().c_str());
    // Has to be on before fnOpenDebug, which otherwise opens nothing and returns 0.
    gnVespDoDebug = 1;
    ASSERT_EQ(0, initProcCriticalSection(VESP_SEM_PROJ_DEBUG, gpnDebugSemID));
    ghVespDebugInfo = fnOpenDebug("/ioDebug.log");
    // Rules out -1 for failure, 0 for a switched-off log and the standard streams.
    ASSERT_GT(ghVespDebugInfo, 2);
    path = env.tmpPath("ioDebug.log");
  }
  void TearDown() override {
    fnCloseDebug(&ghVespDebugInfo);
    deleteProcCriticalSection(gpnDebugSemID);
  }
  // The log with the time stamp of every record replaced by "<T>".
  std::string log() const {
    std::string text = vesptest::readFile(path);
    const std::string lead = "\tDate/Time: ";
    // The replacement lies behind p, so searching on from p + 1 stays right although the text
    // shrinks. A malformed stamp is left as it is and makes the comparison with the expected text
    // fail.
    for (size_t p = text.find(lead); p != std::string::npos; p = text.find(lead, p + 1)) {
      size_t at = p + lead.size();
      if (stampAt(text, at, true)) text.replace(at, 31, "<T>");
    }
    return text;
  }
  // The reference is 0 as long as the test's thread hasn't called initThreadSpecificData.
  std::string header() const {
    return "PROCESS_ID: " + std::to_string(getpid()) + ", API_REF: 0\n\tDate/Time: <T>\n";
  }
  std::string path;
};

TEST_F(DebugLog, RecordFormat) {
  // The two halves differ so that the cut shows which end is kept: the last 994 characters, taken
  // from position 1006, are all 'b'.
  const std::string info2000 = std::string(1000, 'a') + std::string(1000, 'b');
  const std::string label20 = "twenty-char-label-xx";
  ASSERT_EQ(20u, label20.size());
  const std::string eacces = strerror(EACCES);
  struct Case {
    int errnum;
    std::string message;
    const char* info;
    std::string tail; // what follows the header
  } cases[] = {
      {0, "", nullptr, "FILE: unit, line: 12\n"},
      {0, "hello", nullptr, "FILE: unit, line: 12\n  info: [hello]\n\n"},
      {0, "label", "short", "FILE: unit, line: 12\n  label[short]\n\n"},
      {0, "", "x", "FILE: unit, line: 12\n  [x]\n\n"},
      {EACCES, "", nullptr, "FILE: unit, line: 12, error: 13\n  msg : [" + eacces + "]\n"},
      {EACCES, "hello", nullptr,
       "FILE: unit, line: 12, error: 13\n  msg : [" + eacces + "]\n  info: [hello]\n\n"},
      {EACCES, "label", "short",
       "FILE: unit, line: 12, error: 13\n  msg : [" + eacces + "]\n  label[short]\n\n"},
      {EACCES, label20, info2000.c_str(),
       "FILE: unit, line: 12, error: 13\n  msg : [" + eacces + "]\n  " + label20 + "[... " +
           info2000.substr(2000 - 994) + "]\n\n"},
      {0, label20, info2000.c_str(),
       "FILE: unit, line: 12\n  " + label20 + "[... " + info2000.substr(2000 - 994) + "]\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + "/" + std::to_string(c.errnum) + "/" +
                 (c.info ? std::to_string(strlen(c.info)) : "null"));
    // Empties the log, so that it holds the record of this case alone.
    ASSERT_EQ(0, ftruncate(ghVespDebugInfo, 0));
    EXPECT_EQ(0, fnDoDebug("unit", 12, c.errnum, c.message.c_str(), c.info, VESP_DEBUG_INFO));
    EXPECT_EQ(header() + c.tail, log());
  }
  // The cut message line is exactly 1024 characters (two newlines included).
  std::string line = "  " + label20 + "[... " + info2000.substr(2000 - 994) + "]\n\n";
  // The sum is 2 blanks, 20 for the label, 5 for "[... ", 994 of the text and 3 for the bracket
  // and newlines, which makes 1024.
  EXPECT_EQ(1024u, line.size());
}

TEST_F(DebugLog, ApiReferenceOfTheThreadIsShown) {
  uint32_t* block = nullptr;
  ASSERT_EQ(0, initThreadSpecificData(&block));
  // The second call makes the number 2, which a fixed or initial value wouldn't match.
  ASSERT_EQ(0, initThreadSpecificData(&block));
  fnDoDebug("unit", 1, 0, "m", nullptr, VESP_DEBUG_INFO);
  EXPECT_NE(std::string::npos, log().find(", API_REF: 2\n"));
}

TEST_F(DebugLog, EmptiedOnlyWhenStrictlyOverTheLimit) {
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const off_t size = glMaxDebugFileSize + extra;
    // Cutting to 0 first drops the record of the previous round; growing the file then fills it
    // with zero bytes up to the wanted size.
    ASSERT_EQ(0, ftruncate(ghVespDebugInfo, 0));
    ASSERT_EQ(0, ftruncate(ghVespDebugInfo, size));
    fnDoDebug("unit", 7, 0, "after", nullptr, VESP_DEBUG_INFO);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    const std::string record = header() + "FILE: unit, line: 7\n  info: [after]\n\n";
    std::string text = log();
    if (extra == 0) {
      EXPECT_GT(st.st_size, size);
      // At exactly the limit the old content stays and the record follows it. The zero bytes hold
      // no stamp to replace, so the offset is the same in the edited text.
      EXPECT_EQ(record, text.substr(static_cast<size_t>(size)));
    } else {
      // One byte over the limit, the old content is gone and the record stands alone.
      EXPECT_EQ(record, text);
    }
  }
}

TEST_F(DebugLog, UnknownChannelAndClosedLogsWriteNothing) {
  EXPECT_EQ(-1, fnDoDebug("unit", 1, 0, "m", nullptr, 4));
  EXPECT_EQ(-1, fnDoDebug("unit", 1, 0, "m", nullptr, VESP_DEBUG_RMGR)); // set 715 not joined
  EXPECT_EQ(-1, fnDD("unit", 1, 0, "m", nullptr, -1));
  EXPECT_EQ(-1, fnDD("unit", 1, 0, "m", nullptr, 0)); // a switched-off log
  EXPECT_EQ("", vesptest::readFile(path));
}

// Both children write at the same time, and the parent then parses the log strictly from start to
// end. A record broken into by another one fails to match at that place.
TEST_F(DebugLog, RecordsOfSeveralProcessesNeverInterleave) {
  constexpr int kRecords = 150;
  auto writer = [&] {
    // After the fork the variable still holds the parent's pid.
    gpidNo = getpid();
    // A descriptor inherited from the parent would share one file offset between the children;
    // opening the file anew gives each its own.
    int fd = fnOpenDebug("/ioDebug.log"); // each process has its own descriptor
    if (fd <= 2) return 1;
    ghVespDebugInfo = fd;
    std::string tag = "p" + std::to_string(getpid());
    std::string info(300, 'z');
    for (int i = 0; i < kRecords; ++i)
      if (fnDoDebug(tag.c_str(), i, 0, "label", info.c_str(), VESP_DEBUG_INFO) != 0) return 2;
    return 0;
  };
  pid_t a = vesptest::startChild(writer);
  pid_t b = vesptest::startChild(writer);
  auto ra = vesptest::waitChild(a), rb = vesptest::waitChild(b);
  ASSERT_TRUE(ra.exited && ra.code == 0);
  ASSERT_TRUE(rb.exited && rb.code == 0);
  std::string text = vesptest::readFile(path);
  size_t count = 0, at = 0;
  while (at < text.size()) {
    std::string pid, tag, line;
    ASSERT_TRUE(eat(text, at, "PROCESS_ID: ") && number(text, at, pid) &&
                eat(text, at, ", API_REF: 0\n\tDate/Time: ") && stampAt(text, at, true))
        << "record " << count << " at " << at;
    // stampAt only looks and doesn't move the cursor, so the 31 characters are skipped here.
    at += 31;
    ASSERT_TRUE(eat(text, at, "\nFILE: p") && number(text, at, tag) &&
                eat(text, at, ", line: ") && number(text, at, line) &&
                eat(text, at, "\n  label[" + std::string(300, 'z') + "]\n\n"))
        << "record " << count << " at " << at;
    // The pid in the header and the one in the tag come from different parts of a record, so their
    // agreement shows that one process wrote both.
    EXPECT_EQ(pid, tag);
    ++count;
  }
  // Two writers of 150 records each make 300, so none was lost.
  EXPECT_EQ(2u * kRecords, count);
}

// ---- Openers ----

class LogFiles : public vesptest::VespTest {
protected:
  // Leaves the switches alone; a test that depends on one sets it itself.
  void SetUp() override {
    strcpy(gszVespTmpDir, env.tmpDir().c_str());
    strcpy(gszVespHomeDir, env.homeDir().c_str());
  }
};

TEST_F(LogFiles, SwitchedOffOpenersReturnZeroAndCreateNothing) {
  gnVespDoDebug = 0;
  gnVespDoFileLocks = 0;
  EXPECT_EQ(0, fnDoDebug("unit", 1, 0, "m", nullptr, VESP_DEBUG_INFO));
  int dbg = fnOpenDebug("/ioDebug.log");
  int shm = fnOpenShmFile("/.vespShm");
  // A switched-off log has the value 0, which is also the descriptor of standard input. That is
  // why the closers must do nothing while the switch is off.
  EXPECT_EQ(0, dbg);
  EXPECT_EQ(0, shm);
  EXPECT_FALSE(vesptest::fileExists(env.tmpPath("ioDebug.log")));
  EXPECT_FALSE(vesptest::fileExists(env.tmpPath(".vespShm")));
  // Closing a switched-off log leaves descriptor 0 (standard input) alone.
  EXPECT_EQ(0, fnCloseDebug(&dbg));
  EXPECT_EQ(0, fnCloseShmFile(&shm));
  EXPECT_NE(-1, fcntl(0, F_GETFD));
}

// fnCloseDebug and fnCloseShmFile act only while their switch is on; the
// other closers always close.
TEST_F(LogFiles, DebugAndShmClosersActOnlyWhileTheirSwitchIsOn) {
  const struct {
    const char* name;
    int* sw;
    int (*close)(int*);
  } closers[] = {{"fnCloseDebug", &gnVespDoDebug, fnCloseDebug}, {"fnCloseShmFile", &gnVespDoFileLocks, fnCloseShmFile}};
  for (const auto& c : closers) {
    for (int on : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (on ? " on" : " off"));
      int fd = open(env.tmpPath("log").c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GT(fd, 2);
      int descriptor = fd;
      *c.sw = on;
      EXPECT_EQ(0, c.close(&descriptor));
      *c.sw = 0;
      // A closer that acts also resets the caller's variable to -1; one that doesn't leaves the
      // number in place.
      EXPECT_EQ(on ? -1 : fd, descriptor);
      // F_GETFD returns the descriptor's flags, which need not be 0, so the result is reduced to
      // open or closed before the comparison.
      EXPECT_EQ(on ? -1 : 0, fcntl(fd, F_GETFD) == -1 ? -1 : 0);
      // With the switch off the file is still open, and the test has to close it.
      if (!on) close(fd);
    }
  }
}

TEST_F(LogFiles, CreatedWithMode0666WhateverTheUmask) {
  gnVespDoFileLocks = 1;
  // Under this umask a plain open would create the files with mode 0600.
  mode_t old = umask(077);
  int shm = fnOpenShmFile("/.vespShm");
  int txt = fnOpenTxt("/events.txt");
  // With 1 the name is placed under the temporary directory; the test of long paths passes 0
  // together with a full path.
  int yarl = fnOpenYarlDebug("/debug.log", 1);
  // Restored before the first assertion, which could leave the test early and pass the umask on to
  // later code.
  umask(old);
  ASSERT_GT(shm, 2);
  ASSERT_GT(txt, 2);
  ASSERT_GT(yarl, 2);
  for (const std::string& p : {env.tmpPath(".vespShm"), env.homePath("events.txt"),
                               env.tmpPath("debug.log")}) {
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
    EXPECT_EQ(0666u, st.st_mode & 0777) << p;
  }
  fnCloseShmFile(&shm);
  fnCloseTxt(&txt);
  fnCloseYarlDebug(&yarl);
  EXPECT_EQ(-1, shm);
  EXPECT_EQ(-1, txt);
  EXPECT_EQ(-1, yarl);
}

TEST_F(LogFiles, ExistingFileIsOpenedWithoutTruncation) {
  ASSERT_TRUE(vesptest::writeFile(env.homePath("events.txt"), "kept"));
  int fd = fnOpenTxt("/events.txt");
  ASSERT_GT(fd, 2);
  EXPECT_EQ("kept", vesptest::readFile(env.homePath("events.txt")));
  fnCloseTxt(&fd);
}

TEST_F(LogFiles, PathOver259CharactersIsRefused) {
  gnVespDoDebug = 1;
  // A 255-character temporary directory and an 18-character name.
  std::string dir = env.tmpDir();
  // The slash and the filler of 254 minus the old length bring the path to 255 whatever the
  // temporary directory is called.
  dir += "/" + std::string(254 - env.tmpDir().size(), 'd');
  ASSERT_EQ(255u, dir.size());
  // The directory really exists, so a refusal can't come from a missing one.
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  strcpy(gszVespTmpDir, dir.c_str());
  // 255 and 18 make 273 characters; the next call is refused at 255 + 6 = 261.
  EXPECT_EQ(-1, fnOpenDebug("/ioDebug_12345.log"));
  EXPECT_EQ(-1, fnOpenYarlDebug((dir + "/abcde").c_str(), 0));
  EXPECT_EQ(-1, removeErrorLog("/ioDebug_12345.log"));
}

TEST_F(LogFiles, AbortLogTakesOneEntryThenCloses) {
  ASSERT_EQ(0, fnOpenAbortLog());
  ASSERT_GT(ghVespAbortLog, 2);
  fnDoAbortLog("first");
  EXPECT_EQ(-1, ghVespAbortLog);
  fnDoAbortLog("second"); // closed: nothing more
  std::string text = vesptest::readFile(env.tmpPath("vrnAbort.log"));
  // The stamp is checked first, which guarantees the 24 characters that substr skips. The entry
  // follows on its own line and ends with an empty one.
  EXPECT_TRUE(stampAt(text, 0, false) && text.substr(24) == "\nfirst\n\n") << text;
  // A failed opening must leave the descriptor at -1, so that later entries count as closed.
  strcpy(gszVespTmpDir, env.tmpPath("missing").c_str());
  EXPECT_EQ(-1, fnOpenAbortLog());
  EXPECT_EQ(-1, ghVespAbortLog);
}

TEST(CtimeMS, ThirtyOneCharacters) {
  // Room for the 31 characters and the terminating zero.
  char buf[32];
  ASSERT_EQ(0, ctimeMS(buf));
  EXPECT_EQ(31u, strlen(buf));
  EXPECT_TRUE(stampAt(buf, 0, true)) << buf;
}

} // namespace

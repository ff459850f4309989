// Change detection over one directory and the single-file matcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>

#include "debugcapture.h"
#include "launcher.h"
#include "ldir.h"
#include "vesptest.h"

namespace {

// Runs scanDir over a scratch directory whose file times the tests set themselves, and
// vespFindFiles over the same directory as a matcher. What scanDir learns stays in state_ between
// calls, so the calls in a test form one sequence: a first pass to learn the files, then a change,
// then the call that must report it. SetUp zeroes that state and TearDown releases it with a null
// directory. The matcher tests give each search a local state.
class ChangeDetection : public vesptest::VespTest {
 protected:
  void SetUp() override {
    gnRezeraScanDelay = 0;
    // TearDown hands this state to scanDir even if a test has not scanned, so its pointers must
    // start out null.
    memset(&state_, 0, sizeof state_);
    dir_ = env.tmpPath("watched");
    mkdir(dir_.c_str(), 0755);
  }
  void TearDown() override { scanDir(&state_, nullptr); }

  // A file whose modification time lies secondsAgo in the past.
  void Touch(const std::string& name, int secondsAgo) {
    const std::string path = dir_ + "/" + name;
    // An existing file keeps its contents and gets just the new time, so Touch("one", 100)
    // followed by Touch("one", 50) moves its time 50 seconds forward without a wait.
    if (!vesptest::fileExists(path)) {
      ASSERT_TRUE(vesptest::writeFile(path, name));
    }
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - secondsAgo;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  }
  void Remove(const std::string& name) { ASSERT_EQ(0, unlink((dir_ + "/" + name).c_str())); }

  vesptest::DebugCapture debug{env};
  DirScanState state_;
  std::string dir_;
};

// Each step makes one change and one scanDir call. A new or modified file ends the call in
// mid-pass, so a further call finishes that pass before the next change; the deletion needs no
// such call.
TEST_F(ChangeDetection, FirstPassIsSilentThenNewModifiedAndDeletedFilesAreReported) {
  Touch("one", 100);
  Touch("two", 100);
  mkdir((dir_ + "/sub").c_str(), 0755);  // not a regular file: never tracked
  struct Step {
    const char* name;
    std::function<void()> change;
    uint32_t kind;
    const char* file;  // the reported file, "" for none
  } steps[] = {
      {"initial pass", [] {}, FILE_CHANGE_NONE, ""},
      {"a new file", [&] { Touch("three", 100); }, FILE_CHANGE_NEW, "three"},
      {"rest of that pass", [] {}, FILE_CHANGE_NONE, ""},
      {"an older time is no change", [&] { Touch("two", 200); }, FILE_CHANGE_NONE, ""},
      {"a newer time", [&] { Touch("one", 50); }, FILE_CHANGE_MODIFIED, "one"},
      {"rest of that pass", [] {}, FILE_CHANGE_NONE, ""},
      {"a removed file", [&] { Remove("two"); }, FILE_CHANGE_DELETED, "two"},
      {"quiet pass", [] {}, FILE_CHANGE_NONE, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    ASSERT_EQ(0, scanDir(&state_, dir_.c_str()));
    EXPECT_EQ(s.kind, state_.dwChangeKind);
    if (s.kind == FILE_CHANGE_NONE) {
      EXPECT_EQ(nullptr, state_.pszChangedFile);
    } else {
      ASSERT_NE(nullptr, state_.pszChangedFile);
      EXPECT_STREQ(s.file, state_.pszChangedFile);
      EXPECT_EQ(dir_, state_.pszChangedDir);
    }
  }
  EXPECT_EQ(0, printFileList(&state_));
  EXPECT_TRUE(debug.has("Info: printFileList() - File: [three]"));
  EXPECT_TRUE(debug.has("Info: printFileList() - Files Found: [2]"));
}

// A call reports one file, so when two vanish together the later one in the list wins. With the
// order two, three, one the report names one.
TEST_F(ChangeDetection, OnePassWithTwoDeletionsReportsTheLastAndForgetsBoth) {
  Touch("one", 100);
  Touch("two", 100);
  Touch("three", 100);
  ASSERT_EQ(0, scanDir(&state_, dir_.c_str()));
  // The list keeps the order the files were found in.
  std::string last;
  // Directory order depends on the file system, so the expected name is taken from the list, and
  // copied before the next scan drops its entry.
  for (const FileListEntry* e = state_.pListHead; e != nullptr; e = e->pNext)
    if (strcmp(e->pszName, "three") != 0) last = e->pszName;
  Remove("one");
  Remove("two");
  ASSERT_EQ(0, scanDir(&state_, dir_.c_str()));
  EXPECT_EQ(FILE_CHANGE_DELETED, state_.dwChangeKind);
  EXPECT_EQ(last, state_.pszChangedFile);
  ASSERT_NE(nullptr, state_.pListHead);
  EXPECT_STREQ("three", state_.pListHead->pszName);
  EXPECT_EQ(state_.pListHead, state_.pListTail);
  ASSERT_EQ(0, scanDir(&state_, dir_.c_str()));
  // An entry kept for either file would show up here as another deletion.
  EXPECT_EQ(FILE_CHANGE_NONE, state_.dwChangeKind);
}

// The second scan stops at the new file, so the release comes in mid-pass with a report still set,
// and must clear both.
TEST_F(ChangeDetection, ANullDirectoryReleasesEverything) {
  Touch("one", 100);
  ASSERT_EQ(0, scanDir(&state_, dir_.c_str()));
  Touch("two", 100);
  ASSERT_EQ(0, scanDir(&state_, dir_.c_str()));
  ASSERT_EQ(FILE_CHANGE_NEW, state_.dwChangeKind);
  EXPECT_EQ(0, scanDir(&state_, nullptr));
  EXPECT_EQ(nullptr, state_.pFileTree);
  EXPECT_EQ(nullptr, state_.pListHead);
  EXPECT_EQ(nullptr, state_.pszChangedFile);
  EXPECT_EQ(nullptr, state_.pDir);
  EXPECT_EQ(0u, state_.bInitialPassDone);
}

TEST_F(ChangeDetection, AMissingDirectoryFails) {
  const std::string missing = env.tmpPath("missing");
  EXPECT_EQ(-1, scanDir(&state_, missing.c_str()));
  EXPECT_TRUE(debug.has("Error: scanDir() - In Processing Directory: " + missing + "."));
}

TEST_F(ChangeDetection, FindFilesStepsThroughTheMatches) {
  for (const char* name : {"a.txt", "b.txt", "c.log"}) Touch(name, 10);
  mkdir((dir_ + "/d.txt").c_str(), 0755);
  auto matches = [&](const char* path, const char* pattern) {
    std::set<std::string> found;
    DirScanState s;
    memset(&s, 0, sizeof s);
    // Each call gives one match, or the end when bMatchAvailable is zero: two matches take three
    // calls. The bound of ten keeps an endless search from hanging the test.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(0, vespFindFiles(&s, path, pattern));
      if (!s.bMatchAvailable) break;
      found.insert(s.pszName);
    }
    EXPECT_EQ(nullptr, s.pDir);  // the pass ended and the state was released
    return found;
  };
  // The pattern is either the last part of the path or a separate argument. The directory d.txt
  // fits *.txt but must not be returned.
  EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt"}), matches((dir_ + "/*.txt").c_str(), nullptr));
  EXPECT_EQ((std::set<std::string>{"c.log"}), matches(dir_.c_str(), "*.log"));
  EXPECT_EQ((std::set<std::string>{}), matches(dir_.c_str(), "*.none"));
}

TEST_F(ChangeDetection, FindFilesRefusesPathsWithoutAPattern) {
  struct Case {
    std::string path;
    const char* text;
  } cases[] = {
      {"noslash", "vespFileFiles - Error; Unable To Find End Dir Delimiter."},
      {dir_ + "/", "vespFileFiles - Error; Template Not Found In pszDirName."},
      {env.tmpPath("missing/*"), "vespFindVslFiles() - Error Detected In Doing File Matching For Dir: "},
  };
  // The first path has no slash, the second has nothing after its last slash, and the third is
  // well formed but its directory does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DirScanState s;
    memset(&s, 0, sizeof s);
    EXPECT_EQ(-1, vespFindFiles(&s, c.path.c_str(), nullptr));
    EXPECT_TRUE(debug.has(c.text));
    EXPECT_EQ(nullptr, s.pszName);
  }
}

}  // namespace

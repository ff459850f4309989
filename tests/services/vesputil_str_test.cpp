// String and file-name helpers, and the localised-text lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vesptest.h"
#include "vesputil.h"

namespace {

// Checks the string helpers, the file-name helpers and the text lookup through their return
// values, output buffers and files on disk. The Names tests first point gszVespTmpDir at a private
// directory and set gpidNo, while the lookup test opens and closes the message bundle itself.
// Several buffers are filled with junk before a call, so that a missing terminator or an untouched
// buffer shows up.
TEST(StripWhite, FirstTokenAndSourceCutAfterIt) {
  struct Case {
    const char* source;
    const char* target;
    const char* sourceAfter;
  } cases[] = {
      {"\t  name.txt more", "name.txt", "\t  name.txt"},
      {"", "", ""},
      {" \t\n", "", " \t\n"},
      {"word", "word", "word"},
      {"a\nb", "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    char src[64], dst[64];
    // The source is cut in place, so it needs a writable copy. In the first case the leading white
    // space stays and the string ends where the blank after name.txt was.
    strcpy(src, c.source);
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(0, fnStripWhite(src, dst));
    EXPECT_STREQ(c.target, dst);
    EXPECT_STREQ(c.sourceAfter, src);
  }
  char dst[4];
  EXPECT_EQ(-1, fnStripWhite(nullptr, dst));
  char src[] = "x";
  EXPECT_EQ(-1, fnStripWhite(src, nullptr));
}

TEST(ConcatStrings, SecondPartRequired) {
  // A non-null start value shows that a failing call sets the output to null; the pointer is never
  // dereferenced.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(nullptr, concatStrings(&out, "a", "", "c"));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, concatStrings(&out, "a", nullptr, "c"));
  EXPECT_EQ(nullptr, concatStrings(&out, nullptr, nullptr, nullptr));
  char* s = concatStrings(&out, "a", "b", "c");
  ASSERT_NE(nullptr, s);
  // Both pointers name the same allocation, which the caller owns and must free once.
  EXPECT_EQ(s, out);
  EXPECT_STREQ("abc", s);
  free(s);
  // A null first or third part counts as empty; only the second is required.
  s = concatStrings(&out, nullptr, "b", nullptr);
  EXPECT_STREQ("b", s);
  free(s);
}

TEST(Fstrupr, InPlaceAndNull) {
  // The last byte lies outside ASCII and must come through unchanged.
  char s[] = "abc-Def_1\xe9";
  EXPECT_EQ(s, _fstrupr(s));
  EXPECT_STREQ("ABC-DEF_1\xe9", s);
  EXPECT_EQ(nullptr, _fstrupr(nullptr));
}

class Names : public vesptest::VespTest {
protected:
  void SetUp() override {
    strcpy(gszVespTmpDir, env.tmpDir().c_str());
    gpidNo = getpid();
  }
};

TEST_F(Names, TmpDirFile) {
  char* path = nullptr;
  ASSERT_EQ(0, getVespTmpDirFile(&path, "/.vespShm"));
  // The helper adds its own slash, so a name that starts with one yields two, which POSIX path
  // lookup treats as one.
  EXPECT_EQ(env.tmpDir() + "//.vespShm", path);
  EXPECT_EQ(-1, getVespTmpDirFile(&path, "x")); // *path must be null on entry
  free(path);
  // The caller owns the path and must reset the pointer after freeing it, or the next call would
  // be refused.
  path = nullptr;
  EXPECT_EQ(-1, getVespTmpDirFile(&path, nullptr));
}

TEST_F(Names, RemoveErrorLog) {
  ASSERT_TRUE(vesptest::writeFile(env.tmpPath("err.log"), "x"));
  EXPECT_EQ(0, removeErrorLog("/err.log"));
  EXPECT_FALSE(vesptest::fileExists(env.tmpPath("err.log")));
  EXPECT_EQ(-1, removeErrorLog("/err.log"));
}

TEST_F(Names, TmpNamCreatesPrivateFilesWithUniqueNames) {
  const std::string pid = std::to_string(getpid());
  char a[256], b[256];
  ASSERT_EQ(0, fnGetTmpNam(env.homeDir().c_str(), a));
  // A trailing slash on the directory must not be doubled: both results are expected to start with
  // the directory, one slash and the process id.
  ASSERT_EQ(0, fnGetTmpNam((env.homeDir() + "/").c_str(), b));
  EXPECT_NE(std::string(a), std::string(b));
  for (const char* p : {a, b}) {
    std::string s = p;
    EXPECT_EQ(env.homeDir() + "/" + pid, s.substr(0, env.homeDir().size() + 1 + pid.size()));
    EXPECT_EQ(".tmp", s.substr(s.size() - 4));
    struct stat st;
    ASSERT_EQ(0, stat(p, &st)) << p;
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
  // No directory: the temporary directory.
  ASSERT_EQ(0, fnGetTmpNam(nullptr, a));
  EXPECT_EQ(env.tmpDir() + "/" + pid, std::string(a).substr(0, env.tmpDir().size() + 1 + pid.size()));
  EXPECT_TRUE(vesptest::fileExists(a));
  // No descriptor is left open.
  int before = 0;
  // The descriptor opendir itself uses is listed in both counts, so it cancels out and only a leak
  // from fnGetTmpNam would make them differ.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++before;
    closedir(d);
  }
  ASSERT_EQ(0, fnGetTmpNam(nullptr, a));
  int after = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++after;
    closedir(d);
  }
  EXPECT_EQ(before, after);
  // A missing directory or a name over 255 characters fails.
  EXPECT_EQ(-1, fnGetTmpNam(env.tmpPath("missing").c_str(), a));
  // The directory alone takes 251 characters; a slash, at least one digit of process id and ".tmp"
  // bring the name to 257 or more.
  EXPECT_EQ(-1, fnGetTmpNam(("/" + std::string(250, 'd')).c_str(), a));
}

TEST(StringResource, AlwaysTerminated) {
  ASSERT_EQ(1, init_kovaICU());
  char buf[100];
  memset(buf, 'x', sizeof buf);
  GetStringFromResource(0, "NoSuchKeyAnywhere", buf, sizeof buf);
  EXPECT_STREQ("", buf);
  char full[2000];
  // The full text is fetched first as the reference for the short read, and must not be empty or
  // that comparison would prove nothing.
  ASSERT_STRNE("", GetStringFromResource(0, "IoEnvHomeDirErr", full, sizeof full));
  char small[8];
  memset(small, 'x', sizeof small);
  // Eight bytes hold the first seven characters and the terminator: a long text is cut, not
  // refused, and the caller's own buffer is returned.
  EXPECT_EQ(small, GetStringFromResource(0, "IoEnvHomeDirErr", small, sizeof small));
  EXPECT_EQ(std::string(full).substr(0, 7), small);
  EXPECT_EQ(0, close_kovaICU());
  // The bundle closed: an empty text.
  memset(buf, 'x', sizeof buf);
  GetStringFromResource(0, "IoEnvHomeDirErr", buf, sizeof buf);
  EXPECT_STREQ("", buf);
}

} // namespace

// Run-file names: work-file codes, shadow, backup and audit-shadow names,
// path splitting, the share-root rule and the elapsed-time text.

#include "vespfile.h"
#include "vesptest.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(WorkFileCode, FollowsTheCardIndex)
{
  // Up to index 98 the code is the index plus one, and 99 becomes "00". From 100 on it is a digit
  // and a letter, 26 letters to a digit: 126 - 100 = 26 gives "1A", and 359 - 100 = 259 = 9 x 26 +
  // 25 gives "9Z".
  struct Case {
    uint32_t index;
    const char* code;
  } cases[] = {
      {0, "01"}, {8, "09"}, {9, "10"}, {98, "99"}, {99, "00"},
      {100, "0A"}, {101, "0B"}, {125, "0Z"}, {126, "1A"}, {359, "9Z"},
  };
  for (const Case& c : cases) {
    // Filled with x, so the comparison holds only if the terminator is written too.
    char code[3] = {'x', 'x', 'x'};
    GetWorkFileCode(c.index, code);
    EXPECT_STREQ(code, c.code) << "index " << c.index;
  }
}

TEST(GetTimeBuf, WritesMillisecondsAsSeconds)
{
  // Whole seconds come first, then always three digits: 5 becomes "0.005". The largest 32-bit
  // value needs 11 characters and the terminator, which fits the 16 bytes.
  struct Case {
    uint32_t ms;
    const char* text;
  } cases[] = {
      {0, "0.000"},     {5, "0.005"},       {42, "0.042"},
      {999, "0.999"},   {1000, "1.000"},    {12345, "12.345"},
      {4294967295u, "4294967.295"},
  };
  for (const Case& c : cases) {
    char out[16];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(GetTimeBuf(nullptr, out, 0, c.ms), 1);
    EXPECT_STREQ(out, c.text) << c.ms;
  }
}

TEST(GetMSTick, StoresWhatItReturns)
{
  uint32_t stored = 0;
  uint32_t tick = GetMSTick(&stored);
  EXPECT_NE(tick, static_cast<uint32_t>(-1));
  EXPECT_EQ(tick, stored);
  // Unsigned subtraction gives the right distance even if the counter wraps between the two calls.
  // A minute is a generous limit for a slow machine.
  EXPECT_EQ(GetMSTick(nullptr) - tick < 60000u, true);
}

TEST(ShadowNames, ShortFormWrapsAt255And1048575)
{
  // After the letter come two hex digits of card number modulo 255 and five of unique number
  // modulo 1048575. So 254 and 1048574 give "fe" and "ffffe", while 255 gives "00". Cards 1 and
  // 256 share the same two digits.
  struct Case {
    int input;
    uint32_t number;
    uint32_t unique;
    const char* name;
  } cases[] = {
      {0, 1, 1048576, "O0100001.tmp"}, // 1 % 255, 1048576 % 1048575
      {0, 255, 5, "O0000005.tmp"},
      {1, 254, 1048574, "Ifeffffe.tmp"},
      {1, 256, 1048575, "I0100000.tmp"},
  };
  for (const Case& c : cases) {
    char out[32];
    // The result is the length of the name without its terminator.
    EXPECT_EQ(MakeShadowFileName(out, sizeof out, 1, "Ves", "map", "_1_", c.unique, c.input,
                                 c.number),
              static_cast<int>(strlen(c.name)));
    EXPECT_STREQ(out, c.name);
  }
}

TEST(ShadowNames, LongFormNamesRunMapAndCard)
{
  char out[64];
  ASSERT_GT(MakeShadowFileName(out, sizeof out, 0, "Ves", "orders", "_123456_", 7, 0, 2), 0);
  EXPECT_STREQ(out, "Ves_orders_123456_7.O2.tmp");
  ASSERT_GT(MakeShadowFileName(out, sizeof out, 0, "Run", "orders", "_1_", 3, 1, 1), 0);
  EXPECT_STREQ(out, "Run_orders_1_3.I1.tmp");
}

TEST(ShadowNames, NameThatDoesNotFitIsRefused)
{
  char out[12];
  // The long name needs more than 12 bytes. The result is -1 and the buffer holds an empty string,
  // not a cut name.
  EXPECT_EQ(MakeShadowFileName(out, sizeof out, 0, "Ves", "orders", "_1_", 1, 0, 1), -1);
  EXPECT_STREQ(out, "");
  char exact[13]; // "O0100001.tmp" is 12 characters
  EXPECT_EQ(MakeShadowFileName(exact, sizeof exact, 1, "Ves", "m", "_", 1, 0, 1), 12);
  // One byte less leaves no room for the terminator, so the same name is refused.
  EXPECT_EQ(MakeShadowFileName(exact, 12, 1, "Ves", "m", "_", 1, 0, 1), -1);
}

TEST(BackupNames, UniqueFormAndAuditShadow)
{
  char out[64];
  // Backup names follow the long shadow form with ".bak" at the end; the 1 selects the input
  // letter and 3 is the card number.
  ASSERT_GT(MakeBackupFileName(out, sizeof out, "Ves", "orders", "_9_", 12, 1, 3), 0);
  EXPECT_STREQ(out, "Ves_orders_9_12.I3.bak");
  ASSERT_GT(MakeAuditShadowFileName(out, sizeof out, 0, "Ves", "orders", "_9_", 12), 0);
  EXPECT_STREQ(out, "Ves_orders_9_12.log.tmp");
  // The short audit name has no card number, so all seven hex digits go to the unique number;
  // 268435456 wraps to 1.
  ASSERT_GT(MakeAuditShadowFileName(out, sizeof out, 1, "Ves", "orders", "_9_", 268435456u), 0);
  EXPECT_STREQ(out, "A0000001.tmp");
  ASSERT_GT(MakeUniqueStem(out, sizeof out, "Run", "m", "_9_", 4), 0);
  EXPECT_STREQ(out, "Run_m_9_4");
}

TEST(ShadowNames, EnvironmentIsReadOnceInAnyCase)
{
  setenv("VRN_USE83SHADOWFILES", "true", 1);
  // -1 means not read yet. After the first read the answer is kept, so changing the variable has
  // no effect until this is reset.
  gsUse83Names = -1;
  EXPECT_EQ(Use83ShadowNames(), 1);
  setenv("VRN_USE83SHADOWFILES", "FALSE", 1);
  EXPECT_EQ(Use83ShadowNames(), 1); // kept for the process
  gsUse83Names = -1;
  EXPECT_EQ(Use83ShadowNames(), 0);
  unsetenv("VRN_USE83SHADOWFILES");
  // An unset variable counts as off. That call fills the cache again, with the default.
  gsUse83Names = -1;
  EXPECT_EQ(Use83ShadowNames(), 0);
}

TEST(SplitPath, SplitsDirectoryNameAndExtension)
{
  // The directory keeps its last slash, and the extension starts at the last dot after it. The dot
  // in "/maps.d/orders" belongs to the directory, so that name has no extension.
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
  } cases[] = {
      {"/maps/orders.vmc", "/maps/", "orders", ".vmc"},
      {"/maps.d/orders", "/maps.d/", "orders", ""},
      {"orders.v.vmc", "", "orders.v", ".vmc"},
      {"/orders", "/", "orders", ""},
      {"/a/b/", "/a/b/", "", ""},
      {"noext", "", "noext", ""},
  };
  for (const Case& c : cases) {
    // The drive starts as "x" to show that it is emptied, since these paths have no drive part.
    char drive[4] = "x", dir[64], name[64], ext[16];
    _splitpath(c.path, drive, dir, name, ext);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
  }
  char name[16];
  // Parts the caller does not want may be passed as null.
  _splitpath("/x/y.z", nullptr, nullptr, name, nullptr);
  EXPECT_STREQ(name, "y");
}

class DirectoryTest : public vesptest::VespTest {};

TEST_F(DirectoryTest, ShareRootCountsAsDirectoryOnlyWhenMissing)
{
  EXPECT_EQ(IsDirectoryPath(env.tmpDir().c_str()), 1);
  std::string file = env.tmpPath("plain");
  ASSERT_TRUE(vesptest::writeFile(file, "x"));
  EXPECT_EQ(IsDirectoryPath(file.c_str()), 0);
  EXPECT_EQ(IsDirectoryPath(env.tmpPath("missing").c_str()), 0);
  // A server and share that cannot be found still count as a directory, with either kind of slash.
  // Exactly two parts are needed: a longer path or the server alone must really exist to count.
  EXPECT_EQ(IsDirectoryPath("//nosuchserver/share"), 1);
  EXPECT_EQ(IsDirectoryPath("\\\\nosuchserver\\share"), 1);
  EXPECT_EQ(IsDirectoryPath("//nosuchserver/share/more"), 0);
  EXPECT_EQ(IsDirectoryPath("//nosuchserver"), 0);
  EXPECT_EQ(IsDirectoryPath(""), 0);
}

} // namespace

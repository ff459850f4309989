// Resource-name aliases: loading, resolution in place within the limit,
// contexts, display texts and adapter types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/adpt.h"
#include "platform/alias.h"
#include "vesptest.h"

namespace {

// Loads a small alias file into a fresh table for each test and checks how names between percent
// signs are replaced. The file has entries before any section, a section for one context and a [*]
// section, which lets the tests see where a name is looked up. The resolve helper passes one
// buffer as both source and target, so a text is overwritten by its result and has to be set again
// before the next call.
class Aliases : public vesptest::VespTest {
protected:
  void SetUp() override {
    file_ = env.tmpPath("aliases.cfg");
    ASSERT_TRUE(vesptest::writeFile(file_,
                                    "# test aliases\n"
                                    "INDIR = /data/in\n"
                                    "QUEUE@VDIR = /data/queue\n"
                                    "PAD = \" spaced \"\n"
                                    "[/sys/a.vsl]\n"
                                    "INDIR = /a/in\n"
                                    "[*]\n"
                                    "OUT = /data/out\n"));
    // Starts nonzero, so that the check for 0 proves that loading wrote it.
    uint16_t error = 9;
    table_ = LoadResourceNameAliases(file_.c_str(), 3, &error, 1);
    ASSERT_NE(table_, nullptr);
    ASSERT_EQ(error, 0);
  }
  void TearDown() override { FreeResourceAliasTable(table_); }

  // Checks the failure flag on every call as well: 0 on success, 1 otherwise. It starts at 7, so a
  // value left unwritten is noticed.
  int resolve(char* text, uint32_t limit, const char* context = nullptr, uint16_t* type = nullptr,
              char* display = nullptr) {
    uint16_t t = 0, failed = 7;
    int rc = ResolveCommandLineAlias(table_, context, text, text, display, &limit, type ? type : &t, &failed);
    EXPECT_EQ(failed, rc == 0 ? 0 : 1);
    return rc;
  }

  std::string file_;
  void* table_ = nullptr;
};

TEST_F(Aliases, ResolvesInPlaceWithinTheLimit) {
  // An unknown name and a lone percent sign stay as they are and do not make the call fail.
  char text[64] = "%INDIR%/x.txt and %UNKNOWN% 100%";
  char display[64];
  ASSERT_EQ(resolve(text, sizeof text, nullptr, nullptr, display), 0);
  EXPECT_STREQ(text, "/data/in/x.txt and %UNKNOWN% 100%");
  EXPECT_STREQ(display, "%INDIR%/x.txt and %UNKNOWN% 100%");

  // "/data/in/x" needs 11 bytes with its terminator.
  char tight[16] = "%INDIR%/x";
  EXPECT_NE(resolve(tight, 10), 0);
  EXPECT_STREQ(tight, "%INDIR%/x");  // unchanged
  EXPECT_EQ(resolve(tight, 11), 0);
  EXPECT_STREQ(tight, "/data/in/x");

  char plain[16] = "nothing";
  // The mark shows that the display text is emptied when no alias was replaced, instead of being
  // left alone or filled with a copy.
  display[0] = 'x';
  ASSERT_EQ(resolve(plain, sizeof plain, nullptr, nullptr, display), 0);
  EXPECT_STREQ(plain, "nothing");
  EXPECT_STREQ(display, "");
}

TEST_F(Aliases, TheContextSectionComesFirstAndAdaptersChangeTheType) {
  char text[64] = "%INDIR%";
  ASSERT_EQ(resolve(text, sizeof text, "/sys/a.vsl"), 0);
  EXPECT_STREQ(text, "/a/in");
  std::strcpy(text, "%INDIR%");
  ASSERT_EQ(resolve(text, sizeof text, "/sys/other.vsl"), 0);
  EXPECT_STREQ(text, "/data/in");
  // QUEUE is defined with @VDIR, so replacing it also changes the type. The quotes around the
  // value of PAD keep its blanks, which separate "-NT" from "spaced".
  std::strcpy(text, "%QUEUE% -NT%PAD%");
  uint16_t type = ADPT_TYPE_ALIAS;
  ASSERT_EQ(resolve(text, sizeof text, nullptr, &type), 0);
  EXPECT_STREQ(text, "/data/queue -NT spaced ");
  EXPECT_EQ(type, ADPT_TYPE_VDIR);
}

TEST_F(Aliases, BadFilesFailAndAFailedUpdateKeepsTheTable) {
  uint16_t error = 0;
  EXPECT_EQ(LoadResourceNameAliases(env.tmpPath("none").c_str(), 3, &error, 1), nullptr);
  EXPECT_EQ(error, ALIAS_ERR_FILE);
  std::string bad = env.tmpPath("bad.cfg");
  ASSERT_TRUE(vesptest::writeFile(bad, "NAME value without equals\n"));
  EXPECT_EQ(LoadResourceNameAliases(bad.c_str(), 3, &error, 1), nullptr);
  EXPECT_EQ(error, ALIAS_ERR_SYNTAX);
  // The line is well formed but names an adapter that is not known, which refuses the whole
  // update.
  ASSERT_TRUE(vesptest::writeFile(bad, "X@NOADAPTER = 1\n"));
  EXPECT_EQ(UpdateResourceAliasTable(table_, bad.c_str(), &error), ALIAS_ERR_SYNTAX);
  // OUT stands in the [*] section, so it resolves without a context.
  char text[32] = "%OUT%";
  ASSERT_EQ(resolve(text, sizeof text), 0);
  EXPECT_STREQ(text, "/data/out");

  // A successful update replaces the whole table: INDIR is missing from the new file, so its name
  // now stays in the text.
  ASSERT_TRUE(vesptest::writeFile(file_, "OUT = /new/out\n"));
  EXPECT_EQ(UpdateResourceAliasTable(table_, file_.c_str(), &error), 0);
  std::strcpy(text, "%OUT%%INDIR%");
  ASSERT_EQ(resolve(text, sizeof text), 0);
  EXPECT_STREQ(text, "/new/out%INDIR%");
  EXPECT_EQ(FreeResourceAliasTable(nullptr, &error), ALIAS_ERR_TABLE);
}

}  // namespace

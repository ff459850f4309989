// The adapter command line: options into properties, trace options under the
// map trace modes, the database-definition and password files, the
// information block.
#include "kaqfixture.h"

#include <map>

#include "platform/qadrel.h"

namespace {

// What one command line must leave in the properties, by property id. Only the ids listed are
// compared, so an empty pair of maps checks nothing but the return code.
struct Expect {
  std::map<int, std::string> texts;
  std::map<int, int> numbers;
};

}  // namespace

// Runs one table of command lines through validate and compares return codes and properties. A
// quoted '-5' is taken as the value of -E, while a bare -5 is read as the next option and leaves
// -E without its argument, -1002.
TEST_F(KaqAdapterTest, CommandLinesIntoProperties) {
  struct Case {
    const char* line;
    int rc;
    // A failing line may still expect values: in the row ending 'x y'z the queue name X Y is
    // already stored when the stray z causes -1003.
    Expect expect;
  } cases[] = {
      {"-US scott -PW tiger -C demo -Q orders", 0,
       {{{1000, "SCOTT"}, {1001, "TIGER"}, {1002, "demo"}, {1003, "ORDERS"}}, {{1009, -1}, {1007, 0}, {1013, 0}}}},
      {"-us 'scott' -Pw \"Ti ger\" -q 'my queue' -c 'Demo'", 0,
       {{{1000, "SCOTT"}, {1001, "TI GER"}, {1003, "MY QUEUE"}, {1002, "Demo"}}, {}}},
      {"-US a -Q q -E '-5' -P 3 -D 30", 0, {{}, {{1009, -5}, {1007, 3}, {1008, 30}}}},
      {"-US a -Q q -E -5", -1002, {}},
      {"-US a -Q q -I yes", -1003, {}},
      {"-US a -Q q -I -HDR", 0, {{}, {{1012, 1}, {1013, 1}}}},
      {"-US a -Q q -WHAT", -1001, {}},
      {"-US a -Q 'x y'z", -1003, {{{1003, "X Y"}}, {}}},  // the closing quote ends the token
      {"-US a -Q q -CID 'ORD*' -R a,b -S me -EQ ex", 0,
       {{{1010, "ORD*"}, {1011, "a,b"}, {1014, "me"}, {1004, "ex"}}, {}}},
      {"-US a -Q q -R '", 0, {{{1011, "'"}}, {}}},  // a lone quote stays
      {"-US a -Q q -NODATA", 0, {{}, {{1018, 1}, {1013, 1}}}},
      {"-US a -Q q -LSN 5 -QTY 7 -0X 9 -GTX", 0, {{}, {{326, 1}}}},
      {"-US a -Q q -LSN", -1002, {}},
      {"-US a -Q q -BAK", 0, {{{1017, ""}}, {}}},
      {"-US a -Q q -PW @Secret.File", -1004, {{{1001, "@Secret.File"}}, {}}},  // "@" keeps its case
      {"", -1004, {}},
      {"-US a", -1004, {}},
      {"-Q q", -1004, {}},
  };
  for (const Case& c : cases) {
    // Every row shares one adapter. Without this reset a value left by an earlier row could
    // satisfy a later one, or supply the user or queue name whose absence must give -1004.
    for (int id = KAQ_PROP_USER; id <= KAQ_PROP_NODATA; ++id) adapter_->Property(id) = "";  // unset, as new
    EXPECT_EQ(validate(c.line), c.rc) << c.line;
    for (const auto& [id, value] : c.expect.texts) EXPECT_EQ(text(id), value) << c.line << " " << id;
    for (const auto& [id, value] : c.expect.numbers) EXPECT_EQ(number(id), value) << c.line << " " << id;
  }
  // The trace is searched once after the loop, since it holds the messages of all rows. The quoted
  // word tells which row wrote it: '-E' comes from "-E -5" and 'yes' from "-I yes".
  std::string t = debugTrace();
  EXPECT_NE(t.find("*ERR: Missing_command_line_argument: '-E'"), std::string::npos) << t;
  EXPECT_NE(t.find("*ERR: Invalid_command_line_argument: 'yes'"), std::string::npos);
  EXPECT_NE(t.find("*ERR: Invalid_command_line_option: '-WHAT'"), std::string::npos);
  EXPECT_NE(t.find("*ERR: No user name provided"), std::string::npos);
  EXPECT_NE(t.find("*ERR: No queue name provided"), std::string::npos);
}

// Relative names given to -BAK and -T are placed in the test directory, while an absolute path and
// the word console are kept as they are.
TEST_F(KaqAdapterTest, BackupFileAndTraceFilesLandInTheMapDirectory) {
  ASSERT_EQ(validate("-US a -Q q -BAK keep.bak -T 3 t.log"), 0);
  EXPECT_EQ(text(1017), env.tmpPath("keep.bak"));
  EXPECT_EQ(text(1005), env.tmpPath("t.log"));
  EXPECT_EQ(number(1006), 3);
  ASSERT_EQ(validate("-US a -Q q -T t2.log 4"), 0);  // file then level: the same settings
  EXPECT_EQ(text(1005), env.tmpPath("t2.log"));
  EXPECT_EQ(number(1006), 4);
  // The test clears nothing between these calls, so level 0 after the earlier 4 shows that an old
  // level does not carry over to a -T without one.
  ASSERT_EQ(validate("-US a -Q q -T"), 0);  // alone: k4aq.log of the working directory
  EXPECT_EQ(text(1005), "k4aq.log");
  EXPECT_EQ(number(1006), 0);
  ASSERT_EQ(validate("-US a -Q q -T console -T /abs/x.log 2"), 0);  // the last one decides
  EXPECT_EQ(text(1005), "/abs/x.log");
  ASSERT_EQ(validate("-US a -Q q -T console 1"), 0);
  EXPECT_EQ(text(1005), "console");
  // No connection was opened in this test, so validating the command line is enough to create the
  // trace file.
  EXPECT_TRUE(vesptest::fileExists(env.tmpPath("t.log")));
}

TEST_F(KaqAdapterTest, TraceOptionsUnderTheMapTraceModes) {
  // Two failures: a database that does not exist (ORA-12154), then a wrong
  // password (ORA-01017).
  makeDatabase();
  // Sets the properties directly instead of validating again, so the tracing set up by the command
  // line stays in force over both failures. Each call uses a new connection, which must throw.
  auto failure = [&](const char* db, const char* password) {
    adapter_->Property(KAQ_PROP_CONNECT) = db;
    adapter_->Property(KAQ_PROP_PASSWORD) = password;
    CKaqConnection c;
    EXPECT_THROW(c.Connect(*adapter_), CEzrException);
  };
  const std::string own = env.tmpPath("t.log"), mapTrace = env.tmpPath("map.trace");
  struct Case {
    int mode;
    const char* option;
    const char* file;  // where the lines go, or nullptr for nowhere
    // The state after both failures: whether the 12154 line is there, the 1017 line, and the
    // progress lines. With -TE in mode 1 only the latest error is left, so first is false and
    // second true; -TE+ keeps both.
    bool first, second, progress;
  } cases[] = {
      {1, "-T", "t.log", true, true, true},      {1, "-TE", "t.log", false, true, false},
      {1, "-TE+", "t.log", true, true, false},   {2, "-T", nullptr, false, false, false},
      {2, "-TE", nullptr, false, false, false},  {2, "-TE+", nullptr, false, false, false},
      {3, "-T", "map.trace", true, true, true},  {3, "-TE", "map.trace", true, true, true},
      {3, "-TE+", "map.trace", true, true, true},
  };
  setMapText(167, mapTrace);
  for (const Case& c : cases) {
    // Both files are deleted before each row, otherwise lines of the previous row would be found
    // in this one.
    std::remove(own.c_str());
    std::remove(mapTrace.c_str());
    setMap(165, c.mode);
    std::string line = std::string("-US scott -PW tiger -Q ORDERS ") + c.option + " t.log";
    ASSERT_EQ(validate(line), 0) << line;
    // Mode 2 expects no output at all; it reads the option's own file here and must find nothing
    // in it.
    std::string where = c.mode == 3 ? mapTrace : own;
    std::string label = std::to_string(c.mode) + " " + c.option;
    failure("missing", "TIGER");
    // The expected value is whether the row has a file, not its first flag: -TE in mode 1 must
    // show 12154 at this point and loses it only when the second error arrives.
    EXPECT_EQ(vesptest::readFile(where).find("(12154) in CKaqConnection::Connect()") != std::string::npos,
              c.file != nullptr)
        << label << " after one failure";
    failure("demo", "WRONG");
    std::string got = vesptest::readFile(where);
    // With tracing off it is not enough that the lines are missing; neither file may even be
    // created.
    if (!c.file) {
      EXPECT_FALSE(vesptest::fileExists(own)) << label;
      EXPECT_FALSE(vesptest::fileExists(mapTrace)) << label;
      continue;
    }
    EXPECT_EQ(got.find("(12154) in CKaqConnection::Connect()") != std::string::npos, c.first) << label << "\n" << got;
    EXPECT_EQ(got.find("(1017) in CKaqConnection::Connect()") != std::string::npos, c.second) << label << "\n" << got;
    EXPECT_EQ(got.find("Connecting to Oracle") != std::string::npos, c.progress) << label << "\n" << got;
    // In mode 3 the map's trace file takes everything, so the t.log named in the option must not
    // appear.
    if (c.mode == 3) {
      EXPECT_FALSE(vesptest::fileExists(own)) << label;
    }
  }
}

// Settings from the file fill only what the command line leaves out. With -US me the user is ME,
// while password and connect string come from the file and keep their case. The name orders also
// finds the section [Orders].
TEST_F(KaqAdapterTest, DatabaseDefinitionFile) {
  vesptest::writeFile(env.tmpPath("dbs.vdq"), "[Orders]\nUser=fileuser\nPassword=filepw\nConnect=fileconn\n");
  struct Case {
    const char* line;
    int rc;
    // A null user means that the three settings are not compared, and a null traced text that no
    // message is expected.
    const char *user, *password, *connect, *traced;
  } cases[] = {
      {"-Q q -VDQ dbs.vdq -DBNAME orders", 0, "fileuser", "filepw", "fileconn", nullptr},
      {"-Q q -US me -VDQ 'dbs.vdq' -DBNAME Orders", 0, "ME", "filepw", "fileconn", nullptr},
      {"-Q q -US me -PW pw -C c -VDQ dbs.vdq -DBNAME orders", 0, "ME", "PW", "c", nullptr},
      {"-Q q -US me -VDQ none.vdq -DBNAME orders", -1009, nullptr, nullptr, nullptr,
       "*ERR: Failed to open VDQ file: none.vdq"},
      {"-Q q -US me -VDQ dbs.vdq -DBNAME other", -1010, nullptr, nullptr, nullptr,
       "*ERR: Failed to find database other in VDQ file: dbs.vdq"},
      {"-Q q -US me -VDQ dbs.vdq", -1004, nullptr, nullptr, nullptr, "*ERR: Missing -DBNAME option"},
      {"-Q q -US me -DBNAME orders", -1004, nullptr, nullptr, nullptr, "*ERR: -DBNAME is invalid without -VDQ option"},
  };
  for (const Case& c : cases) {
    // Cleared for each row because the file's values give way to ones already set. A name left by
    // an earlier row could also hide the missing -DBNAME that one row expects to fail.
    adapter_->Property(KAQ_PROP_USER) = "";
    adapter_->Property(KAQ_PROP_PASSWORD) = "";
    adapter_->Property(KAQ_PROP_CONNECT) = "";
    adapter_->Property(KAQ_PROP_VDQ) = "";
    adapter_->Property(KAQ_PROP_DBNAME) = "";
    EXPECT_EQ(validate(c.line), c.rc) << c.line;
    if (c.user) {
      EXPECT_EQ(text(1000), c.user) << c.line;
      EXPECT_EQ(text(1001), c.password) << c.line;
      EXPECT_EQ(text(1002), c.connect) << c.line;
    }
    if (c.traced) {
      EXPECT_NE(debugTrace().find(c.traced), std::string::npos) << c.line;
    }
  }
}

// The password is the first line of the file without the blanks around it. Its case is kept,
// whereas a password typed on the command line is put in upper case.
TEST_F(KaqAdapterTest, PasswordFromAFile) {
  const std::string file = env.tmpPath("pw.txt"), empty = env.tmpPath("empty.txt");
  vesptest::writeFile(file, "  MixedCase \r\nsecond line\n");
  vesptest::writeFile(empty, "");
  ASSERT_EQ(validate("-US a -Q q -PW @" + file), 0);
  EXPECT_EQ(text(1001), "MixedCase");
  // An empty file is no error. The property held MixedCase before, so the empty text shows that it
  // was replaced; a file that can't be opened fails with -1004.
  ASSERT_EQ(validate("-US a -Q q -PW @" + empty), 0);
  EXPECT_EQ(text(1001), "");
  EXPECT_EQ(validate("-US a -Q q -PW @" + env.tmpPath("none.txt")), -1004);
  EXPECT_NE(debugTrace().find("*ERR: Failed to open password file: " + env.tmpPath("none.txt")), std::string::npos);
}

TEST_F(KaqAdapterTest, InformationBlockMasksEveryPassword) {
  // -PWattached is not an option, so the line is refused, yet what follows -PW must still be
  // masked in the error message.
  ASSERT_EQ(validate("-US a -pw first -Q q -PW 'two words' -PWattached"), -1001);
  // Both passwords of a repeated option are masked, the quoted one as a single value although it
  // contains a blank. The -PW inside A-PW starts no option and stays as it is.
  ASSERT_EQ(validate("-US a -pw first -Q q -PW 'two words' -S A-PW"), 0);
  std::string t = debugTrace();
  EXPECT_NE(t.find("Adapter command line: -US a -pw ******** -Q q -PW ******** -S A-PW"), std::string::npos)
      << t;
  EXPECT_NE(t.find("*ERR: Invalid_command_line_option: '-PW********'"), std::string::npos) << t;
  // The upper-case forms are searched too, because the stored password is upper case and could be
  // traced from the property instead of from the command line.
  for (const char* secret : {"first", "two words", "attached", "FIRST", "TWO WORDS"})
    EXPECT_EQ(t.find(secret), std::string::npos) << secret;
  EXPECT_NE(t.find("Card: Direction = INPUT, Number = 1, Mode = BURST, Scope = UNKNOWN"), std::string::npos) << t;

  // A command line longer than the block's copy is cut after masking.
  std::string longLine = "-US a -Q q -S " + std::string(290, 'x') + " -PW secretvalue";
  ASSERT_EQ(validate(longLine), 0);
  t = debugTrace();
  EXPECT_EQ(t.find("secret"), std::string::npos);
  // The part before the x's has 14 characters, so 14 + 285 = 299 characters remain of the line.
  // The line end in the searched text proves that the cut comes exactly there.
  EXPECT_NE(t.find("Adapter command line: -US a -Q q -S " + std::string(285, 'x') + "\n"), std::string::npos);
}

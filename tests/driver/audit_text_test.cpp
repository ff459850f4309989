// Text pieces of the map audit document: mode words, dates, path splitting,
// the keep/log/drop table and bounded formatting.
#include "../../driver/audit_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Pins the process to UTC so that the date tests give the same text on every machine. There is no
// destructor, so the setting outlives the object and holds for tests run later in the process.
struct LocalTimeZone {
  LocalTimeZone() {
    setenv("TZ", "UTC", 1);
    // The C library may go on using the zone it has already loaded, so the changed TZ is read in
    // here.
    tzset();
  }
};

TEST(AuditText, ModeWordsOfBothTables) {
  struct Case {
    uint32_t mode;
    const char* general;
    const char* burst;
  } cases[] = {{0, "Never", "Never"},
               {1, "Always", "Always"},
               {2, "OnError", "OnBurstError"},
               {3, "OnWarningOrError", "OnBurstWarningOrError"},
               {4, "Never", "Never"},
               {0x10001, "Never", "Never"}};
  // The whole 32-bit mode picks the word: 0x10001 gives "Never", although its low 16 bits are 1.
  for (const Case& c : cases) {
    EXPECT_STREQ(AuditModeWord(c.mode), c.general) << c.mode;
    EXPECT_STREQ(AuditBurstModeWord(c.mode), c.burst) << c.mode;
  }
}

TEST(AuditText, DateAndTimeTextsInLocalTime) {
  LocalTimeZone utc;
  // The longest month name sets the size: "September 30, 2024" is 18 characters plus the
  // terminator.
  char date[20];
  char time[9];
  // 2024-03-07 09:05:03 UTC
  GetDate(date, 1709802303);
  // One moment shows both styles: the day has no leading zero (7), while hour, minute and second
  // are padded to two digits.
  AuditTimeText(time, 1709802303);
  EXPECT_STREQ(date, "March 7, 2024");
  EXPECT_STREQ(time, "09:05:03");
  GetDate(date, 1727740799); // 2024-09-30 23:59:59
  EXPECT_STREQ(date, "September 30, 2024");
}

TEST(AuditText, SplitDirectoryAndFile) {
  struct Case {
    const char* path;
    const char* dir;
    const char* file;
  } cases[] = {{"/tmp/audit/map.log", "/tmp/audit", "map.log"},
               {"/map.log", "", "map.log"},
               {"/tmp/audit/", "/tmp/audit", ""},
               {"map.log", "", "map.log"},
               {"", "", ""}};
  for (const Case& c : cases) {
    // A non-empty start value shows that an empty part is really written as "" and not just left
    // untouched.
    char dir[304] = "x";
    char file[112] = "x";
    EXPECT_EQ(SplitDirectoryAndFile(c.path, dir, file), 1);
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(file, c.file) << c.path;
  }
}

TEST(AuditText, SplitCutsPartsToTheirBuffers) {
  std::string path = "/" + std::string(400, 'd') + "/" + std::string(300, 'f');
  // The splitter is given no sizes, so it relies on buffers of 304 and 112 bytes; the 8 extra
  // bytes catch a write past them.
  char dir[304 + 8];
  char file[112 + 8];
  memset(dir, 'Z', sizeof dir);
  memset(file, 'Z', sizeof file);
  SplitDirectoryAndFile(path.c_str(), dir, file);
  EXPECT_EQ(strlen(dir), 303u);
  EXPECT_EQ(strlen(file), 111u);
  // With 303 characters kept of 401, the terminator sits at index 303 and this next byte must
  // still hold its fill.
  EXPECT_EQ(dir[304], 'Z');
  EXPECT_EQ(file[112], 'Z');
}

TEST(AuditText, SectionModeAgainstOutcome) {
  // mode: success, warning, failure
  struct Case {
    uint32_t mode;
    bool success, warning, failure;
  } cases[] = {{0, false, false, false}, {1, true, true, true},  {2, false, false, true},
               {3, false, true, true},   {5, false, true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(AuditModeWrites(c.mode, AuditSuccess), c.success) << c.mode;
    EXPECT_EQ(AuditModeWrites(c.mode, AuditWarning), c.warning) << c.mode;
    EXPECT_EQ(AuditModeWrites(c.mode, AuditFailure), c.failure) << c.mode;
  }
}

TEST(AuditText, BurstKeepLogDropTable) {
  // Keep and drop are never both true, and both are false when the data mode asks for nothing, as
  // with success and 0. Logging is decided apart from them: success with 3 and 3 drops the data
  // and logs nothing, a warning with 1 and 3 keeps and logs.
  struct Case {
    AuditOutcome outcome;
    uint32_t data, log;
    bool keep, drop, logged;
  } cases[] = {
      {AuditSuccess, 1, 0, true, false, false},   {AuditSuccess, 2, 1, false, true, true},
      {AuditSuccess, 3, 3, false, true, false},   {AuditSuccess, 0, 2, false, false, false},
      {AuditSuccess, 4, 1, false, false, true},   {AuditWarning, 1, 3, true, false, true},
      {AuditWarning, 3, 2, true, false, false},   {AuditWarning, 2, 1, false, true, true},
      {AuditWarning, 0, 0, false, false, false},  {AuditFailure, 0, 1, false, true, true},
      {AuditFailure, 2, 0, true, false, false},   {AuditFailure, 0, 5, false, true, true},
      // only the low 16 bits of the data-audit mode decide
      {AuditSuccess, 0x10001, 0, true, false, false}, {AuditFailure, 0x10000, 0, false, true, false},
  };
  for (const Case& c : cases) {
    AuditBurstDecision d = AuditDecideBurst(c.outcome, c.data, c.log);
    EXPECT_EQ(d.keep, c.keep) << c.outcome << " " << c.data << " " << c.log;
    EXPECT_EQ(d.drop, c.drop) << c.outcome << " " << c.data << " " << c.log;
    EXPECT_EQ(d.log, c.logged) << c.outcome << " " << c.data << " " << c.log;
  }
}

// Appends by length, so the pieces need no terminator; target must be the std::string stored in
// the sink.
void collect(void* target, const char* text, uint32_t length) {
  static_cast<std::string*>(target)->append(text, length);
}

TEST(AuditText, FormattedPiecesAreCutToTheScratchBuffer) {
  std::string out;
  char scratch[16];
  AuditSink sink = {collect, &out, scratch, sizeof scratch};
  // 16 bytes hold 15 characters: "<a>" and 12 of the 16 digits, so the closing tag is lost too.
  AuditPutf(&sink, "<a>%s</a>", "0123456789abcdef");
  EXPECT_EQ(out, "<a>0123456789ab");
  out.clear();
  AuditPut(&sink, nullptr);
  AuditPutBytes(&sink, "xyz", 0);
  EXPECT_EQ(out, "");
  char small[4];
  // The result is the length stored, 3, not the 6 that snprintf would report.
  EXPECT_EQ(AuditFormat(small, sizeof small, "%d", 123456), 3u);
  EXPECT_STREQ(small, "123");
}

} // namespace

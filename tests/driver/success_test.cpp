// Return codes, their texts and the report of adapter calls to the launcher.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/adpt.h"
#include "cardrunstate.h"
#include "launchdouble.h"
#include "success.h"
#include "vesptest.h"
#include "vesputil.h"

namespace {

// Expected texts are looked up by key at run time, so the tests pin which key a code maps to and
// not the wording. The std::string result owns its copy, so it outlives the local buffer.
std::string Text(const char* key) {
  char buffer[512];
  return GetStringFromResource(0, key, buffer, sizeof(buffer));
}

// String lookups in these tests need ICU open, so each test opens it after the base setup. A
// failed ASSERT in SetUp makes gtest skip the test body, but TearDown still runs.
class Texts : public vesptest::VespTest {
 protected:
  void SetUp() override {
    vesptest::VespTest::SetUp();
    ASSERT_EQ(1, init_kovaICU());
  }
  // Runs in the reverse order of SetUp: ICU is closed while the base fixture's environment still
  // exists.
  void TearDown() override {
    close_kovaICU();
    vesptest::VespTest::TearDown();
  }
};

// Each of the eight warning codes owns one fatal bit and one ignored bit in the mask. With neither
// set the code passes through as a success, the fatal bit turns it into a failure with the negated
// code, and the ignored bit turns it into a plain 0.
TEST(IsSuccess, WarningsByMask) {
  for (unsigned b = 0; b < 8; ++b) {
    const int code = kWarningCodes[b];
    struct {
      uint32_t mask;
      int ok;
      int effective;
    } rows[] = {
        {0, 1, code},
        {WarningFatalBit(b), 0, -code},
        {WarningIgnoredBit(b), 1, 0},
        {WarningFatalBit(b) | WarningIgnoredBit(b), 0, -code},  // fatal wins
        // The bits of the other warnings leave this one alone.
        {~(WarningFatalBit(b) | WarningIgnoredBit(b)), 1, code},
    };
    for (const auto& row : rows) {
      // The start value is not 0, so the row for an ignored warning proves that IsSuccess writes
      // the zero itself.
      int16_t effective = 12345;
      EXPECT_EQ(row.ok, IsSuccess(&effective, row.mask, code)) << code << " mask " << row.mask;
      EXPECT_EQ(row.effective, effective) << code << " mask " << row.mask;
    }
  }
}

// Codes that are not warnings get the same verdict under every mask tried here. The last row shows
// the narrowing to 16 bits: -99999 + 131072 = 31073, so the effective code comes out positive
// although the input was negative.
TEST(IsSuccess, SuccessFailuresAndNegativeCodes) {
  struct {
    int32_t code;
    int ok;
    int effective;
  } rows[] = {
      {0, 1, 0},     {30, 0, 30},   {12, 0, 12},
      {35, 0, 35},   {101, 0, 101}, {-14, 0, -14},  // a negative code counts as above 34
      {-99999, 0, static_cast<int16_t>(static_cast<uint16_t>(-99999))},
  };
  for (uint32_t mask : {0u, 0x000000ffu, 0x00ff0000u, 0xffffffffu}) {
    for (const auto& row : rows) {
      int16_t effective = 0;
      EXPECT_EQ(row.ok, IsSuccess(&effective, mask, row.code)) << row.code << " mask " << mask;
      EXPECT_EQ(row.effective, effective) << row.code << " mask " << mask;
    }
  }
  // Only the low 16 bits of the code count.
  int16_t effective = 0;
  // 65536 + 14 is 0x1000E, whose low half is 14. That is a warning, and mask 0 lets it through as
  // a success with its code kept.
  EXPECT_EQ(1, IsSuccess(&effective, 0, 65536 + 14));
  EXPECT_EQ(14, effective);
}

// The sign is dropped before the lookup, so 53 and -53 share a key, and only the low 16 bits are
// used, so 65537 reads as code 1. Gaps in the numbering, such as 37, 78 and 1002, fall back to
// MapUnknownError.
TEST_F(Texts, StatusStringKeys) {
  struct {
    int32_t code;
    const char* key;
  } rows[] = {
      {0, "MapCompleted"},       {14, "MapOutputInvalid"},     {36, "MapOpenScratchFailed"},
      {37, "MapUnknownError"},   {40, "MapUnknownError"},      {49, "MapUnknownError"},
      {50, "MapNoMemory"},       {53, "MapOpenAuditFail"},     {-53, "MapOpenAuditFail"},
      {77, "MapInvalidMapName"}, {78, "MapUnknownError"},      {999, "MapUnknownError"},
      {1000, "MapIdle"},         {1001, "MapRunning"},         {1002, "MapUnknownError"},
      {-14, "MapOutputInvalid"}, {65536 + 1, "MapUserAborted"},
  };
  for (const auto& row : rows) {
    char buffer[200];
    // Filling the buffer makes the call responsible for the terminator; without it the comparison
    // below would run into the x bytes.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(1, GetStatusString(row.code, buffer, sizeof(buffer)));
    EXPECT_EQ(Text(row.key), buffer) << row.code;
    // Guards the comparison above, which would also hold if both lookups came back empty.
    EXPECT_FALSE(Text(row.key).empty()) << row.key;
  }
}

// The size counts the terminator: with 5, four characters and the zero byte fill buffer[0] to
// buffer[4]. With 0 there is no room even for the terminator, so the buffer must stay untouched.
TEST_F(Texts, StatusStringCutsAndSizeZeroWritesNothing) {
  char buffer[8];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(1, GetStatusString(0, buffer, 5));
  EXPECT_EQ(Text("MapCompleted").substr(0, 4), buffer);
  // Index 5 is the first byte beyond the stated size.
  EXPECT_EQ('x', buffer[5]);
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(1, GetStatusString(0, buffer, 0));
  EXPECT_EQ('x', buffer[0]);
  memset(buffer, 'x', sizeof(buffer));
  GetMessage(147, buffer, 0);
  EXPECT_EQ('x', buffer[0]);
}

// Codes from 101 up take the Io texts, some with a file name appended, and unassigned ones such as
// 126, 190 and 192 give IoUnknownErr. Codes 100, 0 and -53 give the same Map texts as
// GetStatusString.
TEST_F(Texts, MessageKeys) {
  struct {
    int32_t code;
    std::string text;
  } rows[] = {
      {101, Text("IoMemAllocErr")},
      {138, Text("IoInvExitParmErr")},
      {147, Text("IoShmUpdFile") + ".vespShm"},
      {159, Text("IoOpenInfoErr") + "ioDebug.log"},
      {189, Text("IoOpenEventErr") + "events.txt"},
      {191, Text("IoInitTableErr")},
      {126, Text("IoUnknownErr")},
      {190, Text("IoUnknownErr")},
      {192, Text("IoUnknownErr")},
      {100, Text("MapUnknownError")},
      {-53, Text("MapOpenAuditFail")},
      {0, Text("MapCompleted")},
  };
  for (const auto& row : rows) {
    char buffer[MESSAGE_BUFFER_SIZE];
    // Called without a size here, so the default applies; the text is then cut at 97 characters.
    GetMessage(row.code, buffer);
    EXPECT_EQ(row.text.substr(0, 97), buffer) << row.code;
    EXPECT_LE(strlen(buffer), 97u);
  }
  char small[10];
  GetMessage(147, small, sizeof(small));
  // A size of 10 leaves nine characters and the terminator.
  EXPECT_EQ((Text("IoShmUpdFile") + ".vespShm").substr(0, 9), small);
}

// DoReturnMsg takes the code from the block and writes the text back into the same block. The code
// itself must survive, because the caller reads it from there.
TEST_F(Texts, ReturnMessageIntoBlock) {
  RunParmBlock block;
  memset(&block, 0, sizeof(block));
  block.nReturn = 12;
  // A nonzero value, so that a terminator written one byte past the message field would show up as
  // a change to 0.
  block.bFlags = 8;
  DoReturnMsg(&block, 0xffffffffu, "");
  EXPECT_EQ(Text("MapOpenInputFailed"), block.szMessage);
  EXPECT_EQ(12, block.nReturn);
  EXPECT_EQ(8, block.bFlags);  // the byte after the message field stays
}

// The format is data, not a printf format: one %s is replaced and other directives are copied as
// they stand. The insert is not scanned again, so a %s inside it stays, and a null insert counts
// as empty.
TEST(SubstituteInsert, OnlyTheOneDirectiveIsReplaced) {
  // The limit of 98 passed below counts characters without the terminator, hence 99 bytes.
  char out[99];
  SubstituteInsert("file %s not found %d%n%x", "a%sb", out, 98);
  EXPECT_STREQ("file a%sb not found %d%n%x", out);
  SubstituteInsert("no directive %d", "x", out, 98);
  EXPECT_STREQ("no directive %d", out);
  SubstituteInsert("%s!", nullptr, out, 98);
  EXPECT_STREQ("!", out);
  std::string longInsert(300, 'i');
  // Two characters of the format plus 96 of the insert reach the limit of 98, so the rest of the
  // insert and the trailing "cd" are dropped.
  SubstituteInsert("ab%scd", longInsert.c_str(), out, 98);
  EXPECT_EQ(98u, strlen(out));
  EXPECT_EQ("ab" + std::string(96, 'i'), out);
}

// The directory is removed before the dot is searched for, so the dot in dir.v1 does not cut
// noext. In the last row 26 letters and six digits make up the limit of 32 characters.
TEST(GetRunBaseName, AfterLastSlashBeforeLastDot) {
  struct {
    const char* path;
    const char* base;
  } rows[] = {
      {"/maps/dir.v1/child.map.vmc", "child.map"},
      {"child.vmc", "child"},
      {"/maps/dir.v1/noext", "noext"},
      {"/maps/", ""},
      {"/x/abcdefghijklmnopqrstuvwxyz0123456789.vmc", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const auto& row : rows) {
    // One byte more than the limit of 32, for the terminator.
    char out[33];
    GetRunBaseName(row.path, out, 32);
    EXPECT_STREQ(row.base, out) << row.path;
  }
}

// ReportAdapterEvent works on a map and reaches the launcher's run through pThreadParam. The
// launcher side is a double that records calls, so the tests read back what would have been
// reported.
class AdapterEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    launchdouble::Reset();
    memset(&map_, 0, sizeof(map_));
    memset(&run_, 0, sizeof(run_));
    // The watch and instance numbers differ, so a failure record with the two swapped would be
    // noticed.
    run_.dwWatch = 7;
    run_.dwInstance = 4242;
    map_.pThreadParam = &run_;
    // The run state after an adapter call depends on comparing the finished cards with this count.
    map_.nInputCards = 2;
  }
  std::vector<launchdouble::Call> Failures() { return launchdouble::CallsOf("DoStat"); }
  MAPSTORUN map_;
  THREADPARAM run_;
};

// The failure record takes its watch and instance from the run, its operation and result from the
// call, and its name from the path without directory and last extension. It is attached to the run
// only while DoStat executes, so the launcher must not keep the pointer.
TEST_F(AdapterEvents, FailedFunctionIsReportedOnceWithItsRecord) {
  ReportAdapterEvent(ADPT_OP_WRITE, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 0, 0, -99999, "/data/out/target.file.txt",
                     &map_);
  auto calls = Failures();
  // Fatal on a wrong count, because the lines below index calls[0].
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(STAT_FUNCTION_FAILURE, calls[0].a);
  EXPECT_EQ(0u, calls[0].b);
  EXPECT_EQ(&run_, calls[0].run);
  ASSERT_TRUE(calls[0].hasFailure);
  EXPECT_EQ(7u, calls[0].failure.dwWatch);
  EXPECT_EQ(4242u, calls[0].failure.dwInstance);
  EXPECT_EQ(ADPT_OP_WRITE, calls[0].failure.dwOperation);
  EXPECT_EQ(static_cast<uint32_t>(-99999), calls[0].failure.dwResult);
  EXPECT_STREQ("target.file", calls[0].failure.szName);
  // The record lived only for the call: the run no longer points at it.
  EXPECT_EQ(nullptr, run_.pFunctionFailure);
}

// A report needs a launcher run, a function as caller and the phase after the call. A RUN child
// fails by its return code, so 12 is reported and the warning 14 is not; for READ the result must
// be negative.
TEST_F(AdapterEvents, ConditionsOfTheFailureReport) {
  struct {
    uint32_t operation, callerKind, phase;
    int32_t result;
    bool launcherRun;
    bool reported;
  } rows[] = {
      {ADPT_OP_RUN, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 14, true, false},   // warning of a RUN child
      {ADPT_OP_RUN, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 12, true, true},    // failed RUN child
      {ADPT_OP_RUN, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 0, true, false},
      {ADPT_OP_READ, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 12, true, false},  // positive: a warning
      {ADPT_OP_READ, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, -1, true, true},
      {ADPT_OP_READ, ADPT_CALLER_CARD, ADPT_PHASE_AFTER, -1, true, false},      // card I/O
      {ADPT_OP_READ, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, -1, true, false},
      {ADPT_OP_READ, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, -1, false, false},  // outside the launcher
  };
  for (const auto& row : rows) {
    launchdouble::Reset();
    map_.pThreadParam = row.launcherRun ? &run_ : nullptr;
    // A leftover name makes it visible that the phase after the call clears it, with or without a
    // report and even outside the launcher.
    strcpy(map_.szCardName, "before");
    ReportAdapterEvent(row.operation, row.callerKind, row.phase, 0, 0, row.result, "/maps/child.vmc", &map_);
    auto calls = Failures();
    ASSERT_EQ(row.reported ? 1u : 0u, calls.size()) << row.operation << " " << row.result;
    if (row.reported) {
      EXPECT_EQ(row.operation, calls[0].failure.dwOperation);
      EXPECT_STREQ("child", calls[0].failure.szName);
    }
    if (row.phase == ADPT_PHASE_AFTER) {
      EXPECT_STREQ("", map_.szCardName);
    }
  }
}

// Before a call the state follows from operation and caller. Afterwards it returns to a card side:
// with two input cards, one finished card means the input side and two mean the output side.
TEST_F(AdapterEvents, RunStateAndCardName) {
  struct {
    uint32_t operation, callerKind, phase, finished;
    uint32_t state;
    const char* cardName;
  } rows[] = {
      {ADPT_OP_WRITE, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, 0, RUNSTATE_PUT_FUNCTION, "lookup"},
      {ADPT_OP_RUN, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, 0, RUNSTATE_RUN_FUNCTION, "lookup"},
      {ADPT_OP_READ, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, 0, RUNSTATE_GET_FUNCTION, "lookup"},
      {ADPT_OP_VALIDATION, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, 0, RUNSTATE_GET_FUNCTION, "lookup"},
      {ADPT_OP_READ, ADPT_CALLER_CARD, ADPT_PHASE_BEFORE, 0, RUNSTATE_INPUT_ADAPTER, ""},
      {ADPT_OP_WRITE, ADPT_CALLER_CARD, ADPT_PHASE_BEFORE, 0, RUNSTATE_OUTPUT_ADAPTER, ""},
      {ADPT_OP_WRITE, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 1, RUNSTATE_INPUT_SIDE, ""},
      {ADPT_OP_READ, ADPT_CALLER_CARD, ADPT_PHASE_AFTER, 2, RUNSTATE_OUTPUT_SIDE, ""},
  };
  for (const auto& row : rows) {
    map_.nCardsFinished = row.finished;
    // Cleared per row so that the state of the previous row cannot satisfy this one. The card name
    // is left alone on purpose: the fifth row expects it empty right after a row that set it to
    // "lookup".
    map_.dwRunState = 0;
    ReportAdapterEvent(row.operation, row.callerKind, row.phase, 0, 0, 0, "/db/lookup.mdq", &map_);
    EXPECT_EQ(row.state, map_.dwRunState) << row.operation << " " << row.callerKind << " " << row.phase;
    EXPECT_STREQ(row.cardName, map_.szCardName);
  }
}

// With no path the adapter's short name stands in. It is cut to different sizes for its two
// destinations: 20 for the card name in the map, 32 for the name in the failure record.
TEST_F(AdapterEvents, AdapterNameWithoutFileName) {
  char expected[64] = "";
  int status = 0;
  GetAdptString(expected, ADPT_TYPE_VDIR, ADPT_FIELD_SHORT_NAME, 20, &status);
  ReportAdapterEvent(ADPT_OP_READ, ADPT_CALLER_FUNCTION, ADPT_PHASE_BEFORE, 0, ADPT_TYPE_VDIR, 0, nullptr, &map_);
  EXPECT_STREQ(expected, map_.szCardName);
  ReportAdapterEvent(ADPT_OP_READ, ADPT_CALLER_FUNCTION, ADPT_PHASE_AFTER, 0, ADPT_TYPE_VDIR, -5, nullptr, &map_);
  auto calls = Failures();
  ASSERT_EQ(1u, calls.size());
  GetAdptString(expected, ADPT_TYPE_VDIR, ADPT_FIELD_SHORT_NAME, 32, &status);
  EXPECT_STREQ(expected, calls[0].failure.szName);
}

// The offset of 1000 marks messages that came through the hook: 1132 arrives as 2132, which a
// direct call to the log would not produce.
int RecordedHook(uint32_t id, const char* text, uint32_t instance, const char* source, uint32_t line) {
  return QZLogMsg(id + 1000, text, instance, source, line);
}

// Without a hook the message is dropped and the answer is 0. With one, the answer is 1 even though
// the log returned 0.
TEST(RunLogMsg, PassesOnOnlyThroughTheHook) {
  launchdouble::Reset();
  runmap_LogMsg = nullptr;
  EXPECT_EQ(0, run_QZLogMsg(1132, "trace", 5, "vespfile", 10));
  EXPECT_TRUE(launchdouble::CallsOf("QZLogMsg").empty());
  runmap_LogMsg = RecordedHook;
  launchdouble::SetLogResult(0);  // the log's own result is not the hook's answer
  EXPECT_EQ(1, run_QZLogMsg(1132, "trace", 5, "vespfile", 10));
  // The hook is a global, so it is removed before the ASSERT below can leave the test early.
  runmap_LogMsg = nullptr;
  auto calls = launchdouble::CallsOf("QZLogMsg");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(2132u, calls[0].a);
  EXPECT_EQ(5u, calls[0].b);
  EXPECT_EQ("trace", calls[0].text);
  EXPECT_EQ("vespfile", calls[0].source);
  EXPECT_EQ(10u, calls[0].line);
}

// The two arrays are parallel, so index i names the same action in both codings. Both directions
// are checked singly and then chained, since two matching errors could cancel out in a round trip.
TEST(ActionCoding, RoundTrip) {
  const uint16_t runState[] = {ACTION_KEEP, ACTION_DELETE, ACTION_DELETE_EMPTY, ACTION_APPEND};
  const uint16_t cardInfo[] = {CARDINFO_ACTION_KEEP, CARDINFO_ACTION_DELETE, CARDINFO_ACTION_DELETE_EMPTY,
                               CARDINFO_ACTION_APPEND};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(cardInfo[i], RunStateActionToCardInfo(runState[i]));
    EXPECT_EQ(runState[i], CardInfoActionToRunState(cardInfo[i]));
    EXPECT_EQ(runState[i], CardInfoActionToRunState(RunStateActionToCardInfo(runState[i])));
  }
  // Values outside the table keep the card.
  EXPECT_EQ(ACTION_KEEP, CardInfoActionToRunState(0));
  EXPECT_EQ(ACTION_KEEP, CardInfoActionToRunState(3));
  EXPECT_EQ(CARDINFO_ACTION_KEEP, RunStateActionToCardInfo(3));
}

}  // namespace

// Contract tests of the engine stand-in: what the driver relies on when it
// reads card information and runs maps through its vector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/engine/enginetest.h"
#include "platform/engine.h"
#include "testvector.h"

using enginetest::Recorder;

namespace {

// Runs small map scripts through the engine with a Recorder as the I/O vector and compares the
// logged calls, files and return codes with what each script asks for. load() stores the text as a
// file of the recorder, loads it and forgets the calls this took, so that the log afterwards shows
// the run alone. run() then executes the map, and the test unloads it. The exit procedure and the
// status callback are plain functions that record into globals, which the tests using them reset
// first.
const char* kCopyMap =
    "VSPEXEC.MAP 1\n"
    "# a copy map\n"
    "option warningmask 0x10002\n"
    "option auditpath \"/var/audit dir\"\n"
    "option retrycount 3\n"
    "input  in  0 \"in.txt\" rollback=1 fetch=5\n"
    "output out 0 \"out.txt\" action=2 scope=4 flags=4 backuppath=\"/b/x\"\n"
    "database orders \"DSN=orders;USER=x\"\n"
    "script\n"
    "open in card 1\n"
    "open out card 2\n"
    "read in all\n"
    "write out data upper\n"
    "endcard in auto\n"
    "endcard out auto\n"
    "close in\n"
    "close out\n"
    "endburst 0\n";

// The error code starts at 99, so a caller that asks for it can tell whether it was written. The
// handles are cleared along with the calls because the expected logs count on the first open of a
// run giving handle 2.
void* load(Recorder& r, const std::string& text, VespExitProcFn exitProc = nullptr, RunStatusProc status = nullptr,
           uint16_t* errorOut = nullptr) {
  r.files["/m/map.vmc"] = text;
  uint16_t error = 99;
  void* map = LoadVespMap("/m/map.vmc", status, nullptr, &r.vector, exitProc, &error);
  if (errorOut) *errorOut = error;
  r.calls.clear();
  r.handles.clear();
  return map;
}

// The engine is given the address of text alone, yet it also writes length, which it finds right
// behind the pointer. The two members must therefore stay together in this order. The odd start
// value shows that the length is set to 0 when there is no text.
struct FailureText {
  char* text = nullptr;
  uint32_t length = 12345;
};

// Without cards from the caller, the commands in the map itself are opened. A failure text is
// allocated by the engine and belongs to the caller: it is freed here when no FailureText was
// passed, otherwise the test must free it.
uint16_t run(Recorder& r, void* map, FailureText* failure = nullptr) {
  FailureText local;
  if (!failure) failure = &local;
  uint16_t code = RunVespMap(map, nullptr, 0, "/w/pfx.", -1, &r.vector, &failure->text, nullptr);
  if (failure == &local) std::free(local.text);
  return code;
}

TEST(EngineCardInfo, MissingMapGivesNullAndTheOpenError) {
  Recorder r;
  uint16_t count = 7, error = 0;
  EXEOPTS opts;
  EXPECT_EQ(GetCardInfo("/nowhere/x.vmc", &count, &r.vector, &opts, &error), nullptr);
  EXPECT_EQ(error, ENGINE_ERR_OPEN_MAP);
  // After the failed open nothing is read or closed.
  EXPECT_EQ(r.joined(), "open /nowhere/x.vmc 1 0\n");
}

TEST(EngineCardInfo, ReturnsAFreeableArrayReadThroughTheVector) {
  Recorder r;
  r.files["/m/copy.vmc"] = kCopyMap;
  uint16_t count = 0, error = 99;
  EXEOPTS opts;
  // The pattern makes untouched fields visible: the map sets no work file mode, so the 0 expected
  // below must have been written by the call.
  std::memset(&opts, 0xAB, sizeof opts);
  CARDINFO* cards = GetCardInfo("/m/copy.vmc", &count, &r.vector, &opts, &error);
  ASSERT_NE(cards, nullptr);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(cards[0].wCardNumber, 1);
  EXPECT_EQ(cards[1].wCardNumber, 2);
  EXPECT_EQ(cards[0].bFlags & CARD_FLAG_INPUT, CARD_FLAG_INPUT);
  EXPECT_EQ(cards[1].bFlags, CARD_FLAG_APPEND);
  EXPECT_STREQ(cards[0].szCardName, "in");
  EXPECT_STREQ(cards[1].szCommand, "out.txt");
  EXPECT_EQ(cards[0].bRollback, 1u);
  EXPECT_EQ(cards[0].dwFetchUnit, 5u);
  // The first card names no action and gets KEEP; action=2 on the second gives DELETE.
  EXPECT_EQ(cards[0].wAction, CARDINFO_ACTION_KEEP);
  EXPECT_EQ(cards[1].wAction, CARDINFO_ACTION_DELETE);
  EXPECT_EQ(cards[1].wScope, SCOPE_CARD);
  EXPECT_STREQ(cards[1].szBackupPath, "/b/x");
  EXPECT_EQ(opts.dwWarningMask, 0x10002u);
  EXPECT_STREQ(opts.szAuditPath, "/var/audit dir");
  EXPECT_EQ(opts.wRetryCount, 3);
  EXPECT_EQ(opts.dwWorkFileMode, 0u);
  free(cards);
  // The map was read through slots 0, 3 and 5 only.
  ASSERT_GE(r.calls.size(), 3u);
  EXPECT_EQ(r.calls.front(), "open /m/copy.vmc 1 0");
  EXPECT_EQ(r.calls.back(), "close 2 0");
  // This call names no map, so it can only answer from what the engine kept of the one read above.
  // The text it returns is the caller's to free.
  char* info = static_cast<char*>(GetDBInfo("orders"));
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info, "DSN=orders;USER=x");
  free(info);
  info = static_cast<char*>(GetDBInfoFromVMC("/m/copy.vmc", "orders", &r.vector));
  ASSERT_NE(info, nullptr);
  free(info);
  EXPECT_EQ(GetDBInfoFromVMC("/m/copy.vmc", "other", &r.vector), nullptr);
}

TEST(EngineCardInfo, RefusesBadMapsWithTheirCodes) {
  // Each text breaks one rule, and all are refused while the map is read, before any script runs.
  // With a single card, for example, "open h card 2" names a card that is not there and gives
  // BAD_CARD, while reading a handle that was never opened gives BAD_MAP.
  struct Case {
    const char* text;
    uint16_t error;
  } cases[] = {
      {"not a map\n", ENGINE_ERR_BAD_MAP},
      {"VSPEXEC.MAP 2\ninput a 0 x\n", ENGINE_ERR_WRONG_VERSION},
      {"VSPEXEC.MAP 1\n", ENGINE_ERR_BAD_MAP},                                       // no cards
      {"VSPEXEC.MAP 1\noutput o 0 x\ninput i 0 y\n", ENGINE_ERR_BAD_MAP},           // inputs first
      {"VSPEXEC.MAP 1\ninput i 0 x\nscript\nopen h card 2\n", ENGINE_ERR_BAD_CARD},
      {"VSPEXEC.MAP 1\ninput i 0 x\nscript\nread h 5\n", ENGINE_ERR_BAD_MAP},       // unknown handle
      {"VSPEXEC.MAP 1\ninput i 0 x\nscript\nopen h card 1\nwrite h nothing\n", ENGINE_ERR_BAD_MAP},
      {"VSPEXEC.MAP 1\ninput i 0 x\nscript\nopen h card 1\nrepeat h\n", ENGINE_ERR_BAD_MAP},
      {"VSPEXEC.MAP 1\ninput i 0 x bogus=1\n", ENGINE_ERR_BAD_MAP},
      {"VSPEXEC.MAP 1\ninput i 0 \"unterminated\n", ENGINE_ERR_BAD_MAP},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.files["/m/bad.vmc"] = c.text;
    uint16_t count = 0, error = 0;
    EXPECT_EQ(GetCardInfo("/m/bad.vmc", &count, &r.vector, nullptr, &error), nullptr) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_NE(std::string(EngineLastMessage()), "") << c.text;
  }
}

TEST(EngineCardInfo, AVectorWithoutReadIsRefused) {
  Recorder r;
  r.files["/m/copy.vmc"] = kCopyMap;
  // The vector is checked before its first use: the call list stays empty although the open slot
  // is still there.
  r.vector.vespRead = nullptr;
  uint16_t count = 0, error = 0;
  EXPECT_EQ(GetCardInfo("/m/copy.vmc", &count, &r.vector, nullptr, &error), nullptr);
  EXPECT_EQ(error, ENGINE_ERR_IO_VECTOR);
  EXPECT_TRUE(r.calls.empty());
}

TEST(EngineRun, CopyMapMakesExactlyItsSlotCalls) {
  Recorder r;
  void* map = load(r, kCopyMap);
  ASSERT_NE(map, nullptr);
  r.files["in.txt"] = "hello";
  FailureText failure;
  EXPECT_EQ(run(r, map, &failure), 0);
  EXPECT_EQ(failure.text, nullptr);
  EXPECT_EQ(failure.length, 0u);
  // The input gets handle 2 and the output handle 3. "read in all" goes on until a read brings
  // nothing, so five bytes take two reads. "auto" passes the number of bytes moved, here 5 for
  // both cards.
  EXPECT_EQ(r.joined(),
            "open in.txt 0 0\n"
            "open out.txt 0 578\n"
            "read 2 65536\n"
            "read 2 65536\n"
            "write 3 HELLO\n"
            "endcard 2 5 0 0\n"
            "endcard 3 5 0 0\n"
            "close 2 0\n"
            "close 3 0\n"
            "endburst 0 0\n");
  EXPECT_EQ(r.files["out.txt"], "HELLO");
  EXPECT_EQ(UnLoadVespMap(map, &r.vector), 0);
  // A handle can be unloaded once. The second unload is recognised and gives -1, and a run with
  // the old handle ends with an error code.
  EXPECT_EQ(UnLoadVespMap(map, &r.vector), -1);
  EXPECT_EQ(run(r, map), ENGINE_ERR_INTERNAL);
}

TEST(EngineRun, CardsOfTheRunNameWhatIsOpened) {
  Recorder r;
  void* map = load(r, kCopyMap);
  CARDINFO cards[2];
  // Cards passed to the run take the place of the map's own types and commands, so "in.txt" and
  // "out.txt" are not opened here.
  std::memset(cards, 0, sizeof cards);
  cards[0].bFlags = CARD_FLAG_INPUT;
  cards[0].wAdapterType = 4;
  std::strcpy(cards[0].szCommand, "<data>");
  cards[1].wAdapterType = ADAPTER_NAMED_FIRST + 20;
  std::strcpy(cards[1].szCommand, "/q -NT");
  FailureText failure;
  // The result is not checked, as only the two opens matter.
  RunVespMap(map, cards, 2, nullptr, -1, &r.vector, &failure.text, nullptr);
  ASSERT_GE(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0], "open <data> 4 0");
  EXPECT_EQ(r.calls[1], "open /q -NT 120 578");
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, AnIncompleteVectorIsRefusedBeforeAnyCall) {
  Recorder r;
  void* map = load(r, kCopyMap);
  // The script of the map reaches endcard only after its opens and reads, but the vector is
  // checked as a whole before the first call.
  r.vector.vespEndCard = nullptr;
  EXPECT_EQ(run(r, map), ENGINE_ERR_IO_VECTOR);
  EXPECT_TRUE(r.calls.empty());
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, FailedOpenEndsTheRunAndWhatIsOpenIsClosed) {
  Recorder r;
  void* map = load(r,
                   "VSPEXEC.MAP 1\ninput in 0 a\noutput out 5 db\nscript\n"
                   "open in card 1\nopen w work I01\nopen out card 2\nwrite w \"never\"\n");
  // The value is an adapter type, so it hits the third open, that of the output card. The write
  // behind it is not reached, and the two handles already open are closed with the later one
  // first. The work file name shows the prefix from run() in front of I01.
  r.failOpenOf = 5;
  EXPECT_EQ(run(r, map), 9);  // an output card that cannot be opened
  EXPECT_EQ(r.joined(),
            "open a 0 0\n"
            "open /w/pfx.I01 2 2\n"
            "open db 5 578\n"
            "close 3 0\n"
            "close 2 0\n");
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, AHandleNameOpenedTwiceLeavesNothingOpen) {
  Recorder r;
  void* map = load(r, "VSPEXEC.MAP 1\ninput in 0 a\nscript\nopen h card 1\nopen h card 1\nclose h\n");
  EXPECT_EQ(run(r, map), 0);
  // The second open does not lose the first handle: 2 and 3 are both closed by the end of the run,
  // although the script closes h once.
  EXPECT_EQ(r.joined(), "open a 0 0\nopen a 0 0\nclose 3 0\nclose 2 0\n");
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, OrClausesOverrideTheDefaultCode) {
  Recorder r;
  void* map = load(r,
                   "VSPEXEC.MAP 1\ninput in 0 a\nscript\n"
                   "open in card 1 flags 0x40\n"
                   "open x file 21 \"/nofile\" or continue\n"
                   "read x 10 or 77\n");
  // "or continue" lets the script go on after the failed open, with -1 as the handle of x. The
  // read then fails on that handle, and its "or 77" sets the code of the run. The input card is
  // still closed.
  r.failOpenOf = 21;
  EXPECT_EQ(run(r, map), 77);
  EXPECT_EQ(r.joined(), "open a 0 64\nopen /nofile 21 0\nread -1 10\nclose 2 0\n");
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, RepeatRunsOneBurstPerInputUntilItsDataEnds) {
  Recorder r;
  void* map = load(r,
                   "VSPEXEC.MAP 1\ninput in 120 q\noutput out 0 o\nscript\n"
                   "open in card 1\nopen out card 2\n"
                   "repeat in max 5\n"
                   "read in all\nwrite out data\nendcard in auto burst 1\nendcard out auto\nendburst 0\n"
                   "end\nclose in\nclose out\n");
  r.endCardResults = {0, 0, 0, 0, 1, 0};  // in, out per burst: the third input end reports its data ended
  EXPECT_EQ(run(r, map), 0);
  std::string calls = r.joined();
  size_t bursts = 0;
  // Each search starts one character behind the last match, so every burst is counted once.
  for (size_t p = calls.find("endburst"); p != std::string::npos; p = calls.find("endburst", p + 1)) ++bursts;
  EXPECT_EQ(bursts, 3u);
  EXPECT_NE(calls.find("endcard 2 0 1 0"), std::string::npos);

  // A loop whose input never ends stops at its limit with code 10.
  r.calls.clear();
  // With no results queued, the input's endcard never reports the end of its data, so the loop
  // runs into "max 5".
  r.endCardResults.clear();
  EXPECT_EQ(run(r, map), ENGINE_ERR_INTERNAL);
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, EndBurstFailureEndsTheRunWithItsCode) {
  Recorder r;
  void* map = load(r, "VSPEXEC.MAP 1\ninput in 0 a\nscript\nendburst 0\nreset\n");
  // The failing endburst gives the run its own code, and the log shows that the reset behind it
  // was not reached.
  r.endBurstResult = 75;
  EXPECT_EQ(run(r, map), 75);
  EXPECT_EQ(r.joined(), "endburst 0 0\n");
  UnLoadVespMap(map, &r.vector);
}

// ---- Exit procedure ----

struct ExitCall {
  uint16_t kind;
  std::string command, arguments, input;
  // Kept apart from the texts, because a null pointer and an empty text are both stored as an
  // empty string.
  bool commandNull, argumentsNull;
  uint32_t inputLength;
  uint32_t size;
};
std::vector<ExitCall> gExits;
// What the exit procedure returns: 1 lets the script go on, 0 makes the function fail. A test sets
// it before its run.
int gExitResult = 1;

// Copies all it was given before it writes anything, since the writes below destroy parts of the
// input and the command. It fills in output and message whatever it returns, so the tests can see
// which of them the engine uses.
int recordingExit(EngineIoContext*, uint16_t kind, char* command, char* arguments, RunParmBlock* block) {
  ExitCall call{kind, command ? command : "", arguments ? arguments : "", "", !command, !arguments,
                block->dwInputLen, block->dwSize};
  if (block->pInput) {
    const char* in = static_cast<const char*>(block->pInput);
    // For kind 3 the text starts behind 264 bytes, and the length counts those and the text: "-A
    // x" gives 268 - 264 = 4. For the other kinds the text comes first and the length includes 256
    // spare bytes: "payload" gives 263 - 256 = 7.
    call.input.assign(kind == 3 ? in + 264 : in, kind == 3 ? block->dwInputLen - 264 : block->dwInputLen - 256);
    // The spare bytes belong to the callee: for RUN behind the length, for
    // the other kinds the last 256 bytes the length counts.
    char* spare = static_cast<char*>(block->pInput) + block->dwInputLen - (kind == 3 ? 0 : 256);
    std::memset(spare, 'x', 256);
  }
  // This starts at the terminator, so the command is no longer a terminated string afterwards.
  if (command) std::memset(command + std::strlen(command), 'y', 255);
  gExits.push_back(call);
  const char out[] = "from exit";
  // The output is nine bytes without a terminator, so dwOutputLen alone tells where it ends.
  block->pOutput = std::malloc(sizeof out - 1);
  std::memcpy(block->pOutput, out, sizeof out - 1);
  block->dwOutputLen = sizeof out - 1;
  std::strcpy(block->szMessage, "exit said no");
  return gExitResult;
}

TEST(EngineRun, ExitCallsTheProcedureAndWritesWhatItReturned) {
  gExits.clear();
  gExitResult = 1;
  Recorder r;
  // "as got" keeps the output of the procedure under a name that the next line writes to the card.
  // A lone "-" passes a null pointer for the command or the arguments.
  void* map = load(r,
                   "VSPEXEC.MAP 1\noutput out 0 o\nscript\nopen out card 1\n"
                   "exit 6 \"VDIR\" \"/q -NT\" input \"payload\" as got\n"
                   "write out got\n"
                   "exit 3 \"child.vmc\" - input \"-A x\"\n"
                   "exit 1 - \"args\"\n",
                   recordingExit);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(run(r, map), 0);
  EXPECT_EQ(r.files["o"], "from exit");
  ASSERT_EQ(gExits.size(), 3u);
  EXPECT_EQ(gExits[0].kind, 6);
  EXPECT_EQ(gExits[0].command, "VDIR");
  EXPECT_EQ(gExits[0].arguments, "/q -NT");
  EXPECT_EQ(gExits[0].input, "payload");
  // Seven bytes of text and the 256 spare bytes counted with them.
  EXPECT_EQ(gExits[0].inputLength, 7u + 256u);
  EXPECT_EQ(gExits[0].size, 808u);
  EXPECT_EQ(gExits[1].kind, 3);
  EXPECT_TRUE(gExits[1].argumentsNull);
  EXPECT_EQ(gExits[1].inputLength, 264u + 4u);
  EXPECT_EQ(gExits[1].input, "-A x");
  EXPECT_TRUE(gExits[2].commandNull);
  EXPECT_EQ(gExits[2].inputLength, 0u);
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, FailingMapFunctionEndsWith30AndAFailureText) {
  gExits.clear();
  // The failing result turns the message of the procedure into the failure text of the run.
  gExitResult = 0;
  Recorder r;
  void* map = load(r, "VSPEXEC.MAP 1\ninput in 0 a\nscript\nexit 7 \"X\" \"y\"\nreset\n", recordingExit);
  FailureText failure;
  EXPECT_EQ(run(r, map, &failure), ENGINE_ERR_FUNCTION);
  ASSERT_NE(failure.text, nullptr);
  EXPECT_STREQ(failure.text, "exit said no");
  EXPECT_EQ(failure.length, std::strlen("exit said no"));
  EXPECT_EQ(r.joined(), "");  // the reset never came
  std::free(failure.text);
  gExitResult = 1;
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, ReturnGivesItsCodeAndKeepsATextOnlyWith30) {
  Recorder r;
  void* a = load(r, "VSPEXEC.MAP 1\ninput in 0 a\nscript\nreturn 12 \"ignored\"\nreset\n");
  // One object serves both runs. The first has to leave it empty, although its return carries a
  // text, because the text is kept only with code 30, the code of a failed function.
  FailureText failure;
  EXPECT_EQ(run(r, a, &failure), 12);
  EXPECT_EQ(failure.text, nullptr);
  EXPECT_EQ(failure.length, 0u);
  void* b = load(r, "VSPEXEC.MAP 1\ninput in 0 a\nscript\nreturn 30 \"bad rule\"\n");
  EXPECT_EQ(run(r, b, &failure), 30);
  ASSERT_NE(failure.text, nullptr);
  EXPECT_STREQ(failure.text, "bad rule");
  EXPECT_EQ(failure.length, 8u);
  std::free(failure.text);
  UnLoadVespMap(a, &r.vector);
  UnLoadVespMap(b, &r.vector);
}

TEST(EngineRun, AScriptThatCallsAFunctionNeedsAnExitProcedure) {
  Recorder r;
  // No exit procedure is passed to load(), and the run is refused with the same code as for an
  // incomplete I/O vector.
  void* map = load(r, "VSPEXEC.MAP 1\ninput in 0 a\nscript\nexit 1 \"a\" \"b\"\n");
  EXPECT_EQ(run(r, map), ENGINE_ERR_IO_VECTOR);
  UnLoadVespMap(map, &r.vector);
}

// ---- Status callback and events ----

std::vector<EngineStatusRecord> gStatus;
std::vector<void*> gStatusContexts;
int gStatusResult = 1;

// The record is copied before the interval is changed, so the first copy shows 1 and the second
// shows the 64 written here. The engine thus reads back what the callback leaves and hands it on
// with the next report.
int recordingStatus(void* context, char*, EngineStatusRecord* record) {
  gStatus.push_back(*record);
  gStatusContexts.push_back(context);
  record->dwInterval = 64;
  return gStatusResult;
}

TEST(EngineRun, StatusActionsReportToTheCallbackAndItCanStopTheMap) {
  gStatus.clear();
  gStatusContexts.clear();
  gStatusResult = 1;
  Recorder r;
  // The four numbers of a status action are the input count, output count, objects found and
  // objects built, as the checks below show.
  void* map = load(r,
                   "VSPEXEC.MAP 1\ninput in 0 a\nscript\nstatus 10 0 3 1 phase 1 text \"reading\"\n"
                   "status 10 7 3 2 phase 0\nreset\n",
                   nullptr, recordingStatus);
  EXPECT_EQ(run(r, map), 0);
  ASSERT_EQ(gStatus.size(), 2u);
  // The context is the recorder itself, which the engine gets only by way of the vector.
  EXPECT_EQ(gStatusContexts[0], static_cast<void*>(&r));
  EXPECT_EQ(gStatus[0].dwInputCount, 10u);
  EXPECT_EQ(gStatus[0].dwObjectsFound, 3u);
  EXPECT_EQ(gStatus[0].dwPhase, 1u);
  EXPECT_EQ(gStatus[0].dwInterval, 1u);
  EXPECT_EQ(gStatus[1].dwOutputCount, 7u);
  EXPECT_EQ(gStatus[1].dwObjectsBuilt, 2u);
  EXPECT_EQ(gStatus[1].dwInterval, 64u);  // what the callback left there
  // A callback that returns 0 stops the map with code 1 before it reaches the reset.
  gStatusResult = 0;
  r.calls.clear();
  EXPECT_EQ(run(r, map), 1);
  EXPECT_EQ(r.joined(), "");
  gStatusResult = 1;
  UnLoadVespMap(map, &r.vector);
}

TEST(EngineRun, EventsGoToTheRunningMapObject) {
  Recorder r;
  void* map = load(r, "VSPEXEC.MAP 1\ninput in 0 a\nscript\nevent 16 1 1\nevent 2 1 1\n");
  CARDINFO card;
  std::memset(&card, 0, sizeof card);
  card.bFlags = CARD_FLAG_INPUT;
  EzrObject* object = nullptr;
  ASSERT_EQ(ezrMapCreateAllObjects(&object, "/m/map.vmc", nullptr, &card, 1, nullptr, nullptr), 0);
  // run() is not told about the object, so it has to exist and have its start event before the run
  // for the engine's events to reach it.
  ASSERT_EQ(ezrMapReportEvent(object, EZR_EVENT_MAP_START, 0, 0), 0);
  EXPECT_EQ(run(r, map), 0);
  ezrMapReportEvent(object, EZR_EVENT_MAP_END, 0, 0);
  EzrMapEventRecord events[8];
  uint32_t count = 0;
  ASSERT_EQ(ezrMapGetEvents(object, events, 8, &count), 0);
  // The test itself reported the first and last events; the two between them come from the script.
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(events[1].event, 16u);
  EXPECT_EQ(events[2].event, 2u);
  EXPECT_EQ(events[2].a, 1u);
  ezrObjectDestroy(object);
  // Without a map object the events are not reported and the run goes on.
  EXPECT_EQ(run(r, map), 0);
  UnLoadVespMap(map, &r.vector);
}

// ---- Loading ----

struct Image {
  std::string data;
  size_t position = 0;
};

TEST(EngineLoad, AMemoryImageLoadsThroughSubstituteCallbacks) {
  Recorder r;
  // Static, because the callbacks below have to convert to plain function pointers and so cannot
  // capture a local. It outlives the test, so its members are set anew here.
  static Image image;
  image.data = kCopyMap;
  image.position = 0;
  // A copy, so that loading uses the substitutes while the run further down still goes through the
  // recorder's own callbacks.
  EngineIoVector v = r.vector;
  v.vespOpen = [](EngineIoContext*, const char*, uint16_t, uint16_t) -> int32_t {
    image.position = 0;
    return 1;
  };
  v.vespRead = [](EngineIoContext*, int32_t, void* buffer, uint32_t count) -> int32_t {
    // Hands out at most what is left of the image, and 0 once it is used up, which the reader
    // takes as the end of the file.
    size_t n = std::min<size_t>(count, image.data.size() - image.position);
    std::memcpy(buffer, image.data.data() + image.position, n);
    image.position += n;
    return static_cast<int32_t>(n);
  };
  v.vespClose = [](EngineIoContext*, int32_t, uint32_t) -> int32_t { return 0; };
  uint16_t error = 1;
  void* map = LoadVespMap("/here/_in_memory_", nullptr, nullptr, &v, nullptr, &error);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(r.calls.empty());
  // An instance runs the map like the map itself, also after the map is unloaded.
  void* instance = GetInstance(map, &r.vector);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(UnLoadVespMap(map, &r.vector), 0);
  r.files["in.txt"] = "abc";
  EXPECT_EQ(run(r, instance), 0);
  EXPECT_EQ(r.files["out.txt"], "ABC");
  // An instance is released by FreeInstance alone. The refused unload leaves it intact, so freeing
  // it afterwards still succeeds.
  EXPECT_EQ(UnLoadVespMap(instance, &r.vector), -1);  // not a map handle
  EXPECT_EQ(FreeInstance(instance, &r.vector), 0);
}

TEST(EngineLoad, PerformMappingLoadsRunsAndUnloads) {
  Recorder r;
  r.files["/m/copy.vmc"] = kCopyMap;
  r.files["in.txt"] = "x";
  MapOptionBlock options;
  std::memset(&options, 0, sizeof options);
  // Zeroing the block would leave 0 here, which could pass for an open handle; -1 stands for none.
  options.hAudit = -1;
  FailureText failure;
  EXPECT_EQ(PerformMapping("/m/copy.vmc", nullptr, &options, &r.vector, nullptr, &failure.text), 0);
  EXPECT_EQ(r.files["out.txt"], "X");
  EXPECT_EQ(failure.length, 0u);
  EXPECT_EQ(PerformMapping("/m/none.vmc", nullptr, &options, &r.vector, nullptr, &failure.text),
            ENGINE_ERR_OPEN_MAP);
}

TEST(EngineLoad, TheOptionBlockGivesWorkPrefixTraceAndAudit) {
  Recorder r;
  r.files["/m/t.vmc"] =
      "VSPEXEC.MAP 1\ninput in 0 a\nscript\ncreate t trace\nwrite audit \"A\"\ncreate w work O01\n";
  MapOptionBlock options;
  std::memset(&options, 0, sizeof options);
  char trace[] = "/m/t.vtr";
  char prefix[] = "/w/t.";
  options.pszTraceFile = trace;
  options.pszWorkPrefix = prefix;
  // The recorder never opened this handle, so the audit write is logged and then fails, which ends
  // the mapping with a nonzero code.
  options.hAudit = 9;
  FailureText failure;
  EXPECT_EQ(PerformMapping("/m/t.vmc", nullptr, &options, &r.vector, nullptr, &failure.text), 16);  // handle 9 is no file
  EXPECT_NE(r.joined().find("create /m/t.vtr 3 0\nwrite 9 A\n"), std::string::npos);
}

TEST(EngineTable, TablesAreHandles) {
  void* table = InitTable(0, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(DestroyTable(table), 0);
  // A destroyed table is no longer a known handle, so the second call is refused with -1.
  EXPECT_EQ(DestroyTable(table), -1);
}

}  // namespace

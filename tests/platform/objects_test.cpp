// Contract tests of the object model the driver and the adapters rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../platform/engine/enginetest.h"
#include "platform/engine.h"
#include "platform/ezrobj.h"
#include "vesptest.h"

namespace {

// Fields not set here are zero, the card number among them. The command must fit szCommand
// together with its terminator.
CARDINFO card(bool input, uint16_t type, const char* command) {
  CARDINFO c;
  std::memset(&c, 0, sizeof c);
  c.bFlags = input ? CARD_FLAG_INPUT : 0;
  c.wAdapterType = type;
  std::strcpy(c.szCommand, command);
  return c;
}

// The status procedure is a plain function, so its calls are counted in a global. A test that
// checks the count resets it first.
int gStatusCalls = 0;
int statusProc(void*, char*, EngineStatusRecord*) {
  ++gStatusCalls;
  return 0;
}

class MapObjects : public ::testing::Test {
protected:
  // Two inputs followed by one output, so a card's place in the array differs from its number
  // within its direction for the output.
  void SetUp() override {
    cards_[0] = card(true, 0, "in1");
    cards_[1] = card(true, 120, "in2");
    cards_[2] = card(false, 120, "out1");
    ASSERT_EQ(ezrMapCreateAllObjects(&map_, "/m/a.vmc", nullptr, cards_, 3, statusProc, nullptr), EZR_OK);
  }
  void TearDown() override { ezrObjectDestroy(map_); }
  CARDINFO cards_[3];
  EzrObject* map_ = nullptr;
};

TEST_F(MapObjects, CardsAreNumberedWithinTheirDirectionAndOwnAdaptersWithStreams) {
  EzrObject *in2 = nullptr, *out1 = nullptr, *none = nullptr;
  // Numbers start at 1 and count each direction by itself: input 2 is cards_[1], and output 1 is
  // cards_[2].
  ASSERT_EQ(ezrMapGetInputCardObject(map_, 2, &in2), EZR_OK);
  ASSERT_EQ(ezrMapGetOutputCardObject(map_, 1, &out1), EZR_OK);
  // There is one output, so 2 is past the end, and 0 is below the first number. Both are reported
  // as not found.
  EXPECT_EQ(ezrMapGetOutputCardObject(map_, 2, &none), EZR_E_NOTFOUND);
  EXPECT_EQ(ezrMapGetInputCardObject(map_, 0, &none), EZR_E_NOTFOUND);
  CARDINFO info;
  ASSERT_EQ(ezrCardGetCardInfo(in2, &info), EZR_OK);
  EXPECT_STREQ(info.szCommand, "in2");
  int32_t v = -1;
  EXPECT_EQ(ezrPropertyGetInteger(out1, EZR_PROP_CARD_NUMBER, 0, &v), EZR_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ezrPropertyGetInteger(out1, EZR_PROP_CARD_DIRECTION, 0, &v), EZR_OK);
  EXPECT_EQ(v, 0);
  EzrObject* back = nullptr;
  EXPECT_EQ(ezrPropertyGetObject(out1, EZR_PROP_PARENT, 0, &back), EZR_OK);
  EXPECT_EQ(back, map_);
  EzrObject *adapter = nullptr, *in = nullptr, *out = nullptr;
  ASSERT_EQ(ezrCardGetAdapterObject(out1, &adapter), EZR_OK);
  // The check covers the kind as well as the object: a live adapter asked about as a card is
  // refused.
  EXPECT_EQ(EzrCheckObjectValid(adapter, EZR_KIND_ADAPTER), EZR_OK);
  EXPECT_EQ(EzrCheckObjectValid(adapter, EZR_KIND_CARD), EZR_E_OBJECT);
  ASSERT_EQ(ezrPropertyGetObject(adapter, EZR_PROP_INPUT_STREAM, 0, &in), EZR_OK);
  ASSERT_EQ(ezrPropertyGetObject(adapter, EZR_PROP_OUTPUT_STREAM, 0, &out), EZR_OK);
  EXPECT_NE(in, out);
  const char* path = nullptr;
  EXPECT_EQ(ezrPropertyGetText(map_, EZR_PROP_MAP_PATH, 0, &path), EZR_OK);
  EXPECT_STREQ(path, "/m/a.vmc");

  // Everything goes with the map.
  ASSERT_EQ(ezrObjectDestroy(map_), EZR_OK);
  // The adapter and stream pointers were fetched before the map was destroyed. Calls given such an
  // old pointer must answer EZR_E_OBJECT, and so must a second destroy of the map.
  EXPECT_EQ(EzrCheckObjectValid(in, EZR_KIND_STREAM), EZR_E_OBJECT);
  uint32_t n;
  EXPECT_EQ(ezrStreamGetSize(in, &n), EZR_E_OBJECT);
  EXPECT_EQ(ezrPropertySetInteger(adapter, 305, 0, 14), EZR_E_OBJECT);
  EXPECT_EQ(ezrObjectDestroy(map_), EZR_E_OBJECT);
  // The map is gone, so TearDown must not be left with the old pointer.
  map_ = nullptr;
}

TEST_F(MapObjects, PropertiesKeepTheirTypes) {
  int32_t v = 5;
  EXPECT_EQ(ezrPropertyGetInteger(map_, 101, 0, &v), EZR_OK);  // never set: 0
  EXPECT_EQ(v, 0);
  EXPECT_EQ(ezrPropertySetInteger(map_, 149, 0, -1), EZR_OK);
  EXPECT_EQ(ezrPropertyGetInteger(map_, 149, 0, &v), EZR_OK);
  EXPECT_EQ(v, -1);
  const char* text = "x";
  EXPECT_EQ(ezrPropertyGetText(map_, 168, 0, &text), EZR_OK);
  // A text that was never set reads as null with EZR_OK. The variable starts as "x", so the null
  // must have come from the call.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ezrPropertySetText(map_, 168, 0, "child"), EZR_OK);
  EXPECT_EQ(ezrPropertyGetText(map_, 168, 0, &text), EZR_OK);
  EXPECT_STREQ(text, "child");
  // Property 168 now holds a text, and reading it as an integer is a type error, not a conversion.
  EXPECT_EQ(ezrPropertyGetInteger(map_, 168, 0, &v), EZR_E_TYPE);
  int local = 0;
  void* p = nullptr;
  EXPECT_EQ(ezrPropertySetPtr(map_, 325, 0, &local), EZR_OK);
  EXPECT_EQ(ezrPropertyGetPtr(map_, 325, 0, &p), EZR_OK);
  EXPECT_EQ(p, &local);
  EzrObject* o = nullptr;
  // An object property that was never set is reported as not found, unlike the integer and the
  // text above, which succeed with 0 and null.
  EXPECT_EQ(ezrPropertyGetObject(map_, 999, 0, &o), EZR_E_NOTFOUND);
  EXPECT_EQ(ezrPropertyGetInteger(nullptr, 1, 0, &v), EZR_E_OBJECT);
}

TEST_F(MapObjects, AttachedCardsComeAndGo) {
  CARDINFO temp = card(true, 120, "/q");
  temp.wCardNumber = CARD_NUMBER_TEMPORARY;
  EzrObject* attached = nullptr;
  ASSERT_EQ(ezrMapAttachCard(map_, &attached, &temp), EZR_OK);
  EzrObject* adapter = nullptr;
  ASSERT_EQ(ezrCardGetAdapterObject(attached, &adapter), EZR_OK);
  EzrObject* own = nullptr;
  ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &own), EZR_OK);
  EXPECT_EQ(ezrMapDetachCard(map_, own), EZR_E_NOTFOUND);  // not an attached card
  EXPECT_EQ(ezrMapDetachCard(map_, attached), EZR_OK);
  // Detaching destroys the card along with its adapter. A second detach therefore reports an
  // invalid object, where a live card of the map's own is reported as not found.
  EXPECT_EQ(EzrCheckObjectValid(adapter, EZR_KIND_ADAPTER), EZR_E_OBJECT);
  EXPECT_EQ(ezrMapDetachCard(map_, attached), EZR_E_OBJECT);
}

TEST_F(MapObjects, UpdateReplacesCardInfoAndTheStatusProcedureAnswers) {
  // The update call takes no count, so all three entries are filled in again, in the order used at
  // creation.
  cards_[0] = card(true, 0, "renamed");
  cards_[1] = card(true, 120, "in2");
  cards_[2] = card(false, 120, "out1");
  ASSERT_EQ(ezrMapUpdateCardInfos(map_, cards_), EZR_OK);
  EzrObject* first = nullptr;
  ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &first), EZR_OK);
  CARDINFO info;
  ezrCardGetCardInfo(first, &info);
  EXPECT_STREQ(info.szCommand, "renamed");
  gStatusCalls = 0;
  EXPECT_EQ(ezrMapStatusProcedure(map_), 0);
  EXPECT_EQ(gStatusCalls, 1);
  // A null map answers 1, which differs from the 0 that the status procedure returns.
  EXPECT_EQ(ezrMapStatusProcedure(nullptr), 1);
}

class Streams : public vesptest::VespTest {
protected:
  void SetUp() override { ASSERT_EQ(ezrObjectCreate(EZR_KIND_STREAM, &stream_), EZR_OK); }
  void TearDown() override { ezrObjectDestroy(stream_); }
  // Reads from the start whatever the position was, and leaves the position at the end of the
  // stream. Checks of the position after this call have to allow for that.
  std::string all() {
    uint32_t size = 0, read = 0;
    ezrStreamGetSize(stream_, &size);
    std::string s(size, '\0');
    ezrStreamSeek(stream_, 0, 0);
    ezrStreamRead(stream_, s.data(), size, &read);
    return s.substr(0, read);
  }
  EzrObject* stream_ = nullptr;
};

TEST_F(Streams, ReadWriteSeekTellAndSize) {
  ASSERT_EQ(ezrStreamWrite(stream_, "hello world", 11), EZR_OK);
  uint32_t pos = 0;
  EXPECT_EQ(ezrStreamTell(stream_, &pos), EZR_OK);
  EXPECT_EQ(pos, 11u);
  // Origin 2 counts from the end: 11 - 5 = 6, the "w" of "world". The write replaces that byte and
  // does not insert one.
  EXPECT_EQ(ezrStreamSeek(stream_, -5, 2), EZR_OK);
  EXPECT_EQ(ezrStreamWrite(stream_, "W", 1), EZR_OK);
  EXPECT_EQ(all(), "hello World");
  // A position before the start is refused, whereas one past the end is cut back to the end.
  EXPECT_EQ(ezrStreamSeek(stream_, -1, 0), EZR_E_RANGE);
  EXPECT_EQ(ezrStreamSeek(stream_, 100, 0), EZR_OK);  // stops at the end
  ezrStreamTell(stream_, &pos);
  EXPECT_EQ(pos, 11u);
  char buf[8];
  // Starts at 9 to show that the call stores 0. Reading at the end is a success with no bytes, not
  // an error.
  uint32_t read = 9;
  EXPECT_EQ(ezrStreamRead(stream_, buf, sizeof buf, &read), EZR_OK);
  EXPECT_EQ(read, 0u);
  // The position was 11, beyond the new size, so shrinking the stream has to pull it back to 5.
  EXPECT_EQ(ezrStreamSetSize(stream_, 5), EZR_OK);
  ezrStreamTell(stream_, &pos);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(all(), "hello");
  EXPECT_EQ(ezrStreamSetSize(stream_, 0), EZR_OK);
  EXPECT_EQ(all(), "");
}

TEST_F(Streams, PagesAndFiles) {
  const char data[] = "page data";
  EzrPage* page = nullptr;
  // The length 9 leaves out the array's terminator.
  ASSERT_EQ(ezrStreamNewPageRef(stream_, &page, data, 9), EZR_OK);
  ASSERT_EQ(ezrStreamWritePage(stream_, page), EZR_OK);
  EXPECT_EQ(all(), "page data");
  std::string file = env.tmpPath("backup");
  // The last argument chooses between replacing the file (0) and appending to it (1). The whole
  // stream is written each time, although all() has left the position at the end.
  ASSERT_EQ(ezrStreamToFile(stream_, file.c_str(), 0), EZR_OK);
  ASSERT_EQ(ezrStreamToFile(stream_, file.c_str(), 1), EZR_OK);
  EXPECT_EQ(vesptest::readFile(file), "page datapage data");
  ASSERT_EQ(ezrStreamToFile(stream_, file.c_str(), 0), EZR_OK);
  EXPECT_EQ(vesptest::readFile(file), "page data");
  // Missing parent directories are not created.
  EXPECT_EQ(ezrStreamToFile(stream_, (env.tmpPath("no/dir/x")).c_str(), 0), EZR_E_IO);
}

}  // namespace

// The engine's file creation.
namespace {

class Lcreat : public vesptest::VespTest {};

TEST_F(Lcreat, CreatesOrEmptiesAndTakesFlags) {
  std::string path = env.tmpPath("f.tmp");
  ASSERT_TRUE(vesptest::writeFile(path, "old content"));
  // With flags of 0 the existing file is emptied and opened for writing.
  int fd = _lcreat(path.c_str(), 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(vesptest::readFile(path), "new");
  // Given flags are used as they are: without O_TRUNC the old content stays, and O_APPEND puts the
  // new byte behind it.
  fd = _lcreat(path.c_str(), O_RDWR | O_APPEND, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "+", 1), 1);
  close(fd);
  EXPECT_EQ(vesptest::readFile(path), "new+");
  EXPECT_EQ(_lcreat(env.tmpPath("no/such/dir").c_str(), 0), -1);
}

}  // namespace

namespace {

TEST(FaultInjection, ArmedCallsFailTheGivenNumberOfTimes) {
  CARDINFO c = card(true, 0, "x");
  EzrObject* map = nullptr;
  // Arms one failure for this function with property 101. Creating the map and setting property
  // 165 do not use it up; the first set of 101 does, and the next one succeeds.
  ASSERT_EQ(EngineTestFailNext("ezrPropertySetInteger", 101, 1), 0);
  ASSERT_EQ(ezrMapCreateAllObjects(&map, "/m", nullptr, &c, 1, nullptr, nullptr), EZR_OK);
  EXPECT_EQ(ezrPropertySetInteger(map, 165, 0, 1), EZR_OK);  // another property
  EXPECT_EQ(ezrPropertySetInteger(map, 101, 0, 1), EZR_E_MEMORY);
  EXPECT_EQ(ezrPropertySetInteger(map, 101, 0, 1), EZR_OK);
  ezrObjectDestroy(map);
}

}  // namespace

// The adapter framework's class library: framework objects share the
// engine objects' properties, validity checks, streams, traces, message
// collections, wildcards and trimming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../adapters/queue/ezrutil.h"
#include "platform/ezradpt.h"
#include "platform/ezrobj.h"
#include "vesptest.h"

namespace {

// The smallest adapter a plug-in could build.
class PlainAdapter : public CEzrAdapter {
public:
  explicit PlainAdapter(CEzrCard& card) : CEzrAdapter(card) {}
  long CompareWatches(const CEzrAdapter&) override { return 0; }
  long CompareResources(const CEzrAdapter&) override { return 0; }
  long Get(CEzrConnection&) override { return 0; }
  void Put(CEzrConnection&) override {}
  void BeginTransaction(CEzrConnection&) override {}
  void EndTransaction(CEzrConnection&, int) override {}
  long Listen(CEzrConnection&) override { return 1; }
  void ValidateProperties() override {}
  long ValidateConnection(const CEzrConnection&) override { return 0; }
  long CompareConnection(const CEzrConnection&) override { return 0; }
};

// Adds no state of its own, so the engine object behind GetHandle comes from the base class.
class PlainConnection : public CEzrConnection {
public:
  void Connect(const CEzrAdapter&) override {}
  void Disconnect() override {}
};

// Each test starts from a fresh map with one input card and that card's adapter, held as raw
// engine handles. The tests wrap these handles in framework objects and work from both sides, so a
// change made through one can be checked through the other.
class FrameworkObjects : public vesptest::VespTest {
protected:
  void SetUp() override {
    CARDINFO info;
    // Fields not set below must hold zero instead of whatever was on the stack.
    std::memset(&info, 0, sizeof info);
    info.bFlags = CARD_FLAG_INPUT;
    info.wAdapterType = 120;
    std::strcpy(info.szCommand, "queue");
    ASSERT_EQ(ezrMapCreateAllObjects(&map_, "/maps/m.vmc", nullptr, &info, 1, nullptr, nullptr), EZR_OK);
    // Each handle is looked up through the one before it, so a failed step has to end the set-up.
    // A fatal failure here also keeps the test body from running.
    ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &card_), EZR_OK);
    ASSERT_EQ(ezrCardGetAdapterObject(card_, &adapter_), EZR_OK);
  }
  void TearDown() override {
    // map_ is null when creation failed or when a test destroyed the map itself. card_ and
    // adapter_ are not destroyed here, as they were looked up through the map.
    if (map_) ezrObjectDestroy(map_);
  }
  EzrObject* map_ = nullptr;
  EzrObject* card_ = nullptr;
  EzrObject* adapter_ = nullptr;
};

// Values are written through one interface and read through the other, so a wrapper that kept a
// private copy would fail.
TEST_F(FrameworkObjects, PropertiesAreTheEngineObjectsOwn) {
  CEzrCard card(card_);
  PlainAdapter adapter(card);
  ASSERT_NE(card.GetMap(), nullptr);
  EXPECT_STREQ(card.GetMap()->Property(100).GetText(), "/maps/m.vmc");
  EXPECT_EQ(card.Property(202).GetInt(), 1);

  // What the driver sets, the adapter reads, and the reverse.
  ASSERT_EQ(ezrPropertySetText(adapter_, 318, 0, "-Q ORDERS"), EZR_OK);
  ASSERT_EQ(ezrPropertySetInteger(map_, 101, 0, 42), EZR_OK);
  EXPECT_STREQ(adapter[318].GetText(), "-Q ORDERS");
  EXPECT_EQ(card.GetMap()->Property(101).GetInt(), 42);
  adapter[0] = -1005;
  adapter[1] = "Invalid_queue_name";
  int32_t rc = 0;
  const char* text = nullptr;
  ASSERT_EQ(ezrPropertyGetInteger(adapter_, 0, 0, &rc), EZR_OK);
  ASSERT_EQ(ezrPropertyGetText(adapter_, 1, 0, &text), EZR_OK);
  EXPECT_EQ(rc, -1005);
  EXPECT_STREQ(text, "Invalid_queue_name");

  // Unset values, links and pointers.
  EXPECT_EQ(adapter[999].GetInt(), 0);
  EXPECT_STREQ(adapter[999].GetText(), "");
  EXPECT_EQ(adapter[999].GetObject(), nullptr);
  // Property 2 gives back the very wrapper the adapter was built with, not a second wrapper for
  // the same engine card.
  EXPECT_EQ(adapter[2].GetObject(), &card);
  CEzrMessageColl messages;
  adapter[316].SetObject(&messages);
  EXPECT_EQ(adapter[316].GetObject(), &messages);
  CEzrTrace* gone = new CEzrTrace;
  adapter[323].SetObject(gone);
  // Deleting the trace must clear property 323 as well, or the adapter would hand out a dangling
  // pointer.
  delete gone;
  EXPECT_EQ(adapter[323].GetObject(), nullptr);
}

TEST_F(FrameworkObjects, DeclaredPropertiesConvertTheOtherType) {
  CEzrCard card(card_);
  PlainAdapter adapter(card);
  const int types[] = {EZR_PROPTYPE_TEXT, EZR_PROPTYPE_INTEGER};
  // Declares 1000 as text and 1001 as integer. The integer 7 stored in 1000 is then read as the
  // text "7", and the text "12" stored in 1001 as the integer 12.
  EXPECT_EQ(adapter.NewPropertySet(1000, 2, types), 0);
  // This second call for 1000 comes without a type list and is refused. The types declared first
  // stay in force, as the conversions below show.
  EXPECT_EQ(adapter.NewPropertySet(1000, 1, nullptr), -2);
  adapter[1000] = 7;
  adapter[1001] = "12";
  EXPECT_STREQ(adapter[1000].GetText(), "7");
  int32_t v = 0;
  ASSERT_EQ(ezrPropertyGetInteger(adapter_, 1001, 0, &v), EZR_OK);
  EXPECT_EQ(v, 12);
}

TEST_F(FrameworkObjects, ValidityFollowsBothTheWrapperAndTheEngineObject) {
  // Heap objects let the test choose the order of destruction: the connection first, then the
  // engine's map, while the card and adapter wrappers outlive the engine objects they refer to.
  CEzrCard* card = new CEzrCard(card_);
  PlainAdapter* adapter = new PlainAdapter(*card);
  PlainConnection* connection = new PlainConnection;
  CEzrMessageColl messages;
  struct Case {
    CEzrBase* object;
    int kind;
    int rc;
  };
  // The kind is checked as well as the object: the same live card gives 0 as a card and
  // EZR_E_OBJECT as an adapter.
  const Case cases[] = {
      {card, EZR_OBJ_CARD, 0},         {card, EZR_OBJ_ADAPTER, EZR_E_OBJECT},
      {adapter, EZR_OBJ_ADAPTER, 0},   {connection, EZR_OBJ_CONNECTION, 0},
      {&messages, EZR_OBJ_MESSAGES, 0}, {nullptr, EZR_OBJ_CARD, EZR_E_OBJECT},
      {card->GetMap(), EZR_OBJ_MAP, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EzrCheckObjectValid(c.object, c.kind), c.rc) << c.kind;

  // A connection owns its engine object.
  EzrObject* handle = connection->GetHandle();
  // Raw engine handles are checked against EZR_KIND constants, framework objects against EZR_OBJ
  // constants.
  EXPECT_EQ(EzrCheckObjectValid(handle, EZR_KIND_CONNECTION), EZR_OK);
  delete connection;
  EXPECT_NE(EzrCheckObjectValid(handle, EZR_KIND_CONNECTION), EZR_OK);

  // The engine destroys the map: the wrappers stop being valid.
  ezrObjectDestroy(map_);
  // Keeps TearDown from destroying the map a second time.
  map_ = nullptr;
  EXPECT_EQ(EzrCheckObjectValid(card, EZR_OBJ_CARD), EZR_E_OBJECT);
  EXPECT_EQ(EzrCheckObjectValid(adapter, EZR_OBJ_ADAPTER), EZR_E_OBJECT);
  // These destructors run after the engine objects are gone, so they have to cope with stale
  // handles. The adapter goes before the card it refers to.
  delete adapter;
  delete card;
  // card_ still holds the old pointer. Wrapping it throws at once instead of giving a card that
  // fails later.
  EXPECT_THROW(CEzrCard bad(card_), CEzrException);
}

TEST_F(FrameworkObjects, StreamRoundTripThroughACardOfTheDriver) {
  CEzrCard card(card_);
  PlainAdapter adapter(card);
  EzrObject* toTarget = nullptr;
  EzrObject* fromSource = nullptr;
  // The directions cross over: the driver's output stream is what the adapter gets from
  // GetInputStream, and the driver's input stream is the adapter's GetOutputStream.
  ASSERT_EQ(ezrPropertyGetObject(adapter_, EZR_PROP_OUTPUT_STREAM, 0, &toTarget), EZR_OK);
  ASSERT_EQ(ezrPropertyGetObject(adapter_, EZR_PROP_INPUT_STREAM, 0, &fromSource), EZR_OK);

  // The data a Put sends: what the driver wrote for the target.
  ASSERT_EQ(ezrStreamWrite(toTarget, "payload\r\n", 9), EZR_OK);
  // The write leaves the position behind the last byte, so the stream is rewound before the
  // adapter reads it.
  ASSERT_EQ(ezrStreamSeek(toTarget, 0, 0), EZR_OK);
  CEzrStream& in = adapter.GetInputStream();
  EXPECT_EQ(in.GetSize(), 9u);
  char buffer[16] = {};
  EXPECT_EQ(in.Read(buffer, 4), 4u);
  EXPECT_EQ(in.Tell(), 4u);
  // Twelve bytes are asked for but 9 - 4 = 5 are left, so Read returns the short count. The zeroed
  // buffer supplies the terminator for the comparison.
  EXPECT_EQ(in.Read(buffer + 4, sizeof buffer - 4), 5u);
  EXPECT_STREQ(buffer, "payload\r\n");
  EXPECT_TRUE(in.IsEnd());
  // Origin 2 counts from the end: 9 - 2 = 7. Cutting the size at that position drops the line end.
  in.Seek(-2, 2);
  in.SetSize(in.Tell());
  EXPECT_EQ(in.GetSize(), 7u);

  // The data a Get returns: what the driver reads from the source.
  CEzrStream& out = adapter.GetOutputStream();
  out.Write("<Message>", 9);
  // Origin 0 counts from the start, so the next write replaces the "M" at offset 1 and the size
  // stays 9. The "!" written after the seek to the end makes it 10.
  out.Seek(1, 0);
  out.Write("m", 1);
  out.Seek(0, 2);
  out.Write("!", 1);
  char back[16] = {};
  uint32_t read = 0;
  ASSERT_EQ(ezrStreamSeek(fromSource, 0, 0), EZR_OK);
  ASSERT_EQ(ezrStreamRead(fromSource, back, sizeof back, &read), EZR_OK);
  EXPECT_EQ(std::string(back, read), "<message>!");
  EXPECT_THROW(out.Seek(-1, 0), CEzrException);
}

class Trace : public vesptest::VespTest {};

TEST_F(Trace, LinesOfManyThreadsStayWholeAndCloseTwiceIsHarmless) {
  const std::string file = env.tmpPath("t.log");
  CEzrTrace trace;
  // Neither call needs an open file. The count of 801 lines further down shows that this text is
  // not kept and written later.
  trace.Printf("closed: %d", 1);  // nothing
  trace.Close();
  // The second argument is 0 to empty the file or 1 to append. The third is the highest level
  // written, so 2 lets the level 2 line through and drops level 3.
  ASSERT_EQ(trace.Open(file.c_str(), 0, 2), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&trace, t] {
      // One digit for t and three for i give all 4 x 200 = 800 lines the same length, so a torn or
      // mixed line shows as a wrong width.
      for (int i = 0; i < 200; ++i) trace.Printf("thread %d line %03d ..........................", t, i);
    });
  for (auto& th : threads) th.join();
  trace.Printf(2, "level %d", 2);
  trace.Printf(3, "level %d", 3);
  trace.WriteBin("\x01\x02", 2);
  trace.Close();
  trace.Close();
  trace.Printf("after close");
  const std::string text = vesptest::readFile(file);
  const size_t width = std::string("thread 0 line 000 ..........................").size();
  size_t lines = 0, start = 0;
  // Counts newlines: 800 lines from the threads plus the level 2 line. The two bytes from WriteBin
  // carry no newline and are not counted.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = text.substr(start, nl - start);
    if (lines < 800) {
      ASSERT_EQ(line.size(), width) << line;
    }
  }
  EXPECT_EQ(lines, 801u);
  // Seven characters, the newline that Printf adds and two raw bytes make ten. Being last, they
  // also show that nothing was written after the close.
  EXPECT_EQ(text.substr(text.size() - 10), "level 2\n\x01\x02");

  // Append keeps, a new open empties.
  ASSERT_EQ(trace.Open(file.c_str(), 1, 0), 0);
  trace.Printf("more");
  trace.Close();
  // Four characters and a newline are added to the old contents.
  EXPECT_EQ(vesptest::readFile(file).size(), text.size() + 5);
  ASSERT_EQ(trace.Open(file.c_str(), 0, 0), 0);
  trace.Close();
  EXPECT_EQ(vesptest::readFile(file), "");
  EXPECT_EQ(trace.Open((env.tmpPath("missing") + "/x.log").c_str(), 0, 0), -1);
  EXPECT_FALSE(trace.IsOpen());
}

TEST(MessageColl, IdsAndOptionalTextsInOrder) {
  CEzrMessageColl messages;
  EXPECT_TRUE(messages.IsEnd());
  const unsigned char id1[16] = {1, 2, 3}, id2[16] = {9};
  messages.NewMsg(id1, 16, nullptr, 0, nullptr, nullptr);
  messages.NewMsg(id2, 16, "ORD-7xyz", 5, nullptr, nullptr);
  const unsigned char* id = nullptr;
  // The outputs start with values that cannot be right, so the null and 0 expected for a message
  // without text must have been stored by GetNext.
  long idLength = 0, textLength = -1;
  const char* text = "x";
  ASSERT_EQ(messages.GetNext(&id, &idLength, &text, &textLength), 0);
  EXPECT_EQ(idLength, 16);
  EXPECT_EQ(std::memcmp(id, id1, 16), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(textLength, 0);
  // A caller that wants just the ids may pass null for both text outputs.
  ASSERT_EQ(messages.GetNext(&id, &idLength, nullptr, nullptr), 0);
  EXPECT_EQ(std::memcmp(id, id2, 16), 0);
  EXPECT_TRUE(messages.IsEnd());
  EXPECT_EQ(messages.GetNext(&id, &idLength, &text, &textLength), -1);
  // GetNext moves a position and removes nothing, so the count is still 2 after both messages were
  // read.
  EXPECT_EQ(messages.GetCount(), 2);
  EXPECT_THROW(messages.NewMsg(nullptr, 16, nullptr, 0, nullptr, nullptr), CEzrException);
}

TEST(Wildcards, MatchAndExtract) {
  struct Case {
    const char* pattern;
    const char* text;
    int match;
    const char* part;
  };
  // The part is what the first star covers, taken as short as possible: "A*B*C" on "AxxBByyC"
  // stops at the first B and gives "xx". A matching pattern without a star gives the whole text.
  const Case cases[] = {
      {"ORD*", "ORD-17", 0, "-17"},      {"*-17", "ORD-17", 0, "ORD"},  {"O?D*7", "ORD-17", 0, "-1"},
      {"*", "", 0, ""},                  {"ORD", "ORD", 0, "ORD"},      {"ORD", "ORX", 1, ""},
      {"A*B*C", "AxxBByyC", 0, "xx"},    {"*X", "ORD", 1, ""},          {"", "", 0, ""},
      {"a**b", "ab", 0, ""},             {"?", "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    const long pn = static_cast<long>(std::strlen(c.pattern)), tn = static_cast<long>(std::strlen(c.text));
    EXPECT_EQ(ezrCompareWildcard(c.pattern, pn, c.text, tn), c.match);
    // One byte more than the text, since the part can be the whole text plus its terminator. The
    // fill means that the terminator must come from the function.
    std::vector<char> buffer(static_cast<size_t>(tn) + 1, 'Z');
    long length = -1;
    // Buffer and length are checked after a mismatch too, so the function has to set them even
    // when it reports failure.
    EXPECT_EQ(ezrExtractWildcard(c.pattern, pn, c.text, tn, buffer.data(), &length) == 0, c.match == 0);
    EXPECT_STREQ(buffer.data(), c.part);
    EXPECT_EQ(length, static_cast<long>(std::strlen(c.part)));
  }
}

TEST(Trim, BothEndsInPlace) {
  struct Case {
    const char* text;
    const char* set;
    const char* result;
  };
  const Case cases[] = {
      {"  secret \r\n", " \t\n\r", "secret"}, {"\t a b \t", nullptr, "a b"}, {"   ", nullptr, ""},
      {"xxaxx", "x", "a"},                    {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::strcpy(buffer, c.text);
    // The buffer's own address must come back, so leading characters are removed by moving the
    // rest forward. Blanks inside stay, as in "a b".
    EXPECT_EQ(ezr_strtrim(buffer, c.set, 0), buffer);
    EXPECT_STREQ(buffer, c.result) << c.text;
  }
}

TEST(Exception, TextFromTheThrowersTableElseTheFrameworks) {
  const EZR_ERR_MSG table[] = {{-1005, "Invalid_queue_name"}};
  // The thrower's table is searched first. Code -10 is not in it and gets the framework's text;
  // -1005 without the table is unknown and reads "Error", while the unknown positive 25226 reads
  // "Warning".
  EXPECT_STREQ(CEzrException(-1005, "f", table, 1).GetText(), "Invalid_queue_name");
  EXPECT_STREQ(CEzrException(-10, "f", table, 1).GetText(), "Memory_allocation_failed");
  EXPECT_STREQ(CEzrException(-1005, "f").GetText(), "Error");
  EXPECT_STREQ(CEzrException(25226, "f", table, 1).GetText(), "Warning");
  EXPECT_STREQ(CEzrException(-8, nullptr).GetFunc(), "");
}

}  // namespace

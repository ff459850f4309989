// The adapter framework drives k4aq for cards of its adapter type: a
// session's connection is kept for the next adapter of the same user,
// connect string and password, and never lent to one with another password.
#include "kaqfixture.h"

#include <string>

#include "platform/adpt.h"
#include "platform/adptplug.h"

namespace {

class KaqFramework : public KaqAdapterTest {
protected:
  void SetUp() override {
    KaqAdapterTest::SetUp();
    makeDatabase();
    CARDINFO info[3];
    std::memset(info, 0, sizeof info);
    for (CARDINFO& c : info) {
      c.bFlags = CARD_FLAG_INPUT;
      c.wAdapterType = ADPT_TYPE_ORACLE_AQ;
    }
    ASSERT_EQ(ezrMapCreateAllObjects(&cards_, env.tmpPath("f.vmc").c_str(), nullptr, info, 3, nullptr, nullptr),
              EZR_OK);
  }
  void TearDown() override {
    ezrObjectDestroy(cards_);
    KaqAdapterTest::TearDown();
  }
  EzrObject* card(uint32_t n, const char* command) {
    EzrObject* c = nullptr;
    EzrObject* a = nullptr;
    EXPECT_EQ(ezrMapGetInputCardObject(cards_, n, &c), EZR_OK);
    EXPECT_EQ(ezrCardGetAdapterObject(c, &a), EZR_OK);
    EXPECT_EQ(ezrPropertySetText(a, EZR_PROP_COMMAND, 0, command), EZR_OK);
    return c;
  }
  size_t count(const std::string& line) { return vesptest::countOf(debugTrace(), line); }
  EzrObject* cards_ = nullptr;
};

TEST_F(KaqFramework, ConnectionsAreReusedOnlyWithTheSamePassword) {
  long rc = 0;
  // A library of its own, so its idle connections are this test's alone.
  AdptPlugin* plugin = AdptPluginLoad("k4aq", &rc);
  ASSERT_NE(plugin, nullptr) << rc;
  EXPECT_EQ(AdptPluginConfig(plugin)->pfnCreateAdapterInstance, &kaqCreateAdapterInstance);

  // Notification 0 asks the adapter for nothing: the session only connects.
  AdptSession* first = AdptSessionOpen(plugin, card(1, "-US scott -PW tiger -C demo -Q ORDERS"), &rc);
  ASSERT_NE(first, nullptr) << rc << debugTrace();
  ASSERT_EQ(AdptSessionStart(first, 0), 0) << AdptSessionMessage(first);
  EXPECT_EQ(AdptSessionStop(first, 0), 0);
  EXPECT_EQ(AdptSessionClose(first), 0);
  EXPECT_EQ(count("Connection instance created successfully."), 1u);

  AdptSession* second = AdptSessionOpen(plugin, card(2, "-US SCOTT -PW tiger -C demo -Q ORDERS"), &rc);
  ASSERT_NE(second, nullptr) << rc;
  ASSERT_EQ(AdptSessionStart(second, 0), 0) << AdptSessionMessage(second);
  EXPECT_EQ(count("Connection is EQUAL"), 1u);
  EXPECT_EQ(count("Connection valid."), 1u);
  EXPECT_EQ(count("Connection instance created successfully."), 1u);  // the idle one was taken

  // Another password: never the idle session, and its own login fails.
  AdptSession* third = AdptSessionOpen(plugin, card(3, "-US scott -PW wrong -C demo -Q ORDERS"), &rc);
  ASSERT_NE(third, nullptr) << rc;
  EXPECT_EQ(AdptSessionStop(second, 0), 0);  // back to the idle ones
  EXPECT_GT(AdptSessionStart(third, 0), 0);   // the Oracle error number
  EXPECT_EQ(count("Connection is EQUAL"), 1u);
  EXPECT_EQ(count("Connection instance created successfully."), 2u);
  EXPECT_EQ(count("wrong"), 0u);
  EXPECT_EQ(count("WRONG"), 0u);
  EXPECT_EQ(AdptSessionClose(third), 0);
  EXPECT_EQ(AdptSessionClose(second), 0);
  EXPECT_EQ(AdptPluginUnload(plugin), 0);
  EXPECT_EQ(count("Disconnected successfully."), 1u);
}

}  // namespace

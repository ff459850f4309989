// Plug-in libraries of the adapter framework: loading by the "<name>_config"
// record and driving a card's adapter through the entry points and the
// adapter's operations, with connections kept for reuse.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/adpt.h"
#include "platform/adptplug.h"
#include "platform/ezrobj.h"
#include "vesptest.h"

namespace {

// Drives a recording plug-in through load, sessions and unload, and compares the exact sequence of
// calls it logged. The fixture loads the library, looks up its log functions and builds a map with
// one input and one output card, whose adapter commands can make the plug-in fail. Reading the log
// also empties it, so an expectation covers just the calls since the last reading. Sessions of one
// plug-in share its idle connection, so their order within a test matters.
const std::string kRecplug = std::string(VESP_PLUGIN_FIXTURE_DIR) + "/librecplug.so";

class Plugins : public ::testing::Test {
protected:
  void SetUp() override {
    long rc = 1;
    plugin_ = AdptPluginLoad(kRecplug.c_str(), &rc);
    ASSERT_NE(plugin_, nullptr) << rc << " " << dlerror();
    // Held to the end, so the log outlives an unload of the plug-in.
    self_ = dlopen(kRecplug.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only for a library already in the process, so a null here would
    // mean that the load above did not leave it loaded.
    ASSERT_NE(self_, nullptr);
    log_ = reinterpret_cast<const char* (*)()>(dlsym(self_, "recplugLog"));
    clear_ = reinterpret_cast<void (*)()>(dlsym(self_, "recplugClear"));
    ASSERT_TRUE(log_ && clear_);
    CARDINFO info[2];
    std::memset(info, 0, sizeof info);
    // Only the first card carries the input flag, so the second becomes the output. Both are then
    // number 1, as each side is numbered from 1.
    info[0].bFlags = CARD_FLAG_INPUT;
    ASSERT_EQ(ezrMapCreateAllObjects(&map_, "/maps/p.vmc", nullptr, info, 2, nullptr, nullptr), EZR_OK);
    ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &in_), EZR_OK);
    ASSERT_EQ(ezrMapGetOutputCardObject(map_, 1, &out_), EZR_OK);
  }
  // The null checks matter, as a test may have unloaded the plug-in itself and SetUp may have
  // stopped at a failed assertion. The plug-in is unloaded before self_ is closed, so its code is
  // still mapped while it cleans up.
  void TearDown() override {
    if (plugin_) AdptPluginUnload(plugin_);
    if (self_) dlclose(self_);
    ezrObjectDestroy(map_);
  }
  // Sets the command by which a test steers the plug-in, such as "fail=Get". The tests set it
  // before they open the session, because validation already reacts to it. A failed ASSERT here
  // leaves this helper only, not the calling test.
  void command(EzrObject* card, const char* text) {
    EzrObject* adapter = nullptr;
    ASSERT_EQ(ezrCardGetAdapterObject(card, &adapter), EZR_OK);
    ASSERT_EQ(ezrPropertySetText(adapter, EZR_PROP_COMMAND, 0, text), EZR_OK);
  }
  // The text is copied before the log is cleared, as the pointer leads into the plug-in's own
  // storage.
  std::string log() {
    std::string text = log_();
    clear_();
    return text;
  }
  AdptPlugin* plugin_ = nullptr;
  void* self_ = nullptr;
  const char* (*log_)() = nullptr;
  void (*clear_)() = nullptr;
  EzrObject* map_ = nullptr;
  EzrObject* in_ = nullptr;
  EzrObject* out_ = nullptr;
};

TEST_F(Plugins, LoadChecksTheRecordAndInitializes) {
  EXPECT_EQ(log(), "init ");
  const AdapterLibraryConfig* config = AdptPluginConfig(plugin_);
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->pszCommandTemplate, "%");
  struct Case {
    std::string name;
    long rc;
  };
  // The cases stop at different stages: a file that is not there, a record that fails the checks,
  // and the C library, which loads but has no record. An empty name counts as no library.
  const Case cases[] = {
      {std::string(VESP_PLUGIN_FIXTURE_DIR) + "/libmissing.so", ADPT_E_NO_LIBRARY},
      {std::string(VESP_PLUGIN_FIXTURE_DIR) + "/libbadplug.so", ADPT_E_BAD_CONFIG},
      {"libc.so.6", ADPT_E_NO_CONFIG},
      {"", ADPT_E_NO_LIBRARY},
  };
  for (const Case& c : cases) {
    long rc = 0;
    EXPECT_EQ(AdptPluginLoad(c.name.c_str(), &rc), nullptr) << c.name;
    EXPECT_EQ(rc, c.rc) << c.name;
  }
  EXPECT_EQ(log(), "");  // nothing initialised for a refused record
  long rc = 0;
  EXPECT_EQ(AdptPluginForType(ADPT_TYPE_VDIR, &rc), nullptr);
  EXPECT_EQ(rc, ADPT_E_NOT_PLUGIN);
  EXPECT_TRUE(AdptTestCondition(ADPT_TYPE_ORACLE_AQ, ADPT_COND_PLUGIN));
  EXPECT_TRUE(AdptTestCondition(ADPT_TYPE_ORACLE_AQ, ADPT_COND_RM_STREAM));
  char library[16];
  ASSERT_TRUE(GetAdptString(library, ADPT_TYPE_ORACLE_AQ, ADPT_FIELD_LIBRARY, sizeof library));
  EXPECT_STREQ(library, "k4aq");
}

TEST_F(Plugins, SessionsRunTheOrderOfCallsAndReuseConnections) {
  // Drops the "init " that the load in SetUp left in the log.
  log();
  long rc = -1;
  AdptSession* first = AdptSessionOpen(plugin_, in_, &rc);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(AdptSessionStart(first, EZR_NOTIFY_GETSTART), 0);
  int got = 0;
  ASSERT_EQ(AdptSessionGet(first, &got), 0);
  EXPECT_EQ(got, 1);
  // A stop with 0 commits, as the log below shows; the failure test stops with 1 and gets a
  // rollback. The connection is not disconnected here but stays idle for the next session.
  EXPECT_EQ(AdptSessionStop(first, 0), 0);
  EXPECT_EQ(AdptSessionClose(first), 0);
  EXPECT_EQ(log(), "adapter ValidateProperties connection connect notify1 begin Get commit notify2 ~adapter ");

  // The next adapter rides the idle connection once it accepts it.
  EzrObject* adapter = nullptr;
  ASSERT_EQ(ezrCardGetAdapterObject(out_, &adapter), EZR_OK);
  EzrObject* toTarget = nullptr;
  ASSERT_EQ(ezrPropertyGetObject(adapter, EZR_PROP_OUTPUT_STREAM, 0, &toTarget), EZR_OK);
  ASSERT_EQ(ezrStreamWrite(toTarget, "msg", 3), EZR_OK);
  AdptSession* second = AdptSessionOpen(plugin_, out_, &rc);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(AdptSessionStart(second, EZR_NOTIFY_PUTSTART), 0);
  // Back to the start, so that Put finds the three bytes just written.
  ezrStreamSeek(toTarget, 0, 0);
  ASSERT_EQ(AdptSessionPut(second), 0);
  EXPECT_EQ(AdptSessionClose(second), 0);  // not stopped: rolled back
  EXPECT_EQ(log(), "adapter ValidateProperties compare validateconn notify3 begin Put msg rollback notify4 ~adapter ");

  // An adapter that refuses the idle connection gets a new one; the refused
  // one is given up.
  command(in_, "invalid");
  AdptSession* third = AdptSessionOpen(plugin_, in_, &rc);
  ASSERT_NE(third, nullptr);
  ASSERT_EQ(AdptSessionStart(third, EZR_NOTIFY_GETSTART), 0);
  EXPECT_EQ(AdptSessionClose(third), 0);
  EXPECT_EQ(log(),
            "adapter ValidateProperties compare validateconn disconnect ~connection connection connect notify1 begin "
            "rollback notify2 ~adapter ");
  AdptPluginUnload(plugin_);
  plugin_ = nullptr;
  EXPECT_EQ(log(), "disconnect ~connection destroy-library ");
}

TEST_F(Plugins, FailuresReportTheAdaptersCodeAndTextAndDropTheConnection) {
  log();
  long rc = 0;
  // Validation runs while the session is opened, so its failure gives no session and the code
  // comes back in rc. No connection has been made by then.
  command(in_, "fail=ValidateProperties");
  EXPECT_EQ(AdptSessionOpen(plugin_, in_, &rc), nullptr);
  EXPECT_EQ(rc, -77);
  EXPECT_EQ(log(), "adapter ValidateProperties ~adapter ");

  // Connecting waits for the start, so this open succeeds. The log then shows the connection
  // destroyed without a disconnect, as it was never established.
  command(in_, "fail=Connect");
  AdptSession* s = AdptSessionOpen(plugin_, in_, &rc);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(AdptSessionStart(s, EZR_NOTIFY_GETSTART), -78);
  EXPECT_STREQ(AdptSessionMessage(s), "no session");
  EXPECT_EQ(AdptSessionClose(s), 0);
  EXPECT_EQ(log(), "adapter ValidateProperties connection connect ~connection ~adapter ");

  command(in_, "fail=Get");
  s = AdptSessionOpen(plugin_, in_, &rc);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(AdptSessionStart(s, EZR_NOTIFY_GETSTART), 0);
  // Starts at 5, so that the 0 expected below proves that a failed Get resets it.
  int got = 5;
  EXPECT_EQ(AdptSessionGet(s, &got), -77);
  EXPECT_EQ(got, 0);
  EXPECT_STREQ(AdptSessionMessage(s), "Get refused");
  EXPECT_EQ(AdptSessionStop(s, 1), 0);
  EXPECT_EQ(AdptSessionClose(s), 0);
  // A session that failed does not leave its connection for others.
  EXPECT_EQ(log(), "adapter ValidateProperties connection connect notify1 begin Get rollback notify2 disconnect ~connection ~adapter ");
}

}  // namespace

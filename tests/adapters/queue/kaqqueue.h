// Two queue adapters on one map, one on an input card (gets) and one on an
// output card (puts), each with its own connection to the demo database of
// the client stand-in (ocifixture.h), and gDebugTrace in a file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "../../../adapters/queue/k4aq.h"
#include "../../platform/oci/ocifixture.h"
#include "platform/ezrobj.h"
#include "platform/ocitest.h"
#include "vesptest.h"

// Runs a getter and a putter adapter through their life cycle and turns the exceptions they throw
// into return codes that tests can compare. SetUp builds the map, cards and adapters but no
// connection. The first openGet or openPut validates the command line, creates the connection and
// sends the start notification, and later opens reuse that connection. Put and get each move one
// message through the adapter's stream. The helpers that put, get, stop or commit dereference the
// connection, so an open must come first.
class KaqQueueTest : public vesptest::VespTest {
protected:
  static constexpr const char* kApp = "-US app -PW secret -C demo ";

  void SetUp() override {
    ociTestReset();
    ocitest::makeDemoDatabase();
    // This lookup is global, so entries left by an earlier test would otherwise still be found
    // here.
    gQdescLookup.Empty();
    CARDINFO info[2];
    std::memset(info, 0, sizeof info);
    info[0].bFlags = CARD_FLAG_INPUT;
    ASSERT_EQ(ezrMapCreateAllObjects(&map_, env.tmpPath("q.vmc").c_str(), nullptr, info, 2, nullptr,
                                     nullptr),
              EZR_OK);
    EzrObject* in = nullptr;
    EzrObject* out = nullptr;
    ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &in), EZR_OK);
    ASSERT_EQ(ezrMapGetOutputCardObject(map_, 1, &out), EZR_OK);
    ASSERT_EQ(ezrPropertySetInteger(map_, 165, 0, 1), EZR_OK);
    getCard_ = new CEzrCard(in);
    putCard_ = new CEzrCard(out);
    debugFile_ = env.tmpPath("debug.log");
    ASSERT_EQ(gDebugTrace.Open(debugFile_.c_str(), 0, 0), 0);
    getter_ = new CKaqAdapter(*getCard_);
    putter_ = new CKaqAdapter(*putCard_);
  }
  void TearDown() override {
    if (getCon_)
      notify(*getter_, *getCon_, EZR_NOTIFY_GETSTOP);
    if (putCon_)
      notify(*putter_, *putCon_, EZR_NOTIFY_PUTSTOP);
    // Goes backwards through what was built: connections, adapters, cards, and the map last,
    // because the card wrappers stand on objects taken from it.
    delete getCon_;
    delete putCon_;
    delete getter_;
    delete putter_;
    gDebugTrace.Close();
    delete getCard_;
    delete putCard_;
    ezrObjectDestroy(map_);
  }

  // OnNotify through the operation's failure handling: 0 or the rc thrown.
  static int notify(CKaqAdapter& a, CKaqConnection& c, int code) {
    try {
      a.OnNotify(code, 0, &c);
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return 0;
  }
  // Validates the command line, connects and starts (stopping a start
  // before): 0 or the rc thrown.
  int open(CKaqAdapter& a, CKaqConnection*& con, const std::string& line, int code, int action) {
    // Relies on each stop code being its start code plus one. The result of this stop is ignored.
    if (con)
      notify(a, *con, code + 1);
    a.Property(EZR_ADPROP_COMMAND) = line.c_str();
    a.Property(EZR_ADPROP_ACTION) = action;
    try {
      a.ValidateProperties();
      if (!con) {
        // Stored before Connect, so that TearDown still deletes the object when Connect throws.
        con = new CKaqConnection;
        con->Connect(a);
      }
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return notify(a, *con, code);
  }
  int openGet(const std::string& options, int action = 1) {
    return open(*getter_, getCon_, kApp + options, EZR_NOTIFY_GETSTART, action);
  }
  int openPut(const std::string& options, int action = 1) {
    return open(*putter_, putCon_, kApp + options, EZR_NOTIFY_PUTSTART, action);
  }
  int stopGet() { return notify(*getter_, *getCon_, EZR_NOTIFY_GETSTOP); }

  // One Put of data: 0 or the rc thrown.
  int put(const std::string& data) {
    CEzrStream& in = putter_->GetInputStream();
    // Emptied and rewound first, or a message shorter than the last one would keep its tail. An
    // empty message skips the write but is still put.
    in.SetSize(0);
    in.Seek(0, 0);
    if (!data.empty())
      in.Write(data.data(), data.size());
    try {
      putter_->Put(*putCon_);
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return 0;
  }
  static int end(CKaqAdapter& a, CKaqConnection& c, int rollback) {
    try {
      a.EndTransaction(c, rollback);
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return 0;
  }
  int commitPut() { return end(*putter_, *putCon_, 0); }
  // Puts every message and commits them.
  void putAll(const std::string& options, std::initializer_list<std::string> messages) {
    // A failed assertion returns from this helper only: the commit is skipped, but the calling
    // test goes on.
    ASSERT_EQ(openPut(options), 0) << debugTrace();
    for (const std::string& m : messages)
      ASSERT_EQ(put(m), 0) << debugTrace();
    ASSERT_EQ(commitPut(), 0);
  }

  // One Get: the message text, or none.
  std::optional<std::string> get() {
    CEzrStream& out = getter_->GetOutputStream();
    out.SetSize(0);
    out.Seek(0, 0);
    // Cleared first, so that a 1 afterwards can only come from this Get. An empty message gives an
    // empty string, not nullopt.
    getter_->Property(EZR_ADPROP_GOT_MESSAGES) = 0;
    EXPECT_EQ(getter_->Get(*getCon_), 0);
    if (getter_->Property(EZR_ADPROP_GOT_MESSAGES).GetInt() != 1)
      return std::nullopt;
    std::string text(out.GetSize(), '\0');
    out.Seek(0, 0);
    if (!text.empty())
      out.Read(text.data(), text.size());
    return text;
  }

  std::string debugTrace() const { return vesptest::readFile(debugFile_); }
  size_t count(const std::string& text) const { return vesptest::countOf(debugTrace(), text); }

  EzrObject* map_ = nullptr;
  CEzrCard* getCard_ = nullptr;
  CEzrCard* putCard_ = nullptr;
  CKaqAdapter* getter_ = nullptr;
  CKaqAdapter* putter_ = nullptr;
  CKaqConnection* getCon_ = nullptr;
  CKaqConnection* putCon_ = nullptr;
  std::string debugFile_;
};

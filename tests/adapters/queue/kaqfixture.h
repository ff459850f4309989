// A map in the test's temporary directory with one input card and a queue
// adapter on it, gDebugTrace in a file, and a database "demo" of the Oracle
// client stand-in with user SCOTT/tiger and the queue SCOTT.ORDERS.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../adapters/queue/k4aq.h"
#include "platform/ezrobj.h"
#include "platform/ociadmin.h"
#include "platform/ocitest.h"
#include "vesptest.h"

class KaqAdapterTest : public vesptest::VespTest {
protected:
  void SetUp() override {
    ociTestReset();
    CARDINFO info;
    std::memset(&info, 0, sizeof info);
    info.bFlags = CARD_FLAG_INPUT;
    mapPath_ = env.tmpPath("q.vmc");
    ASSERT_EQ(ezrMapCreateAllObjects(&map_, mapPath_.c_str(), nullptr, &info, 1, nullptr, nullptr), EZR_OK);
    ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &cardHandle_), EZR_OK);
    setMap(165, 1);
    card_ = new CEzrCard(cardHandle_);
    debugFile_ = env.tmpPath("debug.log");
    ASSERT_EQ(gDebugTrace.Open(debugFile_.c_str(), 0, 0), 0);
    adapter_ = new CKaqAdapter(*card_);
  }
  void TearDown() override {
    delete adapter_;
    gDebugTrace.Close();
    delete card_;
    ezrObjectDestroy(map_);
  }
  void setMap(int id, int value) { ASSERT_EQ(ezrPropertySetInteger(map_, id, 0, value), EZR_OK); }
  void setMapText(int id, const std::string& value) {
    ASSERT_EQ(ezrPropertySetText(map_, id, 0, value.c_str()), EZR_OK);
  }
  // Validates the properties for the command line: 0, or the rc thrown.
  int validate(const std::string& commandLine) {
    adapter_->Property(EZR_ADPROP_COMMAND) = commandLine.c_str();
    try {
      adapter_->ValidateProperties();
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return 0;
  }
  std::string text(int id) const { return adapter_->Property(id).GetText(); }
  int number(int id) const { return adapter_->Property(id).GetInt(); }
  std::string debugTrace() const { return vesptest::readFile(debugFile_); }

  static void makeDatabase() {
    char* path = ociDatabasePath("demo");
    ASSERT_NE(path, nullptr);
    char* msg = nullptr;
    EXPECT_EQ(ociAdminCreateUser(path, "scott", "tiger", 0, &msg), 0) << (msg ? msg : "");
    EXPECT_EQ(ociAdminCreateQueueTable(path, "SCOTT.ORDERS_QT", nullptr, 0, 0, &msg), 0);
    EXPECT_EQ(ociAdminCreateQueue(path, "SCOTT.ORDERS", "SCOTT.ORDERS_QT", &msg), 0);
    std::free(msg);
    std::free(path);
  }

  std::string mapPath_, debugFile_;
  EzrObject* map_ = nullptr;
  EzrObject* cardHandle_ = nullptr;
  CEzrCard* card_ = nullptr;
  CKaqAdapter* adapter_ = nullptr;
};

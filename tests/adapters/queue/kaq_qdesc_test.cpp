// The queue look-up against the client stand-in's dictionary, the
// process-wide description cache and the per-adapter part of a start.
#include "kaqfixture.h"

#include "../../platform/oci/ocifixture.h"
#include "platform/adpora.h"

namespace {

class KaqQdesc : public KaqAdapterTest {
protected:
  void SetUp() override {
    KaqAdapterTest::SetUp();
    ocitest::makeDemoDatabase();
    // Entries of earlier tests of this process name databases of theirs.
    gQdescLookup.Empty();
  }
  void TearDown() override {
    if (con_) {
      adapter_->_FreeObjectDescriptor(*con_);
      delete con_;
    }
    KaqAdapterTest::TearDown();
  }
  // Validates the line (then sets the queue property itself when queue is
  // given), connects a new connection and starts: 0 or the rc thrown.
  int start(const std::string& commandLine, const char* queue = nullptr) {
    if (con_) {
      adapter_->_FreeObjectDescriptor(*con_);
      delete con_;
      con_ = nullptr;
    }
    int rc = validate(commandLine);
    if (rc != 0) return rc;
    if (queue) adapter_->Property(KAQ_PROP_QUEUE) = queue;
    con_ = new CKaqConnection;
    try {
      con_->Connect(*adapter_);
      ociTestRecord(1);
      adapter_->_CreateObjectDescriptor(*con_);
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return 0;
  }
  std::string pinned() const {
    ub4 ns = 0, nn = 0;
    const OraText* s = OCITypeSchema(con_->m_pEnv, con_->m_pErr, adapter_->m_pPayloadType, &ns);
    const OraText* n = OCITypeName(con_->m_pEnv, con_->m_pErr, adapter_->m_pPayloadType, &nn);
    if (!s || !n) return "<none>";
    return std::string(reinterpret_cast<const char*>(s), ns) + "." + std::string(reinterpret_cast<const char*>(n), nn);
  }

  CKaqConnection* con_ = nullptr;
};

}  // namespace

TEST_F(KaqQdesc, QueuesAreLookedUpOnceAndCached) {
  char* path = ociDatabasePath("demo");
  char* msg = nullptr;
  ASSERT_EQ(ociAdminCreateQueue(path, "APP.\"lower\"", "APP.RAW_QT", &msg), 0) << (msg ? msg : "");
  std::free(path);

  const std::string app = "-US app -PW secret -C demo ";
  struct Case {
    std::string line;
    const char* queue;  // set on the property after the command line
    int rc;
    const char* queueName;
    const char* queueTable;
    const char* objectType;
    int statements;
    int added;
  } cases[] = {
      {app + "-Q ORDERS", nullptr, 0, "APP.ORDERS", "APP.RAW_QT", "SYS.RAW", 1, 1},
      // The user's own schema named: the own-schema query (OTHER may not read
      // the dba views, so the other-schema query would fail).
      {"-US other -PW other -C demo -Q other.orders", nullptr, 0, "OTHER.ORDERS", "OTHER.RAW_QT", "SYS.RAW", 1, 1},
      {app + "-Q X", "app.orders", 0, "APP.ORDERS", "APP.RAW_QT", "SYS.RAW", 1, 1},
      {app + "-Q OTHER.ORDERS", nullptr, 0, "OTHER.ORDERS", "OTHER.RAW_QT", "SYS.RAW", 1, 1},
      {app + "-Q OTHER.OBJQ", nullptr, KAQ_E_QUEUE_NAME, "", "", "", 1, 0},  // no fall-back
      {app + "-Q SHARED", nullptr, 0, "OTHER.SHARED", "OTHER.RAW_QT", "SYS.RAW", 2, 1},
      {app + "-Q AQ$_RAW_QT_E", nullptr, KAQ_E_QUEUE_NAME, "", "", "", 2, 0},
      {app + "-Q OBJQ", nullptr, 0, "APP.OBJQ", "APP.OBJ_QT", "APP.ORDER_T", 1, 1},
      {app + "-Q lower", nullptr, KAQ_E_QUEUE_NAME, "", "", "", 2, 0},
      {app + "-Q X", "ORDERS' OR '1'='1", KAQ_E_QUEUE_NAME, "", "", "", 2, 0},
      {"-US app -PW secret -C DEMO -Q ORDERS", nullptr, 0, "APP.ORDERS", "APP.RAW_QT", "SYS.RAW", 1, 1},
      // The same three values again, on a connection of its own.
      {app + "-Q ORDERS", nullptr, 0, "APP.ORDERS", "APP.RAW_QT", "SYS.RAW", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.queue ? std::string(" / ") + c.queue : std::string()));
    const uint64_t before = gQdescLookup.GetCount();
    const size_t traced = debugTrace().size();
    EXPECT_EQ(start(c.line, c.queue), c.rc);
    EXPECT_EQ(ociTestCallCount("OCIStmtExecute"), c.statements);
    EXPECT_EQ(gQdescLookup.GetCount(), before + c.added);
    // Every statement handle is freed, whatever happened.
    const std::string calls = ociTestCalls();
    size_t allocs = 0, frees = 0;
    for (size_t p = 0; (p = calls.find("OCIHandleAlloc(type=4)", p)) != std::string::npos; ++p) ++allocs;
    for (size_t p = 0; (p = calls.find("OCIHandleFree(type=4)", p)) != std::string::npos; ++p) ++frees;
    EXPECT_EQ(allocs, frees);
    if (c.rc != 0) {
      EXPECT_EQ(adapter_->m_pAdpContext, nullptr);
      continue;
    }
    ASSERT_NE(adapter_->m_pQdesc, nullptr);
    EXPECT_STREQ(adapter_->m_pQdesc->m_strQueueName.GetPtr(), c.queueName);
    EXPECT_STREQ(adapter_->m_pQdesc->m_strQueueTable.GetPtr(), c.queueTable);
    EXPECT_STREQ(adapter_->m_pQdesc->m_strObjectType.GetPtr(), c.objectType);
    const bool raw = std::strcmp(c.objectType, "SYS.RAW") == 0;
    EXPECT_EQ(adapter_->_IsRawType(), raw ? 1 : 0);
    EXPECT_EQ(pinned(), c.objectType);
    EXPECT_NE(adapter_->m_pAdpContext, nullptr);
    if (c.statements) {
      const std::string line = raw ? "Queue type: RAW\n" : std::string("Queue type: OBJECT, Object type: ") + c.objectType + "\n";
      EXPECT_NE(debugTrace().find(line, traced), std::string::npos) << debugTrace().substr(traced);
    }
  }

  // A stop releases the context and the pin once; a second stop does nothing.
  ociTestRecord(1);
  adapter_->_FreeObjectDescriptor(*con_);
  adapter_->_FreeObjectDescriptor(*con_);
  EXPECT_EQ(ociTestCallCount("OCIObjectUnpin"), 1);
  EXPECT_EQ(adapter_->m_pAdpContext, nullptr);
  EXPECT_EQ(adapter_->m_pPayloadType, nullptr);
}

TEST_F(KaqQdesc, FailuresLeaveTheCacheAsItWas) {
  const std::string app = "-US app -PW secret -C demo ";
  // No type definition: -24, nothing cached.
  ociTestFailNext("OCITypeByName", 4043, OCI_ERROR);
  EXPECT_EQ(start(app + "-Q OBJQ"), KAQ_E_SETUP);
  EXPECT_NE(debugTrace().find("*ERR: BuildTypeDef(ADT) failed"), std::string::npos);
  EXPECT_EQ(gQdescLookup.GetCount(), 0u);
  EXPECT_EQ(adapter_->m_pAdpContext, nullptr);

  // The next start asks again; an Oracle error of the own-schema query
  // falls back to the any-schema query silently.
  ociTestFailNext("OCIStmtExecute", 3113, OCI_ERROR);
  ASSERT_EQ(start(app + "-Q OBJQ"), 0);
  EXPECT_STREQ(adapter_->m_pQdesc->m_strQueueName.GetPtr(), "APP.OBJQ");
  EXPECT_EQ(ociTestCallCount("OCIStmtExecute"), 2);
  EXPECT_EQ(gQdescLookup.GetCount(), 1u);

  // An Oracle error of the other-schema query leaves with its number.
  ociTestFailNext("OCIStmtFetch", 3113, OCI_ERROR);
  EXPECT_EQ(start(app + "-Q OTHER.ORDERS"), 3113);
  EXPECT_EQ(ociTestCallCount("OCIStmtExecute"), 1);
  EXPECT_EQ(ociTestCallCount("OCIHandleFree"), 1);  // the statement
  EXPECT_EQ(gQdescLookup.GetCount(), 1u);
  EXPECT_EQ(adapter_->m_pAdpContext, nullptr);

  // A failed pin keeps the description made before it, and no context.
  ociTestFailNext("OCITypeByName", 4043, OCI_ERROR);
  EXPECT_EQ(start(app + "-Q ORDERS"), 4043);
  EXPECT_EQ(gQdescLookup.GetCount(), 2u);
  EXPECT_EQ(adapter_->m_pAdpContext, nullptr);
  ociTestRecord(1);
  adapter_->_FreeObjectDescriptor(*con_);
  EXPECT_EQ(ociTestCallCount("OCIObjectUnpin"), 0);
  EXPECT_EQ(start(app + "-Q ORDERS"), 0);
  EXPECT_EQ(ociTestCallCount("OCIStmtExecute"), 0);
}

TEST_F(KaqQdesc, NamesSplitAtTheirFirstDot) {
  struct Case {
    const char* text;
    const char* schema;
    const char* name;
  } cases[] = {{"A.B.C", "A", "B.C"}, {"ABC", "", "ABC"}, {".X", "", "X"}, {"X.", "X", ""}, {"", "", ""}};
  for (const Case& c : cases) {
    CEzrString<char> schema(0, 32), name(0, 32);
    schema = "old";
    adapter_->_GetSchemaAndName(schema, name, c.text);
    EXPECT_STREQ(schema.GetPtr(), c.schema) << c.text;
    EXPECT_STREQ(name.GetPtr(), c.name) << c.text;
  }
  CEzrString<char> schema, name;
  try {
    adapter_->_GetSchemaAndName(schema, name, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const CEzrException& e) {
    EXPECT_EQ(e.GetRC(), -8);
  }
}

// The Oracle connection: the call sequence, attach retries, the global
// transaction path, the release of handles and the database context block.
#include "kaqfixture.h"

#include <sstream>

#include "platform/adpora.h"
#include <vector>

namespace {

// Adds a database to the adapter fixture, together with helpers that read the recorded Oracle
// calls and the state of a connection.
class KaqConnect : public KaqAdapterTest {
protected:
  void SetUp() override {
    KaqAdapterTest::SetUp();
    makeDatabase();
  }
  // The recorded calls of one name, in order.
  static std::vector<std::string> calls(const std::string& name) {
    // The recording is one text with a call on each line. The name is matched together with its
    // opening bracket, so a longer function name with the same beginning is not counted.
    std::vector<std::string> out;
    std::istringstream in(ociTestCalls());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + "(", 0) == 0) out.push_back(line);
    return out;
  }
  // Connect: 0 or the rc thrown.
  static int connect(CKaqConnection& c, CKaqAdapter& a) {
    try {
      c.Connect(a);
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return 0;
  }
  // True if all five handles are null and every byte of the context block is zero. Both are
  // needed, as the block holds its own copies of the handles.
  static bool unconnected(const CKaqConnection& c) {
    static const unsigned char zero[sizeof(KAQ_DB_CONTEXT)] = {};
    return !c.m_pEnv && !c.m_pErr && !c.m_pSrv && !c.m_pSvc && !c.m_pUsr &&
           std::memcmp(&c.m_DbContext, zero, sizeof zero) == 0;
  }
};

// The release order by OCI handle type: session, service context, server, error, environment. The
// environment goes last because the others were allocated from it.
const std::vector<std::string> kFreeAll = {"OCIHandleFree(type=9)", "OCIHandleFree(type=3)", "OCIHandleFree(type=8)",
                                           "OCIHandleFree(type=2)", "OCIHandleFree(type=1)"};

}  // namespace

TEST_F(KaqConnect, CardConnectsToTheDatabaseAndFillsTheContextBlock) {
  ASSERT_EQ(validate("-US scott -PW tiger -C demo -Q ORDERS"), 0);
  CKaqConnection c;
  ociTestRecord(1);
  ASSERT_EQ(connect(c, *adapter_), 0) << debugTrace();
  const unsigned char* block = reinterpret_cast<const unsigned char*>(&c.m_DbContext);
  // The order of this array is the order in the block: environment at 832, error at 840, user at
  // 848, server at 856 and service context at 864, each 8 bytes long.
  const void* handles[] = {c.m_pEnv, c.m_pErr, c.m_pUsr, c.m_pSrv, c.m_pSvc};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_NE(handles[i], nullptr);
    EXPECT_EQ(std::memcmp(block + 832 + 8 * i, &handles[i], 8), 0) << i;
  }
  // The handles take bytes 832 to 871; everything around them must stay zero.
  for (size_t i = 0; i < sizeof c.m_DbContext; ++i)
    if (i < 832 || i >= 872) {
      ASSERT_EQ(block[i], 0) << i;
    }
  EXPECT_EQ(adpOraCheckConnection(c.m_pEnv, c.m_pErr, c.m_pSvc), 0);
  // Mode 2 is OCI_OBJECT. The listener case further down adds OCI_EVENTS, 4, which gives 6.
  EXPECT_EQ(calls("OCIInitialize"), std::vector<std::string>{"OCIInitialize(mode=2)"});
  std::string t = debugTrace();
  EXPECT_NE(t.find("HostID  : demo\nPassword: *****\nRetry: OFF\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("TIGER"), std::string::npos);

  // Starting the recording again drops the earlier calls, so the list below holds only what
  // Disconnect does.
  ociTestRecord(1);
  c.Disconnect();
  EXPECT_TRUE(unconnected(c));
  EXPECT_EQ(calls("OCIHandleFree"), kFreeAll);
  EXPECT_STREQ(c.m_strUser.GetPtr(), "SCOTT");  // the copies outlive Disconnect
  EXPECT_STREQ(c.m_strConnect.GetPtr(), "demo");

  // A listener initialises with events.
  adapter_->Property(EZR_ADPROP_CALL_KIND) = 15;
  ociTestRecord(1);
  ASSERT_EQ(connect(c, *adapter_), 0);
  EXPECT_EQ(calls("OCIInitialize"), std::vector<std::string>{"OCIInitialize(mode=6)"});
  c.Disconnect();
}

// The retry count comes on top of the first attempt: with retries on and a count of 2 there are 3
// attaches. With retries off, or a count of 0, there is one.
TEST_F(KaqConnect, AttachRetriesAreBoundedAndSilent) {
  ASSERT_EQ(validate("-US scott -PW tiger -C nowhere -Q ORDERS"), 0);
  struct Case {
    int retryOn, attempts;
    int attaches;
  } cases[] = {{1, 2, 3}, {0, 2, 1}, {1, 0, 1}};
  for (const Case& k : cases) {
    adapter_->Property(EZR_ADPROP_RETRY_ON) = k.retryOn;
    adapter_->Property(EZR_ADPROP_RETRY_COUNT) = k.attempts;
    adapter_->Property(EZR_ADPROP_RETRY_INTERVAL) = 1;
    // The trace is opened anew for each row, because the check for a single ORA-12154 would
    // otherwise also find the one from the row before.
    ASSERT_EQ(gDebugTrace.Open(debugFile_.c_str(), 0, 0), 0);
    ociTestRecord(1);
    CKaqConnection c;
    EXPECT_EQ(connect(c, *adapter_), 12154);
    EXPECT_EQ(ociTestCallCount("OCIServerAttach"), k.attaches) << k.retryOn << " " << k.attempts;
    EXPECT_TRUE(unconnected(c));
    std::string t = debugTrace();
    size_t first = t.find("ORA-12154");
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.find("ORA-12154", first + 1), std::string::npos) << t;  // retries write nothing
    // The code thrown must also be readable from the connection's own property.
    EXPECT_EQ(c.Property(EZR_ADPROP_RC).GetInt(), 12154);
  }
  // Success with information counts as attached.
  adapter_->Property(KAQ_PROP_CONNECT) = "demo";
  ociTestRecord(1);
  // The last row left the retry count at 0, so an attach taken as failed would throw here instead
  // of being tried again.
  ociTestFailNext("OCIServerAttach", 28002, OCI_SUCCESS_WITH_INFO);
  CKaqConnection c;
  EXPECT_EQ(connect(c, *adapter_), 0);
  EXPECT_EQ(ociTestCallCount("OCIServerAttach"), 1);
  c.Disconnect();
}

TEST_F(KaqConnect, FailuresReleaseEveryHandleInOrder) {
  ASSERT_EQ(validate("-US scott -PW tiger -C demo -Q ORDERS"), 0);
  ociTestRecord(1);
  // The session is begun after the server is attached, so at this point all five handles exist and
  // all must be freed.
  ociTestFailNext("OCISessionBegin", 1017, OCI_ERROR);
  CKaqConnection c;
  EXPECT_EQ(connect(c, *adapter_), 1017);
  EXPECT_TRUE(unconnected(c));
  EXPECT_EQ(calls("OCIHandleFree"), kFreeAll);
  EXPECT_EQ(c.Property(EZR_ADPROP_RC).GetInt(), 1017);

  // Set-up calls before an error handle exists fail with -24.
  ociTestFailNext("OCIEnvInit", 0, OCI_ERROR);
  EXPECT_EQ(connect(c, *adapter_), -24);
  EXPECT_NE(debugTrace().find("*ERR: OCIEnvInit - Failed (-1)"), std::string::npos);

  // A Disconnect that fails still releases what it holds.
  ASSERT_EQ(connect(c, *adapter_), 0);
  ociTestRecord(1);
  ociTestFailNext("OCISessionEnd", 3113, OCI_ERROR);
  // The error from ending the session reaches the caller, but only after the release, as the next
  // two checks show.
  EXPECT_THROW(c.Disconnect(), CEzrException);
  EXPECT_TRUE(unconnected(c));
  EXPECT_EQ(calls("OCIHandleFree"), kFreeAll);
  c.Disconnect();  // nothing left: no Oracle call
}

TEST_F(KaqConnect, DestroyingAConnectedConnectionReleasesItsSession) {
  ASSERT_EQ(validate("-US scott -PW tiger -C demo -Q ORDERS"), 0);
  // Allocated with new so that the delete, and with it the destructor, falls inside the recorded
  // part.
  auto* c = new CKaqConnection;
  ASSERT_EQ(connect(*c, *adapter_), 0);
  ociTestRecord(1);
  delete c;
  EXPECT_EQ(ociTestCallCount("OCISessionEnd"), 1);
  EXPECT_EQ(calls("OCIHandleFree"), kFreeAll);
}

// With -GTX the connection borrows environment and service context from the transaction manager
// and owns only its error handle. Map setting 104 must be 1; the value 2 is refused with -1008.
TEST_F(KaqConnect, GlobalTransactionUsesTheManagersHandles) {
  ASSERT_EQ(validate("-US scott -PW tiger -C demo -Q ORDERS -GTX"), 0);
  setMap(104, 2);
  ociTestRecord(1);
  CKaqConnection c;
  EXPECT_EQ(connect(c, *adapter_), -1008);
  // The setting is checked before any Oracle handle is created, so there is nothing to release.
  EXPECT_EQ(calls("OCIEnvInit").size() + calls("OCIHandleAlloc").size(), 0u);
  EXPECT_NE(debugTrace().find("Invalid transaction manager specified"), std::string::npos);

  setMap(104, 1);
  EXPECT_EQ(connect(c, *adapter_), -1007);  // no manager's environment
  EXPECT_NE(debugTrace().find("*ERR: Failed to get environment (xaoEnv)"), std::string::npos);

  ASSERT_EQ(ociTestOpenXa("demo", "SCOTT", "TIGER"), 0);
  // Recording starts after the manager's session is open, so that its own handle allocations are
  // not counted as the connection's.
  ociTestRecord(1);
  ASSERT_EQ(connect(c, *adapter_), 0) << debugTrace();
  EXPECT_EQ(c.m_pEnv, xaoEnv(nullptr));
  EXPECT_EQ(c.m_pSvc, xaoSvcCtx(nullptr));
  // Server and user stay null because the session belongs to the manager. Disconnect must
  // therefore free just the error handle, type 2, and must not end the session.
  EXPECT_EQ(c.m_pSrv, nullptr);
  EXPECT_EQ(c.m_pUsr, nullptr);
  EXPECT_EQ(calls("OCIHandleAlloc"), std::vector<std::string>{"OCIHandleAlloc(type=2)"});
  c.Disconnect();
  EXPECT_EQ(calls("OCIHandleFree"), std::vector<std::string>{"OCIHandleFree(type=2)"});
  EXPECT_EQ(ociTestCallCount("OCISessionEnd"), 0);
  // The manager's session still works.
  OCIError* err = nullptr;
  // The commit needs a new error handle, since Disconnect has freed the connection's own.
  ASSERT_EQ(OCIHandleAlloc(xaoEnv(nullptr), reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr), OCI_SUCCESS);
  EXPECT_EQ(OCITransCommit(xaoSvcCtx(nullptr), err, OCI_DEFAULT), OCI_SUCCESS);
  OCIHandleFree(err, OCI_HTYPE_ERROR);
  // Closed last, as the commit above still uses the manager's environment and service context.
  ociTestCloseXa();
}

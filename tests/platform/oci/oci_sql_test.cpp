// Statements over the data dictionary, injected failures and the call record.
#include "ocifixture.h"

using namespace ocitest;

namespace {

// Runs statements and direct OCI calls against a demo database that is rebuilt before each test. A
// test opens a Session and hands it to firstRow, which prepares, binds, executes, defines and
// fetches, then folds the whole outcome into one vector of strings. Rows, an empty result and ORA
// errors can therefore be compared in the same way. The tests that need finer control, such as a
// detach between execute and fetch, make the OCI calls themselves on the session's handles.
class OciSql : public vesptest::VespTest {
protected:
  void SetUp() override {
    ociTestReset();
    // An ASSERT that fails in there returns from that function only, but GoogleTest then skips the
    // test body because SetUp had a fatal failure.
    makeDemoDatabase();
  }

  // Runs a query with the bound texts and gives its first row's four text
  // columns (NULL as "<null>"), or the ORA number as "ORA-n".
  static std::vector<std::string> firstRow(Session& s, const std::string& sql, const std::vector<std::string>& binds) {
    // There is no early return below, so the handle is freed at the end on success and on failure
    // alike.
    OCIStmt* st = nullptr;
    OCIHandleAlloc(s.env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
    std::vector<std::string> row;
    // Turns a bad status into the one-element result and tells the caller to stop. The ORA number
    // is read at once, before another call can replace it in the shared error handle.
    // OCI_SUCCESS_WITH_INFO counts as success.
    auto failed = [&](sword status) {
      if (status == OCI_SUCCESS || status == OCI_SUCCESS_WITH_INFO) return false;
      row = {status == OCI_NO_DATA ? "no row" : "ORA-" + std::to_string(s.ora())};
      return true;
    };
    // OCI keeps the address of a bound value and reads it at the execute, so these copies must
    // live until then. The terminating NUL is copied too because SQLT_STR needs it: "APP" takes 4
    // bytes.
    std::vector<std::vector<char>> values;
    for (const std::string& b : binds) values.emplace_back(b.c_str(), b.c_str() + b.size() + 1);
    // Room for 61 characters and the NUL that SQLT_STR adds.
    char out[4][62];
    sb2 ind[4] = {};
    if (!failed(OCIStmtPrepare(st, s.err, reinterpret_cast<const OraText*>(sql.c_str()),
                               static_cast<ub4>(sql.size()), OCI_NTV_SYNTAX, OCI_DEFAULT))) {
      // Once a step fails, ok stops the later ones, and row already holds the outcome that
      // failed() stored.
      bool ok = true;
      for (size_t i = 0; ok && i < values.size(); ++i) {
        OCIBind* b = nullptr;
        // Positions start at 1 and count each placeholder in the SQL, even a repeated name. kOwn
        // uses :usr twice, so its callers pass the user twice before the queue name.
        ok = !failed(OCIBindByPos(st, &b, s.err, static_cast<ub4>(i + 1), values[i].data(),
                                  static_cast<sb4>(values[i].size()), SQLT_STR, nullptr, nullptr, nullptr, 0,
                                  nullptr, OCI_DEFAULT));
      }
      // Zero iterations run the query without fetching, so the output columns can still be defined
      // afterwards.
      if (ok) ok = !failed(OCIStmtExecute(s.svc, st, s.err, 0, 0, nullptr, nullptr, OCI_DEFAULT));
      for (ub4 c = 0; ok && c < 4; ++c) {
        OCIDefine* d = nullptr;
        ok = !failed(OCIDefineByPos(st, &d, s.err, c + 1, out[c], sizeof out[c], SQLT_STR, &ind[c], nullptr,
                                    nullptr, OCI_DEFAULT));
      }
      // Takes the first row and ignores any others. An indicator of -1 marks a NULL column, whose
      // text buffer is then not read.
      if (ok && !failed(OCIStmtFetch(st, s.err, 1, OCI_FETCH_NEXT, OCI_DEFAULT)))
        for (int c = 0; c < 4; ++c) row.push_back(ind[c] == -1 ? "<null>" : out[c]);
    }
    OCIHandleFree(st, OCI_HTYPE_STMT);
    return row;
  }
};

// The three dictionary queries of the queue look-up.
const char* const kOwn =
    "SELECT t.type, t.object_type, :usr || '.' || q.name, :usr || '.' || q.queue_table"
    " FROM user_queue_tables t, user_queues q WHERE t.queue_table = q.queue_table"
    " AND q.queue_type = 'NORMAL_QUEUE' AND q.name = :name";
// The join compares owners as well as table names because APP and OTHER both have a RAW_QT;
// without that, OTHER.SHARED would also pair with APP's table.
const char* const kAny =
    "SELECT t.type, t.object_type, q.owner || '.' || q.name, q.owner || '.' || q.queue_table"
    " FROM sys.dba_queue_tables t, sys.dba_queues q WHERE t.queue_table = q.queue_table AND t.owner = q.owner"
    " AND q.queue_type = 'NORMAL_QUEUE' AND q.name = :name";
// Here :name comes before :owner, so the binds are the queue and then its owner, as in {"ORDERS",
// "OTHER"}.
const char* const kOther =
    "SELECT t.type, t.object_type, q.owner || '.' || q.name, q.owner || '.' || q.queue_table"
    " FROM sys.dba_queue_tables t, sys.dba_queues q WHERE t.queue_table = q.queue_table AND t.owner = q.owner"
    " AND q.queue_type = 'NORMAL_QUEUE' AND q.name = :name AND q.owner = :owner";

}  // namespace

TEST_F(OciSql, DictionaryQueriesOfTheThreeKinds) {
  struct Case {
    const char* user;
    const char* password;
    const char* sql;
    // binds follows the placeholder order; row is the four columns, "no row" or "ORA-n", just as
    // firstRow returns them.
    std::vector<std::string> binds, row;
  } cases[] = {
      {"APP", "SECRET", kOwn, {"APP", "APP", "ORDERS"}, {"RAW", "<null>", "APP.ORDERS", "APP.RAW_QT"}},
      {"APP", "SECRET", kOwn, {"APP", "APP", "OBJQ"}, {"OBJECT", "APP.ORDER_T", "APP.OBJQ", "APP.OBJ_QT"}},
      {"APP", "SECRET", kOwn, {"APP", "APP", "SHARED"}, {"no row"}},
      {"APP", "SECRET", kOwn, {"APP", "APP", "AQ$_RAW_QT_E"}, {"no row"}},  // exception queues are never found
      {"APP", "SECRET", kAny, {"SHARED"}, {"RAW", "<null>", "OTHER.SHARED", "OTHER.RAW_QT"}},
      {"APP", "SECRET", kOther, {"ORDERS", "OTHER"}, {"RAW", "<null>", "OTHER.ORDERS", "OTHER.RAW_QT"}},
      {"APP", "SECRET", kOther, {"OBJQ", "OTHER"}, {"no row"}},
      {"OTHER", "OTHER", kOwn, {"OTHER", "OTHER", "ORDERS"}, {"RAW", "<null>", "OTHER.ORDERS", "OTHER.RAW_QT"}},
      {"OTHER", "OTHER", kAny, {"ORDERS"}, {"ORA-942"}},  // no right to read the dba views
      {"APP", "SECRET", "SELECT name, salt, hash, dba FROM aq_users", {}, {"ORA-942"}},
      {"APP", "SECRET", "DELETE FROM aq_users", {}, {"ORA-942"}},
      {"APP", "SECRET", kOwn, {"APP"}, {"ORA-1008"}},
      {"APP", "SECRET", "SELECT q.name, q.name, q.name, q.name FROM user_queues q WHERE q.name = ':name'",
       {}, {"no row"}},  // a placeholder inside a literal is text
      {"APP", "SECRET", "SELECT no_such FROM user_queues", {}, {"ORA-904"}},
      {"APP", "SECRET", "SELECT nvl(t.object_type, 'SYS.RAW'), t.type, t.queue_table, t.recipients"
       " FROM user_queue_tables t WHERE t.queue_table = :1", {"RAW_QT"}, {"SYS.RAW", "RAW", "RAW_QT", "SINGLE"}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that one user's session is ended and detached before the next
    // user logs in.
    Session s;
    ASSERT_EQ(s.open("demo", c.user, c.password), OCI_SUCCESS);
    EXPECT_EQ(firstRow(s, c.sql, c.binds), c.row) << c.user << ": " << c.sql;
  }
  // A bound value is a value, never statement text.
  Session s;
  ASSERT_EQ(s.open(), OCI_SUCCESS);
  // Pasted into the statement, this text would close the literal and make the condition true for
  // other queues. As a bound value it is compared whole with the names and matches none.
  EXPECT_EQ(firstRow(s, kOwn, {"APP", "APP", "ORDERS' OR '1'='1"}), std::vector<std::string>{"no row"});

  // A statement does not outlive the attachment it ran on.
  OCIStmt* st = nullptr;
  OCIHandleAlloc(s.env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
  const char sql[] = "SELECT name FROM user_queues";
  // The length leaves out the NUL that sizeof counts.
  ASSERT_EQ(OCIStmtPrepare(st, s.err, reinterpret_cast<const OraText*>(sql), sizeof sql - 1, OCI_NTV_SYNTAX,
                           OCI_DEFAULT),
            OCI_SUCCESS);
  ASSERT_EQ(OCIStmtExecute(s.svc, st, s.err, 0, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS);
  // The detach comes between a successful execute and the fetch, so the fetch is what must fail,
  // with ORA-3114 (not connected).
  ASSERT_EQ(OCIServerDetach(s.srv, s.err, OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(OCIStmtFetch(st, s.err, 1, OCI_FETCH_NEXT, OCI_DEFAULT), OCI_ERROR);
  EXPECT_EQ(s.ora(), 3114);
  OCIHandleFree(st, OCI_HTYPE_STMT);
}

TEST_F(OciSql, InjectedFailuresAndTheCallRecord) {
  // Recording starts before the first attach so that the failed attempts are counted as well.
  ociTestRecord(1);
  // Two failed attaches, then one that works.
  ociTestFailAttach(2, 12541);
  for (int i = 0; i < 2; ++i) {
    Session s;
    EXPECT_EQ(s.open(), OCI_ERROR);
    EXPECT_EQ(s.ora(), 12541);
  }
  {
    Session s;
    EXPECT_EQ(s.open(), OCI_SUCCESS);
  }
  // Two refused attaches and one that worked.
  EXPECT_EQ(ociTestCallCount("OCIServerAttach"), 3);
  std::string calls = ociTestCalls();
  EXPECT_NE(calls.find("OCIServerAttach(link=demo)"), std::string::npos) << calls;
  // Attribute 23 is OCI_ATTR_PASSWORD and 6 is the length of "SECRET": the record shows that a
  // password was set and how long it was, but masks the text.
  EXPECT_NE(calls.find("attr=23 size=6 value=***"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("SECRET"), std::string::npos) << calls;

  // The next call of a name fails (or succeeds with information) once.
  Session s;
  ASSERT_EQ(s.open(), OCI_SUCCESS);
  ociTestFailNext("OCIAQEnq", 3113, OCI_ERROR);
  EXPECT_EQ(enqueueRaw(s, "ORDERS", "x"), OCI_ERROR);
  EXPECT_EQ(s.ora(), 3113);
  EXPECT_EQ(enqueueRaw(s, "ORDERS", "y"), OCI_SUCCESS);
  ociTestFailNext("OCITransCommit", 28002, OCI_SUCCESS_WITH_INFO);
  EXPECT_EQ(s.commit(), OCI_SUCCESS_WITH_INFO);
  Dequeuer b(s, OCI_DEQ_BROWSE);
  // Only y is found, so the enqueue of x that was made to fail stored nothing.
  EXPECT_EQ(b.all("ORDERS"), std::vector<std::string>{"y"});  // committed all the same
  ociTestFailNext("OCISessionBegin", 1017, OCI_ERROR);
  Session refused;
  // The attach succeeds here and the log-in is what fails, so open() returns from its second
  // check.
  EXPECT_EQ(refused.open(), OCI_ERROR);
  EXPECT_EQ(refused.ora(), 1017);

  // Handle checks: a freed or wrong handle is refused, not used.
  OCIError* err = nullptr;
  OCIHandleAlloc(s.env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr);
  // The refusal for the wrong type must leave the handle alive, or the correct free on the next
  // line would fail.
  EXPECT_EQ(OCIHandleFree(err, OCI_HTYPE_SERVER), OCI_INVALID_HANDLE);
  EXPECT_EQ(OCIHandleFree(err, OCI_HTYPE_ERROR), OCI_SUCCESS);
  EXPECT_EQ(OCIHandleFree(err, OCI_HTYPE_ERROR), OCI_INVALID_HANDLE);
}

TEST_F(OciSql, GlobalTransactionHandlesComeFromTheManager) {
  EXPECT_EQ(xaoEnv(nullptr), nullptr);
  EXPECT_EQ(xaoSvcCtx(nullptr), nullptr);
  // A refused log-in returns its ORA number and must leave no environment behind, which the next
  // line checks.
  EXPECT_EQ(ociTestOpenXa("demo", "APP", "wrong"), 1017);
  EXPECT_EQ(xaoEnv(nullptr), nullptr);
  ASSERT_EQ(ociTestOpenXa("demo", "APP", "SECRET"), 0);
  OCIEnv* env = xaoEnv(nullptr);
  OCISvcCtx* svc = xaoSvcCtx(nullptr);
  ASSERT_NE(env, nullptr);
  ASSERT_NE(svc, nullptr);
  OCIError* err = nullptr;
  // The manager supplies no error handle, so the caller allocates one from the manager's
  // environment and frees it before that environment is closed.
  ASSERT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr), OCI_SUCCESS);
  EXPECT_EQ(OCITransCommit(svc, err, OCI_DEFAULT), OCI_SUCCESS);
  OCIHandleFree(err, OCI_HTYPE_ERROR);
  ociTestCloseXa();
  EXPECT_EQ(xaoEnv(nullptr), nullptr);
}

// The Oracle adapter support library and the database-definition reader.
#include "platform/adpora.h"

#include <cstring>

#include "ocifixture.h"
#include "platform/ezradpt.h"
#include "platform/ezrobj.h"
#include "platform/qadrel.h"

using namespace ocitest;

namespace {

// Every test starts from a fresh demo database, a logged-in session and an empty trace log. The
// tests pass the session's handles to the library either one by one or packed into block, and they
// check both the return values and the lines that reach the log.
class AdpOra : public vesptest::VespTest {
protected:
  void SetUp() override {
    ociTestReset();
    makeDemoDatabase();
    ASSERT_EQ(s.open(), OCI_SUCCESS) << s.ora();
    // The block is zeroed first so that every byte besides the three handles has a known value.
    // The handles are pointers copied with memcpy to byte offsets, because a plain byte array
    // promises no alignment for pointers. The block only borrows them: the session still owns the
    // handles, so it must stay open while the block is in use.
    std::memset(block, 0, sizeof block);
    std::memcpy(block + ADP_DBCTX_ENV, &s.env, sizeof s.env);
    std::memcpy(block + ADP_DBCTX_ERR, &s.err, sizeof s.err);
    std::memcpy(block + ADP_DBCTX_SVC, &s.svc, sizeof s.svc);
    ASSERT_EQ(trace.Open(env.tmpPath("adp.log").c_str(), 0, 0), 0);
  }
  // Reads the whole log again on each call, so lines from earlier steps of the same test are still
  // in it. A check for one step therefore needs a text that only this step writes.
  std::string traced() { return vesptest::readFile(env.tmpPath("adp.log")); }

  Session s;
  unsigned char block[ADP_DBCTX_SIZE];
  CEzrTrace trace;
};

// A stream object of the engine with its framework wrapper.
struct Stream {
  EzrObject* handle = nullptr;
  CEzrStream* stream = nullptr;
  Stream() {
    ezrObjectCreate(EZR_KIND_STREAM, &handle);
    stream = new CEzrStream(handle);
  }
  // The wrapper goes first because it was built over the handle, which must still exist while the
  // wrapper is deleted.
  ~Stream() {
    delete stream;
    ezrObjectDestroy(handle);
  }
  // Rewinds before reading, so the text comes back from its start wherever the last write left the
  // position. The buffer is sized for the whole stream and then cut to the number of bytes that
  // were really read.
  std::string all() {
    std::string out(stream->GetSize(), '\0');
    stream->Seek(0, 0);
    out.resize(stream->Read(out.data(), out.size()));
    return out;
  }
};

}  // namespace

TEST_F(AdpOra, LogErrorGivesTheOracleNumber) {
  // Dequeuing from an empty queue puts a known error into s.err, and all the cases below use it.
  // The status passed in decides whether that number counts: OCI_ERROR returns 25228 from the
  // handle, while OCI_NO_DATA returns 1403 and OCI_INVALID_HANDLE returns -1 although the handle
  // still holds 25228.
  ASSERT_EQ(Dequeuer(s, OCI_DEQ_REMOVE).next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_ERROR);  // ORA-25228 in the handle
  struct Case {
    sword status;
    int result;
    const char* line;
  } cases[] = {
      {OCI_SUCCESS, 0, nullptr},
      {OCI_SUCCESS_WITH_INFO, 0, "WARN: L1: ORA-25228"},
      {OCI_ERROR, 25228, "*ERR: L2: ORA-25228"},
      {OCI_INVALID_HANDLE, -1, "*ERR: L3: OCI_INVALID_HANDLE"},
      {OCI_NO_DATA, 1403, "*ERR: L4: OCI_NO_DATA"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The label is the row's index, L0 to L4, and it is part of the expected line. A row thus
    // cannot pass on a line that an earlier row left in the log.
    std::string label = "L" + std::to_string(n++);
    EXPECT_EQ(adpOraLogError(&trace, s.env, s.err, s.svc, label.c_str(), c.status), c.result) << label;
    if (c.line) {
      EXPECT_NE(traced().find(c.line), std::string::npos) << traced();
    }
  }
  EXPECT_EQ(traced().find("L0"), std::string::npos);
}

TEST_F(AdpOra, ConnectionCheckAndContexts) {
  EXPECT_EQ(adpOraCheckConnection(s.env, s.err, s.svc), 0);
  VESPADP* context = nullptr;
  ASSERT_EQ(adpCreateContext(&context, &trace, 0), 0);
  EXPECT_EQ(adpDestroyContext(context, &trace), 0);
  EXPECT_NE(adpCreateContext(nullptr, &trace, 0), 0);
  EXPECT_NE(adpDestroyContext(nullptr, &trace), 0);
  // Ends the login but keeps the handles, so the check has valid handles and still gets 1012,
  // Oracle's number for not logged on. This comes last because the session is of no use
  // afterwards.
  ASSERT_EQ(OCISessionEnd(s.svc, s.err, s.usr, OCI_DEFAULT), OCI_SUCCESS);
  EXPECT_EQ(adpOraCheckConnection(s.env, s.err, s.svc), 1012);
}

TEST_F(AdpOra, TypeDefinitionsTellRawFromObjects) {
  int error = 0;
  // A null type name asks for the RAW definition, which has no attributes and so no attribute
  // array.
  Column_Def* raw = BuildTypeDef(nullptr, "ORACLE", block, &error, 2);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->nKind, ADP_KIND_RAW);
  EXPECT_EQ(raw->nAttrs, 0);
  EXPECT_EQ(raw->pAttrs, nullptr);
  Column_Def* obj = BuildTypeDef("APP.ORDER_T", "ORACLE", block, &error, 2);
  ASSERT_NE(obj, nullptr) << error;
  EXPECT_EQ(obj->nKind, ADP_KIND_OBJECT);
  EXPECT_STREQ(obj->szName, "APP.ORDER_T");
  // Attributes stand in the order ID, NAME, DUE, NOTE, so index 1 is NAME and index 3 is the CLOB
  // NOTE.
  ASSERT_EQ(obj->nAttrs, 4);
  EXPECT_STREQ(obj->pAttrs[1].szName, "NAME");
  EXPECT_EQ(obj->pAttrs[3].nKind, ADP_KIND_CLOB);
  EXPECT_EQ(BuildTypeDef("APP.NO_SUCH_T", "ORACLE", block, &error, 2), nullptr);
  EXPECT_EQ(error, 4043);
  EXPECT_EQ(BuildTypeDef(nullptr, "OTHERDB", block, &error, 2), nullptr);
  EXPECT_NE(error, 0);
  // The caller owns each definition it was given. The failed calls returned null and leave nothing
  // to free.
  FreeTypeDef(raw);
  FreeTypeDef(obj);
}

TEST_F(AdpOra, ObjectTextRoundTripsThroughAQueue) {
  int error = 0;
  Column_Def* def = BuildTypeDef("APP.ORDER_T", "ORACLE", block, &error, 2);
  ASSERT_NE(def, nullptr);
  OCIType* type = nullptr;
  // Two descriptions of the same type are needed: def guides the conversion between text and
  // object, and type is the client library's own descriptor, which the enqueue and dequeue calls
  // take. It is unpinned at the end of the test.
  ASSERT_EQ(s.typeByName("APP", "ORDER_T", &type), OCI_SUCCESS);
  VESPADP* context = nullptr;
  ASSERT_EQ(adpCreateContext(&context, &trace, 0), 0);

  // The text is already in the exact form the writer produces: &, < and > as entities, CR LF
  // between elements and none after the last. Only so can the output be compared with it byte for
  // byte.
  const std::string text =
      "<ID>42</ID>\r\n<NAME>A &amp; B &lt;1&gt;</NAME>\r\n<DUE>2026-12-19 08:30:00</DUE>\r\n<NOTE>long text</NOTE>";
  Stream in;
  in.stream->Write(text.data(), text.size());
  in.stream->Seek(0, 0);
  void* object = nullptr;
  void* ind = nullptr;
  // Starts at -1 so that the 0 expected later proves the call has set it.
  sb2 rawInd = -1;
  // The result is 1 because NOTE carries text for a large object. The first row of the table
  // below, where NOTE is null, gives 0.
  EXPECT_EQ(AdpProcessStream(context, &trace, *in.stream, def, s.env, s.err, s.svc, &object, &ind, &rawInd, type), 1);
  EXPECT_EQ(rawInd, 0);
  EXPECT_EQ(AdpWriteLobs(context, &trace, "SELECT user_data FROM APP.OBJ_QT WHERE msgid = '00' FOR UPDATE"), 0);

  OCIAQEnqOptions* eo = nullptr;
  OCIAQDeqOptions* dq = nullptr;
  OCIAQMsgProperties* mp = nullptr;
  OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&eo), OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr);
  OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&dq), OCI_DTYPE_AQDEQ_OPTIONS, 0, nullptr);
  OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&mp), OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr);
  OCIRaw* id = nullptr;
  ASSERT_EQ(OCIAQEnq(s.svc, s.err, reinterpret_cast<OraText*>(const_cast<char*>("APP.OBJQ")), eo, mp, type, &object,
                     &ind, &id, 0),
            OCI_SUCCESS)
      << s.ora();
  ASSERT_EQ(s.commit(), OCI_SUCCESS);
  void* got = nullptr;
  void* gotInd = nullptr;
  // A wait of 0 makes a missing message fail at once. The default of the client library is to wait
  // forever, which would hang the test.
  sb4 wait = 0;
  OCIAttrSet(dq, OCI_DTYPE_AQDEQ_OPTIONS, &wait, 4, OCI_ATTR_WAIT, s.err);
  ASSERT_EQ(OCIAQDeq(s.svc, s.err, reinterpret_cast<OraText*>(const_cast<char*>("APP.OBJQ")), dq, mp, type, &got,
                     &gotInd, &id, 0),
            OCI_SUCCESS)
      << s.ora();
  Stream out;
  EXPECT_EQ(AdpProcessObject(context, &trace, *out.stream, def, s.env, s.err, s.svc, got, gotInd, 0, type), 0);
  EXPECT_EQ(out.all(), text);

  // Bad texts are refused with a traced error and build nothing new.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"<ID>1</ID>\n<NOTE/>", 0},  // LF alone separates too; NOTE null: no large object
      {"", 0},                     // the empty text is a null object
      {"<ID>1</ID><ID>2</ID>", -1},
      {"<PRICE>1</PRICE>", -1},
      {"<ID>one</ID>", -1},
      {"<DUE>tomorrow</DUE>", -1},
      {"<NAME>a < b</NAME>", -1},
      {"<NAME>unclosed", -1},
      {"<NAME>a &amp b</NAME>", -1},
      {"text", -1},
  };
  // The order of the rows matters. The empty text is the last one accepted, and the refused rows
  // after it leave object and ind alone, so the null indicator checked after the loop is still the
  // one from the empty text.
  for (const Case& c : cases) {
    Stream bad;
    bad.stream->Write(c.text, std::strlen(c.text));
    bad.stream->Seek(0, 0);
    EXPECT_EQ(AdpProcessStream(context, &trace, *bad.stream, def, s.env, s.err, s.svc, &object, &ind, &rawInd, type),
              c.result)
        << c.text;
  }
  EXPECT_NE(traced().find("*ERR: AdpProcessStream: "), std::string::npos);
  EXPECT_EQ(static_cast<sb2*>(ind)[0], OCI_IND_NULL);  // from the empty text
  EXPECT_NE(AdpWriteLobs(context, &trace, "DELETE FROM x"), 0);

  OCIObjectFree(s.env, s.err, id, OCI_OBJECTFREE_FORCE);
  OCIDescriptorFree(mp, OCI_DTYPE_AQMSG_PROPERTIES);
  OCIDescriptorFree(dq, OCI_DTYPE_AQDEQ_OPTIONS);
  OCIDescriptorFree(eo, OCI_DTYPE_AQENQ_OPTIONS);
  OCIObjectUnpin(s.env, s.err, type);
  adpDestroyContext(context, &trace);
  FreeTypeDef(def);
}

TEST_F(AdpOra, DatabaseDefinitionFile) {
  std::string file = env.tmpPath("dbs.vdq");
  // The file mixes key spellings, blanks around the equals sign and the value, a comment, an empty
  // line, a section with only a user, and a repeated section. Values come back trimmed, so " demo
  // " is read as "demo", and keys absent from a found section give empty strings, not nulls.
  vesptest::writeFile(file,
                      "# databases\n"
                      "[Orders]\n"
                      "User = scott\n"
                      "Password=tiger\n"
                      "Connect= demo \n"
                      "\n"
                      "[partial]\n"
                      "user=only\n"
                      "[Orders]\n"
                      "User=second\n");
  std::string bad = env.tmpPath("bad.vdq");
  // The second line has no equals sign, which makes the whole file malformed even though the
  // section asked for exists.
  vesptest::writeFile(bad, "[Orders]\nUser scott\n");
  struct Case {
    std::string file;
    const char* database;
    int rc;
    const char *user, *password, *connect;
  } cases[] = {
      {file, "ORDERS", 0, "scott", "tiger", "demo"},  // names compare without regard to case; first section wins
      {file, "partial", 0, "only", "", ""},
      {file, "missing", QADREL_NO_DATABASE, nullptr, nullptr, nullptr},
      {env.tmpPath("none.vdq"), "Orders", QADREL_NO_FILE, nullptr, nullptr, nullptr},
      {bad, "Orders", QADREL_BAD_FILE, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    char *u = nullptr, *p = nullptr, *k = nullptr;
    EXPECT_EQ(ExtractDBParms(c.file.c_str(), c.database, &u, &p, &k), c.rc) << c.database;
    if (c.rc == 0) {
      EXPECT_STREQ(u, c.user);
      EXPECT_STREQ(p, c.password);
      EXPECT_STREQ(k, c.connect);
    } else {
      EXPECT_EQ(u, nullptr);
    }
    // Runs for failed lookups too, where u has been checked to be still null.
    FreeExtractDBParms(u, p, k);
  }
}

// A database with users, types, queue tables and queues, and an Oracle
// session over it, for the tests of the Oracle client stand-in and the
// support libraries.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/oci.h"
#include "platform/ociadmin.h"
#include "platform/ocitest.h"
#include "vesptest.h"

namespace ocitest {

// Database "demo" in the test's home directory: users APP/secret (may read
// the dba views), OTHER/other; queue tables APP.RAW_QT (RAW; queue
// APP.ORDERS), APP.PRIO_QT (RAW, priority order; APP.PRIO), APP.MULTI_QT (RAW,
// multi-consumer; APP.MULTI with subscribers A and B), APP.OBJ_QT (type
// APP.ORDER_T with ID NUMBER, NAME VARCHAR2, DUE DATE, NOTE CLOB; queue
// APP.OBJQ), OTHER.RAW_QT (OTHER.ORDERS and OTHER.SHARED) and APP.SHARED_QT
// (none with the name SHARED for APP).
inline void makeDemoDatabase() {
  // The path belongs to the caller and is freed at the end. ASSERT_NE leaves this void function if
  // there is none.
  char* path = ociDatabasePath("demo");
  ASSERT_NE(path, nullptr);
  char* msg = nullptr;
  // Checks one administration call and releases its message. The call in the argument runs first
  // and may set msg; resetting msg to null afterwards keeps the next check from printing or
  // freeing it again. A failure is recorded without stopping the later steps.
  auto ok = [&](int rc) {
    EXPECT_EQ(rc, 0) << (msg ? msg : "");
    std::free(msg);
    msg = nullptr;
  };
  // Created in lower case, though the tests log in as APP with SECRET. The 1 gives the right to
  // read the dba views; OTHER gets 0 and receives ORA-942 on them.
  ok(ociAdminCreateUser(path, "app", "secret", 1, &msg));
  ok(ociAdminCreateUser(path, "other", "other", 0, &msg));
  // Users come before their tables and tables before their queues. A null type makes a RAW table.
  // The two numbers after it switch on multiple consumers and priority order, as MULTI_QT (1, 0)
  // and PRIO_QT (0, 1) show.
  ok(ociAdminCreateQueueTable(path, "APP.RAW_QT", nullptr, 0, 0, &msg));
  ok(ociAdminCreateQueue(path, "APP.ORDERS", "APP.RAW_QT", &msg));
  ok(ociAdminCreateQueueTable(path, "APP.PRIO_QT", nullptr, 0, 1, &msg));
  ok(ociAdminCreateQueue(path, "APP.PRIO", "APP.PRIO_QT", &msg));
  ok(ociAdminCreateQueueTable(path, "APP.MULTI_QT", nullptr, 1, 0, &msg));
  ok(ociAdminCreateQueue(path, "APP.MULTI", "APP.MULTI_QT", &msg));
  ok(ociAdminAddSubscriber(path, "APP.MULTI", "a", &msg));
  ok(ociAdminAddSubscriber(path, "APP.MULTI", "B", &msg));
  const char* attrs[] = {"ID:NUMBER", "NAME:VARCHAR2", "DUE:DATE", "NOTE:CLOB"};
  // The type must exist before OBJ_QT names it, and the count must match the attrs array.
  ok(ociAdminCreateType(path, "APP.ORDER_T", attrs, 4, &msg));
  ok(ociAdminCreateQueueTable(path, "APP.OBJ_QT", "APP.ORDER_T", 0, 0, &msg));
  ok(ociAdminCreateQueue(path, "APP.OBJQ", "APP.OBJ_QT", &msg));
  // Repeats a table name and a queue name that APP also has, so a look-up that ignores the owner
  // gives a wrong row. SHARED exists for OTHER alone.
  ok(ociAdminCreateQueueTable(path, "OTHER.RAW_QT", nullptr, 0, 0, &msg));
  ok(ociAdminCreateQueue(path, "OTHER.ORDERS", "OTHER.RAW_QT", &msg));
  ok(ociAdminCreateQueue(path, "OTHER.SHARED", "OTHER.RAW_QT", &msg));
  std::free(path);
}

// One session: every handle, freed by its free call at the end.
struct Session {
  // Null means not allocated yet, which the destructor relies on when open() stopped halfway. The
  // object owns its handles, so sessions are passed by reference and not copied.
  OCIEnv* env = nullptr;
  OCIError* err = nullptr;
  OCIServer* srv = nullptr;
  OCISvcCtx* svc = nullptr;
  OCISession* usr = nullptr;
  // The descriptor of SYS.RAW, looked up as the last step of open(); enqueueRaw and Dequeuer pass
  // it as the payload type.
  OCIType* raw = nullptr;

  // OCI_SUCCESS, or the failing status (the ORA number in ora()).
  sword open(const char* connect = "demo", const char* user = "APP", const char* password = "SECRET") {
    // No error handle exists at this point, so ora() has nothing to read after this failure.
    if (OCIEnvInit(&env, OCI_DEFAULT, 0, nullptr) != OCI_SUCCESS) return OCI_ERROR;
    OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr);
    OCIHandleAlloc(env, reinterpret_cast<void**>(&srv), OCI_HTYPE_SERVER, 0, nullptr);
    OCIHandleAlloc(env, reinterpret_cast<void**>(&svc), OCI_HTYPE_SVCCTX, 0, nullptr);
    OCIHandleAlloc(env, reinterpret_cast<void**>(&usr), OCI_HTYPE_SESSION, 0, nullptr);
    sword st = OCIServerAttach(srv, err, reinterpret_cast<const OraText*>(connect),
                               static_cast<sb4>(std::strlen(connect)), OCI_DEFAULT);
    // The handles stay allocated on this and the later early return: err must remain readable for
    // ora(), and the destructor frees them all.
    if (st != OCI_SUCCESS) return st;
    // The service context needs its server before OCISessionBegin, which opens the session over
    // it.
    OCIAttrSet(svc, OCI_HTYPE_SVCCTX, srv, 0, OCI_ATTR_SERVER, err);
    OCIAttrSet(usr, OCI_HTYPE_SESSION, const_cast<char*>(user), static_cast<ub4>(std::strlen(user)),
               OCI_ATTR_USERNAME, err);
    OCIAttrSet(usr, OCI_HTYPE_SESSION, const_cast<char*>(password), static_cast<ub4>(std::strlen(password)),
               OCI_ATTR_PASSWORD, err);
    st = OCISessionBegin(svc, err, usr, OCI_CRED_RDBMS, OCI_DEFAULT);
    if (st != OCI_SUCCESS) return st;
    // Ties the logged-in user to the service context; the calls made through svc after this,
    // starting with the type look-up, run as that user.
    OCIAttrSet(svc, OCI_HTYPE_SVCCTX, usr, 0, OCI_ATTR_SESSION, err);
    return typeByName("SYS", "RAW", &raw);
  }

  sword typeByName(const char* schema, const char* name, OCIType** type) {
    // Works only once open() has put the server and the session into svc. The descriptor is
    // requested for the duration of the session, so callers do not free it.
    return OCITypeByName(env, err, svc, reinterpret_cast<const OraText*>(schema),
                         static_cast<ub4>(std::strlen(schema)), reinterpret_cast<const OraText*>(name),
                         static_cast<ub4>(std::strlen(name)), nullptr, 0, OCI_DURATION_SESSION, OCI_TYPEGET_ALL,
                         type);
  }

  ~Session() {
    // Both handles exist even when the attach or the log-in failed, so these calls may run on a
    // session that never began; their results are ignored. The session ends before the connection
    // under it is dropped.
    if (usr && srv) {
      OCISessionEnd(svc, err, usr, OCI_DEFAULT);
      OCIServerDetach(srv, err, OCI_DEFAULT);
    }
    if (usr) OCIHandleFree(usr, OCI_HTYPE_SESSION);
    if (svc) OCIHandleFree(svc, OCI_HTYPE_SVCCTX);
    if (srv) OCIHandleFree(srv, OCI_HTYPE_SERVER);
    // Freed after the end and detach calls, which still report into it. The environment goes last
    // because the other handles were allocated from it.
    if (err) OCIHandleFree(err, OCI_HTYPE_ERROR);
    if (env) OCIHandleFree(env, OCI_HTYPE_ENV);
  }

  int ora() const {
    sb4 code = 0;
    // Asks for the first error record and its number only, without a text buffer. The result stays
    // 0 if no number is delivered.
    OCIErrorGet(err, 1, nullptr, &code, nullptr, 0, OCI_HTYPE_ERROR);
    return code;
  }
  // The status is passed on unchanged, so a caller can tell OCI_SUCCESS_WITH_INFO from plain
  // success.
  sword commit() { return OCITransCommit(svc, err, OCI_DEFAULT); }
  sword rollback() { return OCITransRollback(svc, err, OCI_DEFAULT); }
};

// Message properties of an enqueue.
struct Props {
  // By default a message is available at once and never expires (-1). In Oracle's queues a smaller
  // priority number is served first.
  sb4 priority = 1, delay = 0, expiration = -1;
  // An empty correlation or recipient list leaves the attribute unset instead of setting it to
  // nothing.
  std::string correlation;
  std::vector<std::string> recipients;
};

// Enqueues a RAW message; *id (may be null) receives its 16-byte id.
inline sword enqueueRaw(Session& s, const char* queue, const std::string& data, const Props& p = Props(),
                        ub4 visibility = OCI_ENQ_ON_COMMIT, std::string* id = nullptr) {
  OCIAQEnqOptions* eo = nullptr;
  OCIAQMsgProperties* mp = nullptr;
  OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&eo), OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr);
  OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&mp), OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr);
  OCIAttrSet(eo, OCI_DTYPE_AQENQ_OPTIONS, &visibility, 4, OCI_ATTR_VISIBILITY, s.err);
  // Copied to locals because OCIAttrSet takes a pointer to non-const data and p is const.
  sb4 pr = p.priority, de = p.delay, ex = p.expiration;
  OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &pr, 4, OCI_ATTR_PRIORITY, s.err);
  OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &de, 4, OCI_ATTR_DELAY, s.err);
  OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &ex, 4, OCI_ATTR_EXPIRATION, s.err);
  if (!p.correlation.empty())
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, const_cast<char*>(p.correlation.data()),
               static_cast<ub4>(p.correlation.size()), OCI_ATTR_CORRELATION, s.err);
  // The recipient list is an array of descriptor pointers, so both the array and the agents are
  // kept until the enqueue is done.
  std::vector<OCIAQAgent*> agents;
  for (const std::string& r : p.recipients) {
    OCIAQAgent* a = nullptr;
    OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&a), OCI_DTYPE_AQAGENT, 0, nullptr);
    OCIAttrSet(a, OCI_DTYPE_AQAGENT, const_cast<char*>(r.data()), static_cast<ub4>(r.size()), OCI_ATTR_AGENT_NAME,
               s.err);
    agents.push_back(a);
  }
  // The size given for this attribute is the number of agents, not a byte count.
  if (!agents.empty())
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, agents.data(), static_cast<ub4>(agents.size()),
               OCI_ATTR_RECIPIENT_LIST, s.err);
  OCIRaw* payload = nullptr;
  // The explicit length lets data contain zero bytes. payload starts as null, so the call
  // allocates the raw, which is freed below.
  OCIRawAssignBytes(s.env, s.err, reinterpret_cast<const ub1*>(data.data()), static_cast<ub4>(data.size()),
                    &payload);
  // An indicator of 0 says that the payload is not NULL. OCIAQEnq wants a pointer to the indicator
  // pointer, hence indp.
  sb2 ind = 0;
  sb2* indp = &ind;
  OCIRaw* msgid = nullptr;
  sword st = OCIAQEnq(s.svc, s.err, reinterpret_cast<OraText*>(const_cast<char*>(queue)), eo, mp, s.raw,
                      reinterpret_cast<void**>(&payload), reinterpret_cast<void**>(&indp), &msgid, 0);
  // Copied before msgid is freed. Any other status, OCI_SUCCESS_WITH_INFO included, leaves *id as
  // it was.
  if (st == OCI_SUCCESS && id)
    id->assign(reinterpret_cast<const char*>(OCIRawPtr(s.env, msgid)), OCIRawSize(s.env, msgid));
  if (msgid) OCIObjectFree(s.env, s.err, msgid, OCI_OBJECTFREE_FORCE);
  OCIObjectFree(s.env, s.err, payload, OCI_OBJECTFREE_FORCE);
  for (OCIAQAgent* a : agents) OCIDescriptorFree(a, OCI_DTYPE_AQAGENT);
  OCIDescriptorFree(mp, OCI_DTYPE_AQMSG_PROPERTIES);
  OCIDescriptorFree(eo, OCI_DTYPE_AQENQ_OPTIONS);
  return st;
}

// A dequeue of RAW messages with its options kept between calls.
struct Dequeuer {
  // Held by reference and used by the destructor, so the session must outlive the dequeuer;
  // declaring the session first ensures that for locals.
  Session& s;
  OCIAQDeqOptions* opts = nullptr;
  OCIAQMsgProperties* props = nullptr;
  // Both raws are handed back to each dequeue for reuse and are freed only by the destructor.
  OCIRaw* payload = nullptr;
  OCIRaw* msgid = nullptr;
  sb2 ind = -1;
  // Filled by a successful dequeue and empty after any other.
  std::string data, id;
  int ora = 0;  // of the last dequeue

  Dequeuer(Session& session, ub4 mode, ub4 visibility = OCI_DEQ_ON_COMMIT, const char* consumer = nullptr,
           const char* correlation = nullptr)
      : s(session) {
    OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&opts), OCI_DTYPE_AQDEQ_OPTIONS, 0, nullptr);
    OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&props), OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr);
    // Zero wait makes a dequeue from an empty queue return at once; OCI's default would block
    // until a message arrives.
    sb4 wait = 0;
    OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, &mode, 4, OCI_ATTR_DEQ_MODE, s.err);
    OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, &visibility, 4, OCI_ATTR_VISIBILITY, s.err);
    OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, &wait, 4, OCI_ATTR_WAIT, s.err);
    if (consumer)
      OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, const_cast<char*>(consumer), static_cast<ub4>(std::strlen(consumer)),
                 OCI_ATTR_CONSUMER_NAME, s.err);
    if (correlation)
      OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, const_cast<char*>(correlation),
                 static_cast<ub4>(std::strlen(correlation)), OCI_ATTR_CORRELATION, s.err);
  }
  ~Dequeuer() {
    if (payload) OCIObjectFree(s.env, s.err, payload, OCI_OBJECTFREE_FORCE);
    if (msgid) OCIObjectFree(s.env, s.err, msgid, OCI_OBJECTFREE_FORCE);
    OCIDescriptorFree(props, OCI_DTYPE_AQMSG_PROPERTIES);
    OCIDescriptorFree(opts, OCI_DTYPE_AQDEQ_OPTIONS);
  }
  // One dequeue with that navigation; data and id hold the message.
  sword next(const char* queue, ub4 navigation = OCI_DEQ_NEXT_MSG, const std::string& byId = std::string()) {
    // Set on each call because opts keeps the navigation of the call before.
    OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, &navigation, 4, OCI_ATTR_NAVIGATION, s.err);
    OCIRaw* want = nullptr;
    if (!byId.empty()) {
      OCIRawAssignBytes(s.env, s.err, reinterpret_cast<const ub1*>(byId.data()), static_cast<ub4>(byId.size()),
                        &want);
      OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, &want, OCIRawSize(s.env, want), OCI_ATTR_DEQ_MSGID, s.err);
    }
    sb2* indp = &ind;
    sword st = OCIAQDeq(s.svc, s.err, reinterpret_cast<OraText*>(const_cast<char*>(queue)), opts, props, s.raw,
                        reinterpret_cast<void**>(&payload), reinterpret_cast<void**>(&indp), &msgid, 0);
    // Read before the clean-up below, whose calls share the error handle and could replace the
    // number.
    ora = st == OCI_ERROR ? s.ora() : 0;
    if (want) {
      // opts outlives this call, so the id is taken out again before its raw is freed; otherwise
      // the next dequeue would still ask for this message.
      OCIAttrSet(opts, OCI_DTYPE_AQDEQ_OPTIONS, nullptr, 0, OCI_ATTR_DEQ_MSGID, s.err);
      OCIObjectFree(s.env, s.err, want, OCI_OBJECTFREE_FORCE);
    }
    data.clear();
    id.clear();
    if (st == OCI_SUCCESS) {
      if (payload) data.assign(reinterpret_cast<const char*>(OCIRawPtr(s.env, payload)), OCIRawSize(s.env, payload));
      id.assign(reinterpret_cast<const char*>(OCIRawPtr(s.env, msgid)), OCIRawSize(s.env, msgid));
    }
    return st;
  }
  // Every message left, in order, with navigation first then next.
  std::vector<std::string> all(const char* queue) {
    std::vector<std::string> out;
    // Starting at the first message and then stepping on matters when browsing: messages stay in
    // the queue, and asking for the first again would repeat it. Any status but success ends the
    // loop, with ora telling an error from an empty queue. The result is capped at 100 messages.
    for (ub4 nav = OCI_DEQ_FIRST_MSG; next(queue, nav) == OCI_SUCCESS && out.size() < 100; nav = OCI_DEQ_NEXT_MSG)
      out.push_back(data);
    return out;
  }
};

}  // namespace ocitest

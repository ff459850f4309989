// Notification subscriptions of the Oracle client stand-in.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ocifixture.h"

using namespace ocitest;

namespace {

// Filled by the notification thread and read by the test's thread, so the lists are used under mu
// once both may run. The three lists grow together: index i in each belongs to the same
// notification.
struct Seen {
  std::mutex mu;
  std::vector<std::string> ids, correlations, queues;
  pthread_t thread{};
};

// Runs on the notification thread. It gets the fixture's Seen through the context pointer and
// copies what it needs out of the descriptor before it returns.
sb4 onNotify(void* context, OCISubscription*, void*, ub4*, void* descriptor, ub4) {
  auto* seen = static_cast<Seen*>(context);
  OCIError* err = nullptr;
  // The descriptor's attributes, read with an error handle of the callback's own.
  OCIEnv* env = nullptr;
  OCIEnvInit(&env, OCI_DEFAULT, 0, nullptr);
  OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr);
  OCIRaw* id = nullptr;
  OCIAQMsgProperties* props = nullptr;
  const OraText* corr = nullptr;
  const OraText* queue = nullptr;
  ub4 corrLen = 0, queueLen = 0;
  // The order matters for the last of these reads: the correlation is an attribute of the message
  // properties, so props must be fetched from the descriptor first. Both texts come with a length,
  // which is used instead of relying on a terminator.
  OCIAttrGet(descriptor, OCI_DTYPE_AQNFY_DESCRIPTOR, &id, nullptr, OCI_ATTR_NFY_MSGID, err);
  OCIAttrGet(descriptor, OCI_DTYPE_AQNFY_DESCRIPTOR, &props, nullptr, OCI_ATTR_MSG_PROP, err);
  OCIAttrGet(descriptor, OCI_DTYPE_AQNFY_DESCRIPTOR, &queue, &queueLen, OCI_ATTR_QUEUE_NAME, err);
  OCIAttrGet(props, OCI_DTYPE_AQMSG_PROPERTIES, &corr, &corrLen, OCI_ATTR_CORRELATION, err);
  {
    // The lock covers just the appends, not the attribute calls before them. A message without
    // correlation leaves corr null, and the empty string with length 0 is stored to keep the lists
    // in step.
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->ids.emplace_back(reinterpret_cast<const char*>(OCIRawPtr(env, id)), OCIRawSize(env, id));
    seen->correlations.emplace_back(corr ? reinterpret_cast<const char*>(corr) : "", corrLen);
    seen->queues.emplace_back(reinterpret_cast<const char*>(queue), queueLen);
    seen->thread = pthread_self();
  }
  // The error handle was allocated from the environment, so it is freed before it.
  OCIHandleFree(err, OCI_HTYPE_ERROR);
  OCIHandleFree(env, OCI_HTYPE_ENV);
  return OCI_CONTINUE;
}

// Prepares one subscription handle with everything except its name, which each test sets through
// registerAs. Notifications arrive in seen, and tests wait for them with waitFor because they come
// from another thread.
class OciNotify : public vesptest::VespTest {
protected:
  void SetUp() override {
    ociTestReset();
    makeDemoDatabase();
    ASSERT_EQ(s.open(), OCI_SUCCESS) << s.ora();
    OCIHandleAlloc(s.env, reinterpret_cast<void**>(&sub), OCI_HTYPE_SUBSCRIPTION, 0, nullptr);
    ub4 ns = OCI_SUBSCR_NAMESPACE_AQ, zero = 0;
    OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, reinterpret_cast<void*>(&onNotify), 0, OCI_ATTR_SUBSCR_CALLBACK, s.err);
    // The library hands this address back to each callback, so seen must live as long as callbacks
    // can come.
    OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, &seen, 0, OCI_ATTR_SUBSCR_CTX, s.err);
    OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, &ns, 0, OCI_ATTR_SUBSCR_NAMESPACE, s.err);
    OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, &zero, 0, OCI_ATTR_SUBSCR_RECPTPROTO, s.err);
    OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, &zero, 0, OCI_ATTR_SUBSCR_RECPTPRES, s.err);
  }
  void TearDown() override { OCIHandleFree(sub, OCI_HTYPE_SUBSCRIPTION); }

  // Overwrites the name on the same handle each time, so a test can try several bad names and then
  // a good one. The name has the form queue or queue:consumer, with an optional schema in front.
  sword registerAs(const std::string& name) {
    OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, const_cast<char*>(name.data()), static_cast<ub4>(name.size()),
               OCI_ATTR_SUBSCR_NAME, s.err);
    return OCISubscriptionRegister(s.svc, &sub, 1, s.err, OCI_DEFAULT);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(seen.mu);
    return seen.ids.size();
  }
  // Waits (at most 10 s) until n notifications came.
  bool waitFor(size_t n) {
    for (int i = 0; i < 1000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count() >= n;
  }
  // Another process enqueues and commits: a program of its own, since the
  // notification thread runs while it is started.
  void enqueueElsewhere(const char* queue, const char* data, const char* correlation) {
    const std::string file = env.tmpPath("enqueue.txt");
    // The helper program's line is correlation, tab, data, or just the data when the correlation
    // is empty: "C-1" and "theirs" become "C-1\ttheirs".
    const std::string line = *correlation ? std::string(correlation) + "\t" + data : std::string(data);
    ASSERT_TRUE(vesptest::writeFile(file, line + "\n"));
    vesptest::ChildResult r = vesptest::waitChild(vesptest::startProgram({VESP_OCIENQ_PROGRAM, queue, file}));
    ASSERT_TRUE(r.exited && r.code == 0) << r.code;
  }

  Session s;
  OCISubscription* sub = nullptr;
  Seen seen;
};

}  // namespace

TEST_F(OciNotify, CommitInAnotherProcessCallsBackUntilUnregistered) {
  ASSERT_EQ(registerAs("APP.ORDERS"), OCI_SUCCESS) << s.ora();
  // Uncommitted work notifies nobody; a commit does.
  ASSERT_EQ(enqueueRaw(s, "ORDERS", "mine"), OCI_SUCCESS);
  // The message "mine" is still uncommitted here, so the first notification has to be the one for
  // "theirs", as its correlation C-1 confirms.
  enqueueElsewhere("ORDERS", "theirs", "C-1");
  ASSERT_TRUE(waitFor(1));
  {
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.correlations[0], "C-1");
    EXPECT_EQ(seen.queues[0], "APP.ORDERS");
    EXPECT_EQ(seen.ids[0].size(), 16u);
    EXPECT_FALSE(pthread_equal(seen.thread, pthread_self()));
  }
  Session other;  // sees only committed messages
  ASSERT_EQ(other.open(), OCI_SUCCESS);
  Dequeuer b(other, OCI_DEQ_BROWSE);
  ASSERT_EQ(b.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);
  EXPECT_EQ(b.data, "theirs");
  // The id in the notification is the id a dequeue reports, so a receiver can use it to fetch just
  // that message.
  EXPECT_EQ(b.id, seen.ids[0]);
  // Committing now publishes "mine", which shows that a commit in the subscriber's own process
  // notifies as well.
  ASSERT_EQ(s.commit(), OCI_SUCCESS);
  ASSERT_TRUE(waitFor(2));

  ASSERT_EQ(OCISubscriptionUnRegister(s.svc, sub, s.err, OCI_DEFAULT), OCI_SUCCESS);
  // The count is taken after unregistering, so it is the baseline that must not change when the
  // next message is committed.
  size_t before = count();
  enqueueElsewhere("ORDERS", "unheard", "");
  // Several rounds of the notification thread pass; none may call back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), before);
}

TEST_F(OciNotify, MultiConsumerQueueNeedsAConsumerName) {
  // The rows are a multi-consumer queue without a consumer, an unknown consumer, a consumer on a
  // single-consumer queue, and an unknown queue. Each has its own error number.
  struct Case {
    const char* name;
    int ora;
  } cases[] = {{"APP.MULTI", 25231}, {"MULTI:NOBODY", 24035}, {"ORDERS:A", 24039}, {"NOWHERE", 24010}};
  for (const Case& c : cases) {
    EXPECT_EQ(registerAs(c.name), OCI_ERROR) << c.name;
    EXPECT_EQ(s.ora(), c.ora) << c.name;
  }
  ASSERT_EQ(registerAs("APP.MULTI:A"), OCI_SUCCESS) << s.ora();
  Props toB;
  // A message with a recipient list goes to the listed consumers alone, so A must not hear of
  // "for-b". The next message has no list and therefore reaches A.
  toB.recipients = {"B"};
  ASSERT_EQ(enqueueRaw(s, "MULTI", "for-b", toB, OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  ASSERT_EQ(enqueueRaw(s, "MULTI", "for-all", Props(), OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  ASSERT_TRUE(waitFor(1));
  // One notification has already come. The extra pause gives a wrong second one time to arrive
  // before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(), 1u);  // only the message that A receives
}

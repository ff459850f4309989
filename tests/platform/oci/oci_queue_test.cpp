// Queues of the Oracle client stand-in: visibility, transactions, navigation,
// order, correlation, expiration, consumers, and sessions of two processes.
#include <unistd.h>

#include <map>

#include "ocifixture.h"

using namespace ocitest;

namespace {

// Gives each test an empty demo database and one open session. Tests that need a second view of
// the queues open another session themselves, in this process or in a child.
class OciQueue : public vesptest::VespTest {
protected:
  void SetUp() override {
    ociTestReset();
    makeDemoDatabase();
    ASSERT_EQ(s.open(), OCI_SUCCESS) << s.ora();
  }
  Session s;
};

// A byte over a pipe, to step two processes in turn.
void signalPipe(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }
// Blocks until a byte comes. It returns false at end of file or on an error, where read gives 0 or
// -1.
bool awaitPipe(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

}  // namespace

TEST_F(OciQueue, LoginChecksUserAndPasswordWithoutKeepingThePassword) {
  struct Case {
    const char *connect, *user, *password;
    int ora;
  } cases[] = {
      {"demo", "APP", "SECRET", 0},
      {"DEMO", "app", "secret", 0},  // connect strings and passwords compare without regard to case
      {"demo", "APP", "wrong", 1017},
      {"demo", "NOBODY", "secret", 1017},
      {"missing", "APP", "SECRET", 12154},
      {"../demo", "APP", "SECRET", 12154},
  };
  // Each row uses a new session, so no login can profit from an earlier one. An unknown user and a
  // wrong password give the same number, 1017, while a connect string that names no database, a
  // path included, gives 12154.
  for (const Case& c : cases) {
    Session t;
    sword st = t.open(c.connect, c.user, c.password);
    EXPECT_EQ(c.ora == 0 ? OCI_SUCCESS : OCI_ERROR, st) << c.connect << " " << c.user << " " << c.password;
    if (c.ora) {
      EXPECT_EQ(c.ora, t.ora()) << c.connect << " " << c.user;
    }
  }
  char* path = ociDatabasePath("demo");
  // The write-ahead log is searched along with the database file, because recent writes may still
  // be only there. Both spellings are looked for, since passwords compare without regard to case
  // and might be stored folded.
  std::string bytes = vesptest::readFile(path) + vesptest::readFile(std::string(path) + "-wal");
  std::free(path);
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  EXPECT_EQ(bytes.find("SECRET"), std::string::npos);
}

TEST_F(OciQueue, OnCommitEnqueueIsSeenByAnotherProcessOnlyAfterCommit) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  // The child opens a session of its own and stops at two points: after the enqueue and after the
  // commit it sends a byte, and between them it waits for one. Its exit codes 1 to 4 tell which
  // step failed.
  pid_t pid = vesptest::startChild([&] {
    Session c;
    if (c.open() != OCI_SUCCESS) return 1;
    if (enqueueRaw(c, "ORDERS", "hello") != OCI_SUCCESS) return 2;
    signalPipe(toParent[1]);
    if (!awaitPipe(toChild[0])) return 3;
    if (c.commit() != OCI_SUCCESS) return 4;
    signalPipe(toParent[1]);
    return 0;
  });
  Dequeuer d(s, OCI_DEQ_REMOVE);
  ASSERT_TRUE(awaitPipe(toParent[0]));
  // The child's byte proves that the message has been enqueued by now, so the empty result comes
  // from the missing commit and not from timing.
  EXPECT_EQ(d.next("APP.ORDERS", OCI_DEQ_FIRST_MSG), OCI_ERROR);
  EXPECT_EQ(s.ora(), 25228);
  signalPipe(toChild[1]);
  ASSERT_TRUE(awaitPipe(toParent[0]));
  ASSERT_EQ(d.next("APP.ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS) << s.ora();
  EXPECT_EQ(d.data, "hello");
  EXPECT_EQ(d.id.size(), 16u);
  ASSERT_EQ(s.commit(), OCI_SUCCESS);
  // The removal was committed, so the message is gone for good and the queue is empty again.
  EXPECT_EQ(d.next("APP.ORDERS", OCI_DEQ_FIRST_MSG), OCI_ERROR);
  EXPECT_EQ(s.ora(), 25228);
  vesptest::ChildResult r = vesptest::waitChild(pid);
  EXPECT_TRUE(r.exited && r.code == 0) << r.code;
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST_F(OciQueue, ImmediateVisibilityNeedsNoCommitAndRollbackUndoesOnCommitWork) {
  Session other;
  ASSERT_EQ(other.open(), OCI_SUCCESS);
  ASSERT_EQ(enqueueRaw(s, "ORDERS", "now", Props(), OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  ASSERT_EQ(enqueueRaw(s, "ORDERS", "later"), OCI_SUCCESS);
  // Browsing takes nothing, so this one object can look at the queue again after each step. It
  // belongs to the other session and therefore sees only what s has made visible to others.
  Dequeuer browse(other, OCI_DEQ_BROWSE);
  EXPECT_EQ(browse.all("APP.ORDERS"), std::vector<std::string>{"now"});
  // Drops "later", which was enqueued on commit. "now" was enqueued with immediate visibility and
  // is outside the transaction, so it stays.
  ASSERT_EQ(s.rollback(), OCI_SUCCESS);
  EXPECT_EQ(browse.all("APP.ORDERS"), std::vector<std::string>{"now"});

  // A removing dequeue: hidden from others until commit, back after rollback.
  Dequeuer take(s, OCI_DEQ_REMOVE);
  ASSERT_EQ(take.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);
  Dequeuer otherTake(other, OCI_DEQ_REMOVE);
  // A message taken by an open transaction is passed over without waiting, and the queue looks
  // empty to the other session.
  EXPECT_EQ(otherTake.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_ERROR);
  EXPECT_EQ(other.ora(), 25228);
  ASSERT_EQ(s.rollback(), OCI_SUCCESS);
  ASSERT_EQ(otherTake.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);
  EXPECT_EQ(otherTake.data, "now");
  ASSERT_EQ(other.commit(), OCI_SUCCESS);
  EXPECT_TRUE(browse.all("APP.ORDERS").empty());

  // An immediate removing dequeue is gone at once, whatever follows.
  ASSERT_EQ(enqueueRaw(s, "ORDERS", "gone", Props(), OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  Dequeuer now(s, OCI_DEQ_REMOVE, OCI_DEQ_IMMEDIATE);
  ASSERT_EQ(now.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);
  // There is nothing to undo here, because the immediate dequeue did not join the transaction.
  ASSERT_EQ(s.rollback(), OCI_SUCCESS);
  EXPECT_TRUE(browse.all("APP.ORDERS").empty());
}

TEST_F(OciQueue, BrowseNavigationAndMisuse) {
  for (const char* m : {"one", "two"}) ASSERT_EQ(enqueueRaw(s, "ORDERS", m, Props(), OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  Dequeuer b(s, OCI_DEQ_BROWSE);
  ASSERT_EQ(b.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);
  EXPECT_EQ(b.data, "one");
  std::string first = b.id;
  ASSERT_EQ(b.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);  // browsing takes nothing
  EXPECT_EQ(b.id, first);
  // NEXT_MSG continues from the position of the last FIRST_MSG, so it gives "two", whereas
  // FIRST_MSG always starts again at "one".
  ASSERT_EQ(b.next("ORDERS", OCI_DEQ_NEXT_MSG), OCI_SUCCESS);
  EXPECT_EQ(b.data, "two");
  // Running off the end first reports 25228, no more messages, and that also ends the fetch. A
  // further NEXT_MSG then has no fetch to continue and gets 25237, until FIRST_MSG starts a new
  // one.
  EXPECT_EQ(b.next("ORDERS", OCI_DEQ_NEXT_MSG), OCI_ERROR);
  EXPECT_EQ(s.ora(), 25228);
  EXPECT_EQ(b.next("ORDERS", OCI_DEQ_NEXT_MSG), OCI_ERROR);  // next after the end of the fetch
  EXPECT_EQ(s.ora(), 25237);
  ASSERT_EQ(b.next("ORDERS", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);
  EXPECT_EQ(b.data, "one");

  // Empty queue: at once, with the text in the error handle.
  Dequeuer e(s, OCI_DEQ_REMOVE);
  EXPECT_EQ(e.next("APP.PRIO", OCI_DEQ_FIRST_MSG), OCI_ERROR);
  EXPECT_EQ(s.ora(), 25228);
  OraText text[512];
  sb4 code = 0;
  ASSERT_EQ(OCIErrorGet(s.err, 1, nullptr, &code, text, sizeof text, OCI_HTYPE_ERROR), OCI_SUCCESS);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the number.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text)).rfind("ORA-25228: ", 0), 0u) << text;
}

TEST_F(OciQueue, DequeueByMessageId) {
  std::vector<std::string> ids(3);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(enqueueRaw(s, "ORDERS", "m" + std::to_string(i), Props(), OCI_ENQ_IMMEDIATE, &ids[i]), OCI_SUCCESS);
  Dequeuer d(s, OCI_DEQ_REMOVE);
  // The id selects the message whatever its place: m1 is taken although m0 is ahead of it and
  // FIRST_MSG is given.
  ASSERT_EQ(d.next("ORDERS", OCI_DEQ_FIRST_MSG, ids[1]), OCI_SUCCESS);
  EXPECT_EQ(d.data, "m1");
  EXPECT_EQ(d.id, ids[1]);
  // Taken already in this transaction: not there again.
  EXPECT_EQ(d.next("ORDERS", OCI_DEQ_FIRST_MSG, ids[1]), OCI_ERROR);
  EXPECT_EQ(d.ora, 25228);
  ASSERT_EQ(s.commit(), OCI_SUCCESS);
  Dequeuer b(s, OCI_DEQ_BROWSE);
  EXPECT_EQ(b.all("ORDERS"), (std::vector<std::string>{"m0", "m2"}));
}

TEST_F(OciQueue, CorrelationPatterns) {
  // The correlation is also used as the data, so the lists found below show directly which
  // correlations matched.
  for (const char* c : {"ORD-1", "ORD-22", "INV-1", "ord-3"}) {
    Props p;
    p.correlation = c;
    ASSERT_EQ(enqueueRaw(s, "ORDERS", c, p, OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  }
  // In a pattern, % stands for any run of characters and _ for exactly one, so "ORD-_" finds ORD-1
  // but not ORD-22. Case counts here, unlike in queue names: "ORD%" misses ord-3. Matches come in
  // enqueue order.
  struct Case {
    const char* pattern;
    std::vector<std::string> found;
  } cases[] = {
      {"ORD%", {"ORD-1", "ORD-22"}},  {"%-1", {"ORD-1", "INV-1"}}, {"ORD-_", {"ORD-1"}},
      {"ord%", {"ord-3"}},            {"ORD-1", {"ORD-1"}},        {"X%", {}},
      {"%", {"ORD-1", "ORD-22", "INV-1", "ord-3"}},
  };
  for (const Case& c : cases) {
    Dequeuer b(s, OCI_DEQ_BROWSE, OCI_DEQ_ON_COMMIT, nullptr, c.pattern);
    EXPECT_EQ(b.all("ORDERS"), c.found) << c.pattern;
  }
}

TEST_F(OciQueue, PriorityAndDelayOrder) {
  // The same kind of message goes to two queues. PRIO gives out the lowest priority number first
  // and equal ones in enqueue order, while ORDERS ignores the priority. The message delayed by 60
  // seconds stays hidden until the clock has passed that time.
  struct Msg {
    const char* queue;
    const char* data;
    sb4 priority, delay;
  } msgs[] = {
      {"PRIO", "p5", 5, 0}, {"PRIO", "p1", 1, 0}, {"PRIO", "p3", 3, 0}, {"PRIO", "p1-late", 1, 60},
      {"ORDERS", "f5", 5, 0}, {"ORDERS", "f1", 1, 0},
  };
  for (const Msg& m : msgs) {
    Props p;
    p.priority = m.priority;
    p.delay = m.delay;
    ASSERT_EQ(enqueueRaw(s, m.queue, m.data, p, OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  }
  Dequeuer b(s, OCI_DEQ_BROWSE);
  EXPECT_EQ(b.all("PRIO"), (std::vector<std::string>{"p1", "p3", "p5"}));
  EXPECT_EQ(b.all("ORDERS"), (std::vector<std::string>{"f5", "f1"}));  // enqueue order alone
  // 61 seconds is just past the delay of 60. The late message then takes its place by priority 1,
  // behind p1, which was enqueued earlier, and ahead of p3.
  ociTestAdvanceClock(61);
  EXPECT_EQ(b.all("PRIO"), (std::vector<std::string>{"p1", "p1-late", "p3", "p5"}));
  sb4 delay = 0, priority = 0;
  // Two steps are needed to reach p1-late, whose properties are read next. The delay reads as the
  // 60 that was set, not as the time remaining.
  ASSERT_EQ(b.next("PRIO", OCI_DEQ_FIRST_MSG), OCI_SUCCESS);
  ASSERT_EQ(b.next("PRIO", OCI_DEQ_NEXT_MSG), OCI_SUCCESS);
  OCIAttrGet(b.props, OCI_DTYPE_AQMSG_PROPERTIES, &delay, nullptr, OCI_ATTR_DELAY, s.err);
  OCIAttrGet(b.props, OCI_DTYPE_AQMSG_PROPERTIES, &priority, nullptr, OCI_ATTR_PRIORITY, s.err);
  EXPECT_EQ(delay, 60);
  EXPECT_EQ(priority, 1);
}

TEST_F(OciQueue, ExpiredMessageMovesToTheExceptionQueue) {
  Props p;
  p.expiration = 10;
  p.correlation = "late";
  ASSERT_EQ(enqueueRaw(s, "ORDERS", "stale", p, OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  ASSERT_EQ(enqueueRaw(s, "ORDERS", "fresh", Props(), OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  Dequeuer b(s, OCI_DEQ_BROWSE);
  EXPECT_EQ(b.all("ORDERS"), (std::vector<std::string>{"stale", "fresh"}));
  // The message expires after 10 seconds, so 11 is enough. "fresh" has no expiration set and stays
  // where it was.
  ociTestAdvanceClock(11);
  EXPECT_EQ(b.all("ORDERS"), std::vector<std::string>{"fresh"});
  Dequeuer x(s, OCI_DEQ_REMOVE);
  // The exception queue belongs to the queue table, not to the queue: its name is built from
  // RAW_QT. The message arrives there with its data and correlation kept and its state changed to
  // expired.
  ASSERT_EQ(x.next("APP.AQ$_RAW_QT_E", OCI_DEQ_FIRST_MSG), OCI_SUCCESS) << s.ora();
  EXPECT_EQ(x.data, "stale");
  sb4 state = -1;
  OCIAttrGet(x.props, OCI_DTYPE_AQMSG_PROPERTIES, &state, nullptr, OCI_ATTR_MSG_STATE, s.err);
  EXPECT_EQ(state, OCI_MSG_EXPIRED);
  const OraText* corr = nullptr;
  ub4 len = 0;
  OCIAttrGet(x.props, OCI_DTYPE_AQMSG_PROPERTIES, &corr, &len, OCI_ATTR_CORRELATION, s.err);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(corr), len), "late");
}

TEST_F(OciQueue, ConsumersOfAMultiConsumerQueue) {
  // Without a recipient list the message goes to the queue's subscribers, so A and b each get it.
  // The second message names its recipient and is kept from A.
  ASSERT_EQ(enqueueRaw(s, "MULTI", "both", Props(), OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  Props onlyB;
  onlyB.recipients = {"b"};
  ASSERT_EQ(enqueueRaw(s, "MULTI", "for-b", onlyB, OCI_ENQ_IMMEDIATE), OCI_SUCCESS);
  Dequeuer a(s, OCI_DEQ_REMOVE, OCI_DEQ_IMMEDIATE, "A");
  Dequeuer b(s, OCI_DEQ_BROWSE, OCI_DEQ_ON_COMMIT, "b");
  EXPECT_EQ(a.all("MULTI"), std::vector<std::string>{"both"});
  EXPECT_EQ(b.all("MULTI"), (std::vector<std::string>{"both", "for-b"}));  // A's take leaves B's copy

  // Each call is wrapped in a function so that it runs inside the loop, right before s.ora() reads
  // the error it left in the shared handle.
  struct Case {
    const char* what;
    std::function<sword()> call;
    int ora;
  } errors[] = {
      {"no consumer", [&] { return Dequeuer(s, OCI_DEQ_BROWSE).next("MULTI", OCI_DEQ_FIRST_MSG); }, 25231},
      {"recipients on a single-consumer queue", [&] { return enqueueRaw(s, "ORDERS", "x", onlyB); }, 24039},
      {"unknown queue", [&] { return enqueueRaw(s, "NOWHERE", "x"); }, 24010},
      {"exception queue", [&] { return enqueueRaw(s, "AQ$_RAW_QT_E", "x"); }, 25207},
      {"RAW into an object queue", [&] { return enqueueRaw(s, "OBJQ", "x"); }, 25215},
  };
  for (const Case& c : errors) {
    EXPECT_EQ(c.call(), OCI_ERROR) << c.what;
    EXPECT_EQ(s.ora(), c.ora) << c.what;
  }
}

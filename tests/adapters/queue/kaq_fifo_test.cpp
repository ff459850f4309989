// The queue listener: the message-id queue's states, the listener over the
// client stand-in (polling, notifications, -CID, the second registration,
// Listen's results) and the end of listening inside the 30-second window.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../../platform/engine/enginetest.h"
#include "kaqqueue.h"

namespace {

// The listener's clock stands still until a test moves it.
std::atomic<int64_t> gNow{0};
int64_t testClock() { return gNow.load(); }

// Waits (bounded) until done() holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ClockTest {
protected:
  ClockTest() {
    saved_ = gKaqListenerClock;
    gKaqListenerClock = testClock;
  }
  ~ClockTest() { gKaqListenerClock = saved_; }
  int64_t (*saved_)();
};

using Id = std::array<unsigned char, 16>;
Id idOf(int n) {
  Id id{};
  id.fill(static_cast<unsigned char>(n));
  return id;
}

// ---- The message-id queue ----

// Steps: Pn polled id n; Tn notified id n, queued; tn notified id n,
// dropped; E polling ends (poll state 2); O the window is over (3); Dn the
// reader gets id n; D- it gets nothing; Rn the read state is n.
struct FifoCase {
  const char* name;
  const char* steps;
};

class KaqFifoStates : public ::testing::TestWithParam<FifoCase>, public ClockTest {};

TEST_P(KaqFifoStates, Steps) {
  CKaqFifo fifo;
  std::thread ender;
  std::string at;
  for (const char* p = GetParam().steps; *p; ++p) {
    if (*p == ' ')
      continue;
    const char op = *p;
    int n = -1;
    if (p[1] == '-') {
      ++p;
    } else if (p[1] >= '0' && p[1] <= '9') {
      n = *++p - '0';
    }
    at += op;
    SCOPED_TRACE(at);
    Id id = idOf(n), out{};
    switch (op) {
      case 'P': EXPECT_EQ(fifo.enqueueFromPolling(id.data()), 1); break;
      case 'T': EXPECT_EQ(fifo.enqueueFromTriggering(id.data()), 1); break;
      case 't': EXPECT_EQ(fifo.enqueueFromTriggering(id.data()), 0); break;
      case 'E':
        ender = std::thread([&fifo] { fifo.setEndPolling(); });
        ASSERT_TRUE(eventually([&] { return fifo.PollState() == CKaqFifo::POLL_ENDING; }));
        // Without a move of the clock the window does not end.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(fifo.PollState(), CKaqFifo::POLL_ENDING);
        break;
      case 'O':
        gNow += KAQ_FIFO_WINDOW_MS;
        ender.join();
        EXPECT_EQ(fifo.PollState(), CKaqFifo::POLL_OVER);
        break;
      case 'D':
        if (n < 0) {
          EXPECT_EQ(fifo.dequeue(out.data()), 0);
        } else {
          EXPECT_EQ(fifo.dequeue(out.data()), 1);
          EXPECT_EQ(out, id);
        }
        break;
      case 'R': EXPECT_EQ(fifo.ReadState(), n); break;
    }
  }
  if (ender.joinable()) {
    fifo.Stop();
    ender.join();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KaqFifoStates,
    ::testing::Values(
        FifoCase{"PolledFirstInBrowseOrder", "T3 P1 P2 R1 D1 R2 D2 D- R2 E D3 R3 D-"},
        FifoCase{"NothingWhilePollingAnEmptyQueue", "T1 D- R1 E D1 R3 D-"},
        FifoCase{"PresentAndNotifiedDuringThePollOnce", "P1 T1 T2 E D1 D2 D-"},
        FifoCase{"DuplicateInTheWindowDroppedAfterItQueued", "P1 E t1 T2 D1 D2 D- O T1 D1 D-"},
        FifoCase{"ReaderPassingTheEndAfterTheWindow", "P1 P2 D1 E O D2 D- R3 T2 D2 D-"},
        FifoCase{"ReaderWaitsForLaterPolledIds", "P1 D1 D- P2 D2 D- E D- R3"}),
    [](const ::testing::TestParamInfo<FifoCase>& info) { return std::string(info.param.name); });

TEST(KaqFifo, NullIdsAreRefused) {
  CKaqFifo fifo;
  for (auto call : {+[](CKaqFifo& f) { f.enqueueFromPolling(nullptr); },
                    +[](CKaqFifo& f) { f.enqueueFromTriggering(nullptr); },
                    +[](CKaqFifo& f) { f.dequeue(nullptr); }}) {
    try {
      call(fifo);
      ADD_FAILURE() << "no exception";
    } catch (const CEzrException& e) {
      EXPECT_EQ(e.GetRC(), KAQ_E_NULL);
    }
  }
  // The lock was given back on the way out.
  Id id = idOf(1);
  EXPECT_EQ(fifo.enqueueFromPolling(id.data()), 1);
}

// ---- The listener over the client stand-in ----

class KaqListener : public KaqQueueTest, public ClockTest {
protected:
  void SetUp() override {
    KaqQueueTest::SetUp();
    if (HasFatalFailure())
      return;
    getter_->Property(EZR_ADPROP_CALL_KIND) = 15;
    getter_->Property(EZR_ADPROP_MESSAGES).SetObject(&messages_);
  }
  void TearDown() override {
    // The listener stops before its connection goes; a triggered get after
    // it stops in the fixture's own tear-down.
    if (getCon_ && listening_)
      notify(*getter_, *getCon_, EZR_NOTIFY_LISTENSTOP);
    listening_ = false;
    KaqQueueTest::TearDown();
  }
  int listen(const std::string& options) {
    const int rc = open(*getter_, getCon_, kApp + options, EZR_NOTIFY_LISTENSTART, 1);
    listening_ = true;
    return rc;
  }
  int stopListening() {
    listening_ = false;
    return notify(*getter_, *getCon_, EZR_NOTIFY_LISTENSTOP);
  }
  // One Listen: 0 reported, 1 none.
  long listenOnce() {
    try {
      return getter_->Listen(*getCon_);
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
  }
  // Listen until count ids were reported (bounded); the ids in order.
  std::vector<Id> reported(size_t count) {
    std::vector<Id> ids;
    eventually([&] {
      while (listenOnce() == 0) {
      }
      return static_cast<size_t>(messages_.GetCount()) >= count;
    });
    const unsigned char* id = nullptr;
    const char* text = nullptr;
    long length = 0, textLength = 0;
    while (messages_.GetNext(&id, &length, &text, &textLength) == 0) {
      EXPECT_EQ(length, 16);
      Id copy{};
      std::memcpy(copy.data(), id, 16);
      ids.push_back(copy);
      texts_.push_back(text ? std::string(text, static_cast<size_t>(textLength)) : "<none>");
    }
    return ids;
  }
  // Puts and commits messages; their ids.
  std::vector<Id> putIds(const std::string& options, std::initializer_list<std::string> texts) {
    std::vector<Id> ids;
    EXPECT_EQ(openPut(options), 0) << debugTrace();
    for (const std::string& t : texts) {
      EXPECT_EQ(put(t), 0) << debugTrace();
      Id id{};
      std::memcpy(id.data(), OCIRawPtr(putCon_->m_pEnv, putter_->m_pMsgId), 16);
      ids.push_back(id);
    }
    EXPECT_EQ(commitPut(), 0);
    return ids;
  }
  bool pollState(int state) {
    return eventually([&] { return getter_->m_pFifo && getter_->m_pFifo->PollState() == state; });
  }

  CEzrMessageColl messages_;
  std::vector<std::string> texts_;
  bool listening_ = false;
};

TEST_F(KaqListener, EmptyQueueGivesNotifiedMessagesOnceThePollEnded) {
  ASSERT_EQ(listen("-Q ORDERS"), 0) << debugTrace();
  ASSERT_TRUE(pollState(CKaqFifo::POLL_ENDING)) << debugTrace();
  std::vector<Id> ids = putIds("-Q ORDERS", {"one", "two"});
  EXPECT_EQ(reported(2), ids) << debugTrace();
  EXPECT_EQ(listenOnce(), 1);
  // Nothing was browsed: no locks to free.
  EXPECT_EQ(count("Freeing locks created by OCIAQDeq"), 0u);
  EXPECT_NE(count("OCISubscriptionRegister(subscName=ORDERS): rc=0"), 0u);
}

TEST_F(KaqListener, PolledMessagesComeFirstAndAreReportedOnce) {
  std::vector<Id> present = putIds("-Q ORDERS", {"a", "b"});
  ASSERT_EQ(listen("-Q ORDERS"), 0) << debugTrace();
  ASSERT_TRUE(pollState(CKaqFifo::POLL_ENDING)) << debugTrace();
  std::vector<Id> later = putIds("-Q ORDERS", {"c"});
  std::vector<Id> all = present;
  all.insert(all.end(), later.begin(), later.end());
  EXPECT_EQ(reported(3), all) << debugTrace();
  EXPECT_EQ(listenOnce(), 1);
  // The browse's locks go after the window (here: cut short by the stop).
  EXPECT_EQ(count("pollingListenerThread: locks freed successfully."), 0u);
  ASSERT_EQ(stopListening(), 0);
  EXPECT_EQ(count("pollingListenerThread: locks freed successfully."), 1u) << debugTrace();
  // The reported ids read their messages by id on a triggered Get.
  CEzrMessageColl run;
  for (const Id& id : all)
    run.NewMsg(id.data(), 16, nullptr, 0, nullptr, nullptr);
  getter_->Property(EZR_ADPROP_MESSAGES).SetObject(&run);
  ASSERT_EQ(openGet("-Q ORDERS", 1), 0) << debugTrace();
  EXPECT_EQ(get(), "a");
  EXPECT_EQ(get(), "b");
  EXPECT_EQ(get(), "c");
  EXPECT_EQ(get(), std::nullopt);
}

TEST_F(KaqListener, BrowseErrorStillEndsPollingForNotifiedMessages) {
  putIds("-Q ORDERS", {"present"});
  ociTestFailNext("OCIAQDeq", 3113, OCI_ERROR);
  ASSERT_EQ(listen("-Q ORDERS"), 0) << debugTrace();
  ASSERT_TRUE(pollState(CKaqFifo::POLL_ENDING)) << debugTrace();
  EXPECT_NE(count("*ERR: "), 0u);
  std::vector<Id> later = putIds("-Q ORDERS", {"later"});
  EXPECT_EQ(reported(1), later) << debugTrace();
  EXPECT_EQ(stopListening(), 0);
  EXPECT_EQ(getter_->m_pDeqOptions, nullptr);
}

TEST_F(KaqListener, CorrelationPatternFiltersNotificationsAndGivesItsPart) {
  ASSERT_EQ(listen("-Q ORDERS -CID A*"), 0) << debugTrace();
  ASSERT_TRUE(pollState(CKaqFifo::POLL_ENDING));
  putIds("-Q ORDERS -CID XY", {"no"});
  std::vector<Id> yes = putIds("-Q ORDERS -CID AB", {"yes"});
  EXPECT_EQ(reported(1), yes);
  EXPECT_EQ(texts_, std::vector<std::string>{"B"});
  // The non-matching one, committed first, never arrives.
  EXPECT_EQ(listenOnce(), 1);
}

TEST_F(KaqListener, SecondRegistrationOnlyAfterARefusal) {
  struct Case {
    const char* options;
    int rc;
    int registrations;
    const char* line;
  } cases[] = {
      {"-Q ORDERS", 0, 1, "OCISubscriptionRegister(subscName=ORDERS): rc=0"},
      // -R empty: the second name ends in the colon.
      {"-Q MULTI", 24035, 2, "OCISubscriptionRegister#2(OCI_DEFAULT)"},
      {"-Q MULTI -R A", 0, 2, "OCISubscriptionRegister(subscName=MULTI:A): rc=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ociTestRecord(1);
    EXPECT_EQ(listen(c.options), c.rc) << debugTrace();
    const std::string calls = ociTestCalls();
    EXPECT_EQ(ociTestCallCount("OCISubscriptionRegister"), c.registrations) << calls;
    ociTestRecord(0);
    EXPECT_NE(count(c.line), 0u) << debugTrace();
    if (c.rc != 0) {
      EXPECT_NE(calls.find("name=MULTI:)"), std::string::npos) << calls;
    }
    EXPECT_EQ(stopListening(), 0);
  }
}

TEST_F(KaqListener, ListenWithoutMessagesSaysSoInEveryTraceMode) {
  for (const char* trace : {"", "-TE"}) {
    SCOPED_TRACE(trace);
    const std::string file = env.tmpPath("listen.log");
    const std::string options = std::string("-Q ORDERS ") + (*trace ? std::string(trace) + " " + file : "");
    ASSERT_EQ(listen(options), 0) << debugTrace();
    // Errors-only tracing opens its file at the first error: open it here.
    if (*trace) {
      ASSERT_EQ(getter_->m_pTrace->Open(file.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(listenOnce(), 1);
    const std::string text = *trace ? vesptest::readFile(file) : debugTrace();
    EXPECT_NE(text.find("Listen: No messages to dequeue from fifo."), std::string::npos) << text;
    EXPECT_EQ(text.find("Listening queue") == std::string::npos, *trace != '\0') << text;
    EXPECT_EQ(stopListening(), 0);
  }
  // Listen without a listener start fails with its properties set.
  EXPECT_EQ(listenOnce(), KAQ_E_NULL);
  EXPECT_EQ(getter_->Property(EZR_ADPROP_RC).GetInt(), KAQ_E_NULL);
}

TEST_F(KaqListener, NoPollingThreadFailsTheStartAndTheStopWaitsForNone) {
  ASSERT_EQ(EngineTestFailNext("ezrThreadCreate", UINT32_MAX, 1), 0);
  EXPECT_EQ(listen("-Q ORDERS"), KAQ_E_INTERNAL) << debugTrace();
  EXPECT_NE(count("*ERR: The polling thread cannot be started"), 0u) << debugTrace();
  // The stop that the failed start is owed ends the subscription at once.
  EXPECT_EQ(stopListening(), 0);
  EXPECT_EQ(getter_->m_pFifo, nullptr);
  EXPECT_EQ(getCon_->m_pSubscription, nullptr);
  putIds("-Q ORDERS", {"after"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count("tLC *ERR"), 0u);
}

TEST_F(KaqListener, StopInsideTheWindowEndsThePollingThreadAndFreesAll) {
  putIds("-Q ORDERS", {"a"});
  ASSERT_EQ(listen("-Q ORDERS"), 0) << debugTrace();
  ASSERT_TRUE(pollState(CKaqFifo::POLL_ENDING));
  // The clock stands still: only the stop can end the window.
  EXPECT_EQ(stopListening(), 0);
  EXPECT_EQ(getter_->m_pFifo, nullptr);
  EXPECT_EQ(getCon_->m_pSubscription, nullptr);
  EXPECT_EQ(getter_->m_pDeqOptions, nullptr);
  // A message committed now calls nobody back.
  putIds("-Q ORDERS", {"b"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count("tLC *ERR"), 0u);
  // Listening again starts afresh.
  ASSERT_EQ(listen("-Q ORDERS"), 0) << debugTrace();
  EXPECT_EQ(reported(2).size(), 2u);
}

TEST_F(KaqListener, StartWithoutStopEndsTheListenerBeforeAndBrowsesAfresh) {
  std::vector<Id> present = putIds("-Q ORDERS", {"a"});
  ASSERT_EQ(listen("-Q ORDERS"), 0) << debugTrace();
  // The first polling thread is inside its window and holds the browse.
  ASSERT_TRUE(pollState(CKaqFifo::POLL_ENDING));
  ASSERT_EQ(notify(*getter_, *getCon_, EZR_NOTIFY_LISTENSTART), 0) << debugTrace();
  EXPECT_EQ(reported(1), present) << debugTrace();
  EXPECT_EQ(count("OCI_INVALID_HANDLE"), 0u) << debugTrace();
}

}  // namespace

namespace {

TEST_F(KaqListener, MessageIdTextNeverPassesItsBuffer) {
  Id id{};
  for (int i = 0; i < 16; ++i)
    id[static_cast<size_t>(i)] = static_cast<unsigned char>(0xA0 + i);
  const struct {
    int size;
    const char* text;
  } cases[] = {{40, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"}, {33, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"},
               {32, "A0A1A2A3A4A5A6A7A8A9AAABACADAE"}, {5, "A0A1"}, {2, ""}, {1, ""}};
  for (const auto& c : cases) {
    char buffer[48];
    std::memset(buffer, '#', sizeof buffer);
    getter_->_formatMsgIDString(buffer, c.size, id.data());
    EXPECT_STREQ(buffer, c.text) << c.size;
    EXPECT_EQ(buffer[c.size], '#') << c.size;
  }
}

}  // namespace

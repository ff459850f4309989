// The resource manager serves a watch whose trigger card is a queue: it
// starts the queue adapter's listening and reports each message id that
// Listen gives as one arrival; a card the adapter refuses is no watch.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kaqqueue.h"
#include "platform/adpt.h"
#include "platform/rmclient.h"
#include "threadparam.h"
#include "../../../platform/rm/rmtest.h"

namespace {

struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> sources, matches;
  std::vector<uint16_t> cards;
};
Seen gSeen;

void onTrigger(TriggerComboList* list) {
  std::lock_guard<std::mutex> lk(gSeen.lock);
  for (uint32_t i = 0; i < list->dwCount; ++i) {
    const TriggerCombo& c = list->pCombos[i];
    gSeen.sources.push_back(c.pszSource);
    gSeen.matches.push_back(c.pszMatch ? std::string(c.pszMatch, c.dwMatchLen) : "<none>");
    gSeen.cards.push_back(c.wCard);
  }
  gSeen.changed.notify_all();
}

class KaqQueueTrigger : public KaqQueueTest {
protected:
  // The plug-in keeps idle sessions for the life of the process, and those
  // of earlier tests stand on their own databases. Connect strings name
  // databases without regard to case but sessions are shared only on the
  // same text: each test spells "demo" its own way (never all small).
  static std::string listenerLogin() {
    static int tests = 0;
    const int variant = ++tests % 15 + 1;
    std::string connect = "demo";
    for (int i = 0; i < 4; ++i)
      if (variant & (1 << i))
        connect[static_cast<size_t>(i)] = static_cast<char>(std::toupper(connect[static_cast<size_t>(i)]));
    return "-US app -PW secret -C " + connect + " ";
  }

  void SetUp() override {
    KaqQueueTest::SetUp();
    if (HasFatalFailure())
      return;
    hrm_ = RMInit("/cfg/vrn.ini", nullptr, 1, 0, 0);
    ASSERT_NE(hrm_, nullptr);
    TriggerCallbackTable table{};
    table.dwSize = sizeof table;
    table.lpfnTrigger = onTrigger;
    ASSERT_EQ(RMSetCallbacks(nullptr, &table), 0);
  }
  void TearDown() override {
    // Stops every listener before the maps go.
    RMDestroy(hrm_, getpid());
    for (EzrObject* m : maps_)
      ezrObjectDestroy(m);
    {
      std::lock_guard<std::mutex> lk(gSeen.lock);
      gSeen.sources.clear();
      gSeen.matches.clear();
      gSeen.cards.clear();
    }
    KaqQueueTest::TearDown();
  }

  // A watch whose second input card is a queue trigger; RMInitTriggers' rc.
  int watch(const std::string& options) {
    CARDINFO cards[2];
    std::memset(cards, 0, sizeof cards);
    cards[0].bFlags = cards[1].bFlags = CARD_FLAG_INPUT;
    cards[1].wAdapterType = ADPT_TYPE_ORACLE_AQ;
    cards[1].dwLauncher = 1;
    std::snprintf(cards[1].szCommand, sizeof cards[1].szCommand, "%s%s", login_.c_str(), options.c_str());
    EzrObject* map = nullptr;
    EXPECT_EQ(ezrMapCreateAllObjects(&map, env.tmpPath("w.vmc").c_str(), nullptr, cards, 2, nullptr, nullptr),
              EZR_OK);
    maps_.push_back(map);
    return RMInitTriggers(1, &map);
  }
  // Puts and commits one message; its id as text.
  std::string putOne(const std::string& options, const std::string& text) {
    EXPECT_EQ(openPut(options), 0) << debugTrace();
    EXPECT_EQ(put(text), 0);
    char id[33];
    putter_->_GetMsgID(*putCon_, id, 16, putter_->m_pMsgId);
    EXPECT_EQ(commitPut(), 0);
    return id;
  }
  std::vector<std::string> waitSources(size_t n) {
    std::unique_lock<std::mutex> lk(gSeen.lock);
    gSeen.changed.wait_for(lk, std::chrono::seconds(10), [&] { return gSeen.sources.size() >= n; });
    return gSeen.sources;
  }

  void* hrm_ = nullptr;
  std::vector<EzrObject*> maps_;
  const std::string login_ = listenerLogin();
};

TEST_F(KaqQueueTrigger, EachMessageIdListenGivesIsOneArrival) {
  const std::string present = putOne("-Q ORDERS", "present");
  ASSERT_EQ(watch("-Q ORDERS"), 0);
  EXPECT_EQ(waitSources(1), std::vector<std::string>{present});
  const std::string later = putOne("-Q ORDERS", "later");
  EXPECT_EQ(waitSources(2), (std::vector<std::string>{present, later}));
  // Once each, on the card's index among the inputs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lk(gSeen.lock);
    EXPECT_EQ(gSeen.sources.size(), 2u);
    EXPECT_EQ(gSeen.cards, (std::vector<uint16_t>{1, 1}));
    EXPECT_EQ(gSeen.matches, (std::vector<std::string>{"<none>", "<none>"}));
  }

  // A -CID pattern: the part of the correlation it matched travels as the
  // arrival's matched text; another correlation is no arrival.
  ASSERT_EQ(watch("-Q PRIO -CID ORD-*"), 0);
  putOne("-Q PRIO -CID OTHER", "no");
  const std::string id = putOne("-Q PRIO -CID ORD-17", "yes");
  EXPECT_EQ(waitSources(3), (std::vector<std::string>{present, later, id}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lk(gSeen.lock);
  EXPECT_EQ(gSeen.matches, (std::vector<std::string>{"<none>", "<none>", "17"}));
}

TEST_F(KaqQueueTrigger, HundredMessagesOfAnotherProcessAreHundredArrivalsEachReadingItsOwn) {
  constexpr int kCount = 100;
  std::string lines;
  for (int i = 0; i < kCount; ++i)
    lines += "m" + std::to_string(i) + "\n";
  const std::string messages = env.tmpPath("messages.txt");
  ASSERT_TRUE(vesptest::writeFile(messages, lines));
  // The other process commits while the listener runs: what it commits
  // before the listener is up arrives through the listener's first browse.
  const pid_t child = vesptest::startProgram({VESP_OCIENQ_PROGRAM, "ORDERS", messages});
  ASSERT_GT(child, 0);
  ASSERT_EQ(watch("-Q ORDERS"), 0);
  EXPECT_EQ(vesptest::waitChild(child, 60).code, 0);
  const std::vector<std::string> ids = waitSources(kCount);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));

  // A run triggered by each arrival reads exactly its own message by id.
  std::set<std::string> texts;
  for (const std::string& hex : ids) {
    unsigned char id[16];
    for (int i = 0; i < 16; ++i)
      id[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * static_cast<size_t>(i), 2), nullptr, 16));
    CEzrMessageColl run;
    run.NewMsg(id, 16, nullptr, 0, nullptr, nullptr);
    getter_->Property(EZR_ADPROP_CALL_KIND) = 15;
    getter_->Property(EZR_ADPROP_MESSAGES).SetObject(&run);
    ASSERT_EQ(openGet("-Q ORDERS", 1), 0) << debugTrace();
    std::optional<std::string> text = get();
    ASSERT_TRUE(text) << hex;
    texts.insert(*text);
    EXPECT_EQ(get(), std::nullopt);
    ASSERT_EQ(stopGet(), 0);
    getter_->Property(EZR_ADPROP_MESSAGES).SetObject(nullptr);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(texts.count("m0") + texts.count("m99"), 2u);
}

TEST_F(KaqQueueTrigger, ACardTheAdapterRefusesIsNoWatch) {
  // No such queue: the listener's start fails, nothing is registered.
  EXPECT_EQ(watch("-Q NOSUCH"), -1);
  EXPECT_EQ(RMTestIsPaused(maps_.back()), -1);
  EXPECT_EQ(watch("-XNONE"), -1);
}

}  // namespace

// Queue sources of the trigger side: a triggering input card whose adapter
// is a plug-in of the adapter framework (the queue adapter) is listened to.
// The card's adapter becomes a listener (call kind 15), is started with
// LISTENSTART, and a thread of the source calls its Listen: each message id
// Listen reports goes to the manager's thread as one arrival, its source the
// id as 32 hexadecimal digits, its matched text the part of the message's
// correlation the card's pattern matched (when the adapter gave one).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "manager.h"
#include "platform/adpt.h"
#include "platform/adptplug.h"
#include "platform/ezradpt.h"
#include "platform/ezrobj.h"

namespace {

// How long the thread waits after a Listen that found nothing, and after
// one that failed.
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr auto kFailureWait = std::chrono::seconds(1);
constexpr int kCallKindListener = 15;

std::string hexOf(const unsigned char* bytes, long length) {
  std::string text;
  char digits[3];
  for (long i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace

namespace rmi {

struct QueueSource {
  AdptSession* session = nullptr;
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  std::vector<QueueArrival> arrivals;
};

namespace {

// One Listen with a collection of its own: the ids it reported.
long listenOnce(QueueSource& q, std::vector<QueueArrival>& out) {
  CEzrAdapter* adapter = AdptSessionAdapter(q.session);
  CEzrMessageColl messages;
  long result = 1;
  long rc;
  try {
    adapter->Property(EZR_ADPROP_MESSAGES).SetObject(&messages);
    rc = AdptSessionListen(q.session, &result);
    adapter->Property(EZR_ADPROP_MESSAGES).SetObject(nullptr);
  } catch (...) {
    return -1;
  }
  if (rc != 0) return rc;
  const unsigned char* id = nullptr;
  const char* text = nullptr;
  long length = 0, textLength = 0;
  while (messages.GetNext(&id, &length, &text, &textLength) == 0) {
    QueueArrival a;
    a.id = hexOf(id, length);
    a.hasMatch = text != nullptr && textLength > 0;
    if (a.hasMatch) a.match.assign(text, static_cast<size_t>(textLength));
    out.push_back(std::move(a));
  }
  return 0;
}

void listenLoop(QueueSource* q) {
  std::unique_lock<std::mutex> lk(q->lock);
  while (!q->stop) {
    lk.unlock();
    std::vector<QueueArrival> got;
    long rc;
    try {
      rc = listenOnce(*q, got);
    } catch (const std::bad_alloc&) {
      rc = -10;
    }
    lk.lock();
    if (!got.empty()) {
      for (QueueArrival& a : got) q->arrivals.push_back(std::move(a));
      wakeManager();
      continue;  // more may be waiting
    }
    q->changed.wait_for(lk, rc == 0 ? kIdleWait : kFailureWait, [q] { return q->stop; });
  }
}

}  // namespace

QueueSource* startQueueSource(EzrObject* card, const CARDINFO& info, std::string& why) {
  long rc = 0;
  AdptPlugin* plugin = AdptPluginForType(info.wAdapterType, &rc);
  if (!plugin) {
    why = "the adapter library cannot be loaded (" + std::to_string(rc) + ")";
    return nullptr;
  }
  EzrObject* adapter = nullptr;
  if (ezrCardGetAdapterObject(card, &adapter) != EZR_OK || !adapter) {
    why = "the card has no adapter object";
    return nullptr;
  }
  // A listener: its connection takes Oracle's events, its start listens.
  ezrPropertySetInteger(adapter, EZR_ADPROP_CALL_KIND, 0, kCallKindListener);
  const char* command = nullptr;
  if (ezrPropertyGetText(adapter, EZR_PROP_COMMAND, 0, &command) != EZR_OK || !command || !*command)
    ezrPropertySetText(adapter, EZR_PROP_COMMAND, 0, info.szCommand);
  auto* q = new (std::nothrow) QueueSource;
  if (!q) {
    why = "out of memory";
    return nullptr;
  }
  q->session = AdptSessionOpen(plugin, card, &rc);
  if (!q->session) {
    why = "the adapter refused its properties (" + std::to_string(rc) + ")";
    delete q;
    return nullptr;
  }
  rc = AdptSessionStart(q->session, EZR_NOTIFY_LISTENSTART);
  if (rc != 0) {
    why = std::string(AdptSessionMessage(q->session)) + " (" + std::to_string(rc) + ")";
    AdptSessionClose(q->session);
    delete q;
    return nullptr;
  }
  try {
    q->thread = std::thread(listenLoop, q);
  } catch (const std::exception&) {
    why = "no thread for the listener";
    AdptSessionClose(q->session);
    delete q;
    return nullptr;
  }
  return q;
}

std::vector<QueueArrival> takeQueueArrivals(QueueSource* q) {
  std::vector<QueueArrival> taken;
  if (!q) return taken;
  std::lock_guard<std::mutex> lock(q->lock);
  taken.swap(q->arrivals);
  return taken;
}

void stopQueueSource(QueueSource* q) {
  if (!q) return;
  {
    std::lock_guard<std::mutex> lock(q->lock);
    q->stop = true;
  }
  q->changed.notify_all();
  if (q->thread.joinable()) q->thread.join();
  // LISTENSTOP, and the adapter goes.
  AdptSessionClose(q->session);
  delete q;
}

}  // namespace rmi

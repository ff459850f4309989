// Notification subscriptions. A commit that makes messages visible writes
// one notification record per message and consumer into the database; the
// library's own notification thread reads the records of every registered
// subscription (every 20 ms, on a database connection of its own, so other
// processes' commits are seen as well) and calls the subscription's
// callback with a notification descriptor. Unregistering waits for a
// callback under way; afterwards the callback is never called again.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "oci_internal.h"

using namespace oci;

namespace {

struct Notifier {
  std::recursive_mutex mu;  // held while callbacks run
  std::vector<OCISubscription*> active;
  pthread_t thread{};
  bool running = false;
  bool stop = false;
  std::map<std::string, sqlite3*> databases;  // of the notification thread

  ~Notifier() { shutdown(); }

  void shutdown() {
    {
      std::lock_guard<std::recursive_mutex> lock(mu);
      if (!running) return;
      stop = true;
    }
    pthread_join(thread, nullptr);
    std::lock_guard<std::recursive_mutex> lock(mu);
    running = false;
    stop = false;
    for (auto& [path, db] : databases) closeDatabase(db);
    databases.clear();
  }
};

Notifier& notifier() {
  static Notifier n;
  return n;
}

// Fork while the notification thread runs: the parent takes the thread's
// lock first (so the thread is not inside SQLite or the registry) and the
// library's locks; both sides give them back. A forked child has no
// notification thread and none of its parent's subscriptions; the parent's
// database connections are not the child's to use or close.
void forkPrepare() {
  notifier().mu.lock();
  oci::forkPrepare();
}

void forkParent() {
  oci::forkDone();
  notifier().mu.unlock();
}

void forkChild() {
  Notifier& n = notifier();
  oci::forkDone();
  n.active.clear();
  n.running = false;
  n.stop = false;
  n.databases.clear();
  n.mu.unlock();
}

sqlite3* databaseFor(Notifier& n, const std::string& path) {
  auto it = n.databases.find(path);
  if (it != n.databases.end()) return it->second;
  int ora = 0;
  std::string detail;
  sqlite3* db = openDatabase(path, false, nullptr, &ora, &detail);
  if (db) n.databases[path] = db;
  return db;
}

void deliver(OCISubscription* s, sqlite3* db) {
  struct Event {
    int64_t seq;
    std::vector<ub1> msgid;
    std::string correlation, exceptionQueue, senderName, senderAddress;
    int64_t priority, delay, expiration, enqTime;
  };
  std::vector<Event> events;
  {
    Query q(db,
            "SELECT seq, msgid, correlation, priority, delay, expiration, enq_time, exception_queue, sender_name,"
            " sender_address FROM aq_events WHERE seq > ?1 AND owner = ?2 AND queue = ?3 AND consumer = ?4"
            " ORDER BY seq");
    q.bind(1, s->lastEvent).bind(2, s->owner).bind(3, s->queue).bind(4, s->consumer);
    while (q.step() == SQLITE_ROW)
      events.push_back({q.integer(0), q.blob(1), q.text(2), q.text(7), q.text(8), q.text(9), q.integer(3),
                        q.integer(4), q.integer(5), q.integer(6)});
  }
  for (const Event& e : events) {
    if (!s->registered) return;
    s->lastEvent = e.seq;
    OCIAQNfyDescriptor d;
    registerObject(&d, OCI_DTYPE_AQNFY_DESCRIPTOR);
    d.queue = s->owner + "." + s->queue;
    d.consumer = s->consumer;
    d.msgid = newRaw(s->env);
    assignRaw(d.msgid, e.msgid.data(), e.msgid.size());
    d.properties = new OCIAQMsgProperties;
    registerObject(d.properties, OCI_DTYPE_AQMSG_PROPERTIES);
    d.properties->correlation = e.correlation;
    d.properties->exceptionQueue = e.exceptionQueue;
    d.properties->priority = static_cast<sb4>(e.priority);
    d.properties->delay = static_cast<sb4>(e.delay);
    d.properties->expiration = static_cast<sb4>(e.expiration);
    d.properties->enqTime = toDate(e.enqTime);
    d.properties->haveSender = true;
    d.properties->sender.name = e.senderName;
    d.properties->sender.address = e.senderAddress;
    ub4 length = 0;
    s->callback(s->context, s, nullptr, &length, &d, 0);
    forgetObject(&d);
  }
}

void* run(void*) {
  Notifier& n = notifier();
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(n.mu);
      if (n.stop) break;
      std::vector<OCISubscription*> now = n.active;
      for (OCISubscription* s : now) {
        if (!s->registered) continue;
        if (sqlite3* db = databaseFor(n, s->path)) deliver(s, db);
      }
    }
    usleep(20000);
  }
  return nullptr;
}

// Starts the thread once; the caller holds the lock.
bool startThread(Notifier& n) {
  if (n.running) return true;
  static bool forkHandler = (pthread_atfork(forkPrepare, forkParent, forkChild), true);
  (void)forkHandler;
  n.stop = false;
  if (pthread_create(&n.thread, nullptr, run, nullptr) != 0) return false;
  n.running = true;
  return true;
}

}  // namespace

namespace oci {

void unregisterSubscription(OCISubscription* s) {
  Notifier& n = notifier();
  std::lock_guard<std::recursive_mutex> lock(n.mu);
  s->registered = false;
  n.active.erase(std::remove(n.active.begin(), n.active.end(), s), n.active.end());
}

}  // namespace oci

extern "C" {

sword OCISubscriptionRegister(OCISvcCtx* service, OCISubscription** subscriptions, ub2 count, OCIError* error,
                              ub4) {
  std::string names;
  for (ub2 i = 0; subscriptions && i < count; ++i)
    if (isLive(subscriptions[i], OCI_HTYPE_SUBSCRIPTION)) names += (i ? "," : "") + subscriptions[i]->name;
  oci::Injection inj("OCISubscriptionRegister", "name=" + names);
  if (inj.fails(error)) return inj.status();
  if (!isLive(service, OCI_HTYPE_SVCCTX) || !isLive(error, OCI_HTYPE_ERROR) || !subscriptions)
    return OCI_INVALID_HANDLE;
  error->clear();
  OCIServer* server = service->server;
  if (!isLive(server, OCI_HTYPE_SERVER) || !server->db) return error->fail(3114);
  if (server->user.empty()) return error->fail(1012);
  std::lock_guard<std::recursive_mutex> serverLock(server->mu);
  Notifier& n = notifier();
  for (ub2 i = 0; i < count; ++i) {
    OCISubscription* s = subscriptions[i];
    if (!isLive(s, OCI_HTYPE_SUBSCRIPTION)) return OCI_INVALID_HANDLE;
    if (!s->callback || s->nameSpace != OCI_SUBSCR_NAMESPACE_AQ || s->protocol != OCI_SUBSCR_PROTO_OCI)
      return error->fail(21560, "subscription");
    std::string name = s->name, consumer;
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
      consumer = upper(name.substr(colon + 1));
      name.erase(colon);
    }
    QueueInfo q;
    if (int rc = lookupQueue(server->db, server->user, name, &q)) return error->fail(rc, name);
    if (q.multiple && colon == std::string::npos) return error->fail(25231, q.owner + "." + q.name);
    if (!q.multiple && colon != std::string::npos) return error->fail(24039, q.owner + "." + q.name);
    if (q.multiple) {
      Query sub(server->db, "SELECT 1 FROM aq_subscribers WHERE owner = ?1 AND queue = ?2 AND consumer = ?3");
      sub.bind(1, q.owner).bind(2, q.name).bind(3, consumer);
      if (sub.step() != SQLITE_ROW) return error->fail(24035, consumer);
    }
    Query last(server->db, "SELECT coalesce(max(seq), 0) FROM aq_events");
    int64_t lastEvent = last.step() == SQLITE_ROW ? last.integer(0) : 0;
    std::lock_guard<std::recursive_mutex> lock(n.mu);
    if (!startThread(n)) return error->fail(21560, "no notification thread");
    s->path = server->path;
    s->owner = q.owner;
    s->queue = q.name;
    s->consumer = consumer;
    s->lastEvent = lastEvent;
    if (!s->registered) n.active.push_back(s);
    s->registered = true;
  }
  return inj.done(error);
}

sword OCISubscriptionUnRegister(OCISvcCtx* service, OCISubscription* subscription, OCIError* error, ub4) {
  oci::Injection inj("OCISubscriptionUnRegister", "");
  if (inj.fails(error)) return inj.status();
  if (!isLive(service, OCI_HTYPE_SVCCTX) || !isLive(error, OCI_HTYPE_ERROR) ||
      !isLive(subscription, OCI_HTYPE_SUBSCRIPTION))
    return OCI_INVALID_HANDLE;
  error->clear();
  if (!subscription->registered) return error->fail(24010, "not registered");
  unregisterSubscription(subscription);
  return OCI_SUCCESS;
}

}  // extern "C"

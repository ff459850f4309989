// Enqueue and dequeue, transactions of a session, expiration into the
// exception queue.
//
// A message enqueued with visibility "on commit" carries the session's
// transaction token until the session commits (then others see it) or rolls
// back (then it is gone). A removing dequeue with visibility "on commit"
// locks the message's delivery with the token; commit deletes it, rollback
// unlocks it. Every step is a short SQLite transaction, so no session holds
// the database's write lock between calls.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "oci_internal.h"

namespace oci {

namespace {

// SQL LIKE without an escape character, case-sensitive: "%" stands for a run of characters,
// possibly empty, and "_" for exactly one. "ord%7" matches "order-17": after "ord" the rest "7" is
// tried against "er-17", "r-17", "-17", "17" and at last "7".
bool likeMatch(const char* p, const char* t) {
  while (*p) {
    if (*p == '%') {
      while (*p == '%') ++p;
      // A closing "%" takes whatever is left, even nothing, so no search is needed.
      if (!*p) return true;
      // The loop may stop at the end of the text, since the remaining pattern starts with a
      // character that needs at least one to match.
      for (; *t; ++t)
        if (likeMatch(p, t)) return true;
      return false;
    }
    if (!*t) return false;
    if (*p != '_' && *p != *t) return false;
    ++p;
    ++t;
  }
  return *t == 0;
}

// Object payloads are kept as one record per attribute: "N" for a null, or
// "V", the length in decimal, ":" and the bytes.
std::string encodeInstance(const OciInstance* o) {
  // ind[0] is the indicator of the whole object, so value i has its indicator at i + 1. The values
  // "42", null and "a:b" become "V2:42NV3:a:b"; the length makes a colon or a zero byte inside a
  // value harmless to the format.
  std::string out;
  for (size_t i = 0; i < o->values.size(); ++i) {
    if (o->ind[i + 1] == OCI_IND_NULL) {
      out += 'N';
      continue;
    }
    out += 'V' + std::to_string(o->values[i].size()) + ':';
    out += o->values[i];
  }
  return out;
}

// The inverse of encodeInstance. o must already have as many values as the type has attributes,
// since that count drives the loop. On false some attributes may have been overwritten, so the
// caller has to reset the object.
bool decodeInstance(const std::vector<ub1>& data, OciInstance* o) {
  size_t pos = 0;
  for (size_t i = 0; i < o->values.size(); ++i) {
    if (pos >= data.size()) return false;
    if (data[pos] == 'N') {
      o->values[i].clear();
      o->ind[i + 1] = OCI_IND_NULL;
      ++pos;
      continue;
    }
    if (data[pos] != 'V') return false;
    size_t n = 0, p = pos + 1;
    while (p < data.size() && data[p] >= '0' && data[p] <= '9') n = n * 10 + (data[p++] - '0');
    // Needs the colon and n bytes after it. In "V2:42N" the colon is at 2, so the value takes
    // bytes 3 and 4 and the next record starts at 5.
    if (p >= data.size() || data[p] != ':' || p + 1 + n > data.size()) return false;
    o->values[i].assign(reinterpret_cast<const char*>(data.data() + p + 1), n);
    o->ind[i + 1] = OCI_IND_NOTNULL;
    pos = p + 1 + n;
  }
  // Left-over bytes mean the data has more records than the object has attributes, which counts as
  // a failed decode.
  return pos == data.size();
}

std::string qualified(const QueueInfo& q) { return q.owner + "." + q.name; }

// The payload type must be the queue's: RAW for a RAW queue, the queue's
// object type otherwise.
bool typeMatches(const QueueInfo& q, const OCIType* type) {
  // Handles are checked before their fields are read. The object type is compared as OWNER.NAME,
  // the form ociAdminCreateQueueTable stores.
  if (!isLive(type, KIND_TYPE)) return false;
  if (q.payloadType == "RAW") return type->typecode == OCI_TYPECODE_RAW;
  return type->typecode == OCI_TYPECODE_OBJECT && type->schema + "." + type->name == q.objectType;
}

// Moves the messages of the queue whose time has run out into their
// exception queue. Runs inside a write transaction.
void expireMessages(sqlite3* db, const QueueInfo& q, OCIServer* server) {
  // OCIAQDeq calls this in each pass of its loop, before it selects, so a message whose time is up
  // is not handed out from its normal queue. The whole message moves at once, not a single
  // consumer's share.
  struct Expired {
    std::vector<ub1> msgid;
    std::string exceptionQueue;
  };
  std::vector<Expired> found;
  {
    // Time counts from ready_time, not from the enqueue: enqueued at 1000 with delay 10 and
    // expiration 5, a message is ready at 1010 and expires at 1015. A negative expiration means no
    // limit. Uncommitted messages stay, as do those with a delivery locked by another session. The
    // rows are collected first so that the tables are not changed under an open cursor.
    Query s(db,
            "SELECT m.msgid, m.exception_queue FROM aq_messages m WHERE m.owner = ?1 AND m.queue = ?2"
            " AND m.txn IS NULL AND m.expiration >= 0 AND m.ready_time + m.expiration <= ?3"
            " AND NOT EXISTS (SELECT 1 FROM aq_deliveries d WHERE d.msgid = m.msgid AND d.locked_txn IS NOT NULL"
            " AND d.locked_txn <> ?4)");
    s.bind(1, q.owner).bind(2, q.name).bind(3, now()).bind(4, server->txn);
    while (s.step() == SQLITE_ROW) found.push_back({s.blob(0), s.text(1)});
  }
  for (const Expired& e : found) {
    QueueInfo target;
    bool ok = false;
    // The queue named by the message counts if it exists and really is an exception queue;
    // otherwise the table's own one is taken. If that is missing too, the message stays where it
    // is.
    if (!e.exceptionQueue.empty() && lookupQueue(db, q.owner, e.exceptionQueue, &target) == 0)
      ok = target.queueType == "EXCEPTION_QUEUE";
    if (!ok && lookupQueue(db, q.owner, q.owner + ".AQ$_" + q.table + "_E", &target) != 0) continue;
    // The deliveries of the former consumers go, and one with an empty consumer replaces them
    // below. OCIAQDeq looks for that empty name in exception queues, so the message can be taken
    // from there once, whatever number of consumers it had.
    Query d(db, "DELETE FROM aq_deliveries WHERE msgid = ?1");
    d.bindBlob(1, e.msgid.data(), e.msgid.size()).step();
    // Setting expiration to -1 keeps the message from expiring again in its new queue; expired = 1
    // makes OCIAQDeq report OCI_MSG_EXPIRED.
    Query u(db, "UPDATE aq_messages SET owner = ?1, queue = ?2, expired = 1, expiration = -1 WHERE msgid = ?3");
    u.bind(1, target.owner).bind(2, target.name).bindBlob(3, e.msgid.data(), e.msgid.size()).step();
    Query i(db, "INSERT INTO aq_deliveries(msgid, consumer) VALUES(?1, '')");
    i.bindBlob(1, e.msgid.data(), e.msgid.size()).step();
  }
}

// One row of the dequeue's select. priority stays 0 unless the queue table is ordered by priority,
// so comparisons with the last position then depend on seq alone. lockedTxn and lockedPid have a
// meaning while locked is set.
struct Candidate {
  int64_t seq = 0, priority = 0;
  std::vector<ub1> msgid;
  std::string consumer, correlation;
  int64_t lockedTxn = 0, lockedPid = 0;
  bool locked = false;
};

// Without a live error handle there is nowhere to record a failure, so the bare status
// OCI_INVALID_HANDLE is given; later failures go through error. *server is set on success alone.
// 3114 stands for no connection, 1012 for a connection without a logged-on user.
sword sessionOf(OCISvcCtx* service, OCIError* error, OCIServer** server) {
  if (!isLive(service, OCI_HTYPE_SVCCTX) || !isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  error->clear();
  OCIServer* s = service->server;
  if (!isLive(s, OCI_HTYPE_SERVER) || !s->db) return error->fail(3114);
  if (s->user.empty()) return error->fail(1012);
  *server = s;
  return OCI_SUCCESS;
}

// The checks every enqueue and dequeue makes before it takes the session's
// lock: OCI_SUCCESS and *server, or the status to give.
sword checkCall(OCISvcCtx* service, OCIError* error, bool optionsLive, OCIAQMsgProperties* properties,
                dvoid** payload, OCIRaw** messageId, OCIServer** server) {
  sword s = sessionOf(service, error, server);
  if (s != OCI_SUCCESS) return s;
  // messageId must point somewhere, but *messageId may be null: the call then makes the raw
  // itself. A raw passed in is reused and so must be live.
  if (!optionsLive || !isLive(properties, OCI_DTYPE_AQMSG_PROPERTIES) || !payload || !messageId)
    return error->fail(21560);
  if (*messageId && !isLive(*messageId, KIND_RAW)) return error->fail(21560);
  return OCI_SUCCESS;
}

}  // namespace

// Makes the session's work final in one transaction. A message that the session both enqueued and
// dequeued still leaves an event, then loses its token, its delivery and finally its row.
// Afterwards no message or delivery carries the token, so the session can go on using it.
sword commitServer(OCIServer* server, OCIError* error) {
  sqlite3* db = server->db;
  WriteTxn t(db);
  if (!t.ok()) return sqliteFailure(error, db);
  // One event per delivery. This has to run before the token is cleared, as the token is how it
  // finds the new messages.
  Query ev(db,
           "INSERT INTO aq_events(owner, queue, consumer, msgid, correlation, priority, delay, expiration, enq_time,"
           " exception_queue, sender_name, sender_address) SELECT m.owner, m.queue, d.consumer, m.msgid,"
           " m.correlation, m.priority, m.delay, m.expiration, m.enq_time, m.exception_queue, m.sender_name,"
           " m.sender_address FROM aq_messages m JOIN aq_deliveries d ON d.msgid = m.msgid WHERE m.txn = ?1"
           " ORDER BY m.seq");
  Query u(db, "UPDATE aq_messages SET txn = NULL, txn_pid = NULL WHERE txn = ?1");
  Query d(db, "DELETE FROM aq_deliveries WHERE locked_txn = ?1");
  // Runs after the two statements above: a message qualifies once its token is cleared and its
  // last delivery is gone. Deliveries still waiting for other consumers keep it.
  Query m(db,
          "DELETE FROM aq_messages WHERE txn IS NULL AND NOT EXISTS"
          " (SELECT 1 FROM aq_deliveries d WHERE d.msgid = aq_messages.msgid)");
  // Keeps the newest 10000 sequence numbers: with a maximum of 25000, events up to 15000 go. For
  // an empty table max is NULL, the comparison is not true and nothing is deleted.
  Query p(db, "DELETE FROM aq_events WHERE seq <= (SELECT max(seq) FROM aq_events) - 10000");
  ev.bind(1, server->txn);
  u.bind(1, server->txn);
  d.bind(1, server->txn);
  // The || chain fixes the order of execution and stops at the first failure, so commit is reached
  // when all five statements have succeeded.
  if (ev.step() != SQLITE_DONE || u.step() != SQLITE_DONE || d.step() != SQLITE_DONE || m.step() != SQLITE_DONE ||
      p.step() != SQLITE_DONE || !t.commit())
    return sqliteFailure(error, db);
  return OCI_SUCCESS;
}

// Undoes both halves of the session's work: its own messages vanish and the deliveries it locked
// become free for other sessions. Without a database, or when no write transaction can start, it
// returns and changes nothing.
void rollbackServer(OCIServer* server) {
  sqlite3* db = server->db;
  if (!db) return;
  WriteTxn t(db);
  if (!t.ok()) return;
  // Must run before the messages are deleted, because the subquery finds the deliveries through
  // them.
  Query d(db, "DELETE FROM aq_deliveries WHERE msgid IN (SELECT msgid FROM aq_messages WHERE txn = ?1)");
  Query m(db, "DELETE FROM aq_messages WHERE txn = ?1");
  Query u(db, "UPDATE aq_deliveries SET locked_txn = NULL, locked_pid = NULL WHERE locked_txn = ?1");
  d.bind(1, server->txn).step();
  m.bind(1, server->txn).step();
  u.bind(1, server->txn).step();
  t.commit();
}

}  // namespace oci

using namespace oci;

extern "C" {

// Checks handles, queue and payload first, then works out the consumers, and opens the write
// transaction last, so encoding does not hold up other writers. One message row and one delivery
// per consumer are stored together or not at all.
sword OCIAQEnq(OCISvcCtx* service, OCIError* error, OraText* queue, OCIAQEnqOptions* options,
               OCIAQMsgProperties* properties, OCIType* payloadType, dvoid** payload, dvoid** indicator,
               OCIRaw** messageId, ub4) {
  std::string queueName = queue ? reinterpret_cast<const char*>(queue) : "";
  oci::Injection inj("OCIAQEnq", "queue=" + queueName);
  // inj can end the call here, before a handle is checked or the database touched; on the way out
  // inj.done(error) supplies the status.
  if (inj.fails(error)) return inj.status();
  OCIServer* server = nullptr;
  if (sword s = checkCall(service, error, isLive(options, OCI_DTYPE_AQENQ_OPTIONS), properties, payload, messageId,
                          &server))
    return s;
  // Held until the return, because the calls of a session share its one connection and transaction
  // token.
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  sqlite3* db = server->db;
  QueueInfo q;
  if (int rc = lookupQueue(db, server->user, queueName, &q)) return error->fail(rc, queueName);
  // Exception queues are filled by expireMessages alone, so a direct enqueue is refused.
  if (q.queueType != "NORMAL_QUEUE") return error->fail(25207, qualified(q));
  if (!typeMatches(q, payloadType)) return error->fail(25215, qualified(q));

  // The payload's bytes.
  std::vector<ub1> data;
  bool null = false;
  if (q.payloadType == "RAW") {
    auto* raw = static_cast<OCIRaw*>(*payload);
    sb2* ind = indicator ? static_cast<sb2*>(*indicator) : nullptr;
    if (raw && !isLive(raw, KIND_RAW)) return error->fail(21560);
    // A missing raw and a null indicator mean the same: data stays empty and payload_null is set,
    // which keeps a null payload distinct from one of zero length.
    null = !raw || (ind && *ind == OCI_IND_NULL);
    if (!null) data.assign(raw->bytes.begin(), raw->bytes.begin() + raw->length);
  } else {
    auto* o = static_cast<OciInstance*>(*payload);
    if (o && !isLive(o, KIND_INSTANCE)) return error->fail(21560);
    if (o && o->schema + "." + o->name != q.objectType) return error->fail(25215, qualified(q));
    // An indicator given by the caller takes precedence over the one inside the object. ind[0]
    // speaks for the object as a whole.
    sb2* ind = indicator && *indicator ? static_cast<sb2*>(*indicator) : (o ? o->ind.data() : nullptr);
    null = !o || (ind && ind[0] == OCI_IND_NULL);
    if (!null) {
      std::string enc = encodeInstance(o);
      data.assign(enc.begin(), enc.end());
    }
  }

  // Who receives it.
  std::vector<std::string> consumers;
  if (q.multiple) {
    // Recipients listed in the properties replace the subscriber list and need not be subscribers.
    // Names are upper-cased as in ociAdminAddSubscriber, so both sources give the same form.
    for (const OCIAQAgent& a : properties->recipients) {
      if (a.name.empty()) return error->fail(24047, "empty name");
      consumers.push_back(upper(a.name));
    }
    if (consumers.empty()) {
      Query sub(db, "SELECT consumer FROM aq_subscribers WHERE owner = ?1 AND queue = ?2 ORDER BY consumer");
      sub.bind(1, q.owner).bind(2, q.name);
      while (sub.step() == SQLITE_ROW) consumers.push_back(sub.text(0));
    }
    // With neither recipients nor subscribers nobody could take the message, so it is refused
    // instead of stored.
    if (consumers.empty()) return error->fail(24033, qualified(q));
  } else {
    if (!properties->recipients.empty()) return error->fail(24039, qualified(q));
    // A single-consumer queue still needs a delivery row, since that is where the lock of a
    // dequeue lives; the empty name is the one OCIAQDeq selects.
    consumers.push_back("");
  }

  ub1 id[16];
  randomBytes(id, sizeof id);
  bool immediate = options->visibility == OCI_ENQ_IMMEDIATE;
  // Read once, so enq_time and ready_time differ by exactly the delay: at 1000 with delay 30 the
  // message becomes visible to a dequeue at 1030.
  int64_t t = now();
  WriteTxn txn(db);
  if (!txn.ok()) return sqliteFailure(error, db);
  Query ins(db,
            "INSERT INTO aq_messages(msgid, owner, queue, priority, delay, expiration, enq_time, ready_time,"
            " correlation, exception_queue, sender_name, sender_address, payload, payload_null, txn, txn_pid)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  ins.bindBlob(1, id, sizeof id).bind(2, q.owner).bind(3, q.name);
  ins.bind(4, static_cast<int64_t>(properties->priority)).bind(5, static_cast<int64_t>(properties->delay));
  ins.bind(6, static_cast<int64_t>(properties->expiration)).bind(7, t).bind(8, t + properties->delay);
  ins.bind(9, properties->correlation).bind(10, properties->exceptionQueue);
  ins.bind(11, properties->haveSender ? properties->sender.name : std::string());
  ins.bind(12, properties->haveSender ? properties->sender.address : std::string());
  ins.bindBlob(13, data.data(), data.size()).bind(14, static_cast<int64_t>(null ? 1 : 0));
  // A null token makes the message visible as soon as this transaction commits. Otherwise it
  // belongs to the session until commitServer clears the token or rollbackServer deletes the row.
  if (immediate)
    ins.bindNull(15).bindNull(16);
  else
    ins.bind(15, server->txn).bind(16, static_cast<int64_t>(getpid()));
  if (ins.step() != SQLITE_DONE) return sqliteFailure(error, db);
  for (const std::string& c : consumers) {
    // OR IGNORE passes over a uniqueness conflict, so a recipient listed twice does not make the
    // enqueue fail.
    Query d(db, "INSERT OR IGNORE INTO aq_deliveries(msgid, consumer) VALUES(?1, ?2)");
    d.bindBlob(1, id, sizeof id).bind(2, c);
    if (d.step() != SQLITE_DONE) return sqliteFailure(error, db);
    // commitServer writes events for messages that carry a token; an immediate one has none, so
    // its events are written here.
    if (immediate) {
      Query ev(db,
               "INSERT INTO aq_events(owner, queue, consumer, msgid, correlation, priority, delay, expiration,"
               " enq_time, exception_queue, sender_name, sender_address) SELECT owner, queue, ?2, msgid, correlation,"
               " priority, delay, expiration, enq_time, exception_queue, sender_name, sender_address"
               " FROM aq_messages WHERE msgid = ?1");
      ev.bindBlob(1, id, sizeof id).bind(2, c);
      if (ev.step() != SQLITE_DONE) return sqliteFailure(error, db);
    }
  }
  if (!txn.commit()) return sqliteFailure(error, db);
  // Done after the commit, so the caller receives an id for a stored message and not for a failed
  // one. A raw made here needs an environment, which comes from the payload type.
  OCIEnv* env = *messageId ? (*messageId)->env : (isLive(payloadType, KIND_TYPE) ? payloadType->env : nullptr);
  if (!*messageId) *messageId = newRaw(env);
  assignRaw(*messageId, id, sizeof id);
  return inj.done(error);
}

// Each pass of the loop is one write transaction: expire, pick the first fitting message, read it,
// then lock or delete the delivery. The position for the next call and the payload are handed over
// after the commit.
sword OCIAQDeq(OCISvcCtx* service, OCIError* error, OraText* queue, OCIAQDeqOptions* options,
               OCIAQMsgProperties* properties, OCIType* payloadType, dvoid** payload, dvoid** indicator,
               OCIRaw** messageId, ub4) {
  std::string queueName = queue ? reinterpret_cast<const char*>(queue) : "";
  oci::Injection inj("OCIAQDeq", "queue=" + queueName);
  if (inj.fails(error)) return inj.status();
  OCIServer* server = nullptr;
  if (sword s = checkCall(service, error, isLive(options, OCI_DTYPE_AQDEQ_OPTIONS), properties, payload, messageId,
                          &server))
    return s;
  std::lock_guard<std::recursive_mutex> lock(server->mu);
  sqlite3* db = server->db;
  QueueInfo q;
  if (int rc = lookupQueue(db, server->user, queueName, &q)) return error->fail(rc, queueName);
  if (!typeMatches(q, payloadType)) return error->fail(25215, qualified(q));
  bool exceptionQueue = q.queueType == "EXCEPTION_QUEUE";
  // Exception queues and single-consumer queues keep deliveries under the empty name, so a
  // consumer set in the options is ignored for them. A multiple-consumer queue requires one.
  std::string consumer = exceptionQueue || !q.multiple ? std::string() : options->consumer;
  if (q.multiple && !exceptionQueue && consumer.empty()) return error->fail(25231, qualified(q));

  // Navigation.
  if (options->cursorQueue != qualified(q)) {
    // The position belongs to one queue. Using the same options with another queue starts from the
    // front, because the old priority and seq mean nothing there.
    options->cursorQueue = qualified(q);
    options->haveLast = false;
    options->endOfFetch = false;
  }
  bool byId = !options->msgid.empty();
  if (options->navigation == OCI_DEQ_FIRST_MSG) {
    options->haveLast = false;
    options->endOfFetch = false;
  } else if (options->endOfFetch && !byId) {
    // After a search has run out, further calls fail at once until the caller navigates to the
    // first message. A dequeue by message id does not depend on the position and goes on.
    return error->fail(25237, qualified(q));
  }
  // Both modes take the delivery and differ in whether the payload is handed over. Other modes
  // just read and leave the delivery unlocked.
  bool removing = options->mode == OCI_DEQ_REMOVE || options->mode == OCI_DEQ_REMOVE_NODATA;
  bool immediate = options->visibility == OCI_DEQ_IMMEDIATE;

  // The steady clock is immune to changes of the system time. A wait of zero or less puts the
  // deadline at now, which gives a single pass unless the caller waits forever.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(options->wait > 0 ? options->wait : 0);
  for (;;) {
    WriteTxn txn(db);
    if (!txn.ok()) return sqliteFailure(error, db);
    expireMessages(db, q, server);
    // Shows committed messages and the session's own uncommitted ones. A message whose delay has
    // not passed is held back by ready_time.
    std::string sql =
        "SELECT m.seq, m.priority, m.msgid, m.correlation, d.locked_txn, d.locked_pid FROM aq_messages m"
        " JOIN aq_deliveries d ON d.msgid = m.msgid WHERE m.owner = ?1 AND m.queue = ?2 AND d.consumer = ?3"
        " AND (m.txn IS NULL OR m.txn = ?4) AND m.ready_time <= ?5";
    if (byId) sql += " AND m.msgid = ?6";
    // Lower priority numbers come first, and seq keeps the enqueue order among equals.
    sql += q.priorityOrder ? " ORDER BY m.priority, m.seq" : " ORDER BY m.seq";
    Candidate found;
    bool have = false;
    {
      Query c(db, sql.c_str());
      c.bind(1, q.owner).bind(2, q.name).bind(3, consumer).bind(4, server->txn).bind(5, now());
      if (byId) c.bindBlob(6, options->msgid.data(), options->msgid.size());
      // Tests that depend on process state, the pattern or the position are made here instead of
      // in SQL; the first row to pass all of them is taken.
      while (c.step() == SQLITE_ROW) {
        Candidate k;
        k.seq = c.integer(0);
        k.priority = q.priorityOrder ? c.integer(1) : 0;
        k.msgid = c.blob(2);
        k.correlation = c.text(3);
        k.locked = !c.isNull(4);
        k.lockedTxn = k.locked ? c.integer(4) : 0;
        k.lockedPid = k.locked ? c.integer(5) : 0;
        if (k.locked && k.lockedTxn == server->txn) continue;  // this session took it already
        // The lock of a process that has ended will not be committed or rolled back by it, so the
        // delivery counts as free and this dequeue may take it over.
        if (k.locked && !processAlive(k.lockedPid)) k.locked = false;
        // A lock held by another live session blocks removal but not reading.
        if (k.locked && removing) continue;
        if (!options->correlation.empty() && !likeMatch(options->correlation.c_str(), k.correlation.c_str()))
          continue;
        // Skips what lies at or before the last position. After priority 2, seq 7, the rows (1, 9)
        // and (2, 7) are passed over, while (2, 8) and (3, 1) qualify. An urgent message that
        // arrives late is thus seen after navigating to the first message again.
        if (!byId && options->haveLast && options->navigation != OCI_DEQ_FIRST_MSG &&
            (k.priority < options->lastPriority || (k.priority == options->lastPriority && k.seq <= options->lastSeq)))
          continue;
        found = k;
        have = true;
        break;
      }
    }
    if (!have) {
      // Commits although nothing was found, so that the moves made by expireMessages last. It also
      // lets go of the write lock before the sleep; otherwise no other session could enqueue the
      // awaited message.
      txn.commit();
      if (std::chrono::steady_clock::now() < deadline || options->wait == OCI_DEQ_WAIT_FOREVER) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // A failed search by id says nothing about the rest of the queue, so it does not end the
      // fetch.
      if (!byId) options->endOfFetch = true;
      return error->fail(25228, qualified(q));
    }

    // Read the message.
    Query m(db,
            "SELECT priority, delay, expiration, enq_time, correlation, exception_queue, sender_name,"
            " sender_address, attempts, payload, payload_null, expired FROM aq_messages WHERE msgid = ?1");
    m.bindBlob(1, found.msgid.data(), found.msgid.size());
    if (m.step() != SQLITE_ROW) return sqliteFailure(error, db);
    bool null = m.integer(10) != 0;
    std::vector<ub1> data = m.blob(9);
    OCIAQMsgProperties& p = *properties;
    p.priority = static_cast<sb4>(m.integer(0));
    p.delay = static_cast<sb4>(m.integer(1));
    p.expiration = static_cast<sb4>(m.integer(2));
    p.enqTime = toDate(m.integer(3));
    p.correlation = m.text(4);
    p.exceptionQueue = m.text(5);
    p.haveSender = true;  // a message without a sender gives an agent without name and address
    p.sender.name = m.text(6);
    p.sender.address = m.text(7);
    p.attempts = static_cast<sb4>(m.integer(8));
    p.state = m.integer(11) ? OCI_MSG_EXPIRED : OCI_MSG_READY;
    // The consumers are not reported back, and a list left from an earlier enqueue with the same
    // properties must not remain.
    p.recipients.clear();

    if (removing) {
      if (immediate) {
        Query d(db, "DELETE FROM aq_deliveries WHERE msgid = ?1 AND consumer = ?2");
        d.bindBlob(1, found.msgid.data(), found.msgid.size()).bind(2, consumer);
        // Runs after the delivery is deleted and removes the message if no other consumer still
        // waits. A message the session has not yet committed keeps its row here; commitServer or
        // rollbackServer removes it later.
        Query gone(db,
                   "DELETE FROM aq_messages WHERE msgid = ?1 AND txn IS NULL AND NOT EXISTS"
                   " (SELECT 1 FROM aq_deliveries d WHERE d.msgid = ?1)");
        gone.bindBlob(1, found.msgid.data(), found.msgid.size());
        if (d.step() != SQLITE_DONE || gone.step() != SQLITE_DONE) return sqliteFailure(error, db);
      } else {
        // The process id goes in beside the token so that other sessions can tell, through
        // processAlive, whether the holder still runs. The message stays stored until the commit.
        Query l(db, "UPDATE aq_deliveries SET locked_txn = ?1, locked_pid = ?2 WHERE msgid = ?3 AND consumer = ?4");
        l.bind(1, server->txn).bind(2, static_cast<int64_t>(getpid()));
        l.bindBlob(3, found.msgid.data(), found.msgid.size()).bind(4, consumer);
        if (l.step() != SQLITE_DONE) return sqliteFailure(error, db);
      }
    }
    if (!txn.commit()) return sqliteFailure(error, db);
    // Set after the commit, so a failed dequeue leaves the position as it was. A dequeue by id
    // moves it too, and clearing endOfFetch lets the next search continue from there.
    options->haveLast = true;
    options->lastPriority = found.priority;
    options->lastSeq = found.seq;
    options->endOfFetch = false;

    // Hand the payload over (not for a dequeue without data).
    OCIEnv* env = payloadType->env;
    if (options->mode != OCI_DEQ_REMOVE_NODATA) {
      if (q.payloadType == "RAW") {
        auto* raw = static_cast<OCIRaw*>(*payload);
        if (raw && !isLive(raw, KIND_RAW)) return error->fail(21560);
        if (!raw) raw = newRaw(env);
        // A null payload gives a raw of length 0; the indicator, if there is one, tells it from an
        // empty value.
        assignRaw(raw, data.data(), null ? 0 : data.size());
        *payload = raw;
        if (indicator && *indicator) *static_cast<sb2*>(*indicator) = null ? OCI_IND_NULL : OCI_IND_NOTNULL;
      } else {
        auto* o = static_cast<OciInstance*>(*payload);
        if (o && (!isLive(o, KIND_INSTANCE) || o->schema + "." + o->name != q.objectType))
          return error->fail(25215, qualified(q));
        // A null *payload asks for a new object of the queue's type; an object passed in is filled
        // in place.
        if (!o) {
          void* made = nullptr;
          sword rc = OCIObjectNew(env, error, service, payloadType, &made, nullptr);
          if (rc != OCI_SUCCESS) return rc;
          o = static_cast<OciInstance*>(made);
        }
        // A failed decode may have filled some attributes already, so each value is cleared and
        // marked null before the object itself is marked null.
        if (null || !decodeInstance(data, o)) {
          for (size_t i = 0; i < o->values.size(); ++i) {
            o->values[i].clear();
            o->ind[i + 1] = OCI_IND_NULL;
          }
          o->ind[0] = OCI_IND_NULL;
        } else {
          o->ind[0] = OCI_IND_NOTNULL;
        }
        *payload = o;
        // For objects the caller's pointer is set to the indicators inside the object, so it is
        // valid no longer than the object. For RAW the value is written into the caller's own sb2.
        if (indicator) *indicator = o->ind.data();
      }
    }
    // The id is given in all modes, also without data, so a caller who has browsed can use it to
    // remove that same message.
    if (!*messageId) *messageId = newRaw(env);
    assignRaw(*messageId, found.msgid.data(), found.msgid.size());
    return inj.done(error);
  }
}

}  // extern "C"

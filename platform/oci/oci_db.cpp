// The database layer of the Oracle client stand-in: one SQLite file per
// database with users, types, queue tables, queues, messages and their
// deliveries, the notification log, and the data-dictionary views a session
// reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "oci_internal.h"

namespace oci {
namespace {

// Opens the SQLite file, lays down the tables when asked to create, and adds the SQL functions and
// temporary views a session's statements use. The authorizer is set last and limits those
// statements to the views. Query and WriteTxn wrap statements and transactions, and release them
// when they leave scope. lookupQueue resolves a queue name through them. reclaimDead undoes what
// ended processes left open, which works because message rows carry txn with txn_pid, and
// deliveries carry locked_txn with locked_pid.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS aq_users(name TEXT PRIMARY KEY, salt BLOB NOT NULL, hash BLOB NOT NULL,"
    " dba INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS aq_types(owner TEXT, name TEXT, PRIMARY KEY(owner, name));"
    "CREATE TABLE IF NOT EXISTS aq_type_attrs(owner TEXT, type TEXT, pos INTEGER, name TEXT, kind INTEGER,"
    " PRIMARY KEY(owner, type, pos));"
    "CREATE TABLE IF NOT EXISTS aq_queue_tables(owner TEXT, name TEXT, type TEXT NOT NULL, object_type TEXT,"
    " multiple INTEGER NOT NULL, priority_order INTEGER NOT NULL, PRIMARY KEY(owner, name));"
    "CREATE TABLE IF NOT EXISTS aq_queues(owner TEXT, name TEXT, queue_table TEXT NOT NULL,"
    " queue_type TEXT NOT NULL, PRIMARY KEY(owner, name));"
    "CREATE TABLE IF NOT EXISTS aq_subscribers(owner TEXT, queue TEXT, consumer TEXT,"
    " PRIMARY KEY(owner, queue, consumer));"
    "CREATE TABLE IF NOT EXISTS aq_messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, msgid BLOB UNIQUE NOT NULL,"
    " owner TEXT NOT NULL, queue TEXT NOT NULL, expired INTEGER NOT NULL DEFAULT 0, priority INTEGER,"
    " delay INTEGER, expiration INTEGER, enq_time INTEGER, ready_time INTEGER, correlation TEXT,"
    " exception_queue TEXT, sender_name TEXT, sender_address TEXT, attempts INTEGER NOT NULL DEFAULT 0,"
    " payload BLOB, payload_null INTEGER NOT NULL, txn INTEGER, txn_pid INTEGER);"
    "CREATE INDEX IF NOT EXISTS aq_messages_queue ON aq_messages(owner, queue, seq);"
    "CREATE INDEX IF NOT EXISTS aq_messages_txn ON aq_messages(txn);"
    "CREATE TABLE IF NOT EXISTS aq_deliveries(msgid BLOB NOT NULL, consumer TEXT NOT NULL, locked_txn INTEGER,"
    " locked_pid INTEGER, PRIMARY KEY(msgid, consumer));"
    "CREATE INDEX IF NOT EXISTS aq_deliveries_lock ON aq_deliveries(locked_txn);"
    "CREATE TABLE IF NOT EXISTS aq_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT, queue TEXT,"
    " consumer TEXT, msgid BLOB, correlation TEXT, priority INTEGER, delay INTEGER, expiration INTEGER,"
    " enq_time INTEGER, exception_queue TEXT, sender_name TEXT, sender_address TEXT);";

// The dictionary a session reads; aq_user() is the session's user.
const char* const kViews =
    "CREATE TEMP VIEW IF NOT EXISTS user_queue_tables AS SELECT name AS queue_table, type, object_type,"
    " CASE multiple WHEN 1 THEN 'MULTIPLE' ELSE 'SINGLE' END AS recipients,"
    " CASE priority_order WHEN 1 THEN 'PRIORITY,ENQ_TIME' ELSE 'ENQ_TIME' END AS sort_order"
    " FROM main.aq_queue_tables WHERE owner = aq_user();"
    "CREATE TEMP VIEW IF NOT EXISTS user_queues AS SELECT name, queue_table, queue_type"
    " FROM main.aq_queues WHERE owner = aq_user();"
    "CREATE TEMP VIEW IF NOT EXISTS dba_queue_tables AS SELECT owner, name AS queue_table, type, object_type,"
    " CASE multiple WHEN 1 THEN 'MULTIPLE' ELSE 'SINGLE' END AS recipients,"
    " CASE priority_order WHEN 1 THEN 'PRIORITY,ENQ_TIME' ELSE 'ENQ_TIME' END AS sort_order"
    " FROM main.aq_queue_tables;"
    "CREATE TEMP VIEW IF NOT EXISTS dba_queues AS SELECT owner, name, queue_table, queue_type"
    " FROM main.aq_queues;";

// A view added to kViews must be named here or in dbaViews, or authorize denies it.
const std::set<std::string>& userViews() {
  static const std::set<std::string> v = {"user_queue_tables", "user_queues"};
  return v;
}
const std::set<std::string>& dbaViews() {
  static const std::set<std::string> v = {"dba_queue_tables", "dba_queues"};
  return v;
}

// Reads the user at the time of the call, so the user_ views follow the server's current user.
// With no user it gives NULL, which equals no owner, and those views show no rows.
void sqlUser(sqlite3_context* context, int, sqlite3_value**) {
  auto* server = static_cast<OCIServer*>(sqlite3_user_data(context));
  if (!server || server->user.empty())
    sqlite3_result_null(context);
  else
    sqlite3_result_text(context, server->user.c_str(), -1, SQLITE_TRANSIENT);
}

// nvl(NULL, 5) gives 5 and nvl(3, 5) gives 3.
void sqlNvl(sqlite3_context* context, int, sqlite3_value** values) {
  sqlite3_result_value(context, sqlite3_value_type(values[0]) == SQLITE_NULL ? values[1] : values[0]);
}

// Statements a session prepares may read the dictionary views and nothing
// else; the dba_ views need the right to read them.
int authorize(void* data, int action, const char* a, const char*, const char* database, const char* view) {
  auto* server = static_cast<OCIServer*>(data);
  // SQLite asks while it compiles a statement. The layer's own SQL passes because inUserStatement
  // is off, so the flag must be set only around a session's statement.
  if (!server || !server->inUserStatement) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
      return SQLITE_OK;
    case SQLITE_READ: {
      std::string inView = view ? view : "";
      std::string table = a ? a : "";
      // A read made inside a view is judged by the view's name, a direct read by the table's name.
      // That is how dba_queues may read aq_queues while a session may not.
      const std::string& named = inView.empty() ? table : inView;
      // The views live in the temp schema, so a direct read of any other schema is refused, even
      // under a view's name.
      if (inView.empty() && (!database || std::strcmp(database, "temp") != 0)) return SQLITE_DENY;
      if (userViews().count(named)) return SQLITE_OK;
      if (dbaViews().count(named)) return server->dba ? SQLITE_OK : SQLITE_DENY;
      return SQLITE_DENY;
    }
    default:
      return SQLITE_DENY;
  }
}

// Makes each directory above the file but not the last part: "/a/b/c.db" makes "/a" and "/a/b".
// The loop starts at 1 to skip a leading slash, and a directory that exists is no failure.
bool makeDirectories(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// Gives the open connection, or null with *ora and *detail set. The server is kept as a plain
// pointer by aq_user and the authorizer, so it must outlive the connection.
sqlite3* openDatabase(const std::string& path, bool create, OCIServer* server, int* ora, std::string* detail) {
  if (create && !makeDirectories(path)) {
    *ora = 12154;
    *detail = "cannot make the directory of " + path;
    return nullptr;
  }
  if (create) {
    // The file holds the users' password hashes: its owner's alone (the
    // journal files take the same mode).
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // The descriptor only served to create the file with its mode. If open failed, sqlite3_open_v2
    // is left to report the trouble.
    if (fd >= 0) close(fd);
  }
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error, not a new empty database. FULLMUTEX lets
  // several threads use the connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually gives a handle even when the open fails, and it must still be closed.
    if (db) sqlite3_close(db);
    *ora = 12154;
    *detail = "no database " + path;
    return nullptr;
  }
  // Wait up to 15 seconds for another process's lock before giving SQLITE_BUSY.
  sqlite3_busy_timeout(db, 15000);
  // Keep to primary result codes, since callers compare with codes such as SQLITE_BUSY.
  sqlite3_extended_result_codes(db, 0);
  // WAL: readers never wait for the writer. A commit survives the crash of
  // any process; only a power loss may take the last commits with it.
  bool ok = exec(db, "PRAGMA journal_mode=WAL") == SQLITE_OK && exec(db, "PRAGMA synchronous=NORMAL") == SQLITE_OK;
  if (ok && create) ok = exec(db, kSchema) == SQLITE_OK;
  // SQLite also opens empty files and databases of other programs, so look for one of the schema's
  // tables.
  if (ok && !create) {
    Query q(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'aq_users'");
    ok = q.ok() && q.step() == SQLITE_ROW && q.integer(0) == 1;
  }
  if (ok)
    ok = sqlite3_create_function(db, "aq_user", 0, SQLITE_UTF8 | SQLITE_DETERMINISTIC, server, sqlUser, nullptr,
                                 nullptr) == SQLITE_OK;
  // NVL, as statements written for the client library use it.
  if (ok)
    ok = sqlite3_create_function(db, "nvl", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlNvl, nullptr,
                                 nullptr) == SQLITE_OK;
  // Temporary views belong to this connection and are gone when it closes, so they are made at
  // each open.
  if (ok) ok = exec(db, kViews) == SQLITE_OK;
  if (!ok) {
    *ora = 12154;
    *detail = path + " is no database: " + sqlite3_errmsg(db);
    // Close only after the message has been copied, since its text belongs to the connection.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_set_authorizer(db, authorize, server);
  return db;
}

void closeDatabase(sqlite3* db) {
  // The v2 form accepts statements that are not yet finalized and frees the connection after the
  // last of them. The plain form would refuse to close.
  if (db) sqlite3_close_v2(db);
}

// A statement that does not compile leaves st_ null. The binds then do nothing and step gives
// SQLITE_ERROR, so a chain of calls needs just one check at its end.
Query::Query(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st_);
    st_ = nullptr;
  }
}
Query::~Query() { sqlite3_finalize(st_); }
// Parameters count from 1, columns from 0. SQLite copies the text, so a temporary string may be
// passed.
Query& Query::bind(int index, const std::string& text) {
  if (st_) sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Query& Query::bind(int index, int64_t value) {
  if (st_) sqlite3_bind_int64(st_, index, value);
  return *this;
}
Query& Query::bindBlob(int index, const void* data, size_t size) {
  // A null pointer would bind SQL NULL, so an empty value passes a non-null pointer and stays a
  // blob of length zero.
  if (st_) sqlite3_bind_blob(st_, index, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}
Query& Query::bindNull(int index) {
  if (st_) sqlite3_bind_null(st_, index);
  return *this;
}
int Query::step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
// The column readers need a preceding step that gave SQLITE_ROW. NULL reads as 0 here and as an
// empty string in text; isNull tells them apart.
int64_t Query::integer(int column) const { return sqlite3_column_int64(st_, column); }
std::string Query::text(int column) const {
  const unsigned char* t = sqlite3_column_text(st_, column);
  // The length comes from SQLite, so zero bytes inside the text survive.
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st_, column)))
           : std::string();
}
bool Query::isNull(int column) const { return sqlite3_column_type(st_, column) == SQLITE_NULL; }
std::vector<ub1> Query::blob(int column) const {
  const ub1* p = static_cast<const ub1*>(sqlite3_column_blob(st_, column));
  int n = sqlite3_column_bytes(st_, column);
  return p ? std::vector<ub1>(p, p + n) : std::vector<ub1>();
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
// halfway through the changes. Check ok() before writing: if BEGIN failed, each statement would
// commit by itself.
WriteTxn::WriteTxn(sqlite3* db) : db_(db) { ok_ = exec(db, "BEGIN IMMEDIATE") == SQLITE_OK; }
// Leaving scope without a commit undoes the changes, so early returns need no clean-up.
WriteTxn::~WriteTxn() {
  if (ok_ && !done_) exec(db_, "ROLLBACK");
}
bool WriteTxn::commit() {
  if (!ok_ || done_) return false;
  // Set before the attempt, so the destructor does not roll back a second time. A failed COMMIT
  // can leave the transaction open, hence the ROLLBACK below.
  done_ = true;
  if (exec(db_, "COMMIT") == SQLITE_OK) return true;
  exec(db_, "ROLLBACK");
  return false;
}

// Call it right after the failing statement, since the next call on db replaces the code and
// message it reads.
sword sqliteFailure(OCIError* error, sqlite3* db) {
  int rc = db ? sqlite3_errcode(db) : SQLITE_ERROR;
  std::string detail = db ? sqlite3_errmsg(db) : "no database";
  if (!error) return OCI_ERROR;
  // A view the session may not read is reported as one that does not exist.
  if (rc == SQLITE_AUTH) return error->fail(942, detail);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return error->fail(54, detail);
  return error->fail(900, detail);
}

// "jobs" with the default owner "scott" gives SCOTT and JOBS, and "app.jobs" gives APP and JOBS.
// Only the first dot splits.
void splitName(const std::string& qualified, const std::string& defaultOwner, std::string* owner,
               std::string* name) {
  size_t dot = qualified.find('.');
  if (dot == std::string::npos) {
    *owner = upper(defaultOwner);
    *name = upper(qualified);
  } else {
    *owner = upper(qualified.substr(0, dot));
    *name = upper(qualified.substr(dot + 1));
  }
}

// Gives 0 or an ORA number. Owner and name in *info are filled even when the lookup fails; the
// other fields only on success.
int lookupQueue(sqlite3* db, const std::string& user, const std::string& qualified, QueueInfo* info) {
  splitName(qualified, user, &info->owner, &info->name);
  Query q(db,
          "SELECT q.queue_table, q.queue_type, t.type, t.object_type, t.multiple, t.priority_order"
          " FROM aq_queues q JOIN aq_queue_tables t ON t.owner = q.owner AND t.name = q.queue_table"
          " WHERE q.owner = ?1 AND q.name = ?2");
  q.bind(1, info->owner).bind(2, info->name);
  int rc = q.step();
  // No row means no such queue, or a queue whose table entry is gone. Any other result is an SQL
  // failure.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? 24010 : 900;
  info->table = q.text(0);
  info->queueType = q.text(1);
  info->payloadType = q.text(2);
  info->objectType = q.isNull(3) ? std::string() : q.text(3);
  info->multiple = q.integer(4) != 0;
  info->priorityOrder = q.integer(5) != 0;
  return 0;
}

// Messages of a dead process's open transaction disappear, and deliveries it had locked become
// free again.
void reclaimDead(sqlite3* db) {
  std::vector<int64_t> dead;
  {
    // The inner scope finalizes this read before the write transaction begins. UNION drops
    // duplicates, so each process number is checked once.
    Query q(db,
            "SELECT txn_pid FROM aq_messages WHERE txn IS NOT NULL UNION"
            " SELECT locked_pid FROM aq_deliveries WHERE locked_txn IS NOT NULL");
    while (q.step() == SQLITE_ROW)
      if (!processAlive(q.integer(0))) dead.push_back(q.integer(0));
  }
  // The usual case, which ends without taking the write lock.
  if (dead.empty()) return;
  WriteTxn txn(db);
  if (!txn.ok()) return;
  for (int64_t pid : dead) {
    // Deliveries go before their messages, because this subquery finds them through the message
    // rows. In the other order they would stay behind.
    Query d1(db, "DELETE FROM aq_deliveries WHERE msgid IN (SELECT msgid FROM aq_messages WHERE txn_pid = ?1"
                 " AND txn IS NOT NULL)");
    d1.bind(1, pid).step();
    Query d2(db, "DELETE FROM aq_messages WHERE txn_pid = ?1 AND txn IS NOT NULL");
    d2.bind(1, pid).step();
    Query u(db, "UPDATE aq_deliveries SET locked_txn = NULL, locked_pid = NULL WHERE locked_pid = ?1");
    u.bind(1, pid).step();
  }
  // If the commit fails, the rows stay as they were and a later call finds them again.
  txn.commit();
}

}  // namespace oci

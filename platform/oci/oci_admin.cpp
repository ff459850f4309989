// Administration of a database: users, types, queue tables, queues and
// subscribers (include/platform/ociadmin.h).
#include <cstdlib>
#include <cstring>

#include "oci_internal.h"
#include "platform/ociadmin.h"

using namespace oci;

namespace {

// Gives ora back so that a caller can set the message and return in one statement. The text is a
// strdup copy that the receiver of *message must free.
int fail(char** message, int ora, const std::string& detail) {
  if (message) *message = strdup(oraText(ora, detail).c_str());
  return ora;
}

// Accepts 1 to 30 characters, a letter first. A dot is refused, so joining two valid names with
// "." can be split again without doubt.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 30) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') return false;
  return true;
}

// A part in double quotes keeps its case; any other is upper-cased.
std::string namePart(const std::string& part) {
  // The size test keeps a lone quote, which is both front and back, from being taken as a quoted
  // part. Quotes preserve case but do not widen the character set, since qualifiedName still runs
  // validName on what was inside them.
  if (part.size() >= 2 && part.front() == '"' && part.back() == '"') return part.substr(1, part.size() - 2);
  return upper(part);
}

// OWNER.NAME, both parts valid names.
bool qualifiedName(const char* text, std::string* owner, std::string* name) {
  // Splits at the first dot: scott."Orders" gives SCOTT and Orders. In A.B.C the name part would
  // be B.C, which validName refuses because of its dot. The outputs may be written even when the
  // result is false, so use them after success alone.
  if (!text) return false;
  std::string t = text;
  size_t dot = t.find('.');
  if (dot == std::string::npos) return false;
  *owner = namePart(t.substr(0, dot));
  *name = namePart(t.substr(dot + 1));
  return validName(*owner) && validName(*name);
}

// Runs work inside one write transaction on the database at path.
template <typename Work>
int withDatabase(const char* path, char** message, Work work) {
  // Cleared first, so a successful call leaves the caller a null message. work gets the open
  // database and returns 0 or an Oracle error number; for an error it has already set the message
  // through fail.
  if (message) *message = nullptr;
  if (!path) return fail(message, 12154, "no path");
  int ora = 0;
  std::string detail;
  sqlite3* db = openDatabase(path, true, nullptr, &ora, &detail);
  if (!db) return fail(message, ora, detail);
  int rc;
  {
    // The inner block ends the transaction object's life before closeDatabase, as it works on that
    // connection.
    WriteTxn txn(db);
    if (!txn.ok()) {
      rc = fail(message, 54, sqlite3_errmsg(db));
    } else {
      rc = work(db);
      // Commit is tried after work returned 0 and not otherwise, so a type whose third attribute
      // fails to insert is not committed with the first two.
      if (rc == 0 && !txn.commit()) rc = fail(message, 900, sqlite3_errmsg(db));
    }
  }
  closeDatabase(db);
  return rc;
}

// Expects an upper-case kind and gives 0 for an unknown one, which ociAdminCreateType reports as a
// bad attribute.
int kindCode(const std::string& kind) {
  if (kind == "VARCHAR2") return OCI_TYPECODE_VARCHAR2;
  if (kind == "NUMBER") return OCI_TYPECODE_NUMBER;
  if (kind == "DATE") return OCI_TYPECODE_DATE;
  if (kind == "RAW") return OCI_TYPECODE_RAW;
  if (kind == "CLOB") return OCI_TYPECODE_CLOB;
  return 0;
}

}  // namespace

extern "C" {

// Builds the file path from a connect name. Slashes and a leading dot are refused, so the name
// stays a single file name inside the directory. VRN_OCI_DATA is used as it is, while VRN_HOME_DIR
// gets "/oracle" appended: with VRN_OCI_DATA unset and VRN_HOME_DIR=/srv, Sales becomes
// /srv/oracle/sales.db. The caller frees the result; null means the name cannot be used.
char* ociDatabasePath(const char* connect) {
  if (!connect || !*connect || connect[0] == '.') return nullptr;
  for (const char* p = connect; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-' && *p != '.') return nullptr;
  std::string dir;
  if (const char* d = std::getenv("VRN_OCI_DATA"); d && *d)
    dir = d;
  else if (const char* h = std::getenv("VRN_HOME_DIR"); h && *h)
    dir = std::string(h) + "/oracle";
  else
    dir = "./oracle";
  // Connect strings name databases without regard to case.
  std::string name = connect;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return strdup((dir + "/" + name + ".db").c_str());
}

int ociAdminCreateUser(const char* path, const char* user, const char* password, int dba, char** message) {
  // User names do not pass through namePart, so a quoted name is not unwrapped and fails validName
  // on its quote.
  std::string name = upper(user ? user : "");
  if (!validName(name)) return fail(message, 1935, "bad user name");
  if (!password) return fail(message, 1017, "no password");
  return withDatabase(path, message, [&](sqlite3* db) {
    // A new salt is drawn on each call and stored beside the hash, because the same salt is needed
    // to compute the hash again at a later check.
    std::vector<ub1> salt(16);
    randomBytes(salt.data(), salt.size());
    std::vector<ub1> hash = passwordHash(salt, password);
    // OR REPLACE turns a uniqueness conflict into an overwrite, so salt, hash and dba flag change
    // together; a repeat without dba set then takes the flag away.
    Query q(db, "INSERT OR REPLACE INTO aq_users(name, salt, hash, dba) VALUES(?1, ?2, ?3, ?4)");
    q.bind(1, name).bindBlob(2, salt.data(), salt.size()).bindBlob(3, hash.data(), hash.size());
    q.bind(4, static_cast<int64_t>(dba ? 1 : 0));
    return q.step() == SQLITE_DONE ? 0 : fail(message, 900, sqlite3_errmsg(db));
  });
}

int ociAdminCreateType(const char* path, const char* type, const char* const* attributes, int count,
                       char** message) {
  std::string owner, name;
  if (!qualifiedName(type, &owner, &name)) return fail(message, 902, "type name OWNER.NAME");
  if (count <= 0 || !attributes) return fail(message, 902, "a type needs attributes");
  // The attributes are parsed and checked completely before the database is opened, so a bad list
  // costs no write transaction.
  std::vector<std::pair<std::string, int>> attrs;
  for (int i = 0; i < count; ++i) {
    std::string a = attributes[i] ? attributes[i] : "";
    size_t colon = a.find(':');
    // Without a colon, substr takes the whole text as the name and code becomes 0, which the next
    // test rejects. "id:number" gives ID and the NUMBER code.
    std::string an = upper(a.substr(0, colon));
    int code = colon == std::string::npos ? 0 : kindCode(upper(a.substr(colon + 1)));
    if (!validName(an) || code == 0) return fail(message, 902, "attribute NAME:KIND: " + a);
    // Compares upper-cased names, so Id:NUMBER and ID:RAW count as duplicates.
    for (const auto& [n, c] : attrs)
      if (n == an) return fail(message, 957, "duplicate attribute " + an);
    attrs.emplace_back(an, code);
  }
  return withDatabase(path, message, [&](sqlite3* db) {
    Query t(db, "INSERT INTO aq_types(owner, name) VALUES(?1, ?2)");
    t.bind(1, owner).bind(2, name);
    if (t.step() != SQLITE_DONE) return fail(message, 955, owner + "." + name);
    // Positions are stored from 1, in the order the caller gave the attributes.
    for (size_t i = 0; i < attrs.size(); ++i) {
      Query a(db, "INSERT INTO aq_type_attrs(owner, type, pos, name, kind) VALUES(?1, ?2, ?3, ?4, ?5)");
      a.bind(1, owner).bind(2, name).bind(3, static_cast<int64_t>(i + 1)).bind(4, attrs[i].first);
      a.bind(5, static_cast<int64_t>(attrs[i].second));
      if (a.step() != SQLITE_DONE) return fail(message, 900, sqlite3_errmsg(db));
    }
    return 0;
  });
}

int ociAdminCreateQueueTable(const char* path, const char* table, const char* objectType, int multiple,
                             int priorityOrder, char** message) {
  std::string owner, name, typeOwner, typeName;
  if (!qualifiedName(table, &owner, &name)) return fail(message, 902, "queue table name OWNER.NAME");
  // The exception queue made below is named "AQ$_" + name + "_E": 4 + 24 + 2 = 30 characters,
  // exactly the limit of validName.
  if (name.size() > 24) return fail(message, 24019, "queue table name too long");
  if (objectType && !qualifiedName(objectType, &typeOwner, &typeName))
    return fail(message, 902, "object type OWNER.NAME");
  return withDatabase(path, message, [&](sqlite3* db) {
    if (objectType) {
      // Looked up inside the transaction that inserts the table, so the type cannot be dropped by
      // another writer between the two steps.
      Query t(db, "SELECT 1 FROM aq_types WHERE owner = ?1 AND name = ?2");
      t.bind(1, typeOwner).bind(2, typeName);
      if (t.step() != SQLITE_ROW) return fail(message, 4043, typeOwner + "." + typeName);
    }
    Query q(db,
            "INSERT INTO aq_queue_tables(owner, name, type, object_type, multiple, priority_order)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    // typeMatches in oci_aq.cpp depends on these values: it compares the payload type with "RAW"
    // and the object type with OWNER.NAME, the form bound next.
    q.bind(1, owner).bind(2, name).bind(3, std::string(objectType ? "OBJECT" : "RAW"));
    if (objectType)
      q.bind(4, typeOwner + "." + typeName);
    else
      q.bindNull(4);
    q.bind(5, static_cast<int64_t>(multiple ? 1 : 0)).bind(6, static_cast<int64_t>(priorityOrder ? 1 : 0));
    if (q.step() != SQLITE_DONE) return fail(message, 24001, owner + "." + name);
    // Each queue table gets its exception queue in the same transaction. expireMessages finds it
    // by this name pattern when a message names no usable one: for SCOTT.ORDERS_QT it is
    // SCOTT.AQ$_ORDERS_QT_E.
    Query e(db, "INSERT INTO aq_queues(owner, name, queue_table, queue_type) VALUES(?1, ?2, ?3, 'EXCEPTION_QUEUE')");
    e.bind(1, owner).bind(2, "AQ$_" + name + "_E").bind(3, name);
    return e.step() == SQLITE_DONE ? 0 : fail(message, 24006, "AQ$_" + name + "_E");
  });
}

int ociAdminCreateQueue(const char* path, const char* queue, const char* table, char** message) {
  std::string owner, name, tableOwner, tableName;
  if (!qualifiedName(queue, &owner, &name) || !qualifiedName(table, &tableOwner, &tableName))
    return fail(message, 902, "queue and queue table OWNER.NAME");
  // The row in aq_queues has one owner column and just the bare table name, so the queue's owner
  // must also be the table's.
  if (owner != tableOwner) return fail(message, 24018, "queue and queue table of different owners");
  return withDatabase(path, message, [&](sqlite3* db) {
    Query t(db, "SELECT 1 FROM aq_queue_tables WHERE owner = ?1 AND name = ?2");
    t.bind(1, owner).bind(2, tableName);
    if (t.step() != SQLITE_ROW) return fail(message, 24002, tableOwner + "." + tableName);
    Query q(db, "INSERT INTO aq_queues(owner, name, queue_table, queue_type) VALUES(?1, ?2, ?3, 'NORMAL_QUEUE')");
    q.bind(1, owner).bind(2, name).bind(3, tableName);
    return q.step() == SQLITE_DONE ? 0 : fail(message, 24006, owner + "." + name);
  });
}

int ociAdminAddSubscriber(const char* path, const char* queue, const char* consumer, char** message) {
  std::string owner, name, who = upper(consumer ? consumer : "");
  if (!qualifiedName(queue, &owner, &name)) return fail(message, 902, "queue name OWNER.NAME");
  if (!validName(who)) return fail(message, 24047, who);
  // A new subscriber gets messages enqueued from now on: OCIAQEnq reads the subscriber list when
  // it stores a message and writes one delivery per consumer then.
  return withDatabase(path, message, [&](sqlite3* db) {
    QueueInfo q;
    if (int rc = lookupQueue(db, owner, owner + "." + name, &q)) return fail(message, rc, owner + "." + name);
    // Single-consumer and exception queues keep their deliveries under an empty consumer name, so
    // a named subscriber has no place there.
    if (!q.multiple || q.queueType != "NORMAL_QUEUE") return fail(message, 24039, owner + "." + name);
    Query s(db, "INSERT INTO aq_subscribers(owner, queue, consumer) VALUES(?1, ?2, ?3)");
    s.bind(1, owner).bind(2, name).bind(3, who);
    return s.step() == SQLITE_DONE ? 0 : fail(message, 24034, who);
  });
}

}  // extern "C"

// Inside the Oracle client stand-in: the handle and value records, the
// registry that tells live handles from stale ones, errors, the call record
// and injected failures, and the database layer over SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/oci.h"

// ---- Handles and descriptors ----
// Every handle and descriptor starts with its type; the registry knows the
// live ones, so a stale or foreign pointer gives OCI_INVALID_HANDLE.
struct OciHandle {
  ub4 type;
  explicit OciHandle(ub4 t) : type(t) {}
  virtual ~OciHandle() = default;
};

namespace oci {

// Registers a new handle (or value); forgets it again.
void registerObject(const void* object, ub4 type);
void forgetObject(const void* object);
// True when object is live and of that type.
bool isLive(const void* object, ub4 type);

// Value kinds in the registry (beside the handle types).
constexpr ub4 KIND_RAW = 1001;
constexpr ub4 KIND_INSTANCE = 1002;
constexpr ub4 KIND_TYPE = 1003;

// The ORA text of a number ("ORA-25228: ..."), with detail filled in.
std::string oraText(int ora, const std::string& detail);

// The clock of the library in seconds since the epoch (with the test offset).
int64_t now();

// Upper-case copy.
std::string upper(std::string text);

// Around fork: take the library's own locks in the parent before it
// forks, give them back in parent and child afterwards, so that the child
// never starts with a lock another thread held.
void forkPrepare();
void forkDone();

// Is a process still there?
bool processAlive(int64_t pid);

}  // namespace oci

// The error of the last failed call that used the handle. Threads may share
// an error handle (a listener's callback and its polling thread do), so its
// record is guarded.
struct OCIError : OciHandle {
  OCIError() : OciHandle(OCI_HTYPE_ERROR) {}
  void clear() { set(0, std::string()); }
  // Records the error and gives OCI_ERROR.
  sword fail(int ora, const std::string& detail = std::string()) {
    set(ora, oci::oraText(ora, detail));
    return OCI_ERROR;
  }
  // Records information of a call that succeeds with it.
  void inform(int ora, const std::string& detail = std::string()) { set(ora, oci::oraText(ora, detail)); }
  int code() const {
    std::lock_guard<std::mutex> lock(mu_);
    return code_;
  }
  // Copies the record out: false when there is none.
  bool get(int* code, std::string* text) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (code_ == 0) return false;
    *code = code_;
    *text = text_;
    return true;
  }

private:
  void set(int code, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    code_ = code;
    text_ = std::move(text);
  }
  mutable std::mutex mu_;
  int code_ = 0;
  std::string text_;
};

struct OCIEnv : OciHandle {
  OCIEnv() : OciHandle(OCI_HTYPE_ENV) {}
  ub4 mode = 0;
  // Values made under this environment and not yet freed.
  std::mutex valuesMu;
  std::vector<void*> values;
  void addValue(void* v) {
    std::lock_guard<std::mutex> lock(valuesMu);
    values.push_back(v);
  }
  void dropValue(void* v) {
    std::lock_guard<std::mutex> lock(valuesMu);
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i] == v) {
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
  }
  std::vector<void*> takeValues() {
    std::lock_guard<std::mutex> lock(valuesMu);
    std::vector<void*> out;
    out.swap(values);
    return out;
  }
};

struct OCIRaw {
  OCIEnv* env = nullptr;
  std::vector<ub1> bytes;  // capacity = size()
  ub4 length = 0;
};

struct OCITypeElem {
  std::string name;
  ub2 typecode = 0;
};

struct OCIType {
  OCIEnv* env = nullptr;
  std::string schema, name;
  ub2 typecode = OCI_TYPECODE_OBJECT;
  std::vector<OCITypeElem> attrs;
  int pins = 0;
};

// An object instance: one text value per attribute and the indicator
// structure (atomic indicator first, then one per attribute).
struct OciInstance {
  OCIEnv* env = nullptr;
  std::string schema, name;
  std::vector<OCITypeElem> attrs;
  std::vector<std::string> values;
  std::vector<sb2> ind;
};

namespace oci {
struct Database;
}

struct OCIServer : OciHandle {
  OCIServer() : OciHandle(OCI_HTYPE_SERVER) {}
  ~OCIServer() override;
  std::recursive_mutex mu;
  std::string path;          // database file
  sqlite3* db = nullptr;     // while attached
  int64_t txn = 0;           // this attachment's transaction token
  uint64_t attachment = 0;   // counts the attaches: statements belong to one
  std::string user;          // after OCISessionBegin
  bool dba = false;
  bool inUserStatement = false;  // the authorizer checks user statements
};

struct OCISession : OciHandle {
  OCISession() : OciHandle(OCI_HTYPE_SESSION) {}
  ~OCISession() override;
  std::string user;
  std::string password;  // until the session begins; wiped then
  bool begun = false;
  OCIServer* server = nullptr;
};

struct OCISvcCtx : OciHandle {
  OCISvcCtx() : OciHandle(OCI_HTYPE_SVCCTX) {}
  OCIServer* server = nullptr;
  OCISession* session = nullptr;
};

struct OCIBind : OciHandle {
  OCIBind() : OciHandle(OCI_HTYPE_BIND) {}
  ub4 position = 0;
  void* value = nullptr;
  sb4 size = 0;
  ub2 dtype = 0;
  sb2* indicator = nullptr;
  ub2* length = nullptr;
};

struct OCIDefine : OciHandle {
  OCIDefine() : OciHandle(OCI_HTYPE_DEFINE) {}
  ub4 position = 0;
  void* value = nullptr;
  sb4 size = 0;
  ub2 dtype = 0;
  sb2* indicator = nullptr;
  ub2* length = nullptr;
  ub2* rcode = nullptr;
};

struct OCIStmt : OciHandle {
  OCIStmt() : OciHandle(OCI_HTYPE_STMT) {}
  ~OCIStmt() override;
  OCIEnv* env = nullptr;
  std::string text;                 // as prepared
  std::string sql;                  // translated for SQLite
  std::vector<std::string> places;  // placeholder names by position (upper case)
  std::vector<OCIBind*> binds;
  std::vector<OCIDefine*> defines;
  sqlite3_stmt* st = nullptr;
  OCIServer* server = nullptr;  // of the last execute
  uint64_t attachment = 0;      // the server's attachment it ran on
  bool prepared = false, executed = false, done = false;
  void finalize();
};

struct OCIAQAgent : OciHandle {
  OCIAQAgent() : OciHandle(OCI_DTYPE_AQAGENT) {}
  std::string name, address;
  ub4 protocol = 0;
};

struct OCIAQEnqOptions : OciHandle {
  OCIAQEnqOptions() : OciHandle(OCI_DTYPE_AQENQ_OPTIONS) {}
  ub4 visibility = OCI_ENQ_ON_COMMIT;
};

struct OCIAQDeqOptions : OciHandle {
  OCIAQDeqOptions() : OciHandle(OCI_DTYPE_AQDEQ_OPTIONS) {}
  ~OCIAQDeqOptions() override;
  std::string consumer, correlation;
  ub4 mode = OCI_DEQ_REMOVE;
  ub4 navigation = OCI_DEQ_NEXT_MSG;
  ub4 visibility = OCI_DEQ_ON_COMMIT;
  sb4 wait = OCI_DEQ_WAIT_FOREVER;
  std::vector<ub1> msgid;   // dequeue by this id when not empty
  OCIRaw* msgidRaw = nullptr;  // what OCIAttrGet gives for it
  // Navigation: the last message delivered in the queue named.
  std::string cursorQueue;
  bool haveLast = false;
  int64_t lastPriority = 0, lastSeq = 0;
  bool endOfFetch = false;
};

struct OCIAQMsgProperties : OciHandle {
  // The sender is live as an agent while the properties live, so that the
  // agent OCIAttrGet gives can be read.
  OCIAQMsgProperties();
  ~OCIAQMsgProperties() override;
  OCIAQMsgProperties(const OCIAQMsgProperties&) = delete;
  OCIAQMsgProperties& operator=(const OCIAQMsgProperties&) = delete;
  sb4 priority = 1, delay = OCI_MSG_NO_DELAY, expiration = OCI_MSG_NO_EXPIRATION;
  sb4 attempts = 0, state = OCI_MSG_READY;
  std::string correlation, exceptionQueue;
  OCIDate enqTime{};
  OCIAQAgent sender;          // own copy; OCIAttrGet gives its address
  bool haveSender = false;
  std::vector<OCIAQAgent> recipients;
  OCIRaw* originalMsgid = nullptr;
};

struct OCIAQNfyDescriptor : OciHandle {
  OCIAQNfyDescriptor() : OciHandle(OCI_DTYPE_AQNFY_DESCRIPTOR) {}
  ~OCIAQNfyDescriptor() override;
  std::string queue, consumer;
  OCIRaw* msgid = nullptr;
  OCIAQMsgProperties* properties = nullptr;
};

struct OCISubscription : OciHandle {
  OCISubscription() : OciHandle(OCI_HTYPE_SUBSCRIPTION) {}
  OCIEnv* env = nullptr;
  std::string name;
  OCISubscriptionNotify callback = nullptr;
  void* context = nullptr;
  ub4 nameSpace = 0, protocol = 0, presentation = 0;
  // While registered:
  bool registered = false;
  std::string path, owner, queue, consumer;
  int64_t lastEvent = 0;
};

namespace oci {

// ---- Call record and injected failures ----
// Records the call (when recording) and takes an injection for it:
// OCI_SUCCESS when there is none, else the status to give, with *ora set.
sword enterCall(const char* function, const std::string& arguments, int* ora);
// The injected failure, if any, of one call that has an error handle.
class Injection {
public:
  Injection(const char* function, const std::string& arguments) { status_ = enterCall(function, arguments, &ora_); }
  // True when the call must give status() at once (the error is in the handle).
  bool fails(OCIError* error) const;
  sword status() const { return status_; }
  // The result of a call whose work succeeded: OCI_SUCCESS_WITH_INFO, with
  // the information in the handle, when that was injected.
  sword done(OCIError* error) const;

private:
  sword status_ = OCI_SUCCESS;
  int ora_ = 0;
};
// The next attach failure to inject (0: none).
int takeAttachFailure();

// ---- Database layer (oci_db.cpp) ----
// Opens an existing database file (create false) or makes one; the
// connection has its busy time-out, the dictionary views and the authorizer.
// Null and *ora on failure.
sqlite3* openDatabase(const std::string& path, bool create, OCIServer* server, int* ora, std::string* detail);
void closeDatabase(sqlite3* db);
// A prepared statement with its values bound as texts, integers or blobs.
class Query {
public:
  Query(sqlite3* db, const char* sql);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return st_ != nullptr; }
  Query& bind(int index, const std::string& text);
  Query& bind(int index, int64_t value);
  Query& bindBlob(int index, const void* data, size_t size);
  Query& bindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step();
  int64_t integer(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;
  std::vector<ub1> blob(int column) const;
  sqlite3_stmt* raw() { return st_; }

private:
  sqlite3_stmt* st_ = nullptr;
};
// Runs a statement without results; SQLITE_OK or the error.
int exec(sqlite3* db, const char* sql);
// A write transaction (BEGIN IMMEDIATE); rolled back unless committed.
class WriteTxn {
public:
  explicit WriteTxn(sqlite3* db);
  ~WriteTxn();
  bool ok() const { return ok_; }
  bool commit();

private:
  sqlite3* db_;
  bool ok_ = false, done_ = false;
};
// An SQLite failure as an ORA error.
sword sqliteFailure(OCIError* error, sqlite3* db);

// Password hashing (sha256.cpp).
void sha256(const void* data, size_t size, ub1 out[32]);
std::vector<ub1> passwordHash(const std::vector<ub1>& salt, const std::string& password);
void randomBytes(void* out, size_t size);

// Rolls back what the attachment did in its open transaction.
void rollbackServer(OCIServer* server);
// Takes back the transactions of sessions whose processes are gone.
void reclaimDead(sqlite3* db);

// The RAW of an environment, new or resized to hold bytes.
OCIRaw* newRaw(OCIEnv* env);
void assignRaw(OCIRaw* raw, const ub1* bytes, size_t size);
// Frees a value made under env (RAW, instance or type).
void freeValue(OCIEnv* env, void* value);
// Date of a time in seconds (local time).
OCIDate toDate(int64_t seconds);

// Queues: names split and upper-cased, owner defaulting to the user.
struct QueueInfo {
  std::string owner, name, table, queueType, payloadType, objectType;  // objectType OWNER.NAME
  bool multiple = false, priorityOrder = false;
};
// 0 and *info, or an ORA number.
int lookupQueue(sqlite3* db, const std::string& user, const std::string& qualified, QueueInfo* info);
void splitName(const std::string& qualified, const std::string& defaultOwner, std::string* owner,
               std::string* name);

// Notification thread (oci_subscr.cpp): removes the subscription from the
// active ones; after it returns the callback is not called again.
void unregisterSubscription(OCISubscription* subscription);

}  // namespace oci

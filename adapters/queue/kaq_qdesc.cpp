// The queue-description cache: its key and value, the look-up of a queue in
// the data dictionary, the payload's type definition, and the per-adapter
// part (pinned payload type and support-library context) of a start.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ezrutil.h"
#include "k4aq.h"
#include "kaq_oracle.h"

namespace {

// A null text becomes an empty one, so a key can be built from properties without a text and
// compare has strings to work on.
CEzrString<char> copyOf(const char* text) {
  if (!text) text = "";
  return CEzrString<char>(text, std::strlen(text), 128);
}

const char kCreate[] = "CKaqAdapter::_CreateObjectDescriptor";
const char kFree[] = "CKaqAdapter::_FreeObjectDescriptor";
const char kQueueInfo[] = "CKaqAdapter::_GetQueueInfo";
const char kColumnDef[] = "CKaqAdapter::_GetColumnDef";
const char kSchemaAndName[] = "_GetSchemaAndName";
const char kExecSQL[] = "_ExecSQL";

// The dictionary queries: type, object type, owner-qualified queue and
// owner-qualified queue table of a normal queue. User, owner and name are
// always bound, never written into the text.
const char kOwnSchema[] =
    "SELECT t.type, t.object_type, :usr || '.' || q.name, :usr || '.' || q.queue_table"
    " FROM user_queue_tables t, user_queues q WHERE t.queue_table = q.queue_table"
    " AND q.queue_type = 'NORMAL_QUEUE' AND q.name = :name";
// The join includes the owner because different schemas may have queue tables of the same name.
// The user_ views of the query above cover a single schema and do not need it.
const char kAnySchema[] =
    "SELECT t.type, t.object_type, q.owner || '.' || q.name, q.owner || '.' || q.queue_table"
    " FROM sys.dba_queue_tables t, sys.dba_queues q WHERE t.queue_table = q.queue_table AND t.owner = q.owner"
    " AND q.queue_type = 'NORMAL_QUEUE' AND q.name = :name";
// The placeholders are bound by position, so the values must come as name, then owner.
const char kOtherSchema[] =
    "SELECT t.type, t.object_type, q.owner || '.' || q.name, q.owner || '.' || q.queue_table"
    " FROM sys.dba_queue_tables t, sys.dba_queues q WHERE t.queue_table = q.queue_table AND t.owner = q.owner"
    " AND q.queue_type = 'NORMAL_QUEUE' AND q.name = :name AND q.owner = :owner";

// The type definitions of the cache: made once per description, shared by
// every adapter of that queue, freed when the library is unloaded.
class TypeDefinitions {
public:
  // This is the one place where kept definitions are freed. The cached descriptions and their
  // copies only borrow the pointers.
  ~TypeDefinitions() {
    for (Column_Def* d : m_Defs) FreeTypeDef(d);
  }
  // Called with the cache's lock held; false when it cannot be kept.
  bool Keep(Column_Def* definition) {
    // On success the list owns the definition. On false it still belongs to the caller, who must
    // free it.
    try {
      m_Defs.push_back(definition);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

private:
  std::vector<Column_Def*> m_Defs;
};
// It has no lock of its own and relies on the one of gQdescLookup.
TypeDefinitions gTypeDefinitions;

// Holds the cache's lock for a scope.
class CacheLock {
public:
  // Tied to a scope because the dictionary queries made under the lock can throw; the lock is
  // released then too.
  CacheLock() { gQdescLookup.Lock(); }
  ~CacheLock() { gQdescLookup.Unlock(); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

// A statement handle freed on every way out, its define handles with it.
class Statement {
public:
  ~Statement() {
    if (m_pStmt) OCIHandleFree(m_pStmt, OCI_HTYPE_STMT);
  }
  // Null until the allocation succeeds, so a failed one leaves nothing to free.
  OCIStmt* m_pStmt = nullptr;
};

}  // namespace

CKaqQdescKey::CKaqQdescKey() : m_strUser(0, 128), m_strConnect(0, 128), m_strQueue(0, 128) {}

CKaqQdescKey::CKaqQdescKey(const char* user, const char* connect, const char* queue)
    : m_strUser(copyOf(user)), m_strConnect(copyOf(connect)), m_strQueue(copyOf(queue)) {}

CKaqQdescKey::CKaqQdescKey(const CKaqQdescKey& other)
    : m_strUser(other.m_strUser), m_strConnect(other.m_strConnect), m_strQueue(other.m_strQueue) {}

CKaqQdescKey& CKaqQdescKey::operator=(const CKaqQdescKey& other) {
  m_strUser = other.m_strUser;
  m_strConnect = other.m_strConnect;
  m_strQueue = other.m_strQueue;
  return *this;
}

// User decides first, then connect string, then queue. The comparison is case-sensitive and uses
// the texts as configured: "jobs" and "JOBS" are separate keys with a description each, although
// both are looked up as JOBS.
int CKaqQdescKey::compare(const CKaqQdescKey& other) const {
  int c = std::strcmp(m_strUser.GetPtr(), other.m_strUser.GetPtr());
  if (c == 0) c = std::strcmp(m_strConnect.GetPtr(), other.m_strConnect.GetPtr());
  if (c == 0) c = std::strcmp(m_strQueue.GetPtr(), other.m_strQueue.GetPtr());
  return c;
}

// The three operators share compare, so for two keys exactly one of them gives 1 and the order
// stays consistent.
int CKaqQdescKey::operator<(const CKaqQdescKey& other) const { return compare(other) < 0 ? 1 : 0; }
int CKaqQdescKey::operator>(const CKaqQdescKey& other) const { return compare(other) > 0 ? 1 : 0; }
int CKaqQdescKey::operator==(const CKaqQdescKey& other) const { return compare(other) == 0 ? 1 : 0; }

// Without a definition the description does not count as raw in _IsRawType.
CKaqQdesc::CKaqQdesc()
    : m_strObjectType(128, 128), m_strQueueName(128, 128), m_strQueueTable(128, 128), m_pTypeDef(nullptr) {}

CKaqQdesc::CKaqQdesc(const CKaqQdesc& other)
    : m_strObjectType(other.m_strObjectType),
      m_strQueueName(other.m_strQueueName),
      m_strQueueTable(other.m_strQueueTable),
      m_pTypeDef(other.m_pTypeDef) {}

CKaqQdesc& CKaqQdesc::operator=(const CKaqQdesc& other) {
  m_strObjectType = other.m_strObjectType;
  m_strQueueName = other.m_strQueueName;
  m_strQueueTable = other.m_strQueueTable;
  // Both sides then point to the same definition. The old pointer is not freed here, since
  // gTypeDefinitions owns what was kept.
  m_pTypeDef = other.m_pTypeDef;
  return *this;
}

// ---- The per-adapter part ----

void CKaqAdapter::_CreateObjectDescriptor(CKaqConnection& connection) {
  // A start has three steps: find or make the shared description, pin the payload type by name,
  // and create the support-library context. The last two belong to this adapter and are undone by
  // _FreeObjectDescriptor; the description stays in the cache.
  CEzrTraceFunc guard(m_pTrace, kCreate, KAQ_E_UNKNOWN);
  try {
    CKaqQdescKey key(Property(KAQ_PROP_USER).GetText(), Property(KAQ_PROP_CONNECT).GetText(),
                     Property(KAQ_PROP_QUEUE).GetText());
    {
      // Held from the look-up to the insertion, queries included: two
      // adapters never query for or insert one key at once.
      CacheLock lock;
      _EZRPOS pos = nullptr;
      if (gQdescLookup.Lookup(key, pos) == 0) {
        // The adapter keeps the address of the cached entry, not a copy, so an entry must not move
        // or vanish while an adapter uses it.
        m_pQdesc = &gQdescLookup.GetAt(pos);
      } else {
        CKaqQdesc description;
        CEzrString<char> type(32, 32);
        // This comes first because it supplies the type and object type that _GetColumnDef works
        // from. If either call throws, nothing has been inserted yet, and the next start queries
        // again.
        _GetQueueInfo(connection, key, description, type);
        description.m_pTypeDef = _GetColumnDef(connection, type, description.m_strObjectType);
        // The definition gets its owner before the cache refers to it. If the list cannot take it,
        // it is freed here, as no one else would do so.
        if (!gTypeDefinitions.Keep(description.m_pTypeDef)) {
          FreeTypeDef(description.m_pTypeDef);
          _kaqThrow(KAQ_E_MEMORY, kCreate);
        }
        int result = 0;
        CKaqQdesc& cached = gQdescLookup.NewEntry(key, result);
        cached = description;
        m_pQdesc = &cached;
      }
    }
    CEzrString<char> schema(0, 32), name(0, 32);
    // The object type is stored qualified, and OCI wants both parts separately: "SYS.RAW" gives
    // schema SYS and name RAW, so a raw queue takes the same path as an object queue.
    _GetSchemaAndName(schema, name, m_pQdesc->m_strObjectType.GetPtr());
    _kaqOracleStatus(*this, connection, "OCITypeByName",
                     OCITypeByName(connection.m_pEnv, _kaqErr(connection), connection.m_pSvc,
                                   reinterpret_cast<const OraText*>(schema.GetPtr()),
                                   static_cast<ub4>(schema.GetLen()), reinterpret_cast<const OraText*>(name.GetPtr()),
                                   static_cast<ub4>(name.GetLen()), nullptr, 0, OCI_DURATION_SESSION,
                                   OCI_TYPEGET_ALL, &m_pPayloadType),
                     kCreate);
    const int rc = adpCreateContext(&m_pAdpContext, m_pTrace, 0);
    if (rc != 0) {
      // The stop finds no context and unpins nothing: unpin here.
      m_pAdpContext = nullptr;
      OCIObjectUnpin(connection.m_pEnv, _kaqErr(connection), m_pPayloadType);
      m_pPayloadType = nullptr;
      _kaqThrow(rc, kCreate);
    }
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    guard.SetRC(e.GetRC());
    throw;
  }
}

void CKaqAdapter::_FreeObjectDescriptor(CKaqConnection& connection) {
  CEzrTraceFunc guard(m_pTrace, kFree, KAQ_E_UNKNOWN);
  // The context is the sign of a completed start: without one there is no pinned type to release.
  // A second call therefore does nothing.
  if (m_pAdpContext) {
    const int rc = adpDestroyContext(m_pAdpContext, m_pTrace);
    // On failure both members keep their values, so the type stays pinned and the call can be made
    // again.
    if (rc != 0) {
      guard.SetRC(rc);
      _kaqThrow(rc, kFree);
    }
    m_pAdpContext = nullptr;
    OCIObjectUnpin(connection.m_pEnv, _kaqErr(connection), m_pPayloadType);
    m_pPayloadType = nullptr;
  }
  guard.SetRC(0);
}

// ---- The data dictionary ----

void CKaqAdapter::_GetQueueInfo(CKaqConnection& connection, CKaqQdescKey& key, CKaqQdesc& description,
                                CEzrString<char>& type) {
  CEzrTraceFunc guard(m_pTrace, kQueueInfo, KAQ_E_UNKNOWN);
  try {
    if (m_nErrorsOnly == 0) m_pTrace->Printf("Fetching queue type...");
    CEzrString<char> owner(0, 32), name(0, 32);
    _GetSchemaAndName(owner, name, key.m_strQueue.GetPtr());
    // Oracle stores unquoted names in upper case and the queries compare exactly, so a lower-case
    // name would find no row.
    _strupr(owner.GetPtr());
    _strupr(name.GetPtr());
    // _strupr changes its text in place. The key is still needed unchanged for the insertion into
    // the cache, so a copy is converted.
    CEzrString<char> user(key.m_strUser);
    _strupr(user.GetPtr());

    char typeText[8] = "";
    char objectType[62] = "";
    char queueName[62] = "";
    char queueTable[62] = "";
    sb2 objectTypeInd = 0;
    // The order must follow the select list, because the buffers are attached by position. The
    // object type can be null, and Oracle reports an error for a null fetched without an
    // indicator.
    const KAQ_SQL_COLUMN columns[] = {
        {typeText, sizeof typeText, SQLT_STR, nullptr},
        {objectType, sizeof objectType, SQLT_STR, &objectTypeInd},
        {queueName, sizeof queueName, SQLT_STR, nullptr},
        {queueTable, sizeof queueTable, SQLT_STR, nullptr},
    };
    const int columnCount = static_cast<int>(sizeof columns / sizeof columns[0]);
    // With user SCOTT, "hr.jobs" becomes owner HR and name JOBS and is looked up in that schema
    // alone. "jobs" and "scott.jobs" go to the user's own schema first.
    if (owner.GetLen() != 0 && CompareNoCase(owner, user.GetPtr()) != 0) {
      const char* values[] = {name.GetPtr(), owner.GetPtr()};
      _ExecSQL(connection, kOtherSchema, values, 2, columns, columnCount);
    } else {
      // A failure of the first query, a missing row included, leads to the search across schemas.
      // A failure of that second query reaches the caller.
      try {
        // The user appears twice because :usr does: in a SQL statement each occurrence is a
        // position of its own.
        const char* values[] = {user.GetPtr(), user.GetPtr(), name.GetPtr()};
        _ExecSQL(connection, kOwnSchema, values, 3, columns, columnCount);
      } catch (const CEzrException&) {
        const char* values[] = {name.GetPtr()};
        _ExecSQL(connection, kAnySchema, values, 1, columns, columnCount);
      }
    }
    type = typeText;
    description.m_strQueueName = queueName;
    description.m_strQueueTable = queueTable;
    // A queue without an object type gets the name of Oracle's raw type, because the start needs a
    // name to look up.
    if (objectTypeInd == OCI_IND_NULL) {
      description.m_strObjectType = "SYS.RAW";
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Queue type: %s", type.GetPtr());
    } else {
      description.m_strObjectType = objectType;
      if (m_nErrorsOnly == 0)
        m_pTrace->Printf("Queue type: %s, Object type: %s", type.GetPtr(), description.m_strObjectType.GetPtr());
    }
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    guard.SetRC(e.GetRC());
    throw;
  }
}

void CKaqAdapter::_ExecSQL(CKaqConnection& connection, const char* statement, const char* const* values,
                           int valueCount, const KAQ_SQL_COLUMN* columns, int columnCount) {
  // The steps depend on each other: prepare, bind, execute, define, fetch. The values are bound by
  // address and must stay alive until the execution; the fetch writes straight into the caller's
  // buffers.
  CEzrTraceFunc guard(m_pTrace, kExecSQL, KAQ_E_UNKNOWN);
  auto oracle = [&](sword status, const char* label) {
    return _kaqOracleStatus(*this, connection, label, status, kExecSQL);
  };
  try {
    Statement stmt;
    oracle(OCIHandleAlloc(connection.m_pEnv, reinterpret_cast<void**>(&stmt.m_pStmt), OCI_HTYPE_STMT, 0, nullptr),
           "OCIHandleAlloc");
    oracle(OCIStmtPrepare(stmt.m_pStmt, _kaqErr(connection), reinterpret_cast<const OraText*>(statement),
                          static_cast<ub4>(std::strlen(statement)), OCI_NTV_SYNTAX, OCI_DEFAULT),
           "OCIStmtPrepare");
    for (int i = 0; i < valueCount; ++i) {
      OCIBind* bind = nullptr;
      // OCI counts positions from 1, hence i + 1. The length includes the terminating null, as
      // SQLT_STR expects.
      oracle(OCIBindByPos(stmt.m_pStmt, &bind, _kaqErr(connection), static_cast<ub4>(i + 1),
                          const_cast<char*>(values[i]), static_cast<sb4>(std::strlen(values[i]) + 1), SQLT_STR,
                          nullptr, nullptr, nullptr, 0, nullptr, OCI_DEFAULT),
             "OCIBindByPos");
    }
    // Zero iterations run the query without fetching, because the output buffers are attached only
    // afterwards.
    oracle(OCIStmtExecute(connection.m_pSvc, stmt.m_pStmt, _kaqErr(connection), 0, 0, nullptr, nullptr, OCI_DEFAULT),
           "OCIStmtExecute");
    // The array holds only the handle pointers; the handles themselves go with the statement. At
    // least one element is allocated, even for no columns.
    std::unique_ptr<OCIDefine*[]> defines(new (std::nothrow) OCIDefine*[columnCount > 0 ? columnCount : 1]);
    if (!defines) _kaqThrow(KAQ_E_MEMORY, kExecSQL);
    for (int i = 0; i < columnCount; ++i) {
      defines[i] = nullptr;
      oracle(OCIDefineByPos(stmt.m_pStmt, &defines[i], _kaqErr(connection), static_cast<ub4>(i + 1),
                            columns[i].pBuffer, columns[i].nSize, columns[i].nType, columns[i].pIndicator, nullptr,
                            nullptr, OCI_DEFAULT),
             "OCIDefineByPos");
    }
    // Only the first row is used.
    const sword status = OCIStmtFetch(stmt.m_pStmt, _kaqErr(connection), 1, OCI_FETCH_NEXT, OCI_DEFAULT);
    // Tested before the status rule, so that a queue that was not found is reported as
    // KAQ_E_QUEUE_NAME and not as an Oracle error.
    if (status == OCI_NO_DATA) _kaqThrow(KAQ_E_QUEUE_NAME, kExecSQL);
    oracle(status, "OCIStmtFetch");
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    guard.SetRC(e.GetRC());
    throw;
  }
}

// ---- The payload type ----

Column_Def* CKaqAdapter::_GetColumnDef(CKaqConnection& connection, CEzrString<char>& type,
                                       CEzrString<char>& objectType) {
  // A raw queue is described by passing no type name. The caller owns the returned definition
  // until gTypeDefinitions takes it.
  CEzrTraceFunc guard(m_pTrace, kColumnDef, KAQ_E_UNKNOWN);
  const bool raw = type == "RAW";
  int error = 0;
  Column_Def* definition =
      BuildTypeDef(raw ? nullptr : objectType.GetPtr(), "ORACLE", &connection.m_DbContext, &error, 2);
  // Whatever code the library gives, the caller gets KAQ_E_SETUP. The code only decides whether
  // the failure is traced.
  if (!definition) {
    if (error != 0) {
      _ErrorTraceStep();
      m_pTrace->Printf("%s", raw ? "*ERR: BuildTypeDef(RAW) failed" : "*ERR: BuildTypeDef(ADT) failed");
    }
    guard.SetRC(KAQ_E_SETUP);
    _kaqThrow(KAQ_E_SETUP, kColumnDef);
  }
  guard.SetRC(0);
  return definition;
}

void CKaqAdapter::_GetSchemaAndName(CEzrString<char>& schema, CEzrString<char>& name, const char* text) {
  CEzrTraceFunc guard(m_pTrace, kSchemaAndName, KAQ_E_UNKNOWN);
  if (!text) {
    guard.SetRC(KAQ_E_NULL);
    _kaqThrow(KAQ_E_NULL, kSchemaAndName);
  }
  // The first dot divides: "HR.JOBS" gives HR and JOBS, "A.B.C" gives A and B.C. A text without a
  // dot is all name, and its empty schema makes _GetQueueInfo start with the user's own queues.
  const char* dot = std::strchr(text, '.');
  if (dot) {
    Copy(schema, text, static_cast<uint64_t>(dot - text));
    name = dot + 1;
  } else {
    schema = "";
    name = text;
  }
  guard.SetRC(0);
}

// Gives 0 as long as no description or definition is set. The kind alone is not enough: a
// definition with attributes does not count as raw.
int CKaqAdapter::_IsRawType() {
  const Column_Def* d = m_pQdesc ? m_pQdesc->m_pTypeDef : nullptr;
  return d && d->nKind == ADP_KIND_RAW && d->nAttrs == 0 && !d->pAttrs ? 1 : 0;
}

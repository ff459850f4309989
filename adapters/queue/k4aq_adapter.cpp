// CKaqAdapter: construction, destruction and the framework operations.
#include <cstring>
#include <new>

#include "k4aq.h"
#include "kaq_oracle.h"

// Types of the adapter's own properties 1000 to 1018, in id order.
const int gKaqAdaptProps[KAQ_PROP_COUNT] = {
    EZR_PROPTYPE_TEXT,     // 1000 user
    EZR_PROPTYPE_TEXT,     // 1001 password
    EZR_PROPTYPE_TEXT,     // 1002 connect string
    EZR_PROPTYPE_TEXT,     // 1003 queue
    EZR_PROPTYPE_TEXT,     // 1004 exception queue
    EZR_PROPTYPE_TEXT,     // 1005 trace file
    EZR_PROPTYPE_INTEGER,  // 1006 trace level
    EZR_PROPTYPE_INTEGER,  // 1007 priority
    EZR_PROPTYPE_INTEGER,  // 1008 delay
    EZR_PROPTYPE_INTEGER,  // 1009 expiration
    EZR_PROPTYPE_TEXT,     // 1010 correlation
    EZR_PROPTYPE_TEXT,     // 1011 consumer or recipients
    EZR_PROPTYPE_INTEGER,  // 1012 immediate visibility
    EZR_PROPTYPE_INTEGER,  // 1013 header block
    EZR_PROPTYPE_TEXT,     // 1014 sender
    EZR_PROPTYPE_TEXT,     // 1015 database-definition file
    EZR_PROPTYPE_TEXT,     // 1016 database name
    EZR_PROPTYPE_TEXT,     // 1017 backup file
    EZR_PROPTYPE_INTEGER,  // 1018 dequeue without data
};

namespace {

// Every connection the framework hands over is one of ours.
CKaqConnection& ours(CEzrConnection& connection, const char* function) {
  // The pointer form of the cast gives null for a foreign type instead of throwing std::bad_cast,
  // so the mismatch is reported as EZR_E_OBJECT together with the name of the calling operation.
  CKaqConnection* c = dynamic_cast<CKaqConnection*>(&connection);
  if (!c) _kaqThrow(EZR_E_OBJECT, function);
  return *c;
}

// The const_cast only lets this overload share the checked cast above. The result goes back out as
// a const reference, so callers gain no write access.
const CKaqConnection& ours(const CEzrConnection& connection, const char* function) {
  return ours(const_cast<CEzrConnection&>(connection), function);
}

// strcmp promises only the sign of its result, not its size. Reducing it to -1, 0 or 1 gives text
// comparisons the same result values as the number comparisons in CompareConnection.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

// Every pointer that the destructor or a notification tests has to start out null, because a
// non-null m_pFifo or m_pSubscrCtx is taken to mean that a listener is running. The trace starts
// at gDebugTrace, so the operations have a valid target even before ValidateProperties sets up
// another one.
CKaqAdapter::CKaqAdapter(CEzrCard& card)
    : CEzrAdapter(card),
      m_pTrace(&gDebugTrace),
      m_pQdesc(nullptr),
      m_pDeqOptions(nullptr),
      m_pEnqOptions(nullptr),
      m_pMsgProperties(nullptr),
      m_pPayloadType(nullptr),
      m_pPayload(nullptr),
      m_pPayloadInd(nullptr),
      m_nRawInd(-1),
      m_pMsgId(nullptr),
      m_nNavigation(1),
      m_ppRecipients(nullptr),
      m_nRecipients(0),
      m_bListening(0),
      m_bTraceAppend(0),
      m_Trace(),
      m_pAdpContext(nullptr),
      m_bBackup(0),
      m_nErrorsOnly(0),
      m_pFifo(nullptr),
      m_pSender(nullptr),
      m_nInstanceId(0),
      m_pSubscrCtx(nullptr) {
  // The type table is matched to the ids by position: entry i describes property KAQ_PROP_USER +
  // i. Entry 6, for example, makes 1006 an integer. A new property therefore needs its table entry
  // at the same offset as its id, and KAQ_PROP_COUNT has to grow with it.
  NewPropertySet(KAQ_PROP_USER, KAQ_PROP_COUNT, gKaqAdaptProps);
  // The interlocked increment gives adapters built at the same time on different threads different
  // numbers. The number ties the trace lines of one instance together.
  m_nInstanceId = static_cast<int32_t>(ezrInterlockedIncrement(&m_lInstanceCount));
  gDebugTrace.Printf("AQ Instance ID = %d", m_nInstanceId);
}

CKaqAdapter::~CKaqAdapter() {
  // A listener the framework never stopped: nothing may call back into the
  // adapter once it is gone.
  if (m_pFifo || m_pSubscrCtx) {
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    // Failures while ending the listener are therefore swallowed here.
    try {
      CKaqConnection* con = m_pSubscrCtx ? m_pSubscrCtx->m_pConnection : nullptr;
      // The connection may have been destroyed before the adapter. A pointer that no longer passes
      // the framework's check is replaced by null, and the listener is then ended without a
      // connection.
      if (con && EzrCheckObjectValid(con, EZR_OBJ_CONNECTION) != 0) con = nullptr;
      _EndListener(con);
    } catch (...) {
    }
  }
  if (m_nErrorsOnly == 0) gDebugTrace.Printf("Instance ID = %d", m_nInstanceId);
}

// Gives the map's instance number for trace lines, or 0 when the adapter has no card or the card
// has no map. The dynamic_cast of a null object is null as well, so an unset card property takes
// the same path.
int CKaqAdapter::_MapInstance() const {
  CEzrCard* card = dynamic_cast<CEzrCard*>(Property(EZR_ADPROP_CARD).GetObject());
  CEzrMap* map = card ? card->GetMap() : nullptr;
  return map ? map->Property(KAQ_MAPPROP_INSTANCE).GetInt() : 0;
}

// Common end of a failed operation; it never returns normally. Call it only from inside a catch
// handler: with a null exception it finishes with a bare throw, which needs an exception in flight
// and would otherwise terminate the process.
void CKaqAdapter::_FailOperation(const CEzrException* exception) {
  _ErrorTraceStep();
  if (exception) {
    try {
      Property(EZR_ADPROP_RC) = exception->GetRC();
      Property(EZR_ADPROP_TEXT) = exception->GetText();
    } catch (...) {
      // The failure itself goes on to the framework.
    }
    _kaqTraceException(*m_pTrace, *exception);
    throw *exception;
  }
  // The inner handler is finished before the bare throw below is reached, so that throw passes on
  // the original exception and not one raised while setting these properties.
  try {
    Property(EZR_ADPROP_RC) = KAQ_E_UNKNOWN;
    Property(EZR_ADPROP_TEXT) = "Unknown exception occured";
  } catch (...) {
  }
  m_pTrace->Printf("*ERR: Unknown exception occured");
  throw;
}

// The other adapter is not examined: the answer is -2 for every pair, and its address serves only
// the trace.
long CKaqAdapter::CompareWatches(const CEzrAdapter& other) {
  CEzrTraceFunc guard(m_pTrace, "CKaqAdapter::CompareWatches", KAQ_E_UNKNOWN);
  if (m_nErrorsOnly == 0) {
    m_pTrace->Printf("Comparing watches (map = %d, ad = %d, ad1 = 0x%p)...", _MapInstance(), m_nInstanceId,
                     static_cast<const void*>(&other));
    m_pTrace->Printf("Comparing watches completed successfully.");
  }
  // The guard starts with KAQ_E_UNKNOWN, so each successful way out has to set its own code first.
  // An exit that skips this leaves the unknown error in place.
  guard.SetRC(0);
  return -2;
}

long CKaqAdapter::CompareResources(const CEzrAdapter& other) {
  CEzrTraceFunc guard(m_pTrace, "CKaqAdapter::CompareResources", KAQ_E_UNKNOWN);
  if (m_nErrorsOnly == 0) {
    m_pTrace->Printf("Comparing resources (map = %d, ad = %d, ad1 = 0x%p)...", _MapInstance(), m_nInstanceId,
                     static_cast<const void*>(&other));
    m_pTrace->Printf("Comparing resources completed successfully.");
  }
  guard.SetRC(0);
  return -2;
}

// Nothing is sent to the database here, since Oracle opens a transaction implicitly with the first
// change. The call only checks the connection type and traces; EndTransaction does the real work.
void CKaqAdapter::BeginTransaction(CEzrConnection& connection) {
  CEzrTraceFunc guard(m_pTrace, "CKaqAdapter::BeginTransaction", KAQ_E_UNKNOWN);
  const CKaqConnection& con = ours(connection, "CKaqAdapter::BeginTransaction");
  if (m_nErrorsOnly == 0) {
    m_pTrace->Printf("Starting a transaction (map = %d, ad = %d, con = %d)...", _MapInstance(), m_nInstanceId,
                     con.m_nInstanceId);
    m_pTrace->Printf("Transaction started successfully.");
  }
  guard.SetRC(0);
}

// A rollback value of 0 commits and any other value rolls back. Both act on the connection's
// service context, so they cover all work done in its current transaction, not just this adapter's
// messages.
void CKaqAdapter::EndTransaction(CEzrConnection& connection, int rollback) {
  static const char kName[] = "CKaqAdapter::EndTransaction";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    CKaqConnection& con = ours(connection, kName);
    if (rollback == 0) {
      if (m_nErrorsOnly == 0)
        m_pTrace->Printf("Committing transaction (map = %d, ad = %d, con = %d)...", _MapInstance(), m_nInstanceId,
                         con.m_nInstanceId);
      _kaqOracleStatus(*this, con, "OCITransCommit", OCITransCommit(con.m_pSvc, con.m_pErr, OCI_DEFAULT), kName);
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Transaction committed successfully.");
    } else {
      if (m_nErrorsOnly == 0)
        m_pTrace->Printf("Rolling back transaction (map = %d, ad = %d, con = %d)...", _MapInstance(),
                         m_nInstanceId, con.m_nInstanceId);
      _kaqOracleStatus(*this, con, "OCITransRollback", OCITransRollback(con.m_pSvc, con.m_pErr, OCI_DEFAULT),
                       kName);
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Transaction rolled back successfully.");
    }
    guard.SetRC(0);
  }
  KAQ_OPERATION_END(kName)
}

long CKaqAdapter::Get(CEzrConnection& connection) {
  static const char kName[] = "CKaqAdapter::Get";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    CKaqConnection& con = ours(connection, kName);
    if (m_nErrorsOnly == 0) {
      // The action is read here only to word the trace line: 1 prints KEEP, 2 prints DELETE and
      // any other value prints a question mark.
      const int action = Property(EZR_ADPROP_ACTION).GetInt();
      const char* how = action == 1 ? "KEEP" : (action == 2 ? "DELETE" : "?");
      m_pTrace->Printf("Dequeuing (%s) a message (map = %d, ad = %d, con = %d)...", how, _MapInstance(),
                       m_nInstanceId, con.m_nInstanceId);
    }
    // A zero result means a message was fetched, and only then is its content processed. An empty
    // queue is not an error: the method returns 0 in both cases, and EZR_ADPROP_GOT_MESSAGES tells
    // them apart.
    if (_Dequeue(con) == 0) {
      _ProcessObject(con);
      Property(EZR_ADPROP_GOT_MESSAGES) = 1;
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Message dequeued successfully.");
    } else {
      Property(EZR_ADPROP_GOT_MESSAGES) = 0;
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Get: No messages found.");
    }
    guard.SetRC(0);
    return 0;
  }
  KAQ_OPERATION_END(kName)
}

void CKaqAdapter::Put(CEzrConnection& connection) {
  static const char kName[] = "CKaqAdapter::Put";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    CKaqConnection& con = ours(connection, kName);
    if (m_nErrorsOnly == 0)
      m_pTrace->Printf("Enqueuing a message (map = %d, ad = %d, con = %d)...", _MapInstance(), m_nInstanceId,
                       con.m_nInstanceId);
    int lobs = 0;
    // A zero result means there is nothing to enqueue, which counts as success. Otherwise lobs
    // reports whether large objects still have to be written once the message is in the queue.
    if (_ProcessData(con, lobs) == 0) {
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Message NOT enqueued.");
      guard.SetRC(0);
      return;
    }
    _Enqueue(con);
    if (lobs) {
      // A message whose large objects did not go out is no success: the
      // framework rolls the enqueue back.
      const int rc = _ProcessDataWriteLobs(con);
      if (rc != 0) {
        // The code is set before the throw so that the guard reports the real cause and not its
        // initial KAQ_E_UNKNOWN.
        guard.SetRC(rc);
        _kaqThrow(rc, kName);
      }
    }
    if (m_nErrorsOnly == 0) m_pTrace->Printf("Message enqueued successfully.");
    guard.SetRC(0);
  }
  KAQ_OPERATION_END(kName)
}

void CKaqAdapter::ValidateProperties() {
  static const char kName[] = "CKaqAdapter::ValidateProperties";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    if (m_nErrorsOnly == 0)
      m_pTrace->Printf("Validating properties (map = %d, ad = %d)...", _MapInstance(), m_nInstanceId);
    // The order matters: defaults first, then the command line on top of them, then the check,
    // which has to see the final values. The trace is set up only after the properties passed, and
    // the dump follows it.
    _SetDefaultProperties();
    _ParseCommandLine();
    _CheckProperties();
    _SetTrace(m_pTrace, dynamic_cast<CEzrTrace*>(Property(EZR_ADPROP_TRACE).GetObject()));
    _DumpAdapterInfo();
    if (m_nErrorsOnly == 0) m_pTrace->Printf("Validating properties completed successfully.");
    guard.SetRC(0);
  }
  KAQ_OPERATION_END(kName)
}

long CKaqAdapter::ValidateConnection(const CEzrConnection& connection) {
  static const char kName[] = "CKaqAdapter::ValidateConnection";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    const CKaqConnection& con = ours(connection, kName);
    if (m_nErrorsOnly == 0)
      m_pTrace->Printf("Validating connection (map = %d, ad = %d, con = %d)...", _MapInstance(), m_nInstanceId,
                       con.m_nInstanceId);
    // A dead connection is an answer and not an exception: the non-zero code is returned to the
    // caller. The invalid case is traced even when only errors are wanted.
    const int rc = adpOraCheckConnection(con.m_pEnv, con.m_pErr, con.m_pSvc);
    if (rc == 0) {
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Connection valid.");
    } else {
      m_pTrace->Printf("Connection invalid.");
    }
    guard.SetRC(rc);
    return rc;
  }
  KAQ_OPERATION_END(kName)
}

// Orders a connection against this adapter's settings, with 0 meaning that the adapter can use it.
// The first difference decides. For example, with equal connect strings, user "A" on the
// connection and "B" on the adapter give -1, and the password is not looked at.
long CKaqAdapter::CompareConnection(const CEzrConnection& connection) {
  static const char kName[] = "CKaqAdapter::CompareConnection";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    const CKaqConnection& con = ours(connection, kName);
    if (m_nErrorsOnly == 0)
      m_pTrace->Printf("Comparing connection (map = %d, ad = %d, con = %d)...", _MapInstance(), m_nInstanceId,
                       con.m_nInstanceId);
    // Texts: the connection's value first; the password right after the
    // user, so that a session is never shared with a wrong password.
    int order = sign(std::strcmp(con.m_strConnect.GetPtr(), Property(KAQ_PROP_CONNECT).GetText()));
    if (order == 0) order = sign(std::strcmp(con.m_strUser.GetPtr(), Property(KAQ_PROP_USER).GetText()));
    if (order == 0) order = sign(std::strcmp(con.m_strPassword.GetPtr(), Property(KAQ_PROP_PASSWORD).GetText()));
    // The session settings matter only while the connection is in use. An idle one with the same
    // connect string, user and password is equal whatever its scope or action was.
    if (order == 0 && con.InUse()) {
      CEzrCard* card = dynamic_cast<CEzrCard*>(Property(EZR_ADPROP_CARD).GetObject());
      if (!card) {
        _ErrorTraceStep();
        m_pTrace->Printf("*ERR: No card defined");
        guard.SetRC(KAQ_E_NO_CARD);
        _kaqThrow(KAQ_E_NO_CARD, kName);
      }
      // Numbers: the adapter's value first.
      const int mine[] = {Property(EZR_ADPROP_SCOPE).GetInt(), Property(EZR_ADPROP_307).GetInt(),
                          Property(EZR_ADPROP_ACTION).GetInt(), card->Property(KAQ_CARDPROP_MODE).GetInt(),
                          Property(EZR_ADPROP_GLOBAL_TRANS).GetInt()};
      // This list has to stay parallel to the one above, as entries are compared by index. With
      // scopes equal and an adapter action of 1 against 2 on the connection, the loop gives -1
      // provided property 307 matches too, and stops there.
      const int theirs[] = {con.m_nScope, con.m_nProp307, con.m_nAction, con.m_nCardMode, con.m_bGlobalTrans};
      for (size_t i = 0; i < sizeof mine / sizeof mine[0] && order == 0; ++i)
        order = mine[i] < theirs[i] ? -1 : (mine[i] > theirs[i] ? 1 : 0);
    }
    if (m_nErrorsOnly == 0)
      m_pTrace->Printf("Connection is %s", order == 0 ? "EQUAL" : (order < 0 ? "LESS" : "GREATER"));
    guard.SetRC(0);
    return order;
  }
  KAQ_OPERATION_END(kName)
}

void CKaqAdapter::OnNotify(int code, int, CEzrBase* connection) {
  static const char kName[] = "CKaqAdapter::OnNotify";
  CEzrTraceFunc guard(m_pTrace, kName, KAQ_E_UNKNOWN);
  try {
    // Other codes are ignored with success before the connection is looked at, so they may arrive
    // with a null or foreign one. The check also keeps the code within the range handled below.
    if (code < EZR_NOTIFY_GETSTART || code > EZR_NOTIFY_LISTENSTOP) {
      guard.SetRC(0);
      return;
    }
    CKaqConnection* con = dynamic_cast<CKaqConnection*>(connection);
    if (!con) {
      guard.SetRC(KAQ_E_NULL);
      _kaqThrow(KAQ_E_NULL, kName);
    }
    // Indexed directly by the notification code, with an empty slot for 0. The two listen codes
    // lie beyond the table and have to be caught by their own branches before it is used.
    static const char* const kLines[] = {
        nullptr,
        "Received GETSTART notification (map = %d, ad = %d, con = %d).",
        "Received GETSTOP notification (map = %d, ad = %d, con = %d).",
        "Received PUTSTART notification (map = %d, ad = %d, con = %d).",
        "Received PUTSTOP notification (map = %d, ad = %d, con = %d).",
    };
    if (m_nErrorsOnly == 0) {
      if (code == EZR_NOTIFY_LISTENSTART)
        m_pTrace->Printf("Received LISTENSTART notification (ad = %d, con = %d).", m_nInstanceId, con->m_nInstanceId);
      else if (code == EZR_NOTIFY_LISTENSTOP)
        m_pTrace->Printf("Received LISTENSTOP notification (ad = %d, con = %d).", m_nInstanceId, con->m_nInstanceId);
      else
        m_pTrace->Printf(kLines[code], _MapInstance(), m_nInstanceId, con->m_nInstanceId);
    }
    switch (code) {
      case EZR_NOTIFY_GETSTART:
        // Cleared before _OnStartGet, so that an ordinary get does not run with the flag left over
        // from an earlier listen on the same adapter.
        m_bListening = 0;
        _OnStartGet(*con);
        break;
      case EZR_NOTIFY_GETSTOP: _OnStopGet(*con); break;
      case EZR_NOTIFY_PUTSTART: _OnStartPut(*con); break;
      case EZR_NOTIFY_PUTSTOP: _OnStopPut(*con); break;
      case EZR_NOTIFY_LISTENSTART:
        // A start without the stop of the one before ends that one first:
        // its polling thread holds the browse until it ends.
        if (m_pFifo || m_pSubscrCtx) {
          _EndListener(con);
          _OnStopGet(*con);
        }
        // The flag is set first, in contrast to GETSTART, which clears it before the same call.
        // The get side is started before the listener is set up on the connection.
        m_bListening = 1;
        _OnStartGet(*con);
        _init8iListener(*con);
        break;
      case EZR_NOTIFY_LISTENSTOP:
        // Teardown runs in the reverse order of the start: the listener ends before the get side
        // that was started for it is stopped.
        _EndListener(con);
        _OnStopGet(*con);
        break;
    }
    guard.SetRC(0);
  }
  KAQ_OPERATION_END(kName)
}

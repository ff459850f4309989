// CKaqConnection: one Oracle session of the adapter, opened through the
// client library or, inside a global transaction, taken from the
// transaction manager.
#include <cstdint>
#include <cstring>

#include "ezrutil.h"
#include "kaq_oracle.h"

namespace {

const char kConnect[] = "CKaqConnection::Connect";
const char kDisconnect[] = "CKaqConnection::Disconnect";

// A pointer in the 32-bit hexadecimal form of the trace lines.
unsigned hex32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

CKaqConnection::CKaqConnection()
    : m_pEnv(nullptr),
      m_pErr(nullptr),
      m_pSrv(nullptr),
      m_pSvc(nullptr),
      m_pUsr(nullptr),
      m_nScope(0),
      m_nProp307(0),
      m_nAction(0),
      m_nCardMode(0),
      m_bGlobalTrans(0),
      m_nErrorsOnly(0),
      m_pSubscription(nullptr),
      m_nInstanceId(0) {
  std::memset(&m_DbContext, 0, sizeof m_DbContext);
  m_nInstanceId = static_cast<int32_t>(ezrInterlockedIncrement(&m_lInstanceCount));
  gDebugTrace.Printf("Instance ID = %d", m_nInstanceId);
}

// A connection still connected gives its handles back, so that a
// long-running process does not keep a session per lost connection; its
// subscription is unregistered first, so no notification arrives on handles
// that are gone. In a global transaction the environment and the service
// context stay the transaction manager's.
CKaqConnection::~CKaqConnection() {
  if (m_nErrorsOnly == 0)
    gDebugTrace.Printf(
        "Instance ID = %d host:user=%s:%s m_pEnv=0x%x m_pErr=0x%x m_pSrv=0x%x m_pSvc=0x%x m_pUsr=0x%x", m_nInstanceId,
        m_strConnect.GetPtr(), m_strUser.GetPtr(), hex32(m_pEnv), hex32(m_pErr), hex32(m_pSrv), hex32(m_pSvc),
        hex32(m_pUsr));
  if (m_pEnv) {
    if (m_pSubscription) {
      if (m_pSvc && m_pErr) OCISubscriptionUnRegister(m_pSvc, m_pSubscription, m_pErr, OCI_DEFAULT);
      OCIHandleFree(m_pSubscription, OCI_HTYPE_SUBSCRIPTION);
      m_pSubscription = nullptr;
    }
    if (m_pUsr && m_pSvc && m_pErr) OCISessionEnd(m_pSvc, m_pErr, m_pUsr, OCI_DEFAULT);
    if (m_pSrv && m_pErr) OCIServerDetach(m_pSrv, m_pErr, OCI_DEFAULT);
    _FreeHandles();
  }
  std::memset(&m_DbContext, 0, sizeof m_DbContext);
  m_pEnv = nullptr;
  m_pErr = nullptr;
  m_pSrv = nullptr;
  m_pSvc = nullptr;
  m_pUsr = nullptr;
  m_strUser = "";
  m_strConnect = "";
  explicit_bzero(m_strPassword.GetPtr(), m_strPassword.GetLen());
  m_strPassword = "";
  m_nScope = m_nProp307 = m_nAction = m_nCardMode = m_bGlobalTrans = m_nErrorsOnly = 0;
}

void CKaqConnection::_FreeHandles() {
  if (m_pUsr) OCIHandleFree(m_pUsr, OCI_HTYPE_SESSION);
  if (m_pSvc && !m_bGlobalTrans) OCIHandleFree(m_pSvc, OCI_HTYPE_SVCCTX);
  if (m_pSrv) OCIHandleFree(m_pSrv, OCI_HTYPE_SERVER);
  if (m_pErr) OCIHandleFree(m_pErr, OCI_HTYPE_ERROR);
  if (m_pEnv && !m_bGlobalTrans) OCIHandleFree(m_pEnv, OCI_HTYPE_ENV);
  m_pUsr = nullptr;
  m_pSvc = nullptr;
  m_pSrv = nullptr;
  m_pErr = nullptr;
  m_pEnv = nullptr;
  std::memset(&m_DbContext, 0, sizeof m_DbContext);
}

void CKaqConnection::Connect(const CEzrAdapter& base) {
  CKaqAdapter& adapter = const_cast<CKaqAdapter&>(dynamic_cast<const CKaqAdapter&>(base));
  CEzrTrace* trace = adapter.m_pTrace ? adapter.m_pTrace : &gDebugTrace;
  m_nErrorsOnly = adapter.m_nErrorsOnly;
  CEzrTraceFunc guard(trace, kConnect, KAQ_E_UNKNOWN);
  const bool progress = m_nErrorsOnly == 0;
  auto fail = [&](int rc, const char* line) {
    adapter._ErrorTraceStep();
    trace->Printf("%s", line);
    _kaqThrow(rc, kConnect);
  };
  // A call made before an error handle exists reports its own failure.
  auto setup = [&](sword status, const char* label) {
    if (status == OCI_SUCCESS) return;
    adapter._ErrorTraceStep();
    trace->Printf(0, "*ERR: %s - Failed (%d)", label, status);
    _kaqThrow(KAQ_E_SETUP, kConnect);
  };
  auto oracle = [&](sword status, const char* label) {
    return _kaqOracleStatus(adapter, *this, label, status, kConnect);
  };
  try {
    if (progress) trace->Printf("Connecting to Oracle (con = %d)...", m_nInstanceId);
    const int retryOn = adapter.Property(EZR_ADPROP_RETRY_ON).GetInt();
    int attempts = adapter.Property(EZR_ADPROP_RETRY_COUNT).GetInt();
    const int interval = adapter.Property(EZR_ADPROP_RETRY_INTERVAL).GetInt();
    CEzrCard* card = dynamic_cast<CEzrCard*>(adapter.Property(EZR_ADPROP_CARD).GetObject());
    if (!card) fail(KAQ_E_NO_CARD, "*ERR: No card defined");

    // Copies taken before any Oracle call; they outlive Disconnect.
    m_strUser = adapter.Property(KAQ_PROP_USER).GetText();
    m_strConnect = adapter.Property(KAQ_PROP_CONNECT).GetText();
    m_strPassword = adapter.Property(KAQ_PROP_PASSWORD).GetText();
    m_nScope = adapter.Property(EZR_ADPROP_SCOPE).GetInt();
    m_nProp307 = adapter.Property(EZR_ADPROP_307).GetInt();
    m_nAction = adapter.Property(EZR_ADPROP_ACTION).GetInt();
    m_nCardMode = card->Property(KAQ_CARDPROP_MODE).GetInt();
    m_bGlobalTrans = adapter.Property(EZR_ADPROP_GLOBAL_TRANS).GetInt();

    if (progress) {
      trace->Printf("HostID  : %s", m_strConnect.GetPtr());
      trace->Printf("Password: *****");
      if (retryOn)
        trace->Printf("Retry: ON, Attempts: %d, Interval: %d", attempts, interval);
      else
        trace->Printf("Retry: OFF");
    }
    ub4 mode = OCI_OBJECT;
    if (adapter.Property(EZR_ADPROP_CALL_KIND).GetInt() == 15) {
      if (progress) trace->Printf("Listener connection.");
      mode |= OCI_EVENTS;
    }
    setup(OCIInitialize(mode, nullptr, nullptr, nullptr, nullptr), "OCIInitialize");

    if (m_bGlobalTrans) {
      CEzrMap* map = card->GetMap();
      if (!map) fail(KAQ_E_NO_CARD, "*ERR: No card defined");
      if (map->Property(KAQ_MAPPROP_TRANSACTION_MANAGER).GetInt() != 1)
        fail(KAQ_E_TRANSACTION_MANAGER, "Invalid transaction manager specified");
      if (progress) trace->Printf("Utilizing PVN XA connection.");
      m_pEnv = xaoEnv(nullptr);
      if (!m_pEnv) fail(KAQ_E_INTERNAL, "*ERR: Failed to get environment (xaoEnv)");
      if (progress) trace->Printf("Global XA environment handle : 0x%08X", hex32(m_pEnv));
      m_pSvc = xaoSvcCtx(nullptr);
      if (!m_pSvc) fail(KAQ_E_INTERNAL, "*ERR: Failed to get service context (xaoSvcCtx)");
      if (progress) trace->Printf("Global service context handle: 0x%08X", hex32(m_pSvc));
      void* transaction = map->Property(KAQ_MAPPROP_TRANSACTION_ID).GetPtr();
      if (transaction && progress)
        trace->Printf("Transaction ID               : 0x%08d", static_cast<int>(hex32(transaction)));
    } else {
      setup(OCIEnvInit(&m_pEnv, OCI_DEFAULT, 0, nullptr), "OCIEnvInit");
    }
    setup(OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pErr), OCI_HTYPE_ERROR, 0, nullptr),
          "OCIHandleAlloc(OCI_HTYPE_ERROR)");

    if (!m_bGlobalTrans) {
      oracle(OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pSrv), OCI_HTYPE_SERVER, 0, nullptr),
             "OCIHandleAlloc(OCI_HTYPE_SERVER)");
      oracle(OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pSvc), OCI_HTYPE_SVCCTX, 0, nullptr),
             "OCIHandleAlloc(OCI_HTYPE_SVCCTX)");
      // With retry on, each of the attempts may fail silently after a pause;
      // the attempt after the last one reports its error.
      for (;;) {
        sword status = OCIServerAttach(m_pSrv, m_pErr, reinterpret_cast<const OraText*>(m_strConnect.GetPtr()),
                                       static_cast<sb4>(m_strConnect.GetLen()), OCI_DEFAULT);
        if (status == OCI_SUCCESS || status == OCI_SUCCESS_WITH_INFO) break;
        if (retryOn && attempts > 0) {
          --attempts;
          ezrSleep(static_cast<uint32_t>(interval));
          continue;
        }
        int rc = oracle(status, "OCIServerAttach");
        // A status that lets the caller go on still failed to attach: try
        // again while attempts remain, else give up with it.
        if (!retryOn || attempts <= 0) _kaqThrow(rc ? rc : KAQ_E_SETUP, kConnect);
        --attempts;
        ezrSleep(static_cast<uint32_t>(interval));
      }
      oracle(OCIAttrSet(m_pSvc, OCI_HTYPE_SVCCTX, m_pSrv, 0, OCI_ATTR_SERVER, m_pErr), "OCIAttrSet(OCI_HTYPE_SVCCTX)");
      oracle(OCIHandleAlloc(m_pEnv, reinterpret_cast<void**>(&m_pUsr), OCI_HTYPE_SESSION, 0, nullptr),
             "OCIHandleAlloc(OCI_HTYPE_SESSION)");
      oracle(OCIAttrSet(m_pUsr, OCI_HTYPE_SESSION, m_strUser.GetPtr(), static_cast<ub4>(m_strUser.GetLen()),
                        OCI_ATTR_USERNAME, m_pErr),
             "OCIAttrSet(OCI_ATTR_USERNAME)");
      oracle(OCIAttrSet(m_pUsr, OCI_HTYPE_SESSION, m_strPassword.GetPtr(), static_cast<ub4>(m_strPassword.GetLen()),
                        OCI_ATTR_PASSWORD, m_pErr),
             "OCIAttrSet(OCI_ATTR_PASSWORD)");
      oracle(OCISessionBegin(m_pSvc, m_pErr, m_pUsr, OCI_CRED_RDBMS, OCI_DEFAULT), "OCISessionBegin");
      oracle(OCIAttrSet(m_pSvc, OCI_HTYPE_SVCCTX, m_pUsr, 0, OCI_ATTR_SESSION, m_pErr), "OCIAttrSet(OCI_ATTR_SESSION)");
    }
    m_DbContext.pEnv = m_pEnv;
    m_DbContext.pErr = m_pErr;
    m_DbContext.pUsr = m_pUsr;
    m_DbContext.pSrv = m_pSrv;
    m_DbContext.pSvc = m_pSvc;
    if (progress) trace->Printf("Connection established successfully.");
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    _FreeHandles();
    adapter._ErrorTraceStep();
    Property(EZR_ADPROP_RC) = e.GetRC();
    Property(EZR_ADPROP_TEXT) = e.GetText();
    _kaqTraceException(*trace, e);
    guard.SetRC(e.GetRC());
    throw;
  } catch (...) {
    _FreeHandles();
    adapter._ErrorTraceStep();
    Property(EZR_ADPROP_RC) = KAQ_E_UNKNOWN;
    Property(EZR_ADPROP_TEXT) = "Unknown exception occured";
    trace->Printf("*ERR: Unknown exception occured");
    throw;
  }
}

// Ends the session and releases the handles; a failure to end it still
// releases them (a long-running launcher must not keep a session per
// failure) and is then thrown. Errors go to gDebugTrace: there is no adapter
// here, so no errors-only trace file to reopen.
void CKaqConnection::Disconnect() {
  CEzrTraceFunc guard(gDebugTrace, kDisconnect, KAQ_E_UNKNOWN);
  if (m_nErrorsOnly == 0)
    gDebugTrace.Printf("Disconnecting from Oracle (con = %d), gtx=0x%x...", m_nInstanceId,
                       static_cast<unsigned>(m_bGlobalTrans));
  try {
    if (!m_bGlobalTrans) {
      if (m_pSvc && m_pUsr)
        _kaqOracleStatus(nullptr, *this, "OCISessionEnd", OCISessionEnd(m_pSvc, m_pErr, m_pUsr, OCI_DEFAULT),
                         kDisconnect);
      if (m_pSrv)
        _kaqOracleStatus(nullptr, *this, "OCIServerDetach", OCIServerDetach(m_pSrv, m_pErr, OCI_DEFAULT),
                         kDisconnect);
    }
  } catch (const CEzrException& e) {
    _FreeHandles();
    guard.SetRC(e.GetRC());
    throw;
  }
  _FreeHandles();
  if (m_nErrorsOnly == 0) gDebugTrace.Printf("Disconnected successfully.");
  guard.SetRC(0);
}

// The queue listener: the message-id queue CKaqFifo, the listener start with
// its notification subscription and polling thread, the notification
// callback, Listen, and the end of listening.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "ezrutil.h"
#include "kaq_oracle.h"

namespace {

const char kInit8i[] = "CKaqAdapter::_init8iListener";
const char kInitTrig[] = "CKaqAdapter::_initTriggeringListener";
const char kEnd[] = "CKaqAdapter::_EndListener";
const char kListen[] = "CKaqAdapter::Listen";
const char kAddMessage[] = "CKaqAdapter::_addMessageToCollection";
const char kFormat[] = "CKaqAdapter::_formatMsgIDString";
const char kThread[] = "pollingListenerThread";
const char kCallback[] = "triggeringListenerCallback";

// How long one wait of the window lasts at most: the clock is read again
// after each (a test clock moves without waking anybody).
constexpr int32_t KAQ_WINDOW_SLICE_MS = 100;
// Size of every id copied, compared or stored here. _formatMsgIDString turns it into 32
// hexadecimal digits.
constexpr size_t KAQ_ID_SIZE = 16;

// Uses the monotonic clock so that setting the system time cannot stretch or shorten the window. 5
// seconds and 250000000 nanoseconds give 5250.
int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The polling list's lock for one block; also given back when an exception
// passes.
class FifoLock {
public:
  // This one lock covers more than its list: m_TriggeringList, both states and m_posRead are also
  // read and changed under it. Two locks could not keep the duplicate check between the lists in
  // one step.
  explicit FifoLock(CEzrList<CKaqFifo::KAQ_FIFO_NODE>& list) : m_List(list) { m_List.Lock(); }
  ~FifoLock() { m_List.Unlock(); }
  // A copy would release the same lock a second time.
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

private:
  CEzrList<CKaqFifo::KAQ_FIFO_NODE>& m_List;
};

// The node already sits in its list when it is filled, so the caller must hold the lock. Without a
// correlation the node's text stays as NewTail made it.
void fill(CKaqFifo::KAQ_FIFO_NODE& node, const unsigned char* id, const char* correlation, long length) {
  std::memcpy(node.abId, id, KAQ_ID_SIZE);
  if (correlation && length > 0) Copy(node.strCorrelation, correlation, static_cast<uint64_t>(length));
}

bool sameId(CKaqFifo::KAQ_FIFO_NODE& a, CKaqFifo::KAQ_FIFO_NODE& b) {
  return std::memcmp(a.abId, b.abId, KAQ_ID_SIZE) == 0;
}

// Exactly the 16 bytes of an Oracle message id; any other size is no id.
void copyId(CKaqAdapter& a, CKaqConnection& c, OCIRaw* raw, unsigned char* id, const char* function) {
  const ub4 size = raw ? OCIRawSize(c.m_pEnv, raw) : 0;
  const ub1* bytes = raw ? OCIRawPtr(c.m_pEnv, raw) : nullptr;
  // A null raw arrives here with size 0 and is refused like any other wrong size, so id is written
  // only with a full 16 bytes.
  if (size != KAQ_ID_SIZE || !bytes) {
    a._ErrorTraceStep();
    a.m_pTrace->Printf("*ERR: A message id of %u bytes is no queue message id", static_cast<unsigned>(size));
    _kaqThrow(KAQ_E_INTERNAL, function);
  }
  std::memcpy(id, bytes, KAQ_ID_SIZE);
}

// The correlation of message properties (never null).
const char* correlationOf(CKaqAdapter& a, CKaqConnection& c, void* properties, ub4& length,
                          const char* function) {
  OraText* text = nullptr;
  length = 0;
  _kaqOracleStatus(a, c, "OCIAttrGet(OCI_ATTR_CORRELATION)",
                   OCIAttrGet(properties, OCI_DTYPE_AQMSG_PROPERTIES, &text, &length, OCI_ATTR_CORRELATION,
                              _kaqErr(c)),
                   function);
  // Keeps text and length in agreement: a message without a correlation gives an empty text of
  // length 0, whatever the call left in length.
  if (!text) length = 0;
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Steps 2 to 4 of the polling thread: browse every message into the FIFO,
// end polling (on every way out), release the browse, free the locks of
// the browse.
void poll(CKaqAdapter& a, CKaqConnection& c, CKaqFifo& fifo) {
  // Declared outside the try block so that it is still alive when the handler below runs
  // endPolling, but constructed inside it so that a failure to construct it also ends the polling.
  std::optional<CKaqOwnError> own;
  bool ended = false;
  // Notified ids are handed out however the browse ends.
  auto endPolling = [&] {
    if (ended) return;
    // Set before the work starts. If setEndPolling or _OnStopGet throws, the second call from the
    // handler returns at once and does not sit through the window again.
    ended = true;
    // Blocks for the whole window unless listening is stopped. The browse is released only after
    // that.
    fifo.setEndPolling();
    a._OnStopGet(c);
  };
  try {
    own.emplace(a, c, kThread);
    // Without a pattern nobody looks at the correlations, and the attribute call for each message
    // is saved.
    const bool withCorrelation = fifo.Pattern()[0] != '\0';
    bool browsed = false;
    // Starts the browse at the head of the queue, so messages that were there before the
    // subscription are found as well.
    a.m_nNavigation = OCI_DEQ_FIRST_MSG;
    // The stop is looked at before each dequeue, so a long queue does not hold up _EndListener for
    // more than the message in hand. A result other than 0 ends the browse.
    while (!fifo.IsStopping() && a._Dequeue(c) == 0) {
      browsed = true;
      unsigned char id[KAQ_ID_SIZE];
      copyId(a, c, a.m_pMsgId, id, kThread);
      ub4 length = 0;
      const char* correlation = withCorrelation ? correlationOf(a, c, a.m_pMsgProperties, length, kThread) : nullptr;
      fifo.enqueueFromPolling(id, correlation, static_cast<long>(length));
    }
    endPolling();
    // A browse that returned no message left no locks, and the rollback is not needed.
    if (!browsed) return;
    if (a.m_nErrorsOnly == 0)
      a.m_pTrace->Printf("pollingListenerThread: Freeing locks created by OCIAQDeq(map = %d, ad = %d, con = %d)...",
                         a._MapInstance(), a.m_nInstanceId, c.m_nInstanceId);
    // Ends the transaction on this connection's service context, which is what frees the locks the
    // browsed messages hold.
    _kaqOracleStatus(a, c, "OCITransRollback", OCITransRollback(c.m_pSvc, _kaqErr(c), OCI_DEFAULT), kThread);
    if (a.m_nErrorsOnly == 0) a.m_pTrace->Printf("pollingListenerThread: locks freed successfully.");
  } catch (...) {
    // An exception from the clean-up is swallowed here, so the throw below passes on the original
    // one.
    try {
      endPolling();
    } catch (...) {
      // The first failure is the one reported.
    }
    throw;
  }
}

}  // namespace

// setEndPolling reads the time only through this pointer, so another clock can be put in its place
// to control the length of the window.
int64_t (*gKaqListenerClock)() = monotonicMs;

// ---- CKaqFifo ----

CKaqFifo::CKaqFifo(const char* pattern)
    : m_nPollState(POLL_POLLING),
      m_nReadState(READ_START),
      m_PollingList(1),
      m_TriggeringList(0),
      m_posRead(nullptr),
      m_strPattern(),
      m_pStop(nullptr),
      m_pDone(nullptr) {
  // A null pattern counts as an empty one, which means no filtering by correlation.
  m_strPattern = pattern ? pattern : "";
  // Both events have to stay set once they are set. The loop in poll may see the stop through
  // IsStopping first, and setEndPolling must still find it set afterwards; m_pDone may be set long
  // before WaitThread asks for it.
  m_pStop = ezrEventCreate(nullptr, 1, 0, nullptr);
  m_pDone = ezrEventCreate(nullptr, 1, 0, nullptr);
  // The destructor does not run when a constructor throws, so an event that was created has to be
  // destroyed here.
  if (!m_pStop || !m_pDone) {
    if (m_pStop) ezrEventDestroy(m_pStop);
    if (m_pDone) ezrEventDestroy(m_pDone);
    throw CEzrException(KAQ_E_MEMORY, "CKaqFifo::CKaqFifo", gKaqErrLookup, KAQ_ERR_COUNT);
  }
}

// Takes no lock, so neither the polling thread nor the callback may still use the object.
// _EndListener sees to that before it deletes the FIFO.
CKaqFifo::~CKaqFifo() {
  m_TriggeringList.Empty();
  m_PollingList.Empty();
  ezrEventDestroy(m_pStop);
  ezrEventDestroy(m_pDone);
}

// Adds an id found by the browse without comparing it to the notified ones. An id that is in both
// lists is removed from the notified list later, by setEndPolling.
int CKaqFifo::enqueueFromPolling(const unsigned char* id, const char* correlation, long length) {
  CEzrTraceFunc guard(gDebugTrace, "CKaqFifo::enqueueFromPolling", KAQ_E_UNKNOWN);
  if (!id) {
    guard.SetRC(KAQ_E_NULL);
    _kaqThrow(KAQ_E_NULL, "CKaqFifo::enqueueFromPolling");
  }
  FifoLock lock(m_PollingList);
  fill(m_PollingList.NewTail(), id, correlation, length);
  guard.SetRC(0);
  return 1;
}

// Adds an id that a notification brought. Returns 1 when it was stored and 0 when the browse had
// already found it.
int CKaqFifo::enqueueFromTriggering(const unsigned char* id, const char* correlation, long length) {
  CEzrTraceFunc guard(gDebugTrace, "CKaqFifo::enqueueFromTriggering", KAQ_E_UNKNOWN);
  if (!id) {
    guard.SetRC(KAQ_E_NULL);
    _kaqThrow(KAQ_E_NULL, "CKaqFifo::enqueueFromTriggering");
  }
  FifoLock lock(m_PollingList);
  // The comparison is needed only during the window. While the browse runs, setEndPolling will
  // still sweep out duplicates, and after the window the polled ids may already have been dropped
  // by dequeue. An id A that was browsed and is notified during the window is thus handed out
  // once.
  if (m_nPollState == POLL_ENDING) {
    for (_EZRPOS pos = m_PollingList.HeadPos(); pos;) {
      if (std::memcmp(m_PollingList.GetNext(pos).abId, id, KAQ_ID_SIZE) == 0) {
        guard.SetRC(0);
        return 0;
      }
    }
  }
  fill(m_TriggeringList.NewTail(), id, correlation, length);
  guard.SetRC(0);
  return 1;
}

// Moves from POLL_POLLING through POLL_ENDING to POLL_OVER. The stage between gives late
// notifications of messages the browse has already found time to arrive and be recognised. It runs
// on the polling thread and blocks it for the window.
void CKaqFifo::setEndPolling() {
  CEzrTraceFunc guard(gDebugTrace, "CKaqFifo::setEndPolling", KAQ_E_UNKNOWN);
  {
    // The change of state and the sweep share one hold of the lock. A notification therefore comes
    // either before, and is swept, or after, and is checked by enqueueFromTriggering; none slips
    // between.
    FifoLock lock(m_PollingList);
    m_nPollState = POLL_ENDING;
    for (_EZRPOS pos = m_TriggeringList.HeadPos(); pos;) {
      // The for statement has no step of its own. Either DelNode or MoveNext must carry pos
      // forward, or the loop would not end.
      KAQ_FIFO_NODE& notified = m_TriggeringList.GetAtPos(pos);
      bool polled = false;
      for (_EZRPOS p = m_PollingList.HeadPos(); p && !polled;) polled = sameId(m_PollingList.GetNext(p), notified);
      if (polled)
        m_TriggeringList.DelNode(pos, 0);
      else
        m_TriggeringList.MoveNext(pos);
    }
  }
  // The window, without the lock; the end of listening cuts it short.
  const int64_t end = gKaqListenerClock() + KAQ_FIFO_WINDOW_MS;
  for (int64_t left = KAQ_FIFO_WINDOW_MS; left > 0; left = end - gKaqListenerClock()) {
    // With 250 ms left and a clock that runs normally, the waits are 100, 100 and 50 ms.
    const int32_t wait = static_cast<int32_t>(left < KAQ_WINDOW_SLICE_MS ? left : KAQ_WINDOW_SLICE_MS);
    // The stop event is still set if it was what ended the browse, and then the window is over at
    // the first wait.
    if (ezrWaitForSingleObject(m_pStop, wait) == EZR_WAIT_OBJECT_0) break;
  }
  {
    // From here on no new notification is compared with the polled ids, and dequeue may empty
    // their list.
    FifoLock lock(m_PollingList);
    m_nPollState = POLL_OVER;
  }
  guard.SetRC(0);
}

// Hands out one id for each call that returns 1; 0 means there is none at present. All polled ids
// come before the notified ones. m_nReadState and m_posRead remember the place between calls, and
// the loop lets one call pass through several read states until it finds an id or has to give up.
int CKaqFifo::dequeue(unsigned char* out, CEzrString<char>* correlation) {
  CEzrTraceFunc guard(gDebugTrace, "CKaqFifo::dequeue", KAQ_E_UNKNOWN);
  if (!out) {
    guard.SetRC(KAQ_E_NULL);
    _kaqThrow(KAQ_E_NULL, "CKaqFifo::dequeue");
  }
  FifoLock lock(m_PollingList);
  // Copies out of the node under the lock. A caller that does not want the correlation passes
  // null.
  auto handOut = [&](KAQ_FIFO_NODE& node) {
    std::memcpy(out, node.abId, KAQ_ID_SIZE);
    if (correlation) *correlation = node.strCorrelation;
  };
  for (;;) {
    if (m_nReadState == READ_START) {
      // A polled id stays in the list after it was handed out, because enqueueFromTriggering and
      // setEndPolling still compare against it. m_posRead marks the last one given.
      if (m_PollingList.GetCount() > 0) {
        m_posRead = m_PollingList.HeadPos();
        m_nReadState = READ_POLLED;
        handOut(m_PollingList.GetAtPos(m_posRead));
        guard.SetRC(0);
        return 1;
      }
      // While the browse runs, notified ids are held back even if there are some, since the same
      // message may yet turn up in the browse and would be reported twice.
      if (m_nPollState == POLL_POLLING) break;
      m_nReadState = READ_NOTIFIED;
    } else if (m_nReadState == READ_POLLED) {
      // Steps with a copy so that m_posRead stays on the last id handed out when nothing follows
      // yet. After A and B the position remains on B, and a C appended later is found by the next
      // call.
      _EZRPOS next = m_posRead;
      m_PollingList.MoveNext(next);
      if (next) {
        m_posRead = next;
        handOut(m_PollingList.GetAtPos(m_posRead));
        guard.SetRC(0);
        return 1;
      }
      if (m_nPollState == POLL_POLLING) break;
      m_nReadState = READ_NOTIFIED;
      // During the window the list must stay for the duplicate check. In that case the notified
      // branch below empties it on a later call.
      if (m_nPollState == POLL_OVER) {
        m_PollingList.Empty();
        m_posRead = nullptr;
      }
    } else {
      // Polled ids are of no more use once the window is over.
      if (m_nPollState == POLL_OVER && m_PollingList.GetCount() > 0) {
        m_PollingList.Empty();
        m_posRead = nullptr;
      }
      // READ_NOTIFIED is kept, so the next call looks for notified ids again straight away.
      if (m_TriggeringList.GetCount() == 0) break;
      _EZRPOS head = m_TriggeringList.HeadPos();
      // The copy must come before DelNode, which ends the node.
      handOut(m_TriggeringList.GetAtPos(head));
      m_TriggeringList.DelNode(head, 0);
      guard.SetRC(0);
      return 1;
    }
  }
  guard.SetRC(0);
  return 0;
}

// Only sets the event. The browse notices it before its next message and the window at once, and
// WaitThread then waits for the thread itself.
void CKaqFifo::Stop() { ezrEventSet(m_pStop); }

// A wait of 0 ms only looks at the event and does not block.
int CKaqFifo::IsStopping() const { return ezrWaitForSingleObject(m_pStop, 0) == EZR_WAIT_OBJECT_0 ? 1 : 0; }

// Must be the polling thread's last use of the FIFO. _init8iListener also calls it when no thread
// could be started.
void CKaqFifo::ThreadEnded() { ezrEventSet(m_pDone); }

// Waits without a limit, so every way of starting or failing to start the thread has to lead to
// ThreadEnded.
void CKaqFifo::WaitThread() { ezrWaitForSingleObject(m_pDone, EZR_INFINITE); }

// The answer is a snapshot; the polling thread may change the state as soon as the lock is
// released.
int CKaqFifo::PollState() {
  FifoLock lock(m_PollingList);
  return m_nPollState;
}

int CKaqFifo::ReadState() {
  FifoLock lock(m_PollingList);
  return m_nReadState;
}

// ---- Listener start and end ----

void CKaqAdapter::_init8iListener(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kInit8i, KAQ_E_UNKNOWN);
  try {
    CEzrString<char> pattern = Property(KAQ_PROP_CORRELATION);
    m_pFifo = new (std::nothrow) CKaqFifo(pattern.GetPtr());
    if (!m_pFifo) {
      guard.SetRC(KAQ_E_MEMORY);
      _kaqThrow(KAQ_E_MEMORY, kInit8i);
    }
    // The order matters. The FIFO exists first because a notification may arrive as soon as the
    // subscription is registered, and the subscription comes before the browse so that a message
    // put in the meantime is not missed. One seen both ways is sorted out in the FIFO.
    _initTriggeringListener(c);
    // A started thread owns this context and deletes it; if the thread does not start, it is
    // deleted below.
    CKaqAdaptConCombo* context = new (std::nothrow) CKaqAdaptConCombo(this, &c);
    if (!context) {
      guard.SetRC(KAQ_E_MEMORY);
      _kaqThrow(KAQ_E_MEMORY, kInit8i);
    }
    if (m_nErrorsOnly == 0)
      gDebugTrace.Printf("Creating pollingListenerThread(), m_pFifo=0x%x pCtx=0x%x",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pFifo)),
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
    // Written before the thread exists, which is why the handler below counts a 0 as "no code set
    // yet", just like KAQ_E_UNKNOWN.
    guard.SetRC(0);
    if (ezrThreadCreate(pollingListenerThread, static_cast<void*>(context), 0, 0, 0) != 0) {
      delete context;
      _ErrorTraceStep();
      m_pTrace->Printf("*ERR: The polling thread cannot be started");
      guard.SetRC(KAQ_E_INTERNAL);
      _kaqThrow(KAQ_E_INTERNAL, kInit8i);
    }
  } catch (const CEzrException& e) {
    // No thread runs: the end of listening must not wait for one.
    if (m_pFifo) m_pFifo->ThreadEnded();
    if (guard.GetRC() == KAQ_E_UNKNOWN || guard.GetRC() == 0) guard.SetRC(e.GetRC());
    throw;
  } catch (...) {
    // No memory for a name or a text: no thread runs either.
    if (m_pFifo) m_pFifo->ThreadEnded();
    throw;
  }
}

void CKaqAdapter::_initTriggeringListener(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kInitTrig, KAQ_E_UNKNOWN);
  _kaqGuarded(
      guard,
      [&] {
        auto oracle = [&](const char* label, sword status) { _kaqOracleStatus(*this, c, label, status, kInitTrig); };
        auto set = [&](const char* label, void* value, ub4 size, ub4 attribute) {
          oracle(label, OCIAttrSet(c.m_pSubscription, OCI_HTYPE_SUBSCRIPTION, value, size, attribute, _kaqErr(c)));
        };
        // The handle is kept in the connection, and _EndListener frees it even when a later step
        // here fails.
        oracle("OCIHandleAlloc(OCI_HTYPE_SUBSCRIPTION)",
               OCIHandleAlloc(c.m_pEnv, reinterpret_cast<void**>(&c.m_pSubscription), OCI_HTYPE_SUBSCRIPTION, 0,
                              nullptr));
        set("OCIAttrSet(OCI_ATTR_SUBSCR_CALLBACK)", reinterpret_cast<void*>(triggeringListenerCallback), 0,
            OCI_ATTR_SUBSCR_CALLBACK);
        // The callback gets a context of its own, not the thread's, which the thread deletes at
        // once. This one is needed for every notification and lives until _EndListener.
        m_pSubscrCtx = new (std::nothrow) CKaqAdaptConCombo(this, &c);
        if (!m_pSubscrCtx) {
          guard.SetRC(KAQ_E_MEMORY);
          _kaqThrow(KAQ_E_MEMORY, kInitTrig);
        }
        set("OCIAttrSet(OCI_ATTR_SUBSCR_CTX)", m_pSubscrCtx, 0, OCI_ATTR_SUBSCR_CTX);
        ub4 value = OCI_SUBSCR_NAMESPACE_AQ;
        set("OCIAttrSet(OCI_ATTR_SUBSCR_NAMESPACE)", &value, 0, OCI_ATTR_SUBSCR_NAMESPACE);
        CEzrString<char> name = Property(KAQ_PROP_QUEUE);
        set("OCIAttrSet(OCI_ATTR_SUBSCR_NAME)", name.GetPtr(), static_cast<ub4>(name.GetLen()), OCI_ATTR_SUBSCR_NAME);
        value = OCI_SUBSCR_PROTO_OCI;
        set("OCIAttrSet(OCI_ATTR_SUBSCR_RECPTPROTO)", &value, 0, OCI_ATTR_SUBSCR_RECPTPROTO);
        value = OCI_SUBSCR_PRES_DEFAULT;
        set("OCIAttrSet(OCI_ATTR_SUBSCR_RECPTPRES)", &value, 0, OCI_ATTR_SUBSCR_RECPTPRES);
        // A queue of several consumers refuses its plain name: the second
        // registration subscribes as the named consumer.
        int rc = adpOraLogError(m_pTrace, c.m_pEnv, _kaqErr(c), c.m_pSvc, "OCISubscriptionRegister(OCI_DEFAULT)",
                                OCISubscriptionRegister(c.m_pSvc, &c.m_pSubscription, 1, _kaqErr(c), OCI_DEFAULT));
        // A first refusal is only logged, whatever its reason. With queue ORDERS and recipient
        // BILLING the second try registers the name ORDERS:BILLING, and its failure is an error.
        if (rc != 0) {
          CEzrString<char> consumer = Property(KAQ_PROP_RECIPIENTS);
          Append(name, ":");
          Append(name, consumer.GetPtr());
          set("OCIAttrSet(OCI_ATTR_SUBSCR_NAME)", name.GetPtr(), static_cast<ub4>(name.GetLen()),
              OCI_ATTR_SUBSCR_NAME);
          rc = _kaqOracleStatus(*this, c, "OCISubscriptionRegister#2(OCI_DEFAULT)",
                                OCISubscriptionRegister(c.m_pSvc, &c.m_pSubscription, 1, _kaqErr(c), OCI_DEFAULT),
                                kInitTrig);
        }
        if (m_nErrorsOnly == 0) m_pTrace->Printf("OCISubscriptionRegister(subscName=%s): rc=%d", name.GetPtr(), rc);
      },
      [] {});
  guard.SetRC(0);
}

// Works through a fixed order: first the source of notifications goes, then the thread, then the
// FIFO both of them write to, and last the callback's context. A null connection leaves out the
// first step, and the members are set to null, so a repeated call finds nothing to do.
void CKaqAdapter::_EndListener(CKaqConnection* c) {
  CEzrTraceFunc guard(m_pTrace, kEnd, KAQ_E_UNKNOWN);
  // No callback runs once the subscription is unregistered.
  if (c && c->m_pSubscription) {
    if (c->m_pSvc && c->m_pErr) {
      // A failure is only logged, so that the rest is still released.
      const sword status = OCISubscriptionUnRegister(c->m_pSvc, c->m_pSubscription, c->m_pErr, OCI_DEFAULT);
      if (status != OCI_SUCCESS)
        adpOraLogError(m_pTrace, c->m_pEnv, c->m_pErr, c->m_pSvc, "OCISubscriptionUnRegister", status);
    }
    OCIHandleFree(c->m_pSubscription, OCI_HTYPE_SUBSCRIPTION);
    c->m_pSubscription = nullptr;
  }
  if (m_pFifo) {
    // The thread may be inside the window: it is woken, and it releases the
    // browse itself before it ends.
    m_pFifo->Stop();
    // Returns at once after a failed start, because _init8iListener has then set the event itself.
    m_pFifo->WaitThread();
    delete m_pFifo;
    m_pFifo = nullptr;
  }
  delete m_pSubscrCtx;
  m_pSubscrCtx = nullptr;
  guard.SetRC(0);
}

// ---- Polling thread and notification callback ----

extern "C" void* pollingListenerThread(void* context) {
  // Uses the global trace, because this guard ends after ThreadEnded, when the adapter and its
  // trace may be gone.
  CEzrTraceFunc guard(gDebugTrace, kThread, KAQ_E_UNKNOWN);
  // Lives outside the try block so that the last step can report the end after an exception too.
  CKaqFifo* fifo = nullptr;
  try {
    if (!context) {
      gDebugTrace.Printf("*ERR: Intenal - Null context passed");
      guard.SetRC(KAQ_E_NULL);
      _kaqThrow(KAQ_E_NULL, kThread);
    }
    CKaqAdaptConCombo* combo = static_cast<CKaqAdaptConCombo*>(context);
    CKaqAdapter* adapter = combo->m_pAdapter;
    CKaqConnection* connection = combo->m_pConnection;
    // The thread owns the context and needs only the two pointers in it. Deleting it here keeps it
    // from leaking whichever way the rest goes.
    delete combo;
    fifo = adapter ? adapter->m_pFifo : nullptr;
    if (!adapter || !connection || !fifo) {
      gDebugTrace.Printf("*ERR: Intenal - Invalid context passed");
      guard.SetRC(-9);
      _kaqThrow(-9, kThread);
    }
    poll(*adapter, *connection, *fifo);
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    // No exception may leave a thread function, and there is no caller to tell, so the failure
    // goes to the trace only.
    gDebugTrace.Printf("*ERR: %s (%d) in %s", e.GetText(), e.GetRC(), e.GetFunc());
    guard.SetRC(e.GetRC());
  } catch (...) {
    gDebugTrace.Printf("*ERR: Unknown exception occured");
    guard.SetRC(KAQ_E_UNKNOWN);
  }
  // Last: the end of listening may free the FIFO and the adapter from here.
  if (fifo) fifo->ThreadEnded();
  return nullptr;
}

// Called by OCI for a notification, independently of the polling thread and of Listen, and meets
// them only in the locked FIFO. It passes on the message id and leaves the message in the queue.
extern "C" sb4 triggeringListenerCallback(void* context, OCISubscription*, void*, ub4*, void* descriptor, ub4) {
  CEzrTraceFunc guard(gDebugTrace, kCallback, KAQ_E_UNKNOWN);
  try {
    if (!context) {
      gDebugTrace.Printf("tLC *ERR: Intenal - Null context passed");
      guard.SetRC(KAQ_E_NULL);
      _kaqThrow(KAQ_E_NULL, kCallback);
    }
    CKaqAdaptConCombo* combo = static_cast<CKaqAdaptConCombo*>(context);
    CKaqAdapter* a = combo->m_pAdapter;
    CKaqConnection* c = combo->m_pConnection;
    if (!a || !c || !a->m_pFifo) {
      gDebugTrace.Printf("tLC *ERR: Intenal - Invalid context passed");
      guard.SetRC(-9);
      _kaqThrow(-9, kCallback);
    }
    if (!descriptor) {
      gDebugTrace.Printf("tLC *ERR: Intenal - Null descriptor passed");
      guard.SetRC(KAQ_E_NULL);
      _kaqThrow(KAQ_E_NULL, kCallback);
    }
    CKaqOwnError own(*a, *c, kCallback);
    OCIRaw* raw = nullptr;
    _kaqOracleStatus(*a, *c, "OCIAttrGet(OCI_ATTR_NFY_MSGID)",
                     OCIAttrGet(descriptor, OCI_DTYPE_AQNFY_DESCRIPTOR, &raw, nullptr, OCI_ATTR_NFY_MSGID, _kaqErr(*c)),
                     kCallback);
    unsigned char id[KAQ_ID_SIZE];
    copyId(*a, *c, raw, id, kCallback);
    const char* pattern = a->m_pFifo->Pattern();
    const char* correlation = nullptr;
    ub4 length = 0;
    if (pattern[0] != '\0') {
      OCIAQMsgProperties* properties = nullptr;
      _kaqOracleStatus(*a, *c, "OCIAttrGet(OCI_ATTR_MSG_PROP)",
                       OCIAttrGet(descriptor, OCI_DTYPE_AQNFY_DESCRIPTOR, &properties, nullptr, OCI_ATTR_MSG_PROP,
                                  _kaqErr(*c)),
                       kCallback);
      correlation = correlationOf(*a, *c, properties, length, kCallback);
      // The subscription carries no correlation pattern, so notifications also come for messages
      // that do not fit, and they are sorted out here. A result of 0 means a match. A mismatch is
      // no failure and still returns OCI_CONTINUE.
      if (ezrCompareWildcard(pattern, static_cast<long>(std::strlen(pattern)), correlation,
                             static_cast<long>(length)) != 0) {
        guard.SetRC(0);
        return OCI_CONTINUE;
      }
    }
    // The FIFO copies id and correlation, both of which are valid only during this call. A
    // duplicate, answered with 0, needs no further action.
    a->m_pFifo->enqueueFromTriggering(id, correlation, static_cast<long>(length));
    guard.SetRC(0);
    return OCI_CONTINUE;
  } catch (const CEzrException& e) {
    // An exception must not pass through OCI, which called this function, so it becomes a trace
    // line and a return of -1.
    gDebugTrace.Printf("tLC *ERR: %s (%d) in %s", e.GetText(), e.GetRC(), e.GetFunc());
    guard.SetRC(e.GetRC());
  } catch (...) {
    gDebugTrace.Printf("tLC *ERR: Unknown exception occured");
    guard.SetRC(KAQ_E_UNKNOWN);
  }
  return -1;
}

// ---- Listen ----

long CKaqAdapter::Listen(CEzrConnection& connection) {
  CEzrTraceFunc guard(m_pTrace, kListen, KAQ_E_UNKNOWN);
  try {
    // The pointer form of dynamic_cast gives null for a connection of another kind, which the next
    // line turns into the adapter's own error.
    CKaqConnection* c = dynamic_cast<CKaqConnection*>(&connection);
    if (!c) _kaqThrow(EZR_E_OBJECT, kListen);
    if (m_nErrorsOnly == 0) m_pTrace->Printf("Listening queue (ad = %d, con = %d)...", m_nInstanceId, c->m_nInstanceId);
    if (!m_pFifo) {
      // Listen before LISTENSTART, or after a start that failed.
      _ErrorTraceStep();
      m_pTrace->Printf("*ERR: The queue is not being listened to");
      guard.SetRC(KAQ_E_NULL);
      _kaqThrow(KAQ_E_NULL, kListen);
    }
    unsigned char id[KAQ_ID_SIZE];
    CEzrString<char> correlation;
    // Takes at most one id and does not wait for one. Returns 0 when a message was reported and 1
    // when there was none, so a caller has to call again for the next.
    if (m_pFifo->dequeue(id, &correlation)) {
      // 32 digits and the NUL need 33 characters, so the id is shown in full.
      char text[40];
      _formatMsgIDString(text, sizeof text, id);
      if (m_nErrorsOnly == 0) m_pTrace->Printf("Listen: Message dequeued from fifo (MID = %s).", text);
      _addMessageToCollection(*c, id, correlation.GetPtr());
      guard.SetRC(0);
      return 0;
    }
    m_pTrace->Printf("Listen: No messages to dequeue from fifo.");
    guard.SetRC(0);
    return 1;
  }
  // The macro supplies the handlers that belong to the try block above.
  KAQ_OPERATION_END(kListen)
}

void CKaqAdapter::_addMessageToCollection(CKaqConnection&, const unsigned char* id, const char* correlation) {
  CEzrTraceFunc guard(m_pTrace, kAddMessage, KAQ_E_UNKNOWN);
  if (!id) {
    guard.SetRC(KAQ_E_NULL);
    _kaqThrow(KAQ_E_NULL, kAddMessage);
  }
  // The cast gives null both for a property without an object and for an object of another kind.
  CEzrMessageColl* messages = dynamic_cast<CEzrMessageColl*>(Property(EZR_ADPROP_MESSAGES).GetObject());
  if (!messages) {
    _ErrorTraceStep();
    m_pTrace->Printf("*ERR: No message collection to report the message to");
    guard.SetRC(KAQ_E_NULL);
    _kaqThrow(KAQ_E_NULL, kAddMessage);
  }
  const char* pattern = m_pFifo ? m_pFifo->Pattern() : "";
  if (pattern[0] == '\0') {
    messages->NewMsg(id, KAQ_ID_SIZE, nullptr, 0, nullptr, nullptr);
  } else {
    // The part of the message's own correlation that the pattern matched;
    // a polled message the database's pattern let through but the
    // framework's does not goes without one.
    const char* text = correlation ? correlation : "";
    const long length = static_cast<long>(std::strlen(text));
    CEzrString<char> part;
    // Room for the whole correlation and a NUL, since the matched part cannot be longer than the
    // text it comes from.
    char* buffer = part.SetSize(static_cast<uint64_t>(length) + 1);
    long partLength = 0;
    if (ezrExtractWildcard(pattern, static_cast<long>(std::strlen(pattern)), text, length, buffer, &partLength) != 0)
      partLength = 0;
    // part owns the buffer, so the call has to stay inside this block. An empty part is passed as
    // null.
    messages->NewMsg(id, KAQ_ID_SIZE, partLength > 0 ? buffer : nullptr, partLength, nullptr, nullptr);
  }
  guard.SetRC(0);
}

// Writes as many whole bytes as fit, in hexadecimal, and cuts the rest off without an error.
void CKaqAdapter::_formatMsgIDString(char* out, int size, const unsigned char* id) {
  CEzrTraceFunc guard(m_pTrace, kFormat, KAQ_E_UNKNOWN);
  if (!out || !id) {
    guard.SetRC(KAQ_E_NULL);
    _kaqThrow(KAQ_E_NULL, kFormat);
  }
  // Without room for even the NUL, out is left untouched.
  if (size <= 0) {
    guard.SetRC(0);
    return;
  }
  // Two digits a byte and the NUL within size.
  int count = (size - 1) / 2;
  // A size of 40 would allow 19 bytes and is held to the 16 the id has. A size of 10 gives 4
  // bytes, that is 8 digits and the NUL.
  if (count > static_cast<int>(KAQ_ID_SIZE)) count = static_cast<int>(KAQ_ID_SIZE);
  // Sizes 1 and 2 leave no room for a pair of digits, and the result is then an empty text.
  out[0] = '\0';
  // Each call writes two digits and a NUL, and the next pair overwrites that NUL, so only the last
  // one remains.
  for (int i = 0; i < count; ++i) std::snprintf(out + 2 * i, 3, "%02X", id[i]);
  guard.SetRC(0);
}

// Dequeue: opening and closing a get, the dequeue options and message
// properties, the sender agent, the payload state, one dequeue (by message
// id with its retries), the writing of a dequeued message, the correlation
// pattern and the message id as text.
#include <cstdio>
#include <cstring>

#include "ezrutil.h"
#include "kaq_oracle.h"

namespace {

const char kCreateDeq[] = "CKaqAdapter::_CreateDequeueDescriptor";
const char kFreeDeq[] = "CKaqAdapter::_FreeDequeueDescriptor";
const char kSetSender[] = "CKaqAdapter::_SetSender";
const char kFreeObject[] = "CKaqAdapter::_FreeObject";
const char kDequeue[] = "CKaqAdapter::_Dequeue";
const char kProcessObject[] = "CKaqAdapter::_ProcessObject";
const char kSetupCID[] = "CKaqAdapter::_SetupCIDString";

// Tries of one message id after its first dequeue found nothing.
constexpr int KAQ_DEQ_RETRIES = 1000;

// The Oracle error text of the connection's error handle (512 bytes).
void errorText(CKaqConnection& c, char* out, size_t size) {
  // The API wants a place for the error code, but only the text of the first record is used. When
  // no text can be fetched, the caller gets an empty string.
  sb4 code = 0;
  out[0] = '\0';
  if (OCIErrorGet(_kaqErr(c), 1, nullptr, &code, reinterpret_cast<OraText*>(out),
                  static_cast<ub4>(size), OCI_HTYPE_ERROR) != OCI_SUCCESS)
    out[0] = '\0';
}

// The RAW of one dequeue by id, freed on every way out of the dequeue.
struct IdRaw {
  // Freeing the RAW needs the environment and error handle of the connection, so the connection
  // must outlive this object.
  CKaqConnection& c;
  // Null until OCIRawAssignBytes allocates it, so a dequeue without an id frees nothing.
  OCIRaw* raw = nullptr;
  explicit IdRaw(CKaqConnection& connection) : c(connection) {}
  ~IdRaw() {
    if (raw)
      OCIObjectFree(c.m_pEnv, _kaqErr(c), raw, OCI_OBJECTFREE_FORCE);
  }
  // A copy would free the same RAW a second time.
  IdRaw(const IdRaw&) = delete;
  IdRaw& operator=(const IdRaw&) = delete;
};

} // namespace

// Must run before the first _Dequeue of a get, and _OnStopGet is its counterpart.
void CKaqAdapter::_OnStartGet(CKaqConnection& c) {
  _CreateObjectDescriptor(c);
  _CreateDequeueDescriptor(c);
  _CreateObject(c);
  // The first dequeue starts at the head of the queue; _Dequeue itself moves on to the next
  // message from then on.
  m_nNavigation = OCI_DEQ_FIRST_MSG;
}

void CKaqAdapter::_OnStopGet(CKaqConnection& c) {
  // The payload goes first, because _FreeObject consults m_pQdesc and _IsRawType to decide whether
  // it has to free it.
  _FreeObject(c);
  _FreeDequeueDescriptor(c);
  _FreeObjectDescriptor(c);
}

// Chooses the dequeue mode and visibility, then allocates the options and the message properties
// and sets the attributes that hold for the whole get. Navigation and message id change with the
// messages and are set in _Dequeue. If a step fails, the second lambda gives back what was
// allocated so far.
void CKaqAdapter::_CreateDequeueDescriptor(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kCreateDeq, KAQ_E_UNKNOWN);
  auto oracle = [&](const char* label, sword status) {
    _kaqOracleStatus(*this, c, label, status, kCreateDeq);
  };
  _kaqGuarded(
      guard,
      [&] {
        ub4 mode, visibility;
        bool correlationAllowed = true;
        if (m_bListening) {
          // A listener only looks, so that the message is still in the queue for the Get that
          // fetches it by id.
          mode = OCI_DEQ_BROWSE;
          visibility = OCI_DEQ_ON_COMMIT;
        } else {
          // This is tested first, so with -NODATA the action is not looked at: the message is
          // removed without its payload being delivered. Otherwise action 2 removes the message,
          // and other actions leave it in the queue.
          if (Property(KAQ_PROP_NODATA).GetInt() != 0)
            mode = OCI_DEQ_REMOVE_NODATA;
          else if (Property(EZR_ADPROP_ACTION).GetInt() == 2)
            mode = OCI_DEQ_REMOVE;
          else
            mode = OCI_DEQ_BROWSE;
          // An immediate dequeue is a transaction of its own, which a later rollback does not
          // undo; on commit, it belongs to the current transaction.
          visibility =
              Property(KAQ_PROP_IMMEDIATE).GetInt() != 0 ? OCI_DEQ_IMMEDIATE : OCI_DEQ_ON_COMMIT;
          // A triggered Get fetches its messages by id, whatever they carry.
          correlationAllowed = Property(EZR_ADPROP_CALL_KIND).GetInt() != 15;
        }
        CEzrString<char> consumer = Property(KAQ_PROP_RECIPIENTS);
        CEzrString<char> correlation = Property(KAQ_PROP_CORRELATION);

        oracle("OCIDescriptorAlloc(OCI_DTYPE_AQDEQ_OPTIONS)",
               OCIDescriptorAlloc(c.m_pEnv, reinterpret_cast<void**>(&m_pDeqOptions),
                                  OCI_DTYPE_AQDEQ_OPTIONS, 0, nullptr));
        oracle("OCIDescriptorAlloc(OCI_DTYPE_AQMSG_PROPERTIES)",
               OCIDescriptorAlloc(c.m_pEnv, reinterpret_cast<void**>(&m_pMsgProperties),
                                  OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr));
        // Left unset when empty, because a queue for single consumers accepts no consumer name.
        if (consumer.GetLen() > 0)
          oracle("OCIAttrSet(OCI_ATTR_CONSUMER_NAME)",
                 OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, consumer.GetPtr(),
                            static_cast<ub4>(consumer.GetLen()), OCI_ATTR_CONSUMER_NAME, _kaqErr(c)));
        if (correlation.GetLen() > 0 && correlationAllowed) {
          // The property keeps its "*"; the copy gets the pattern character.
          _SetupCIDString(correlation.GetPtr());
          oracle("OCIAttrSet(OCI_ATTR_CORRELATION)",
                 OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, correlation.GetPtr(),
                            static_cast<ub4>(correlation.GetLen()), OCI_ATTR_CORRELATION,
                            _kaqErr(c)));
        }
        // One variable serves three attributes in turn. It is passed by address with a size of 4,
        // hence the fixed-width type.
        int32_t value = static_cast<int32_t>(visibility);
        oracle("OCIAttrSet(OCI_ATTR_VISIBILITY)",
               OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &value, 4, OCI_ATTR_VISIBILITY,
                          _kaqErr(c)));
        value = static_cast<int32_t>(mode);
        oracle("OCIAttrSet(OCI_ATTR_DEQ_MODE)", OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS,
                                                           &value, 4, OCI_ATTR_DEQ_MODE, _kaqErr(c)));
        // By default Oracle would wait without limit on an empty queue; this makes the dequeue
        // return at once.
        value = OCI_DEQ_NO_WAIT;
        oracle("OCIAttrSet(OCI_ATTR_WAIT)", OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS,
                                                       &value, 4, OCI_ATTR_WAIT, _kaqErr(c)));
        // Needs the message properties allocated above, since the agent is attached to them.
        _SetSender(c);
        m_pTrace->Printf("iMode=0x%x iVisibility=0x%x", mode, visibility);
      },
      [&] { _FreeDequeueDescriptor(c); });
  guard.SetRC(0);
}

// Also runs after a creation that failed half way, when some of these descriptors do not exist
// yet.
void CKaqAdapter::_FreeDequeueDescriptor(CKaqConnection&) {
  CEzrTraceFunc guard(m_pTrace, kFreeDeq, KAQ_E_UNKNOWN);
  _kaqFreeDescriptor(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS);
  _kaqFreeDescriptor(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES);
  _kaqFreeDescriptor(m_pSender, OCI_DTYPE_AQAGENT);
  guard.SetRC(0);
}

// Builds an agent from the sender name and the queue name and attaches it to the message
// properties. The agent is held in a local variable until every call has succeeded, so after a
// failure m_pSender still holds the former one.
void CKaqAdapter::_SetSender(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kSetSender, KAQ_E_UNKNOWN);
  OCIAQAgent* agent = nullptr;
  _kaqGuarded(
      guard,
      [&] {
        auto oracle = [&](const char* label, sword status) {
          _kaqOracleStatus(*this, c, label, status, kSetSender);
        };
        CEzrString<char> name = Property(KAQ_PROP_SENDER);
        CEzrString<char> queue = Property(KAQ_PROP_QUEUE);
        oracle("OCIDescriptorAlloc(OCI_DTYPE_AQAGENT)",
               OCIDescriptorAlloc(c.m_pEnv, reinterpret_cast<void**>(&agent), OCI_DTYPE_AQAGENT, 0,
                                  nullptr));
        oracle("OCIAttrSet(OCI_ATTR_AGENT_NAME)",
               OCIAttrSet(agent, OCI_DTYPE_AQAGENT, name.GetPtr(), static_cast<ub4>(name.GetLen()),
                          OCI_ATTR_AGENT_NAME, _kaqErr(c)));
        oracle("OCIAttrSet(OCI_ATTR_AGENT_ADDRESS)",
               OCIAttrSet(agent, OCI_DTYPE_AQAGENT, queue.GetPtr(),
                          static_cast<ub4>(queue.GetLen()), OCI_ATTR_AGENT_ADDRESS, _kaqErr(c)));
        oracle("OCIAttrSet(OCI_ATTR_SENDER_ID)",
               OCIAttrSet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, agent, 0,
                          OCI_ATTR_SENDER_ID, _kaqErr(c)));
      },
      [&] { _kaqFreeDescriptor(agent, OCI_DTYPE_AQAGENT); });
  // The message properties name the new agent now: the old one may go.
  OCIAQAgent* old = m_pSender;
  m_pSender = agent;
  // On the first call after a start there is no former agent to free.
  if (old)
    OCIDescriptorFree(old, OCI_DTYPE_AQAGENT);
  guard.SetRC(0);
}

// Allocates nothing: with null pointers for payload and message id, OCIAQDeq supplies the memory
// itself. _FreeObject gives back the id and a RAW payload.
void CKaqAdapter::_CreateObject(CKaqConnection&) {
  m_pPayload = nullptr;
  m_pPayloadInd = nullptr;
  m_nRawInd = OCI_IND_NULL;
  m_pMsgId = nullptr;
}

void CKaqAdapter::_FreeObject(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kFreeObject, KAQ_E_UNKNOWN);
  // An object payload stays in Oracle's object cache.
  if (m_pPayload && m_pQdesc && _IsRawType()) {
    OCIObjectFree(c.m_pEnv, _kaqErr(c), m_pPayload, OCI_OBJECTFREE_FORCE);
    m_pPayload = nullptr;
  }
  // The id is a RAW for both kinds of payload and is freed in either case. Setting the pointers to
  // null makes a second call harmless.
  if (m_pMsgId) {
    OCIObjectFree(c.m_pEnv, _kaqErr(c), m_pMsgId, OCI_OBJECTFREE_FORCE);
    m_pMsgId = nullptr;
  }
  guard.SetRC(0);
}

// Gets one message, either the next one in the queue or, for a triggered Get, the next id in the
// message collection. Returns 1 when there is no message to process, else 0 with the result in
// m_pPayload, m_pMsgId and the message properties.
int CKaqAdapter::_Dequeue(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kDequeue, KAQ_E_UNKNOWN);
  try {
    auto oracle = [&](const char* label, sword status) {
      return _kaqOracleStatus(*this, c, label, status, kDequeue);
    };
    oracle("OCIAttrSet(OCI_ATTR_NAVIGATION)",
           OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &m_nNavigation, 4,
                      OCI_ATTR_NAVIGATION, _kaqErr(c)));
    // Set for the following call; this dequeue already has its navigation in the options.
    m_nNavigation = OCI_DEQ_NEXT_MSG;

    // Declared ahead of the returns and throws below, so that its destructor covers them.
    IdRaw id(c);
    CEzrMessageColl* messages = nullptr;
    // While listening, the collection is not used and messages are found by navigation alone.
    if (m_bListening == 0)
      messages = dynamic_cast<CEzrMessageColl*>(Property(EZR_ADPROP_MESSAGES).GetObject());
    if (messages) {
      // A triggered Get reads exactly the messages the listener reported:
      // once they are used up there is none, though the options still
      // carry the last id.
      if (messages->IsEnd()) {
        guard.SetRC(0);
        return 1;
      }
      const unsigned char* bytes = nullptr;
      long length = 0;
      // A collection that cannot deliver its next id is treated like one that is used up.
      if (messages->GetNext(&bytes, &length, nullptr, nullptr) != 0) {
        guard.SetRC(0);
        return 1;
      }
      oracle("OCIRawAssignBytes",
             OCIRawAssignBytes(c.m_pEnv, _kaqErr(c), bytes, static_cast<ub4>(length), &id.raw));
      oracle("OCIAttrSet(OCI_ATTR_DEQ_MSGID)",
             OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &id.raw,
                        OCIRawSize(c.m_pEnv, id.raw), OCI_ATTR_DEQ_MSGID, _kaqErr(c)));
      // An id may belong to a message anywhere in the queue, so the search starts again at the
      // head and not behind the previous message. This overrides the step to the next message made
      // above.
      m_nNavigation = OCI_DEQ_FIRST_MSG;
      oracle("OCIAttrSet(OCI_ATTR_NAVIGATION)",
             OCIAttrSet(m_pDeqOptions, OCI_DTYPE_AQDEQ_OPTIONS, &m_nNavigation, 4,
                        OCI_ATTR_NAVIGATION, _kaqErr(c)));
    }

    // OCIAQDeq takes the address of an indicator pointer. A RAW payload has a plain sb2 indicator,
    // so a local pointer to it is needed, while an object has its own indicator structure in
    // m_pPayloadInd.
    sb2* rawInd = &m_nRawInd;
    void** indicator = _IsRawType() ? reinterpret_cast<void**>(&rawInd) : &m_pPayloadInd;
    OraText* queue = reinterpret_cast<OraText*>(m_pQdesc->m_strQueueName.GetPtr());
    // The first attempt and the retries must use the same arguments, so they share this call.
    auto dequeue = [&] {
      return OCIAQDeq(c.m_pSvc, _kaqErr(c), queue, m_pDeqOptions, m_pMsgProperties, m_pPayloadType,
                      &m_pPayload, indicator, &m_pMsgId, 0);
    };
    int rc = oracle("OCIAQDeq", dequeue());
    // Only a dequeue by id is retried. Without an id, finding nothing simply means the end of the
    // queue.
    if (id.raw && rc != 0) {
      // The previous message's id names where the get stands.
      char mid[2 * 20 + 1] = "<NULL>";
      // The buffer holds 2 * 20 + 1 = 41 characters, which is room for 20 bytes in hexadecimal and
      // the final zero. Without a previous message the text stays <NULL>.
      if (m_pMsgId)
        _GetMsgID(c, mid, 20, m_pMsgId);
      char text[512];
      errorText(c, text, sizeof text);
      if (m_nErrorsOnly == 0)
        m_pTrace->Printf("First dequeue attempt failed, MID = %s, Error: %s\n", mid, text);
      // Goes on only while the code is KAQ_ORA_CONTINUE_1, so success or another code ends it
      // early. With the first attempt, one id costs at most 1 + 1000 = 1001 dequeues.
      for (int retry = 1; rc == KAQ_ORA_CONTINUE_1 && retry <= KAQ_DEQ_RETRIES; ++retry) {
        rc = oracle("OCIAQDeq Retry", dequeue());
        if (rc != 0) {
          errorText(c, text, sizeof text);
          if (m_nErrorsOnly == 0)
            m_pTrace->Printf("Dequeue retry # %d failed, MID = %s, Error: %s\n", retry, mid, text);
        }
      }
    }
    guard.SetRC(0);
    // An id still not found after the last retry gives the same answer as the end of the messages.
    return rc == KAQ_ORA_CONTINUE_1 || rc == KAQ_ORA_CONTINUE_2 ? 1 : 0;
  } catch (const CEzrException& e) {
    guard.SetRC(e.GetRC());
    throw;
  }
}

// Writes one dequeued message to the output stream as opening tag, header, payload and closing
// tag, each only where it applies.
void CKaqAdapter::_ProcessObject(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kProcessObject, KAQ_E_UNKNOWN);
  try {
    const int header = Property(KAQ_PROP_HEADER).GetInt();
    CEzrStream& out = GetOutputStream();
    // Remembered before the first write, so that _DoBackup is told where this message begins.
    const size_t start = out.Tell();
    const bool raw = _IsRawType() != 0;
    // Only a RAW payload without header goes out bare. Both tags depend on this one value, so an
    // opening tag gets its closing one.
    const bool wrapped = header != 0 || !raw;
    if (wrapped)
      out.Write(KAQ_ADT_TAG_INIT, KAQ_ADT_TAG_INIT_LEN);
    if (header)
      _WriteHeaderToStream(c);
    // A dequeue without data delivers no payload.
    if (m_pPayload && Property(KAQ_PROP_NODATA).GetInt() == 0) {
      if (raw) {
        OCIRaw* payload = static_cast<OCIRaw*>(m_pPayload);
        const ub4 n = OCIRawSize(c.m_pEnv, payload);
        // An empty RAW is valid and adds nothing to the output.
        if (n > 0)
          out.Write(OCIRawPtr(c.m_pEnv, payload), n);
      } else {
        Column_Def* definition = m_pQdesc->m_pTypeDef;
        if (AdpProcessObject(m_pAdpContext, m_pTrace, out, definition, c.m_pEnv, _kaqErr(c), c.m_pSvc,
                             m_pPayload, m_pPayloadInd, m_nRawInd, m_pPayloadType) != 0) {
          // The message would reach the map without its payload.
          _ErrorTraceStep();
          m_pTrace->Printf("*ERR: The object payload cannot be written as text");
          guard.SetRC(KAQ_E_DATA);
          _kaqThrow(KAQ_E_DATA, kProcessObject);
        }
      }
    }
    if (wrapped)
      out.Write(KAQ_ADT_TAG_TERM, KAQ_ADT_TAG_TERM_LEN);
    // Comes after the closing tag, when the message is complete in the stream.
    _DoBackup(0, start);
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    guard.SetRC(e.GetRC());
    throw;
  }
}

// Turns the user's wildcard into the one of Oracle's pattern matching: ORD* becomes ORD%. The text
// is changed in place and keeps its length, so the caller may go on using the string's length. A
// null or empty text is left alone.
void CKaqAdapter::_SetupCIDString(char* text) {
  CEzrTraceFunc guard(m_pTrace, kSetupCID, KAQ_E_UNKNOWN);
  for (char* p = text; p && *p; ++p)
    if (*p == '*')
      *p = '%';
  guard.SetRC(0);
}

// Writes the id as upper-case hexadecimal, two digits per byte, so out needs 2 * maxBytes + 1
// characters. The bytes 0A F3 give the text 0AF3. The result is the number of bytes, here 2 and
// not 4; it is 0 with an empty text when there is no id.
int CKaqAdapter::_GetMsgID(CKaqConnection& c, char* out, int maxBytes, OCIRaw* id) {
  out[0] = '\0';
  if (!id || maxBytes <= 0)
    return 0;
  ub4 n = OCIRawSize(c.m_pEnv, id);
  // A longer id is cut to maxBytes, which keeps the loop and the final zero inside out.
  if (n > static_cast<ub4>(maxBytes))
    n = static_cast<ub4>(maxBytes);
  const ub1* bytes = OCIRawPtr(c.m_pEnv, id);
  if (!bytes)
    return 0;
  static const char kHex[] = "0123456789ABCDEF";
  for (ub4 i = 0; i < n; ++i) {
    // The upper four bits give the first digit and the lower four the second; as ub1 is unsigned,
    // both indexes lie between 0 and 15.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  out[2 * n] = '\0';
  return static_cast<int>(n);
}

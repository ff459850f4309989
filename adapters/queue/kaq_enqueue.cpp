// Enqueue: opening and closing a put, the enqueue options and message
// properties, the recipients, the payload of one message, the enqueue and
// the large-object write-back.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ezrutil.h"
#include "kaq_oracle.h"

namespace {

const char kCreateEnq[] = "CKaqAdapter::_CreateEnqueueDescriptor";
const char kSetEnq[] = "CKaqAdapter::_SetEnqueueDescriptor";
const char kFreeEnq[] = "CKaqAdapter::_FreeEnqueueDescriptor";
const char kSetRecipients[] = "CKaqAdapter::_SetRecipients";
const char kProcessData[] = "CKaqAdapter::_ProcessData";
const char kEnqueue[] = "CKaqAdapter::_Enqueue";
const char kWriteLobs[] = "CKaqAdapter::_ProcessDataWriteLobs";

// One read of a recipients file line: at most 127 characters.
constexpr int KAQ_RECIPIENT_PIECE = 128;

// The recipient names of a recipients value: "@file", one name per piece
// of a line, or a list separated by ",". Each name is trimmed.
void addName(std::vector<std::string>& names, const char* text, size_t length) {
  // The trim works on a private writable copy, because text points into the property value or the
  // line buffer. emplace_back builds its own string from the returned pointer before this copy
  // goes out of scope.
  std::string name(text, length);
  names.emplace_back(ezr_strtrim(name.data(), nullptr, 0));
}

// Names of the dictionary: letters, digits, "_", "$", "#" and the dot of
// the owner.
bool plainName(const char* text) {
  // The loop below alone would let an empty text pass, since it finds no forbidden character in
  // it.
  if (!*text)
    return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 becomes
  // where char is signed.
  for (const char* p = text; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (!std::isalnum(ch) && ch != '_' && ch != '$' && ch != '#' && ch != '.')
      return false;
  }
  return true;
}

// A message header whose settings could not be applied released the
// enqueue descriptors: the put goes on no further.
void requireSettings(CKaqAdapter& a, CEzrTraceFunc& guard, const char* function) {
  // Both pointers are tested because the release clears the settings as a whole. _ProcessData asks
  // before it reads the header, and _Enqueue asks again because the descriptors may have gone in
  // between.
  if (a.m_pEnqOptions && a.m_pMsgProperties)
    return;
  a._ErrorTraceStep();
  a.m_pTrace->Printf("*ERR: No enqueue settings: the put cannot go on");
  // The code is put into the guard before the throw, so the catch in _ProcessData finds it already
  // set and leaves it alone.
  guard.SetRC(KAQ_E_INTERNAL);
  _kaqThrow(KAQ_E_INTERNAL, function);
}

} // namespace

// The three steps build on one another and each reports failure by an exception, so a later step
// never runs on a half-made earlier one.
void CKaqAdapter::_OnStartPut(CKaqConnection& c) {
  _CreateObjectDescriptor(c);
  _CreateEnqueueDescriptor(c);
  _CreateObject(c);
}

// Releases in the reverse order of _OnStartPut, the payload object first and the object descriptor
// last.
void CKaqAdapter::_OnStopPut(CKaqConnection& c) {
  _FreeObject(c);
  _FreeEnqueueDescriptor(c);
  _FreeObjectDescriptor(c);
}

// Allocates the options and the message properties, then lets _SetEnqueueDescriptor fill them.
// When the filling fails, the release has already run in there and runs a second time here, so
// _FreeEnqueueDescriptor must bear being called twice in a row.
void CKaqAdapter::_CreateEnqueueDescriptor(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kCreateEnq, KAQ_E_UNKNOWN);
  auto oracle = [&](const char* label, sword status) {
    _kaqOracleStatus(*this, c, label, status, kCreateEnq);
  };
  _kaqGuarded(
      guard,
      [&] {
        oracle("OCIDescriptorAlloc(OCI_DTYPE_AQENQ_OPTIONS)",
               OCIDescriptorAlloc(c.m_pEnv, reinterpret_cast<void**>(&m_pEnqOptions),
                                  OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr));
        oracle("OCIDescriptorAlloc(OCI_DTYPE_AQMSG_PROPERTIES)",
               OCIDescriptorAlloc(c.m_pEnv, reinterpret_cast<void**>(&m_pMsgProperties),
                                  OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr));
        // Comes after both allocations, because the settings are written into both descriptors.
        _SetEnqueueDescriptor(c);
      },
      [&] { _FreeEnqueueDescriptor(c); });
  guard.SetRC(0);
}

void CKaqAdapter::_SetEnqueueDescriptor(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kSetEnq, KAQ_E_UNKNOWN);
  // A failure leaves the put without enqueue settings.
  _kaqGuarded(
      guard,
      [&] {
        auto oracle = [&](const char* label, sword status) {
          _kaqOracleStatus(*this, c, label, status, kSetEnq);
        };
        // The 4 is the byte size of value and has to stay in step with its int32_t type.
        auto number = [&](const char* label, ub4 attribute, int32_t value) {
          oracle(label, OCIAttrSet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &value, 4,
                                   attribute, c.m_pErr));
        };
        // With the immediate mode the enqueue is a transaction of its own and a later rollback
        // does not take it back. Otherwise the message appears only when the caller's transaction
        // commits.
        int32_t visibility =
            Property(KAQ_PROP_IMMEDIATE).GetInt() != 0 ? OCI_ENQ_IMMEDIATE : OCI_ENQ_ON_COMMIT;
        oracle("OCIAttrSet(OCI_ATTR_VISIBILITY)",
               OCIAttrSet(m_pEnqOptions, OCI_DTYPE_AQENQ_OPTIONS, &visibility, 4,
                          OCI_ATTR_VISIBILITY, c.m_pErr));
        // An empty text leaves what the message properties held before.
        auto text = [&](const char* label, ub4 attribute, int property) {
          // The length goes along as a byte count, so the attribute does not depend on a
          // terminating NUL.
          CEzrString<char> value = Property(property);
          if (value.GetLen() > 0)
            oracle(label, OCIAttrSet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, value.GetPtr(),
                                     static_cast<ub4>(value.GetLen()), attribute, c.m_pErr));
        };
        text("OCIAttrSet(OCI_ATTR_EXCEPTION_QUEUE)", OCI_ATTR_EXCEPTION_QUEUE,
             KAQ_PROP_EXCEPTION_QUEUE);
        text("OCIAttrSet(OCI_ATTR_CORRELATION)", OCI_ATTR_CORRELATION, KAQ_PROP_CORRELATION);
        // Unlike the texts above, the delay, priority and expiration are written on each run, zero
        // included, so a value from an earlier message cannot linger.
        number("OCIAttrSet(OCI_ATTR_DELAY)", OCI_ATTR_DELAY, Property(KAQ_PROP_DELAY).GetInt());
        number("OCIAttrSet(OCI_ATTR_PRIORITY)", OCI_ATTR_PRIORITY,
               Property(KAQ_PROP_PRIORITY).GetInt());
        number("OCIAttrSet(OCI_ATTR_EXPIRATION)", OCI_ATTR_EXPIRATION,
               Property(KAQ_PROP_EXPIRATION).GetInt());
        // _SetRecipients attaches its list to m_pMsgProperties, which must therefore exist by now.
        _SetRecipients(c);
        _SetSender(c);
      },
      [&] { _FreeEnqueueDescriptor(c); });
  guard.SetRC(0);
}

// Needs no connection, so it can also clean up after a start that failed halfway. requireSettings
// relies on m_pEnqOptions and m_pMsgProperties being null afterwards.
void CKaqAdapter::_FreeEnqueueDescriptor(CKaqConnection&) {
  CEzrTraceFunc guard(m_pTrace, kFreeEnq, KAQ_E_UNKNOWN);
  _FreeAgents();
  _kaqFreeDescriptor(m_pEnqOptions, OCI_DTYPE_AQENQ_OPTIONS);
  _kaqFreeDescriptor(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES);
  _kaqFreeDescriptor(m_pSender, OCI_DTYPE_AQAGENT);
  guard.SetRC(0);
}

// Builds the complete new agent list in locals and hands it to the members only after the message
// properties have accepted it. If a step fails before that, freeNew drops the new agents and
// m_ppRecipients and m_nRecipients still describe the old list.
void CKaqAdapter::_SetRecipients(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kSetRecipients, KAQ_E_UNKNOWN);
  OCIAQAgent** agents = nullptr;
  int32_t count = 0;
  auto freeNew = [&] {
    // Entries that were not allocated yet are null and skipped. If the third of five allocations
    // fails, the first two agents are freed and the last two entries are passed over.
    for (int32_t i = 0; agents && i < count; ++i)
      if (agents[i])
        OCIDescriptorFree(agents[i], OCI_DTYPE_AQAGENT);
    delete[] agents;
    agents = nullptr;
  };
  _kaqGuarded(
      guard,
      [&] {
        auto oracle = [&](const char* label, sword status) {
          _kaqOracleStatus(*this, c, label, status, kSetRecipients);
        };
        CEzrString<char> value = Property(KAQ_PROP_RECIPIENTS);
        const char* text = value.GetPtr();
        std::vector<std::string> names;
        // A leading "@" turns the rest of the value into a file name, so "@names.txt" reads
        // names.txt.
        if (text[0] == '@') {
          FILE* file = std::fopen(text + 1, "r");
          if (!file) {
            m_pTrace->Printf("*ERR: Failed to open recipients file: %s", text + 1);
            _ErrorTraceStep();
            m_pTrace->Printf("*ERR: Failed to open recipients file");
            guard.SetRC(-14);
            _kaqThrow(-14, kSetRecipients);
          }
          char piece[KAQ_RECIPIENT_PIECE];
          try {
            // fgets keeps the line end, which is left to the trim in addName. A line of 200
            // characters arrives as a piece of 127 and a piece with the rest, and so gives two
            // names.
            while (std::fgets(piece, sizeof piece, file))
              addName(names, piece, std::strlen(piece));
          } catch (...) {
            // addName can run out of memory, and nothing else owns the file handle.
            std::fclose(file);
            throw;
          }
          std::fclose(file);
        } else if (text[0] != '\0') {
          // For "A,BC" the first round finds the comma at offset 1 and adds "A"; item then jumps
          // to the comma and the loop's ++item steps past it. The second round finds no comma,
          // adds the remaining two characters and ends.
          for (const char* item = text;; ++item) {
            const char* comma = std::strchr(item, ',');
            const size_t length = comma ? static_cast<size_t>(comma - item) : std::strlen(item);
            addName(names, item, length);
            if (!comma)
              break;
            item = comma;
          }
        }

        const int32_t wanted = static_cast<int32_t>(names.size());
        if (wanted > 0) {
          // The trailing parentheses set every entry to null, which freeNew depends on. The
          // nothrow form lets a lack of memory be reported with the adapter's own code.
          agents = new (std::nothrow) OCIAQAgent*[static_cast<size_t>(wanted)]();
          if (!agents) {
            guard.SetRC(KAQ_E_MEMORY);
            _kaqThrow(KAQ_E_MEMORY, kSetRecipients);
          }
          // Set only once the array exists, since freeNew uses it as the bound of its loop.
          count = wanted;
          for (int32_t i = 0; i < count; ++i) {
            oracle("OCIDescriptorAlloc(OCI_DTYPE_AQAGENT)",
                   OCIDescriptorAlloc(c.m_pEnv, reinterpret_cast<void**>(&agents[i]),
                                      OCI_DTYPE_AQAGENT, 0, nullptr));
            const std::string& name = names[static_cast<size_t>(i)];
            oracle("OCIAttrSet(OCI_ATTR_AGENT_NAME)",
                   OCIAttrSet(agents[i], OCI_DTYPE_AQAGENT, const_cast<char*>(name.data()),
                              static_cast<ub4>(name.size()), OCI_ATTR_AGENT_NAME, c.m_pErr));
          }
        }
        // The message properties name the new list (an empty value clears an
        // earlier one) before the old agents go.
        if (count > 0 || m_nRecipients > 0)
          oracle("OCIAttrSet(OCI_ATTR_RECIPIENT_LIST)",
                 OCIAttrSet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, agents,
                            static_cast<ub4>(count), OCI_ATTR_RECIPIENT_LIST, c.m_pErr));
      },
      freeNew);
  // Only now may the old agents be freed, as the properties no longer name them. The members take
  // over the new array, and _FreeAgents releases it later.
  _FreeAgents();
  m_ppRecipients = agents;
  m_nRecipients = count;
  guard.SetRC(0);
}

void CKaqAdapter::_FreeAgents() {
  if (m_ppRecipients) {
    for (int32_t i = 0; i < m_nRecipients; ++i)
      if (m_ppRecipients[i])
        OCIDescriptorFree(m_ppRecipients[i], OCI_DTYPE_AQAGENT);
    delete[] m_ppRecipients;
  }
  // A null array and a zero count make a repeated call do nothing, and tell _SetRecipients that
  // there is no earlier list to clear.
  m_ppRecipients = nullptr;
  m_nRecipients = 0;
}

// Turns the input stream into the payload that _Enqueue sends. Returns 1 when there is a message
// to enqueue and 0 when empty data is to be skipped. lobs takes the result of AdpProcessStream and
// stays 0 for raw and null payloads.
int CKaqAdapter::_ProcessData(CKaqConnection& c, int& lobs) {
  CEzrTraceFunc guard(m_pTrace, kProcessData, KAQ_E_UNKNOWN);
  try {
    lobs = 0;
    const int action = Property(EZR_ADPROP_ACTION).GetInt();
    CEzrStream& in = GetInputStream();
    in.Seek(0, 0);
    _DoBackup(1, 0);
    requireSettings(*this, guard, kProcessData);
    // Leaves the stream just behind the header, and everything below counts the payload from that
    // position.
    _ReadHeaderFromStream(c);
    const bool raw = _IsRawType() != 0;

    // Empty data: with action 4 the message is not enqueued.
    auto skipEmpty = [&] {
      if (m_nErrorsOnly == 0)
        m_pTrace->Printf("Empty data passed to adapter");
      return action == 4;
    };
    // Nothing follows the header. In an object's indicator structure the first sb2 stands for the
    // object as a whole, so marking that one is enough to make the payload null.
    if (in.IsEnd()) {
      if (skipEmpty()) {
        guard.SetRC(0);
        return 0;
      }
      // A null payload: without an object in hand there is no indicator
      // to mark, and the enqueue gets a null object.
      if (raw)
        m_nRawInd = OCI_IND_NULL;
      else if (m_pPayload && m_pPayloadInd)
        static_cast<sb2*>(m_pPayloadInd)[0] = OCI_IND_NULL;
      guard.SetRC(0);
      return 1;
    }

    auto oracle = [&](const char* label, sword status) {
      _kaqOracleStatus(*this, c, label, status, kProcessData);
    };
    if (raw) {
      // The bytes after the header go as they are, a trailing CR LF too.
      const ub4 n = static_cast<ub4>(in.GetSize() - in.Tell());
      OCIRaw* payload = static_cast<OCIRaw*>(m_pPayload);
      // The resize may move the raw, so the member takes the pointer back before the status is
      // checked. Otherwise a failure could leave m_pPayload pointing at memory that is gone.
      const sword status = OCIRawResize(c.m_pEnv, c.m_pErr, n, &payload);
      m_pPayload = payload;
      oracle("OCIRawResize", status);
      // Reads straight into the memory of the raw. Fewer than n bytes is an error, because the
      // rest of the payload would be undefined.
      if (in.Read(OCIRawPtr(c.m_pEnv, payload), n) != n) {
        guard.SetRC(-7);
        _kaqThrow(-7, kProcessData);
      }
      oracle("OCIRawSetLength", OCIRawSetLength(c.m_pEnv, c.m_pErr, payload, n));
      // An earlier empty message may have left the indicator at null, which would send this
      // payload as null too.
      m_nRawInd = OCI_IND_NOTNULL;
      guard.SetRC(0);
      return 1;
    }

    const size_t start = in.Tell();
    const size_t size = in.GetSize();
    // With fewer than two bytes left, the last two bytes of the stream would reach back into the
    // header. Take a header of 10 bytes followed by "abc" and CR LF: start is 10 and size 15, the
    // tail is read at 13, and the new size is 13.
    if (size - start >= 2) {
      char tail[2];
      in.Seek(-2, 2);
      if (in.Read(tail, 2) == 2 && tail[0] == '\r' && tail[1] == '\n') {
        in.SetSize(size - 2);
        if (m_nErrorsOnly == 0)
          m_pTrace->Printf("Found and removed <CR><LF> at data end");
      }
      // Reading the tail moved the position to the end, so the parser needs it set back to the
      // start of the payload.
      in.Seek(static_cast<long>(start), 0);
    }
    // Data that held only CR LF is empty by now. IsEnd is asked first because skipEmpty writes a
    // trace line. With an action other than 4 the empty stream goes on to AdpProcessStream.
    if (in.IsEnd() && skipEmpty()) {
      guard.SetRC(0);
      return 0;
    }
    Column_Def* definition = m_pQdesc->m_pTypeDef;
    const int result =
        AdpProcessStream(m_pAdpContext, m_pTrace, in, definition, c.m_pEnv, c.m_pErr, c.m_pSvc,
                         &m_pPayload, &m_pPayloadInd, &m_nRawInd, m_pPayloadType);
    if (result < 0) {
      // A text that is no object of the queue's type: nothing goes out.
      _ErrorTraceStep();
      m_pTrace->Printf("*ERR: The data is no object of type %s",
                       m_pQdesc->m_strObjectType.GetPtr());
      guard.SetRC(KAQ_E_DATA);
      _kaqThrow(KAQ_E_DATA, kProcessData);
    }
    lobs = result;
    guard.SetRC(0);
    return 1;
  } catch (const CEzrException& e) {
    // A code set where the error was found is kept. The exception's own code is used only when the
    // guard still holds its starting value, as after a failed Oracle call.
    if (guard.GetRC() == KAQ_E_UNKNOWN)
      guard.SetRC(e.GetRC());
    throw;
  }
}

void CKaqAdapter::_Enqueue(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kEnqueue, KAQ_E_UNKNOWN);
  _kaqGuarded(
      guard,
      [&] {
        requireSettings(*this, guard, kEnqueue);
        // OCIAQEnq wants the address of a pointer to the indicator. m_pPayloadInd is such a
        // pointer already, while m_nRawInd is the indicator itself and needs this local pointer in
        // front of it.
        sb2* rawInd = &m_nRawInd;
        void** indicator = _IsRawType() ? reinterpret_cast<void**>(&rawInd) : &m_pPayloadInd;
        OraText* queue = reinterpret_cast<OraText*>(m_pQdesc->m_strQueueName.GetPtr());
        // On success m_pMsgId holds the id of the new message, which _ProcessDataWriteLobs needs
        // to find its row.
        _kaqOracleStatus(*this, c, "OCIAQEnq",
                         OCIAQEnq(c.m_pSvc, c.m_pErr, queue, m_pEnqOptions, m_pMsgProperties,
                                  m_pPayloadType, &m_pPayload, indicator, &m_pMsgId, 0),
                         kEnqueue);
      },
      [] {});
  guard.SetRC(0);
}

// Must follow a successful _Enqueue. It finds the row just written by its message id and locks it
// with FOR UPDATE, which Oracle requires before a large object can be written through its locator.
// Problems with the statement come back as a return code, not as an exception.
int CKaqAdapter::_ProcessDataWriteLobs(CKaqConnection& c) {
  CEzrTraceFunc guard(m_pTrace, kWriteLobs, KAQ_E_UNKNOWN);
  // Two digits for each of up to 20 bytes and the NUL, 41 characters in all. The 20 passed to
  // _GetMsgID has to stay in step with this size.
  char id[2 * 20 + 1];
  _GetMsgID(c, id, 20, m_pMsgId);
  // Only the dictionary's table name and the digits made here go into the
  // statement, and only when they fit.
  const char* table = m_pQdesc ? m_pQdesc->m_strQueueTable.GetPtr() : "";
  char statement[256];
  const int n =
      plainName(table) && id[0]
          ? std::snprintf(statement, sizeof statement,
                          "SELECT user_data FROM %s WHERE msgid = '%s' FOR UPDATE", table, id)
          : -1;
  // snprintf returns the length the full text would have had, so a result of 300 means it was cut
  // off at 255 characters. A refused table name or an empty id gives -1 and ends here too.
  if (n < 0 || static_cast<size_t>(n) >= sizeof statement) {
    m_pTrace->Printf("*ERR: No large-object statement for queue table %s", table);
    guard.SetRC(KAQ_E_INTERNAL);
    return KAQ_E_INTERNAL;
  }
  const int rc = AdpWriteLobs(m_pAdpContext, m_pTrace, statement);
  guard.SetRC(rc);
  return rc;
}

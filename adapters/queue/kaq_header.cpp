// The message header block: its tags, writing the properties of a dequeued
// message in front of its payload, reading a header off the start of a Put's
// input, and the backup dump of the bytes passing through the adapter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ezrutil.h"
#include "k4aq.h"
#include "kaq_oracle.h"

extern "C" {

// The length is written out by hand and checked at compile time: "</Delay>\r\n" is 8 characters
// plus CR and LF, so 10, while sizeof gives 11 with the terminating null. Changing a tag's text
// without its count stops the build.
#define KAQ_TAG(name, text, length)        \
  const char name[] = text;                \
  const size_t name##_LEN = sizeof text - 1; \
  static_assert(sizeof text - 1 == (length), #name);

// An entry's start tag has no line break but its end tag includes CR LF, so a value stands
// directly between the two. The reader compares whole tags, so a block whose lines end in LF alone
// is not accepted.
KAQ_TAG(KAQ_ADT_TAG_INIT, "<Message>\r\n", 11)
KAQ_TAG(KAQ_ADT_TAG_TERM, "\r\n</Message>\r\n", 14)
KAQ_TAG(KAQ_HEADER_INIT, "<Header>\r\n", 10)
KAQ_TAG(KAQ_HEADER_TERM, "</Header>\r\n", 11)
KAQ_TAG(KAQ_PRIORITY_INIT, "<Priority>", 10)
KAQ_TAG(KAQ_PRIORITY_TERM, "</Priority>\r\n", 13)
KAQ_TAG(KAQ_DELAY_INIT, "<Delay>", 7)
KAQ_TAG(KAQ_DELAY_TERM, "</Delay>\r\n", 10)
KAQ_TAG(KAQ_EXPIRATION_INIT, "<Expiration>", 12)
KAQ_TAG(KAQ_EXPIRATION_TERM, "</Expiration>\r\n", 15)
KAQ_TAG(KAQ_CORRELATION_INIT, "<Correlation>", 13)
KAQ_TAG(KAQ_CORRELATION_TERM, "</Correlation>\r\n", 16)
KAQ_TAG(KAQ_EXCEPTIONQ_INIT, "<ExceptionQueue>", 16)
KAQ_TAG(KAQ_EXCEPTIONQ_TERM, "</ExceptionQueue>\r\n", 19)
KAQ_TAG(KAQ_SENDER_INIT, "<Sender>", 8)
KAQ_TAG(KAQ_SENDER_TERM, "</Sender>\r\n", 11)
KAQ_TAG(KAQ_ENQTIME_INIT, "<EnqueueTime>", 13)
KAQ_TAG(KAQ_ENQTIME_TERM, "</EnqueueTime>\r\n", 16)
KAQ_TAG(KAQ_RECIPIENTS_INIT, "<Recipients>", 12)
KAQ_TAG(KAQ_RECIPIENTS_TERM, "</Recipients>\r\n", 15)

#undef KAQ_TAG

}  // extern "C"

namespace {

const char kWrite[] = "CKaqAdapter::_WriteHeaderToStream";
const char kRead[] = "CKaqAdapter::_ReadHeaderFromStream";
const char kTagCheck[] = "CKaqAdapter::_HeaderTagCheck";
const char kDataSize[] = "CKaqAdapter::_GetHeaderTagDataSize";
const char kBackup[] = "CKaqAdapter::_DoBackup";

// The date form of the EnqueueTime entry.
const char kDateFormat[] = "YYYY-MM-DD HH24:MI:SS";
// The length goes to OCIDateToText without the null: 10 for the date part, 1 for the space and 10
// for HH24:MI:SS. The text it produces is shorter, 19 characters, because HH24 yields two digits.
static_assert(sizeof kDateFormat - 1 == 21);

void append(std::string& out, const char* tag, size_t length) { out.append(tag, length); }

// The longest value, -2147483648, takes 11 characters and a null, so 16 bytes hold any sb4 and n
// is the full length of the text.
void appendNumber(std::string& out, sb4 value) {
  char scratch[16];
  const int n = std::snprintf(scratch, sizeof scratch, "%d", static_cast<int>(value));
  out.append(scratch, static_cast<size_t>(n));
}

// A text the queue reports: nothing when it reports none.
void appendText(std::string& out, const OraText* text, ub4 length) {
  // The length decides how much is copied, with no reliance on a terminating null. When nothing is
  // appended the caller still writes both tags, which leaves an empty entry.
  if (text && length) out.append(reinterpret_cast<const char*>(text), length);
}

// What an entry of a read header sets.
enum EntryKind { ENTRY_NUMBER, ENTRY_TEXT, ENTRY_SKIP };

// One row drives the whole parse of an entry: the start tag to match, the end tag that must follow
// the value, and the property that receives it. The property is not used for ENTRY_SKIP.
struct HeaderEntry {
  const char* init;
  const size_t* initLength;
  const char* term;
  const size_t* termLength;
  EntryKind kind;
  int property;
};

// In the order the start tags are tried.
const HeaderEntry kEntries[] = {
    {KAQ_PRIORITY_INIT, &KAQ_PRIORITY_INIT_LEN, KAQ_PRIORITY_TERM, &KAQ_PRIORITY_TERM_LEN, ENTRY_NUMBER,
     KAQ_PROP_PRIORITY},
    {KAQ_DELAY_INIT, &KAQ_DELAY_INIT_LEN, KAQ_DELAY_TERM, &KAQ_DELAY_TERM_LEN, ENTRY_NUMBER, KAQ_PROP_DELAY},
    {KAQ_EXPIRATION_INIT, &KAQ_EXPIRATION_INIT_LEN, KAQ_EXPIRATION_TERM, &KAQ_EXPIRATION_TERM_LEN, ENTRY_NUMBER,
     KAQ_PROP_EXPIRATION},
    {KAQ_CORRELATION_INIT, &KAQ_CORRELATION_INIT_LEN, KAQ_CORRELATION_TERM, &KAQ_CORRELATION_TERM_LEN, ENTRY_TEXT,
     KAQ_PROP_CORRELATION},
    {KAQ_EXCEPTIONQ_INIT, &KAQ_EXCEPTIONQ_INIT_LEN, KAQ_EXCEPTIONQ_TERM, &KAQ_EXCEPTIONQ_TERM_LEN, ENTRY_TEXT,
     KAQ_PROP_EXCEPTION_QUEUE},
    {KAQ_SENDER_INIT, &KAQ_SENDER_INIT_LEN, KAQ_SENDER_TERM, &KAQ_SENDER_TERM_LEN, ENTRY_TEXT, KAQ_PROP_SENDER},
    {KAQ_ENQTIME_INIT, &KAQ_ENQTIME_INIT_LEN, KAQ_ENQTIME_TERM, &KAQ_ENQTIME_TERM_LEN, ENTRY_SKIP, 0},
    {KAQ_RECIPIENTS_INIT, &KAQ_RECIPIENTS_INIT_LEN, KAQ_RECIPIENTS_TERM, &KAQ_RECIPIENTS_TERM_LEN, ENTRY_TEXT,
     KAQ_PROP_RECIPIENTS},
};

}  // namespace

// ---- Get: the header of a dequeued message ----

void CKaqAdapter::_WriteHeaderToStream(CKaqConnection& connection) {
  // The guard starts at KAQ_E_UNKNOWN and gets 0 only after the write, so an exception other than
  // CEzrException leaves the unknown code in the trace.
  CEzrTraceFunc guard(m_pTrace, kWrite, KAQ_E_UNKNOWN);
  // The returned code is dropped on purpose of the rule: a status that lets the caller go on, such
  // as 25228, counts as success here, and anything else leaves by exception.
  auto oracle = [&](sword status, const char* label) {
    _kaqOracleStatus(*this, connection, label, status, kWrite);
  };
  try {
    OCIError* err = connection.m_pErr;
    sb4 priority = 0, delay = 0, expiration = 0;
    OraText* correlation = nullptr;
    OraText* exceptionQueue = nullptr;
    OraText* senderName = nullptr;
    ub4 correlationLength = 0, exceptionQueueLength = 0, senderNameLength = 0;
    OCIDate enqueueTime;
    std::memset(&enqueueTime, 0, sizeof enqueueTime);
    OraText dateText[32];
    // In and out: the call receives the buffer size here and replaces it with the length of the
    // text it made.
    ub4 dateLength = sizeof dateText;
    OCIAQAgent* sender = nullptr;

    // Every read first: nothing is written unless all of them succeed.
    oracle(OCIAttrGet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &priority, nullptr, OCI_ATTR_PRIORITY, err),
           "OCIAttrGet(OCI_ATTR_PRIORITY)");
    oracle(OCIAttrGet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &delay, nullptr, OCI_ATTR_DELAY, err),
           "OCIAttrGet(OCI_ATTR_DELAY)");
    oracle(OCIAttrGet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &expiration, nullptr, OCI_ATTR_EXPIRATION, err),
           "OCIAttrGet(OCI_ATTR_EXPIRATION)");
    oracle(OCIAttrGet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &correlation, &correlationLength,
                      OCI_ATTR_CORRELATION, err),
           "OCIAttrGet(OCI_ATTR_CORRELATION)");
    oracle(OCIAttrGet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &exceptionQueue, &exceptionQueueLength,
                      OCI_ATTR_EXCEPTION_QUEUE, err),
           "OCIAttrGet(OCI_ATTR_EXCEPTION_QUEUE)");
    oracle(OCIAttrGet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &enqueueTime, nullptr, OCI_ATTR_ENQ_TIME, err),
           "OCIAttrGet(OCI_ATTR_ENQ_TIME)");
    oracle(OCIDateToText(err, &enqueueTime, reinterpret_cast<const OraText*>(kDateFormat), sizeof kDateFormat - 1,
                         nullptr, 0, &dateLength, dateText),
           "OCIDateToText");
    oracle(OCIAttrGet(m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES, &sender, nullptr, OCI_ATTR_SENDER_ID, err),
           "OCIAttrGet(OCI_ATTR_SENDER_ID)");
    // The name belongs to the agent, not to the message properties, so the sender must be fetched
    // first.
    oracle(OCIAttrGet(sender, OCI_DTYPE_AQAGENT, &senderName, &senderNameLength, OCI_ATTR_AGENT_NAME, err),
           "OCIAttrGet(OCI_ATTR_AGENT_NAME)");

    // The block is built in memory and handed over in one Write, so the output gets no half-built
    // header if an append runs out of memory.
    std::string block;
    // The tags alone take 227 bytes and the date 19 more, so 256 leaves 10 for the numbers and
    // names before the string has to grow. It is no upper limit.
    block.reserve(256);
    append(block, KAQ_HEADER_INIT, KAQ_HEADER_INIT_LEN);
    append(block, KAQ_PRIORITY_INIT, KAQ_PRIORITY_INIT_LEN);
    appendNumber(block, priority);
    append(block, KAQ_PRIORITY_TERM, KAQ_PRIORITY_TERM_LEN);
    append(block, KAQ_DELAY_INIT, KAQ_DELAY_INIT_LEN);
    appendNumber(block, delay);
    append(block, KAQ_DELAY_TERM, KAQ_DELAY_TERM_LEN);
    append(block, KAQ_EXPIRATION_INIT, KAQ_EXPIRATION_INIT_LEN);
    appendNumber(block, expiration);
    append(block, KAQ_EXPIRATION_TERM, KAQ_EXPIRATION_TERM_LEN);
    append(block, KAQ_CORRELATION_INIT, KAQ_CORRELATION_INIT_LEN);
    appendText(block, correlation, correlationLength);
    append(block, KAQ_CORRELATION_TERM, KAQ_CORRELATION_TERM_LEN);
    append(block, KAQ_EXCEPTIONQ_INIT, KAQ_EXCEPTIONQ_INIT_LEN);
    appendText(block, exceptionQueue, exceptionQueueLength);
    append(block, KAQ_EXCEPTIONQ_TERM, KAQ_EXCEPTIONQ_TERM_LEN);
    append(block, KAQ_SENDER_INIT, KAQ_SENDER_INIT_LEN);
    appendText(block, senderName, senderNameLength);
    append(block, KAQ_SENDER_TERM, KAQ_SENDER_TERM_LEN);
    append(block, KAQ_ENQTIME_INIT, KAQ_ENQTIME_INIT_LEN);
    // A length that does not lie inside the 32-byte buffer is treated as no date, so the copy
    // cannot run past dateText.
    appendText(block, dateText, dateLength < sizeof dateText ? dateLength : 0);
    append(block, KAQ_ENQTIME_TERM, KAQ_ENQTIME_TERM_LEN);
    // The recipients entry is written empty; no recipient is read from the message.
    append(block, KAQ_RECIPIENTS_INIT, KAQ_RECIPIENTS_INIT_LEN);
    append(block, KAQ_RECIPIENTS_TERM, KAQ_RECIPIENTS_TERM_LEN);
    append(block, KAQ_HEADER_TERM, KAQ_HEADER_TERM_LEN);
    GetOutputStream().Write(block.data(), block.size());
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    guard.SetRC(e.GetRC());
    throw;
  }
}

// ---- Put: a header at the start of the input ----

int CKaqAdapter::_HeaderTagCheck(char*& cursor, char* end, const char* tag, size_t length) {
  // A mismatch is an ordinary answer, since the reader tries one tag after another, so the rc is 0
  // either way. The cursor moves only on a match, which lets the next tag be tried at the same
  // place.
  CEzrTraceFunc guard(m_pTrace, kTagCheck, KAQ_E_UNKNOWN);
  guard.SetRC(0);
  // The order of the tests matters: with cursor past end the difference would be negative and turn
  // into a huge size_t. With 5 bytes left, "<Delay>" with its 7 is refused before memcmp reads
  // anything.
  if (cursor > end || static_cast<size_t>(end - cursor) < length || std::memcmp(cursor, tag, length) != 0) return 0;
  cursor += length;
  return 1;
}

// A value runs up to the next '<', so it cannot contain that character itself. For "50</Priority>"
// the result is 2, for an empty entry 0. If no '<' comes before end, KAQ_E_DATA is thrown.
long CKaqAdapter::_GetHeaderTagDataSize(char* start, char* end) {
  CEzrTraceFunc guard(m_pTrace, kDataSize, KAQ_E_UNKNOWN);
  const void* found = start < end ? std::memchr(start, '<', static_cast<size_t>(end - start)) : nullptr;
  if (!found) {
    guard.SetRC(KAQ_E_DATA);
    _kaqThrow(KAQ_E_DATA, kDataSize);
  }
  guard.SetRC(0);
  return static_cast<const char*>(found) - start;
}

void CKaqAdapter::_ReadHeaderFromStream(CKaqConnection& connection) {
  CEzrTraceFunc guard(m_pTrace, kRead, KAQ_E_UNKNOWN);
  // This does not return: it ends in a throw, so the parse stops at the faulty entry. The error
  // step can reopen the trace, and a message is written both before and after it.
  auto missingEndTag = [&](const char* tag) {
    m_pTrace->Printf(0, "*ERR: Missing end tag for %s", tag);
    _ErrorTraceStep();
    m_pTrace->Printf("*ERR: Missing end tag");
    guard.SetRC(KAQ_E_MESSAGE_HEADER);
    _kaqThrow(KAQ_E_MESSAGE_HEADER, kRead);
  };
  try {
    CEzrStream& in = GetInputStream();
    const size_t start = in.Tell();
    // The size must equal KAQ_HEADER_INIT_LEN, because memcmp compares that many bytes of this
    // buffer.
    char tag[10];
    static_assert(sizeof tag == 10);
    // Input shorter than 10 bytes counts as having no header. The length is tested first, so
    // memcmp does not look at bytes that were not read.
    if (in.Read(tag, sizeof tag) < sizeof tag || std::memcmp(tag, KAQ_HEADER_INIT, KAQ_HEADER_INIT_LEN) != 0) {
      // No header: all of the input is payload.
      in.Seek(static_cast<long>(start), 0);
      guard.SetRC(0);
      return;
    }
    // The rest of the header, its end tag included, must fit into this window. A header that goes
    // on beyond it fails like one that is cut off.
    char window[KAQ_HEADER_SIZE];
    char* cursor = window;
    // This usually reads into the payload as well. What the parse leaves over is given back by the
    // backward seek below: with 300 bytes read and 120 used, the stream goes back 180.
    char* end = window + in.Read(window, sizeof window);
    // Entries may come in any order or be left out, and a repeated one overwrites the earlier
    // value. The loop ends at the first text that is no known start tag, normally </Header>.
    while (cursor < end) {
      const HeaderEntry* entry = nullptr;
      for (const HeaderEntry& e : kEntries)
        if (_HeaderTagCheck(cursor, end, e.init, *e.initLength)) {
          entry = &e;
          break;
        }
      if (!entry) break;
      const long size = _GetHeaderTagDataSize(cursor, end);
      // The window has no terminating null after a value, so atoi and the property get their text
      // from this separate string.
      CEzrString<char> value(cursor, static_cast<uint64_t>(size), 1);
      switch (entry->kind) {
        // An empty or non-numeric value becomes 0; the entry is not rejected.
        case ENTRY_NUMBER: Property(entry->property) = std::atoi(value.GetPtr()); break;
        case ENTRY_TEXT: Property(entry->property) = value.GetPtr(); break;
        case ENTRY_SKIP: break;
      }
      // The cursor now stands on the '<' where the value ended. For "<Delay>5</Delay>\r\n" it has
      // moved 7 and 1, and the end tag takes the last 10.
      cursor += size;
      if (!_HeaderTagCheck(cursor, end, entry->term, *entry->termLength)) missingEndTag(entry->init);
    }
    // An unknown entry also ends up here, because the loop stops in front of it, and is reported
    // as a missing header end.
    if (!_HeaderTagCheck(cursor, end, KAQ_HEADER_TERM, KAQ_HEADER_TERM_LEN)) missingEndTag(KAQ_HEADER_INIT);
    // The input goes on right after the block.
    in.Seek(-static_cast<long>(end - cursor), 1);
    // Reached only when the whole block was well formed. Properties set before a fault in a later
    // entry keep their new values.
    _SetEnqueueDescriptor(connection);
    guard.SetRC(0);
  } catch (const CEzrException& e) {
    guard.SetRC(e.GetRC());
    throw;
  }
}

// ---- Backup ----

void CKaqAdapter::_DoBackup(int input, size_t offset) {
  CEzrTraceFunc guard(m_pTrace, kBackup, KAQ_E_UNKNOWN);
  guard.SetRC(0);
  if (!m_bBackup) return;
  CEzrStream& stream = input ? GetInputStream() : GetOutputStream();
  // A copy: the name outlives any change of the property while it is used.
  const CEzrString<char> fileName = Property(KAQ_PROP_BACKUP);
  FILE* file = nullptr;
  if (fileName.GetLen() != 0) {
    // Mode "w" empties an existing file, so it holds the latest dump only. If it cannot be opened,
    // file stays null and the dump goes to the trace instead.
    file = std::fopen(fileName.GetPtr(), "w");
    if (!file && m_nErrorsOnly == 0) m_pTrace->Printf("WARN: Failed to open backup file %s", fileName.GetPtr());
  }
  // Backup problems never fail the Get or Put.
  size_t position = 0;
  // Tells a real position 0 from a failed Tell, so that the stream is not moved to its start by
  // mistake.
  bool positioned = false;
  try {
    position = stream.Tell();
    positioned = true;
    const size_t total = stream.GetSize();
    // An offset past the end gives an empty dump: with 100 bytes in all, offset 40 leaves 60,
    // while offset 120 leaves 0 and seeks to 100.
    const size_t size = offset < total ? total - offset : 0;
    stream.Seek(static_cast<long>(offset < total ? offset : total), 0);
    if (file)
      std::fprintf(file, input ? "Data passed to adapter (size = %d):\n" : "Data returned by adapter (size = %d):\n",
                   static_cast<int>(size));
    else if (m_nErrorsOnly == 0)
      m_pTrace->Printf(input ? "Data passed to adapter (size = %d):" : "Data returned by adapter (size = %d):",
                       static_cast<int>(size));
    char block[1024];
    for (;;) {
      const size_t n = stream.Read(block, sizeof block);
      if (n == 0) break;
      if (file) {
        if (std::fwrite(block, 1, n, file) != n) {
          m_pTrace->Printf("WARN: Failed to write backup file %s", fileName.GetPtr());
          break;
        }
      } else {
        m_pTrace->WriteBin(block, n);
      }
      // A short block is the last one, which saves a further read: 2500 bytes come as 1024, 1024
      // and 452. A total of exactly 2048 ends at the empty read above instead.
      if (n < sizeof block) break;
    }
  } catch (const CEzrException& e) {
    m_pTrace->Printf("WARN: Backup of the %s stream failed (%d)", input ? "input" : "output", e.GetRC());
  }
  // Buffered data may reach the disk only at the close, so its result is checked like that of a
  // write.
  if (file && std::fclose(file) != 0)
    m_pTrace->Printf("WARN: Failed to write backup file %s", fileName.GetPtr());
  // The caller goes on using the stream, so its position is put back even when the dump failed
  // midway.
  if (positioned) {
    try {
      stream.Seek(static_cast<long>(position), 0);
    } catch (const CEzrException&) {
    }
  }
}

// The message header block: written for a dequeued message, read off the
// start of a Put's input; and the backup dump.
#include "kaqfixture.h"

#include <cctype>

#include "../../platform/oci/ocifixture.h"

namespace {

// The line end belongs to the tag: these are 10 and 11 bytes, the lengths TagsHaveTheirLengths
// expects for the header's opening and closing tags. An opening tag without its full CR LF is not
// taken as a header.
const std::string H = "<Header>\r\n";
const std::string E = "</Header>\r\n";

// Gives the header and backup tests an adapter with a live connection. A test calls open() first,
// then works on the adapter's own input and output streams through fill, rest, all and readHeader,
// while TearDown releases whatever open() got, even if it stopped half way.
class KaqHeader : public KaqAdapterTest {
protected:
  void SetUp() override {
    KaqAdapterTest::SetUp();
    ocitest::makeDemoDatabase();
  }
  void TearDown() override {
    // con_ is null when a test never called open(), as in TagsHaveTheirLengths, and then there is
    // nothing to release.
    if (con_) {
      // What a started put holds; the put's stop releases what it knows of.
      adapter_->_OnStopPut(*con_);
      // Runs after _OnStopPut, so only descriptors that the stop left in place are freed here.
      // Both were allocated from the connection's environment, so they have to go before con_ is
      // deleted.
      if (adapter_->m_pEnqOptions) OCIDescriptorFree(adapter_->m_pEnqOptions, OCI_DTYPE_AQENQ_OPTIONS);
      if (adapter_->m_pMsgProperties) OCIDescriptorFree(adapter_->m_pMsgProperties, OCI_DTYPE_AQMSG_PROPERTIES);
      adapter_->m_pEnqOptions = nullptr;
      adapter_->m_pMsgProperties = nullptr;
      delete con_;
    }
    KaqAdapterTest::TearDown();
  }
  // Validates, connects and gives the adapter the descriptors of a put.
  void open(const std::string& options = "") {
    // An ASSERT in here ends open() but not the calling test, which carries on with whatever was
    // set up so far.
    ASSERT_EQ(validate("-US app -PW secret -C demo -Q ORDERS " + options), 0);
    // Stored in the member before Connect runs, so that a connect that throws still leaves
    // TearDown an object to delete.
    con_ = new CKaqConnection;
    con_->Connect(*adapter_);
    // The descriptors are put straight into the adapter's members, because the header methods are
    // called directly here, without the start of a put that would otherwise provide them.
    ASSERT_EQ(OCIDescriptorAlloc(con_->m_pEnv, reinterpret_cast<void**>(&adapter_->m_pEnqOptions),
                                 OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr),
              OCI_SUCCESS);
    ASSERT_EQ(OCIDescriptorAlloc(con_->m_pEnv, reinterpret_cast<void**>(&adapter_->m_pMsgProperties),
                                 OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr),
              OCI_SUCCESS);
  }
  static void fill(CEzrStream& s, const std::string& bytes) {
    // Emptying first matters when the new bytes are fewer than the old ones, since the tail would
    // otherwise stay. The position ends behind the written bytes, so a header written next is
    // appended; a reader has to seek back to 0 first.
    s.SetSize(0);
    s.Seek(0, 0);
    s.Write(bytes.data(), bytes.size());
  }
  // The bytes from the position to the end; the position stays.
  static std::string rest(CEzrStream& s) {
    const size_t at = s.Tell();
    std::string out(s.GetSize() - at, '\0');
    // Cuts the string to what Read really delivered, so a short read shows up as missing text and
    // not as trailing zero bytes.
    out.resize(s.Read(out.data(), out.size()));
    s.Seek(static_cast<long>(at), 0);
    return out;
  }
  static std::string all(CEzrStream& s) {
    const size_t at = s.Tell();
    s.Seek(0, 0);
    std::string out = rest(s);
    s.Seek(static_cast<long>(at), 0);
    return out;
  }
  // Turns a thrown CEzrException into its return code, so success and failure can be compared as
  // plain numbers: 0 means body returned normally. Other exception types pass through and fail the
  // test.
  template <typename F>
  static int rcOf(F body) {
    try {
      body();
    } catch (const CEzrException& e) {
      return e.GetRC();
    }
    return 0;
  }
  // Needs open() before it, because con_ is dereferenced. On return the input stream stands where
  // the adapter left it, which lets the caller check with rest() how much was consumed.
  int readHeader(const std::string& input) {
    CEzrStream& in = adapter_->GetInputStream();
    fill(in, input);
    in.Seek(0, 0);
    return rcOf([&] { adapter_->_ReadHeaderFromStream(*con_); });
  }

  // Owned by the fixture: created in open(), deleted in TearDown.
  CKaqConnection* con_ = nullptr;
};

// Enqueues a RAW message with these properties (sender and exception queue
// only when not empty) and commits.
void enqueue(ocitest::Session& s, const std::string& data, sb4 priority, sb4 expiration,
             const std::string& correlation, const std::string& exceptionQueue, const std::string& sender) {
  OCIAQEnqOptions* eo = nullptr;
  OCIAQMsgProperties* mp = nullptr;
  OCIAQAgent* agent = nullptr;
  OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&eo), OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr);
  OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&mp), OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr);
  OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &priority, 4, OCI_ATTR_PRIORITY, s.err);
  OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &expiration, 4, OCI_ATTR_EXPIRATION, s.err);
  // An empty correlation is not set at all, so the message keeps the descriptor's default. The
  // second message of DequeuedMessagesGetTheirPropertiesWritten relies on this to get empty
  // entries.
  if (!correlation.empty())
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, const_cast<char*>(correlation.data()),
               static_cast<ub4>(correlation.size()), OCI_ATTR_CORRELATION, s.err);
  if (!exceptionQueue.empty())
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, const_cast<char*>(exceptionQueue.data()),
               static_cast<ub4>(exceptionQueue.size()), OCI_ATTR_EXCEPTION_QUEUE, s.err);
  if (!sender.empty()) {
    OCIDescriptorAlloc(s.env, reinterpret_cast<void**>(&agent), OCI_DTYPE_AQAGENT, 0, nullptr);
    OCIAttrSet(agent, OCI_DTYPE_AQAGENT, const_cast<char*>(sender.data()), static_cast<ub4>(sender.size()),
               OCI_ATTR_AGENT_NAME, s.err);
    // A descriptor attribute is passed by its pointer with size 0. The agent is freed only after
    // the enqueue, because the message properties refer to it until then.
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, agent, 0, OCI_ATTR_SENDER_ID, s.err);
  }
  OCIRaw* payload = nullptr;
  OCIRawAssignBytes(s.env, s.err, reinterpret_cast<const ub1*>(data.data()), static_cast<ub4>(data.size()), &payload);
  // An indicator of 0 marks the payload as not null. OCI wants a pointer to a pointer for it,
  // hence the second variable.
  sb2 ind = 0;
  sb2* indp = &ind;
  OCIRaw* msgid = nullptr;
  EXPECT_EQ(OCIAQEnq(s.svc, s.err, reinterpret_cast<OraText*>(const_cast<char*>("APP.ORDERS")), eo, mp, s.raw,
                     reinterpret_cast<void**>(&payload), reinterpret_cast<void**>(&indp), &msgid, 0),
            OCI_SUCCESS)
      << s.ora();
  // msgid went in as null, so OCI allocated the raw and the caller has to free it, just like the
  // payload from OCIRawAssignBytes.
  OCIObjectFree(s.env, s.err, msgid, OCI_OBJECTFREE_FORCE);
  OCIObjectFree(s.env, s.err, payload, OCI_OBJECTFREE_FORCE);
  if (agent) OCIDescriptorFree(agent, OCI_DTYPE_AQAGENT);
  OCIDescriptorFree(mp, OCI_DTYPE_AQMSG_PROPERTIES);
  OCIDescriptorFree(eo, OCI_DTYPE_AQENQ_OPTIONS);
  // Until this commit the message is invisible to other sessions, and the tests read it through
  // con_, which is a different session.
  EXPECT_EQ(s.commit(), OCI_SUCCESS);
}

}  // namespace

// Compares each length constant with a number written out by hand and with strlen, so a changed
// tag cannot go unnoticed. The numbers show where line ends count: 13 is </Priority> (11) plus CR
// LF, while 16 is <ExceptionQueue> alone.
TEST_F(KaqHeader, TagsHaveTheirLengths) {
  const struct {
    const char* tag;
    size_t length;
    size_t expected;
  } tags[] = {
      {KAQ_ADT_TAG_INIT, KAQ_ADT_TAG_INIT_LEN, 11},     {KAQ_ADT_TAG_TERM, KAQ_ADT_TAG_TERM_LEN, 14},
      {KAQ_HEADER_INIT, KAQ_HEADER_INIT_LEN, 10},       {KAQ_HEADER_TERM, KAQ_HEADER_TERM_LEN, 11},
      {KAQ_PRIORITY_TERM, KAQ_PRIORITY_TERM_LEN, 13},   {KAQ_EXCEPTIONQ_INIT, KAQ_EXCEPTIONQ_INIT_LEN, 16},
      {KAQ_RECIPIENTS_TERM, KAQ_RECIPIENTS_TERM_LEN, 15},
  };
  for (const auto& t : tags) {
    EXPECT_EQ(t.length, t.expected) << t.tag;
    EXPECT_EQ(std::strlen(t.tag), t.length) << t.tag;
  }
  EXPECT_EQ(KAQ_HEADER_SIZE, 512u);
}

TEST_F(KaqHeader, HeadersAreReadOffTheStartOfTheInput) {
  open();
  // The two sides of the size limit. After the opening tag, 472 gives 13 for <Correlation>, 472,
  // 16 for its end tag with CR LF and 11 for </Header> with CR LF, together 512, which is
  // KAQ_HEADER_SIZE. With 473 the block is one byte longer and the read fails with -1006, although
  // the correlation has already been stored. Both strings must outlive the table, which keeps
  // their c_str() pointers.
  const std::string x472(472, 'x'), x473(473, 'x');
  // The first three rows hold no complete opening tag at byte 0, so the input stays whole and the
  // call succeeds. In the good headers entries may come in any order, a repeated one takes the
  // last value (priority 3, then -4), an absent one keeps its preset, and numbers are read
  // leniently: empty gives 0, " 12abc" gives 12. The failing rows show that tags are
  // case-sensitive, that a blank line between entries is refused, and that a value running into
  // the end of the input gives -21 instead of -1006.
  struct Case {
    std::string input;
    int rc;
    std::string rest;  // after the call, on success
    int priority, delay, expiration;
    const char *correlation, *exceptionQueue, *sender, *recipients;
    const char* trace;  // a line the failure writes
  } cases[] = {
      {"<Header>xyz", 0, "<Header>xyz", 9, 8, 7, "c0", "e0", "s0", "r0", nullptr},
      {" " + H + "<Priority>5</Priority>\r\n" + E + "P", 0, " " + H + "<Priority>5</Priority>\r\n" + E + "P", 9, 8, 7,
       "c0", "e0", "s0", "r0", nullptr},
      {"<Header>\r", 0, "<Header>\r", 9, 8, 7, "c0", "e0", "s0", "r0", nullptr},
      {H + E, 0, "", 9, 8, 7, "c0", "e0", "s0", "r0", nullptr},
      {H + "<Recipients>A, B</Recipients>\r\n<Priority>7</Priority>\r\n<Sender>me</Sender>\r\n" + E + "DATA", 0,
       "DATA", 7, 8, 7, "c0", "e0", "me", "A, B", nullptr},
      {H + "<Priority>3</Priority>\r\n<Delay>30</Delay>\r\n<Expiration>-1</Expiration>\r\n"
           "<Correlation>ORD1</Correlation>\r\n<ExceptionQueue>APP.EQ</ExceptionQueue>\r\n"
           "<EnqueueTime>2026-01-01 00:00:00</EnqueueTime>\r\n<Priority>-4</Priority>\r\n" + E + "X\r\n",
       0, "X\r\n", -4, 30, -1, "ORD1", "APP.EQ", "s0", "r0", nullptr},
      {H + "<Priority></Priority>\r\n<Delay> 12abc</Delay>\r\n<Correlation></Correlation>\r\n" + E, 0, "", 0, 12, 7,
       "", "e0", "s0", "r0", nullptr},
      {H + "<Correlation>" + x472 + "</Correlation>\r\n" + E + "P", 0, "P", 9, 8, 7, x472.c_str(), "e0", "s0", "r0",
       nullptr},
      // Failures keep what the entries before them set.
      {H + "<Priority>5</Priority>\r\n\r\n<Delay>1</Delay>\r\n" + E, -1006, "", 5, 8, 7, "c0", "e0", "s0", "r0",
       "*ERR: Missing end tag for <Header>\r\n"},
      {H + "<Priority>5</priority>\r\n" + E, -1006, "", 5, 8, 7, "c0", "e0", "s0", "r0",
       "*ERR: Missing end tag for <Priority>\n"},
      {H + "<priority>5</priority>\r\n" + E, -1006, "", 9, 8, 7, "c0", "e0", "s0", "r0",
       "*ERR: Missing end tag for <Header>"},
      {H + "<Correlation>abc", -21, "", 9, 8, 7, "c0", "e0", "s0", "r0",
       "*ERR: in CKaqAdapter::_GetHeaderTagDataSize (-21)"},
      {H + "<Correlation>x" + x472 + "</Correlation>\r\n" + E + "P", -1006, "", 9, 8, 7, x473.c_str(), "e0", "s0", "r0",
       "*ERR: Missing end tag for <Header>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    // The rows share one adapter and a failing row leaves partial values behind, so each starts
    // from the same presets. They differ from what the rows write, so an untouched property can be
    // told from a set one.
    adapter_->Property(KAQ_PROP_PRIORITY) = 9;
    adapter_->Property(KAQ_PROP_DELAY) = 8;
    adapter_->Property(KAQ_PROP_EXPIRATION) = 7;
    adapter_->Property(KAQ_PROP_CORRELATION) = "c0";
    adapter_->Property(KAQ_PROP_EXCEPTION_QUEUE) = "e0";
    adapter_->Property(KAQ_PROP_SENDER) = "s0";
    adapter_->Property(KAQ_PROP_RECIPIENTS) = "r0";
    // The trace keeps growing over the rows; only the text after this mark belongs to the current
    // one.
    const size_t traced = debugTrace().size();
    EXPECT_EQ(readHeader(c.input), c.rc);
    // The stream position is checked on success only; after a failure the table makes no statement
    // about it.
    if (c.rc == 0) {
      EXPECT_EQ(rest(adapter_->GetInputStream()), c.rest);
    }
    EXPECT_EQ(number(KAQ_PROP_PRIORITY), c.priority);
    EXPECT_EQ(number(KAQ_PROP_DELAY), c.delay);
    EXPECT_EQ(number(KAQ_PROP_EXPIRATION), c.expiration);
    EXPECT_EQ(text(KAQ_PROP_CORRELATION), c.correlation);
    EXPECT_EQ(text(KAQ_PROP_EXCEPTION_QUEUE), c.exceptionQueue);
    EXPECT_EQ(text(KAQ_PROP_SENDER), c.sender);
    EXPECT_EQ(text(KAQ_PROP_RECIPIENTS), c.recipients);
    if (c.trace) {
      const std::string t = debugTrace().substr(traced);
      EXPECT_NE(t.find(c.trace), std::string::npos) << t;
      if (c.rc == -1006) {
        EXPECT_NE(t.find("*ERR: Missing end tag\n"), std::string::npos) << t;
      }
    }
  }
}

TEST_F(KaqHeader, DequeuedMessagesGetTheirPropertiesWritten) {
  open();
  {
    ocitest::Session s;
    ASSERT_EQ(s.open(), OCI_SUCCESS);
    enqueue(s, "one", -3, 3600, "A<B", "APP.AQ$_RAW_QT_E", "ME");
    enqueue(s, "two", 0, -1, "", "", "");
  }
  OCIAQDeqOptions* options = nullptr;
  ASSERT_EQ(OCIDescriptorAlloc(con_->m_pEnv, reinterpret_cast<void**>(&options), OCI_DTYPE_AQDEQ_OPTIONS, 0, nullptr),
            OCI_SUCCESS);
  // Browsing leaves the messages in the queue, and a wait of 0 makes the call return at once if
  // there is none.
  ub4 browse = OCI_DEQ_BROWSE, wait = 0;
  OCIAttrSet(options, OCI_DTYPE_AQDEQ_OPTIONS, &browse, 4, OCI_ATTR_DEQ_MODE, con_->m_pErr);
  OCIAttrSet(options, OCI_DTYPE_AQDEQ_OPTIONS, &wait, 4, OCI_ATTR_WAIT, con_->m_pErr);
  OCIType* raw = nullptr;
  ASSERT_EQ(OCITypeByName(con_->m_pEnv, con_->m_pErr, con_->m_pSvc, reinterpret_cast<const OraText*>("SYS"), 3,
                          reinterpret_cast<const OraText*>("RAW"), 3, nullptr, 0, OCI_DURATION_SESSION,
                          OCI_TYPEGET_ALL, &raw),
            OCI_SUCCESS);
  OCIRaw* payload = nullptr;
  OCIRaw* msgid = nullptr;
  auto dequeue = [&](ub4 navigation) {
    OCIAttrSet(options, OCI_DTYPE_AQDEQ_OPTIONS, &navigation, 4, OCI_ATTR_NAVIGATION, con_->m_pErr);
    sb2 ind = 0;
    sb2* indp = &ind;
    // The properties land in the adapter's own m_pMsgProperties, which is where
    // _WriteHeaderToStream finds the message to describe, so a dequeue has to come before each
    // header written. Payload and msgid start as null and are handed in again on the second call,
    // so one free for each at the end is enough.
    ASSERT_EQ(OCIAQDeq(con_->m_pSvc, con_->m_pErr, reinterpret_cast<OraText*>(const_cast<char*>("APP.ORDERS")),
                       options, adapter_->m_pMsgProperties, raw, reinterpret_cast<void**>(&payload),
                       reinterpret_cast<void**>(&indp), &msgid, 0),
              OCI_SUCCESS);
  };
  CEzrStream& out = adapter_->GetOutputStream();
  // The header as written, with the enqueue time checked and put in.
  auto written = [&]() {
    std::string bytes = all(out);
    size_t at = bytes.find("<EnqueueTime>");
    EXPECT_NE(at, std::string::npos) << bytes;
    // Without the tag the offsets below would be meaningless; the unchanged bytes then fail the
    // caller's comparison and show what was written.
    if (at == std::string::npos) return bytes;
    // 13 is the length of <EnqueueTime> and 19 that of a time such as 2026-01-01 00:00:00. The
    // time differs with each run, so only its form is checked, digit by digit, before a fixed text
    // replaces it.
    std::string date = bytes.substr(at + 13, 19);
    for (size_t i = 0; i < date.size(); ++i) {
      const char form = std::string("dddd-dd-dd dd:dd:dd")[i];
      EXPECT_TRUE(form == 'd' ? std::isdigit(static_cast<unsigned char>(date[i])) != 0 : date[i] == form) << date;
    }
    return bytes.replace(at + 13, 19, "<date>");
  };

  dequeue(OCI_DEQ_FIRST_MSG);
  fill(out, "<Message>\r\n");
  ASSERT_EQ(rcOf([&] { adapter_->_WriteHeaderToStream(*con_); }), 0) << debugTrace();
  EXPECT_EQ(written(), "<Message>\r\n" + H +
                           "<Priority>-3</Priority>\r\n<Delay>0</Delay>\r\n<Expiration>3600</Expiration>\r\n"
                           "<Correlation>A<B</Correlation>\r\n<ExceptionQueue>APP.AQ$_RAW_QT_E</ExceptionQueue>\r\n"
                           "<Sender>ME</Sender>\r\n<EnqueueTime><date></EnqueueTime>\r\n<Recipients></Recipients>\r\n" +
                           E);
  // A correlation with "<" does not come back through a Put: its value ends
  // at the "<".
  std::string header = all(out).substr(11);
  // Reading stores "A", then finds "<B" where the end tag should be and gives up. The priority is
  // still -3 because its entry comes earlier in the block.
  EXPECT_EQ(readHeader(header), -1006);
  EXPECT_EQ(text(KAQ_PROP_CORRELATION), "A");
  EXPECT_EQ(number(KAQ_PROP_PRIORITY), -3);

  dequeue(OCI_DEQ_NEXT_MSG);
  fill(out, "");
  ASSERT_EQ(rcOf([&] { adapter_->_WriteHeaderToStream(*con_); }), 0) << debugTrace();
  EXPECT_EQ(written(), H +
                           "<Priority>0</Priority>\r\n<Delay>0</Delay>\r\n<Expiration>-1</Expiration>\r\n"
                           "<Correlation></Correlation>\r\n<ExceptionQueue></ExceptionQueue>\r\n"
                           "<Sender></Sender>\r\n<EnqueueTime><date></EnqueueTime>\r\n<Recipients></Recipients>\r\n" +
                           E);
  // ... whereas this one does; the enqueue time changes nothing.
  adapter_->Property(KAQ_PROP_RECIPIENTS) = "r0";
  // The block is consumed exactly up to the payload. The recipients preset to "r0" come back
  // empty, which proves that an entry without a value overwrites the property, unlike a missing
  // entry.
  EXPECT_EQ(readHeader(all(out) + "payload"), 0);
  EXPECT_EQ(rest(adapter_->GetInputStream()), "payload");
  EXPECT_EQ(number(KAQ_PROP_EXPIRATION), -1);
  EXPECT_EQ(text(KAQ_PROP_CORRELATION), "");
  EXPECT_EQ(text(KAQ_PROP_RECIPIENTS), "");

  // A failed read writes nothing of the block.
  fill(out, "<Message>\r\n");
  // The date conversion serves the enqueue time, the seventh of the eight entries, so a header
  // written piece by piece would leave six of them in the stream. The OCI error code comes out as
  // the exception's return code.
  ociTestFailNext("OCIDateToText", 1861, OCI_ERROR);
  EXPECT_EQ(rcOf([&] { adapter_->_WriteHeaderToStream(*con_); }), 1861);
  EXPECT_EQ(all(out), "<Message>\r\n");
  EXPECT_NE(debugTrace().find("OCIDateToText"), std::string::npos);

  // All of this needs the environment and error handle of con_, so it happens before TearDown
  // deletes the connection. The type is unpinned and not freed, because OCITypeByName returns it
  // pinned in the object cache.
  OCIObjectFree(con_->m_pEnv, con_->m_pErr, payload, OCI_OBJECTFREE_FORCE);
  OCIObjectFree(con_->m_pEnv, con_->m_pErr, msgid, OCI_OBJECTFREE_FORCE);
  OCIObjectUnpin(con_->m_pEnv, con_->m_pErr, raw);
  OCIDescriptorFree(options, OCI_DTYPE_AQDEQ_OPTIONS);
}

TEST_F(KaqHeader, BackupHoldsTheLatestDump) {
  const std::string file = env.tmpPath("backup.txt");
  open("-BAK " + file);
  CEzrStream& out = adapter_->GetOutputStream();
  fill(out, "first message");
  // The first argument picks the stream, 0 for output and 1 for input; the second is the offset at
  // which the dump of the output starts.
  adapter_->_DoBackup(0, 0);
  EXPECT_EQ(vesptest::readFile(file), "Data returned by adapter (size = 13):\nfirst message");
  // Goes behind the 13 bytes already there, since the dump left the position at the end. The
  // stream then holds 19 bytes, and a dump from offset 13 gives the last 6, whatever the position
  // of 4 set next.
  out.Write("second", 6);
  out.Seek(4, 0);
  adapter_->_DoBackup(0, 13);
  EXPECT_EQ(vesptest::readFile(file), "Data returned by adapter (size = 6):\nsecond");
  EXPECT_EQ(out.Tell(), 4u);

  // The input whole, wherever it stands.
  CEzrStream& in = adapter_->GetInputStream();
  // 10 bytes of opening tag, 2500 of filler and 2 of line end make the 2512 expected in the dump's
  // heading.
  const std::string big = H + std::string(2500, 'b') + "\r\n";
  fill(in, big);
  in.Seek(7, 0);
  adapter_->_DoBackup(1, 0);
  EXPECT_EQ(vesptest::readFile(file), "Data passed to adapter (size = 2512):\n" + big);
  EXPECT_EQ(in.Tell(), 7u);

  // A file that cannot be opened moves the dump into the trace; so does a
  // backup without a file.
  for (const std::string& name : {env.tmpPath("no/such/dir/backup.txt"), std::string()}) {
    // Set behind the back of validate, so backup stays switched on while its file name is
    // unusable. Only the name that fails to open brings the warning; the empty one goes to the
    // trace silently.
    adapter_->Property(KAQ_PROP_BACKUP) = name.c_str();
    const size_t traced = debugTrace().size();
    adapter_->_DoBackup(1, 0);
    const std::string t = debugTrace().substr(traced);
    EXPECT_EQ(t.find("WARN: Failed to open backup file ") != std::string::npos, !name.empty()) << t;
    EXPECT_NE(t.find("Data passed to adapter (size = 2512):\n" + big), std::string::npos) << t;
  }

  // Without -BAK nothing is dumped.
  std::remove(file.c_str());
  // Validating again without the option switches backup off altogether, whereas an empty name
  // alone still dumped into the trace. The file was removed before, so finding it afterwards would
  // mean a new dump.
  ASSERT_EQ(validate("-US app -PW secret -C demo -Q ORDERS"), 0);
  const size_t traced = debugTrace().size();
  adapter_->_DoBackup(1, 0);
  EXPECT_FALSE(vesptest::fileExists(file));
  EXPECT_EQ(debugTrace().find("Data passed", traced), std::string::npos);
}

// Dequeue: browse and remove with the transaction, no-data gets, empty
// queues, gets by message id with their retries, the correlation pattern,
// empty RAW messages, repeated stops and message ids as text.
#include "kaqqueue.h"

#include <memory>

namespace {

class KaqDequeue : public KaqQueueTest {};

const std::string kMsg = "<Message>\r\n";
// Starts with a line end of its own, so the payload itself doesn't have to end with one.
const std::string kEnd = "\r\n</Message>\r\n";

} // namespace

// The second argument of openGet is the action: 1 browses and 2 removes. The last argument of end
// is 0 to commit and 1 to roll back.
TEST_F(KaqDequeue, KeepBrowsesAndDeleteRemovesWithTheTransaction) {
  putAll("-Q ORDERS", {"first", "second"});

  // Keep: two Gets give both messages, and the queue still has them.
  ASSERT_EQ(openGet("-Q ORDERS", 1), 0) << debugTrace();
  EXPECT_EQ(get(), "first");
  EXPECT_EQ(get(), "second");
  EXPECT_EQ(get(), std::nullopt);
  // Three, not two: the Get that finds nothing also makes a dequeue.
  EXPECT_EQ(count("Dequeuing (KEEP) a message"), 3u);

  // Delete, rolled back: the messages stay.
  ASSERT_EQ(openGet("-Q ORDERS", 2), 0);
  EXPECT_EQ(get(), "first");
  EXPECT_EQ(get(), "second");
  EXPECT_EQ(end(*getter_, *getCon_, 1), 0);
  // Only a new Get shows the effect of the rollback. It must deliver both messages again from the
  // start before the commit takes them for good.
  ASSERT_EQ(openGet("-Q ORDERS", 2), 0);
  EXPECT_EQ(get(), "first");
  EXPECT_EQ(get(), "second");
  EXPECT_EQ(get(), std::nullopt);
  EXPECT_EQ(end(*getter_, *getCon_, 0), 0);

  // Committed: gone.
  ASSERT_EQ(openGet("-Q ORDERS", 1), 0);
  EXPECT_EQ(get(), std::nullopt);
}

TEST_F(KaqDequeue, NoDataGivesTheWrapperAndHeaderWithoutPayload) {
  putAll("-Q ORDERS -P 3", {"payload"});
  // The header appears without -HDR because -NODATA switches it on as well.
  ASSERT_EQ(openGet("-Q ORDERS -NODATA", 1), 0) << debugTrace();
  std::optional<std::string> text = get();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind(kMsg + "<Header>\r\n<Priority>3</Priority>\r\n", 0), 0u) << *text;
  // With no payload, the line end after the header is followed directly by the one that begins
  // kEnd, so an empty line stands between them.
  const std::string tail = "</Header>\r\n" + kEnd;
  // Checked first because substr would throw if the text were shorter than the tail.
  ASSERT_GE(text->size(), tail.size());
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail) << *text;
  EXPECT_EQ(text->find("payload"), std::string::npos);
  // Remove without data, whatever the action: the message is taken.
  EXPECT_NE(count("iMode=0x4"), 0u);
  // The action was 1, which otherwise browses. After this commit the queue is empty all the same,
  // so the caller loses the payload it never saw.
  EXPECT_EQ(end(*getter_, *getCon_, 0), 0);
  ASSERT_EQ(openGet("-Q ORDERS", 1), 0);
  EXPECT_EQ(get(), std::nullopt);
}

TEST_F(KaqDequeue, EmptyQueueTakesOneDequeue) {
  ASSERT_EQ(openGet("-Q ORDERS", 2), 0) << debugTrace();
  ociTestRecord(1);
  EXPECT_EQ(get(), std::nullopt);
  EXPECT_EQ(ociTestCallCount("OCIAQDeq"), 1);
  EXPECT_EQ(count("Get: No messages found."), 1u);
  // The retry messages belong to gets by message id; a plain get takes the first "no message"
  // answer as final.
  EXPECT_EQ(count("First dequeue attempt"), 0u);
}

// A triggered Get fetches the collection's ids, retrying an id that is not
// visible yet at once, at most 1000 times; once the collection is used up
// it finds no message.
TEST_F(KaqDequeue, TriggeredGetRetriesEachIdAndStopsAtTheCollectionsEnd) {
  putAll("-Q ORDERS", {"one", "two"});
  // The ids of the two messages, as a listener reports them.
  ASSERT_EQ(openGet("-Q ORDERS", 1), 0);
  std::vector<std::vector<unsigned char>> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(getter_->_Dequeue(*getCon_), 0);
    const ub1* p = OCIRawPtr(getCon_->m_pEnv, getter_->m_pMsgId);
    // The bytes are copied because the next _Dequeue works with the same m_pMsgId.
    ids.emplace_back(p, p + OCIRawSize(getCon_->m_pEnv, getter_->m_pMsgId));
  }
  std::vector<unsigned char> unknown(16, 0xAB);
  std::unique_ptr<CEzrMessageColl> messages(new CEzrMessageColl);
  // The ids are in the reverse of the queue's order, so getting "two" first proves that the
  // collection decides. The third id belongs to no message and uses up all the retries.
  for (const std::vector<unsigned char>* id : {&ids[1], &ids[0], &unknown})
    messages->NewMsg(id->data(), static_cast<long>(id->size()), nullptr, 0, nullptr, nullptr);
  getter_->Property(EZR_ADPROP_CALL_KIND) = 15;
  ASSERT_EQ(openGet("-Q ORDERS", 2), 0);
  // The property refers to a collection owned by this test's local pointer. It must be detached
  // before the test ends, because the getter outlives that pointer.
  getter_->Property(EZR_ADPROP_MESSAGES).SetObject(messages.get());

  // The second message first, visible on the 3rd retry.
  for (int i = 0; i < 3; ++i)
    ociTestFailNext("OCIAQDeq", 25228, OCI_ERROR);
  ociTestRecord(1);
  EXPECT_EQ(get(), "two");
  // Three planned failures are used up by the first attempt and retries 1 and 2; retry 3 succeeds,
  // so there are 4 dequeues.
  EXPECT_EQ(ociTestCallCount("OCIAQDeq"), 4);
  EXPECT_EQ(count("First dequeue attempt failed, MID = <NULL>, Error: ORA-25228"), 1u)
      << debugTrace();
  EXPECT_EQ(count("Dequeue retry # 1 failed"), 1u);
  EXPECT_EQ(count("Dequeue retry # 2 failed"), 1u);
  EXPECT_EQ(count("Dequeue retry # 3"), 0u);

  EXPECT_EQ(get(), "one");

  // Never visible: 1001 dequeues; the MID text names the previous message.
  char previous[41];
  // Taken before the next Get, while m_pMsgId still names the message "one". The buffer has room
  // for 20 bytes of two digits each and the final null: 41.
  getter_->_GetMsgID(*getCon_, previous, 20, getter_->m_pMsgId);
  ociTestRecord(1);
  EXPECT_EQ(get(), std::nullopt);
  // One first attempt and 1000 retries.
  EXPECT_EQ(ociTestCallCount("OCIAQDeq"), 1001);
  EXPECT_EQ(count(std::string("First dequeue attempt failed, MID = ") + previous), 1u);
  EXPECT_EQ(count("Dequeue retry # 1000 failed"), 1u);
  EXPECT_EQ(count("Dequeue retry # 1001"), 0u);

  // Used up: no dequeue, no message, though the options still carry an id.
  ociTestRecord(1);
  EXPECT_EQ(get(), std::nullopt);
  EXPECT_EQ(ociTestCallCount("OCIAQDeq"), 0);
  getter_->Property(EZR_ADPROP_MESSAGES).SetObject(nullptr);
}

TEST_F(KaqDequeue, CorrelationPatternIsConvertedExceptOnATriggeredGet) {
  // Correlations: ORD1, XORD, ORDER.
  ASSERT_EQ(openPut("-Q ORDERS -I"), 0);
  for (const char* cid : {"ORD1", "XORD", "ORDER"}) {
    putter_->Property(KAQ_PROP_CORRELATION) = cid;
    // The correlation was changed directly in the property, so the enqueue settings must be built
    // again before the put; otherwise the message would go out with the earlier one.
    putter_->_SetEnqueueDescriptor(*putCon_);
    ASSERT_EQ(put(cid), 0);
  }
  // The call kind decides, not the listening flag: kind 14 sets the correlation with the flag at 0
  // or 1, and kind 15 does not.
  struct Case {
    int listening, callKind;
    bool correlationSet;
    const char* first;
  } cases[] = {{0, 14, true, "ORD1"}, {1, 14, true, "ORD1"}, {0, 15, false, "ORD1"}};
  for (const Case& k : cases) {
    getter_->Property(EZR_ADPROP_CALL_KIND) = k.callKind;
    getter_->Property(EZR_ADPROP_COMMAND) = (std::string(kApp) + "-Q ORDERS -CID ORD*").c_str();
    getter_->ValidateProperties();
    // The connection is made in the first round and kept for the others; only the get is started
    // and stopped each time.
    if (!getCon_) {
      getCon_ = new CKaqConnection;
      getCon_->Connect(*getter_);
    }
    getter_->m_bListening = k.listening;
    ociTestRecord(1);
    getter_->_OnStartGet(*getCon_);
    // Type 58 is the dequeue options descriptor and attribute 58 its correlation, so this finds
    // the call that passes the pattern to Oracle.
    EXPECT_EQ(std::string(ociTestCalls()).find("OCIAttrSet(type=58 attr=58") != std::string::npos,
              k.correlationSet)
        << k.listening << " " << k.callKind;
    // The conversion must work on a copy. The property keeps the user's ORD*, or the next start
    // would convert an already converted pattern.
    EXPECT_STREQ(getter_->Property(KAQ_PROP_CORRELATION).GetText(), "ORD*");
    std::vector<std::string> seen;
    while (getter_->_Dequeue(*getCon_) == 0) {
      const ub1* p = OCIRawPtr(getCon_->m_pEnv, static_cast<OCIRaw*>(getter_->m_pPayload));
      seen.emplace_back(reinterpret_cast<const char*>(p),
                        OCIRawSize(getCon_->m_pEnv, static_cast<OCIRaw*>(getter_->m_pPayload)));
      // A browse that never reached its end would loop forever; only three messages exist, so five
      // means failure.
      ASSERT_LT(seen.size(), 5u);
    }
    const std::vector<std::string> all = {"ORD1", "XORD", "ORDER"}, matching = {"ORD1", "ORDER"};
    // ORD* leaves out XORD, as the pattern must match from the beginning. Without it all three
    // messages come, in the order they were put.
    EXPECT_EQ(seen, k.correlationSet ? matching : all) << k.listening << " " << k.callKind;
    getter_->_OnStopGet(*getCon_);
  }
}

TEST_F(KaqDequeue, EmptyRawMessageWritesNothingBetweenTheTags) {
  putAll("-Q ORDERS", {""});
  for (const bool header : {false, true}) {
    ASSERT_EQ(openGet(header ? "-Q ORDERS -HDR" : "-Q ORDERS", 1), 0);
    std::optional<std::string> text = get();
    // An empty message is still a message: the result holds an empty text, which differs from the
    // missing result of an empty queue.
    ASSERT_TRUE(text);
    if (!header) {
      EXPECT_EQ(*text, "");
    } else {
      EXPECT_EQ(text->rfind(kMsg + "<Header>", 0), 0u);
      const std::string tail = "<Recipients></Recipients>\r\n</Header>\r\n" + kEnd;
      EXPECT_EQ(text->substr(text->size() - tail.size()), tail) << *text;
    }
  }
}

// Object messages get the wrapper even without -HDR. Attributes that were not given come back as
// empty elements, DUE and NOTE here, and an escaped character stays escaped.
TEST_F(KaqDequeue, ObjectMessagesAreWrappedWithoutHeader) {
  putAll("-Q OBJQ", {"<ID>7</ID>\r\n<NAME>A &amp; B</NAME>"});
  ASSERT_EQ(openGet("-Q OBJQ", 1), 0) << debugTrace();
  EXPECT_EQ(get(), kMsg + "<ID>7</ID>\r\n<NAME>A &amp; B</NAME>\r\n<DUE/>\r\n<NOTE/>" + kEnd);
}

TEST_F(KaqDequeue, StopsReleaseOnce) {
  putAll("-Q ORDERS", {"x"});
  ASSERT_EQ(openGet("-Q ORDERS", 1), 0);
  ASSERT_TRUE(get());
  ociTestRecord(1);
  EXPECT_EQ(stopGet(), 0);
  EXPECT_EQ(ociTestCallCount("OCIDescriptorFree"), 3);
  EXPECT_EQ(ociTestCallCount("OCIObjectFree"), 2); // payload and message id
  // The pointers are cleared after the release, which is what makes the second stop harmless; with
  // stale pointers it would free the same memory again.
  EXPECT_EQ(getter_->m_pDeqOptions, nullptr);
  EXPECT_EQ(getter_->m_pSender, nullptr);
  ociTestRecord(1);
  EXPECT_EQ(stopGet(), 0);
  EXPECT_EQ(ociTestCallCount("OCIDescriptorFree") + ociTestCallCount("OCIObjectFree"), 0);
}

TEST_F(KaqDequeue, MessageIdAsUpperCaseHexadecimal) {
  ASSERT_EQ(openGet("-Q ORDERS", 1), 0);
  const ub1 bytes[16] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30,
                         0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xff};
  OCIRaw* id = nullptr;
  ASSERT_EQ(OCIRawAssignBytes(getCon_->m_pEnv, getCon_->m_pErr, bytes, 16, &id), OCI_SUCCESS);
  // The limit and the result count bytes, not digits: a limit of 4 gives 8 digits and returns 4. A
  // limit of 0 still has to end the text, and leading zeros are kept.
  struct Case {
    int max;
    int n;
    const char* text;
  } cases[] = {{20, 16, "0001ABCDEF102030405060708090A0FF"}, {4, 4, "0001ABCD"}, {0, 0, ""}};
  for (const Case& k : cases) {
    char out[41];
    EXPECT_EQ(getter_->_GetMsgID(*getCon_, out, k.max, id), k.n);
    EXPECT_STREQ(out, k.text);
  }
  // The test owns this raw value, which OCIRawAssignBytes allocated because the pointer was null.
  OCIObjectFree(getCon_->m_pEnv, getCon_->m_pErr, id, OCI_OBJECTFREE_FORCE);
}

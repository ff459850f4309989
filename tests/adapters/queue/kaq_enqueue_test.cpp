// Enqueue: empty data, RAW and object payloads, recipients, the settings of
// the command line and of message headers, the large-object write-back and
// a put whose settings were lost.
#include "kaqqueue.h"

#include "platform/adpora.h"
#include "platform/adporatest.h"

namespace {

class KaqEnqueue : public KaqQueueTest {
protected:
  // Every message of the queue, browsed.
  std::vector<std::string> messages(const std::string& options) {
    std::vector<std::string> out;
    // A failed open returns one odd entry instead of an empty list, so a test that expects no
    // messages can't pass by accident.
    if (openGet(options, 1) != 0)
      return {"<get failed>"};
    // The limit of ten ends the loop even if the browse keeps delivering messages.
    for (std::optional<std::string> m; (m = get()) && out.size() < 10;)
      out.push_back(*m);
    return out;
  }
  // The names of the adapter's recipient agents.
  std::vector<std::string> recipients() {
    std::vector<std::string> out;
    for (int32_t i = 0; i < putter_->m_nRecipients; ++i) {
      const char* name = nullptr;
      ub4 length = 0;
      OCIAttrGet(putter_->m_ppRecipients[i], OCI_DTYPE_AQAGENT, &name, &length, OCI_ATTR_AGENT_NAME,
                 putCon_->m_pErr);
      // Oracle returns the name with its length, so the string is built from both and does not
      // rely on a final null.
      out.emplace_back(name, length);
    }
    return out;
  }
};

const std::string kHeader = "<Header>\r\n";
const std::string kHeaderEnd = "</Header>\r\n";

} // namespace

// The second put has a header but nothing after it. Emptiness is judged on what remains once the
// header is taken off, so both puts are skipped, and both still return 0.
TEST_F(KaqEnqueue, EmptyDataWithActionFourIsNotEnqueued) {
  ASSERT_EQ(openPut("-Q ORDERS", 4), 0) << debugTrace();
  EXPECT_EQ(put(""), 0);
  EXPECT_EQ(put(kHeader + "<Priority>2</Priority>\r\n" + kHeaderEnd), 0);
  EXPECT_EQ(count("Empty data passed to adapter"), 2u);
  EXPECT_EQ(count("Message NOT enqueued."), 2u);
  EXPECT_EQ(commitPut(), 0);
  EXPECT_EQ(messages("-Q ORDERS"), std::vector<std::string>{});
}

// A RAW payload keeps its trailing CR LF, unlike an object payload. The empty message is enqueued
// because the action here is not 4.
TEST_F(KaqEnqueue, RawPayloadsGoAsTheyAreAndAnEmptyOneIsNull) {
  putAll("-Q ORDERS", {"first\r\n", "", "third"});
  EXPECT_EQ(count("Found and removed"), 0u);
  EXPECT_EQ(messages("-Q ORDERS"), (std::vector<std::string>{"first\r\n", "", "third"}));
}

TEST_F(KaqEnqueue, ObjectPayloadsLoseATrailingCrLf) {
  const std::string m = "<Message>\r\n", e = "\r\n</Message>\r\n";
  // An empty message before any object: a null object.
  putAll("-Q OBJQ", {"", "<ID>1</ID>\r\n<NAME>x</NAME>\r\n", "\r\n"});
  // Two of the three texts end in CR LF. The third consists of nothing else, so removing it leaves
  // an empty text, which is sent as a null object like the first.
  EXPECT_EQ(count("Found and removed <CR><LF> at data end"), 2u);
  EXPECT_EQ(messages("-Q OBJQ"),
            (std::vector<std::string>{
                m + e, m + "<ID>1</ID>\r\n<NAME>x</NAME>\r\n<DUE/>\r\n<NOTE/>" + e, m + e}));

  // Only CR LF with action 4: nothing; a text that is no object: -21.
  ASSERT_EQ(openPut("-Q OBJQ", 4), 0);
  EXPECT_EQ(put("\r\n"), 0);
  EXPECT_EQ(count("Message NOT enqueued."), 1u);
  // A text that fails to convert affects only its own put: the code is returned and stored in the
  // property, and the next put works with the same settings.
  EXPECT_EQ(put("<NOSUCH>1</NOSUCH>"), -21);
  EXPECT_EQ(putter_->Property(EZR_ADPROP_RC).GetInt(), -21);
  EXPECT_EQ(put("<ID>2</ID>"), 0);
  EXPECT_EQ(commitPut(), 0);
  // Three messages from the first part and the one with ID 2; neither the skipped put nor the
  // failed one added any.
  EXPECT_EQ(messages("-Q OBJQ").size(), 4u);
}

TEST_F(KaqEnqueue, RecipientsFromAListOrAFile) {
  const std::string file = env.tmpPath("to.txt"), longLine = env.tmpPath("long.txt");
  ASSERT_TRUE(vesptest::writeFile(file, "A\n  B \nC\n"));
  // A line is read in pieces of at most 127 characters. This one fills a piece exactly, so its
  // line end is read as a line of its own and gives an empty name before M.
  ASSERT_TRUE(vesptest::writeFile(longLine, std::string(127, 'L') + "\nM\n"));
  struct Case {
    std::string value;
    int rc;
    std::vector<std::string> names;
  } cases[] = {
      {"A, B ,C", 0, {"A", "B", "C"}},
      {"A,", 0, {"A", ""}},
      {"", 0, {}},
      {"@" + file, 0, {"A", "B", "C"}},
      {"@" + longLine, 0, {std::string(127, 'L'), "", "M"}},
      {"@" + env.tmpPath("missing.txt"), -14, {}},
  };
  for (const Case& k : cases) {
    // The value is put in quotes because a list may contain blanks, as in "A, B ,C". Blanks around
    // a name are dropped, and a comma at the end adds an empty name.
    EXPECT_EQ(openPut("-Q MULTI -R \"" + k.value + "\""), k.rc) << k.value;
    EXPECT_EQ(recipients(), k.names) << k.value;
    if (k.rc != 0) {
      // When the recipients can't be read, the descriptors already made must be released and their
      // pointers cleared.
      EXPECT_EQ(putter_->m_pEnqOptions, nullptr);
      EXPECT_EQ(putter_->m_pMsgProperties, nullptr);
      EXPECT_EQ(count("*ERR: Failed to open recipients file: " + env.tmpPath("missing.txt")), 1u);
      // Two messages are expected, one with the path and one without. The line end in this text
      // keeps it from matching the first.
      EXPECT_EQ(count("*ERR: Failed to open recipients file\n"), 1u);
    }
  }
}

// Recipients of a multi-consumer queue, replaced by a header and cleared by
// an empty one (the queue's subscribers then receive the message).
TEST_F(KaqEnqueue, HeaderRecipientsReplaceTheEarlierList) {
  ASSERT_EQ(openPut("-Q MULTI -R A"), 0);
  ASSERT_EQ(put("to A"), 0);
  ASSERT_EQ(put(kHeader + "<Recipients>B</Recipients>\r\n" + kHeaderEnd + "to B"), 0);
  ASSERT_EQ(put(kHeader + "<Recipients></Recipients>\r\n" + kHeaderEnd + "to all"), 0);
  EXPECT_EQ(recipients(), std::vector<std::string>{});
  ASSERT_EQ(commitPut(), 0);
  // On a get, -R names the consumer. Consumer A misses "to B" because the header's list replaced A
  // instead of being added to it.
  EXPECT_EQ(messages("-Q MULTI -R A"), (std::vector<std::string>{"to A", "to all"}));
  EXPECT_EQ(messages("-Q MULTI -R B"), (std::vector<std::string>{"to B", "to all"}));
}

// Values set by a header stay for later messages: priority 5 of the second message also applies to
// the third. An empty Correlation element leaves C1 in place, whereas an empty Recipients element
// clears the list.
TEST_F(KaqEnqueue, CommandLineSettingsAndStickyHeaderValues) {
  const std::string priority = "<Priority>", delay = "<Delay>", expiration = "<Expiration>";
  // Returns the text between the tag and the next "<", so a missing element can be told from an
  // empty one.
  auto field = [](const std::string& text, const std::string& tag) {
    size_t at = text.find(tag);
    if (at == std::string::npos)
      return std::string("<none>");
    at += tag.size();
    return text.substr(at, text.find('<', at) - at);
  };
  ASSERT_EQ(openPut("-Q ORDERS -D 30 -CID C1 -I"), 0);
  ASSERT_EQ(put("one"), 0);
  ASSERT_EQ(put(kHeader + "<Priority>5</Priority>\r\n<Correlation></Correlation>\r\n" + kHeaderEnd +
                "two"),
            0);
  ASSERT_EQ(put("three"), 0);
  // Delayed by 30 seconds: not there yet.
  EXPECT_EQ(messages("-Q ORDERS"), std::vector<std::string>{});
  // One second more than the delay of 30, so that all three messages have become visible.
  ociTestAdvanceClock(31);
  std::vector<std::string> got = messages("-Q ORDERS -HDR");
  ASSERT_EQ(got.size(), 3u);
  const char* priorities[] = {"0", "5", "5"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(field(got[i], priority), priorities[i]) << got[i];
    EXPECT_EQ(field(got[i], delay), "30");
    EXPECT_EQ(field(got[i], expiration), "-1");
    EXPECT_EQ(field(got[i], "<Correlation>"), "C1");
  }
  // Never expires.
  ociTestAdvanceClock(10 * 365 * 86400);
  // Ten years later the messages are still there, as an expiration of -1 means that they don't
  // expire.
  EXPECT_EQ(messages("-Q ORDERS").size(), 3u);
}

TEST_F(KaqEnqueue, LargeObjectRowIsSelectedByTheNewId) {
  ASSERT_EQ(openPut("-Q OBJQ"), 0);
  ASSERT_EQ(put("<ID>1</ID>\r\n<NOTE>long text</NOTE>"), 0) << debugTrace();
  char id[41];
  // The put leaves the new message's id in m_pMsgId. Its 16 bytes become the 32 digits that the
  // statement must contain.
  ASSERT_EQ(putter_->_GetMsgID(*putCon_, id, 20, putter_->m_pMsgId), 16);
  EXPECT_STREQ(
      adpTestLastLobStatement(),
      (std::string("SELECT user_data FROM APP.OBJ_QT WHERE msgid = '") + id + "' FOR UPDATE")
          .c_str());
  // Without a large-object value there is no write-back.
  ASSERT_EQ(put("<ID>2</ID>"), 0);
  EXPECT_STREQ(
      adpTestLastLobStatement(),
      (std::string("SELECT user_data FROM APP.OBJ_QT WHERE msgid = '") + id + "' FOR UPDATE")
          .c_str());
}

// The recipients file named in the header is missing, so the put fails with -14 and the enqueue
// settings are released.
TEST_F(KaqEnqueue, PutFailsCleanlyAfterAHeaderLostItsSettings) {
  ASSERT_EQ(openPut("-Q ORDERS"), 0);
  ASSERT_EQ(put("kept"), 0);
  const std::string missing = env.tmpPath("none.txt");
  EXPECT_EQ(put(kHeader + "<Recipients>@" + missing + "</Recipients>\r\n" + kHeaderEnd + "lost"),
            -14);
  EXPECT_EQ(putter_->m_pEnqOptions, nullptr);
  // A put without settings must return an error instead of calling Oracle with null descriptors.
  EXPECT_EQ(put("later"), KAQ_E_INTERNAL);
  // The connection and its transaction survive both failures, so the message put before them can
  // still be committed.
  EXPECT_EQ(commitPut(), 0);
  EXPECT_EQ(messages("-Q ORDERS"), std::vector<std::string>{"kept"});
}

// The plug-in contract and the adapter object: the exported record, the
// entry points' barrier, instance ids, the exception trace, the failure
// wrapper of the operations, connection ordering and errors-only tracing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../adapters/queue/k4aq.h"
#include "platform/adpt.h"
#include "platform/ezrobj.h"
#include "platform/rmclient.h"
#include "vesptest.h"

namespace {

// Checks the queue plug-in from outside, through its exported record and entry points, and from
// inside, on adapter and connection objects. The Plugin fixture sends gDebugTrace to a file, and
// most of its tests run one operation and compare the lines written, so a changed trace text fails
// here. Tests that compare the whole trace empty it first if earlier steps have written to it.
// Text is split at newlines, and a last line without one is dropped. The final tests bind the
// client library's two entries, using a child process where the library has to be missing or
// incomplete.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Reads the record by raw offsets, so a moved or resized field shows up even if everything still
// compiles: the size at 0, six entry points from 8, a null word at 56, a text pointer at 64 and 22
// integers of 4 bytes from 72. 72 + 88 = 160, the size stored in the first word.
TEST(K4aqConfig, RecordHasItsExactBytes) {
  void* library = dlopen("libk4aq.so", RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  const unsigned char* raw = static_cast<const unsigned char*>(dlsym(library, "k4aq_config"));
  ASSERT_NE(raw, nullptr);
  auto word = [raw](size_t offset) {
    // memcpy reads the word without relying on its alignment or type.
    uint64_t v;
    std::memcpy(&v, raw + offset, 8);
    return v;
  };
  EXPECT_EQ(word(0), 160u);
  const char* const entries[] = {"kaqInitializeLibrary",        "kaqDestroyLibrary",
                                 "kaqCreateAdapterInstance",    "kaqDestroyAdapterInstance",
                                 "kaqCreateConnectionInstance", "kaqDestroyConnectionInstance"};
  // Entry i sits at 8 + 8 * i, so the sixth one is at 48, just before the null word. The order is
  // part of the contract.
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(word(8 + 8 * i), reinterpret_cast<uint64_t>(dlsym(library, entries[i]))) << entries[i];
  EXPECT_EQ(word(56), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(word(64)), "-Q % -CID %");
  const int32_t settings[22] = {25, 28, 1, 0, 0, 1, 0, 1, 7, 3, 3, 1, 2, 1, 0, 1, 7, 5, 3, 1, 1, 1};
  EXPECT_EQ(std::memcmp(raw + 72, settings, sizeof settings), 0);
  // These have to be found under their plain names, so they need to be exported and must not be
  // mangled.
  for (const char* name : {"gDebugTrace", "gQdescLookup", "gKaqErrLookup", "szVersion", "kaqCombinedListen",
                           "GetXaoFunctions"})
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  dlclose(library);
}

// A map with one input card, its framework card, and gDebugTrace in a file.
class Plugin : public vesptest::VespTest {
protected:
  void SetUp() override {
    CARDINFO info;
    std::memset(&info, 0, sizeof info);
    info.bFlags = CARD_FLAG_INPUT;
    ASSERT_EQ(ezrMapCreateAllObjects(&map_, "/maps/q.vmc", nullptr, &info, 1, nullptr, nullptr), EZR_OK);
    ASSERT_EQ(ezrMapGetInputCardObject(map_, 1, &cardHandle_), EZR_OK);
    // This number comes back as "map = 7" in the trace lines.
    ASSERT_EQ(ezrPropertySetInteger(map_, 101, 0, 7), EZR_OK);
    card_ = new CEzrCard(cardHandle_);
    file_ = env.tmpPath("debug.log");
    // Opened last, so the lines of a test start with its own calls.
    ASSERT_EQ(gDebugTrace.Open(file_.c_str(), 0, 0), 0);
  }
  void TearDown() override {
    gDebugTrace.Close();
    // The wrapper goes before the map that owns the card it was made from.
    delete card_;
    ezrObjectDestroy(map_);
  }
  std::vector<std::string> trace() { return lines(vesptest::readFile(file_)); }
  // Opening the same file again with these arguments starts it empty.
  void clearTrace() { ASSERT_EQ(gDebugTrace.Open(file_.c_str(), 0, 0), 0); }
  CKaqAdapter* newAdapter() {
    EZROBJ* out = nullptr;
    EXPECT_EQ(kaqCreateAdapterInstance(&out, card_), 0);
    // If creation failed, out is still null and the cast gives null too, so callers have to check
    // the result.
    return dynamic_cast<CKaqAdapter*>(out);
  }
  // The caller owns the connection and gives it back through kaqDestroyConnectionInstance.
  CKaqConnection* newConnection() {
    EZROBJ* out = nullptr;
    EXPECT_EQ(kaqCreateConnectionInstance(&out), 0);
    return dynamic_cast<CKaqConnection*>(out);
  }
  EzrObject* map_ = nullptr;
  EzrObject* cardHandle_ = nullptr;
  CEzrCard* card_ = nullptr;
  std::string file_;
};

// A refused call leaves three lines: the progress text, the exception with its name and code, and
// the line the function's guard writes on the way out. The error reaches the caller as a return
// value, not as an exception.
TEST_F(Plugin, NullOutFailsWithMinus8AndBothTraceLines) {
  EXPECT_EQ(kaqCreateAdapterInstance(nullptr, card_), -8);
  EXPECT_EQ(kaqCreateConnectionInstance(nullptr), -8);
  const std::vector<std::string> expected = {
      "Creating adapter instance...",
      "*ERR: Null_pointer_argument (-8) in kaqCreateAdapterInstance()",
      "*ERR: in kaqCreateAdapterInstance (-8)",
      "Creating connection instance...",
      "*ERR: Null_pointer_argument (-8) in kaqCreateConnectionInstance()",
      "*ERR: in kaqCreateConnectionInstance (-8)",
  };
  EXPECT_EQ(trace(), expected);
}

TEST_F(Plugin, RejectedHandlesReturnTheChecksValueAndDeleteNothing) {
  CKaqAdapter* adapter = newAdapter();
  CKaqConnection* connection = newConnection();
  ASSERT_TRUE(adapter && connection);
  // A recognisable non-null value that is never dereferenced. It shows below whether a refused
  // create wrote to out.
  EZROBJ* out = reinterpret_cast<EZROBJ*>(0x1);
  struct Case {
    long (*entry)(EZROBJ*);
    EZROBJ* object;
  };
  // Covers objects of the wrong kind, including adapter and connection swapped, and null for both
  // entry points.
  const Case cases[] = {
      {kaqDestroyAdapterInstance, card_},       {kaqDestroyAdapterInstance, connection},
      {kaqDestroyAdapterInstance, nullptr},     {kaqDestroyConnectionInstance, adapter},
      {kaqDestroyConnectionInstance, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry(c.object), EZR_E_OBJECT);
  EXPECT_EQ(kaqCreateAdapterInstance(&out, adapter), EZR_E_OBJECT);  // not a card
  EXPECT_EQ(out, reinterpret_cast<EZROBJ*>(0x1));                   // *out untouched
  // All three objects were passed to a destroy call or a create call that refused them, and have
  // to be intact.
  EXPECT_EQ(EzrCheckObjectValid(adapter, EZR_OBJ_ADAPTER), 0);
  EXPECT_EQ(EzrCheckObjectValid(connection, EZR_OBJ_CONNECTION), 0);
  EXPECT_EQ(EzrCheckObjectValid(card_, EZR_OBJ_CARD), 0);
  EXPECT_EQ(kaqDestroyConnectionInstance(connection), 0);
  EXPECT_EQ(kaqDestroyAdapterInstance(adapter), 0);
  // The address of an adapter that is already destroyed is refused like any other invalid handle.
  EXPECT_EQ(kaqDestroyAdapterInstance(adapter), EZR_E_OBJECT);  // gone now
}

// Adapters and connections are created in turn. With one counter for both classes, the second
// adapter would be two ahead of the first instead of one.
TEST_F(Plugin, InstanceIdsCountPerClass) {
  CKaqAdapter* a1 = newAdapter();
  CKaqConnection* c1 = newConnection();
  CKaqAdapter* a2 = newAdapter();
  CKaqConnection* c2 = newConnection();
  ASSERT_TRUE(a1 && a2 && c1 && c2);
  EXPECT_EQ(a2->m_nInstanceId, a1->m_nInstanceId + 1);
  EXPECT_EQ(c2->m_nInstanceId, c1->m_nInstanceId + 1);
  // Kept aside because the object is gone when the trace lines are compared.
  const int id = a1->m_nInstanceId;
  clearTrace();
  EXPECT_EQ(kaqDestroyAdapterInstance(a1), 0);
  const std::vector<std::string> got = trace();
  ASSERT_EQ(got.size(), 3u);
  // Only the start is compared, since the address after it differs from run to run.
  EXPECT_EQ(got[0].rfind("Destroying adapter instance (hnd = 0x", 0), 0u);
  EXPECT_EQ(got[1], "Instance ID = " + std::to_string(id));
  EXPECT_EQ(got[2], "Adapter instance ID=" + std::to_string(id) + " destroyed successfully.");
  kaqDestroyAdapterInstance(a2);
  kaqDestroyConnectionInstance(c1);
  kaqDestroyConnectionInstance(c2);
}

// Zero writes nothing, a positive code writes a WARN line and a negative one an *ERR line. The
// name for -1005 comes from the error table passed along with the exception.
TEST_F(Plugin, TraceExceptionByTheSignOfItsCode) {
  struct Case {
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {0, nullptr},
      {1403, "WARN: Warning (1403) in f()"},
      {-1005, "*ERR: Invalid_queue_name (-1005) in f()"},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty file, so the comparison covers just its own line.
    clearTrace();
    _kaqTraceException(gDebugTrace, CEzrException(c.rc, "f", gKaqErrLookup, KAQ_ERR_COUNT));
    EXPECT_EQ(trace(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.rc;
  }
  // A guard left at a positive rc writes no "*ERR: in" line.
  clearTrace();
  { CEzrTraceFunc guard(gDebugTrace, "g", -2); guard.SetRC(1403); }
  EXPECT_TRUE(trace().empty());
}

// A connection of some other plug-in.
class ForeignConnection : public CEzrConnection {
public:
  // The adapter has to refuse this object by its type before using it, so neither method needs to
  // do anything.
  void Connect(const CEzrAdapter&) override {}
  void Disconnect() override {}
};

// A failing operation stores its code in property 0 and the matching text in property 1, then
// still throws. The caller can therefore read the reason from the adapter after the exception is
// gone.
TEST_F(Plugin, FailedGetLeavesItsCodeAndTextInPropertiesZeroAndOne) {
  CKaqAdapter* adapter = newAdapter();
  ASSERT_NE(adapter, nullptr);
  ForeignConnection foreign;
  clearTrace();
  try {
    adapter->Get(foreign);
    ADD_FAILURE() << "no exception";
  } catch (const CEzrException& e) {
    EXPECT_EQ(e.GetRC(), EZR_E_OBJECT);
    EXPECT_STREQ(e.GetFunc(), "CKaqAdapter::Get");
  }
  // The guard's line below ends in -2 although the error is -1, because the guard keeps its
  // starting code when an exception passes through.
  EXPECT_EQ((*adapter)[0].GetInt(), EZR_E_OBJECT);
  EXPECT_STREQ((*adapter)[1].GetText(), "Invalid_object");
  const std::vector<std::string> expected = {
      "*ERR: Invalid_object (-1) in CKaqAdapter::Get()",
      "*ERR: in CKaqAdapter::Get (-2)",
  };
  EXPECT_EQ(trace(), expected);
  kaqDestroyAdapterInstance(adapter);
}

// Connect string, user and password are compared first, and the first difference decides. The
// numbers count only while the connection is in use. The sign differs between the two parts: a
// greater text on the connection gives 1 ("DC" against "DB"), a greater number gives -1 (action 3
// against 2).
TEST_F(Plugin, CompareConnectionOrdersTextsThenNumbersWhileInUse) {
  CKaqAdapter* adapter = newAdapter();
  CKaqConnection* con = newConnection();
  ASSERT_TRUE(adapter && con);
  // The con fields are set on the connection, while the adapter keeps the values listed above the
  // table. In the first row all five numbers differ, yet an idle connection still matches.
  struct Case {
    const char* what;
    const char *conConnect, *conUser, *conPassword;
    int inUse;
    int conScope, con307, conAction, conMode, conGlobal;
    int result;
  };
  // The adapter: connect "DB", user "APP", password "PW", 311 = 2, 307 = 1,
  // 306 = 2, card 212 = 1, 326 = 0.
  const Case cases[] = {
      {"idle, same texts, other numbers", "DB", "APP", "PW", 0, 9, 9, 9, 9, 9, 0},
      {"connection's connect string greater", "DC", "APP", "PW", 0, 2, 1, 2, 1, 0, 1},
      {"connection's connect string smaller", "DA", "APP", "PW", 1, 2, 1, 2, 1, 0, -1},
      {"connection's user smaller", "DB", "AP", "PW", 0, 2, 1, 2, 1, 0, -1},
      {"another password is no match", "DB", "APP", "PX", 0, 2, 1, 2, 1, 0, 1},
      {"in use, connection's scope smaller", "DB", "APP", "PW", 1, 1, 1, 2, 1, 0, 1},
      {"in use, connection's 307 greater", "DB", "APP", "PW", 1, 2, 5, 2, 1, 0, -1},
      {"in use, connection's action greater", "DB", "APP", "PW", 1, 2, 1, 3, 1, 0, -1},
      {"in use, connection's card mode smaller", "DB", "APP", "PW", 1, 2, 1, 2, 0, 0, 1},
      {"in use, connection in a global transaction", "DB", "APP", "PW", 1, 2, 1, 2, 1, 1, -1},
      {"in use, all equal", "DB", "APP", "PW", 1, 2, 1, 2, 1, 0, 0},
  };
  (*adapter)[KAQ_PROP_CONNECT] = "DB";
  (*adapter)[KAQ_PROP_USER] = "APP";
  (*adapter)[KAQ_PROP_PASSWORD] = "PW";
  (*adapter)[EZR_ADPROP_SCOPE] = 2;
  (*adapter)[EZR_ADPROP_307] = 1;
  (*adapter)[EZR_ADPROP_ACTION] = 2;
  (*card_)[KAQ_CARDPROP_MODE] = 1;
  // One connection serves all rows, so each pass sets every compared field and nothing is carried
  // over from the row before.
  for (const Case& c : cases) {
    con->m_strConnect = c.conConnect;
    con->m_strUser = c.conUser;
    con->m_strPassword = c.conPassword;
    (*con)[EZR_CONPROP_IN_USE] = c.inUse;
    con->m_nScope = c.conScope;
    con->m_nProp307 = c.con307;
    con->m_nAction = c.conAction;
    con->m_nCardMode = c.conMode;
    con->m_bGlobalTrans = c.conGlobal;
    EXPECT_EQ(adapter->CompareConnection(*con), c.result) << c.what;
  }
  // In use without a card.
  ASSERT_EQ(ezrPropertySetInteger(adapter->GetHandle(), EZR_ADPROP_CARD, 0, 0), EZR_OK);
  // The last row left the connection in use with equal texts, so the comparison gets as far as the
  // card's mode and fails there with -32.
  clearTrace();
  try {
    adapter->CompareConnection(*con);
    ADD_FAILURE() << "no exception";
  } catch (const CEzrException& e) {
    EXPECT_EQ(e.GetRC(), -32);
  }
  const std::vector<std::string> got = trace();
  // Element 0 is not compared. The checks start with the error line after it.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], "*ERR: No card defined");
  EXPECT_EQ((*adapter)[0].GetInt(), -32);
  EXPECT_STREQ((*adapter)[1].GetText(), "No_card_defined");
  kaqDestroyConnectionInstance(con);
  kaqDestroyAdapterInstance(adapter);
}

// The same calls run twice, first with full tracing and then with m_nErrorsOnly set. Results have
// to be the same both times; only the trace may differ.
TEST_F(Plugin, ErrorsOnlyTracingWritesNoProgressLines) {
  CKaqAdapter* adapter = newAdapter();
  CKaqConnection* con = newConnection();  // unconnected: its check fails
  ASSERT_TRUE(adapter && con);
  auto run = [&] {
    // Both comparisons answer -2 even for the adapter against itself.
    EXPECT_EQ(adapter->CompareWatches(*adapter), -2);
    EXPECT_EQ(adapter->CompareResources(*adapter), -2);
    adapter->BeginTransaction(*con);
    // Neither side has texts set and the connection is idle, so the two count as equal.
    EXPECT_EQ(adapter->CompareConnection(*con), 0);
    EXPECT_NE(adapter->ValidateConnection(*con), 0);
    // The results of these calls are not checked. They are made for the trace, with a zero, a
    // positive and a negative code.
    for (int code : {0, 7, -1}) adapter->OnNotify(code, 0, con);
  };
  clearTrace();
  run();
  const std::string map = "map = 7, ad = " + std::to_string(adapter->m_nInstanceId);
  const std::string con1 = ", con = " + std::to_string(con->m_nInstanceId);
  const std::vector<std::string> all = trace();
  // Lines are looked up by their beginning and in any position. The first two stop at "0x" because
  // an address follows.
  for (const std::string& line : {
           "Comparing watches (" + map + ", ad1 = 0x",
           "Comparing resources (" + map + ", ad1 = 0x",
           "Starting a transaction (" + map + con1 + ")...",
           "Comparing connection (" + map + con1 + ")...",
           std::string("Connection is EQUAL"),
           "Validating connection (" + map + con1 + ")...",
       }) {
    bool found = false;
    for (const std::string& l : all) found = found || l.rfind(line, 0) == 0;
    EXPECT_TRUE(found) << line;
  }
  adapter->m_nErrorsOnly = 1;
  clearTrace();
  run();
  // Only the failed validation may leave lines. Comparing the whole trace also catches a progress
  // line that ignores the switch.
  const std::vector<std::string> quiet = {
      "Connection invalid.",
      "*ERR: in CKaqAdapter::ValidateConnection (-1)",
  };
  EXPECT_EQ(trace(), quiet);
  // Switched back before the objects are destroyed.
  adapter->m_nErrorsOnly = 0;
  kaqDestroyConnectionInstance(con);
  kaqDestroyAdapterInstance(adapter);
}

TEST_F(Plugin, ResourceManagerReachesThePluginForCardsOfItsType) {
  CARDINFO info;
  std::memset(&info, 0, sizeof info);
  info.bFlags = CARD_FLAG_INPUT;
  // The card's adapter type leads the resource manager to this plug-in. No entry point is called
  // directly here.
  info.wAdapterType = ADPT_TYPE_ORACLE_AQ;
  EzrObject* map = nullptr;
  EzrObject* card = nullptr;
  EzrObject* adapter = nullptr;
  ASSERT_EQ(ezrMapCreateAllObjects(&map, "/maps/aq.vmc", nullptr, &info, 1, nullptr, nullptr), EZR_OK);
  ASSERT_EQ(ezrMapGetInputCardObject(map, 1, &card), EZR_OK);
  ASSERT_EQ(ezrCardGetAdapterObject(card, &adapter), EZR_OK);
  ASSERT_EQ(ezrPropertySetText(adapter, EZR_PROP_COMMAND, 0, "-XNONE"), EZR_OK);
  // Differs from the fixture's 7, so the validation line can be tied to this map.
  ASSERT_EQ(ezrPropertySetInteger(map, 101, 0, 12), EZR_OK);
  uint8_t mode = RM_MODE_FETCH;
  // The command line is refused, so the adapter goes again at once.
  EXPECT_LT(RMGetResource(nullptr, adapter, &mode), 0);
  // The mode goes in as a fetch request and has to be cleared when no resource is granted.
  EXPECT_EQ(mode, 0);
  EXPECT_STRNE(RMGetLastError(), "");
  // The plug-in reached through the resource manager writes to the gDebugTrace opened by the
  // fixture, so its lines can be read here.
  const std::vector<std::string> got = trace();
  auto has = [&](const std::string& prefix) {
    for (const std::string& l : got)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  // Together these lines show a whole life: created, properties validated, then destroyed because
  // the command was refused.
  EXPECT_TRUE(has("Creating adapter instance..."));
  EXPECT_TRUE(has("Validating properties (map = 12, ad = "));
  EXPECT_TRUE(has("Adapter instance ID="));
  EXPECT_TRUE(has("Destroying adapter instance (hnd = 0x"));
  ezrObjectDestroy(map);
}

TEST(XaoFunctions, BindsBothEntriesOfTheClientLibrary) {
  KaqXaoEnvProc env = nullptr;
  KaqXaoSvcCtxProc svc = nullptr;
  // A null output pointer is reported as -8.
  EXPECT_EQ(GetXaoFunctions(nullptr, &svc), -8);
  ASSERT_EQ(GetXaoFunctions(&env, &svc), 0);
  // The test refers to the same two functions directly, so the looked-up addresses have to equal
  // the linked ones.
  EXPECT_EQ(reinterpret_cast<void*>(env), reinterpret_cast<void*>(&xaoEnv));
  EXPECT_EQ(reinterpret_cast<void*>(svc), reinterpret_cast<void*>(&xaoSvcCtx));
}

// The probe loads the plug-in with its own loader call, so the client
// library is looked for on the probe's paths: none, or the half library's.
TEST(XaoFunctions, MissingOrIncompleteClientLibrary) {
  // With no path the probe has to end with 27, and with the directory of the half library with 28.
  struct Case {
    const char* path;  // LD_LIBRARY_PATH, or null
    int exitCode;
  };
  const Case cases[] = {{nullptr, 27}, {VESP_XAO_HALF_DIR, 28}};
  for (const Case& c : cases) {
    // execve replaces the whole process, so it runs in a child.
    const vesptest::ChildResult r = vesptest::runChild([&c] {
      std::string library = std::string("LD_LIBRARY_PATH=") + (c.path ? c.path : "");
      char* const argv[] = {const_cast<char*>(VESP_XAO_PROBE), const_cast<char*>(VESP_K4AQ_LIBRARY), nullptr};
      char* const envp[] = {const_cast<char*>(library.c_str()), nullptr};
      // Without a path, envp + 1 points at the closing null. The probe then gets an empty
      // environment, not a variable with an empty value.
      execve(VESP_XAO_PROBE, argv, c.path ? envp : envp + 1);
      // Reached only if execve itself fails. 126 matches neither expected code, so that case
      // cannot pass as a result of the probe.
      return 126;
    }, 30);
    // The code is meaningful only if the child ended by itself.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.exitCode) << (c.path ? c.path : "no path");
  }
}

}  // namespace

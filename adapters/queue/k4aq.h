// The queue adapter plug-in's classes, globals and shared helpers.
#pragma once

#include <cstdint>

#include "ezrkeylist.h"
#include "ezrlist.h"
#include "platform/ezradpt.h"
#include "platform/oci.h"

// Outside types of the Oracle adapter support library.
struct VESPADP;
struct Column_Def;

class CKaqAdapter;
class CKaqConnection;
class CKaqFifo;
class CKaqAdaptConCombo;
class CKaqCommandLine;

// ---- Error table and library-wide objects ----

constexpr int KAQ_ERR_COUNT = 10;
constexpr int KAQ_E_INVALID_OPTION = -1001;
constexpr int KAQ_E_MISSING_ARGUMENT = -1002;
constexpr int KAQ_E_INVALID_ARGUMENT = -1003;
constexpr int KAQ_E_COMMAND_LINE = -1004;
constexpr int KAQ_E_QUEUE_NAME = -1005;
constexpr int KAQ_E_MESSAGE_HEADER = -1006;
constexpr int KAQ_E_INTERNAL = -1007;
constexpr int KAQ_E_TRANSACTION_MANAGER = -1008;
constexpr int KAQ_E_VDQ_FILE = -1009;
constexpr int KAQ_E_VDQ_DATABASE = -1010;
// Codes used across the adapter.
constexpr int KAQ_E_UNKNOWN = -2;
constexpr int KAQ_E_NULL = -8;
constexpr int KAQ_E_MEMORY = -10;
constexpr int KAQ_E_DATA = -21;
constexpr int KAQ_E_SETUP = -24;
constexpr int KAQ_E_NO_CARD = -32;
constexpr int KAQ_E_XA_LOAD = -1027;
constexpr int KAQ_E_XA_SYMBOL = -1028;

// Adapter properties of the plug-in's own (1000 to 1018).
constexpr int KAQ_PROP_USER = 1000;
constexpr int KAQ_PROP_PASSWORD = 1001;
constexpr int KAQ_PROP_CONNECT = 1002;
constexpr int KAQ_PROP_QUEUE = 1003;
constexpr int KAQ_PROP_EXCEPTION_QUEUE = 1004;
constexpr int KAQ_PROP_TRACE_FILE = 1005;
constexpr int KAQ_PROP_TRACE_LEVEL = 1006;
constexpr int KAQ_PROP_PRIORITY = 1007;
constexpr int KAQ_PROP_DELAY = 1008;
constexpr int KAQ_PROP_EXPIRATION = 1009;
constexpr int KAQ_PROP_CORRELATION = 1010;
constexpr int KAQ_PROP_RECIPIENTS = 1011;
constexpr int KAQ_PROP_IMMEDIATE = 1012;
constexpr int KAQ_PROP_HEADER = 1013;
constexpr int KAQ_PROP_SENDER = 1014;
constexpr int KAQ_PROP_VDQ = 1015;
constexpr int KAQ_PROP_DBNAME = 1016;
constexpr int KAQ_PROP_BACKUP = 1017;
constexpr int KAQ_PROP_NODATA = 1018;
constexpr int KAQ_PROP_COUNT = 19;

// Properties of cards and maps the adapter reads.
constexpr int KAQ_CARDPROP_MAP = 2;
constexpr int KAQ_CARDPROP_NUMBER = 201;
constexpr int KAQ_CARDPROP_DIRECTION = 202;
constexpr int KAQ_CARDPROP_MODE = 212;
constexpr int KAQ_MAPPROP_PATH = 100;
constexpr int KAQ_MAPPROP_INSTANCE = 101;
constexpr int KAQ_MAPPROP_TRANSACTION_ID = 103;
constexpr int KAQ_MAPPROP_TRANSACTION_MANAGER = 104;
constexpr int KAQ_MAPPROP_TRACE_MODE = 165;
constexpr int KAQ_MAPPROP_TRACE_FILE = 167;

extern "C" {
extern const EZR_ERR_MSG gKaqErrLookup[KAQ_ERR_COUNT];
extern CEzrTrace gDebugTrace;
// Exported, but bound inside the plug-in: a host that exports a version
// text of the same name (the launcher) keeps its own.
extern const char szVersion[] __attribute__((visibility("protected")));
extern const char szVersionInfo[];
}

// ---- Queue-description cache ----

// Key: user, connect string, queue, ordered field by field as strcmp does.
class CKaqQdescKey {
public:
  CKaqQdescKey();
  CKaqQdescKey(const char* user, const char* connect, const char* queue);
  CKaqQdescKey(const CKaqQdescKey& other);
  CKaqQdescKey& operator=(const CKaqQdescKey& other);
  int operator<(const CKaqQdescKey& other) const;
  int operator>(const CKaqQdescKey& other) const;
  int operator==(const CKaqQdescKey& other) const;

  CEzrString<char> m_strUser;
  CEzrString<char> m_strConnect;
  CEzrString<char> m_strQueue;

private:
  int compare(const CKaqQdescKey& other) const;
};

// The description of one queue; the type definition is shared, never
// copied or freed.
class CKaqQdesc {
public:
  CKaqQdesc();
  CKaqQdesc(const CKaqQdesc& other);
  CKaqQdesc& operator=(const CKaqQdesc& other);

  CEzrString<char> m_strObjectType;
  CEzrString<char> m_strQueueName;
  CEzrString<char> m_strQueueTable;
  Column_Def* m_pTypeDef;
};

// One output column of a dictionary query: buffer, its size in bytes, the
// Oracle external type, the null indicator (may be null).
struct KAQ_SQL_COLUMN {
  void* pBuffer;
  sb4 nSize;
  ub2 nType;
  sb2* pIndicator;
};

typedef CEzrKeyList<CKaqQdescKey, const CKaqQdescKey&, CKaqQdesc, const CKaqQdesc&> CKaqQdescLookup;
extern "C" CKaqQdescLookup gQdescLookup;

// ---- Message header block ----

// The tags of the message wrapper and header block, each with its length.
extern "C" {
extern const char KAQ_ADT_TAG_INIT[];
extern const size_t KAQ_ADT_TAG_INIT_LEN;
extern const char KAQ_ADT_TAG_TERM[];
extern const size_t KAQ_ADT_TAG_TERM_LEN;
extern const char KAQ_HEADER_INIT[];
extern const size_t KAQ_HEADER_INIT_LEN;
extern const char KAQ_HEADER_TERM[];
extern const size_t KAQ_HEADER_TERM_LEN;
extern const char KAQ_PRIORITY_INIT[];
extern const size_t KAQ_PRIORITY_INIT_LEN;
extern const char KAQ_PRIORITY_TERM[];
extern const size_t KAQ_PRIORITY_TERM_LEN;
extern const char KAQ_DELAY_INIT[];
extern const size_t KAQ_DELAY_INIT_LEN;
extern const char KAQ_DELAY_TERM[];
extern const size_t KAQ_DELAY_TERM_LEN;
extern const char KAQ_EXPIRATION_INIT[];
extern const size_t KAQ_EXPIRATION_INIT_LEN;
extern const char KAQ_EXPIRATION_TERM[];
extern const size_t KAQ_EXPIRATION_TERM_LEN;
extern const char KAQ_CORRELATION_INIT[];
extern const size_t KAQ_CORRELATION_INIT_LEN;
extern const char KAQ_CORRELATION_TERM[];
extern const size_t KAQ_CORRELATION_TERM_LEN;
extern const char KAQ_EXCEPTIONQ_INIT[];
extern const size_t KAQ_EXCEPTIONQ_INIT_LEN;
extern const char KAQ_EXCEPTIONQ_TERM[];
extern const size_t KAQ_EXCEPTIONQ_TERM_LEN;
extern const char KAQ_SENDER_INIT[];
extern const size_t KAQ_SENDER_INIT_LEN;
extern const char KAQ_SENDER_TERM[];
extern const size_t KAQ_SENDER_TERM_LEN;
extern const char KAQ_ENQTIME_INIT[];
extern const size_t KAQ_ENQTIME_INIT_LEN;
extern const char KAQ_ENQTIME_TERM[];
extern const size_t KAQ_ENQTIME_TERM_LEN;
extern const char KAQ_RECIPIENTS_INIT[];
extern const size_t KAQ_RECIPIENTS_INIT_LEN;
extern const char KAQ_RECIPIENTS_TERM[];
extern const size_t KAQ_RECIPIENTS_TERM_LEN;
}
// The largest header window read on a Put, after the block's start tag.
constexpr size_t KAQ_HEADER_SIZE = 512;

// ---- Shared helpers ----

// Upper-cases text in place; returns it.
char* _strupr(char* text);
// Stores trace into pointer when trace is not null.
void _SetTrace(CEzrTrace*& pointer, CEzrTrace* trace);
// "*ERR: %s (%d) in %s()" for rc < 0, "WARN: ..." for rc > 0, nothing for 0.
void _kaqTraceException(CEzrTrace& trace, const CEzrException& exception);
// The local date and time as "%c" in out (sized to 64); returns its text.
const char* _kaqGetDateTime(CEzrString<char>& out);
// Throws CEzrException(rc, function) with the adapter's error table.
[[noreturn]] void _kaqThrow(int rc, const char* function);

// ---- Adapter ----

class CKaqAdapter : public CEzrAdapter {
public:
  explicit CKaqAdapter(CEzrCard& card);
  ~CKaqAdapter() override;

  void OnNotify(int code, int second, CEzrBase* connection) override;
  long CompareWatches(const CEzrAdapter& other) override;
  long CompareResources(const CEzrAdapter& other) override;
  long Get(CEzrConnection& connection) override;
  void Put(CEzrConnection& connection) override;
  void BeginTransaction(CEzrConnection& connection) override;
  void EndTransaction(CEzrConnection& connection, int rollback) override;
  long Listen(CEzrConnection& connection) override;
  void ValidateProperties() override;
  long ValidateConnection(const CEzrConnection& connection) override;
  long CompareConnection(const CEzrConnection& connection) override;

  static int64_t m_lInstanceCount;

  // Map property 101 through the card's map; 0 without card or map.
  int _MapInstance() const;
  // The failure handling of the framework operations: properties 0 and 1,
  // the trace, and the exception thrown on (called inside a catch).
  [[noreturn]] void _FailOperation(const CEzrException* exception);

  // Command line and properties (kaq_cmdline.cpp).
  void _SetDefaultProperties();
  void _ParseCommandLine();
  void _CheckProperties();
  void _DumpAdapterInfo();
  // The error-trace step every failure path runs before its error text.
  void _ErrorTraceStep();
  void _ParseCommand(CKaqCommandLine& line, CEzrString<char>& command, int traceMode);
  void _SetTraceProperty(CKaqCommandLine& line, int errorsOnly, int append, int traceMode);
  void _CheckVdqProperty();
  void _CheckPasswordProperty();
  // Removes a leading quote and the last character (not from a 1-character text).
  static void _RemoveQuotes(CEzrString<char>& text);
  static int _IsAbsolutePath(const char* path);
  // Cuts path after its last "/": 1, or 0 (path unchanged) without one.
  static int _GetMapDir(CEzrString<char>& path);
  // A relative path goes into the directory of the card's map.
  void _ExpandPath(CEzrString<char>& path);
  // Masks the value of every password option of the line (size bytes).
  static void _MaskThePassword(char* line, size_t size, const char* option, const char* otherOption);

  // Queue description (kaq_qdesc.cpp): the cached description of the
  // adapter's queue, its pinned payload type and the support library's
  // context from a start to its stop.
  void _CreateObjectDescriptor(CKaqConnection& connection);
  void _FreeObjectDescriptor(CKaqConnection& connection);
  void _GetQueueInfo(CKaqConnection& connection, CKaqQdescKey& key, CKaqQdesc& description, CEzrString<char>& type);
  // Runs statement with the texts bound by position (1, 2, ...) and fetches
  // its first row into the columns (select-list positions 1, 2, ...).
  void _ExecSQL(CKaqConnection& connection, const char* statement, const char* const* values, int valueCount,
                const KAQ_SQL_COLUMN* columns, int columnCount);
  Column_Def* _GetColumnDef(CKaqConnection& connection, CEzrString<char>& type, CEzrString<char>& objectType);
  // Cuts text at its first "."; a text without one is all name.
  void _GetSchemaAndName(CEzrString<char>& schema, CEzrString<char>& name, const char* text);
  int _IsRawType();

  // Message header block and backup dump (kaq_header.cpp).
  void _WriteHeaderToStream(CKaqConnection& connection);
  void _ReadHeaderFromStream(CKaqConnection& connection);
  // 1 and cursor past the tag when the length bytes before end are the tag.
  int _HeaderTagCheck(char*& cursor, char* end, const char* tag, size_t length);
  // Bytes from start to the first "<" before end; -21 without one.
  long _GetHeaderTagDataSize(char* start, char* end);
  void _DoBackup(int input, size_t offset);

  // Dequeue (kaq_dequeue.cpp): _Dequeue gives 0 when it delivered a
  // message, 1 when there was none.
  void _OnStartGet(CKaqConnection& connection);
  void _OnStopGet(CKaqConnection& connection);
  int _Dequeue(CKaqConnection& connection);
  void _ProcessObject(CKaqConnection& connection);
  void _CreateDequeueDescriptor(CKaqConnection& connection);
  void _FreeDequeueDescriptor(CKaqConnection& connection);
  // The sender agent (properties 1014 and 1003) into the message properties.
  void _SetSender(CKaqConnection& connection);
  // The payload state empty: no payload, indicator or id, RAW indicator -1.
  void _CreateObject(CKaqConnection& connection);
  void _FreeObject(CKaqConnection& connection);
  // Every "*" of text becomes "%".
  void _SetupCIDString(char* text);
  // At most maxBytes bytes of id as upper-case hexadecimal digits into out
  // (2 maxBytes + 1 characters); the bytes converted.
  int _GetMsgID(CKaqConnection& connection, char* out, int maxBytes, OCIRaw* id);

  // Enqueue (kaq_enqueue.cpp): _ProcessData gives 1 to enqueue, 0 not;
  // lobs non-zero when large-object values follow; _ProcessDataWriteLobs
  // gives 0 when they were written.
  void _OnStartPut(CKaqConnection& connection);
  void _OnStopPut(CKaqConnection& connection);
  int _ProcessData(CKaqConnection& connection, int& lobs);
  void _Enqueue(CKaqConnection& connection);
  int _ProcessDataWriteLobs(CKaqConnection& connection);
  void _CreateEnqueueDescriptor(CKaqConnection& connection);
  void _FreeEnqueueDescriptor(CKaqConnection& connection);
  // The recipient agents of property 1011 into the message properties.
  void _SetRecipients(CKaqConnection& connection);
  void _FreeAgents();
  // Sets every enqueue setting again from the current properties.
  void _SetEnqueueDescriptor(CKaqConnection& connection);

  // Listener (kaq_fifo.cpp): the message-id queue, the notification
  // subscription and the polling thread from LISTENSTART; _EndListener (at
  // LISTENSTOP and destruction) unregisters, waits for the thread and frees
  // them.
  void _init8iListener(CKaqConnection& connection);
  void _initTriggeringListener(CKaqConnection& connection);
  void _EndListener(CKaqConnection* connection);
  // The first min((size - 1) / 2, 16) bytes of id as upper-case hex digits.
  void _formatMsgIDString(char* out, int size, const unsigned char* id);
  // Reports id (with the part of its correlation the -CID pattern matched)
  // to the message collection of property 316.
  void _addMessageToCollection(CKaqConnection& connection, const unsigned char* id, const char* correlation);

  CEzrTrace* m_pTrace;
  CKaqQdesc* m_pQdesc;
  OCIAQDeqOptions* m_pDeqOptions;
  OCIAQEnqOptions* m_pEnqOptions;
  OCIAQMsgProperties* m_pMsgProperties;
  OCIType* m_pPayloadType;
  void* m_pPayload;
  void* m_pPayloadInd;
  int16_t m_nRawInd;
  OCIRaw* m_pMsgId;
  int32_t m_nNavigation;
  OCIAQAgent** m_ppRecipients;
  int32_t m_nRecipients;
  int32_t m_bListening;
  int32_t m_bTraceAppend;
  CEzrTrace m_Trace;
  VESPADP* m_pAdpContext;
  int32_t m_bBackup;
  int32_t m_nErrorsOnly;
  CKaqFifo* m_pFifo;
  OCIAQAgent* m_pSender;
  int32_t m_nInstanceId;
  // The subscription's context from its registration to _EndListener.
  CKaqAdaptConCombo* m_pSubscrCtx;
};

// ---- Listener ----

// The context of the polling thread and of the notification callback.
class CKaqAdaptConCombo {
public:
  CKaqAdaptConCombo(CKaqAdapter* adapter, CKaqConnection* connection)
      : m_pAdapter(adapter), m_pConnection(connection) {}
  ~CKaqAdaptConCombo() {}
  CKaqAdapter* m_pAdapter;
  CKaqConnection* m_pConnection;
};

// The milliseconds of the listener's clock (monotonic); tests may replace it.
extern int64_t (*gKaqListenerClock)();
// How long after polling ends a notified id equal to a polled one is
// dropped.
constexpr int64_t KAQ_FIFO_WINDOW_MS = 30000;

// The listener's message-id queue: polled ids first, in browse order, then
// notified ids in arrival order. One lock (the polling list's) guards both
// lists and both states.
class CKaqFifo {
public:
  struct KAQ_FIFO_NODE {
    unsigned char abId[16];
    // The message's own correlation (compared never: ids are).
    CEzrString<char> strCorrelation;
  };
  enum { POLL_POLLING = 1, POLL_ENDING = 2, POLL_OVER = 3 };
  enum { READ_START = 1, READ_POLLED = 2, READ_NOTIFIED = 3 };

  // pattern: the -CID text; throws CEzrException(-10) when the list's lock
  // or the events cannot be made.
  explicit CKaqFifo(const char* pattern = "");
  ~CKaqFifo();

  // correlation (may be null) goes with the id.
  int enqueueFromPolling(const unsigned char* id, const char* correlation = nullptr, long length = 0);
  int enqueueFromTriggering(const unsigned char* id, const char* correlation = nullptr, long length = 0);
  void setEndPolling();
  // 1 and the next id in out (16 bytes; its correlation when asked), or 0.
  int dequeue(unsigned char* out, CEzrString<char>* correlation = nullptr);

  // The end of listening: the window and the browse are cut short.
  void Stop();
  int IsStopping() const;
  // The polling thread ended (or never started); WaitThread waits for it.
  void ThreadEnded();
  void WaitThread();

  int PollState();
  int ReadState();
  const char* Pattern() const { return m_strPattern.GetPtr(); }

  CKaqFifo(const CKaqFifo&) = delete;
  CKaqFifo& operator=(const CKaqFifo&) = delete;

private:
  int32_t m_nPollState;
  int32_t m_nReadState;
  CEzrList<KAQ_FIFO_NODE> m_PollingList;
  CEzrList<KAQ_FIFO_NODE> m_TriggeringList;
  _EZRPOS m_posRead;
  CEzrString<char> m_strPattern;
  EzrEvent* m_pStop;  // manual reset: set once when listening ends
  EzrEvent* m_pDone;  // manual reset: the polling thread is over
};

extern "C" {
// Thread routine of the browse at LISTENSTART (context: a CKaqAdaptConCombo
// it frees).
void* pollingListenerThread(void* context);
// Notification callback of the subscription (context: its
// CKaqAdaptConCombo); OCI_CONTINUE, or -1 after a traced failure.
sb4 triggeringListenerCallback(void* context, OCISubscription* subscription, void* payload, ub4* payloadLength,
                               void* descriptor, ub4 mode);
}

// ---- Connection ----

// The database context block the support library reads: zero but for the
// five handles.
struct KAQ_DB_CONTEXT {
  uint8_t abReserved0[832];
  OCIEnv* pEnv;           // 832
  OCIError* pErr;         // 840
  OCISession* pUsr;       // 848
  OCIServer* pSrv;        // 856
  OCISvcCtx* pSvc;        // 864
  uint8_t abReserved872[1648];
};
static_assert(sizeof(KAQ_DB_CONTEXT) == 2520);
static_assert(offsetof(KAQ_DB_CONTEXT, pEnv) == 832);
static_assert(offsetof(KAQ_DB_CONTEXT, pErr) == 840);
static_assert(offsetof(KAQ_DB_CONTEXT, pUsr) == 848);
static_assert(offsetof(KAQ_DB_CONTEXT, pSrv) == 856);
static_assert(offsetof(KAQ_DB_CONTEXT, pSvc) == 864);
static_assert(offsetof(KAQ_DB_CONTEXT, abReserved872) == 872);

class CKaqConnection : public CEzrConnection {
public:
  CKaqConnection();
  ~CKaqConnection() override;
  void Connect(const CEzrAdapter& adapter) override;
  void Disconnect() override;
  // Frees every handle held (in a global transaction not the manager's
  // environment and service context), nulls them, empties the context block.
  void _FreeHandles();
  // Framework property 401: non-zero while the framework uses the connection.
  int InUse() const { return Property(EZR_CONPROP_IN_USE).GetInt(); }

  static int64_t m_lInstanceCount;

  KAQ_DB_CONTEXT m_DbContext;
  OCIEnv* m_pEnv;
  OCIError* m_pErr;
  OCIServer* m_pSrv;
  OCISvcCtx* m_pSvc;
  OCISession* m_pUsr;
  CEzrString<char> m_strUser;
  CEzrString<char> m_strConnect;
  int32_t m_nScope;
  int32_t m_nProp307;
  int32_t m_nAction;
  int32_t m_nCardMode;
  int32_t m_bGlobalTrans;
  int32_t m_nErrorsOnly;
  OCISubscription* m_pSubscription;
  int32_t m_nInstanceId;
  // The password the session was opened with: kept in memory only, never
  // traced; a connection is reused only for an adapter that gives it too.
  CEzrString<char> m_strPassword;
};

// ---- Entry points ----

typedef OCIEnv* (*KaqXaoEnvProc)(OraText* database);
typedef OCISvcCtx* (*KaqXaoSvcCtxProc)(OraText* database);

extern "C" {
extern const AdapterLibraryConfig k4aq_config;
long kaqInitializeLibrary();
long kaqDestroyLibrary();
long kaqCreateAdapterInstance(EZROBJ** out, EZROBJ* card);
long kaqDestroyAdapterInstance(EZROBJ* adapter);
long kaqCreateConnectionInstance(EZROBJ** out);
long kaqDestroyConnectionInstance(EZROBJ* connection);
long kaqCombinedListen(EZROBJ* adapter, EZROBJ* connection);
long GetXaoFunctions(KaqXaoEnvProc* env, KaqXaoSvcCtxProc* svc);
}

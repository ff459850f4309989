// The plug-in contract: the k4aq_config record, the six entry points inside
// their exception barrier, the exported extras, the library-wide objects and
// the helpers the adapter shares.
#include "k4aq.h"

#include <time.h>

#include <cctype>
#include <new>

extern "C" {

// The rows cover -1001 to -1010 only; general codes such as -2, -8 and -10 have none, though
// exceptions carrying them are given this table too. The bound is KAQ_ERR_COUNT, so a new row
// needs a larger constant to compile, while raising the constant alone leaves a zeroed last entry
// with a null text.
const EZR_ERR_MSG gKaqErrLookup[KAQ_ERR_COUNT] = {
    {KAQ_E_INVALID_OPTION, "Invalid_command_line_option"},
    {KAQ_E_MISSING_ARGUMENT, "Missing_command_line_argument"},
    {KAQ_E_INVALID_ARGUMENT, "Invalid_command_line_argument"},
    {KAQ_E_COMMAND_LINE, "Command_line_processing_failed"},
    {KAQ_E_QUEUE_NAME, "Invalid_queue_name"},
    {KAQ_E_MESSAGE_HEADER, "Invalid_message_header"},
    {KAQ_E_INTERNAL, "Internal_error_occurred"},
    {KAQ_E_TRANSACTION_MANAGER, "Unsupported_transaction_manager_specified"},
    {KAQ_E_VDQ_FILE, "VDQ_file_not_found"},
    {KAQ_E_VDQ_DATABASE, "Database_name_not_found_in_VDQ_file"},
};

const char szVersion[] = "1.0.0";
const char szVersionInfo[] = "k4aq 1.0.0: Oracle Advanced Queuing adapter";

// Defined before the cache because objects of one source file are destroyed in reverse order: the
// trace is still there while the cache is being torn down.
CEzrTrace gDebugTrace;
// The 1 gives the cache a lock, but its lookups and inserts don't take it: callers must hold it
// with Lock and Unlock around them.
CKaqQdescLookup gQdescLookup(1);

static const char kCommandTemplate[] = "-Q % -CID %";

// The initialisers are positional and must follow the field order of AdapterLibraryConfig. The two
// instance destroyers share one signature, so swapping them would still compile. The extern
// declaration in k4aq.h gives this const object external linkage.
const AdapterLibraryConfig k4aq_config = {
    sizeof(AdapterLibraryConfig),
    kaqInitializeLibrary,
    kaqDestroyLibrary,
    kaqCreateAdapterInstance,
    kaqDestroyAdapterInstance,
    kaqCreateConnectionInstance,
    kaqDestroyConnectionInstance,
    nullptr,
    kCommandTemplate,
    {25, 28, 1, 0, 0, 1, 0, 1, 7, 3, 3, 1, 2, 1, 0, 1, 7, 5, 3, 1, 1, 1},
};

}  // extern "C"

int64_t CKaqAdapter::m_lInstanceCount = 0;
int64_t CKaqConnection::m_lInstanceCount = 0;

// ---- Helpers ----

char* _strupr(char* text) {
  if (!text) return text;
  // toupper is defined only for EOF and unsigned char values, so a char above 127, negative where
  // char is signed, has to be cast first.
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

void _SetTrace(CEzrTrace*& pointer, CEzrTrace* trace) {
  if (trace) pointer = trace;
}

void _kaqTraceException(CEzrTrace& trace, const CEzrException& exception) {
  if (exception.GetRC() < 0)
    trace.Printf("*ERR: %s (%d) in %s()", exception.GetText(), exception.GetRC(), exception.GetFunc());
  else if (exception.GetRC() > 0)
    trace.Printf("WARN: %s (%d) in %s()", exception.GetText(), exception.GetRC(), exception.GetFunc());
}

const char* _kaqGetDateTime(CEzrString<char>& out) {
  char* text = out.SetSize(64);
  // SetSize keeps text already in out, so without this a failing localtime_r would return the old
  // text instead of an empty one.
  text[0] = '\0';
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) strftime(text, 64, "%c", &local);
  // The pointer belongs to out: it holds only until out is resized or destroyed.
  return out.GetPtr();
}

void _kaqThrow(int rc, const char* function) { throw CEzrException(rc, function, gKaqErrLookup, KAQ_ERR_COUNT); }

// ---- Entry points ----

namespace {

// A failure of an entry point's own: the guard takes the rc first.
[[noreturn]] void fail(CEzrTraceFunc& guard, int rc, const char* function) {
  // The guard outlives the try block, so its line comes after the one from caught. With a null
  // out, both show -8. An exception thrown deeper down doesn't pass here, and then the guard still
  // reports its initial -2 beside the exception's own code.
  guard.SetRC(rc);
  _kaqThrow(rc, function);
}

// The barrier's two catches, shared by every entry point.
long caught(const CEzrException& exception) {
  _kaqTraceException(gDebugTrace, exception);
  // The exception's code becomes the entry point's return value unchanged.
  return exception.GetRC();
}

// The guard needs no new rc here, since it was built with this same -2.
long unknown() {
  gDebugTrace.Printf("*ERR: Unknown exception occured");
  return KAQ_E_UNKNOWN;
}

// No memory: the entry point's own -10.
long noMemory(CEzrTraceFunc& guard, const char* function) {
  // Reached by a bad_alloc, for instance from inside a constructor: new (std::nothrow) gives null
  // only when the object's own storage can't be had. The exception below is built just to be
  // traced, not thrown.
  guard.SetRC(KAQ_E_MEMORY);
  return caught(CEzrException(KAQ_E_MEMORY, function, gKaqErrLookup, KAQ_ERR_COUNT));
}

// Must directly follow the try block, with the guard declared before it so that the handlers can
// still use it. Each handler returns a code, which keeps exceptions from the try block out of the
// host.
#define KAQ_BARRIER_END(guard, name)          \
  catch (const CEzrException& exception) {   \
    return caught(exception);                 \
  }                                           \
  catch (const std::bad_alloc&) {             \
    return noMemory(guard, name);             \
  }                                           \
  catch (...) {                               \
    return unknown();                         \
  }

}  // namespace

extern "C" {

// Only traces: the global trace and the queue cache are built when the plug-in is loaded, not
// here.
long kaqInitializeLibrary() {
  static const char kName[] = "kaqInitializeLibrary";
  CEzrTraceFunc guard(gDebugTrace, kName, KAQ_E_UNKNOWN);
  try {
    gDebugTrace.Printf("Initializing library...");
    CEzrString<char> stamp;
    gDebugTrace.Printf("Time stamp: %s", _kaqGetDateTime(stamp));
    gDebugTrace.Printf("Library initialized successfully.");
    guard.SetRC(0);
    return 0;
  }
  KAQ_BARRIER_END(guard, kName)
}

// Releases nothing: the globals stay until their static destructors run.
long kaqDestroyLibrary() {
  static const char kName[] = "kaqDestroyLibrary";
  CEzrTraceFunc guard(gDebugTrace, kName, KAQ_E_UNKNOWN);
  try {
    gDebugTrace.Printf("Destroying library...");
    gDebugTrace.Printf("Library destroyed successfully.");
    guard.SetRC(0);
    return 0;
  }
  KAQ_BARRIER_END(guard, kName)
}

long kaqCreateAdapterInstance(EZROBJ** out, EZROBJ* card) {
  static const char kName[] = "kaqCreateAdapterInstance";
  CEzrTraceFunc guard(gDebugTrace, kName, KAQ_E_UNKNOWN);
  try {
    gDebugTrace.Printf("Creating adapter instance...");
    if (!out) fail(guard, KAQ_E_NULL, kName);
    // This check has to come before the static_cast below, which tests nothing itself.
    int rc = EzrCheckObjectValid(card, EZR_OBJ_CARD);
    if (rc != 0) fail(guard, rc, kName);
    // If the constructor throws, the language frees the storage and the barrier turns the
    // exception into a code. As *out is written only after success, a failed call leaves the
    // caller's pointer untouched.
    CKaqAdapter* adapter = new (std::nothrow) CKaqAdapter(*static_cast<CEzrCard*>(card));
    if (!adapter) fail(guard, KAQ_E_MEMORY, kName);
    *out = adapter;
    gDebugTrace.Printf("Adapter instance ID=%d created successfully.", adapter->m_nInstanceId);
    guard.SetRC(0);
    return 0;
  }
  KAQ_BARRIER_END(guard, kName)
}

long kaqDestroyAdapterInstance(EZROBJ* object) {
  static const char kName[] = "kaqDestroyAdapterInstance";
  CEzrTraceFunc guard(gDebugTrace, kName, KAQ_E_UNKNOWN);
  try {
    gDebugTrace.Printf("Destroying adapter instance (hnd = 0x%p)...", static_cast<void*>(object));
    int rc = EzrCheckObjectValid(object, EZR_OBJ_ADAPTER);
    // An adapter of another plug-in is not ours to delete.
    CKaqAdapter* adapter = rc == 0 ? dynamic_cast<CKaqAdapter*>(object) : nullptr;
    // A valid adapter of another class passes the check but fails the dynamic_cast; it is refused
    // with EZR_E_OBJECT and not deleted.
    if (rc == 0 && !adapter) rc = EZR_E_OBJECT;
    if (rc != 0) fail(guard, rc, kName);
    // Read now because the closing trace line needs the id after the object is gone.
    const int id = adapter->m_nInstanceId;
    delete adapter;
    gDebugTrace.Printf("Adapter instance ID=%d destroyed successfully.", id);
    guard.SetRC(0);
    return 0;
  }
  KAQ_BARRIER_END(guard, kName)
}

long kaqCreateConnectionInstance(EZROBJ** out) {
  static const char kName[] = "kaqCreateConnectionInstance";
  CEzrTraceFunc guard(gDebugTrace, kName, KAQ_E_UNKNOWN);
  try {
    gDebugTrace.Printf("Creating connection instance...");
    if (!out) fail(guard, KAQ_E_NULL, kName);
    // Unlike an adapter, a connection is made without a card, so a null out is the only argument
    // error.
    CKaqConnection* connection = new (std::nothrow) CKaqConnection;
    if (!connection) fail(guard, KAQ_E_MEMORY, kName);
    *out = connection;
    gDebugTrace.Printf("Connection instance created successfully.");
    guard.SetRC(0);
    return 0;
  }
  KAQ_BARRIER_END(guard, kName)
}

long kaqDestroyConnectionInstance(EZROBJ* object) {
  static const char kName[] = "kaqDestroyConnectionInstance";
  CEzrTraceFunc guard(gDebugTrace, kName, KAQ_E_UNKNOWN);
  try {
    gDebugTrace.Printf("Destroying connection instance (hnd = 0x%p)...", static_cast<void*>(object));
    int rc = EzrCheckObjectValid(object, EZR_OBJ_CONNECTION);
    CKaqConnection* connection = rc == 0 ? dynamic_cast<CKaqConnection*>(object) : nullptr;
    // The same two-stage test as for adapters: the object's kind first, then this plug-in's own
    // class, before anything is deleted.
    if (rc == 0 && !connection) rc = EZR_E_OBJECT;
    if (rc != 0) fail(guard, rc, kName);
    delete connection;
    gDebugTrace.Printf("Connection instance destroyed successfully.");
    guard.SetRC(0);
    return 0;
  }
  KAQ_BARRIER_END(guard, kName)
}

// Does no work and ignores both handles; setting rc 0 keeps the guard from tracing a failure.
long kaqCombinedListen(EZROBJ*, EZROBJ*) {
  CEzrTraceFunc guard(gDebugTrace, "kaqCombinedListen", KAQ_E_UNKNOWN);
  guard.SetRC(0);
  return 0;
}

// Returns its codes directly instead of throwing, so a failure leaves just the guard's line in the
// trace. Callers must go by the return value, not the pointers: if xaoEnv is found but xaoSvcCtx
// isn't, the result is -1028 with *env already filled and *svc null.
long GetXaoFunctions(KaqXaoEnvProc* env, KaqXaoSvcCtxProc* svc) {
  CEzrTraceFunc guard(gDebugTrace, "GetXaoFunctions", KAQ_E_UNKNOWN);
  if (!env || !svc) {
    guard.SetRC(KAQ_E_NULL);
    return KAQ_E_NULL;
  }
  // The client library stays loaded: the handles it gives out live on.
  void* library = ezrLoadLibrary("libclntsh.so", 0, 0, 0, 0);
  // Neither output has been written at this point, so after -1027 both keep the caller's values.
  if (!library) {
    guard.SetRC(KAQ_E_XA_LOAD);
    return KAQ_E_XA_LOAD;
  }
  *env = reinterpret_cast<KaqXaoEnvProc>(ezrGetProcAddress(library, "xaoEnv"));
  if (!*env) {
    guard.SetRC(KAQ_E_XA_SYMBOL);
    return KAQ_E_XA_SYMBOL;
  }
  *svc = reinterpret_cast<KaqXaoSvcCtxProc>(ezrGetProcAddress(library, "xaoSvcCtx"));
  if (!*svc) {
    guard.SetRC(KAQ_E_XA_SYMBOL);
    return KAQ_E_XA_SYMBOL;
  }
  guard.SetRC(0);
  return 0;
}

}  // extern "C"

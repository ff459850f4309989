// The Oracle client library (libclntsh.so.9.0) as the queue adapter calls it:
// environment, error, server, service-context, session, statement, bind,
// define and subscription handles; the queuing descriptors; RAW values,
// dates, type descriptors and object instances; statements; transactions;
// enqueue, dequeue and notification subscriptions.
//
// Every call returns a status: OCI_SUCCESS, OCI_SUCCESS_WITH_INFO, OCI_NO_DATA,
// OCI_ERROR (the error handle then holds an ORA number and its text, read with
// OCIErrorGet) or OCI_INVALID_HANDLE (a null or unknown handle). The library's
// behaviour is described in platform/oci/README.md.
#ifndef VESP_OCI_H
#define VESP_OCI_H

#include <cstddef>
#include <cstdint>

typedef uint8_t ub1;
typedef int8_t sb1;
typedef uint16_t ub2;
typedef int16_t sb2;
typedef uint32_t ub4;
typedef int32_t sb4;
typedef int sword;
typedef void dvoid;
typedef unsigned char OraText;
typedef int boolean;

// Handles and descriptors: opaque.
typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCIServer OCIServer;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCISession OCISession;
typedef struct OCIStmt OCIStmt;
typedef struct OCIBind OCIBind;
typedef struct OCIDefine OCIDefine;
typedef struct OCISubscription OCISubscription;
typedef struct OCIAQEnqOptions OCIAQEnqOptions;
typedef struct OCIAQDeqOptions OCIAQDeqOptions;
typedef struct OCIAQMsgProperties OCIAQMsgProperties;
typedef struct OCIAQAgent OCIAQAgent;
typedef struct OCIAQNfyDescriptor OCIAQNfyDescriptor;
// Values: a RAW (variable-length bytes), a type descriptor, a type's attribute.
typedef struct OCIRaw OCIRaw;
typedef struct OCIType OCIType;
typedef struct OCITypeElem OCITypeElem;

// A date as the client library keeps it.
struct OCITime {
  ub1 OCITimeHH;
  ub1 OCITimeMI;
  ub1 OCITimeSS;
};
struct OCIDate {
  sb2 OCIDateYYYY;
  ub1 OCIDateMM;
  ub1 OCIDateDD;
  OCITime OCIDateTime;
};
static_assert(sizeof(OCIDate) == 8);

// Statuses.
constexpr sword OCI_SUCCESS = 0;
constexpr sword OCI_SUCCESS_WITH_INFO = 1;
constexpr sword OCI_NO_DATA = 100;
constexpr sword OCI_ERROR = -1;
constexpr sword OCI_INVALID_HANDLE = -2;
// A notification callback's "go on" result.
constexpr sb4 OCI_CONTINUE = -24200;

// Modes and options.
constexpr ub4 OCI_DEFAULT = 0;
constexpr ub4 OCI_OBJECT = 2;
constexpr ub4 OCI_EVENTS = 4;
constexpr ub4 OCI_NTV_SYNTAX = 1;
constexpr ub2 OCI_FETCH_NEXT = 2;
constexpr ub4 OCI_CRED_RDBMS = 1;
constexpr ub2 OCI_DURATION_SESSION = 10;
constexpr int OCI_TYPEGET_ALL = 1;
constexpr ub4 OCI_OBJECTFREE_FORCE = 1;

// Handle types.
constexpr ub4 OCI_HTYPE_ENV = 1;
constexpr ub4 OCI_HTYPE_ERROR = 2;
constexpr ub4 OCI_HTYPE_SVCCTX = 3;
constexpr ub4 OCI_HTYPE_STMT = 4;
constexpr ub4 OCI_HTYPE_BIND = 5;
constexpr ub4 OCI_HTYPE_DEFINE = 6;
constexpr ub4 OCI_HTYPE_SERVER = 8;
constexpr ub4 OCI_HTYPE_SESSION = 9;
constexpr ub4 OCI_HTYPE_SUBSCRIPTION = 13;

// Descriptor types.
constexpr ub4 OCI_DTYPE_AQENQ_OPTIONS = 57;
constexpr ub4 OCI_DTYPE_AQDEQ_OPTIONS = 58;
constexpr ub4 OCI_DTYPE_AQMSG_PROPERTIES = 59;
constexpr ub4 OCI_DTYPE_AQAGENT = 60;
constexpr ub4 OCI_DTYPE_AQNFY_DESCRIPTOR = 64;

// Attributes of the service context and session.
constexpr ub4 OCI_ATTR_SERVER = 6;
constexpr ub4 OCI_ATTR_SESSION = 7;
constexpr ub4 OCI_ATTR_USERNAME = 22;
constexpr ub4 OCI_ATTR_PASSWORD = 23;
// Attributes of the queuing descriptors (numbers shared between kinds, as
// each is read against its own descriptor kind).
constexpr ub4 OCI_ATTR_VISIBILITY = 47;       // enqueue and dequeue options
constexpr ub4 OCI_ATTR_RELATIVE_MSGID = 48;
constexpr ub4 OCI_ATTR_SEQUENCE_DEVIATION = 49;
constexpr ub4 OCI_ATTR_CONSUMER_NAME = 50;    // dequeue options; notification
constexpr ub4 OCI_ATTR_DEQ_MODE = 51;
constexpr ub4 OCI_ATTR_NAVIGATION = 52;
constexpr ub4 OCI_ATTR_WAIT = 53;
constexpr ub4 OCI_ATTR_DEQ_MSGID = 54;
constexpr ub4 OCI_ATTR_PRIORITY = 55;         // message properties
constexpr ub4 OCI_ATTR_DELAY = 56;
constexpr ub4 OCI_ATTR_EXPIRATION = 57;
constexpr ub4 OCI_ATTR_CORRELATION = 58;      // message properties; dequeue options
constexpr ub4 OCI_ATTR_ATTEMPTS = 59;
constexpr ub4 OCI_ATTR_RECIPIENT_LIST = 60;
constexpr ub4 OCI_ATTR_EXCEPTION_QUEUE = 61;
constexpr ub4 OCI_ATTR_ENQ_TIME = 62;
constexpr ub4 OCI_ATTR_MSG_STATE = 63;
constexpr ub4 OCI_ATTR_AGENT_NAME = 64;       // agent
constexpr ub4 OCI_ATTR_AGENT_ADDRESS = 65;
constexpr ub4 OCI_ATTR_AGENT_PROTOCOL = 66;
constexpr ub4 OCI_ATTR_ORIGINAL_MSGID = 69;
constexpr ub4 OCI_ATTR_SENDER_ID = 68;        // message properties
constexpr ub4 OCI_ATTR_QUEUE_NAME = 70;       // notification descriptor
constexpr ub4 OCI_ATTR_NFY_MSGID = 71;
constexpr ub4 OCI_ATTR_MSG_PROP = 72;
// Attributes of the subscription handle.
constexpr ub4 OCI_ATTR_SUBSCR_NAME = 94;
constexpr ub4 OCI_ATTR_SUBSCR_CALLBACK = 95;
constexpr ub4 OCI_ATTR_SUBSCR_CTX = 96;
constexpr ub4 OCI_ATTR_SUBSCR_PAYLOAD = 97;
constexpr ub4 OCI_ATTR_SUBSCR_NAMESPACE = 98;
constexpr ub4 OCI_ATTR_SUBSCR_RECPTPROTO = 149;
constexpr ub4 OCI_ATTR_SUBSCR_RECPTPRES = 150;
constexpr ub4 OCI_SUBSCR_NAMESPACE_AQ = 1;
constexpr ub4 OCI_SUBSCR_PROTO_OCI = 0;
constexpr ub4 OCI_SUBSCR_PRES_DEFAULT = 0;

// Values of the queuing attributes.
constexpr ub4 OCI_DEQ_BROWSE = 1;
constexpr ub4 OCI_DEQ_LOCKED = 2;
constexpr ub4 OCI_DEQ_REMOVE = 3;
constexpr ub4 OCI_DEQ_REMOVE_NODATA = 4;
constexpr ub4 OCI_DEQ_FIRST_MSG = 1;
constexpr ub4 OCI_DEQ_NEXT_TRANSACTION = 2;
constexpr ub4 OCI_DEQ_NEXT_MSG = 3;
constexpr ub4 OCI_DEQ_IMMEDIATE = 1;
constexpr ub4 OCI_DEQ_ON_COMMIT = 2;
constexpr ub4 OCI_ENQ_IMMEDIATE = 1;
constexpr ub4 OCI_ENQ_ON_COMMIT = 2;
constexpr sb4 OCI_DEQ_WAIT_FOREVER = -1;
constexpr sb4 OCI_DEQ_NO_WAIT = 0;
constexpr sb4 OCI_MSG_NO_DELAY = 0;
constexpr sb4 OCI_MSG_NO_EXPIRATION = -1;
constexpr sb4 OCI_MSG_READY = 0;
constexpr sb4 OCI_MSG_WAITING = 1;
constexpr sb4 OCI_MSG_PROCESSED = 2;
constexpr sb4 OCI_MSG_EXPIRED = 3;

// External data types of binds and defines.
constexpr ub2 SQLT_CHR = 1;   // characters, no terminator
constexpr ub2 SQLT_INT = 3;   // signed integer of 1, 2, 4 or 8 bytes
constexpr ub2 SQLT_STR = 5;   // NUL-terminated characters
constexpr ub2 SQLT_BIN = 23;  // bytes
constexpr ub2 SQLT_AFC = 96;  // fixed characters, no terminator

// Type codes of type descriptors and their attributes.
constexpr ub2 OCI_TYPECODE_RAW = 95;
constexpr ub2 OCI_TYPECODE_DATE = 12;
constexpr ub2 OCI_TYPECODE_NUMBER = 2;
constexpr ub2 OCI_TYPECODE_VARCHAR2 = 9;
constexpr ub2 OCI_TYPECODE_CLOB = 112;
constexpr ub2 OCI_TYPECODE_OBJECT = 108;

// Indicators.
constexpr sb2 OCI_IND_NOTNULL = 0;
constexpr sb2 OCI_IND_NULL = -1;

// A notification callback, called on the library's own notification thread.
typedef sb4 (*OCISubscriptionNotify)(dvoid* context, OCISubscription* subscription, dvoid* payload,
                                      ub4* payloadLength, dvoid* descriptor, ub4 mode);

extern "C" {

// ---- Environment and handles ----
// Process-wide set-up; mode OCI_OBJECT, optionally with OCI_EVENTS. The
// memory callbacks are not used and must be null.
sword OCIInitialize(ub4 mode, dvoid* context, dvoid* (*malocfp)(dvoid*, size_t),
                    dvoid* (*ralocfp)(dvoid*, dvoid*, size_t), void (*mfreefp)(dvoid*, dvoid*));
sword OCIEnvInit(OCIEnv** env, ub4 mode, size_t extraMemory, dvoid** userMemory);
// Allocates a handle of a type under a parent (the environment).
sword OCIHandleAlloc(const dvoid* parent, dvoid** handle, ub4 type, size_t extraMemory, dvoid** userMemory);
// Frees a handle. Freeing the environment frees the values (RAWs, objects,
// type descriptors) still held under it; a subscription handle is
// unregistered first; a server handle still attached is detached, rolling
// back any open transaction.
sword OCIHandleFree(dvoid* handle, ub4 type);
sword OCIDescriptorAlloc(const dvoid* parent, dvoid** descriptor, ub4 type, size_t extraMemory,
                         dvoid** userMemory);
sword OCIDescriptorFree(dvoid* descriptor, ub4 type);
// Sets an attribute. Texts are copied (size: their length in bytes); numbers
// are read as 32-bit values; handles, agents and descriptors pass by pointer;
// OCI_ATTR_RECIPIENT_LIST passes an array of agents with size their count;
// OCI_ATTR_DEQ_MSGID passes the address of an OCIRaw*.
sword OCIAttrSet(dvoid* handle, ub4 type, dvoid* value, ub4 size, ub4 attribute, OCIError* error);
// Reads an attribute: texts as a pointer into the handle and their length in
// *size; numbers as 32-bit values; agents, descriptors and RAWs as pointers
// owned by the handle.
sword OCIAttrGet(const dvoid* handle, ub4 type, dvoid* value, ub4* size, ub4 attribute, OCIError* error);
// The error of the last failed call that used the handle: record 1 only.
// OCI_NO_DATA when there is none.
sword OCIErrorGet(dvoid* handle, ub4 record, OraText* sqlState, sb4* code, OraText* buffer, ub4 bufferSize,
                  ub4 type);

// ---- Server, session, transactions ----
// Attaches to the database that the connect string names (see the README).
sword OCIServerAttach(OCIServer* server, OCIError* error, const OraText* link, sb4 linkLength, ub4 mode);
sword OCIServerDetach(OCIServer* server, OCIError* error, ub4 mode);
// Checks user and password (OCI_ATTR_USERNAME, OCI_ATTR_PASSWORD of the
// session) against the database's users.
sword OCISessionBegin(OCISvcCtx* service, OCIError* error, OCISession* session, ub4 credentials, ub4 mode);
sword OCISessionEnd(OCISvcCtx* service, OCIError* error, OCISession* session, ub4 mode);
sword OCITransCommit(OCISvcCtx* service, OCIError* error, ub4 flags);
sword OCITransRollback(OCISvcCtx* service, OCIError* error, ub4 flags);
// The environment and service context of a global transaction's manager;
// null while none is open.
OCIEnv* xaoEnv(OraText* database);
OCISvcCtx* xaoSvcCtx(OraText* database);

// ---- Statements ----
sword OCIStmtPrepare(OCIStmt* statement, OCIError* error, const OraText* text, ub4 length, ub4 language,
                     ub4 mode);
// Binds the value at position (1-based, in order of the placeholders ":name"
// in the text).
sword OCIBindByPos(OCIStmt* statement, OCIBind** bind, OCIError* error, ub4 position, dvoid* value, sb4 size,
                   ub2 type, dvoid* indicator, ub2* length, ub2* returnCode, ub4 maxArray, ub4* currentArray,
                   ub4 mode);
sword OCIStmtExecute(OCISvcCtx* service, OCIStmt* statement, OCIError* error, ub4 iterations, ub4 rowOffset,
                     const dvoid* snapIn, dvoid* snapOut, ub4 mode);
sword OCIDefineByPos(OCIStmt* statement, OCIDefine** define, OCIError* error, ub4 position, dvoid* value,
                     sb4 size, ub2 type, dvoid* indicator, ub2* length, ub2* returnCode, ub4 mode);
// Fetches the next row into the defines (rows 1, orientation OCI_FETCH_NEXT).
sword OCIStmtFetch(OCIStmt* statement, OCIError* error, ub4 rows, ub2 orientation, ub4 mode);

// ---- RAW values ----
sword OCIRawAssignBytes(OCIEnv* env, OCIError* error, const ub1* bytes, ub4 length, OCIRaw** raw);
// Resizes (allocating when *raw is null); size 0 frees it and sets *raw null.
sword OCIRawResize(OCIEnv* env, OCIError* error, ub4 size, OCIRaw** raw);
ub4 OCIRawSize(OCIEnv* env, const OCIRaw* raw);
ub1* OCIRawPtr(OCIEnv* env, const OCIRaw* raw);
// Sets the length of the bytes in use (at most the size given to OCIRawResize).
sword OCIRawSetLength(OCIEnv* env, OCIError* error, OCIRaw* raw, ub4 length);

// ---- Dates ----
// Formats with the elements YYYY, MM, DD, HH24, MI, SS; other characters are
// copied. *bufferSize: the buffer's size in, the text's length out.
sword OCIDateToText(OCIError* error, const OCIDate* date, const OraText* format, ub1 formatLength,
                    const OraText* language, ub4 languageLength, ub4* bufferSize, OraText* buffer);

// ---- Types and objects ----
// Pins the type descriptor of schema.name ("SYS"."RAW" is the built-in RAW).
sword OCITypeByName(OCIEnv* env, OCIError* error, const OCISvcCtx* service, const OraText* schema,
                    ub4 schemaLength, const OraText* name, ub4 nameLength, const OraText* version,
                    ub4 versionLength, ub2 duration, int option, OCIType** type);
sword OCIObjectUnpin(OCIEnv* env, OCIError* error, dvoid* object);
// Frees a RAW, an object instance or a message id.
sword OCIObjectFree(OCIEnv* env, OCIError* error, dvoid* instance, ub2 flags);
// A new instance of an object type, every attribute null; *indicator (may be
// null) receives its indicator structure: the atomic indicator then one per
// attribute, each an sb2.
sword OCIObjectNew(OCIEnv* env, OCIError* error, const OCISvcCtx* service, const OCIType* type,
                   dvoid** instance, dvoid** indicator);
// The indicator structure of an instance.
sword OCIObjectGetInd(OCIEnv* env, OCIError* error, dvoid* instance, dvoid** indicator);
// The type code (OCI_TYPECODE_RAW or OCI_TYPECODE_OBJECT), schema and name of a type.
ub2 OCITypeTypeCode(OCIEnv* env, OCIError* error, const OCIType* type);
const OraText* OCITypeSchema(OCIEnv* env, OCIError* error, const OCIType* type, ub4* length);
const OraText* OCITypeName(OCIEnv* env, OCIError* error, const OCIType* type, ub4* length);
// The attributes of an object type: their count, and each by position (1-based).
ub4 OCITypeAttrs(OCIEnv* env, OCIError* error, const OCIType* type);
sword OCITypeAttrByPos(OCIEnv* env, OCIError* error, const OCIType* type, ub4 position, OCITypeElem** element);
const OraText* OCITypeElemName(OCIEnv* env, OCIError* error, const OCITypeElem* element, ub4* length);
ub2 OCITypeElemTypeCode(OCIEnv* env, OCIError* error, const OCITypeElem* element);
// An attribute value of an instance as text (numbers in decimal, dates as
// "YYYY-MM-DD HH24:MI:SS"): *value points into the instance; *isNull set for
// a null attribute.
sword OCIObjectGetAttrText(OCIEnv* env, OCIError* error, const dvoid* instance, ub4 position,
                           const OraText** value, ub4* length, boolean* isNull);
// Sets an attribute from text (null value: a null attribute); a NUMBER must
// be a decimal number and a DATE "YYYY-MM-DD HH24:MI:SS" (else ORA-01722 or
// ORA-01861).
sword OCIObjectSetAttrText(OCIEnv* env, OCIError* error, dvoid* instance, ub4 position, const OraText* value,
                           ub4 length);

// ---- Queuing ----
// Enqueues the payload (*payload an OCIRaw* on a RAW queue, an instance of
// the queue's type otherwise; *indicator points to the RAW's sb2 indicator or
// to the instance's indicator structure) and writes the new message's id
// into *messageId (allocated when null).
sword OCIAQEnq(OCISvcCtx* service, OCIError* error, OraText* queue, OCIAQEnqOptions* options,
               OCIAQMsgProperties* properties, OCIType* payloadType, dvoid** payload, dvoid** indicator,
               OCIRaw** messageId, ub4 flags);
// Dequeues one message into *payload (allocated when null, else filled anew),
// its indicator, its id (*messageId) and the message properties.
sword OCIAQDeq(OCISvcCtx* service, OCIError* error, OraText* queue, OCIAQDeqOptions* options,
               OCIAQMsgProperties* properties, OCIType* payloadType, dvoid** payload, dvoid** indicator,
               OCIRaw** messageId, ub4 flags);
sword OCISubscriptionRegister(OCISvcCtx* service, OCISubscription** subscriptions, ub2 count, OCIError* error,
                              ub4 mode);
// After it returns, the subscription's callback is never called again.
sword OCISubscriptionUnRegister(OCISvcCtx* service, OCISubscription* subscription, OCIError* error, ub4 mode);

}  // extern "C"

#endif

// The Oracle adapter support library as the queue adapter calls it: Oracle
// error reporting, the connection check, the per-adapter context, payload
// type definitions and the text form of object payloads (described in
// platform/adpora/README.md).
#ifndef VESP_ADPORA_H
#define VESP_ADPORA_H

#include "platform/oci.h"

class CEzrTrace;
class CEzrStream;

// Kinds of a type definition.
constexpr int ADP_KIND_RAW = 1;
constexpr int ADP_KIND_VARCHAR2 = 2;
constexpr int ADP_KIND_NUMBER = 3;
constexpr int ADP_KIND_DATE = 4;
constexpr int ADP_KIND_CLOB = 5;
constexpr int ADP_KIND_OBJECT = 6;

// The definition of a payload type. A RAW definition is a single scalar of
// kind ADP_KIND_RAW without attributes; an object type's definition has kind
// ADP_KIND_OBJECT, its owner-qualified name and one scalar definition per
// attribute, in order.
struct Column_Def {
  char szName[64];
  int nKind;
  int nAttrs;
  Column_Def* pAttrs;
};

// The context of one started adapter.
struct VESPADP;

// Offsets of the handles in the database context block (2520 bytes).
constexpr size_t ADP_DBCTX_SIZE = 2520;
constexpr size_t ADP_DBCTX_ENV = 832;
constexpr size_t ADP_DBCTX_ERR = 840;
constexpr size_t ADP_DBCTX_USR = 848;
constexpr size_t ADP_DBCTX_SRV = 856;
constexpr size_t ADP_DBCTX_SVC = 864;

// Writes the Oracle error of a status, with the label, to the trace (may be
// null) and gives: 0 for OCI_SUCCESS and OCI_SUCCESS_WITH_INFO (the latter
// traced as a warning), the ORA number for OCI_ERROR, 1403 for OCI_NO_DATA,
// -1 for OCI_INVALID_HANDLE or an OCI_ERROR without a number, and the status
// itself for any other.
int adpOraLogError(CEzrTrace* trace, OCIEnv* env, OCIError* error, OCISvcCtx* service, const char* label,
                   sword status);
// 0 while the session answers a query; else its ORA number (-1 for bad handles).
int adpOraCheckConnection(OCIEnv* env, OCIError* error, OCISvcCtx* service);
// A new context in *context; 0, or -1 for a null out-pointer.
int adpCreateContext(VESPADP** context, CEzrTrace* trace, int flags);
// Frees the context; 0, or -1 for a null one.
int adpDestroyContext(VESPADP* context, CEzrTrace* trace);
// The definition of the payload type typeName (OWNER.NAME; null for RAW) of
// the database whose handles stand in the context block; dbKind must be
// "ORACLE". Null on failure, *error then non-zero (the ORA number, or -1).
Column_Def* BuildTypeDef(const char* typeName, const char* dbKind, void* dbContext, int* error, int flags);
// Frees a definition made by BuildTypeDef.
void FreeTypeDef(Column_Def* definition);
// Writes an object payload as text to the stream (nothing for a null
// object). 0, or non-zero after tracing the error.
int AdpProcessObject(VESPADP* context, CEzrTrace* trace, CEzrStream& out, Column_Def*& definition, OCIEnv* env,
                     OCIError* error, OCISvcCtx* service, void* object, void* indicator, sb2 rawIndicator,
                     OCIType* type);
// Builds an object payload from the text between the stream's position and
// its end (a new instance in *object when it is null, else the one given is
// filled anew); *indicator receives its indicator structure, *rawIndicator 0
// (-1 when the text is empty: the object is null). 1 when large-object
// values must follow (AdpWriteLobs), 0 when not, below 0 after tracing an
// error (bad text or an Oracle failure; nothing is to be enqueued then).
int AdpProcessStream(VESPADP* context, CEzrTrace* trace, CEzrStream& in, Column_Def*& definition, OCIEnv* env,
                     OCIError* error, OCISvcCtx* service, void** object, void** indicator, sb2* rawIndicator,
                     OCIType* type);
// Completes the large-object values of the message the statement selects.
// 0, or -1 for a null context or a statement that is not a SELECT.
int AdpWriteLobs(VESPADP* context, CEzrTrace* trace, const char* statement);

#endif

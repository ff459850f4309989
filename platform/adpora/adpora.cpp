// The Oracle adapter support library: error reporting, the connection
// check, the adapter context and payload type definitions.
#include "platform/adpora.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/ezradpt.h"
#include "adpora_internal.h"

// Turns OCI statuses into trace lines and return codes, probes a connection, and builds and frees
// adapter contexts and payload type definitions. The status codes are 0 for success, with or
// without a warning, and otherwise an Oracle error number or another nonzero value.
// adpOraCheckConnection passes its result through the same translation without a trace. What
// adpCreateContext and BuildTypeDef hand out belongs to the caller until adpDestroyContext and
// FreeTypeDef.
int adpOraLogError(CEzrTrace* trace, OCIEnv*, OCIError* error, OCISvcCtx*, const char* label, sword status) {
  const char* what = label ? label : "";
  if (status == OCI_SUCCESS) return 0;
  char text[512] = "";
  sb4 code = 0;
  // The text is fetched once for all cases. Without an error handle, or when the fetch fails, the
  // messages fall back to the status name.
  bool haveText = error && OCIErrorGet(error, 1, nullptr, &code, reinterpret_cast<OraText*>(text), sizeof text,
                                       OCI_HTYPE_ERROR) == OCI_SUCCESS;
  switch (status) {
    case OCI_SUCCESS_WITH_INFO:
      if (trace) trace->Printf("WARN: %s: %s", what, haveText ? text : "OCI_SUCCESS_WITH_INFO");
      return 0;
    case OCI_NO_DATA:
      if (trace) trace->Printf("*ERR: %s: OCI_NO_DATA", what);
      // Oracle's own number for "no data found", so callers see an error number here as well.
      return 1403;
    case OCI_INVALID_HANDLE:
      if (trace) trace->Printf("*ERR: %s: OCI_INVALID_HANDLE", what);
      return -1;
    case OCI_ERROR:
      if (trace) trace->Printf("*ERR: %s: %s", what, haveText ? text : "OCI_ERROR");
      // The error number comes back as a positive value, for instance 942 for ORA-00942; -1 means
      // that no number was available.
      return haveText && code != 0 ? code : -1;
    default:
      if (trace) trace->Printf("*ERR: %s: status %d", what, status);
      return status;
  }
}

int adpOraCheckConnection(OCIEnv* env, OCIError* error, OCISvcCtx* service) {
  if (!env || !error || !service) return -1;
  OCIStmt* statement = nullptr;
  if (OCIHandleAlloc(env, reinterpret_cast<void**>(&statement), OCI_HTYPE_STMT, 0, nullptr) != OCI_SUCCESS) return -1;
  // The false condition keeps the result trivial, but running the query still takes a working
  // session on the server.
  static const char kProbe[] = "SELECT count(*) FROM user_queues WHERE 1 = 0";
  sword st = OCIStmtPrepare(statement, error, reinterpret_cast<const OraText*>(kProbe), sizeof kProbe - 1,
                            OCI_NTV_SYNTAX, OCI_DEFAULT);
  if (st == OCI_SUCCESS || st == OCI_SUCCESS_WITH_INFO)
    st = OCIStmtExecute(service, statement, error, 0, 0, nullptr, nullptr, OCI_DEFAULT);
  int rc = adpOraLogError(nullptr, env, error, service, "", st);
  OCIHandleFree(statement, OCI_HTYPE_STMT);
  return rc;
}

// The context only borrows the trace, which must therefore outlive it. Returns -1 for a null
// argument and -10 when memory runs out.
int adpCreateContext(VESPADP** context, CEzrTrace* trace, int) {
  if (!context) return -1;
  auto* c = new (std::nothrow) VESPADP;
  if (!c) return -10;
  c->trace = trace;
  *context = c;
  return 0;
}

int adpDestroyContext(VESPADP* context, CEzrTrace*) {
  if (!context) return -1;
  delete context;
  return 0;
}

namespace {

// Longer names are cut to fit; the cleared last byte keeps the name terminated.
void setName(Column_Def* d, const std::string& name) {
  std::memset(d->szName, 0, sizeof d->szName);
  std::memcpy(d->szName, name.data(), name.size() < sizeof d->szName - 1 ? name.size() : sizeof d->szName - 1);
}

// 0 marks a type code the adapter does not handle, such as a nested object, and makes BuildTypeDef
// refuse the whole type.
int kindOf(ub2 typecode) {
  switch (typecode) {
    case OCI_TYPECODE_VARCHAR2: return ADP_KIND_VARCHAR2;
    case OCI_TYPECODE_NUMBER: return ADP_KIND_NUMBER;
    case OCI_TYPECODE_DATE: return ADP_KIND_DATE;
    case OCI_TYPECODE_RAW: return ADP_KIND_RAW;
    case OCI_TYPECODE_CLOB: return ADP_KIND_CLOB;
    default: return 0;
  }
}

// Never returns 0, so a failure cannot be mistaken for success.
int oraOf(OCIError* error) {
  sb4 code = 0;
  if (error && OCIErrorGet(error, 1, nullptr, &code, nullptr, 0, OCI_HTYPE_ERROR) == OCI_SUCCESS && code) return code;
  return -1;
}

}  // namespace

// Returns null with a nonzero error on failure. A null typeName means a RAW payload and needs no
// database call, though dbContext must still be given.
Column_Def* BuildTypeDef(const char* typeName, const char* dbKind, void* dbContext, int* error, int) {
  int dummy = 0;
  int& err = error ? *error : dummy;
  err = 0;
  if (!dbKind || std::strcmp(dbKind, "ORACLE") != 0 || !dbContext) {
    err = -1;
    return nullptr;
  }
  if (!typeName) {
    auto* d = new Column_Def{};
    setName(d, "RAW");
    d->nKind = ADP_KIND_RAW;
    return d;
  }
  OCIEnv* env = nullptr;
  OCIError* errh = nullptr;
  OCISvcCtx* svc = nullptr;
  const auto* block = static_cast<const unsigned char*>(dbContext);
  // The three handles lie at fixed byte offsets in the caller's block; memcpy reads them without
  // relying on alignment.
  std::memcpy(&env, block + ADP_DBCTX_ENV, sizeof env);
  std::memcpy(&errh, block + ADP_DBCTX_ERR, sizeof errh);
  std::memcpy(&svc, block + ADP_DBCTX_SVC, sizeof svc);
  std::string full = typeName, schema, name = full;
  // Splits at the first dot: "APP.ORDER_T" gives schema "APP" and name "ORDER_T". Without a dot
  // the schema length is 0.
  size_t dot = full.find('.');
  if (dot != std::string::npos) {
    schema = full.substr(0, dot);
    name = full.substr(dot + 1);
  }
  OCIType* type = nullptr;
  sword st = OCITypeByName(env, errh, svc, reinterpret_cast<const OraText*>(schema.c_str()),
                           static_cast<ub4>(schema.size()), reinterpret_cast<const OraText*>(name.c_str()),
                           static_cast<ub4>(name.size()), nullptr, 0, OCI_DURATION_SESSION, OCI_TYPEGET_ALL, &type);
  if (st != OCI_SUCCESS && st != OCI_SUCCESS_WITH_INFO) {
    err = st == OCI_ERROR ? oraOf(errh) : -1;
    return nullptr;
  }
  Column_Def* d = nullptr;
  if (OCITypeTypeCode(env, errh, type) == OCI_TYPECODE_RAW) {
    d = new Column_Def{};
    setName(d, "RAW");
    d->nKind = ADP_KIND_RAW;
  } else {
    ub4 n = OCITypeAttrs(env, errh, type);
    d = new Column_Def{};
    setName(d, full);
    d->nKind = ADP_KIND_OBJECT;
    d->nAttrs = static_cast<int>(n);
    d->pAttrs = n ? new Column_Def[n]{} : nullptr;
    for (ub4 i = 0; i < n; ++i) {
      OCITypeElem* e = nullptr;
      ub4 len = 0;
      // Attributes are stored in type order, which the conversion to and from text depends on.
      OCITypeAttrByPos(env, errh, type, i + 1, &e);
      const OraText* an = OCITypeElemName(env, errh, e, &len);
      setName(&d->pAttrs[i], std::string(reinterpret_cast<const char*>(an), len));
      d->pAttrs[i].nKind = kindOf(OCITypeElemTypeCode(env, errh, e));
      if (d->pAttrs[i].nKind == 0) {
        // Freeing a half-filled definition works because the array was zero-initialised.
        FreeTypeDef(d);
        OCIObjectUnpin(env, errh, type);
        err = -1;
        return nullptr;
      }
    }
  }
  // The definition holds copies of names and kinds, so the type need not stay pinned.
  OCIObjectUnpin(env, errh, type);
  return d;
}

// One level is enough, since attributes never get attributes of their own.
void FreeTypeDef(Column_Def* definition) {
  if (!definition) return;
  delete[] definition->pAttrs;
  delete definition;
}

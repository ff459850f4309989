// RAW values, dates, type descriptors and object instances.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "oci_internal.h"

namespace oci {

// Raw values, type descriptions and object instances share one life cycle: creation registers the
// object as live under its kind and adds it to its environment's values, and freeValue undoes both
// before deleting it. Most entry points test what they are given with isLive before reading it,
// and those that go through check or an Injection can be made to fail before they change anything.
// OCITypeByName loads a type's attributes from the database, OCIObjectNew copies them into an
// instance, and the attribute calls then read and write that instance as text by position, counted
// from 1.
OCIRaw* newRaw(OCIEnv* env) {
  auto* raw = new OCIRaw;
  raw->env = env;
  registerObject(raw, KIND_RAW);
  if (env) env->addValue(raw);
  return raw;
}

// Sets the buffer size and the used length together, so a shorter length left by OCIRawSetLength
// is forgotten. A null source is acceptable only with size 0, which OCIRawAssignBytes checks
// before it calls here.
void assignRaw(OCIRaw* raw, const ub1* bytes, size_t size) {
  raw->bytes.assign(bytes, bytes + size);
  raw->length = static_cast<ub4>(size);
}

// The kind under which the value is registered selects the cast, because delete needs the real
// type to run the right destructor. A pointer registered under none of the three kinds is not
// deleted.
void freeValue(OCIEnv* env, void* value) {
  if (env) env->dropValue(value);
  if (isLive(value, KIND_RAW)) {
    forgetObject(value);
    delete static_cast<OCIRaw*>(value);
  } else if (isLive(value, KIND_INSTANCE)) {
    forgetObject(value);
    delete static_cast<OciInstance*>(value);
  } else if (isLive(value, KIND_TYPE)) {
    forgetObject(value);
    delete static_cast<OCIType*>(value);
  }
}

// The result is in the process's local time zone. The C fields count years from 1900 and months
// from 0, hence the additions: with the zone at UTC, 0 seconds gives tm_year 70 and tm_mon 0,
// which become 1970 and month 1.
OCIDate toDate(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  OCIDate d{};
  d.OCIDateYYYY = static_cast<sb2>(tm.tm_year + 1900);
  d.OCIDateMM = static_cast<ub1>(tm.tm_mon + 1);
  d.OCIDateDD = static_cast<ub1>(tm.tm_mday);
  d.OCIDateTime.OCITimeHH = static_cast<ub1>(tm.tm_hour);
  d.OCIDateTime.OCITimeMI = static_cast<ub1>(tm.tm_min);
  d.OCIDateTime.OCITimeSS = static_cast<ub1>(tm.tm_sec);
  return d;
}

}  // namespace oci

namespace {

bool liveEnvAndError(OCIEnv* env, OCIError* error) {
  return oci::isLive(env, OCI_HTYPE_ENV) && oci::isLive(error, OCI_HTYPE_ERROR);
}

// The Injection ends with this call, so it serves functions that need just the early failure test.
// OCITypeByName keeps its own Injection instead, because it also passes its final status through
// inj.done.
sword check(const char* function, OCIError* error) {
  oci::Injection inj(function, "");
  return inj.fails(error) ? inj.status() : OCI_SUCCESS;
}

bool validNumber(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  // strtod must stop at the terminator, so "12x" fails while "1e3" passes. It skips leading white
  // space by itself, so the separate search is what rejects " 12".
  return end && *end == 0 && s.find_first_of(" \t\r\n") == std::string::npos;
}

bool validDate(const std::string& s) {
  int y, mo, d, h, mi, se;
  char tail;
  // Accepts the form "2024-01-31 08:05:09", which has 19 characters; the size test turns away
  // unpadded forms such as "2024-1-31 8:5:9". The last %c has to find nothing: a count of 7 would
  // mean text after the seconds.
  if (s.size() != 19 || std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6)
    return false;
  return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24 && mi >= 0 && mi < 60 && se >= 0 && se < 60;
}

}  // namespace

extern "C" {

sword OCIRawAssignBytes(OCIEnv* env, OCIError* error, const ub1* bytes, ub4 length, OCIRaw** raw) {
  sword st = check("OCIRawAssignBytes", error);
  if (st != OCI_SUCCESS) return st;
  if (!liveEnvAndError(env, error) || !raw) return OCI_INVALID_HANDLE;
  if (!bytes && length) return error->fail(21560);
  // The caller must set *raw to null or to a live raw value before the call. Null gets a new value
  // owned by env; a live one is refilled in place and keeps its handle.
  if (*raw && !oci::isLive(*raw, oci::KIND_RAW)) return error->fail(21560);
  if (!*raw) *raw = oci::newRaw(env);
  oci::assignRaw(*raw, bytes, length);
  return OCI_SUCCESS;
}

// Growing keeps the old bytes and fills the rest with zeros: 3 bytes resized to 5 keep their 3 and
// gain two zero bytes. Size 0 frees the value and nulls the caller's handle, and does nothing more
// if it was already null.
sword OCIRawResize(OCIEnv* env, OCIError* error, ub4 size, OCIRaw** raw) {
  sword st = check("OCIRawResize", error);
  if (st != OCI_SUCCESS) return st;
  if (!liveEnvAndError(env, error) || !raw) return OCI_INVALID_HANDLE;
  if (*raw && !oci::isLive(*raw, oci::KIND_RAW)) return error->fail(21560);
  if (size == 0) {
    // The value is freed through the environment it was created with, since that one lists it,
    // whichever env the caller passed.
    if (*raw) oci::freeValue((*raw)->env, *raw);
    *raw = nullptr;
    return OCI_SUCCESS;
  }
  if (!*raw) *raw = oci::newRaw(env);
  (*raw)->bytes.resize(size);
  (*raw)->length = size;
  return OCI_SUCCESS;
}

ub4 OCIRawSize(OCIEnv*, const OCIRaw* raw) { return oci::isLive(raw, oci::KIND_RAW) ? raw->length : 0; }

// The pointer leads into the value's own buffer, so an assignment or resize that reallocates it,
// or freeing the value, makes it invalid.
ub1* OCIRawPtr(OCIEnv*, const OCIRaw* raw) {
  if (!oci::isLive(raw, oci::KIND_RAW)) return nullptr;
  auto* r = const_cast<OCIRaw*>(raw);
  return r->bytes.empty() ? nullptr : r->bytes.data();
}

// Changes the used length and leaves the buffer alone. After a resize to 100 and 40 bytes written
// through OCIRawPtr, a length of 40 makes OCIRawSize report 40, and the length can still be raised
// to 100 again.
sword OCIRawSetLength(OCIEnv* env, OCIError* error, OCIRaw* raw, ub4 length) {
  if (!liveEnvAndError(env, error) || !oci::isLive(raw, oci::KIND_RAW)) return OCI_INVALID_HANDLE;
  if (length > raw->bytes.size()) return error->fail(21560);
  raw->length = length;
  return OCI_SUCCESS;
}

sword OCIDateToText(OCIError* error, const OCIDate* date, const OraText* format, ub1 formatLength,
                    const OraText*, ub4, ub4* bufferSize, OraText* buffer) {
  sword st = check("OCIDateToText", error);
  if (st != OCI_SUCCESS) return st;
  if (!oci::isLive(error, OCI_HTYPE_ERROR)) return OCI_INVALID_HANDLE;
  if (!date || !bufferSize || !buffer) return error->fail(21560);
  std::string fmt = format ? std::string(reinterpret_cast<const char*>(format), formatLength) : "DD-MON-YY";
  std::string out;
  char num[16];
  // The index moves inside the body, by a whole element or by one literal character. "DD.MM.YYYY"
  // for 5 March 2024 thus becomes "05.03.2024", the dots being copied as they stand.
  for (size_t i = 0; i < fmt.size();) {
    // Moves i only on a match, so the tests below can be tried in turn at the same position. The
    // comparison is case-sensitive, and near the end of the format compare sees a shorter piece,
    // which cannot match.
    auto take = [&](const char* element) {
      size_t n = std::strlen(element);
      if (fmt.compare(i, n, element) != 0) return false;
      i += n;
      return true;
    };
    if (take("YYYY")) {
      std::snprintf(num, sizeof num, "%04d", date->OCIDateYYYY);
    } else if (take("HH24")) {
      std::snprintf(num, sizeof num, "%02u", date->OCIDateTime.OCITimeHH);
    } else if (take("MM")) {
      std::snprintf(num, sizeof num, "%02u", date->OCIDateMM);
    } else if (take("DD")) {
      std::snprintf(num, sizeof num, "%02u", date->OCIDateDD);
    } else if (take("MI")) {
      std::snprintf(num, sizeof num, "%02u", date->OCIDateTime.OCITimeMI);
    } else if (take("SS")) {
      std::snprintf(num, sizeof num, "%02u", date->OCIDateTime.OCITimeSS);
    } else {
      num[0] = fmt[i++];
      num[1] = 0;
    }
    out += num;
  }
  // The terminator needs room too: a text of 10 characters needs a buffer of 11. On success
  // *bufferSize becomes 10, without the terminator, so a caller that reuses the variable must set
  // it to the capacity again.
  if (out.size() + 1 > *bufferSize) return error->fail(1861, "buffer too small");
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  *bufferSize = static_cast<ub4>(out.size());
  return OCI_SUCCESS;
}

sword OCITypeByName(OCIEnv* env, OCIError* error, const OCISvcCtx* service, const OraText* schema, ub4 schemaLength,
                    const OraText* name, ub4 nameLength, const OraText*, ub4, ub2, int, OCIType** type) {
  std::string s = schema ? std::string(reinterpret_cast<const char*>(schema), schemaLength) : "";
  std::string n = name ? std::string(reinterpret_cast<const char*>(name), nameLength) : "";
  oci::Injection inj("OCITypeByName", s + "." + n);
  if (inj.fails(error)) return inj.status();
  if (!liveEnvAndError(env, error) || !type || !oci::isLive(service, OCI_HTYPE_SVCCTX)) return OCI_INVALID_HANDLE;
  error->clear();
  OCIServer* server = service->server;
  if (!oci::isLive(server, OCI_HTYPE_SERVER) || !server->db) return error->fail(3114);
  if (server->user.empty()) return error->fail(1012);
  // An empty schema means the logged-in user's own. Both names are upper-cased before they are
  // compared or looked up, so callers may use either case.
  s = oci::upper(s.empty() ? server->user : s);
  n = oci::upper(n);
  auto* t = new OCIType;
  t->env = env;
  t->schema = s;
  t->name = n;
  // SYS.RAW is answered without the database and has no attributes.
  if (s == "SYS" && n == "RAW") {
    t->typecode = OCI_TYPECODE_RAW;
  } else {
    std::lock_guard<std::recursive_mutex> lock(server->mu);
    oci::Query exists(server->db, "SELECT 1 FROM aq_types WHERE owner = ?1 AND name = ?2");
    exists.bind(1, s).bind(2, n);
    // Existence is asked separately because a type without attributes would otherwise look the
    // same as an unknown one. Here t is not registered yet, so a plain delete is enough.
    if (exists.step() != SQLITE_ROW) {
      delete t;
      return error->fail(4043, s + "." + n);
    }
    // The order by pos is what lets OCITypeAttrByPos and the instances use position - 1 as the
    // index.
    oci::Query q(server->db, "SELECT name, kind FROM aq_type_attrs WHERE owner = ?1 AND type = ?2 ORDER BY pos");
    q.bind(1, s).bind(2, n);
    while (q.step() == SQLITE_ROW) t->attrs.push_back({q.text(0), static_cast<ub2>(q.integer(1))});
  }
  // The caller holds this one pin and gives it back with OCIObjectUnpin.
  t->pins = 1;
  oci::registerObject(t, oci::KIND_TYPE);
  env->addValue(t);
  *type = t;
  return inj.done(error);
}

sword OCIObjectUnpin(OCIEnv* env, OCIError* error, dvoid* object) {
  sword st = check("OCIObjectUnpin", error);
  if (st != OCI_SUCCESS) return st;
  if (!liveEnvAndError(env, error)) return OCI_INVALID_HANDLE;
  if (oci::isLive(object, oci::KIND_TYPE)) {
    auto* t = static_cast<OCIType*>(object);
    // A type from OCITypeByName starts with one pin, so its first unpin frees it, along with the
    // name and element pointers handed out from it.
    if (--t->pins <= 0) oci::freeValue(t->env, t);
    return OCI_SUCCESS;
  }
  // Instances carry no pin count; they stay until OCIObjectFree.
  if (oci::isLive(object, oci::KIND_INSTANCE)) return OCI_SUCCESS;
  return error->fail(21560);
}

sword OCIObjectFree(OCIEnv* env, OCIError* error, dvoid* instance, ub2) {
  sword st = check("OCIObjectFree", error);
  if (st != OCI_SUCCESS) return st;
  if (!liveEnvAndError(env, error)) return OCI_INVALID_HANDLE;
  if (oci::isLive(instance, oci::KIND_RAW)) {
    oci::freeValue(static_cast<OCIRaw*>(instance)->env, instance);
  } else if (oci::isLive(instance, oci::KIND_INSTANCE)) {
    oci::freeValue(static_cast<OciInstance*>(instance)->env, instance);
  } else {
    // Types end here as well: they are released by unpinning, not by this call.
    return error->fail(21560);
  }
  return OCI_SUCCESS;
}

sword OCIObjectNew(OCIEnv* env, OCIError* error, const OCISvcCtx*, const OCIType* type, dvoid** instance,
                   dvoid** indicator) {
  sword st = check("OCIObjectNew", error);
  if (st != OCI_SUCCESS) return st;
  if (!liveEnvAndError(env, error) || !instance) return OCI_INVALID_HANDLE;
  if (!oci::isLive(type, oci::KIND_TYPE) || type->typecode != OCI_TYPECODE_OBJECT) return error->fail(21560);
  auto* o = new OciInstance;
  o->env = env;
  o->schema = type->schema;
  o->name = type->name;
  // The attributes are copied, so the instance stays usable after its type has been unpinned and
  // freed.
  o->attrs = type->attrs;
  o->values.resize(type->attrs.size());
  // Slot 0 stands for the object itself and slot p for attribute p. A type with 3 attributes gives
  // 4 slots: the first not null, the other three null until they are set.
  o->ind.assign(type->attrs.size() + 1, OCI_IND_NULL);
  o->ind[0] = OCI_IND_NOTNULL;
  oci::registerObject(o, oci::KIND_INSTANCE);
  env->addValue(o);
  *instance = o;
  if (indicator) *indicator = o->ind.data();
  return OCI_SUCCESS;
}

// Hands out the instance's own array, not a copy: what the caller writes there is what
// OCIObjectGetAttrText later reads as null or not null.
sword OCIObjectGetInd(OCIEnv* env, OCIError* error, dvoid* instance, dvoid** indicator) {
  if (!liveEnvAndError(env, error) || !indicator) return OCI_INVALID_HANDLE;
  if (!oci::isLive(instance, oci::KIND_INSTANCE)) return error->fail(21560);
  *indicator = static_cast<OciInstance*>(instance)->ind.data();
  return OCI_SUCCESS;
}

ub2 OCITypeTypeCode(OCIEnv*, OCIError*, const OCIType* type) {
  return oci::isLive(type, oci::KIND_TYPE) ? type->typecode : 0;
}

// The text belongs to the type and lasts until the type is freed.
const OraText* OCITypeSchema(OCIEnv*, OCIError*, const OCIType* type, ub4* length) {
  if (!oci::isLive(type, oci::KIND_TYPE)) return nullptr;
  if (length) *length = static_cast<ub4>(type->schema.size());
  return reinterpret_cast<const OraText*>(type->schema.c_str());
}

const OraText* OCITypeName(OCIEnv*, OCIError*, const OCIType* type, ub4* length) {
  if (!oci::isLive(type, oci::KIND_TYPE)) return nullptr;
  if (length) *length = static_cast<ub4>(type->name.size());
  return reinterpret_cast<const OraText*>(type->name.c_str());
}

ub4 OCITypeAttrs(OCIEnv*, OCIError*, const OCIType* type) {
  return oci::isLive(type, oci::KIND_TYPE) ? static_cast<ub4>(type->attrs.size()) : 0;
}

sword OCITypeAttrByPos(OCIEnv* env, OCIError* error, const OCIType* type, ub4 position, OCITypeElem** element) {
  if (!liveEnvAndError(env, error) || !element) return OCI_INVALID_HANDLE;
  if (!oci::isLive(type, oci::KIND_TYPE) || position < 1 || position > type->attrs.size())
    return error->fail(21560);
  *element = const_cast<OCITypeElem*>(&type->attrs[position - 1]);
  return OCI_SUCCESS;
}

const OraText* OCITypeElemName(OCIEnv*, OCIError*, const OCITypeElem* element, ub4* length) {
  if (!element) return nullptr;
  if (length) *length = static_cast<ub4>(element->name.size());
  return reinterpret_cast<const OraText*>(element->name.c_str());
}

ub2 OCITypeElemTypeCode(OCIEnv*, OCIError*, const OCITypeElem* element) { return element ? element->typecode : 0; }

sword OCIObjectGetAttrText(OCIEnv* env, OCIError* error, const dvoid* instance, ub4 position, const OraText** value,
                           ub4* length, boolean* isNull) {
  if (!liveEnvAndError(env, error)) return OCI_INVALID_HANDLE;
  if (!oci::isLive(instance, oci::KIND_INSTANCE)) return error->fail(21560);
  const auto* o = static_cast<const OciInstance*>(instance);
  if (position < 1 || position > o->values.size()) return error->fail(21560);
  // Indicators are indexed by position and values by position - 1, because slot 0 of the
  // indicators is the object's.
  bool null = o->ind[position] == OCI_IND_NULL;
  if (isNull) *isNull = null;
  // A null attribute still yields a non-null pointer; callers tell it by isNull or by the length
  // of 0.
  if (value) *value = reinterpret_cast<const OraText*>(o->values[position - 1].c_str());
  if (length) *length = null ? 0 : static_cast<ub4>(o->values[position - 1].size());
  return OCI_SUCCESS;
}

sword OCIObjectSetAttrText(OCIEnv* env, OCIError* error, dvoid* instance, ub4 position, const OraText* value,
                           ub4 length) {
  if (!liveEnvAndError(env, error)) return OCI_INVALID_HANDLE;
  if (!oci::isLive(instance, oci::KIND_INSTANCE)) return error->fail(21560);
  auto* o = static_cast<OciInstance*>(instance);
  if (position < 1 || position > o->values.size()) return error->fail(21560);
  if (!value) {
    o->values[position - 1].clear();
    o->ind[position] = OCI_IND_NULL;
    return OCI_SUCCESS;
  }
  std::string text(reinterpret_cast<const char*>(value), length);
  ub2 code = o->attrs[position - 1].typecode;
  // Both checks come before the store, so a rejected text leaves the old value and indicator in
  // place. Empty text fails for a number or a date, while for other types it is stored as a
  // non-null empty value.
  if (code == OCI_TYPECODE_NUMBER && !validNumber(text)) return error->fail(1722, text);
  if (code == OCI_TYPECODE_DATE && !validDate(text)) return error->fail(1861, text);
  o->values[position - 1] = text;
  o->ind[position] = OCI_IND_NOTNULL;
  return OCI_SUCCESS;
}

}  // extern "C"

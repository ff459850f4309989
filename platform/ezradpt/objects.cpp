// Framework objects over the engine's object model: the registry of live
// framework objects, properties, maps, cards, adapters, connections and
// streams, and the framework's exception.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/ezradpt.h"

namespace {

// Wraps engine handles in C++ objects and keeps a process-wide registry of living CEzrBase
// objects. The CEzrBase constructor enters an object with a null handle, CEzrObject then adds its
// handle and a handle-to-wrapper entry, and the destructors undo both. EzrCheckObjectValid,
// FromHandle and the object properties look objects up there under the registry's lock.
// CEzrProperty and CEzrStream pass each access on to the engine and turn its return codes into
// default values or a CEzrException. Only a wrapper built with own set destroys its engine object.
struct Live {
  int kind;
  EzrObject* handle;  // the wrapped engine object, or null
};

// Never destroyed: plug-in threads may still check objects while the
// process exits.
struct Registry {
  // Guards both maps. One thread cannot take it twice, so code that holds it must not create,
  // destroy or look up a framework object.
  std::mutex lock;
  std::unordered_map<const CEzrBase*, Live> live;
  // A multimap, because several wrappers may share one engine object, such as two CEzrCard objects
  // built on the same card.
  std::unordered_multimap<const void*, CEzrObject*> wrappers;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Takes one wrapper of handle off the registry; the caller holds its lock.
void eraseWrapper(Registry& r, const void* handle, const CEzrObject* wrapper) {
  // The handle alone would match every wrapper of the object, so the wrapper is compared too and
  // just that entry goes. A missing entry is no error, which the CEzrObject constructor relies on
  // when its emplace failed.
  auto range = r.wrappers.equal_range(handle);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == wrapper) {
      r.wrappers.erase(it);
      return;
    }
  }
}

// Texts of the framework's own codes.
const EZR_ERR_MSG kFrameworkTexts[] = {
    {-1, "Invalid_object"},
    {-2, "Unknown_exception"},
    {-7, "Stream_access_failed"},
    {-8, "Null_pointer_argument"},
    {-9, "Invalid_position"},
    {-10, "Memory_allocation_failed"},
    {-14, "File_open_failed"},
    {-21, "Invalid_data"},
    {-24, "Initialization_failed"},
    {-25, "Buffer_too_small"},
    {-32, "No_card_defined"},
    {-1027, "Library_load_failed"},
    {-1028, "Library_function_not_found"},
};

// Searches the caller's table first, so it can override a framework text; a null table or a row
// without text is passed over. Unknown codes get a text by sign: -9 gives "Invalid_position", an
// unlisted 5 gives "Warning" and an unlisted -500 gives "Error".
const char* lookupText(int rc, const EZR_ERR_MSG* table, int count) {
  for (int i = 0; table && i < count; ++i)
    if (table[i].nCode == rc && table[i].pszText) return table[i].pszText;
  for (const EZR_ERR_MSG& row : kFrameworkTexts)
    if (row.nCode == rc) return row.pszText;
  return rc > 0 ? "Warning" : "Error";
}

// The engine object a card's adapter is, and one of the adapter's streams.
EzrObject* adapterOf(CEzrCard& card) {
  EzrObject* adapter = nullptr;
  int rc = ezrCardGetAdapterObject(card.GetHandle(), &adapter);
  if (rc != EZR_OK) throw CEzrException(rc, "CEzrAdapter::CEzrAdapter");
  return adapter;
}

EzrObject* streamOf(EzrObject* adapter, uint32_t id) {
  EzrObject* stream = nullptr;
  int rc = ezrPropertyGetObject(adapter, id, 0, &stream);
  if (rc != EZR_OK) throw CEzrException(rc, "CEzrAdapter::CEzrAdapter");
  return stream;
}

EzrObject* newConnection() {
  EzrObject* connection = nullptr;
  if (ezrObjectCreate(EZR_KIND_CONNECTION, &connection) != EZR_OK)
    throw CEzrException(-10, "CEzrConnection::CEzrConnection");
  return connection;
}

// Returns the handle so that the check fits into a base initialiser: a handle of the wrong kind
// throws before the wrapper enters the registry.
EzrObject* checked(EzrObject* handle, uint32_t kind, const char* function) {
  if (EzrCheckObjectValid(handle, kind) != EZR_OK) throw CEzrException(EZR_E_OBJECT, function);
  return handle;
}

// Any engine failure counts as "no map", so a card without a parent map can still be wrapped.
EzrObject* mapOf(EzrObject* card) {
  EzrObject* map = nullptr;
  if (ezrPropertyGetObject(card, EZR_PROP_PARENT, 0, &map) != EZR_OK) return nullptr;
  return map;
}

// Streams report two codes only: EZR_E_MEMORY becomes -10 and every other failure -7. The property
// setters differ, as they pass other engine codes through.
void throwIf(int rc, const char* function) {
  if (rc != EZR_OK) throw CEzrException(rc == EZR_E_MEMORY ? -10 : -7, function);
}

}  // namespace

// ---- CEzrException ----

CEzrException::CEzrException(int rc, const char* function)
    : m_nRC(rc), m_pszText(lookupText(rc, nullptr, 0)), m_pszFunc(function ? function : "") {}

CEzrException::CEzrException(int rc, const char* function, const EZR_ERR_MSG* table, int count)
    : m_nRC(rc), m_pszText(lookupText(rc, table, count)), m_pszFunc(function ? function : "") {}

// ---- CEzrBase and the registry ----

CEzrBase::CEzrBase(int kind) : m_nKind(kind) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  try {
    // The handle stays null for objects that wrap nothing in the engine, such as a trace or a
    // message collection. CEzrObject fills it in afterwards.
    r.live[this] = Live{kind, nullptr};
  } catch (const std::bad_alloc&) {
    throw CEzrException(-10, "CEzrBase::CEzrBase");
  }
}

CEzrBase::~CEzrBase() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  r.live.erase(this);
}

// The pointer serves only as a lookup key and is not dereferenced, so the address of a destroyed
// object can be tested. An object with a handle must also pass the engine's own check for the same
// kind number, which runs after the registry lock is released.
int EzrCheckObjectValid(CEzrBase* object, int kind) {
  if (!object) return EZR_E_OBJECT;
  EzrObject* handle = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.live.find(object);
    if (it == r.live.end() || it->second.kind != kind) return EZR_E_OBJECT;
    handle = it->second.handle;
  }
  if (handle && EzrCheckObjectValid(handle, static_cast<uint32_t>(kind)) != EZR_OK) return EZR_E_OBJECT;
  return EZR_OK;
}

// ---- CEzrObject ----

CEzrObject::CEzrObject(int kind, EzrObject* handle, bool own) : CEzrBase(kind), m_hObject(handle), m_bOwn(own) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  try {
    r.wrappers.emplace(handle, this);
    r.live[this].handle = handle;
  } catch (const std::bad_alloc&) {
    // The destructor of a half-built object does not run, so the constructor itself removes the
    // wrapper entry and destroys a handle it was given to own. The CEzrBase destructor still runs
    // and removes the live entry; it can take the lock because the guard is released when the
    // exception leaves this body.
    eraseWrapper(r, handle, this);
    if (own) ezrObjectDestroy(handle);
    throw CEzrException(-10, "CEzrObject::CEzrObject");
  }
}

CEzrObject::~CEzrObject() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    // The wrapper leaves the registry before its engine object is destroyed, so FromHandle cannot
    // return it for a dead handle. The inner block ends the lock before the engine is called.
    eraseWrapper(r, m_hObject, this);
  }
  if (m_bOwn) ezrObjectDestroy(m_hObject);
}

// Returns null when the engine object exists but nothing wraps it at present. With several
// wrappers, which one comes back is unspecified.
CEzrObject* CEzrObject::FromHandle(EzrObject* handle) {
  if (!handle) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.wrappers.find(handle);
  return it == r.wrappers.end() ? nullptr : it->second;
}

void CEzrObject::OnNotify(int, int, CEzrBase*) {}

int CEzrObject::IntegerMapper(int, int, int value) { return value; }

int CEzrObject::TextMapper(int, int, CEzrString<char>&, const char*) { return 0; }

int CEzrObject::NewPropertySet(int first, int count, const int* types) {
  if (first < 0 || count <= 0 || !types) return -2;
  // All types are checked before the first one is stored, so a bad entry returns -2 with nothing
  // changed. An engine failure in the second loop returns -10 and leaves the earlier declarations
  // in place.
  for (int i = 0; i < count; ++i) {
    if (types[i] != EZR_PROPTYPE_INTEGER && types[i] != EZR_PROPTYPE_TEXT) return -2;
  }
  // The declared type of each property lives in the engine object beside
  // the value (index 1), so every wrapper of the object sees it.
  for (int i = 0; i < count; ++i) {
    // With first 100 and count 2, the types go to index 1 of properties 100 and 101; index 0 of
    // each keeps the value.
    if (ezrPropertySetInteger(m_hObject, static_cast<uint32_t>(first + i), 1, types[i]) != EZR_OK) return -10;
  }
  return 0;
}

// ---- CEzrProperty ----

namespace {

// Yields 0 when no type was declared. The assignments then store the value in the form it was
// given.
int declaredType(EzrObject* handle, int id) {
  int32_t type = 0;
  if (ezrPropertyGetInteger(handle, static_cast<uint32_t>(id), 1, &type) != EZR_OK) return 0;
  return type;
}

}  // namespace

int CEzrProperty::GetInt() const {
  int32_t value = 0;
  int rc = ezrPropertyGetInteger(m_hObject, static_cast<uint32_t>(m_nId), 0, &value);
  // The property holds another type, so its text is tried: "12ab" reads as 12 and "abc" as 0.
  // Other failures also give 0, which a caller cannot tell from a stored 0.
  if (rc == EZR_E_TYPE) {
    const char* text = nullptr;
    if (ezrPropertyGetText(m_hObject, static_cast<uint32_t>(m_nId), 0, &text) == EZR_OK && text)
      return std::atoi(text);
    return 0;
  }
  return rc == EZR_OK ? value : 0;
}

// Failure and a null text both become "", so the result can be used without a null check. Unlike
// GetInt, it tries no conversion between types.
const char* CEzrProperty::GetText() const {
  const char* text = nullptr;
  if (ezrPropertyGetText(m_hObject, static_cast<uint32_t>(m_nId), 0, &text) != EZR_OK || !text) return "";
  return text;
}

void* CEzrProperty::GetPtr() const {
  void* value = nullptr;
  if (ezrPropertyGetPtr(m_hObject, static_cast<uint32_t>(m_nId), 0, &value) != EZR_OK) return nullptr;
  return value;
}

CEzrBase* CEzrProperty::GetObject() const {
  EzrObject* linked = nullptr;
  int rc = ezrPropertyGetObject(m_hObject, static_cast<uint32_t>(m_nId), 0, &linked);
  // A linked engine object is returned as its registered wrapper, or null if it has none; no
  // wrapper is created here.
  if (rc == EZR_OK) return CEzrObject::FromHandle(linked);
  if (rc != EZR_E_TYPE) return nullptr;
  // A framework object held by pointer (message collection, trace).
  CEzrBase* object = static_cast<CEzrBase*>(GetPtr());
  if (!object) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.lock);
  // The stored pointer is compared with the registered addresses before anyone uses it, so an
  // object destroyed since SetObject gives null.
  return r.live.count(object) ? object : nullptr;
}

CEzrProperty& CEzrProperty::operator=(int value) {
  int rc;
  // The declared type wins over the type of the argument, so a text property assigned 42 stores
  // "42".
  if (declaredType(m_hObject, m_nId) == EZR_PROPTYPE_TEXT) {
    // The longest int, -2147483648, needs 11 characters and the NUL, so 16 are enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    rc = ezrPropertySetText(m_hObject, static_cast<uint32_t>(m_nId), 0, text);
  } else {
    rc = ezrPropertySetInteger(m_hObject, static_cast<uint32_t>(m_nId), 0, value);
  }
  if (rc != EZR_OK) throw CEzrException(rc == EZR_E_MEMORY ? -10 : rc, "CEzrProperty::operator=");
  return *this;
}

CEzrProperty& CEzrProperty::operator=(const char* text) {
  int rc;
  // For a declared integer, null stores 0 and "7 days" stores 7. Otherwise the text pointer goes
  // to the engine as it is, null included.
  if (declaredType(m_hObject, m_nId) == EZR_PROPTYPE_INTEGER)
    rc = ezrPropertySetInteger(m_hObject, static_cast<uint32_t>(m_nId), 0, text ? std::atoi(text) : 0);
  else
    rc = ezrPropertySetText(m_hObject, static_cast<uint32_t>(m_nId), 0, text);
  if (rc != EZR_OK) throw CEzrException(rc == EZR_E_MEMORY ? -10 : rc, "CEzrProperty::operator=");
  return *this;
}

void CEzrProperty::SetPtr(void* value) {
  int rc = ezrPropertySetPtr(m_hObject, static_cast<uint32_t>(m_nId), 0, value);
  if (rc != EZR_OK) throw CEzrException(rc == EZR_E_MEMORY ? -10 : rc, "CEzrProperty::SetPtr");
}

void CEzrProperty::SetObject(CEzrBase* object) {
  CEzrObject* wrapper = nullptr;
  EzrObject* handle = nullptr;
  if (object) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.live.find(object);
    if (it != r.live.end()) handle = it->second.handle;
  }
  // Only the CEzrObject constructor puts a handle into the registry, so a non-null handle proves
  // that this downcast is valid. Objects without a handle, unregistered ones and null are stored
  // as plain pointers, which GetObject reads back through GetPtr.
  if (handle) wrapper = static_cast<CEzrObject*>(object);
  int rc = wrapper ? ezrPropertySetObject(m_hObject, static_cast<uint32_t>(m_nId), 0, wrapper->GetHandle())
                   : ezrPropertySetPtr(m_hObject, static_cast<uint32_t>(m_nId), 0, object);
  if (rc != EZR_OK) throw CEzrException(rc == EZR_E_MEMORY ? -10 : rc, "CEzrProperty::SetObject");
}

// ---- Maps, cards, adapters, connections ----

CEzrMap::CEzrMap(EzrObject* map)
    : CEzrObject(EZR_OBJ_MAP, checked(map, EZR_KIND_MAP, "CEzrMap::CEzrMap"), false) {}

CEzrCard::CEzrCard(EzrObject* card)
    : CEzrObject(EZR_OBJ_CARD, checked(card, EZR_KIND_CARD, "CEzrCard::CEzrCard"), false), m_pMap(nullptr) {
  // The card owns this wrapper and deletes it in its destructor. The engine's map is not destroyed
  // with it, since CEzrMap does not own its handle.
  if (EzrObject* map = mapOf(card)) m_pMap = new CEzrMap(map);
}

CEzrCard::~CEzrCard() { delete m_pMap; }

// The base is built before the members, so GetHandle() already works when the streams are fetched.
// The names cross over: m_InputStream wraps the engine's EZR_PROP_OUTPUT_STREAM and m_OutputStream
// its EZR_PROP_INPUT_STREAM. Only the card's address is kept, so the card must outlive any use of
// m_pCard.
CEzrAdapter::CEzrAdapter(CEzrCard& card)
    : CEzrObject(EZR_OBJ_ADAPTER, adapterOf(card), false),
      m_pCard(&card),
      m_InputStream(streamOf(GetHandle(), EZR_PROP_OUTPUT_STREAM)),
      m_OutputStream(streamOf(GetHandle(), EZR_PROP_INPUT_STREAM)) {}

CEzrAdapter::~CEzrAdapter() {}

int CEzrAdapter::IntegerMapper(int, int, int value) { return value; }

// The engine object is created here, not passed in, so own is true and the destructor destroys it.
CEzrConnection::CEzrConnection() : CEzrObject(EZR_OBJ_CONNECTION, newConnection(), true) {}

// ---- Streams ----

CEzrStream::CEzrStream(EzrObject* stream)
    : CEzrObject(EZR_OBJ_STREAM, checked(stream, EZR_KIND_STREAM, "CEzrStream::CEzrStream"), false) {}

size_t CEzrStream::Read(void* buffer, size_t count) {
  size_t total = 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (total < count) {
    // The engine counts in 32 bits, so larger reads are split: 5368709120 bytes become pieces of
    // 4294967295 and 1073741825.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(count - total, UINT32_MAX));
    uint32_t read = 0;
    throwIf(ezrStreamRead(GetHandle(), out + total, piece, &read), "CEzrStream::Read");
    total += read;
    // A short piece means the stream has no more to give, so the total may be less than count.
    if (read < piece) break;
  }
  return total;
}

void CEzrStream::Write(const void* data, size_t count) {
  // Unlike Read, a write is not split: a larger count is refused before anything is written, where
  // the cast below would silently shorten it.
  if (count > UINT32_MAX) throw CEzrException(-7, "CEzrStream::Write");
  throwIf(ezrStreamWrite(GetHandle(), data, static_cast<uint32_t>(count)), "CEzrStream::Write");
}

void CEzrStream::Seek(long offset, int whence) {
  throwIf(ezrStreamSeek(GetHandle(), offset, whence), "CEzrStream::Seek");
}

size_t CEzrStream::Tell() const {
  uint32_t position = 0;
  throwIf(ezrStreamTell(GetHandle(), &position), "CEzrStream::Tell");
  return position;
}

size_t CEzrStream::GetSize() const {
  uint32_t size = 0;
  throwIf(ezrStreamGetSize(GetHandle(), &size), "CEzrStream::GetSize");
  return size;
}

// A position past the size also counts as the end, and an empty stream is at its end from the
// start.
int CEzrStream::IsEnd() const { return Tell() >= GetSize() ? 1 : 0; }

void CEzrStream::SetSize(size_t size) {
  if (size > UINT32_MAX) throw CEzrException(-7, "CEzrStream::SetSize");
  throwIf(ezrStreamSetSize(GetHandle(), static_cast<uint32_t>(size)), "CEzrStream::SetSize");
}

// The object model: maps, cards, adapters, connections and streams with
// numbered properties. Handles are checked against a registry of live
// objects; structure (owners, card lists) changes under the registry lock,
// properties and stream data under each object's own lock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "enginetest.h"
#include "platform/ezrobj.h"
#include "objects_internal.h"

namespace {

// Keeps engine objects as records of one type, Obj, whose kind decides which fields are in use and
// whose address is the handle. Calls look the handle up in gObjects and work through a shared
// pointer, so an object destroyed meanwhile by another thread stays allocated until they finish. A
// map owns cards, a card its adapter, an adapter two streams; such a tree is built first, then
// registered whole, and later destroyed whole. Where both locks are held, the registry lock is
// taken before the object's own. Many calls first ask injected() whether a test wants them to
// fail.
struct Property {
  enum Type { Integer, Text, Pointer, Object } type = Integer;
  int32_t integer = 0;
  std::string text;
  void* pointer = nullptr;  // Pointer value or Object handle
};

// Children are owned through shared pointers; parent, the card lists and the adapter and stream
// fields are plain pointers within the tree, so no reference cycle keeps it alive.
struct Obj {
  explicit Obj(uint32_t k) : kind(k) {}
  const uint32_t kind;
  // Given at registration from a rising counter; 0 until then.
  uint64_t serial = 0;
  std::mutex mutex;  // properties, events, stream data
  // Ordered by key(): the id in the upper 32 bits, the index in the lower.
  std::map<uint64_t, Property> props;

  // Structure, guarded by the registry lock.
  Obj* parent = nullptr;
  std::vector<std::shared_ptr<Obj>> children;

  // Map.
  std::string path;
  RunStatusProc statusProc = nullptr;
  void* statusContext = nullptr;
  std::vector<Obj*> cards;     // in card-information order
  std::vector<Obj*> inputs;    // numbered from 1
  std::vector<Obj*> outputs;   // numbered from 1
  std::vector<Obj*> attached;  // cards of map functions
  std::vector<EzrMapEventRecord> events;

  // Card.
  std::unique_ptr<CARDINFO> info;
  Obj* adapter = nullptr;

  // Adapter.
  Obj* inputStream = nullptr;
  Obj* outputStream = nullptr;

  // Stream.
  std::vector<unsigned char> data;
  // One position serves both reads and writes, as in a file, and stays within the data.
  uint32_t position = 0;
};

// Never destroyed: threads of the resource manager and of adapters may
// still use objects while the process exits.
std::mutex& gRegistryLock = *new std::mutex;
// Holds a reference to each registered object, so an object lives at least until it is
// unregistered.
std::unordered_map<const void*, std::shared_ptr<Obj>>& gObjects =
    *new std::unordered_map<const void*, std::shared_ptr<Obj>>;
uint64_t gSerial = 0;
// The calling thread's running map (its serial guards against a reused address).
thread_local EzrObject* tRunningMap = nullptr;
thread_local uint64_t tRunningSerial = 0;

// Failures armed by tests (EngineTestFailNext).
struct Fault {
  std::string call;
  uint32_t property;  // UINT32_MAX: any
  int pending;
};
std::mutex& gFaultLock = *new std::mutex;
std::vector<Fault>& gFaults = *new std::vector<Fault>;
// Stays 0 until the first failure is armed, so that ordinary runs skip gFaultLock; once set it
// remains 1.
int gFaultsArmed = 0;

// Uses up one pending count of the first entry that matches. Calls without a property pass
// UINT32_MAX and so match just the entries armed with UINT32_MAX.
bool injected(const char* call, uint32_t property = UINT32_MAX) {
  if (!__atomic_load_n(&gFaultsArmed, __ATOMIC_ACQUIRE)) return false;
  std::lock_guard<std::mutex> lock(gFaultLock);
  for (Fault& f : gFaults) {
    if (f.pending > 0 && f.call == call && (f.property == UINT32_MAX || f.property == property)) {
      --f.pending;
      return true;
    }
  }
  return false;
}

// Id 3 with index 2 gives 0x300000002, so the indexes of one id lie side by side.
uint64_t key(uint32_t id, uint32_t index) { return (static_cast<uint64_t>(id) << 32) | index; }

// The caller holds gRegistryLock. The handle is used as a search key and not read through, so a
// pointer that is not registered gives null. Kind 0 accepts any kind.
std::shared_ptr<Obj> lookupLocked(const void* handle, uint32_t kind) {
  if (!handle) return nullptr;
  auto it = gObjects.find(handle);
  if (it == gObjects.end()) return nullptr;
  if (kind != 0 && it->second->kind != kind) return nullptr;
  return it->second;
}

// The object may leave the registry as soon as the lock is released, but the returned reference
// keeps its memory valid.
std::shared_ptr<Obj> lookup(const void* handle, uint32_t kind = 0) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  return lookupLocked(handle, kind);
}

// Builds an object tree without registering it.
std::shared_ptr<Obj> makeObject(uint32_t kind) {
  try {
    return std::make_shared<Obj>(kind);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Takes no lock, so it is meant for objects that are not registered yet. The link holds no
// reference to its target. Running out of memory throws, here and in setInteger, and the callers
// catch it.
void setLink(Obj& object, uint32_t id, const void* target) {
  Property p;
  p.type = Property::Object;
  p.pointer = const_cast<void*>(target);
  object.props[key(id, 0)] = p;
}

void setInteger(Obj& object, uint32_t id, int32_t value) {
  Property p;
  p.type = Property::Integer;
  p.integer = value;
  object.props[key(id, 0)] = p;
}

// An adapter with its two streams, owned by `card`.
bool addAdapter(const std::shared_ptr<Obj>& card) {
  auto adapter = makeObject(EZR_KIND_ADAPTER);
  auto in = makeObject(EZR_KIND_STREAM);
  auto out = makeObject(EZR_KIND_STREAM);
  if (!adapter || !in || !out) return false;
  try {
    adapter->parent = card.get();
    in->parent = adapter.get();
    out->parent = adapter.get();
    adapter->inputStream = in.get();
    adapter->outputStream = out.get();
    adapter->children = {in, out};
    setLink(*adapter, EZR_PROP_PARENT, card.get());
    setLink(*adapter, EZR_PROP_INPUT_STREAM, in.get());
    setLink(*adapter, EZR_PROP_OUTPUT_STREAM, out.get());
    card->adapter = adapter.get();
    card->children.push_back(adapter);
  } catch (const std::bad_alloc&) {
    // The card may already point at the adapter by now, so callers must drop the whole card after
    // a failure.
    return false;
  }
  return true;
}

// The card keeps its own copy of info; later changes reach it through ezrMapUpdateCardInfos. It
// points to the map, but the caller still has to add it to the map's lists and register it.
std::shared_ptr<Obj> makeCard(Obj* map, const CARDINFO& info, uint32_t number) {
  auto card = makeObject(EZR_KIND_CARD);
  if (!card) return nullptr;
  try {
    card->info.reset(new CARDINFO(info));
    card->parent = map;
    setLink(*card, EZR_PROP_PARENT, map);
    setInteger(*card, EZR_PROP_CARD_NUMBER, static_cast<int32_t>(number));
    setInteger(*card, EZR_PROP_CARD_DIRECTION, (info.bFlags & CARD_FLAG_INPUT) ? 1 : 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!addAdapter(card)) return nullptr;
  return card;
}

// Puts an owner before what it owns: a map with one card gives map, card, adapter, input stream,
// output stream.
void collectTree(const std::shared_ptr<Obj>& object, std::vector<std::shared_ptr<Obj>>& all) {
  all.push_back(object);
  for (const auto& child : object->children) collectTree(child, all);
}

// Registers an object and everything it owns, or nothing (false) when
// memory runs out. The caller holds the registry lock.
bool registerTreeLocked(const std::shared_ptr<Obj>& object) {
  std::vector<std::shared_ptr<Obj>> all;
  size_t done = 0;
  try {
    collectTree(object, all);
    // done counts the objects already entered, so the rollback removes exactly those; an insert
    // that throws leaves nothing of its own behind.
    for (; done < all.size(); ++done) {
      all[done]->serial = ++gSerial;
      gObjects[all[done].get()] = all[done];
    }
  } catch (const std::bad_alloc&) {
    for (size_t i = 0; i < done; ++i) gObjects.erase(all[i].get());
    return false;
  }
  return true;
}

bool registerTree(const std::shared_ptr<Obj>& object) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  return registerTreeLocked(object);
}

// Removes children before their owner. References are copied into keep first, so that erasing a
// registry entry does not run a destructor while the lock is held.
void unregisterTreeLocked(Obj* object, std::vector<std::shared_ptr<Obj>>& keep) {
  for (const auto& child : object->children) unregisterTreeLocked(child.get(), keep);
  auto it = gObjects.find(object);
  if (it != gObjects.end()) {
    keep.push_back(it->second);
    gObjects.erase(it);
  }
}

// &**it gives the object's address for plain and shared pointers alike. The first match is
// removed; a missing item changes nothing.
template <typename T>
void eraseFrom(std::vector<T>& list, const Obj* item) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (&**it == item) {
      list.erase(it);
      return;
    }
  }
}

// Takes object off its owner and out of the registry; the last reference
// may be released only after the lock is left.
void destroyLocked(Obj* object, std::vector<std::shared_ptr<Obj>>& keep) {
  // parent is a plain pointer that does not keep the owner alive, so it is followed just while the
  // owner is registered.
  if (Obj* owner = object->parent; owner && gObjects.count(owner)) {
    eraseFrom(owner->cards, object);
    eraseFrom(owner->inputs, object);
    eraseFrom(owner->outputs, object);
    eraseFrom(owner->attached, object);
    for (auto it = owner->children.begin(); it != owner->children.end(); ++it) {
      if (it->get() == object) {
        // The owner's reference is saved before the erase, so the object is still there for
        // unregisterTreeLocked below.
        keep.push_back(*it);
        owner->children.erase(it);
        break;
      }
    }
    // Without this the owner would go on handing out a dead handle; ezrCardGetAdapterObject now
    // answers EZR_E_NOTFOUND.
    if (owner->adapter == object) owner->adapter = nullptr;
    if (owner->inputStream == object) owner->inputStream = nullptr;
    if (owner->outputStream == object) owner->outputStream = nullptr;
  }
  unregisterTreeLocked(object, keep);
}

// Copies the property out under the object's lock. Types are not converted: an Integer asked for
// as a Pointer gives EZR_E_TYPE, and a key that was not set gives EZR_E_NOTFOUND.
int getProperty(EzrObject* handle, uint32_t id, uint32_t index, Property::Type type, Property* out) {
  auto object = lookup(handle);
  if (!object) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(object->mutex);
  auto it = object->props.find(key(id, index));
  if (it == object->props.end()) return EZR_E_NOTFOUND;
  if (it->second.type != type) return EZR_E_TYPE;
  *out = it->second;
  return EZR_OK;
}

// Replaces the type along with the value, so a key that held an Integer may become a Text.
int setProperty(EzrObject* handle, uint32_t id, uint32_t index, const Property& value) {
  auto object = lookup(handle);
  if (!object) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(object->mutex);
  try {
    object->props[key(id, index)] = value;
  } catch (const std::bad_alloc&) {
    return EZR_E_MEMORY;
  }
  return EZR_OK;
}

}  // namespace

namespace ezr {

// Prefers the map that the calling thread is running, whatever its path. Otherwise it searches the
// live maps for the path. The result is a bare handle that keeps nothing alive.
EzrObject* currentMapObject(const char* path) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  if (tRunningMap) {
    auto running = lookupLocked(tRunningMap, EZR_KIND_MAP);
    if (running && running->serial == tRunningSerial) return tRunningMap;
  }
  if (!path) return nullptr;
  Obj* best = nullptr;
  for (const auto& [handle, object] : gObjects) {
    // Several live maps may share a path; the one registered last wins, so serial 9 is taken over
    // serial 4.
    if (object->kind == EZR_KIND_MAP && object->path == path && (!best || object->serial > best->serial))
      best = object.get();
  }
  return best;
}

bool injectedFailure(const char* call) { return injected(call); }

}  // namespace ezr

extern "C" {

// Makes adapters, connections and streams. Maps and cards are refused with EZR_E_ARG: they come
// from ezrMapCreateAllObjects and ezrMapAttachCard.
int ezrObjectCreate(uint32_t kind, EzrObject** out) {
  if (!out) return EZR_E_ARG;
  *out = nullptr;
  std::shared_ptr<Obj> object;
  if (kind == EZR_KIND_ADAPTER) {
    // A free-standing adapter has its streams like any other.
    auto holder = makeObject(EZR_KIND_CARD);
    if (!holder || !addAdapter(holder)) return EZR_E_MEMORY;
    // The card was just a temporary owner for addAdapter and dies at the end of this block, so the
    // adapter's parent pointer and its parent property must go, or they would point to freed
    // memory.
    object = holder->children.front();
    object->parent = nullptr;
    object->props.erase(key(EZR_PROP_PARENT, 0));
  } else if (kind == EZR_KIND_CONNECTION || kind == EZR_KIND_STREAM) {
    object = makeObject(kind);
  } else {
    return EZR_E_ARG;
  }
  if (!object) return EZR_E_MEMORY;
  if (!registerTree(object)) return EZR_E_MEMORY;
  *out = object.get();
  return EZR_OK;
}

int ezrObjectDestroy(EzrObject* handle) {
  // Declared outside the block, so the last references are released after the registry lock.
  std::vector<std::shared_ptr<Obj>> keep;
  {
    std::lock_guard<std::mutex> lock(gRegistryLock);
    auto object = lookupLocked(handle, 0);
    if (!object) return EZR_E_OBJECT;
    try {
      // Set aside before anything is unlinked. Destroying a card takes 6 places: the owner's
      // reference, the card, its adapter, two streams, and the reference held here.
      keep.reserve(16);
    } catch (const std::bad_alloc&) {
    }
    destroyLocked(object.get(), keep);
    keep.push_back(object);
  }
  // Clears the calling thread's own note. Another thread that was running this map finds out in
  // currentMapObject, by the lookup and the serial.
  if (tRunningMap == handle) tRunningMap = nullptr;
  return EZR_OK;
}

// Kind 0 asks merely whether the handle is live.
int EzrCheckObjectValid(EzrObject* handle, uint32_t kind) {
  return lookup(handle, kind) ? EZR_OK : EZR_E_OBJECT;
}

int ezrPropertySetInteger(EzrObject* object, uint32_t id, uint32_t index, int32_t value) {
  if (injected("ezrPropertySetInteger", id)) return EZR_E_MEMORY;
  Property p;
  p.type = Property::Integer;
  p.integer = value;
  return setProperty(object, id, index, p);
}

int ezrPropertyGetInteger(EzrObject* object, uint32_t id, uint32_t index, int32_t* value) {
  if (!value) return EZR_E_ARG;
  Property p;
  int rc = getProperty(object, id, index, Property::Integer, &p);
  // An integer that was not set reads as 0 with success, while a dead handle or another type is an
  // error and leaves *value untouched.
  if (rc == EZR_E_NOTFOUND) {
    *value = 0;
    return EZR_OK;
  }
  if (rc == EZR_OK) *value = p.integer;
  return rc;
}

int ezrPropertySetText(EzrObject* object, uint32_t id, uint32_t index, const char* text) {
  if (injected("ezrPropertySetText", id)) return EZR_E_MEMORY;
  Property p;
  p.type = Property::Text;
  try {
    // A null text is stored as an empty string, so it reads back as a non-null pointer, whereas a
    // text that was not set reads back as null with EZR_OK.
    p.text = text ? text : "";
  } catch (const std::bad_alloc&) {
    return EZR_E_MEMORY;
  }
  return setProperty(object, id, index, p);
}

int ezrPropertyGetText(EzrObject* handle, uint32_t id, uint32_t index, const char** text) {
  if (!text) return EZR_E_ARG;
  *text = nullptr;
  auto object = lookup(handle);
  if (!object) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(object->mutex);
  auto it = object->props.find(key(id, index));
  if (it == object->props.end()) return EZR_OK;
  if (it->second.type != Property::Text) return EZR_E_TYPE;
  *text = it->second.text.c_str();
  return EZR_OK;
}

int ezrPropertySetPtr(EzrObject* object, uint32_t id, uint32_t index, void* value) {
  Property p;
  p.type = Property::Pointer;
  p.pointer = value;
  return setProperty(object, id, index, p);
}

// Unlike the integer getter it reports a pointer that was not set as EZR_E_NOTFOUND; *value is
// then null.
int ezrPropertyGetPtr(EzrObject* object, uint32_t id, uint32_t index, void** value) {
  if (!value) return EZR_E_ARG;
  *value = nullptr;
  Property p;
  int rc = getProperty(object, id, index, Property::Pointer, &p);
  if (rc == EZR_OK) *value = p.pointer;
  return rc;
}

// Stores the handle as given, without a reference to the target; whether that is live is checked
// on reading.
int ezrPropertySetObject(EzrObject* object, uint32_t id, uint32_t index, EzrObject* value) {
  Property p;
  p.type = Property::Object;
  p.pointer = value;
  return setProperty(object, id, index, p);
}

int ezrPropertyGetObject(EzrObject* object, uint32_t id, uint32_t index, EzrObject** value) {
  if (injected("ezrPropertyGetObject", id)) return EZR_E_MEMORY;
  if (!value) return EZR_E_ARG;
  *value = nullptr;
  Property p;
  int rc = getProperty(object, id, index, Property::Object, &p);
  if (rc != EZR_OK) return rc;
  // The target may have been destroyed since the link was set; it then counts as missing, and
  // *value stays null.
  if (!lookup(p.pointer)) return EZR_E_NOTFOUND;
  *value = p.pointer;
  return EZR_OK;
}

// The tree stays out of the registry until it is complete, so a failure on the way frees it and
// leaves no handle behind. The EXEOPTS argument is ignored.
int ezrMapCreateAllObjects(EzrObject** out, const char* path, EXEOPTS*, CARDINFO* cards, uint32_t count,
                           RunStatusProc statusProc, void* context) {
  if (injected("ezrMapCreateAllObjects")) return EZR_E_MEMORY;
  if (!out || !path || (count > 0 && !cards)) return EZR_E_ARG;
  *out = nullptr;
  auto map = makeObject(EZR_KIND_MAP);
  if (!map) return EZR_E_MEMORY;
  try {
    map->path = path;
    map->statusProc = statusProc;
    map->statusContext = context;
    Property p;
    p.type = Property::Text;
    p.text = path;
    map->props[key(EZR_PROP_MAP_PATH, 0)] = p;
    for (uint32_t i = 0; i < count; ++i) {
      const bool input = (cards[i].bFlags & CARD_FLAG_INPUT) != 0;
      // Inputs and outputs are counted apart: the sequence input, output, input gets the numbers
      // 1, 1 and 2.
      const uint32_t number = static_cast<uint32_t>((input ? map->inputs.size() : map->outputs.size()) + 1);
      auto card = makeCard(map.get(), cards[i], number);
      if (!card) return EZR_E_MEMORY;
      map->children.push_back(card);
      map->cards.push_back(card.get());
      (input ? map->inputs : map->outputs).push_back(card.get());
    }
  } catch (const std::bad_alloc&) {
    return EZR_E_MEMORY;
  }
  if (!registerTree(map)) return EZR_E_MEMORY;
  *out = map.get();
  return EZR_OK;
}

// cards must have an entry for each card in map->cards, in that order. Attached cards are not in
// that list and keep their information.
int ezrMapUpdateCardInfos(EzrObject* handle, CARDINFO* cards) {
  if (injected("ezrMapUpdateCardInfos")) return EZR_E_MEMORY;
  if (!cards) return EZR_E_ARG;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto map = lookupLocked(handle, EZR_KIND_MAP);
  if (!map) return EZR_E_OBJECT;
  for (size_t i = 0; i < map->cards.size(); ++i) {
    Obj* card = map->cards[i];
    // Taken inside the registry lock, in that order. It keeps ezrCardGetCardInfo from copying a
    // half-written record.
    std::lock_guard<std::mutex> cardLock(card->mutex);
    *card->info = cards[i];
  }
  return EZR_OK;
}

static int getCard(EzrObject* handle, uint32_t number, EzrObject** card, bool input) {
  if (!card) return EZR_E_ARG;
  *card = nullptr;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto map = lookupLocked(handle, EZR_KIND_MAP);
  if (!map) return EZR_E_OBJECT;
  const auto& list = input ? map->inputs : map->outputs;
  // Numbers start at 1, so with two cards 1 and 2 are valid and map to list[0] and list[1]; 0 and
  // 3 give EZR_E_NOTFOUND.
  if (number < 1 || number > list.size()) return EZR_E_NOTFOUND;
  *card = list[number - 1];
  return EZR_OK;
}

int ezrMapGetInputCardObject(EzrObject* map, uint32_t number, EzrObject** card) {
  if (injected("ezrMapGetInputCardObject")) return EZR_E_MEMORY;
  return getCard(map, number, card, true);
}

int ezrMapGetOutputCardObject(EzrObject* map, uint32_t number, EzrObject** card) {
  if (injected("ezrMapGetOutputCardObject")) return EZR_E_MEMORY;
  return getCard(map, number, card, false);
}

int ezrMapAttachCard(EzrObject* handle, EzrObject** out, CARDINFO* info) {
  if (injected("ezrMapAttachCard")) return EZR_E_MEMORY;
  if (!out || !info) return EZR_E_ARG;
  *out = nullptr;
  if (!lookup(handle, EZR_KIND_MAP)) return EZR_E_OBJECT;
  // The number comes from the caller's information and is not counted up. The card goes into
  // attached and not into inputs or outputs, so the numbered getters do not find it.
  auto card = makeCard(static_cast<Obj*>(handle), *info, info->wCardNumber);
  if (!card) return EZR_E_MEMORY;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  // Looked up a second time, because the map may have been destroyed while the card was built
  // without the lock.
  auto map = lookupLocked(handle, EZR_KIND_MAP);
  if (!map) return EZR_E_OBJECT;
  try {
    // Room is made beforehand so that the two push_back calls after registration cannot throw,
    // which would leave a registered card that its map does not list.
    map->children.reserve(map->children.size() + 1);
    map->attached.reserve(map->attached.size() + 1);
  } catch (const std::bad_alloc&) {
    return EZR_E_MEMORY;
  }
  if (!registerTreeLocked(card)) return EZR_E_MEMORY;
  map->children.push_back(card);
  map->attached.push_back(card.get());
  *out = card.get();
  return EZR_OK;
}

// Takes back just what ezrMapAttachCard added; a card the map was created with gives
// EZR_E_NOTFOUND.
int ezrMapDetachCard(EzrObject* handle, EzrObject* cardHandle) {
  // Declared before the lock and therefore destroyed after it, so the card's tree is freed with
  // the registry unlocked.
  std::vector<std::shared_ptr<Obj>> keep;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto map = lookupLocked(handle, EZR_KIND_MAP);
  if (!map) return EZR_E_OBJECT;
  auto card = lookupLocked(cardHandle, EZR_KIND_CARD);
  if (!card) return EZR_E_OBJECT;
  bool found = false;
  for (Obj* c : map->attached) found = found || c == card.get();
  if (!found) return EZR_E_NOTFOUND;
  destroyLocked(card.get(), keep);
  return EZR_OK;
}

// The event is recorded first; if that fails, the thread's running map stays as it was. A start
// event makes this map the one currentMapObject prefers on this thread.
int ezrMapReportEvent(EzrObject* handle, uint32_t event, uint32_t a, uint32_t b) {
  auto map = lookup(handle, EZR_KIND_MAP);
  if (!map) return EZR_E_OBJECT;
  {
    std::lock_guard<std::mutex> lock(map->mutex);
    try {
      map->events.push_back({event, a, b});
    } catch (const std::bad_alloc&) {
      return EZR_E_MEMORY;
    }
  }
  if (event == EZR_EVENT_MAP_START) {
    tRunningMap = handle;
    tRunningSerial = map->serial;
  }
  // The end of some other map leaves the running one in place.
  if (event == EZR_EVENT_MAP_END && tRunningMap == handle) tRunningMap = nullptr;
  return EZR_OK;
}

int EngineTestFailNext(const char* call, uint32_t property, int count) {
  if (!call || count < 0) return -1;
  std::lock_guard<std::mutex> lock(gFaultLock);
  try {
    // Entries add up: two for the same call are used one after the other. A count of 0 adds an
    // entry that does not fire.
    gFaults.push_back({call, property, count});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Set after the entry is in the list, so a thread that sees the flag also finds the entry.
  __atomic_store_n(&gFaultsArmed, 1, __ATOMIC_RELEASE);
  return 0;
}

// *count is the total, even if fewer were copied: with 5 events and max 3, three are copied and 5
// is reported. With max 0 a caller learns the size it needs.
int ezrMapGetEvents(EzrObject* handle, EzrMapEventRecord* out, uint32_t max, uint32_t* count) {
  auto map = lookup(handle, EZR_KIND_MAP);
  if (!map) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(map->mutex);
  for (uint32_t i = 0; i < max && i < map->events.size(); ++i) out[i] = map->events[i];
  if (count) *count = static_cast<uint32_t>(map->events.size());
  return EZR_OK;
}

// Gives 1 for a dead map or one without a procedure, else the procedure's own result. No lock is
// held during the call, so the procedure may itself use the object model.
int ezrMapStatusProcedure(EzrObject* handle) {
  auto map = lookup(handle, EZR_KIND_MAP);
  if (!map || !map->statusProc) return 1;
  return map->statusProc(handle, nullptr, static_cast<EngineStatusRecord*>(map->statusContext));
}

int ezrCardGetAdapterObject(EzrObject* handle, EzrObject** adapter) {
  if (injected("ezrCardGetAdapterObject")) return EZR_E_MEMORY;
  if (!adapter) return EZR_E_ARG;
  *adapter = nullptr;
  std::lock_guard<std::mutex> lock(gRegistryLock);
  auto card = lookupLocked(handle, EZR_KIND_CARD);
  if (!card) return EZR_E_OBJECT;
  if (!card->adapter) return EZR_E_NOTFOUND;
  *adapter = card->adapter;
  return EZR_OK;
}

int ezrCardGetCardInfo(EzrObject* handle, CARDINFO* info) {
  if (!info) return EZR_E_ARG;
  auto card = lookup(handle, EZR_KIND_CARD);
  if (!card) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(card->mutex);
  *info = *card->info;
  return EZR_OK;
}

int ezrStreamRead(EzrObject* handle, void* buffer, uint32_t count, uint32_t* read) {
  if (injected("ezrStreamRead")) return EZR_E_MEMORY;
  if (!read || (count > 0 && !buffer)) return EZR_E_ARG;
  *read = 0;
  auto stream = lookup(handle, EZR_KIND_STREAM);
  if (!stream) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(stream->mutex);
  const uint32_t size = static_cast<uint32_t>(stream->data.size());
  // A read near the end is cut short: size 10, position 8 and count 5 give 2 bytes. At the end it
  // gives 0 bytes with EZR_OK, so callers must look at *read.
  const uint32_t n = stream->position >= size ? 0 : std::min(count, size - stream->position);
  if (n > 0) std::memcpy(buffer, stream->data.data() + stream->position, n);
  stream->position += n;
  *read = n;
  return EZR_OK;
}

int ezrStreamWrite(EzrObject* handle, const void* buffer, uint32_t count) {
  if (injected("ezrStreamWrite")) return EZR_E_MEMORY;
  if (count > 0 && !buffer) return EZR_E_ARG;
  auto stream = lookup(handle, EZR_KIND_STREAM);
  if (!stream) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(stream->mutex);
  // Added in 64 bits so that the sum cannot wrap. Position and size are reported in 32 bits, so a
  // larger end is refused before anything changes.
  const uint64_t end = static_cast<uint64_t>(stream->position) + count;
  if (end > UINT32_MAX) return EZR_E_RANGE;
  try {
    // Writing inside the data overwrites it and just the part past the end adds to it: 5 bytes at
    // position 8 of 10 make the size 13.
    if (end > stream->data.size()) stream->data.resize(end);
  } catch (const std::bad_alloc&) {
    return EZR_E_MEMORY;
  }
  if (count > 0) std::memcpy(stream->data.data() + stream->position, buffer, count);
  stream->position = static_cast<uint32_t>(end);
  return EZR_OK;
}

int ezrStreamSeek(EzrObject* handle, int64_t offset, int whence) {
  if (injected("ezrStreamSeek")) return EZR_E_MEMORY;
  auto stream = lookup(handle, EZR_KIND_STREAM);
  if (!stream) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(stream->mutex);
  const int64_t size = static_cast<int64_t>(stream->data.size());
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = stream->position; break;
    case 2: base = size; break;
    default: return EZR_E_ARG;
  }
  int64_t target = base + offset;
  if (target < 0) return EZR_E_RANGE;
  // A seek past the end stops at the end, so no gap can arise: offset 5 from the end of 10 bytes
  // lands on 10. A target before the start is an error and leaves the position alone.
  if (target > size) target = size;
  stream->position = static_cast<uint32_t>(target);
  return EZR_OK;
}

int ezrStreamTell(EzrObject* handle, uint32_t* position) {
  if (injected("ezrStreamTell")) return EZR_E_MEMORY;
  if (!position) return EZR_E_ARG;
  auto stream = lookup(handle, EZR_KIND_STREAM);
  if (!stream) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(stream->mutex);
  *position = stream->position;
  return EZR_OK;
}

int ezrStreamGetSize(EzrObject* handle, uint32_t* size) {
  if (injected("ezrStreamGetSize")) return EZR_E_MEMORY;
  if (!size) return EZR_E_ARG;
  auto stream = lookup(handle, EZR_KIND_STREAM);
  if (!stream) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(stream->mutex);
  *size = static_cast<uint32_t>(stream->data.size());
  return EZR_OK;
}

int ezrStreamSetSize(EzrObject* handle, uint32_t size) {
  if (injected("ezrStreamSetSize")) return EZR_E_MEMORY;
  auto stream = lookup(handle, EZR_KIND_STREAM);
  if (!stream) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(stream->mutex);
  try {
    // Growing fills the new bytes with zeros.
    stream->data.resize(size);
    // resize keeps the capacity, so an emptied stream asks separately to give its memory back.
    if (size == 0) stream->data.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    return EZR_E_MEMORY;
  }
  // Cutting the data must pull the position back too, so that it does not lie past the end.
  if (stream->position > size) stream->position = size;
  return EZR_OK;
}

}  // extern "C"

// Refers to the caller's bytes without copying them; they must stay valid until ezrStreamWritePage
// has run.
struct EzrPage {
  const void* data;
  uint32_t length;
};

extern "C" {

int ezrStreamNewPageRef(EzrObject* handle, EzrPage** page, const void* data, uint32_t length) {
  if (!page || (length > 0 && !data)) return EZR_E_ARG;
  *page = nullptr;
  // The stream is checked but not remembered in the page; the write goes to the stream given to
  // ezrStreamWritePage.
  if (!lookup(handle, EZR_KIND_STREAM)) return EZR_E_OBJECT;
  *page = new (std::nothrow) EzrPage{data, length};
  return *page ? EZR_OK : EZR_E_MEMORY;
}

int ezrStreamWritePage(EzrObject* handle, EzrPage* page) {
  if (!page) return EZR_E_ARG;
  int rc = ezrStreamWrite(handle, page->data, page->length);
  // Freed whether or not the write worked, so the caller must not use the page again, even after
  // an error.
  delete page;
  return rc;
}

// Writes the data from its first byte, whatever the stream's position, and leaves that position
// unchanged. The stream stays locked until the file is closed.
int ezrStreamToFile(EzrObject* handle, const char* path, int append) {
  if (injected("ezrStreamToFile")) return EZR_E_MEMORY;
  if (!path) return EZR_E_ARG;
  auto stream = lookup(handle, EZR_KIND_STREAM);
  if (!stream) return EZR_E_OBJECT;
  std::lock_guard<std::mutex> lock(stream->mutex);
  int fd = open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0666);
  if (fd < 0) return EZR_E_IO;
  size_t done = 0;
  while (done < stream->data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done; an interrupted call
    // is repeated. After an error the file keeps what was written so far.
    ssize_t n = write(fd, stream->data.data() + done, stream->data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return EZR_E_IO;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write as late as close, so its result decides too.
  return close(fd) == 0 ? EZR_OK : EZR_E_IO;
}

}  // extern "C"

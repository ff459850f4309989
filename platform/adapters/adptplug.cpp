// Plug-in adapter libraries: loading by the "<name>_config" record, the
// sessions that drive one card's adapter through the entry points and the
// adapter's operations, the idle connections kept for reuse, and the
// resource manager's calls of plug-in cards.
#include "platform/adptplug.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/adpt.h"
#include "platform/rmclient.h"

// Drives a card's adapter through a plug-in library, from loading to commit. AdptPluginForType
// loads a type's library once and keeps it; a session then passes through open, start, get, put or
// listen, stop and close. AdptPluginServe runs this path for the resource manager and keeps the
// session in gSessions between calls, so that the commit or rollback can come in a later call.
// Failures inside adapter operations become return codes in attempt, where 0 is success. Separate
// locks guard the type table, the session table and each plug-in's idle connections.
struct AdptPlugin {
  void* library = nullptr;
  const AdapterLibraryConfig* config = nullptr;
  std::mutex lock;                     // the idle connections
  std::vector<CEzrConnection*> idle;
};

// The session owns its card wrapper, adapter and messages until AdptSessionClose; the plug-in is
// shared with other sessions. A null connection means the session is not started.
struct AdptSession {
  AdptPlugin* plugin = nullptr;
  CEzrCard* card = nullptr;
  CEzrAdapter* adapter = nullptr;
  CEzrConnection* connection = nullptr;
  int notify = 0;       // the start notification sent, 0 none
  bool broken = false;  // a failure since the start: the connection is not reused
  std::string message;
  CEzrMessageColl* messages = nullptr;  // the triggering message of a triggered get (property 316)
};

namespace {

// The code a failed operation left in the object's property 0.
long failureOf(CEzrObject& object) {
  // A failure that left the property at 0 is reported as -2, so it cannot pass for success.
  const int rc = object.Property(EZR_ADPROP_RC).GetInt();
  return rc != 0 ? rc : -2;
}

// Runs one operation of the adapter; its failure reaches us as an exception
// with the adapter's properties 0 and 1 set.
template <typename F>
long attempt(AdptSession* s, F operation) {
  try {
    // Cleared first, so that a code left by an earlier operation is not taken for this one's.
    s->adapter->Property(EZR_ADPROP_RC) = 0;
    operation();
    return 0;
  } catch (...) {
    s->broken = true;
    long rc = failureOf(*s->adapter);
    try {
      // Reading the text can throw as well; the session then keeps its earlier message and the
      // code is still returned.
      s->message = s->adapter->Property(EZR_ADPROP_TEXT).GetText();
    } catch (...) {
    }
    return rc;
  }
}

// Gives the name from which the configuration record is derived: "/lib/libk4aq.so.1" loses its
// directory, the "lib" and all from ".so" on, leaving "k4aq".
std::string baseName(const char* name) {
  std::string base = name;
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  if (base.compare(0, 3, "lib") == 0) base.erase(0, 3);
  const size_t so = base.find(".so");
  if (so != std::string::npos) base.erase(so);
  return base;
}

// The instance goes back through the library's own destroy function, as the library created it,
// even when the disconnect throws.
void release(AdptPlugin* plugin, CEzrConnection* connection, bool disconnect) {
  if (disconnect) {
    try {
      connection->Disconnect();
    } catch (...) {
      // Nothing more can be done for a session that will not close.
    }
  }
  plugin->config->pfnDestroyConnectionInstance(connection);
}

std::mutex gTypesLock;
// Allocated and never deleted, so no destructor empties the table at exit while a thread may still
// use it. The same holds for gSessions.
std::map<uint16_t, AdptPlugin*>& gTypes = *new std::map<uint16_t, AdptPlugin*>;
std::mutex gSessionsLock;
// Keyed by the card's adapter object, which is how a later call finds the session an earlier one
// left open.
std::map<EzrObject*, AdptSession*>& gSessions = *new std::map<EzrObject*, AdptSession*>;

// Cuts the text to fit and always terminates it; a null or zero-sized buffer is left alone. An
// empty text clears the buffer.
void copyMessage(const std::string& text, char* message, size_t size) {
  if (!message || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

}  // namespace

// Returns a plug-in whose library is loaded, checked and initialized, or null with the reason in
// rc. The caller owns the result and ends it with AdptPluginUnload.
AdptPlugin* AdptPluginLoad(const char* name, long* rc) {
  long dummy = 0;
  if (!rc) rc = &dummy;
  *rc = 0;
  if (!name || !*name) {
    *rc = ADPT_E_NO_LIBRARY;
    return nullptr;
  }
  AdptPlugin* plugin = new (std::nothrow) AdptPlugin;
  if (!plugin) {
    *rc = ADPT_E_NO_MEMORY;
    return nullptr;
  }
  try {
    plugin->library = ezrLoadLibrary(name, 0, 0, 0, 0);
    if (!plugin->library) {
      *rc = ADPT_E_NO_LIBRARY;
    } else {
      const std::string record = baseName(name) + "_config";
      plugin->config = static_cast<const AdapterLibraryConfig*>(ezrGetProcAddress(plugin->library, record.c_str()));
      const AdapterLibraryConfig* c = plugin->config;
      if (!c)
        *rc = ADPT_E_NO_CONFIG;
      else if (c->qwSize != sizeof(AdapterLibraryConfig) || !c->pfnInitializeLibrary || !c->pfnDestroyLibrary ||
               !c->pfnCreateAdapterInstance || !c->pfnDestroyAdapterInstance || !c->pfnCreateConnectionInstance ||
               !c->pfnDestroyConnectionInstance)
        *rc = ADPT_E_BAD_CONFIG;
      else
        *rc = c->pfnInitializeLibrary();
    }
  } catch (const std::bad_alloc&) {
    *rc = ADPT_E_NO_MEMORY;
  }
  // Every failure after the allocation ends here, including a nonzero code from the library's own
  // initialization.
  if (*rc != 0) {
    if (plugin->library) dlclose(plugin->library);
    delete plugin;
    return nullptr;
  }
  return plugin;
}

const AdapterLibraryConfig* AdptPluginConfig(const AdptPlugin* plugin) { return plugin ? plugin->config : nullptr; }

// No session of this plug-in may remain, since sessions keep a plain pointer to it. Returns the
// library's own result of its shutdown.
long AdptPluginUnload(AdptPlugin* plugin) {
  if (!plugin) return ADPT_E_NO_LIBRARY;
  std::vector<CEzrConnection*> idle;
  {
    std::lock_guard<std::mutex> lock(plugin->lock);
    // Taken out under the lock but released after it, so that slow disconnects do not hold it.
    idle.swap(plugin->idle);
  }
  // The idle connections go before the library, whose code is needed to disconnect and destroy
  // them.
  for (CEzrConnection* c : idle) release(plugin, c, true);
  const long rc = plugin->config->pfnDestroyLibrary();
  dlclose(plugin->library);
  delete plugin;
  return rc;
}

AdptPlugin* AdptPluginForType(uint16_t type, long* rc) {
  long dummy = 0;
  if (!rc) rc = &dummy;
  // Held across the load as well, so two threads asking for the same type cannot both load it. A
  // failed load is not remembered, and the next call tries again.
  std::lock_guard<std::mutex> lock(gTypesLock);
  auto it = gTypes.find(type);
  if (it != gTypes.end()) {
    *rc = 0;
    return it->second;
  }
  char library[260];
  if (!AdptTestCondition(type, ADPT_COND_PLUGIN) ||
      !GetAdptString(library, type, ADPT_FIELD_LIBRARY, sizeof library, nullptr)) {
    *rc = ADPT_E_NOT_PLUGIN;
    return nullptr;
  }
  AdptPlugin* plugin = AdptPluginLoad(library, rc);
  if (!plugin) return nullptr;
  try {
    gTypes[type] = plugin;
  } catch (const std::bad_alloc&) {
    AdptPluginUnload(plugin);
    *rc = ADPT_E_NO_MEMORY;
    return nullptr;
  }
  return plugin;
}

// Creates the adapter for a card and validates its properties; no connection is made yet. On
// failure all is undone and null is returned, and the adapter's message text is lost with the
// session.
AdptSession* AdptSessionOpen(AdptPlugin* plugin, EzrObject* card, long* rc) {
  long dummy = 0;
  if (!rc) rc = &dummy;
  if (!plugin) {
    *rc = ADPT_E_NO_LIBRARY;
    return nullptr;
  }
  AdptSession* s = new (std::nothrow) AdptSession;
  if (!s) {
    *rc = ADPT_E_NO_MEMORY;
    return nullptr;
  }
  s->plugin = plugin;
  // The adapter takes the card's action and scope unless it was given its own
  // (0 is none).
  EzrObject* object = nullptr;
  CARDINFO info;
  // Done before the adapter is created, so that ValidateProperties already sees the card's values.
  if (ezrCardGetAdapterObject(card, &object) == EZR_OK && object && ezrCardGetCardInfo(card, &info) == EZR_OK) {
    int32_t value = 0;
    if (ezrPropertyGetInteger(object, EZR_ADPROP_ACTION, 0, &value) != EZR_OK || value == 0)
      ezrPropertySetInteger(object, EZR_ADPROP_ACTION, 0, info.wAction);
    value = 0;
    if (ezrPropertyGetInteger(object, EZR_ADPROP_SCOPE, 0, &value) != EZR_OK || value == 0)
      ezrPropertySetInteger(object, EZR_ADPROP_SCOPE, 0, info.wScope);
  }
  try {
    s->card = new CEzrCard(card);
  } catch (...) {
    delete s;
    *rc = EZR_E_OBJECT;
    return nullptr;
  }
  EZROBJ* out = nullptr;
  *rc = plugin->config->pfnCreateAdapterInstance(&out, s->card);
  if (*rc == 0) {
    s->adapter = dynamic_cast<CEzrAdapter*>(out);
    if (!s->adapter) {
      // Destroyed through the base pointer here; s->adapter stays null, which keeps the cleanup
      // below from destroying it a second time.
      plugin->config->pfnDestroyAdapterInstance(out);
      *rc = ADPT_E_BAD_CONFIG;
    }
  }
  if (*rc == 0) *rc = attempt(s, [s] { s->adapter->ValidateProperties(); });
  if (*rc != 0) {
    if (s->adapter) plugin->config->pfnDestroyAdapterInstance(s->adapter);
    delete s->card;
    delete s;
    return nullptr;
  }
  s->broken = false;
  return s;
}

// Gives the session a connection, reused or new, then sends the start notification and begins the
// transaction. The number after notify must be the matching stop notification, as AdptSessionStop
// sends notify + 1. After a failure the session still has to be closed.
long AdptSessionStart(AdptSession* s, int notify) {
  if (!s || s->connection) return ADPT_E_BAD_CONFIG;
  AdptPlugin* plugin = s->plugin;
  // An idle connection the adapter would open itself, taken out of the idle
  // ones and then checked outside the lock; one that no longer works is
  // given up.
  while (!s->connection) {
    CEzrConnection* candidate = nullptr;
    {
      std::lock_guard<std::mutex> lock(plugin->lock);
      for (auto it = plugin->idle.begin(); it != plugin->idle.end(); ++it) {
        long order = -1;
        // An order of 0 means the connection suits this adapter; a comparison that throws counts
        // as no match.
        if (attempt(s, [&] { order = s->adapter->CompareConnection(**it); }) != 0 || order != 0) continue;
        candidate = *it;
        plugin->idle.erase(it);
        break;
      }
    }
    // The loop ends because each candidate leaves the list for good, either used or released.
    if (!candidate) break;
    long valid = -1;
    if (attempt(s, [&] { valid = s->adapter->ValidateConnection(*candidate); }) == 0 && valid == 0)
      s->connection = candidate;
    else
      release(plugin, candidate, true);
  }
  // Failed comparisons and validations of idle connections set this flag through attempt. It must
  // not condemn the connection now chosen.
  s->broken = false;
  if (!s->connection) {
    EZROBJ* out = nullptr;
    long rc = plugin->config->pfnCreateConnectionInstance(&out);
    if (rc != 0) return rc;
    CEzrConnection* connection = dynamic_cast<CEzrConnection*>(out);
    if (!connection) {
      plugin->config->pfnDestroyConnectionInstance(out);
      return ADPT_E_BAD_CONFIG;
    }
    try {
      connection->Property(EZR_ADPROP_RC) = 0;
      // A connection that fails here is destroyed without a disconnect, and its own code and text
      // are reported, not the adapter's.
      connection->Connect(*s->adapter);
    } catch (...) {
      rc = failureOf(*connection);
      try {
        s->message = connection->Property(EZR_ADPROP_TEXT).GetText();
      } catch (...) {
      }
      plugin->config->pfnDestroyConnectionInstance(connection);
      return rc;
    }
    s->connection = connection;
  }
  try {
    s->connection->Property(EZR_CONPROP_IN_USE) = 1;
  } catch (...) {
  }
  // The stop is owed from here on, also when the start fails half-way.
  s->notify = notify;
  long rc = attempt(s, [s, notify] { s->adapter->OnNotify(notify, 0, s->connection); });
  if (rc == 0) rc = attempt(s, [s] { s->adapter->BeginTransaction(*s->connection); });
  return rc;
}

long AdptSessionGet(AdptSession* s, int* gotMessage) {
  if (!s || !s->connection) return ADPT_E_BAD_CONFIG;
  if (gotMessage) *gotMessage = 0;
  long rc = attempt(s, [s] { s->adapter->Get(*s->connection); });
  if (rc == 0 && gotMessage) *gotMessage = s->adapter->Property(EZR_ADPROP_GOT_MESSAGES).GetInt();
  return rc;
}

long AdptSessionPut(AdptSession* s) {
  if (!s || !s->connection) return ADPT_E_BAD_CONFIG;
  return attempt(s, [s] { s->adapter->Put(*s->connection); });
}

// The result is preset to 1 and keeps that value when Listen throws, so the return code has to be
// checked first.
long AdptSessionListen(AdptSession* s, long* result) {
  if (!s || !s->connection) return ADPT_E_BAD_CONFIG;
  long r = 1;
  long rc = attempt(s, [s, &r] { r = s->adapter->Listen(*s->connection); });
  if (result) *result = r;
  return rc;
}

// Ends the transaction, by rollback if the argument is nonzero, sends the stop notification and
// gives up the connection. Without a connection it does nothing and returns 0.
long AdptSessionStop(AdptSession* s, int rollback) {
  if (!s) return ADPT_E_BAD_CONFIG;
  if (!s->connection) return 0;
  long rc = 0;
  if (s->notify) {
    rc = attempt(s, [s, rollback] { s->adapter->EndTransaction(*s->connection, rollback); });
    const int stop = s->notify + 1;
    // Sent even when ending the transaction failed; the first failure is the one returned.
    const long stopRc = attempt(s, [s, stop] { s->adapter->OnNotify(stop, 0, s->connection); });
    if (rc == 0) rc = stopRc;
  }
  CEzrConnection* connection = s->connection;
  s->connection = nullptr;
  s->notify = 0;
  // Only a connection without a failure since the start becomes idle again. The two steps above
  // can set the flag too, so it is tested after them.
  if (s->broken) {
    release(s->plugin, connection, true);
  } else {
    try {
      connection->Property(EZR_CONPROP_IN_USE) = 0;
      std::lock_guard<std::mutex> lock(s->plugin->lock);
      s->plugin->idle.push_back(connection);
    } catch (...) {
      release(s->plugin, connection, true);
    }
  }
  s->broken = false;
  return rc;
}

// A session still connected is rolled back, so a commit needs its own AdptSessionStop first. The
// first failing code is returned, but everything is freed in any case.
long AdptSessionClose(AdptSession* s) {
  if (!s) return ADPT_E_BAD_CONFIG;
  long rc = s->connection ? AdptSessionStop(s, 1) : 0;
  if (s->messages) {
    try {
      // The adapter lets go of the collection before the session deletes it.
      s->adapter->Property(EZR_ADPROP_MESSAGES).SetObject(nullptr);
    } catch (...) {
    }
  }
  // The adapter was created on the card wrapper and goes before it.
  const long destroyed = s->plugin->config->pfnDestroyAdapterInstance(s->adapter);
  if (rc == 0) rc = destroyed;
  delete s->messages;
  delete s->card;
  delete s;
  return rc;
}

const char* AdptSessionMessage(const AdptSession* s) { return s ? s->message.c_str() : ""; }

CEzrAdapter* AdptSessionAdapter(const AdptSession* s) { return s ? s->adapter : nullptr; }

namespace {

// The call kind (property 305) of an input card that a watch triggers on.
constexpr int kCallKindTriggered = 15;
constexpr size_t kMessageIdBytes = 16;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A triggered get reads the message its listener reported: the card's source
// name is that message's id as 32 hexadecimal digits, and the session's
// collection in property 316 holds exactly its 16 bytes.
long giveTriggeringMessage(AdptSession* s, const CARDINFO& info) {
  const char* source = info.szCommand;
  // Bounded by the field's size, so a source that fills it without a terminator is not read past
  // its end.
  const size_t length = strnlen(source, sizeof info.szCommand);
  if (length != 2 * kMessageIdBytes) return ADPT_E_BAD_MESSAGE_ID;
  unsigned char id[kMessageIdBytes];
  for (size_t i = 0; i < kMessageIdBytes; ++i) {
    const int high = hexDigit(source[2 * i]);
    const int low = hexDigit(source[2 * i + 1]);
    if (high < 0 || low < 0) return ADPT_E_BAD_MESSAGE_ID;
    // The first digit is the high half: "3F" gives 3 * 16 + 15 = 63.
    id[i] = static_cast<unsigned char>(high << 4 | low);
  }
  try {
    // Stored in the session at once, so AdptSessionClose frees it even if a later step here fails.
    s->messages = new CEzrMessageColl;
    s->messages->NewMsg(id, static_cast<long>(sizeof id), nullptr, 0, nullptr, nullptr);
    s->adapter->Property(EZR_ADPROP_MESSAGES).SetObject(s->messages);
  } catch (...) {
    return ADPT_E_NO_MEMORY;
  }
  return 0;
}

}  // namespace

// The first call for an adapter object opens and starts a session, moves the data and asks through
// mode to be called again. A call without RM_MODE_KEEP_OPEN that finds the session moves more data
// in the same transaction. A call with that bit moves none: it commits or rolls back by commitOk
// and closes the session. Returns 0 or the failure's code, with a text in message.
long AdptPluginServe(EzrObject* adapter, int input, uint8_t* mode, int commitOk, char* message, size_t size) {
  copyMessage("", message, size);
  const uint8_t in = mode ? *mode : 0;
  if (mode) *mode = 0;
  try {
    AdptSession* s = nullptr;
    {
      std::lock_guard<std::mutex> lock(gSessionsLock);
      auto it = gSessions.find(adapter);
      if (it != gSessions.end()) s = it->second;
      // Removed under the lock before it is ended, so no later call can find a session that is
      // being deleted.
      if (s && (in & RM_MODE_KEEP_OPEN)) gSessions.erase(it);
    }
    if (in & RM_MODE_KEEP_OPEN) {
      // The commit or rollback of what the last call left open.
      if (!s) return 0;
      long rc = AdptSessionStop(s, commitOk ? 0 : 1);
      // Copied before the close, which deletes the session and its text.
      copyMessage(s->message, message, size);
      const long closed = AdptSessionClose(s);
      return rc != 0 ? rc : closed;
    }
    long rc = 0;
    const bool fresh = !s;
    if (fresh) {
      EzrObject* card = nullptr;
      CARDINFO info;
      if (ezrPropertyGetObject(adapter, EZR_PROP_PARENT, 0, &card) != EZR_OK ||
          ezrCardGetCardInfo(card, &info) != EZR_OK) {
        copyMessage("not the adapter object of a card", message, size);
        return EZR_E_OBJECT;
      }
      AdptPlugin* plugin = AdptPluginForType(info.wAdapterType, &rc);
      if (!plugin) {
        copyMessage("the adapter library cannot be loaded", message, size);
        return rc;
      }
      s = AdptSessionOpen(plugin, card, &rc);
      if (!s) {
        copyMessage("the adapter refused its properties", message, size);
        return rc;
      }
      // Set before the start, so that the adapter has the message id by the time Get runs.
      if (input && s->adapter->Property(EZR_ADPROP_CALL_KIND).GetInt() == kCallKindTriggered) {
        rc = giveTriggeringMessage(s, info);
        if (rc != 0) {
          copyMessage(rc == ADPT_E_BAD_MESSAGE_ID ? "the card's source is not the id of a message" : "out of memory",
                      message, size);
          AdptSessionClose(s);
          return rc;
        }
      }
      rc = AdptSessionStart(s, input ? EZR_NOTIFY_GETSTART : EZR_NOTIFY_PUTSTART);
    }
    int got = 0;
    if (rc == 0) {
      CEzrStream& stream = input ? s->adapter->GetOutputStream() : s->adapter->GetInputStream();
      if (input) {
        // Each get starts with an empty stream and is rewound afterwards, so the stream holds just
        // this call's data and is read from its beginning.
        stream.SetSize(0);
        rc = AdptSessionGet(s, &got);
      } else {
        stream.Seek(0, 0);
        rc = AdptSessionPut(s);
      }
      if (input) stream.Seek(0, 0);
    }
    copyMessage(s->message, message, size);
    if (rc != 0) {
      // A session from an earlier call is still in the table and must leave it before the close
      // deletes it; a fresh one was never entered.
      if (!fresh) {
        std::lock_guard<std::mutex> lock(gSessionsLock);
        gSessions.erase(adapter);
      }
      AdptSessionClose(s);
      return rc;
    }
    if (fresh) {
      std::lock_guard<std::mutex> lock(gSessionsLock);
      // Entered only after the first transfer succeeded, so the table holds sessions that are owed
      // a commit or rollback.
      gSessions[adapter] = s;
    }
    if (mode) {
      *mode = RM_MODE_KEEP_OPEN;
      // Tells a caller that fetches in bursts to stop: set when a get succeeded but reported no
      // message.
      if (input && (in & RM_MODE_FETCH) && !got) *mode |= RM_MODE_NO_MORE_BURSTS;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    copyMessage("out of memory", message, size);
    return ADPT_E_NO_MEMORY;
  } catch (...) {
    copyMessage("the adapter's streams cannot be reached", message, size);
    return EZR_E_OBJECT;
  }
}

// Plug-in adapter libraries of the adapter framework: a library is loaded by
// name and found through its exported "<name>_config" record
// (AdapterLibraryConfig, include/platform/ezradpt.h); the framework then
// drives a card's adapter through the record's six entry points and the
// adapter's and connection's virtual operations.
#ifndef VESP_ADPTPLUG_H
#define VESP_ADPTPLUG_H

#include <cstdint>

#include "platform/ezradpt.h"

// Failures of the framework itself (the plug-in's own codes pass through).
constexpr long ADPT_E_NO_LIBRARY = -50;   // the library cannot be loaded
constexpr long ADPT_E_NO_CONFIG = -51;    // it exports no "<name>_config"
constexpr long ADPT_E_BAD_CONFIG = -52;   // a record of another size, or an entry point missing
constexpr long ADPT_E_NOT_PLUGIN = -53;   // the adapter type has no plug-in library
constexpr long ADPT_E_BAD_MESSAGE_ID = -54;  // a triggered card's source is not a message id
constexpr long ADPT_E_NO_MEMORY = -10;

// A loaded plug-in library.
struct AdptPlugin;

// Loads the library name (a bare name such as "k4aq", or a path), finds the
// record "<base>_config" (base: the file name without "lib" and ".so..."),
// checks its size and its six entry points, and calls its
// InitializeLibrary. Null on failure, *rc (may be null) then one of the
// codes above or InitializeLibrary's result.
AdptPlugin* AdptPluginLoad(const char* name, long* rc);
const AdapterLibraryConfig* AdptPluginConfig(const AdptPlugin* plugin);
// Disconnects and destroys the library's idle connections, calls its
// DestroyLibrary and unloads it; DestroyLibrary's result.
long AdptPluginUnload(AdptPlugin* plugin);
// The plug-in of an adapter type (the type's exit library, table field 5),
// loaded at the first call and kept for the life of the process.
AdptPlugin* AdptPluginForType(uint16_t type, long* rc);

// One card's adapter of a plug-in, from creation to destruction.
struct AdptSession;

// Creates the plug-in's adapter on the card (an engine card object) and
// validates its properties. Null on failure, *rc the failure's code (the
// adapter's properties 0 and 1 told the plug-in's text before it was
// destroyed; AdptSessionMessage is not available then).
AdptSession* AdptSessionOpen(AdptPlugin* plugin, EzrObject* card, long* rc);
// Takes a connection (an idle one of the plug-in that the adapter's
// CompareConnection gives 0 and ValidateConnection accepts, else a new one
// it connects; an idle one that ValidateConnection refuses is disconnected
// and destroyed) and sends the start notification (EZR_NOTIFY_GETSTART,
// PUTSTART or LISTENSTART); then BeginTransaction.
long AdptSessionStart(AdptSession* session, int notify);
// Get (gotMessage: property 324), Put, Listen (0 one message reported, 1
// none) of the started session.
long AdptSessionGet(AdptSession* session, int* gotMessage);
long AdptSessionPut(AdptSession* session);
long AdptSessionListen(AdptSession* session, long* result);
// EndTransaction, the stop notification, and the connection goes back to
// the plug-in's idle connections (disconnected and destroyed instead when
// anything failed). Safe after a failed or missing start.
long AdptSessionStop(AdptSession* session, int rollback);
// Stops when started (rolling back), then destroys the adapter.
long AdptSessionClose(AdptSession* session);
// The adapter's text of its last failure (property 1); "" when none.
const char* AdptSessionMessage(const AdptSession* session);
CEzrAdapter* AdptSessionAdapter(const AdptSession* session);

// Serves one resource-manager call of a plug-in adapter's card: an
// ordinary call opens and starts a session on the adapter object's card
// (once per adapter object) and runs one Get (input) or Put; the session
// then keeps its transaction open, which *mode reports (bit 0). A commit
// call (mode bit 0 set on entry) ends it: committed when commitOk is
// non-zero, else rolled back, and closes the session. The result is 0 or
// the failure's code; message receives the adapter's text (at most size - 1
// characters). The get of a card that a watch triggers on (adapter property
// 305 = 15) reads the message whose id, as 32 hexadecimal digits, is the
// card's source name: the session's collection in property 316 holds it.
long AdptPluginServe(EzrObject* adapter, int input, uint8_t* mode, int commitOk, char* message, size_t size);

#endif

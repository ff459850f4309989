// The engine's object model: map, card, adapter, connection and stream
// objects. Every object has numbered properties (index 0 throughout this
// system) holding an integer, a text, a pointer or a link to another object.
// A map object owns its card objects, a card its adapter object, an adapter
// its two streams (property 319 the output stream, 320 the input stream).
// Objects are plain handles; every call checks that the handle names a live
// object of the right kind, so a destroyed or foreign handle gives an error
// instead of a crash.
#ifndef VESP_EZROBJ_H
#define VESP_EZROBJ_H

#include <cstdint>

#include "cardinfo.h"
#include "maprun.h"

// An object handle. It is void so that the records that keep objects in
// pointer fields hand them over without casts.
typedef void EzrObject;
// One page of data to be written into a stream (ezrStreamNewPageRef).
typedef struct EzrPage EzrPage;

// Object kinds (EzrCheckObjectValid, ezrObjectCreate).
constexpr uint32_t EZR_KIND_MAP = 0x1001;
constexpr uint32_t EZR_KIND_CARD = 0x1002;
constexpr uint32_t EZR_KIND_ADAPTER = 0x1003;
constexpr uint32_t EZR_KIND_CONNECTION = 0x1004;
constexpr uint32_t EZR_KIND_STREAM = 0x1005;

// Results: 0 success, below 0 a failure.
constexpr int EZR_OK = 0;
constexpr int EZR_E_OBJECT = -1;    // not a live object of the kind needed
constexpr int EZR_E_ARG = -2;       // a bad argument (null out-pointer, bad number)
constexpr int EZR_E_NOTFOUND = -3;  // no such property, card or linked object
constexpr int EZR_E_TYPE = -4;      // the property holds another kind of value
constexpr int EZR_E_MEMORY = -5;
constexpr int EZR_E_RANGE = -6;     // a position or size out of range
constexpr int EZR_E_IO = -7;        // a file could not be written

// Property numbers the object model fills itself.
constexpr uint32_t EZR_PROP_RESULT = 0;           // map: the map's code; adapter: result code
constexpr uint32_t EZR_PROP_PARENT = 2;           // card: its map; adapter: its card
constexpr uint32_t EZR_PROP_MAP_PATH = 100;       // map: the compiled map's path
constexpr uint32_t EZR_PROP_MAP_INSTANCE = 101;   // map: the run instance
constexpr uint32_t EZR_PROP_CARD_NUMBER = 201;    // card: number within its direction
constexpr uint32_t EZR_PROP_CARD_DIRECTION = 202; // card: 1 input, 0 output
constexpr uint32_t EZR_PROP_COMMAND = 318;        // adapter: the adapter command line
constexpr uint32_t EZR_PROP_OUTPUT_STREAM = 319;  // adapter: data to be written to the target
constexpr uint32_t EZR_PROP_INPUT_STREAM = 320;   // adapter: data read from the source

// Map events (ezrMapReportEvent).
constexpr uint32_t EZR_EVENT_INPUT_PROGRESS = 1;
constexpr uint32_t EZR_EVENT_INPUT_END = 2;
constexpr uint32_t EZR_EVENT_OUTPUT_PROGRESS = 4;
constexpr uint32_t EZR_EVENT_OUTPUT_END = 8;
constexpr uint32_t EZR_EVENT_PROGRESS = 16;
constexpr uint32_t EZR_EVENT_BURST_END = 32;
constexpr uint32_t EZR_EVENT_MAP_START = 64;
constexpr uint32_t EZR_EVENT_MAP_END = 128;

extern "C" {

// ---- Objects and properties ----
// A free-standing object of a kind (adapter plug-ins make their connection
// objects this way). 0 and *out, or an error.
int ezrObjectCreate(uint32_t kind, EzrObject** out);
// Destroys an object and everything it owns; a card is taken off its map.
int ezrObjectDestroy(EzrObject* object);
// 0 when object is a live object of that kind, else EZR_E_OBJECT.
int EzrCheckObjectValid(EzrObject* object, uint32_t kind);

int ezrPropertySetInteger(EzrObject* object, uint32_t id, uint32_t index, int32_t value);
// An integer property that was never set reads as 0 (result 0).
int ezrPropertyGetInteger(EzrObject* object, uint32_t id, uint32_t index, int32_t* value);
// The text is copied into the object.
int ezrPropertySetText(EzrObject* object, uint32_t id, uint32_t index, const char* text);
// *text points into the object (valid until the property changes or the
// object is destroyed), or is null when the property was never set (result 0).
int ezrPropertyGetText(EzrObject* object, uint32_t id, uint32_t index, const char** text);
int ezrPropertySetPtr(EzrObject* object, uint32_t id, uint32_t index, void* value);
int ezrPropertyGetPtr(EzrObject* object, uint32_t id, uint32_t index, void** value);
// A link to another object (the object model does not own it).
int ezrPropertySetObject(EzrObject* object, uint32_t id, uint32_t index, EzrObject* value);
// EZR_E_NOTFOUND when no link is set or the linked object is gone.
int ezrPropertyGetObject(EzrObject* object, uint32_t id, uint32_t index, EzrObject** value);

// ---- Maps and cards ----
// A map object for the compiled map at path with one card object per card
// (inputs are the cards with CARD_FLAG_INPUT; numbered within their direction
// in array order), each with its adapter object and the adapter's streams.
// statusProc (may be null) and context are the map's status procedure.
int ezrMapCreateAllObjects(EzrObject** map, const char* path, EXEOPTS* exeOpts, CARDINFO* cards,
                           uint32_t count, RunStatusProc statusProc, void* context);
// Replaces the card information of the map's cards (as many records as the
// map has cards).
int ezrMapUpdateCardInfos(EzrObject* map, CARDINFO* cards);
// Card object by its 1-based number among the inputs or the outputs.
int ezrMapGetInputCardObject(EzrObject* map, uint32_t number, EzrObject** card);
int ezrMapGetOutputCardObject(EzrObject* map, uint32_t number, EzrObject** card);
// A new card object (with adapter and streams) for a copy of info, attached
// to the map beside its own cards; ezrMapDetachCard destroys it again.
int ezrMapAttachCard(EzrObject* map, EzrObject** card, CARDINFO* info);
int ezrMapDetachCard(EzrObject* map, EzrObject* card);
// Records an event of the map (EZR_EVENT_...) with its two numbers. Event 64
// makes the map the calling thread's running map until its event 128.
int ezrMapReportEvent(EzrObject* map, uint32_t event, uint32_t a, uint32_t b);
// What the map's status procedure says: statusProc(map, null, context); 1
// when the map has none or the handle is bad.
int ezrMapStatusProcedure(EzrObject* map);
int ezrCardGetAdapterObject(EzrObject* card, EzrObject** adapter);
// A copy of the card's card information.
int ezrCardGetCardInfo(EzrObject* card, CARDINFO* info);

// ---- Streams: byte counts and positions are 32-bit ----
// Reads up to count bytes from the position; *read may be 0 at the end.
int ezrStreamRead(EzrObject* stream, void* buffer, uint32_t count, uint32_t* read);
// Writes count bytes at the position (over or past the end).
int ezrStreamWrite(EzrObject* stream, const void* buffer, uint32_t count);
// whence 0 from the start, 1 from the position, 2 from the end; a position
// before the start is refused, one past the end stops at the end.
int ezrStreamSeek(EzrObject* stream, int64_t offset, int whence);
int ezrStreamTell(EzrObject* stream, uint32_t* position);
int ezrStreamGetSize(EzrObject* stream, uint32_t* size);
// Cuts or zero-extends the data; the position stays within it.
int ezrStreamSetSize(EzrObject* stream, uint32_t size);
// A page that refers to length bytes of the caller's data; it is consumed
// (and the data copied) by ezrStreamWritePage.
int ezrStreamNewPageRef(EzrObject* stream, EzrPage** page, const void* data, uint32_t length);
int ezrStreamWritePage(EzrObject* stream, EzrPage* page);
// Writes the whole stream to a file (created mode 0666, emptied, or appended
// to when append is non-zero).
int ezrStreamToFile(EzrObject* stream, const char* path, int append);

}  // extern "C"

#endif

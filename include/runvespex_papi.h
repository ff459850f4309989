// The in-process map interface: a library loaded into the process loads a
// compiled map once (from a file or from a memory image), runs it any
// number of times with card information, input data and output data passed
// in memory, optionally through engine instances and under a debugger's
// breakpoint table, and gets back the map's return code, its status text
// and the data of its output cards. Counted set-up with InitPAPI/ExitPAPI.
//
// Order of use: InitPAPI -> LoadMapSet -> { RunMapSet | LoadMapInstance(Ex)
// -> RunMapInstance / DebugMapInstance ... -> FreeMapInstance };
// FreeEchoData after each run that returned output data -> FreeMapSet ->
// ExitPAPI. The run calls also work without InitPAPI: a run then makes an
// engine table of its own and destroys it at its end.
#ifndef VESP_RUNVESPEX_PAPI_H
#define VESP_RUNVESPEX_PAPI_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "cardinfo.h"
#include "mapset.h"
#include "maprun.h"
#include "platform/engine.h"
#include "vespioex.h"

static_assert(sizeof(MapSet) == 1536);
static_assert(offsetof(MapSet, exeOpts) == 8);
static_assert(offsetof(MapSet, szPath) == 1272);

// The status context area of an instance (48 bytes): the head of an
// EngineIoContext, so that PAPIStatusProc reads either the same way.
struct PapiStatusContext {
  EngineIoVector* pVector;    // 0
  uint32_t dwBurstCount;      // 8
  uint32_t dwReserved12[4];   // 12
  uint32_t dwReserved28;      // 28
  MAPSTORUN* pRun;            // 32: the run in progress through the instance, else null
  uint32_t bRunning;          // 40
  uint16_t wReserved44[2];    // 44
};
static_assert(sizeof(PapiStatusContext) == 48);
static_assert(offsetof(PapiStatusContext, dwBurstCount) == offsetof(EngineIoContext, dwBurstCount));
static_assert(offsetof(PapiStatusContext, pRun) == offsetof(EngineIoContext, pRun));
static_assert(offsetof(PapiStatusContext, bRunning) == offsetof(EngineIoContext, bRunning));

// An engine instance of a loaded map set (64 bytes).
struct MapInstance {
  MapSet* pMapSet;                  // 0: the set it was made from
  void* hInstance;                  // 8: GetInstance
  PapiStatusContext statusContext;  // 16: cleared when the instance is made
};
static_assert(sizeof(MapInstance) == 64);
static_assert(offsetof(MapInstance, hInstance) == 8);
static_assert(offsetof(MapInstance, statusContext) == 16);

// One piece of echo data (16 bytes). Input pieces name a card by its number
// among all cards (inputs come first); output pieces an output card by its
// number among the outputs (1 the first), 0 the audit log held in memory.
struct EchoPiece {
  void* pData;        // 0
  uint32_t dwLength;  // 8
  uint16_t wCard;     // 12
  uint16_t wReserved; // 14
};
static_assert(sizeof(EchoPiece) == 16);
static_assert(offsetof(EchoPiece, dwLength) == 8);
static_assert(offsetof(EchoPiece, wCard) == 12);

// The caller's echo data of one direction (24 bytes).
struct EchoDescriptor {
  uint8_t* pBuffer;      // 0: output: the run's return buffer the pieces point into (FreeEchoData)
  EchoPiece* pPieces;    // 8
  uint16_t wCount;       // 16
  uint8_t bReserved[6];  // 18
};
static_assert(sizeof(EchoDescriptor) == 24);
static_assert(offsetof(EchoDescriptor, pPieces) == 8);
static_assert(offsetof(EchoDescriptor, wCount) == 16);

// Results of the interface besides the run loop's codes.
constexpr int PAPI_TABLE_FAILED = 1;       // InitPAPI: engine table or alias table failed
constexpr uint16_t PAPI_NO_SET = 65535;    // run call without handle and instance; LoadMapSet's initial error
constexpr int PAPI_NO_CARD_COPY = 50;      // the card copies cannot be allocated
constexpr int PAPI_NO_ECHO_ENTRIES = 70;   // the echo entries cannot be allocated

extern "C" {

// ---- Process state ----
extern pthread_mutex_t gmtInitPAPI;
extern int cntInitPAPI;        // InitPAPI calls not yet matched by ExitPAPI
extern int bDidInitAPI;        // 1 while the interface is up with its engine table
extern int bvespNewInitAPI;    // 1 once this interface set the run interface up
// Map-object instance numbers: [0] RunMapInstance, [1] DebugMapInstance.
extern int32_t mapInstanceUnique[2];

// ---- Set-up ----
// Counted start: 0; 1 (engine table or alias table failed); 179 (the run
// interface cannot be set up); or the file-access registry's status. A later
// call only loads or refreshes the alias table (when a file is given).
int InitPAPI(const char* aliasFile);
// Counted stop: the last one destroys the engine table and the alias table.
void ExitPAPI(void);
// Reloads the resource-alias table from the file: 0, or 1 when there is no
// table or the reload fails.
int RefreshResourceNames(const char* aliasFile);

// ---- Map sets ----
// Loads a map from its file, or with image and a non-zero imageSize from
// that memory image (which needs to stay valid only during the call). The
// handle, with the map's EXEOPTS block, card array and count in the out-
// parameters; null with the engine's error in *errorOut (65535 when none).
RunParmExtension* LoadMapSet(const char* mapPath, EXEOPTS** exeOptsOut, CARDINFO** cardsOut,
                             uint16_t* cardCountOut, uint16_t* errorOut, const void* image, uint32_t imageSize);
// Frees the set, its cards and loaded map, the handle and the EXEOPTS block. 1.
int FreeMapSet(RunParmExtension* handle, EXEOPTS* exeOpts, void* reserved);

// ---- Instances ----
MapInstance* LoadMapInstance(RunParmExtension* handle);
// The same, and PAPIStatusProc and the instance's status context area.
MapInstance* LoadMapInstanceEx(RunParmExtension* handle, RunStatusProc* statusProcOut, void** statusContextOut);
// 1; 0 when no I/O vector can be made (the instance is kept then).
int FreeMapInstance(MapInstance* instance);

// ---- Runs ----
// One run; the map's return code (low 16 bits), its status text into
// message (at most messageSize - 1 characters; nothing for a null buffer or
// size 0). The caller's cards are the same after the run as before.
uint16_t RunMapSet(RunParmExtension* handle, EXEOPTS* exeOpts, CARDINFO* cards, uint16_t cardCount,
                   EchoDescriptor* echoIn, EchoDescriptor* echoOut, char* message, uint16_t messageSize);
uint16_t RunMapInstance(MapInstance* instance, EzrObject* mapObject, EXEOPTS* exeOpts, CARDINFO* cards,
                        uint16_t cardCount, EchoDescriptor* echoIn, EchoDescriptor* echoOut, char* message,
                        uint16_t messageSize);
uint16_t DebugMapInstance(MapInstance* instance, EzrObject* mapObject, EXEOPTS* exeOpts, CARDINFO* cards,
                          uint16_t cardCount, EchoDescriptor* echoIn, EchoDescriptor* echoOut, char* message,
                          uint16_t messageSize, void* breakpointTable);
// Releases the output buffer of a run and clears the descriptor. 1.
int FreeEchoData(EchoDescriptor* echoOut);
// The common runner of the three run calls.
int CallRunMap(EzrObject* mapObject, RunParmExtension* handle, MapInstance* instance, EXEOPTS* exeOpts,
               CARDINFO* cards, uint32_t cardCount, EchoDescriptor* echoIn, EchoDescriptor* echoOut, char* message,
               uint32_t messageSize);

// ---- Memory image callbacks (slots 0, 2, 3 and 5 while a map loads from memory) ----
int32_t runvespOpen(EngineIoContext* context, const char* name, uint16_t kind, uint16_t flags);
// whence 0 from the start, 1 from the position, 2 the size minus the
// offset; -1 (position unchanged) for a position outside 0 to the size.
int32_t runvespSeek(EngineIoContext* context, int32_t handle, uint32_t offset, uint16_t whence);
// At most count bytes from the position; 0 at or past the end.
int32_t runvespRead(EngineIoContext* context, int32_t handle, void* buffer, uint32_t count);
int32_t runvespClose(EngineIoContext* context, int32_t handle, uint32_t keep);

// The engine status callback of in-process loads and runs: reports
// progress to the run's map object; 1 go on, or the map object's verdict.
int PAPIStatusProc(void* context, char* text, EngineStatusRecord* statusRecord);

}  // extern "C"

#endif

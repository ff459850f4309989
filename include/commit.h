// End-of-run commit and rollback, and the engine callbacks that close cards
// and bursts (vector slots 8 and 9). DoCleanup settles a map's cards at the
// end of a card, a burst or the run: adapter transactions are committed or
// rolled back through the resource manager or the adapter's exit function,
// shadow files are put in place over their targets or removed, deferred
// clean-up entries of the current level are settled and card backups
// written. A commit failure on a map that had succeeded turns its code into
// 75 (input card) or 76 (output card).
#ifndef VESP_COMMIT_H
#define VESP_COMMIT_H

#include <cstdint>

#include "cardrunstate.h"
#include "deferredcleanup.h"
#include "platform/engine.h"
#include "maprun.h"

struct EngineIoContext;

// Codes a commit gives a map that had succeeded.
constexpr uint16_t MAPCODE_INPUT_ADAPTER_FAILED = 75;
constexpr uint16_t MAPCODE_OUTPUT_ADAPTER_FAILED = 76;
// The code of a memory or stream failure of the commit.
constexpr uint16_t MAPCODE_NO_MEMORY = 50;

// DoCleanup's card argument for all cards.
constexpr int CLEANUP_ALL_CARDS = -1;

extern "C" {

// Commits or rolls back the run's cards. card is CLEANUP_ALL_CARDS, or the
// position of one card (then only that card is settled: no deferred entries,
// backups or stream emptying). With final 0, file cards and cards of map
// scope are left alone, and with all cards only handles in burst-offset mode
// are settled. Returns the map's code (16 bits), 75 or 76 after the first
// failure on a successful map, 50 when an output stream cannot be emptied.
uint16_t DoCleanup(MAPSTORUN* run, EngineIoVector* vector, uint32_t code, int final, int card);

// Puts a shadow in place over its target: appended to an existing target for
// an output card with the append flag, else renamed over it. 0, or -99998
// with the shadow left in place (an append that fails part-way cuts the
// target back to its old end first). run may be null (no journal update);
// card is the card's position (its journal slot).
int32_t RenameShadowFile(EngineIoContext* context, MAPSTORUN* run, const char* shadow, const char* target,
                         int input, int append, int card);

// Settles a deferred entry that stands for a shadow file (adapter type 0)
// under the map's effective code and frees its two names. 0.
int32_t DoShadowRenamePAC(EngineIoContext* context, DeferredCleanupEntry* entry, uint32_t code);

// Appends the card's current data to its backup file; handle is the
// handle's table position plus 1. 1 written, 0 not; a backup file that
// cannot be opened switches the card's backups off for the rest of the run.
int32_t BackupAdapter(EngineIoContext* context, MAPSTORUN* run, EngineIoVector* vector, int handle, int card,
                      int append, int final, int cardArgument);

// Closes card's backup file at the end of the run: with keep the new
// backup is put in place over the old one (1), else it is dropped and the
// old backup stays (0; also when there is no open backup). A backup that
// cannot be put in place reaches the card's message and switches the card's
// backups off.
int32_t vespCloseBackup(EngineIoContext* context, MAPSTORUN* run, int card, int keep);

// Slot 8: the engine ends a card. 0; for an input 1 when its data has ended;
// -1 on failure.
int32_t vespEndCard(EngineIoContext* context, int32_t handle, uint32_t count, int32_t burstFlag,
                    uint16_t cardCode);

// Slot 9: the engine ends a burst. 0 when the burst's code (after its
// commit) is a success for the run's warning mask, else the code; the code
// is kept as the run's map return code either way.
uint32_t vespEndBurst(EngineIoContext* context, uint16_t burstCode, uint16_t restarting);

}  // extern "C"

#endif

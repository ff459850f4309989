// Run parameters of a watch and its pending queues: allocation, filling,
// copying and freeing of a THREADPARAM with its THREADIO cards, the heap
// copies (PendingEntry) that wait on one of the watch's two queues, and the
// high and low marks that pause and continue the watch's trigger at the
// resource manager.
//
// Ownership: the card array and each card's wildcard text belong to the
// parameter whose bCardsAllocated is 1 and are freed by FreeThreadParam,
// which leaves the record itself alone. A record is freed with free only when
// its bHeapEntry is 1.
//
// Locking: a watch's queues, its pending count and its paused-by-high-mark
// flag change only under the watch's pending lock (ttr[w].pendingLock); its
// live-run count only under its run lock. Lock order: pending lock, then the
// run lock, then the status lock of DoStat.
#ifndef VESP_PENDING_H
#define VESP_PENDING_H

#include <cstdint>

#include "threadparam.h"

// A heap-allocated THREADPARAM with bQueued 1, bHeapEntry 1 and tQueued set,
// linked into exactly one queue of its watch. It owns its card array.
typedef THREADPARAM PendingEntry;

// The arriving-card argument of FillThreadParam when no card arrived (the timer).
constexpr uint16_t NO_ARRIVING_CARD = 65535;

extern "C" {

// Zeroes the record and gives it a zero-filled card array for inputs plus
// outputs: 1, or 0 (message 4106) when memory runs out.
int AllocThreadParam(THREADPARAM* pParam, uint16_t wInputs, uint16_t wOutputs);

// Frees the card array and the cards' wildcard texts when the parameter
// owns them; a second call is refused with message 1122 and frees nothing.
void FreeThreadParam(THREADPARAM* pParam);

// Fills a freshly allocated parameter from watch wWatch: map path, counts,
// card names and types, wildcard information, earliest dispatch time; raises
// the watch's live-run count. wArrivingCard is the input that arrived, or
// NO_ARRIVING_CARD. 1, or 0 for a watch number that was never loaded.
int FillThreadParam(THREADPARAM* pParam, uint16_t wWatch, uint16_t wArrivingCard);

// A deep copy (own card array and wildcard texts); the journal, run-entry
// id, return code, map-run record and clean-up list are not taken and the
// copy is never a heap entry. 1, or 0 (message 4112) with no usable card
// array in the target.
int CopyThreadParam(THREADPARAM* pTo, const THREADPARAM* pFrom);

// Queues a heap copy of the parameter on watch dwWatch's queue and releases
// the parameter (its card array; the record too when it is a heap entry).
// Takes the pending lock itself and applies the high mark after releasing
// it. The new entry, or null: no memory (the parameter stays the caller's) or
// a refused duplicate (the copy is freed, the parameter already released).
PendingEntry* LinkPendingThread(THREADPARAM* pParam, uint32_t dwWatch);

// Name-ordered insertion of an entry into a non-empty name queue, then the
// high-mark decision. The caller holds the pending lock and, once it has
// released it, calls ApplyPendingMarks. The entry, or null when it was
// refused as a duplicate (the entry is then not linked and stays the
// caller's).
PendingEntry* LinkPendingThreadByName(PendingEntry* pEntry, uint32_t dwWatch);

// Name walk over watch dwWatch's name queue, by the name of card wCard.
// link 0: looks for an entry whose card holds pszName; 1 and *ppEntry when
// found, else 0. link 1: inserts *ppEntry (its card wCard holds pszName) and
// raises the pending count; 1 inserted, 0 refused (an equal name on a file
// card, message 1123). The caller holds the pending lock.
int FindPendingThreadByName(PendingEntry** ppEntry, const char* pszName, uint32_t dwWatch, uint16_t wCard,
                            int link);

// Takes an entry off the queue its watch's order uses, lowers the pending
// count and applies the low mark. The caller holds the pending lock. 1.
int UnlinkPendingThread(PendingEntry* pEntry, uint32_t dwWatch);

// Pauses or continues the watch's trigger at the resource manager as its
// paused-by-high-mark flag now says, if it is not already so. Called without
// the pending lock after a high-mark decision; UnlinkPendingThread calls it
// itself.
void ApplyPendingMarks(uint32_t dwWatch);

// The lookup for an arrival without wildcard text: 0 and *ppFound when an
// open parameter of the watch takes the arrival, 1 when a new parameter is
// needed.
int NewVespThreadParam(THREADPARAM** ppFound, uint16_t wWatch, uint16_t wCard, const char* pszName,
                       uint32_t isTrigger);

// The thread priority level configured for a watch priority.
int32_t GetVespThreadPriority(uint16_t wPriority);

}  // extern "C"

#endif

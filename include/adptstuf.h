// Trigger intake from the resource manager: the start-up step that binds the
// file adapter library, hands the resource manager the launcher's callbacks
// and every watch's map object (InitAdapters), and the trigger callback that
// attaches each arrival to a run parameter of its watch, carries the text
// its wildcard matched into the watch's other cards, registers its pending
// entry and queues the parameter for the pending dispatcher (LaunchAdapter).
//
// Locking: everything the intake changes on a queued parameter (card names,
// arrived, registered, ready) is changed under the watch's pending lock,
// which the lookup of that parameter took; a new parameter is the
// callback's own until LinkPendingThread queues its copy.
#ifndef VESP_ADPTSTUF_H
#define VESP_ADPTSTUF_H

#include <cstdint>

#include "threadparam.h"
#include "watch.h"

extern "C" {

// The callback tables handed to the resource manager.
extern const TriggerCallbackTable adptTriggerCallbacks;
extern const MonitorCallbackTable adptMonitorCallbacks;

// Start-up: loads "k4file", binds and calls its journal (when journaling is
// configured) and settings entry points, registers the callback tables and
// every watch's map object with the resource manager, and restores the
// saved command texts of the watches' database cards. 1, or 0 (start-up
// ends).
int InitAdapters(void);

// The trigger callback of the resource manager (its own thread).
void LaunchAdapter(TriggerComboList* pList);

// The open run parameter of watch wWatch that takes an arrival with
// wildcard text on card wCard: 0 and *ppFound when one was found (its card
// wCard now carries pszName), or when the arrival is a duplicate of an
// arrived trigger card (*pDuplicate 1); 1 when a new parameter is needed. A
// null text hands over to NewVespThreadParam.
int NewVespThreadParamEx(THREADPARAM** ppFound, uint16_t wWatch, uint16_t wCard, const char* pszName,
                         uint32_t isTrigger, const char* pszText, uint32_t dwTextLen, uint32_t* pDuplicate);

// Carries the text the arriving card wCard's wildcard matched into the
// parameter's other cards, by the watch definition's patterns; card wCard
// keeps its own copy of the text. 1; 0 (nothing changed, message 4135) when
// a name built from the text would not fit a card. A null text hands over
// to ResolveWildCards.
int ResolveWildCardsEx(THREADPARAM* pParam, EVENT_TRIGGER* pWatch, uint16_t wCard, const char* pszText,
                       uint32_t dwTextLen);
// The same with the text cut from the parameter's wildcard card's current
// name ('*' the only wildcard). 0 without a wildcard card (or when a name
// would not fit), else 1.
int ResolveWildCards(THREADPARAM* pParam, EVENT_TRIGGER* pWatch, uint16_t wCard);

// 1 when the whole name matches the mask ('*' any run of characters, '?'
// one character, anything else itself, case-sensitively), else 0.
int MatchMask(const char* pszMask, const char* pszName);
// MatchMask for a mask that begins with '*'.
int Asterisk(const char* pszMask, const char* pszName);

}  // extern "C"

#endif

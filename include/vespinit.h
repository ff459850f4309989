// Per-map run settings: the constructor that fills a map record from the
// map's card information and execution options, and its path helper.
#ifndef VESP_VESPINIT_H
#define VESP_VESPINIT_H

struct MAPSTORUN;

extern "C" {

// Console state cleared for every map named: usage shown.
extern int bUsage;
// The short program name shown in console banners ("zemr").
extern char szShortAppName[16];

// Fills the run settings of a map record from its EXEOPTS copy (retry, work
// files, audit levels and names, validation, trace, paging, century, warning
// mask, work-file prefix, trace and audit file). With loadCards set it first
// reads the map's card information and EXEOPTS from the engine into the
// record (a failure leaves the card array null; the run loop tries again).
// loadCards 0: the caller has put both there already.
void InitStuff(MAPSTORUN* map, int loadCards);

// Removes one trailing "/" from a path of more than 3 characters; a null or
// shorter text is left as it is.
void FixDirString(char* text);

}  // extern "C"

#endif

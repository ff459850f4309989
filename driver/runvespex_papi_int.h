// Inside the in-process map interface: the split of a run's return buffer
// into the caller's output pieces.
#ifndef VESP_RUNVESPEX_PAPI_INT_H
#define VESP_RUNVESPEX_PAPI_INT_H

#include <cstdint>

#include "runvespex_papi.h"

namespace papi {

// Points the output pieces into buffer (length bytes, not terminated): for
// the card numbers 1 to outputCards and then 0, a card that has a piece
// takes "<decimal length><one separator><data>" at the position. A length
// without digits or one that runs past the end stops the split; pieces
// whose card is not met keep their data and length.
void SplitReturn(const uint8_t* buffer, uint32_t length, EchoDescriptor* out, uint32_t outputCards);

}  // namespace papi

#endif

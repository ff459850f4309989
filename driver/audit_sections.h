// Sections of the map audit document formatted from a run's records. The
// writers of audit.h judge whether a section is due and hand these the run's
// audit handle as a sink.
#pragma once

#include <cstdint>

#include "audit_text.h"

struct MAPSTORUN;

// The MapSettings section: the map's execution options.
void AuditWriteMapSettings(AuditSink* sink, const MAPSTORUN* run);
// The DataSettings section: one block per card. A card whose saved backup
// flags are set takes them back as its backup flags.
void AuditWriteDataSettings(AuditSink* sink, MAPSTORUN* run);

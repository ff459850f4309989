// Pieces the system-definition loader's files share.
#pragma once

#include "launchio.h"

// Forces the last byte of every text field the launcher reads to NUL.
void TerminateWatchTexts(EVENT_TRIGGER* pet);
void TerminateInputTexts(MAPINPUTCARDS* pic);
void TerminateOutputTexts(MAPOUTPUTCARDS* poc);

// Logs the localised text of a resource key as the fatal message 5116.
void ReportKey(const char* pszKey);

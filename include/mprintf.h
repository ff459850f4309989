// Console output to standard error, paged when screen control is on.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern int bScreenControl; // paging on (non-zero) or off; 0 at start
extern int nScreenLines;   // screen height in lines
extern int row;            // lines shown since the last pause

// Writes `text` to standard error (paging as described); returns 0.
int vesp_printf(const char* text);

#ifdef __cplusplus
}
#endif

// Test control of the Oracle adapter support library stand-in.
#ifndef VESP_ADPORATEST_H
#define VESP_ADPORATEST_H

// The statement of the latest AdpWriteLobs call of the process ("" before
// the first); valid until the next call.
const char* adpTestLastLobStatement();

#endif

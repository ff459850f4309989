// Test controls of the Oracle client stand-in: injected failures, a record
// of the calls made, a clock offset, and the environment and service context
// that a global transaction's manager hands out (xaoEnv, xaoSvcCtx). They act
// on the calling process only.
#ifndef VESP_OCITEST_H
#define VESP_OCITEST_H

#include "oci.h"

extern "C" {

// The next call of the named function (as "OCISessionBegin") returns status
// (OCI_ERROR or OCI_SUCCESS_WITH_INFO) with ORA-ora in its error handle; a
// call that succeeds with information still does its work. Several
// injections for one name apply one per call, in the order given.
void ociTestFailNext(const char* function, int ora, sword status);
// The next `times` server attaches fail with ORA-ora.
void ociTestFailAttach(int times, int ora);
// Starts (on non-zero) or stops recording calls, and empties the record.
void ociTestRecord(int on);
// The record: one line per call, "Name(arguments)" (passwords show as "***").
// The text stays valid until the next call of the library.
const char* ociTestCalls(void);
// How many recorded calls have that name.
int ociTestCallCount(const char* function);
// Moves the library's clock (enqueue times, delays, expirations) by seconds.
void ociTestAdvanceClock(int seconds);
// Opens a session for user and password on the database the connect string
// names, under a new environment, and hands both out through xaoEnv and
// xaoSvcCtx until ociTestCloseXa. ORA number or 0.
int ociTestOpenXa(const char* connect, const char* user, const char* password);
void ociTestCloseXa(void);
// Forgets injections, the record and the clock offset.
void ociTestReset(void);

}  // extern "C"

#endif

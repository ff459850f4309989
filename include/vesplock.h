// File-access grants: cross-process shared and exclusive holds on open
// files, kept in the file-access registry (vespshm.h) and keyed by the
// file's device and inode.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Commands of vespFAC.
#define FAC_SHARED 1    // shared access (files and cards opened for reading)
#define FAC_EXCLUSIVE 2 // exclusive access (cards opened for writing)
#define FAC_RELEASE 3   // release this process's hold (at close)
// Statuses of vespFAC.
#define FAC_GRANTED 4  // granted; also a release that found no hold
#define FAC_RELEASED 5 // the hold was released or its share count lowered
#define FAC_IN_USE 6   // refused: another hold conflicts

// Grants or releases access to the open file `descriptor` for the calling
// process; `status` receives FAC_GRANTED, FAC_RELEASED or FAC_IN_USE.
// `name` names the file and is not used. 0, or -1 when the registry lock
// cannot be taken or released, the in-use byte cannot be set or cleared, or
// the grant step fails. Takes the registry lock itself.
int vespFAC(int descriptor, int command, int* status, const char* name);
// The grant step of vespFAC; called with the registry lock held and the
// in-use byte set. 0 / -1.
int doVespFAC(int descriptor, int command, int* status, const char* name);

#ifdef __cplusplus
}
#endif

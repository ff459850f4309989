// The audit writers' view of a run: its engine I/O vector, I/O context and
// run record, and the audit handle reached through the vector's callbacks.
#pragma once

#include <cstdint>

#include "audit_text.h"
#include "platform/engine.h"
#include "vesperan.h"
#include "vespioex.h"

struct MAPSTORUN;

struct AuditRun {
  EngineIoVector* vector;
  EngineIoContext* context;
  MAPSTORUN* run;
  AuditSink sink; // the run's audit handle, formatting in the run's 2500-byte scratch text
};

// Binds a to the run of the vector; false when the vector has no context or
// the context no run record.
bool AuditBind(AuditRun* a, EngineIoVector* vector);
// True when the run list is that of a map started by another map's RUN.
bool AuditRunChild(const AuditRun* a);
// The handle table entry at index, or null when index is outside the table.
IoHandle* AuditHandle(const AuditRun* a, uint32_t index);

// The vector's callbacks on the run's context (-1 when the slot is empty).
int32_t AuditIoSeek(const AuditRun* a, int32_t handle, uint32_t offset, uint16_t whence);
int32_t AuditIoRead(const AuditRun* a, int32_t handle, void* buffer, uint32_t count);
int32_t AuditIoWrite(const AuditRun* a, int32_t handle, const void* buffer, uint32_t count);
int32_t AuditIoOpen(const AuditRun* a, const char* name, uint16_t kind, uint16_t flags);
int32_t AuditIoClose(const AuditRun* a, int32_t handle, uint32_t keep);
int32_t AuditIoRemove(const AuditRun* a, const char* name, uint16_t mode);
int32_t AuditIoRename(const AuditRun* a, const char* from, const char* to, uint16_t unused);


// The audit writers' view of a run: binding to the vector and the audit
// handle's callbacks.
#include "audit_io.h"

#include "maprun.h"

namespace {

void writeToAudit(void* target, const char* text, uint32_t length) {
  const AuditRun* a = static_cast<const AuditRun*>(target);
  // The handle is read from the run on every piece, so a change of hAudit after binding takes
  // effect with the next write.
  AuditIoWrite(a, a->run->hAudit, text, length);
}

} // namespace

bool AuditBind(AuditRun* a, EngineIoVector* vector) {
  // The three pointers are stored step by step, so a failed bind leaves the later ones null and
  // the sink unset. The other functions here follow them unchecked and need a bind that returned
  // true.
  a->vector = vector;
  a->context = vector != nullptr ? vector->pContext : nullptr;
  a->run = a->context != nullptr ? a->context->pRun : nullptr;
  if (a->run == nullptr) return false;
  a->sink.write = writeToAudit;
  // The sink points back at this very AuditRun, which must therefore outlive the sink; a copied
  // AuditRun would still write through the original.
  a->sink.target = a;
  // Each formatted piece overwrites szWork2, so no text handed to AuditPutf may lie in it.
  a->sink.scratch = a->run->szWork2;
  a->sink.scratchSize = sizeof a->run->szWork2;
  return true;
}

bool AuditRunChild(const AuditRun* a) {
  // The context's own list takes precedence over the run's; with neither, the answer is false.
  const MapRunList* list = a->context->pRunList != nullptr ? a->context->pRunList : a->run->pRunList;
  return list != nullptr && list->bRunChild != 0;
}

IoHandle* AuditHandle(const AuditRun* a, uint32_t index) {
  // With a count of 4, indexes 0 to 3 are valid and 4 gives null.
  if (a->context->pHandles == nullptr || index >= a->context->wHandleCount) return nullptr;
  return &a->context->pHandles[index];
}

int32_t AuditIoSeek(const AuditRun* a, int32_t handle, uint32_t offset, uint16_t whence) {
  return a->vector->vespSeek != nullptr ? a->vector->vespSeek(a->context, handle, offset, whence) : -1;
}

int32_t AuditIoRead(const AuditRun* a, int32_t handle, void* buffer, uint32_t count) {
  return a->vector->vespRead != nullptr ? a->vector->vespRead(a->context, handle, buffer, count) : -1;
}

int32_t AuditIoWrite(const AuditRun* a, int32_t handle, const void* buffer, uint32_t count) {
  return a->vector->vespWrite != nullptr ? a->vector->vespWrite(a->context, handle, buffer, count) : -1;
}

int32_t AuditIoOpen(const AuditRun* a, const char* name, uint16_t kind, uint16_t flags) {
  return a->vector->vespOpen != nullptr ? a->vector->vespOpen(a->context, name, kind, flags) : -1;
}

int32_t AuditIoClose(const AuditRun* a, int32_t handle, uint32_t keep) {
  return a->vector->vespClose != nullptr ? a->vector->vespClose(a->context, handle, keep) : -1;
}

int32_t AuditIoRemove(const AuditRun* a, const char* name, uint16_t mode) {
  return a->vector->vespRemove != nullptr ? a->vector->vespRemove(a->context, name, mode) : -1;
}

int32_t AuditIoRename(const AuditRun* a, const char* from, const char* to, uint16_t unused) {
  return a->vector->vespRename != nullptr ? a->vector->vespRename(a->context, from, to, unused) : -1;
}

// The Oracle status rule every Oracle call of the adapter follows.
#pragma once

#include <new>

#include "ezrutil.h"
#include "k4aq.h"
#include "platform/adpora.h"

// Codes of adpOraLogError that let the caller go on besides 0.
constexpr int KAQ_ORA_CONTINUE_1 = 25228;
constexpr int KAQ_ORA_CONTINUE_2 = 25237;

// The error handle Oracle calls on connection take: the calling thread's own
// while a CKaqOwnError of that connection lives on it, else the
// connection's.
OCIError* _kaqErr(const CKaqConnection& connection);

// An error handle of the calling thread's own for connection (the polling
// thread's, the notification callback's) for the holder's life. Throws
// through the status rule when none can be allocated.
class CKaqOwnError {
public:
  CKaqOwnError(CKaqAdapter& adapter, CKaqConnection& connection, const char* function);
  ~CKaqOwnError();
  CKaqOwnError(const CKaqOwnError&) = delete;
  CKaqOwnError& operator=(const CKaqOwnError&) = delete;

private:
  OCIError* m_pErr;
  const CKaqConnection* m_pPrevConnection;
  OCIError* m_pPrevErr;
};

// Hands status to adpOraLogError with label (trace: the adapter's current
// trace, else gDebugTrace). 0, 25228 and 25237 are returned; any other
// result runs the adapter's error-trace step (none without an adapter),
// passes the status to adpOraLogError once more when that step reopened
// the trace, and is thrown as CEzrException(result, function).
int _kaqOracleStatus(CKaqAdapter* adapter, CKaqConnection& connection, const char* label, sword status,
                     const char* function);
inline int _kaqOracleStatus(CKaqAdapter& adapter, CKaqConnection& connection, const char* label, sword status,
                            const char* function) {
  return _kaqOracleStatus(&adapter, connection, label, status, function);
}

// Runs work under the trace guard: the rc of a CEzrException goes to the
// guard (unless the work set one); on any failure cleanup runs and the
// failure goes on.
template <typename Work, typename Cleanup>
void _kaqGuarded(CEzrTraceFunc& guard, Work work, Cleanup cleanup) {
  try {
    work();
  } catch (const CEzrException& e) {
    if (guard.GetRC() == KAQ_E_UNKNOWN) guard.SetRC(e.GetRC());
    cleanup();
    throw;
  } catch (...) {
    cleanup();
    throw;
  }
}

// Frees a descriptor member of that kind when there is one; null after.
template <typename T>
void _kaqFreeDescriptor(T*& descriptor, ub4 type) {
  if (descriptor) OCIDescriptorFree(descriptor, type);
  descriptor = nullptr;
}

// The catches of every framework operation with failure handling: no
// memory becomes the operation's own -10.
#define KAQ_OPERATION_END(name)                                                   \
  catch (const CEzrException& exception) {                                        \
    _FailOperation(&exception);                                                   \
  }                                                                               \
  catch (const std::bad_alloc&) {                                                 \
    const CEzrException exception(KAQ_E_MEMORY, name, gKaqErrLookup, KAQ_ERR_COUNT); \
    _FailOperation(&exception);                                                   \
  }                                                                               \
  catch (...) {                                                                   \
    _FailOperation(nullptr);                                                      \
  }

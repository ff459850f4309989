// The registry of live handles and values, error texts, the clock, the call
// record and injected failures of the Oracle client stand-in.
#include <signal.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "oci_internal.h"
#include "platform/ocitest.h"

namespace oci {
namespace {

// Keeps the process-wide state behind the client calls, under two locks: one for the table of live
// addresses and their type codes, one for the test state. A client call goes through enterCall,
// which records it and takes the next planned outcome. Injection then turns that outcome into an
// error before the work or a note after it. The ociTest functions fill, read and reset the same
// test state.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<const void*, ub4>& registry() {
  static std::unordered_map<const void*, ub4> r;
  return r;
}

struct Planned {
  int ora;
  sword status;
};

// Its fields are read and written under mu, apart from forkPrepare and forkDone, which touch only
// the lock.
struct TestState {
  std::mutex mu;
  // Planned outcomes by function name, used up in the order they were added.
  std::map<std::string, std::deque<Planned>> inject;
  int attachFailures = 0, attachOra = 0;
  bool recording = false;
  std::vector<std::string> calls;
  // Owns the text ociTestCalls returns, so that the pointer outlives the call.
  std::string joined;
  int64_t clockOffset = 0;
};
TestState& testState() {
  static TestState s;
  return s;
}

}  // namespace

// Holds both locks across a fork. Otherwise the child could inherit a lock held by a thread that
// does not exist there, and wait for it forever.
void forkPrepare() {
  registryMutex().lock();
  testState().mu.lock();
}

void forkDone() {
  testState().mu.unlock();
  registryMutex().unlock();
}

// Registering an address again replaces its type, which matters because the allocator reuses
// addresses.
void registerObject(const void* object, ub4 type) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry()[object] = type;
}

// Call it before the delete. After the delete another thread could get the same address and
// register it, and this would erase the new entry.
void forgetObject(const void* object) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(object);
}

// Compares the pointer without reading through it, so a freed or foreign pointer gives false. The
// lock is gone on return, so the caller must keep the object from being freed while using it.
bool isLive(const void* object, ub4 type) {
  if (!object) return false;
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(object);
  return it != registry().end() && it->second == type;
}

// For example, 942 with the detail "x" gives "ORA-00942: table or view does not exist (x)". A
// number not in the table gets the word "error".
std::string oraText(int ora, const std::string& detail) {
  static const std::map<int, const char*> texts = {
      {54, "resource busy"},
      {902, "invalid datatype"},
      {904, "invalid identifier"},
      {942, "table or view does not exist"},
      {955, "name is already used by an existing object"},
      {957, "duplicate column name"},
      {1036, "illegal variable name/number"},
      {1935, "missing user or role name"},
      {24001, "cannot create QUEUE_TABLE, already exists"},
      {24002, "QUEUE_TABLE does not exist"},
      {24006, "cannot create QUEUE, already exists"},
      {24018, "queue and queue table must have the same owner"},
      {24019, "identifier too long"},
      {24034, "application is already a subscriber for queue"},
      {24309, "already connected to a server"},
      {1007, "variable not in select list"},
      {1008, "not all variables bound"},
      {1017, "invalid username/password; logon denied"},
      {1031, "insufficient privileges"},
      {1403, "no data found"},
      {1405, "fetched column value is NULL"},
      {1406, "fetched column value was truncated"},
      {1722, "invalid number"},
      {1861, "literal does not match format string"},
      {900, "invalid SQL statement"},
      {1012, "not logged on"},
      {3114, "not connected to ORACLE"},
      {4043, "object does not exist"},
      {12154, "TNS:could not resolve the connect identifier specified"},
      {21560, "argument is null, invalid, or out of range"},
      {24010, "QUEUE does not exist"},
      {24033, "no recipients for message"},
      {24035, "AQ agent is not a subscriber for queue"},
      {24039, "queue not created for multiple consumers"},
      {24047, "invalid agent name"},
      {24315, "illegal attribute type"},
      {24338, "statement handle not executed"},
      {25207, "enqueue failed, queue is disabled from enqueueing"},
      {25215, "user_data type and queue type do not match"},
      {25228, "timeout or end-of-fetch during message dequeue"},
      {25231, "cannot dequeue because CONSUMER_NAME not specified"},
      {25237, "navigation option used out of sequence"},
      {25235, "fetched all messages in current transaction"},
  };
  char head[24];
  std::snprintf(head, sizeof head, "ORA-%05d: ", ora < 0 ? -ora : ora);
  auto it = texts.find(ora);
  std::string text = head;
  text += it == texts.end() ? "error" : it->second;
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

// Seconds since the epoch plus the test offset: after advances of 60 and 30 it runs 90 seconds
// ahead.
int64_t now() {
  std::lock_guard<std::mutex> lock(testState().mu);
  return static_cast<int64_t>(time(nullptr)) + testState().clockOffset;
}

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

bool processAlive(int64_t pid) {
  // kill treats zero and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. EPERM means that the process exists but belongs to another
  // user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void randomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on until size is zero.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source at all: fall back to the time and a counter, which
      // still gives ids that do not repeat within the process.
      static uint64_t counter = 0;
      uint64_t v = static_cast<uint64_t>(time(nullptr)) ^ (++counter * 0x9e3779b97f4a7c15ull);
      size_t k = size < sizeof v ? size : sizeof v;
      std::memcpy(p, &v, k);
      p += k;
      size -= k;
      continue;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Records the call before looking for a planned outcome, so calls made to fail are recorded too.
// *ora is written only when there is one.
sword enterCall(const char* function, const std::string& arguments, int* ora) {
  TestState& s = testState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.recording) s.calls.push_back(std::string(function) + "(" + arguments + ")");
  auto it = s.inject.find(function);
  // A used-up queue stays in the map, so an empty one counts as no plan.
  if (it == s.inject.end() || it->second.empty()) return OCI_SUCCESS;
  Planned inj = it->second.front();
  it->second.pop_front();
  *ora = inj.ora;
  return inj.status;
}

// Asked before the real work: true means the caller must stop and return status(). A planned
// success with info gives false here and is left to done.
bool Injection::fails(OCIError* error) const {
  if (status_ == OCI_SUCCESS || status_ == OCI_SUCCESS_WITH_INFO) return false;
  if (isLive(error, OCI_HTYPE_ERROR)) error->fail(ora_, "injected");
  return true;
}

// Asked after the work has succeeded. Without a live error handle to hold the note, the result is
// plain success.
sword Injection::done(OCIError* error) const {
  if (status_ != OCI_SUCCESS_WITH_INFO || !isLive(error, OCI_HTYPE_ERROR)) return OCI_SUCCESS;
  error->inform(ora_, "injected");
  return OCI_SUCCESS_WITH_INFO;
}

// After ociTestFailAttach(2, 12154), two calls give 12154 and the third gives 0.
int takeAttachFailure() {
  TestState& s = testState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.attachFailures <= 0) return 0;
  --s.attachFailures;
  return s.attachOra;
}

}  // namespace oci

extern "C" {

void ociTestFailNext(const char* function, int ora, sword status) {
  if (!function) return;
  auto& s = oci::testState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.inject[function].push_back({ora, status});
}

// Replaces an earlier plan, where ociTestFailNext adds to it.
void ociTestFailAttach(int times, int ora) {
  auto& s = oci::testState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.attachFailures = times;
  s.attachOra = ora;
}

// Clears the list when switched off as well, so read the calls before stopping.
void ociTestRecord(int on) {
  auto& s = oci::testState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.recording = on != 0;
  s.calls.clear();
}

// One call per line. The pointer holds until the next ociTestCalls, which rebuilds the text.
const char* ociTestCalls(void) {
  auto& s = oci::testState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.joined.clear();
  for (const std::string& c : s.calls) s.joined += c + "\n";
  return s.joined.c_str();
}

int ociTestCallCount(const char* function) {
  auto& s = oci::testState();
  std::lock_guard<std::mutex> lock(s.mu);
  // The bracket ends the name, so "OCIEnv" does not count calls of "OCIEnvInit".
  std::string prefix = std::string(function ? function : "") + "(";
  int n = 0;
  for (const std::string& c : s.calls)
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

void ociTestAdvanceClock(int seconds) {
  auto& s = oci::testState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.clockOffset += seconds;
}

void ociTestReset(void) {
  auto& s = oci::testState();
  std::lock_guard<std::mutex> lock(s.mu);
  // attachOra may keep its old value, since it is not read while attachFailures is 0.
  s.inject.clear();
  s.attachFailures = 0;
  s.recording = false;
  s.calls.clear();
  s.clockOffset = 0;
}

}  // extern "C"

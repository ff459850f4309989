// A recording engine I/O vector for the engine's tests: every slot call is
// written down as one line, files live in memory.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/engine.h"

namespace enginetest {

// Stands in for the engine's I/O layer. The constructor fills the slots of vector with functions
// that find their Recorder again through pContext, append a line to calls and then act on files
// and handles or just return a result. A test can preset files, failOpenOf, endCardResults and
// endBurstResult, run code against vector and compare joined() with the expected trace. Each slot
// logs before it can return an error, so failed calls show up in the trace too.
struct Recorder {
  std::map<std::string, std::string> files;  // name -> contents
  std::vector<std::string> calls;
  struct Open {
    std::string name;
    size_t position = 0;
    bool closed = false;
  };
  std::vector<Open> handles;          // handle n is entry n - 2
  std::vector<int32_t> endCardResults;  // consumed in order; 0 when empty
  int32_t failOpenOf = -1;            // kind whose opens fail
  uint32_t endBurstResult = 0;

  EngineIoVector vector{};

  Recorder();
  // pContext holds this object's address, so a copy's slots would go on logging into the object it
  // was copied from.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Gives null for numbers below 2 or past the last open. Closed entries still resolve, because
  // nothing removes them and so no number is reused. The pointer holds only until the next open,
  // whose push_back may move the entries.
  Open* handle(int32_t h) {
    if (h < 2 || static_cast<size_t>(h - 2) >= handles.size()) return nullptr;
    return &handles[static_cast<size_t>(h - 2)];
  }
  std::string joined() const {
    std::string all;
    for (const auto& c : calls) all += c + "\n";
    return all;
  }
};

inline Recorder* rec(EngineIoContext* context) { return reinterpret_cast<Recorder*>(context); }

inline int32_t openImpl(EngineIoContext* c, const char* name, uint16_t kind, uint16_t flags, bool create) {
  Recorder* r = rec(c);
  r->calls.push_back(std::string(create ? "create " : "open ") + name + " " + std::to_string(kind) + " " +
                     std::to_string(flags));
  // The default of -1 matches no kind, since a uint16_t widens to 0 through 65535.
  if (kind == r->failOpenOf) return -1;
  if (create) r->files[name].clear();
  else if (!r->files.count(name)) {
    // A missing file is an error for kind 1 alone; for other kinds an empty one is created.
    if (kind == 1) return -1;
    r->files[name];
  }
  r->handles.push_back({name, 0, false});
  // The size is taken after the push, so the first open returns 1 + 1 = 2, which handle() maps
  // back to entry 0.
  return static_cast<int32_t>(r->handles.size() + 1);
}

inline Recorder::Recorder() {
  vector.vespOpen = [](EngineIoContext* c, const char* n, uint16_t k, uint16_t f) { return openImpl(c, n, k, f, false); };
  vector.vespCreat = [](EngineIoContext* c, const char* n, uint16_t k, uint16_t f) { return openImpl(c, n, k, f, true); };
  vector.vespSeek = [](EngineIoContext* c, int32_t h, uint32_t off, uint16_t wh) -> int32_t {
    Recorder* r = rec(c);
    r->calls.push_back("seek " + std::to_string(h) + " " + std::to_string(off) + " " + std::to_string(wh));
    Open* o = r->handle(h);
    if (!o) return -1;
    // The offset counts from the start of the file whatever wh says; wh is only logged.
    o->position = off;
    return static_cast<int32_t>(off);
  };
  vector.vespRead = [](EngineIoContext* c, int32_t h, void* buf, uint32_t n) -> int32_t {
    Recorder* r = rec(c);
    Open* o = r->handle(h);
    r->calls.push_back("read " + std::to_string(h) + " " + std::to_string(n));
    if (!o) return -1;
    const std::string& data = r->files[o->name];
    // Testing the position first keeps the unsigned subtraction from wrapping. With 10 bytes,
    // position 8 and n = 5, k is 2; the next read returns 0.
    size_t k = o->position >= data.size() ? 0 : std::min<size_t>(n, data.size() - o->position);
    std::memcpy(buf, data.data() + o->position, k);
    o->position += k;
    return static_cast<int32_t>(k);
  };
  vector.vespWrite = [](EngineIoContext* c, int32_t h, const void* buf, uint32_t n) -> int32_t {
    Recorder* r = rec(c);
    Open* o = r->handle(h);
    r->calls.push_back("write " + std::to_string(h) + " " + std::string(static_cast<const char*>(buf), n));
    if (!o) return -1;
    // Data goes to the end of the file, and position neither steers the write nor moves with it.
    r->files[o->name].append(static_cast<const char*>(buf), n);
    return static_cast<int32_t>(n);
  };
  vector.vespClose = [](EngineIoContext* c, int32_t h, uint32_t keep) -> int32_t {
    Recorder* r = rec(c);
    r->calls.push_back("close " + std::to_string(h) + " " + std::to_string(keep));
    Open* o = r->handle(h);
    if (!o) return -1;
    o->closed = true;
    return 0;
  };
  // Rename and remove are only logged; the files map keeps its entries.
  vector.vespRename = [](EngineIoContext* c, const char* a, const char* b, uint16_t) -> int32_t {
    rec(c)->calls.push_back(std::string("rename ") + a + " " + b);
    return 0;
  };
  vector.vespRemove = [](EngineIoContext* c, const char* a, uint16_t m) -> int32_t {
    rec(c)->calls.push_back(std::string("remove ") + a + " " + std::to_string(m));
    return 0;
  };
  vector.vespEndCard = [](EngineIoContext* c, int32_t h, uint32_t n, int32_t burst, uint16_t code) -> int32_t {
    Recorder* r = rec(c);
    r->calls.push_back("endcard " + std::to_string(h) + " " + std::to_string(n) + " " + std::to_string(burst) + " " +
                       std::to_string(code));
    if (r->endCardResults.empty()) return 0;
    int32_t v = r->endCardResults.front();
    r->endCardResults.erase(r->endCardResults.begin());
    return v;
  };
  vector.vespEndBurst = [](EngineIoContext* c, uint16_t code, uint16_t restart) -> uint32_t {
    Recorder* r = rec(c);
    r->calls.push_back("endburst " + std::to_string(code) + " " + std::to_string(restart));
    return r->endBurstResult;
  };
  vector.vespECS = [](EngineIoContext* c) -> int32_t {
    rec(c)->calls.push_back("lock");
    return 0;
  };
  vector.vespLCS = [](EngineIoContext* c) -> int32_t {
    rec(c)->calls.push_back("unlock");
    return 0;
  };
  vector.pContext = reinterpret_cast<EngineIoContext*>(this);
  // Unlike vespSeek, this neither checks the handle nor moves its position.
  vector.Seek64 = [](EngineIoContext* c, int32_t h, int32_t off, uint16_t wh) -> int32_t {
    rec(c)->calls.push_back("seek64 " + std::to_string(h) + " " + std::to_string(off) + " " + std::to_string(wh));
    return off;
  };
  vector.ResetIO = [](EngineIoContext* c) { rec(c)->calls.push_back("reset"); };
}

}  // namespace enginetest

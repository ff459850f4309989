// The engine: reads compiled maps through the I/O vector, loads them and
// runs their scripts. Every card, work-file, trace and audit operation of a
// run is a call of a vector slot; the engine touches no file itself.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine.h"
#include "bytes.h"
#include "enginetest.h"
#include "mapcache.h"
#include "tables.h"
#include "objects_internal.h"
#include "vmc.h"

namespace {

// Size of one read for map files and for `read H all`. The room is reserved before the slot call,
// so the callback writes straight behind the data already there.
constexpr uint32_t kReadChunk = 65536;
// The most one slot call of a `read H N` asks for: a larger count is read in
// pieces of this size, the buffer growing only with the data that comes.
constexpr uint32_t kReadPiece = 1u << 20;
// The limit is tested before new bytes are counted: a map file of exactly 64 MiB still passes, one
// byte more ends in ENGINE_ERR_READ_MAP.
constexpr size_t kMaxMapSize = 64u << 20;
// SetBreakPoint gets no length with a record, so the caller's record must hold at least this many
// bytes.
constexpr size_t kBreakpointSize = 288;

// Held by shared_ptr from its handles and, during a run, from RunVespMap, so dropping a handle in
// the middle of a run does not destroy it. After loadMap only the breakpoints change, which is why
// they alone have a lock.
struct LoadedMap {
  std::string path;
  std::shared_ptr<const vmc::Map> map;  // shared with the cache of parsed maps
  RunStatusProc statusProc = nullptr;
  VespExitProcFn exitProc = nullptr;
  // Defaults of runs that give none, copied at load.
  bool haveOptions = false;
  MapOptionBlock options{};
  // The pointers in an option block stay the caller's, so the texts and cards that later runs need
  // are copied into these members.
  bool haveWorkPrefix = false, haveTraceFile = false;
  std::string workPrefix, traceFile;
  std::vector<CARDINFO> cards;
  std::mutex breakpointLock;
  std::vector<std::vector<unsigned char>> breakpoints;
};

// A loaded-map or instance handle; both run the same loaded map.
struct MapHandle {
  // Lets dropHandle refuse the wrong kind: UnLoadVespMap does not drop an instance, nor
  // FreeInstance a loaded map.
  bool instance;
  std::shared_ptr<LoadedMap> map;
};

std::mutex gLock;  // the handle and table registries and the database information
// The key is the address of the MapHandle that the entry owns. A pointer from a caller is only
// looked up here, not dereferenced, so one that is not registered yields null or -1.
std::unordered_map<const void*, std::unique_ptr<MapHandle>> gHandles;
std::set<const void*> gTables;
std::map<std::string, std::string> gDatabases;

struct EngineTable {
  int unused;
};

// Written when reading a map fails and left as it was by a success, so it means something only
// after an error code. The pointer that EngineLastMessage returns holds until this string is next
// changed or the thread ends.
thread_local std::string tLastMessage;

// Merges into one registry for the whole process: a later map's entry replaces an earlier one of
// the same name, and unloading a map leaves its entries in place.
void rememberDatabases(const vmc::Map& map) {
  std::lock_guard<std::mutex> lock(gLock);
  for (const auto& [name, info] : map.databases) gDatabases[name] = info;
}

// The malloc'ed copy belongs to whoever receives it and is released with free. It does not depend
// on the source string, so a database text stays valid when its registry entry is replaced. Null
// means out of memory.
char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) {
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  return copy;
}

// Reads and parses a compiled map through slots 0, 3 and 5, or takes the
// parse of an unchanged map file from the cache.
uint16_t readMap(const char* path, EngineIoVector* vector, std::shared_ptr<const vmc::Map>& out) {
  if (!path) return ENGINE_ERR_OPEN_MAP;
  if (!vector || !vector->vespOpen || !vector->vespRead || !vector->vespClose) {
    tLastMessage = "the I/O vector lacks the open, read or close callback";
    return ENGINE_ERR_IO_VECTOR;
  }
  // The cache lookup gets the two callbacks along with the path and the file key, since other
  // callbacks could deliver other bytes for the same path.
  const mapcache::Reader reader{reinterpret_cast<const void*>(vector->vespOpen),
                                reinterpret_cast<const void*>(vector->vespRead)};
  mapcache::FileKey before;
  const bool cacheable = mapcache::keyOf(path, before);
  if (cacheable) {
    if (auto cached = mapcache::find(path, before, reader)) {
      out = std::move(cached);
      return 0;
    }
  }
  EngineIoContext* context = vector->pContext;
  int32_t handle = vector->vespOpen(context, path, ENGINE_KIND_MAP_FILE, 0);
  // Zero counts as a failure just like a negative value; nothing is open at this point, so there
  // is nothing to close.
  if (handle <= 0) {
    tLastMessage = std::string("cannot open ") + path;
    return ENGINE_ERR_OPEN_MAP;
  }
  uint16_t rc = 0;
  engine::Bytes text;
  // Running out of memory is caught here rather than further out, so that the close below is
  // reached however the reading ends.
  try {
    for (;;) {
      text.reserveMore(kReadChunk);
      int32_t n = vector->vespRead(context, handle, text.data() + text.size(), kReadChunk);
      // A count above what was asked for is a failure too, because grow would otherwise count
      // bytes that lie beyond the reserved room.
      if (n < 0 || static_cast<uint32_t>(n) > kReadChunk || text.size() + static_cast<size_t>(n) > kMaxMapSize) {
        tLastMessage = std::string("cannot read ") + path;
        rc = ENGINE_ERR_READ_MAP;
        break;
      }
      // Only an empty read ends the file; a short one is followed by another call.
      if (n == 0) break;
      text.grow(static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    rc = ENGINE_ERR_NO_MEMORY;
  }
  vector->vespClose(context, handle, 0);
  if (rc != 0) return rc;
  std::shared_ptr<vmc::Map> map;
  try {
    map = std::make_shared<vmc::Map>();
  } catch (const std::bad_alloc&) {
    return ENGINE_ERR_NO_MEMORY;
  }
  std::string message;
  rc = vmc::parse(text.view(), *map, message);
  if (rc != 0) {
    tLastMessage = std::string(path) + ": " + message;
    return rc;
  }
  // Kept only when the file did not change while it was read.
  mapcache::FileKey after;
  if (cacheable && mapcache::keyOf(path, after) && after == before) mapcache::store(path, before, reader, map);
  // Must stay behind the store, which still needs the pointer.
  out = std::move(map);
  return 0;
}

// The shared_ptr is copied under gLock, so the caller can go on without the lock while another
// thread drops the handle. Loaded-map and instance handles are both accepted.
std::shared_ptr<LoadedMap> findMap(void* handle) {
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gHandles.find(handle);
  return it == gHandles.end() ? nullptr : it->second->map;
}

// Expects a 4-byte length directly behind the caller's pointer: with 8-byte pointers the text goes
// to offset 0 and its length to offset 8. "map function failed" gives length 19; a null text sets
// both to zero, which the run functions do first so that no earlier result remains.
void setFailure(char** failureText, char* text) {
  if (!failureText) return;
  *failureText = text;
  uint32_t length = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
  std::memcpy(reinterpret_cast<char*>(failureText) + sizeof(char*), &length, sizeof length);
}

// ---- One run ----

struct HandleVar {
  int32_t value = -1;
  int64_t opened = -1;  // index into the run's opened handles, -1 none
  bool input = false;   // a card of the input side
  bool output = false;  // a card of the output side
  uint32_t moved = 0;   // bytes read or written since its last end of card
  // The start value -2 differs from -1, a failed end of card, and from 1, the result that ends a
  // repeat.
  int32_t lastEnd = -2; // result of its last end of card in this pass
};

// State of a single execution: handles, buffers, loops and status belong to the object, so two
// runs of one map share none of them. The map, the vector and the cards are only referred to and
// must outlive it.
class Run {
public:
  Run(const LoadedMap& map, EngineIoVector* vector, const CARDINFO* cards, uint32_t cardCount,
      std::string workPrefix, std::string traceFile, int32_t auditHandle)
      : map_(map), vector_(vector), context_(vector->pContext), cards_(cards), cardCount_(cardCount),
        workPrefix_(std::move(workPrefix)), traceFile_(std::move(traceFile)) {
    // Enters the caller's audit handle under a name scripts can use. Its `opened` stays -1, so
    // unwind does not close it when the run ends.
    HandleVar audit;
    audit.value = auditHandle;
    handles_["audit"] = audit;
    std::memset(&status_, 0, sizeof status_);
    status_.dwInterval = 1;
  }

  uint16_t execute(char** failureText);

private:
  // Thrown to leave the script from any depth and caught in execute. The script's return statement
  // uses it as well, so a Stop with code 0 is an ordinary end.
  struct Stop {
    uint16_t code;
    std::string text;  // kept only with code 30
  };

  [[noreturn]] void stop(uint16_t code, std::string text = {}) { throw Stop{code, std::move(text)}; }

  // A failing action: continue, or end the run with its code.
  void failed(const vmc::Stmt& s, uint16_t defaultCode, std::string text = {}) {
    // With Continue this returns to the caller, so whatever follows a call of failed must also be
    // right after a failed action.
    if (s.onFail == vmc::OnFail::Continue) return;
    // For a short write on an output card the default is 11: a statement with its own code 42 ends
    // the run with 42, one without ends it with 11.
    stop(s.onFail == vmc::OnFail::Code ? static_cast<uint16_t>(s.failCode) : defaultCode, std::move(text));
  }

  // A name that was not opened yet gets a new entry with value -1; the slot is then called with -1
  // and its result decides. References stay valid while other names are added, as std::map does
  // not move its elements.
  HandleVar& handle(const std::string& name) { return handles_[name]; }

  // The bytes of a write or exit source: the literal or the buffer itself,
  // or, with a case change, the changed copy in the run's scratch buffer.
  std::string_view sourceBytes(const vmc::Stmt& s) {
    // The view points into the statement, a buffer variable or scratch_, and holds only until that
    // storage changes. The next call with a case change overwrites scratch_. A buffer name not
    // used before yields an empty buffer.
    std::string_view bytes = s.sourceLiteral ? std::string_view(s.source) : buffers_[s.source].view();
    if (s.transform == 0) return bytes;
    scratch_.clear();
    scratch_.reserveMore(bytes.size());
    char* to = scratch_.data();
    for (char c : bytes) {
      // toupper and tolower accept only unsigned char values and EOF, so a byte such as 0xE9 must
      // not reach them as a negative char.
      const auto u = static_cast<unsigned char>(c);
      *to++ = static_cast<char>(s.transform == 1 ? std::toupper(u) : std::tolower(u));
    }
    scratch_.grow(bytes.size());
    return scratch_.view();
  }

  void openOrCreate(const vmc::Stmt& s);
  void read(const vmc::Stmt& s);
  void exitCall(const vmc::Stmt& s);
  void step(const vmc::Stmt& s, size_t& pc);
  void unwind();

  const LoadedMap& map_;
  EngineIoVector* vector_;
  EngineIoContext* context_;
  const CARDINFO* cards_;
  uint32_t cardCount_;
  std::string workPrefix_, traceFile_;
  std::map<std::string, HandleVar> handles_;
  struct Opened {
    int32_t value;
    bool open;  // not closed yet
  };
  // Separate from handles_ because opening a name again replaces its HandleVar; the earlier handle
  // is still listed here and unwind can close it.
  std::vector<Opened> opened_;
  std::map<std::string, engine::Bytes> buffers_;
  engine::Bytes scratch_;
  EngineStatusRecord status_;
  struct Loop {
    // Index of the Repeat statement itself, from which End reads the handle name and the pass
    // limit.
    size_t start;
    uint32_t passes;
  };
  std::vector<Loop> loops_;
};

void Run::openOrCreate(const vmc::Stmt& s) {
  std::string name;
  uint16_t kind = 0;
  uint16_t flags = 0;
  uint16_t defaultCode = ENGINE_ERR_INTERNAL;
  HandleVar var;
  switch (s.target) {
    case vmc::Target::Card: {
      // Uses stop, not failed, so a card number beyond the run's cards ends the run even where the
      // statement says to continue.
      if (s.number > static_cast<int64_t>(cardCount_)) stop(ENGINE_ERR_BAD_CARD);
      const CARDINFO& card = cards_[s.number - 1];
      // The command may fill its array without a terminator, so the length search is bounded by
      // the array size.
      name.assign(card.szCommand, strnlen(card.szCommand, sizeof card.szCommand));
      kind = card.wAdapterType;
      var.input = (card.bFlags & CARD_FLAG_INPUT) != 0;
      var.output = !var.input;
      flags = var.input ? 0 : 0x242;  // outputs: read-write, created, emptied
      defaultCode = var.input ? 12 : 9;
      break;
    }
    case vmc::Target::Work:
      name = workPrefix_ + s.name;
      kind = ENGINE_KIND_WORK_FILE;
      flags = s.op == vmc::Op::Open ? 2 : 0;
      defaultCode = 13;
      break;
    case vmc::Target::Trace:
      name = traceFile_;
      kind = ENGINE_KIND_TRACE_FILE;
      break;
    case vmc::Target::File:
      name = s.name;
      kind = static_cast<uint16_t>(s.number);
      break;
  }
  // Given flags replace the defaults and are not combined with them: flags 2 on an output card
  // pass 2, not 0x242.
  if (s.hasFlags) flags = static_cast<uint16_t>(s.flags);
  int32_t h = s.op == vmc::Op::Open ? vector_->vespOpen(context_, name.c_str(), kind, flags)
                                    : vector_->vespCreat(context_, name.c_str(), kind, flags);
  var.value = h;
  if (h > 0) {
    opened_.push_back({h, true});
    var.opened = static_cast<int64_t>(opened_.size() - 1);
  }
  // Stored before a failure is raised, so under Continue later statements see the failed value and
  // not that of an earlier open.
  handles_[s.handle] = var;
  if (h == -1 || h == 0) failed(s, defaultCode);
}

// `read H N` and `read H all`: the bytes come straight into the buffer
// variable. A count is read in pieces of at most kReadPiece and ends early
// when a piece comes short, so the buffer never holds more than the card
// gave; `all` reads pieces of kReadChunk until one gives nothing.
void Run::read(const vmc::Stmt& s) {
  HandleVar& h = handle(s.handle);
  engine::Bytes& into = buffers_[s.buffer];
  // Keeps the capacity, so a read repeated in a loop reuses the block.
  into.clear();
  uint64_t left = s.all ? UINT64_MAX : static_cast<uint64_t>(s.number);
  // The body runs at least once: `read H 0` still makes one slot call asking for 0 bytes, and
  // reserving one byte gives that call a real address.
  do {
    // A count of 2500000 is asked for as 1048576, 1048576 and 402848 bytes, provided the first two
    // pieces come in full.
    const uint32_t ask = s.all ? kReadChunk : static_cast<uint32_t>(left < kReadPiece ? left : kReadPiece);
    try {
      into.reserveMore(ask > 0 ? ask : 1);
    } catch (const std::bad_alloc&) {
      stop(ENGINE_ERR_NO_MEMORY);
    }
    int32_t n = vector_->vespRead(context_, h.value, into.data() + into.size(), ask);
    if (n < 0 || static_cast<uint32_t>(n) > ask) {
      // The code is 5 for an input card and 17 for other handles. Under Continue the pieces read
      // before the failure stay in the buffer and in the moved count.
      failed(s, h.input ? 5 : 17);
      return;
    }
    into.grow(static_cast<size_t>(n));
    h.moved += static_cast<uint32_t>(n);
    if (s.all) {
      if (n == 0) break;
      // Goes to the loop condition, which stays true because `left` is not lowered for `all`; an
      // empty read is the regular way out.
      continue;
    }
    left -= static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < ask) break;
  } while (left > 0);
}

// Hands the exit function copies, so it can write into its texts and input without changing the
// script or the buffers. The output block it returns is released here with free, so it must be a
// heap block of its own, not part of the input.
void Run::exitCall(const vmc::Stmt& s) {
  if (!map_.exitProc) stop(ENGINE_ERR_IO_VECTOR);
  const uint16_t kind = static_cast<uint16_t>(s.number);
  // calloc keeps the text terminated: 256 spare bytes plus the terminator make 257, so "abc" gets
  // 260 bytes.
  auto spare = [](const std::string& text) {
    // Each text is handed with 256 spare bytes behind it.
    char* copy = static_cast<char*>(std::calloc(text.size() + 257, 1));
    if (copy) std::memcpy(copy, text.data(), text.size());
    return copy;
  };
  std::unique_ptr<char, decltype(&std::free)> command(s.nullText1 ? nullptr : spare(s.name), &std::free);
  std::unique_ptr<char, decltype(&std::free)> arguments(s.nullText2 ? nullptr : spare(s.name2), &std::free);
  std::unique_ptr<RunParmBlock, decltype(&std::free)> block(
      static_cast<RunParmBlock*>(std::calloc(1, sizeof(RunParmBlock))), &std::free);
  const std::string_view data = s.hasSource ? sourceBytes(s) : std::string_view();
  // RUN takes its option text at offset 264 of the input, the length
  // counting those 264 bytes; other kinds count 256 spare bytes behind it.
  const size_t front = kind == 3 ? 264 : 0;
  // Without data, kinds other than 3 get no input block and a length of 0, while kind 3 still gets
  // its 264 leading bytes, all zero.
  std::unique_ptr<char, decltype(&std::free)> input(
      data.empty() && kind != 3 ? nullptr : static_cast<char*>(std::calloc(front + data.size() + 257, 1)), &std::free);
  // A text the script asked to be null is no allocation failure, hence the flags in the test.
  // Blocks that were allocated are freed by their owners when stop throws.
  if ((!s.nullText1 && !command) || (!s.nullText2 && !arguments) || !block ||
      ((!data.empty() || kind == 3) && !input))
    stop(ENGINE_ERR_NO_MEMORY);
  block->dwSize = RUNPARMBLOCK_SIZE;
  if (EzrObject* mapObject = ezr::currentMapObject(map_.path.c_str())) {
    int32_t instance = 0;
    if (ezrPropertyGetInteger(mapObject, EZR_PROP_MAP_INSTANCE, 0, &instance) == EZR_OK)
      block->dwInstance = static_cast<uint32_t>(instance);
  }
  if (input) {
    if (!data.empty()) std::memcpy(input.get() + front, data.data(), data.size());
    block->pInput = input.get();
    // For 10 bytes of data, kind 3 reports 264 + 10 = 274 and any other kind 10 + 256 = 266; both
    // lie within the allocation.
    block->dwInputLen = static_cast<uint32_t>(kind == 3 ? front + data.size() : data.size() + 256);
  }
  int result = map_.exitProc(context_, kind, command.get(), arguments.get(),
                             block.get());
  std::string_view output;
  if (block->pOutput && block->dwOutputLen > 0)
    output = std::string_view(static_cast<const char*>(block->pOutput), block->dwOutputLen);
  // The input was copied earlier, so the output may go to the very buffer the data came from; no
  // output leaves that buffer empty. Nothing else owns the exit's block, so it must be freed
  // before the exception goes on to execute.
  try {
    buffers_[s.buffer].assign(output);
  } catch (const std::bad_alloc&) {
    std::free(block->pOutput);
    throw;
  }
  std::free(block->pOutput);
  block->pOutput = nullptr;
  // Zero is the failure result here. The output is already stored, so a script that continues
  // after the failure can still use it.
  if (result == 0) {
    std::string message(block->szMessage, strnlen(block->szMessage, sizeof block->szMessage));
    if (message.empty()) message = "map function failed";
    failed(s, ENGINE_ERR_FUNCTION, message);
  }
}

// execute adds one to pc after each step, so a case that sets pc names the statement before the
// next one to run; only End does so.
void Run::step(const vmc::Stmt& s, size_t& pc) {
  using vmc::Op;
  switch (s.op) {
    case Op::Open:
    case Op::Create:
      openOrCreate(s);
      break;
    case Op::Read:
      read(s);
      break;
    case Op::Write: {
      HandleVar& h = handle(s.handle);
      std::string_view bytes = sourceBytes(s);
      int32_t n = vector_->vespWrite(context_, h.value, bytes.data(), static_cast<uint32_t>(bytes.size()));
      // A short write counts before it fails: 60 of 100 bytes add 60 to `moved`, then the action
      // fails with 11 on an output card or 16 on another handle.
      if (n > 0) h.moved += static_cast<uint32_t>(n);
      if (n != static_cast<int32_t>(bytes.size())) failed(s, h.output ? 11 : 16);
      break;
    }
    case Op::Seek: {
      int32_t r = vector_->vespSeek(context_, handle(s.handle).value, static_cast<uint32_t>(s.number),
                                    static_cast<uint16_t>(s.number2));
      if (r == -1) failed(s, ENGINE_ERR_INTERNAL);
      break;
    }
    case Op::Seek64: {
      int32_t r = vector_->Seek64(context_, handle(s.handle).value, static_cast<int32_t>(s.number),
                                  static_cast<uint16_t>(s.number2));
      if (r == -1) failed(s, ENGINE_ERR_INTERNAL);
      break;
    }
    case Op::Close: {
      HandleVar& h = handle(s.handle);
      int32_t r = vector_->vespClose(context_, h.value, s.keep ? 1 : 0);
      // Marked closed even if the callback reports a failure, so unwind does not close the handle
      // a second time. Handles the run did not open have index -1 and no entry to mark.
      if (h.opened >= 0) opened_[static_cast<size_t>(h.opened)].open = false;
      if (r == -1) failed(s, ENGINE_ERR_INTERNAL);
      break;
    }
    case Op::EndCard: {
      HandleVar& h = handle(s.handle);
      // `all` passes the bytes moved since the last end of card. The total restarts at zero in
      // either case, and the result is kept for the End of a repeat on this handle.
      uint32_t count = s.all ? h.moved : static_cast<uint32_t>(s.number);
      int32_t r = vector_->vespEndCard(context_, h.value, count, static_cast<int32_t>(s.number2),
                                       static_cast<uint16_t>(s.number3));
      h.moved = 0;
      h.lastEnd = r;
      if (r == -1) failed(s, ENGINE_ERR_INTERNAL);
      break;
    }
    case Op::EndBurst: {
      uint32_t r = vector_->vespEndBurst(context_, static_cast<uint16_t>(s.number), static_cast<uint16_t>(s.number2));
      // The callback's own nonzero result, cut to 16 bits, serves as the default code.
      if (r != 0) failed(s, static_cast<uint16_t>(r));
      break;
    }
    case Op::Rename:
      if (vector_->vespRename(context_, s.name.c_str(), s.name2.c_str(), 0) != 0) failed(s, ENGINE_ERR_INTERNAL);
      break;
    case Op::Remove:
      if (vector_->vespRemove(context_, s.name.c_str(), static_cast<uint16_t>(s.number)) != 0)
        failed(s, ENGINE_ERR_INTERNAL);
      break;
    case Op::Lock:
      if (vector_->vespECS(context_) != 0) failed(s, ENGINE_ERR_INTERNAL);
      break;
    case Op::Unlock:
      if (vector_->vespLCS(context_) != 0) failed(s, ENGINE_ERR_INTERNAL);
      break;
    case Op::Reset:
      vector_->ResetIO(context_);
      break;
    case Op::Exit:
      exitCall(s);
      break;
    case Op::Status: {
      // Without a status callback the whole statement is skipped, its phase and interval included.
      if (!map_.statusProc) break;
      status_.dwInputCount = static_cast<uint32_t>(s.number);
      status_.dwOutputCount = static_cast<uint32_t>(s.number2);
      status_.dwObjectsFound = static_cast<uint32_t>(s.number3);
      status_.dwObjectsBuilt = static_cast<uint32_t>(s.number4);
      // Phase and interval persist between status statements, starting at 0 and 1, while the four
      // counts are set anew each time.
      if (s.hasPhase) status_.dwPhase = static_cast<uint32_t>(s.phase);
      if (s.hasInterval) status_.dwInterval = static_cast<uint32_t>(s.interval);
      std::string text = s.hasText ? s.name : std::string();
      std::vector<char> copy(text.begin(), text.end());
      copy.push_back('\0');
      // A zero result from the callback ends the run with code 1, whatever the statement says
      // about failures.
      if (map_.statusProc(context_, s.hasText ? copy.data() : nullptr, &status_) == 0) stop(1);
      break;
    }
    case Op::Event:
      if (EzrObject* mapObject = ezr::currentMapObject(map_.path.c_str()))
        ezrMapReportEvent(mapObject, static_cast<uint32_t>(s.number), static_cast<uint32_t>(s.number2),
                          static_cast<uint32_t>(s.number3));
      break;
    case Op::Repeat:
      loops_.push_back({pc, 0});
      // Forgets a result from before the loop, so that it cannot end the first pass.
      handle(s.handle).lastEnd = -2;
      break;
    case Op::End: {
      // Needs an entry pushed by the matching Repeat; back() on an empty vector is undefined.
      Loop& loop = loops_.back();
      const vmc::Stmt& head = map_.map->script[loop.start];
      HandleVar& h = handle(head.handle);
      if (h.lastEnd == 1) {
        loops_.pop_back();
        break;
      }
      // With a limit of 3, a third pass that ends without result 1 brings `passes` to 3 and stops
      // the run; a third pass that ends with 1 has already left the loop above.
      if (++loop.passes >= head.max) stop(ENGINE_ERR_INTERNAL);
      // A pass without an end of card then leaves -2, so the loop goes on instead of judging by an
      // old result.
      h.lastEnd = -2;
      pc = loop.start;  // the loop body starts after its head
      break;
    }
    case Op::Return:
      stop(static_cast<uint16_t>(s.number), s.name);
  }
}

// Closes what the run opened and left open, newest first.
void Run::unwind() {
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if (it->open) vector_->vespClose(context_, it->value, 0);
    it->open = false;
  }
}

uint16_t Run::execute(char** failureText) {
  uint16_t code = 0;
  std::string text;
  try {
    const std::vector<vmc::Stmt>& script = map_.map->script;
    for (size_t pc = 0; pc < script.size(); ++pc) step(script[pc], pc);
  } catch (const Stop& s) {
    code = s.code;
    text = s.text;
  } catch (const std::bad_alloc&) {
    code = ENGINE_ERR_NO_MEMORY;
  }
  try {
    unwind();
  } catch (const std::bad_alloc&) {
  }
  // Only this code hands out a text, which the caller then owns; for other codes the null set at
  // the start of the call remains.
  if (code == ENGINE_ERR_FUNCTION) {
    if (text.empty()) text = "map function failed";
    setFailure(failureText, copyText(text));
  }
  return code;
}

// Bit n of `needed` stands for slot n, so 0x29 asks for slots 0, 3 and 5. The vector is read as an
// array of pointers, so its layout must keep that form. RunVespMap checks this before the script
// starts, so a missing callback is refused before any action took effect.
bool slotsPresent(const EngineIoVector* vector, uint32_t needed) {
  void* const* slots = reinterpret_cast<void* const*>(vector);
  for (int slot = 0; slot < 25; ++slot) {
    if (!(needed & (1u << slot))) continue;
    void* value;
    std::memcpy(&value, slots + slot, sizeof value);
    if (!value) return false;
  }
  return true;
}

void* registerHandle(bool instance, std::shared_ptr<LoadedMap> map) {
  std::unique_ptr<MapHandle> handle(new (std::nothrow) MapHandle{instance, std::move(map)});
  if (!handle) return nullptr;
  void* key = handle.get();
  std::lock_guard<std::mutex> lock(gLock);
  // The new entry is allocated before the move takes place, so on bad_alloc the local pointer
  // still owns the object and frees it.
  try {
    gHandles[key] = std::move(handle);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return key;
}

int dropHandle(void* key, bool instance) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the map is
  // torn down without holding gLock.
  std::unique_ptr<MapHandle> gone;
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gHandles.find(key);
  if (it == gHandles.end() || it->second->instance != instance) return -1;
  gone = std::move(it->second);
  gHandles.erase(it);
  return 0;
}

}  // namespace

// The message of the calling thread's last failure to read a compiled map.
extern "C" const char* EngineLastMessage(void) { return tLastMessage.c_str(); }

extern "C" {

// On success the array is the caller's to release with free. The count and the options may be null
// and are written only on success; on failure the result is null and the error code is set.
CARDINFO* GetCardInfo(const char* mapPath, uint16_t* cardCount, EngineIoVector* vector, EXEOPTS* exeOpts,
                      uint16_t* error) {
  uint16_t dummy = 0;
  if (!error) error = &dummy;
  std::shared_ptr<const vmc::Map> map;
  *error = readMap(mapPath, vector, map);
  if (*error != 0) return nullptr;
  rememberDatabases(*map);
  // Every call hands out an array of its own.
  CARDINFO* cards = static_cast<CARDINFO*>(std::malloc(map->cards.size() * sizeof(CARDINFO)));
  if (!cards) {
    *error = ENGINE_ERR_NO_MEMORY;
    return nullptr;
  }
  std::memcpy(cards, map->cards.data(), map->cards.size() * sizeof(CARDINFO));
  if (cardCount) *cardCount = static_cast<uint16_t>(map->cards.size());
  if (exeOpts) *exeOpts = map->exeOpts;
  return cards;
}

}  // extern "C"

namespace {

// LoadVespMap; keepDefaults false leaves out the copy of the option block,
// for a load whose one run is given that block.
void* loadMap(const char* mapPath, RunStatusProc statusProc, MapOptionBlock* options, EngineIoVector* vector,
              VespExitProcFn exitProc, uint16_t* error, bool keepDefaults) {
  uint16_t dummy = 0;
  if (!error) error = &dummy;
  std::shared_ptr<LoadedMap> loaded;
  try {
    loaded = std::make_shared<LoadedMap>();
    *error = readMap(mapPath, vector, loaded->map);
    if (*error != 0) return nullptr;
    // The path cannot be null here, since readMap has already refused that.
    loaded->path = mapPath;
    loaded->statusProc = statusProc;
    loaded->exitProc = exitProc;
    if (options && keepDefaults) {
      loaded->haveOptions = true;
      loaded->options = *options;
      if ((loaded->haveWorkPrefix = options->pszWorkPrefix != nullptr)) loaded->workPrefix = options->pszWorkPrefix;
      if ((loaded->haveTraceFile = options->pszTraceFile != nullptr)) loaded->traceFile = options->pszTraceFile;
      if (options->pCardInfo && options->dwCardCount > 0)
        loaded->cards.assign(options->pCardInfo, options->pCardInfo + options->dwCardCount);
    }
  } catch (const std::bad_alloc&) {
    *error = ENGINE_ERR_NO_MEMORY;
    return nullptr;
  }
  rememberDatabases(*loaded->map);
  void* handle = registerHandle(false, std::move(loaded));
  if (!handle) *error = ENGINE_ERR_NO_MEMORY;
  return handle;
}

}  // namespace

extern "C" {

void* LoadVespMap(const char* mapPath, RunStatusProc statusProc, MapOptionBlock* options, EngineIoVector* vector,
                  VespExitProcFn exitProc, uint16_t* error) {
  return loadMap(mapPath, statusProc, options, vector, exitProc, error, true);
}

uint16_t RunVespMap(void* loadedMap, const CARDINFO* cards, uint32_t count, const char* workPrefix,
                    int32_t auditHandle, EngineIoVector* vector, char** failureText, MapOptionBlock* options) {
  setFailure(failureText, nullptr);
  std::shared_ptr<LoadedMap> map = findMap(loadedMap);
  if (!map) return ENGINE_ERR_INTERNAL;
  if (!vector || !slotsPresent(vector, map->map->slotsNeeded)) return ENGINE_ERR_IO_VECTOR;
  if (map->map->callsExit && !map->exitProc) return ENGINE_ERR_IO_VECTOR;
  try {
    // The cards of the run: those given, the option block's, those given at
    // load, or the map's own.
    const CARDINFO* runCards = map->map->cards.data();
    uint32_t runCount = static_cast<uint32_t>(map->map->cards.size());
    if (cards && count > 0) {
      runCards = cards;
      runCount = count;
    } else if (options && options->pCardInfo && options->dwCardCount > 0) {
      runCards = options->pCardInfo;
      runCount = options->dwCardCount;
    } else if (!map->cards.empty()) {
      runCards = map->cards.data();
      runCount = static_cast<uint32_t>(map->cards.size());
    }
    // An option block given to the run turns off the prefix and trace file kept at load, even
    // where its own are null. Cards differ: those kept at load still apply when the block brings
    // none.
    std::string prefix, trace;
    if (workPrefix)
      prefix = workPrefix;
    else if (options && options->pszWorkPrefix)
      prefix = options->pszWorkPrefix;
    else if (!options && map->haveWorkPrefix)
      prefix = map->workPrefix;
    if (options && options->pszTraceFile)
      trace = options->pszTraceFile;
    else if (!options && map->haveTraceFile)
      trace = map->traceFile;
    Run run(*map, vector, runCards, runCount, prefix, trace, auditHandle);
    return run.execute(failureText);
  } catch (const std::bad_alloc&) {
    return ENGINE_ERR_NO_MEMORY;
  }
}

uint16_t PerformMapping(const char* mapPath, RunStatusProc statusProc, MapOptionBlock* options,
                        EngineIoVector* vector, VespExitProcFn exitProc, char** failureText) {
  setFailure(failureText, nullptr);
  uint16_t error = 0;
  // The one run takes its cards, work prefix and trace file from the block.
  void* map = loadMap(mapPath, statusProc, options, vector, exitProc, &error, false);
  if (!map) return error != 0 ? error : ENGINE_ERR_INTERNAL;
  // Null cards and a null prefix let the option block's values take effect; without a block the
  // audit handle is -1.
  uint16_t code = RunVespMap(map, nullptr, 0, nullptr, options ? options->hAudit : -1, vector, failureText, options);
  UnLoadVespMap(map, vector);
  return code;
}

int UnLoadVespMap(void* loadedMap, EngineIoVector*) { return dropHandle(loadedMap, false); }

// The new handle shares the same LoadedMap, breakpoints included, and keeps it alive after the
// original handle is unloaded.
void* GetInstance(void* loadedMap, EngineIoVector*) {
  std::shared_ptr<LoadedMap> map = findMap(loadedMap);
  return map ? registerHandle(true, std::move(map)) : nullptr;
}

int FreeInstance(void* instance, EngineIoVector*) { return dropHandle(instance, true); }

// With `append` zero the new record replaces all earlier ones. They belong to the loaded map, so
// setting one through an instance handle affects its other handles too.
int SetBreakPoint(void* loadedMap, EngineIoVector*, void* record, int append) {
  std::shared_ptr<LoadedMap> map = findMap(loadedMap);
  if (!map || !record) return -1;
  std::lock_guard<std::mutex> lock(map->breakpointLock);
  try {
    if (!append) map->breakpoints.clear();
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    map->breakpoints.emplace_back(bytes, bytes + kBreakpointSize);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// The table's address serves as its handle, and gTables records which addresses are live. If
// recording fails the table is deleted, so no unregistered handle gets out.
void* InitTable(const char*, EngineLogFn) {
  EngineTable* table = new (std::nothrow) EngineTable{0};
  if (!table) return nullptr;
  std::lock_guard<std::mutex> lock(gLock);
  try {
    gTables.insert(table);
  } catch (const std::bad_alloc&) {
    delete table;
    return nullptr;
  }
  return table;
}

int EngineIsTable(const void* table) {
  std::lock_guard<std::mutex> lock(gLock);
  return gTables.count(table) != 0 ? 1 : 0;
}

int DestroyTable(void* table) {
  std::lock_guard<std::mutex> lock(gLock);
  // Erasing comes first and decides: a pointer not registered, or destroyed already, returns -1
  // and is not deleted.
  if (!gTables.erase(table)) return -1;
  delete static_cast<EngineTable*>(table);
  return 0;
}

void* GetDBInfo(const char* databaseName) {
  if (!databaseName) return nullptr;
  std::lock_guard<std::mutex> lock(gLock);
  auto it = gDatabases.find(databaseName);
  // Copied while the lock is held, since another thread could replace the entry. Null stands for
  // an unknown name as well as for a failed copy.
  return it == gDatabases.end() ? nullptr : copyText(it->second);
}

void* GetDBInfoFromVMC(const char* mapPath, const char* databaseName, EngineIoVector* vector) {
  if (!databaseName) return nullptr;
  std::shared_ptr<const vmc::Map> map;
  if (readMap(mapPath, vector, map) != 0) return nullptr;
  rememberDatabases(*map);
  // Searches the map just read and not the registry, so a name known only from another map is not
  // found.
  auto it = map->databases.find(databaseName);
  return it == map->databases.end() ? nullptr : copyText(it->second);
}

}  // extern "C"

// The compiled-map reader: the input is a map image, served by substitute
// open, read and close callbacks under a name that is no file, read for its
// card information, loaded and asked for a database.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/engine.h"

namespace {

const uint8_t* gData;
size_t gSize, gAt;

int32_t Open(EngineIoContext*, const char*, uint16_t, uint16_t) {
  gAt = 0;
  return 2;
}
int32_t Read(EngineIoContext*, int32_t, void* buffer, uint32_t count) {
  size_t n = gSize - gAt < count ? gSize - gAt : count;
  if (n) std::memcpy(buffer, gData + gAt, n);
  gAt += n;
  return static_cast<int32_t>(n);
}
int32_t Close(EngineIoContext*, int32_t, uint32_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gData = data;
  gSize = size;
  EngineIoVector vector;
  std::memset(&vector, 0, sizeof vector);
  vector.vespOpen = Open;
  vector.vespRead = Read;
  vector.vespClose = Close;
  const char* name = "\x01in memory";
  uint16_t count = 0, error = 0;
  EXEOPTS options;
  std::free(GetCardInfo(name, &count, &vector, &options, &error));
  if (void* map = LoadVespMap(name, nullptr, nullptr, &vector, nullptr, &error)) UnLoadVespMap(map, &vector);
  std::free(GetDBInfoFromVMC(name, "db", &vector));
  return 0;
}

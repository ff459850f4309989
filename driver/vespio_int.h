// Internals shared by the units of the virtual file layer.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "vespio.h"

namespace vespio {

extern const char kTag[];  // "vespio"

// A diagnostic record of the layer.
void debug(int line, int errnum, const char* message, const char* info = nullptr);

// The run's card state of card list position `card`, or null.
CardRunState* cardState(MAPSTORUN* run, uint32_t card);

// Stores a named work file's size in its card's CardRunState (card numbered
// from 1; 0 and numbers beyond the map's cards store nothing).
void storeWorkSize(EngineIoContext* context, uint16_t card, uint32_t size);

// The localised text of key into a handle's message field.
void setMessage(IoHandle* handle, const char* key);

// Writes all count bytes of data to fd, again after an interruption. False
// when a write fails or writes nothing.
bool writeAll(int fd, const void* data, size_t count);

// Seconds since the epoch.
int64_t now();

// Whether a file of that name exists (false for a null name).
inline bool fileExists(const char* name) {
  struct stat st;
  return name && stat(name, &st) == 0;
}

}  // namespace vespio

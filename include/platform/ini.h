// The INI reader: a configuration file of sections and keys, opened once and
// read by section and key (format in platform/ini/README.md).
#ifndef VESP_INI_H
#define VESP_INI_H

#include <cstdint>

extern "C" {

// Opens and reads the file; the handle, or null when the file cannot be
// read. bufferSize is the caller's work-buffer size; lines of any length
// are read.
void* myOpenPrivateProfile(const char* fileName, uint32_t bufferSize);
// The integer value of key in section: decimal, with an optional sign. The
// default when the handle is null, the key is absent or its value is not a
// whole number within the range of int.
int myGetPrivateProfileInt(void* profile, const char* section, const char* key, int defaultValue);
// Copies the value of key in section (or the default, or "" for a null
// default, when the handle is null or the key is absent) into out, at most
// outSize - 1 characters and a terminator. The number of characters copied;
// 0 and nothing written when out is null or outSize is 0.
uint32_t myGetPrivateProfileString(void* profile, const char* section, const char* key, const char* defaultValue,
                                   char* out, uint32_t outSize);
// Releases the handle. 1, or 0 for a null handle.
int myClosePrivateProfile(void* profile);

}  // extern "C"

#endif

// Localised-text library: message bundles looked up by ASCII key.
//
// A bundle is opened once per process and read by any number of threads at
// the same time; every lookup copies the text (UTF-8) into the caller's
// buffer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handle of an open bundle.
typedef struct KovaIcuBundle* KOVAICU_HANDLE;

// Error indications (the out-parameter of every call); 0 is success.
#define KOVAICU_OK 0
#define KOVAICU_ILLEGAL_ARGUMENT 1   // null handle, key or buffer, bad size
#define KOVAICU_MISSING_RESOURCE 2   // bundle not found, or key not in it
#define KOVAICU_BUFFER_OVERFLOW 15   // text cut to fit the buffer
#define KOVAICU_INVALID_FORMAT 3     // bundle found but not readable

// Opens the bundle `bundleName` ("kovares"). `dataName` ("kovares_dat")
// names the compiled data; `locale` may be empty or null (the root texts).
// The bundle is looked for in the directory named by the environment
// variable KOVAICU_DATA when set, else in the directory compiled into the
// library. Returns the handle, or null with *error non-zero.
KOVAICU_HANDLE kovaICU_openResource(const char* bundleName, const char* dataName,
                                    const char* locale, int* error);

// Copies the text of `key` into `buffer`, which holds *size bytes. The copy
// is always NUL-terminated when *size is at least 1 (cut to *size - 1 bytes,
// never inside a UTF-8 sequence, with KOVAICU_BUFFER_OVERFLOW). On return
// *size holds the full length of the text in bytes (0 when the key is
// missing; the buffer then holds an empty string). Returns `buffer`.
char* kovaICU_getCharString(KOVAICU_HANDLE handle, const char* key, char* buffer,
                            int* size, int* error);

// Closes the bundle; a null handle is refused. Returns 0, or -1 with *error.
int kovaICU_closeResource(KOVAICU_HANDLE handle, int* error);

#ifdef __cplusplus
}
#endif

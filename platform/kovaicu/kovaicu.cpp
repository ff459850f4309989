// Localised-text library over ICU resource bundles.
//
// Opening reads every string of the bundle into a hash table once; lookups
// afterwards touch only that table, so any number of threads may read one
// handle at the same time without a lock.
#include "platform/kovaicu.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include <unicode/ures.h>
#include <unicode/utypes.h>

// Loads a bundle's strings into memory and serves them by key as UTF-8. kovaICU_openResource reads
// the root table first and lays the locale's table over it, so a key missing in the locale falls
// back to the root text. kovaICU_getCharString copies one text into the caller's buffer, and
// kovaICU_closeResource frees the handle. Nothing changes the table after opening, but a handle
// must not be closed while a lookup still uses it.
struct KovaIcuBundle {
  std::unordered_map<std::string, std::string> texts;
};

namespace {

// Restricts a name to one plain path component, since it becomes part of a directory or file name.
// "de_DE" passes; "de.DE", "a/b" and the empty name do not.
bool safeName(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    if (!(c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
          (c >= 'A' && c <= 'Z')))
      return false;
  }
  return true;
}

// Reads the string resources of one compiled locale table into `texts`
// (overwriting keys already there). Returns false when it cannot be opened.
bool loadTable(const std::string& dir, const char* locale,
               std::unordered_map<std::string, std::string>& texts) {
  UErrorCode status = U_ZERO_ERROR;
  // ures_openDirect opens exactly the named table without ICU's locale fallback, which is why the
  // caller loads root itself. For "de_AT" only root and "de_AT" are read, not "de".
  UResourceBundle* top = ures_openDirect(dir.c_str(), locale, &status);
  if (U_FAILURE(status) || !top) {
    if (top) ures_close(top);
    return false;
  }
  bool ok = ures_getType(top) == URES_TABLE;
  ures_resetIterator(top);
  UResourceBundle* item = nullptr;
  while (ok && ures_hasNext(top)) {
    status = U_ZERO_ERROR;
    // ICU refills the same item on each pass, so it is closed once after the loop and not per
    // entry.
    item = ures_getNextResource(top, item, &status);
    if (U_FAILURE(status)) {
      ok = false;
      break;
    }
    // Nested tables, arrays and other resource types are skipped without failing the load.
    if (ures_getType(item) != URES_STRING) continue;
    const char* key = ures_getKey(item);
    if (!key) continue;
    int32_t len = 0;
    status = U_ZERO_ERROR;
    // Measure, then copy.
    ures_getUTF8String(item, nullptr, &len, true, &status);
    // With no buffer ICU reports an overflow and sets len to the needed length, so that one error
    // is expected here.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
      ok = false;
      break;
    }
    std::string text(static_cast<size_t>(len) + 1, '\0');
    int32_t cap = len + 1;
    status = U_ZERO_ERROR;
    ures_getUTF8String(item, text.data(), &cap, true, &status);
    if (U_FAILURE(status)) {
      ok = false;
      break;
    }
    // cap now holds the length without the NUL, so the spare byte is cut off: a text of 3 bytes is
    // read into 4 and kept as 3.
    text.resize(static_cast<size_t>(cap));
    texts[key] = std::move(text);
  }
  if (item) ures_close(item);
  ures_close(top);
  return ok;
}

void setError(int* error, int value) {
  if (error) *error = value;
}

} // namespace

extern "C" {

KOVAICU_HANDLE kovaICU_openResource(const char* bundleName, const char* dataName,
                                    const char* locale, int* error) {
  setError(error, KOVAICU_OK);
  if (!safeName(bundleName) || !dataName || (locale && *locale && !safeName(locale))) {
    setError(error, KOVAICU_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  const char* base = getenv("KOVAICU_DATA");
  if (!base || !*base) base = KOVAICU_DEFAULT_DATA_DIR;
  std::string dir = std::string(base) + "/" + bundleName + "/";
  auto* bundle = new (std::nothrow) KovaIcuBundle;
  if (!bundle) {
    setError(error, KOVAICU_INVALID_FORMAT);
    return nullptr;
  }
  try {
    if (!loadTable(dir, "root", bundle->texts)) {
      delete bundle;
      setError(error, KOVAICU_MISSING_RESOURCE);
      return nullptr;
    }
    // The result is ignored on purpose of the fallback: a locale without a table leaves the root
    // texts in use, whereas a missing root table fails the open.
    if (locale && *locale && strcmp(locale, "root") != 0) loadTable(dir, locale, bundle->texts);
  } catch (...) {
    delete bundle;
    setError(error, KOVAICU_INVALID_FORMAT);
    return nullptr;
  }
  return bundle;
}

char* kovaICU_getCharString(KOVAICU_HANDLE handle, const char* key, char* buffer, int* size,
                            int* error) {
  if (!buffer || !size || *size <= 0) {
    setError(error, KOVAICU_ILLEGAL_ARGUMENT);
    return buffer;
  }
  // On entry *size is the buffer's capacity including the NUL; on return it is the full length of
  // the text without it.
  int cap = *size;
  buffer[0] = '\0';
  if (!handle || !key) {
    *size = 0;
    setError(error, KOVAICU_ILLEGAL_ARGUMENT);
    return buffer;
  }
  const std::string* text = nullptr;
  try {
    auto it = handle->texts.find(key);
    if (it != handle->texts.end()) text = &it->second;
  } catch (...) {
  }
  if (!text) {
    *size = 0;
    setError(error, KOVAICU_MISSING_RESOURCE);
    return buffer;
  }
  size_t n = text->size();
  int status = KOVAICU_OK;
  if (n > static_cast<size_t>(cap - 1)) {
    n = static_cast<size_t>(cap - 1);
    // Never cut inside a UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
    status = KOVAICU_BUFFER_OVERFLOW;
  }
  memcpy(buffer, text->data(), n);
  buffer[n] = '\0';
  *size = static_cast<int>(text->size());
  // After an overflow *size still gives the whole length, 3 in that example, so the caller can
  // retry with a buffer of *size + 1 bytes.
  setError(error, status);
  return buffer;
}

int kovaICU_closeResource(KOVAICU_HANDLE handle, int* error) {
  if (!handle) {
    setError(error, KOVAICU_ILLEGAL_ARGUMENT);
    return -1;
  }
  delete handle;
  setError(error, KOVAICU_OK);
  return 0;
}

} // extern "C"

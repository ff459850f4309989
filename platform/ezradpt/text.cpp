// Wildcard matching and extraction, and trimming, of the framework.
#include <cstring>
#include <vector>

#include "platform/ezradpt.h"

namespace {

// Matches pattern against text with "*" (any run) and "?" (one character).
// When star is not null it receives the span of text the first "*" took.
// Iterative with one back-track point per star; the first "*" takes as few
// characters as lets the rest match.
bool match(const char* p, long pn, const char* t, long tn, long* starBegin, long* starEnd) {
  long pi = 0, ti = 0;
  long backP = -1, backT = 0;
  long firstStarP = -1;
  long firstBegin = 0, firstEnd = 0;
  while (ti < tn) {
    if (pi < pn && p[pi] == '*') {
      if (firstStarP < 0) firstStarP = pi;
      backP = pi++;
      backT = ti;
      if (backP == firstStarP) firstBegin = firstEnd = ti;
    } else if (pi < pn && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (backP >= 0) {
      pi = backP + 1;
      ti = ++backT;
      if (backP == firstStarP) firstEnd = ti;
    } else {
      return false;
    }
  }
  while (pi < pn && p[pi] == '*') {
    if (firstStarP < 0) {
      firstStarP = pi;
      firstBegin = firstEnd = ti;
    }
    ++pi;
  }
  if (pi != pn) return false;
  if (starBegin) *starBegin = firstStarP >= 0 ? firstBegin : 0;
  if (starEnd) *starEnd = firstStarP >= 0 ? firstEnd : tn;
  return true;
}

}  // namespace

int ezrCompareWildcard(const char* pattern, long patternLength, const char* text, long textLength) {
  if (!pattern || !text || patternLength < 0 || textLength < 0) return -1;
  return match(pattern, patternLength, text, textLength, nullptr, nullptr) ? 0 : 1;
}

int ezrExtractWildcard(const char* pattern, long patternLength, const char* text, long textLength,
                       char* buffer, long* length) {
  if (!pattern || !text || !buffer || patternLength < 0 || textLength < 0) return -1;
  long begin = 0, end = 0;
  if (!match(pattern, patternLength, text, textLength, &begin, &end)) {
    buffer[0] = '\0';
    if (length) *length = 0;
    return 1;
  }
  std::memcpy(buffer, text + begin, static_cast<size_t>(end - begin));
  buffer[end - begin] = '\0';
  if (length) *length = end - begin;
  return 0;
}

char* ezr_strtrim(char* text, const char* set, int) {
  if (!text) return text;
  if (!set) set = " \t\r\n";
  size_t n = std::strlen(text);
  while (n > 0 && std::strchr(set, text[n - 1])) --n;
  text[n] = '\0';
  size_t lead = std::strspn(text, set);
  if (lead > 0) std::memmove(text, text + lead, n - lead + 1);
  return text;
}

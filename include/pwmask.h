// Password masking for every text the system writes or sends: the numbered
// message log, the report file, the status and monitor records and the
// adapters' traces. The value of a password option ("-PW", the option of
// the launcher's cards and of the queue adapter, in any case) is replaced
// by "********" wherever the option stands as a word of the text: after
// the start, a white character or a quote. The value is the rest of the
// token after the option and any blanks: up to the next white character,
// or a quoted stretch with its quotes; a value attached to the option
// ("-PWsecret", "-PW@file") is masked the same way. Every occurrence is
// masked; nothing else of the text changes.
//
// Header-only, so that the launcher and the adapter plug-ins (separate
// shared libraries) use the one implementation.
#ifndef VESP_PWMASK_H
#define VESP_PWMASK_H

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vesp {

inline constexpr std::string_view kPasswordMask = "********";
inline constexpr std::string_view kPasswordOptions[] = {"-PW"};

namespace pwmask_detail {

inline bool isWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

inline bool startsWithOption(std::string_view text, size_t at, std::string_view option) {
  if (text.size() - at < option.size()) return false;
  for (size_t i = 0; i < option.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[at + i])) != option[i]) return false;
  return true;
}

// Length of the option that stands at `at` as a word of the text, else 0.
inline size_t optionAt(std::string_view text, size_t at) {
  if (at > 0 && !isWhite(text[at - 1]) && text[at - 1] != '"' && text[at - 1] != '\'') return 0;
  for (std::string_view option : kPasswordOptions)
    if (startsWithOption(text, at, option)) return option.size();
  return 0;
}

}  // namespace pwmask_detail

// True when the text holds a password option (a quick test before masking).
inline bool hasPasswordOption(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at)
    if (text[at] == '-' && pwmask_detail::optionAt(text, at)) return true;
  return false;
}

// The text with the value of every password option replaced by the mask.
inline std::string maskPasswords(std::string_view text) {
  using namespace pwmask_detail;
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t length = text[at] == '-' ? optionAt(text, at) : 0;
    if (!length) {
      out.push_back(text[at++]);
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
    size_t value = at;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    if (value == text.size()) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, value - at));
    size_t end = value;
    if (text[value] == '"' || text[value] == '\'') {
      size_t close = text.find(text[value], value + 1);
      end = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      while (end < text.size() && !isWhite(text[end])) ++end;
    }
    out.append(kPasswordMask);
    at = end;
  }
  return out;
}

// The masked text of a C string (null counts as empty) copied into a fixed
// buffer of `size` bytes, cut to fit and always terminated when size is not
// 0; out may be the text's own buffer. The length of the whole masked text.
inline size_t maskPasswordsInto(const char* text, char* out, size_t size) {
  std::string masked = maskPasswords(text ? std::string_view(text) : std::string_view());
  if (size) {
    size_t n = masked.size() < size ? masked.size() : size - 1;
    std::memcpy(out, masked.data(), n);
    out[n] = '\0';
  }
  return masked.size();
}

}  // namespace vesp

#endif

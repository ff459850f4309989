// What the report file's units share: the composing of a section in the
// shared buffer, the texts of the report's keys and the local time.
// Everything here is used with gmtLauncherLog held, except Text and Fmt.
#ifndef VESP_LNCHLOG_REPORT_INT_H
#define VESP_LNCHLOG_REPORT_INT_H

#include <cstdarg>
#include <string>

namespace lnchreport {

// The text of a key (at most 199 characters) with `newlines` "\n" after it.
std::string Text(const char* key, int newlines = 0);
// printf of a format into a string, whatever its length.
std::string Fmt(const char* format, ...);
std::string VFmt(const char* format, va_list args);

// The buffer: emptied, and appended to. An append that does not fit writes
// what the buffer holds and goes on in the emptied buffer, so a section of
// any length reaches the file whole and in order.
void Reset();
void Append(const std::string& text);
void Append(const char* text);
// A key's text (with its newlines) as a printf format of the arguments.
void AppendKey(const char* key, int newlines, ...);
// The separator line and two line ends.
void AppendSeparator();

// The current local time (or that of t) as the 24 characters of ctime.
std::string LocalTime();
std::string LocalTime(long t);
// The text less its last two characters ("" when it has fewer).
std::string LessTwo(std::string text);

}  // namespace lnchreport

#endif

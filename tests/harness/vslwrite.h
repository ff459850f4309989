// Writer of system-definition files (".vsl") from a readable description,
// in any layout from 22 to 25. Used by the tests and, as the build-time
// tool `vslwrite`, to make the demo installation's file.
//
// The description is a list of lines; "#" starts a comment line, blank
// lines are skipped. Each line is a key and its value (the rest of the
// line, or a text in double quotes with the escapes \" and \\):
//
//   section 25 "System name"   starts a section of layout 22, 23, 24 or 25
//     magic TEXT               (optional) the header's 16 magic bytes
//     next OFFSET              (optional) the next-section offset; without
//                              it the offset right behind the section
//     count N                  (optional) the announced watch count;
//                              without it the watches that follow
//   watch                      starts a watch of the current section
//     map maps/a.vmc           watch fields (names in vslwrite.cpp):
//     time.on 1                  watch record, time.* its time trigger,
//     opt.retry 1                opt.* its execution options
//   input                      starts an input card of the current watch
//     type 0
//     name in/*.txt
//   output                     starts an output card of the current watch
//
// The watch's input and output counts are the cards that follow it. Fields
// not given are 0 (texts empty). A value that does not fit its field in
// the section's layout is an error, never cut.
#pragma once

#include <string>

namespace vslwrite {

// The bytes of the file the description describes; throws
// std::runtime_error naming the line of a bad description.
std::string Build(const std::string& description);

// Builds and writes the file: true, or false with *error set.
bool WriteFile(const std::string& description, const std::string& path, std::string* error);

}  // namespace vslwrite

// The copy map of the tests that run whole maps.
#pragma once

#include <string>

namespace copymap {

// Reads card 1 (`in`), writes it upper-cased to card 2 (`out`, rollback=1),
// then ends with `code`. `head` stands before the cards (options), `tail`
// after them (databases).
inline std::string CopyMap(int code, const std::string& head = "", const std::string& in = "in.txt",
                           const std::string& out = "out.txt", const std::string& tail = "") {
  return "VSPEXEC.MAP 1\n" + head +
         "input  in  0 \"" + in + "\"\n"
         "output out 0 \"" + out + "\" rollback=1\n" +
         tail +
         "script\n"
         "open in card 1\n"
         "open out card 2\n"
         "read in all\n"
         "write out data upper\n"
         "endcard in auto\n"
         "endcard out auto\n"
         "close in\n"
         "close out\n"
         "endburst 0\n"
         "return " +
         std::to_string(code) + "\n";
}

}  // namespace copymap

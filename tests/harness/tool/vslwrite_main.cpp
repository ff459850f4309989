// vslwrite DESCRIPTION OUTPUT: writes the system-definition file that the
// text description DESCRIPTION describes (format in vslwrite.h).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vslwrite.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DESCRIPTION OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  std::ostringstream description;
  description << in.rdbuf();
  std::string error;
  if (!vslwrite::WriteFile(description.str(), argv[2], &error)) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.c_str());
    return 1;
  }
  return 0;
}

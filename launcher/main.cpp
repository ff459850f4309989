// Entry point of the launcher server process.
#include "launcher.h"

int main(int argc, char** argv) { LauncherMain(argc, argv); }

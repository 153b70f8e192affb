// The engine's command-line program.
#include <cstdio>
#include <cstring>

#include "tarvex/constant/version.h"

// Prints the version when run bare or with "version"; any other first argument is reported on
// stderr with exit code 1.
int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "version") == 0) {
    std::printf("tarvex version %s\n", tarvex::constant::kVersion);
    return 0;
  }
  std::fprintf(stderr, "unknown command: %s\n", argv[1]);
  return 1;
}

// QuarnVPNCli: hands the whole argument vector to the core library's command tree and prints
// its answer. A failing command ends the process with exit code 1 inside the library.

#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The one import of the core library (libquarnvpn-core.so).
extern "C" char* parseCli(int32_t argc, char** argv);

int main(int argc, char** argv) {
  // A closed output pipe ends writes with an error instead of the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<char*> copies;
  copies.reserve(static_cast<size_t>(argc) + 1);
  for (int i = 0; i < argc; ++i) copies.push_back(strdup(argv[i]));
  copies.push_back(nullptr);

  char* result = parseCli(argc, copies.data());
  if (result != nullptr) std::fputs(result, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  for (char* copy : copies) std::free(copy);
  // The library's threads may still run: end without running static destructors under them.
  _exit(0);
}

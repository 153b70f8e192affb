// The `run` command's body as a program of its own, for the tests that stop it with a signal:
//   standalone_runner <options path or ""> <profile source> [hour unit in ms]
// Prints "standalone returned: <nil>" or the error once the run has returned.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/v2/qcore/instance/standalone.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: standalone_runner OPTIONS SOURCE [HOUR_MS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc > 3) {
    core::v2::qcore::instance::internal::SetHourUnit(
        std::chrono::milliseconds(std::atoll(argv[3])));
  }
  tarvex::Status status = core::v2::qcore::instance::RunStandalone(argv[1], argv[2], nullptr);
  std::printf("\nstandalone returned: %s\n",
              status.ok() ? "<nil>" : status.error().message().c_str());
  return status.ok() ? 0 : 1;
}

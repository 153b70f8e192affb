// The control API's outside input: request targets (path segments and query parameters) and
// dashboard archives. The first byte picks the parser.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tarvex/experimental/clashapi/internal/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::vector<std::string> segments;
    std::multimap<std::string, std::string> query;
    tarvex::experimental::clashapi::internal::ParseTarget(input, segments, query);
    return 0;
  }
  // Unpacking writes files: into a folder of its own, removed again.
  char folder[] = "/tmp/clashapi-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 0;
  (void)tarvex::experimental::clashapi::internal::UnpackDashboard(input, folder);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}

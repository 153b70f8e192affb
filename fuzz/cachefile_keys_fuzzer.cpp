// Bucket names are read back from the keys of the cache file: reading must never crash or read
// past the key, and a name that reads must encode to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvex/experimental/cachefile/internal/store.h"

using tarvex::experimental::cachefile::internal::DecodeName;
using tarvex::experimental::cachefile::internal::EncodePath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view key(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos < key.size()) {
    auto name = DecodeName(key, pos);
    if (!name) break;
    if (name->second <= pos || name->second > key.size()) std::abort();
    if (EncodePath({name->first}) != key.substr(pos, name->second - pos)) std::abort();
    pos = name->second;
  }
  return 0;
}

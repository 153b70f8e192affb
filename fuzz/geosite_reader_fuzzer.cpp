// Geosite database files: the index, then every code's items and their compiled rule options.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvex/common/geosite/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto opened = tarvex::common::geosite::Reader::NewReader(std::vector<uint8_t>(data, data + size));
  if (!opened.ok()) return 0;
  for (const auto& code : opened->codes) {
    auto items = opened->reader->Read(code);
    if (items.ok()) (void)tarvex::common::geosite::Compile(*items);
  }
  return 0;
}

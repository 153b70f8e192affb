// The sensitive-text filter takes any bytes from anywhere (errors, log lines, subscription
// bodies). It must not crash, must finish in linear time, and must never hand back a control
// character that the input did not hold as one: escapes of line breaks and terminal sequences
// stay escaped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/v2/sensitivelog/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = core::v2::sensitivelog::Text(in);
  for (char c : {'\n', '\r', '\x1b', '\0', '\x7f'}) {
    if (std::count(out.begin(), out.end(), c) > std::count(in.begin(), in.end(), c)) std::abort();
  }
  if (out.size() > std::max(in.size(), std::string_view(core::v2::sensitivelog::kRedactedPayload).size()) &&
      out.find(core::v2::sensitivelog::kRedactedUrl) == std::string::npos) {
    std::abort();  // only URL marks can make a text longer
  }
  return 0;
}

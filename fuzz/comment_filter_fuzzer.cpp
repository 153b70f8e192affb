// Profile texts pass the comment filter before the JSON reader. Any bytes must come out no
// longer than they went in, with every line break kept, and the JSON reader must take the
// result or refuse it with an error; never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/v2/config/parse/parse.h"
#include "tarvex/option/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = core::v2::config::parse::internal::StripComments(text);
  if (out.size() > text.size()) std::abort();
  if (std::count(out.begin(), out.end(), '\n') != std::count(text.begin(), text.end(), '\n'))
    std::abort();
  (void)tarvex::option::ParseJson(out);
  return 0;
}

// A profile row's user override is text from the database, which older versions or a user's
// edits may have left in any shape. Reading it gives a value or a failure, and a value written
// again reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/features/profile/model/profile_entity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using app::features::profile::model::UserOverride;
  auto read = UserOverride::FromStr(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.ok()) return 0;
  auto again = UserOverride::FromStr(read->ToStr());
  if (!again.ok() || !(*again == *read)) std::abort();
  return 0;
}

// Profile overrides and option ranges are outside text. The first byte picks the reader: a
// range text (lenient or strict), or an override laid over the default settings and read back
// strictly. Every input must give a value or a failure, and whatever reads back must write the
// same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/features/settings/model/tarvex_config_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace app::features::settings::model;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      auto range = OptionalRange::Parse(text, data[0] % 3 == 0);
      if (range.ok() && OptionalRange::Parse(range->Format(), true).value() != *range) {
        std::abort();
      }
      return 0;
    }
    default: {
      TarvexConfigOption base;
      base.region = "other";
      auto merged = ApplyProfileOverride(base.ToJson(), text);
      if (!merged.ok()) return 0;
      auto read = TarvexConfigOption::FromJson(*merged);
      if (!read.ok()) return 0;
      auto again = TarvexConfigOption::FromJson(read->ToJson());
      if (!again.ok() || !(*again == *read)) std::abort();
      return 0;
    }
  }
}

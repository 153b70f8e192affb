// The saved rule set and the fake-IP state are read back from the cache file: reading must never
// crash, and whatever reads must read again the same after being written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/fakeip.h"

using tarvex::adapter::FakeIPMetadata;
using tarvex::adapter::SavedRuleSet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  SavedRuleSet saved;
  if (saved.UnmarshalBinary(input).ok()) {
    if (saved.content.size() > size || saved.last_etag.size() > size) std::abort();
    SavedRuleSet again;
    if (!again.UnmarshalBinary(saved.MarshalBinary()).ok() || !(again == saved)) std::abort();
  }

  FakeIPMetadata metadata;
  auto status = metadata.UnmarshalBinary(input);
  if (status.ok()) {
    FakeIPMetadata again;
    if (!again.UnmarshalBinary(metadata.MarshalBinary()).ok() || !(again == metadata)) {
      std::abort();
    }
  } else if (status.error().message().empty()) {
    std::abort();
  }
  return 0;
}

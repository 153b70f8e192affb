// Reads a stored domain set from the input and runs both lookups on the names that follow it
// (separated by line feeds), plus a few fixed names.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarvex/common/tvx/succinct_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvex::common::tvx::ByteReader;
  using tarvex::common::tvx::SuccinctDomainSet;
  ByteReader in(std::span<const uint8_t>(data, size));
  auto set = SuccinctDomainSet::Read(in);
  if (!set.ok()) return 0;

  auto probe = [&](std::string_view name) {
    (void)set->Match(name);
    (void)set->MatchAdGuard(name);
  };
  for (std::string_view name : {"", ".", "example.com", "a.b.c.d", "*", "a..b"}) probe(name);
  std::string_view rest(reinterpret_cast<const char*>(data) + in.Offset(), in.Remaining());
  while (!rest.empty()) {
    size_t cut = rest.find('\n');
    probe(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // The key list grows with the square of the depth; keep it to small sets.
  if (set->NodeCount() < 4096) (void)set->Keys();
  return 0;
}

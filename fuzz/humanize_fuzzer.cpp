// Size texts and version texts come from configurations: neither parser may crash, and a size
// that parses must survive a trip through its text form within rounding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvex/common/badversion/version.h"
#include "tarvex/common/humanize/humanize.h"

namespace humanize = tarvex::common::humanize;
namespace badversion = tarvex::common::badversion;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (auto parse : {humanize::ParseBytes, humanize::ParseMemoryBytes}) {
    auto parsed = parse(text);
    if (!parsed.ok()) {
      if (parsed.error().message().empty()) std::abort();
      continue;
    }
    // Every size prints as a text that reads back. MemoryBytes keeps about two significant
    // places, so within a few per cent; the top of the range stops at "15 EB" (16 EB is 2^64),
    // up to 1/16 below the size.
    auto back = humanize::ParseMemoryBytes(humanize::MemoryBytes(*parsed));
    if (!back.ok()) std::abort();
    double ratio = *parsed == 0 ? 1.0 : static_cast<double>(*back) / static_cast<double>(*parsed);
    double low = *parsed >= (uint64_t{31} << 59) - (uint64_t{1} << 54) ? 0.93 : 0.94;
    if (ratio < low || ratio > 1.06) std::abort();
  }

  badversion::ParsedVersion version = badversion::Parse(text);
  if (version.commit.size() > size || version.prerelease_identifier.size() > size) std::abort();
  if (badversion::IsValidSemver(text)) {
    // A valid version parses into the same numbers with or without its "v".
    std::string_view bare = text.starts_with('v') ? text.substr(1) : text;
    badversion::ParsedVersion again = badversion::Parse(bare);
    if (again.major != version.major || again.minor != version.minor) std::abort();
  }
  return 0;
}

// Binary rule-set files. The first input byte picks the form: odd bytes feed the rest to the
// reader as a whole file; even bytes take the rest as an inflated body, compressed here, so
// mutations reach the rule parser instead of dying in the zlib header check.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tarvex/common/ipset/ip_set.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/tvx/rule_set_reader.h"
#include "tarvex/common/tvx/succinct_set.h"

namespace {

void Touch(const std::vector<tarvex::option::HeadlessRule>& rules) {
  for (const auto& rule : rules) {
    const auto& d = rule.default_options;
    if (d.domain_matcher) {
      auto set =
          std::static_pointer_cast<const tarvex::common::tvx::SuccinctDomainSet>(d.domain_matcher);
      (void)set->Match("www.example.com");
    }
    if (d.adguard_domain_matcher) {
      auto set = std::static_pointer_cast<const tarvex::common::tvx::SuccinctDomainSet>(
          d.adguard_domain_matcher);
      (void)set->MatchAdGuard("ads.example.com");
    }
    if (d.ip_set) {
      auto set = std::static_pointer_cast<const tarvex::common::ipset::IPSet>(d.ip_set);
      (void)set->Contains(tarvex::IPAddr::V4(10, 0, 0, 1));
    }
    Touch(rule.logical_options.rules);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> file;
  if ((data[0] & 1) != 0) {
    file.assign(rest.begin(), rest.end());
  } else {
    file = {'T', 'V', 'X', 2};
    uLongf bound = compressBound(rest.size());
    file.resize(4 + bound);
    if (compress2(file.data() + 4, &bound, rest.data(), rest.size(), 1) != Z_OK) return 0;
    file.resize(4 + bound);
  }
  auto content = tarvex::common::tvx::Read(file);
  if (content.ok()) Touch(content->rules);
  return 0;
}

#pragma once

// The reader of binary rule-set files (".tvx"): the magic "TVX", a version byte (1 or 2), then a
// zlib stream holding the rules. Domain lists arrive as a built `SuccinctDomainSet` and IP lists
// as an `ipset::IPSet`; the reader puts them into the pre-built matcher fields of the headless
// rule options (`domain_matcher`, `adguard_domain_matcher`, `source_ip_set`, `ip_set`), which
// the headless-rule builder turns into rule items.
//
// Everything read comes from outside and is bounded: the inflated body may not exceed
// `kMaxInflatedBytes`, every count is checked against the bytes left (and its own limit), logical
// rules nest at most `kMaxRuleDepth` deep, and stored IP ranges must already be in the
// ascending, non-overlapping order their bisection needs ("invalid IP set: ranges not sorted"
// otherwise) since the reader neither sorts nor merges them. Any failure ends the whole read;
// no partial result is returned.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/option/rule.h"

namespace tarvex::common::tvx {

inline constexpr size_t kMaxInflatedBytes = size_t{64} << 20;
inline constexpr size_t kMaxRuleCount = size_t{1} << 20;
inline constexpr int kMaxRuleDepth = 32;

// Item types of a default rule.
enum RuleItemType : uint8_t {
  kItemQueryType = 0,
  kItemNetwork = 1,
  kItemDomain = 2,
  kItemDomainKeyword = 3,
  kItemDomainRegex = 4,
  kItemSourceIPCIDR = 5,
  kItemIPCIDR = 6,
  kItemSourcePort = 7,
  kItemSourcePortRange = 8,
  kItemPort = 9,
  kItemPortRange = 10,
  kItemProcessName = 11,
  kItemProcessPath = 12,
  kItemPackageName = 13,
  kItemWIFISSID = 14,
  kItemWIFIBSSID = 15,
  kItemAdGuardDomain = 16,
  kItemProcessPathRegex = 17,
  kItemFinal = 255,
};

struct RuleSetContent {
  // Returned as stored; `option::PlainRuleSetCompat::Upgrade` decides which versions load.
  uint8_t version = 0;
  std::vector<option::HeadlessRule> rules;
};

// Errors: "invalid Tarvex rule-set file", "unsupported version: <n>" (above 2), the inflater's
// ("zlib: ..."), "read rule[<i>]" wrapping "unknown rule type: <n>", "unknown rule item type:
// <n>, last type: <m>", "unknown logical mode: <n>", "read logical rule [<i>]", "invalid
// argument" (IP set version), "slice length", "string length", "string value", "[<i>]" and the
// end of data.
Result<RuleSetContent> Read(std::span<const uint8_t> data);

}  // namespace tarvex::common::tvx

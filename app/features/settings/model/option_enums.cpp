/*
 * Tables that turn the connection-option enumerators into text and back, and the conversion
 * between integer ranges and text. An enumerator's numeric value is its index in the three tables
 * of its enumeration: `NameOf`, `KeyOf` and `JsonOf` read the entry at that index, while `ByName`,
 * `ByKey` and `ByJson` search for a text and cast its position back. Reordering an enumeration or
 * one of its tables therefore changes what stored keys and settings JSON mean, without a compile
 * error. `OptionalRange` stands apart from the tables: `Parse` splits and checks a text, and
 * `Format` writes one.
 */
#include "app/features/settings/model/option_enums.h"

#include <charconv>
#include <vector>

namespace app::features::settings::model {

using SV = std::array<std::string_view, 3>;

const SV EnumTable<ServiceMode>::kNames = {"proxy", "systemProxy", "tun"};
// Names and keys are not interchangeable here: `kTun` has index 2, which is "tun" as a name but
// "vpn" as a key.
const SV EnumTable<ServiceMode>::kKeys = {"proxy", "system-proxy", "vpn"};
const SV EnumTable<ServiceMode>::kJson = EnumTable<ServiceMode>::kKeys;

const std::array<std::string_view, 8> EnumTable<Region>::kNames = {"ir", "cn", "ru", "af",
                                                                    "id", "tr", "br", "other"};
const std::array<std::string_view, 8> EnumTable<Region>::kKeys = EnumTable<Region>::kNames;
const std::array<std::string_view, 8> EnumTable<Region>::kJson = EnumTable<Region>::kNames;

const SV EnumTable<BalancerStrategy>::kNames = {"roundRobin", "consistentHash", "stickySession"};
const SV EnumTable<BalancerStrategy>::kKeys = {"round-robin", "consistent-hashing",
                                               "sticky-sessions"};
const SV EnumTable<BalancerStrategy>::kJson = EnumTable<BalancerStrategy>::kKeys;

const std::array<std::string_view, 4> EnumTable<IPv6Mode>::kNames = {"disable", "enable", "prefer",
                                                                     "only"};
// The keys do not follow from the names: `kEnable` is index 1 and gives "prefer_ipv4", `kPrefer`
// is index 2 and gives "prefer_ipv6".
const std::array<std::string_view, 4> EnumTable<IPv6Mode>::kKeys = {"ipv4_only", "prefer_ipv4",
                                                                    "prefer_ipv6", "ipv6_only"};
const std::array<std::string_view, 4> EnumTable<IPv6Mode>::kJson = EnumTable<IPv6Mode>::kKeys;

const std::array<std::string_view, 5> EnumTable<DomainStrategy>::kNames = {
    "auto", "preferIpv6", "preferIpv4", "ipv4Only", "ipv6Only"};
// The IPv6 preference comes before the IPv4 one, the reverse of `IPv6Mode`: "prefer_ipv4" is index
// 2 here but 1 there.
const std::array<std::string_view, 5> EnumTable<DomainStrategy>::kKeys = {
    "", "prefer_ipv6", "prefer_ipv4", "ipv4_only", "ipv6_only"};
const std::array<std::string_view, 5> EnumTable<DomainStrategy>::kJson =
    EnumTable<DomainStrategy>::kKeys;

const SV EnumTable<TunImplementation>::kNames = {"mixed", "system", "gvisor"};
const SV EnumTable<TunImplementation>::kKeys = EnumTable<TunImplementation>::kNames;
const SV EnumTable<TunImplementation>::kJson = EnumTable<TunImplementation>::kNames;

const std::array<std::string_view, 2> EnumTable<WarpDetourMode>::kNames = {"proxyOverWarp",
                                                                           "warpOverProxy"};
const std::array<std::string_view, 2> EnumTable<WarpDetourMode>::kKeys =
    EnumTable<WarpDetourMode>::kNames;
// The JSON has its own spelling, so `ByJson` rejects the key "proxyOverWarp".
const std::array<std::string_view, 2> EnumTable<WarpDetourMode>::kJson = {"proxy_over_warp",
                                                                          "warp_over_proxy"};

const std::array<std::string_view, 7> EnumTable<LogLevel>::kNames = {
    "trace", "debug", "info", "warn", "error", "fatal", "panic"};
const std::array<std::string_view, 7> EnumTable<LogLevel>::kKeys = EnumTable<LogLevel>::kNames;
const std::array<std::string_view, 7> EnumTable<LogLevel>::kJson = EnumTable<LogLevel>::kNames;

const SV EnumTable<RuleOutbound>::kNames = {"proxy", "bypass", "block"};
const SV EnumTable<RuleOutbound>::kKeys = EnumTable<RuleOutbound>::kNames;
const SV EnumTable<RuleOutbound>::kJson = EnumTable<RuleOutbound>::kNames;

const SV EnumTable<RuleNetwork>::kNames = {"tcpAndUdp", "tcp", "udp"};
const SV EnumTable<RuleNetwork>::kKeys = {"", "tcp", "udp"};
const SV EnumTable<RuleNetwork>::kJson = EnumTable<RuleNetwork>::kKeys;

ServiceMode ServiceModeFromKey(std::string_view key) {
  for (ServiceMode mode : kServiceModeChoices) {
    // The enumerator is the table index, not its place in the choices. "vpn" matches index 2 and
    // gives `kTun`, but the name "tun" matches no key and falls through to the default.
    if (EnumTable<ServiceMode>::kKeys[static_cast<size_t>(mode)] == key) return mode;
  }
  return ServiceMode::kSystemProxy;
}

std::string OptionalRange::Format() const {
  std::string text;
  if (min) text = std::to_string(*min);
  if (max) {
    // The separator needs a min before it: 10 and 30 give "10-30".
    if (!text.empty()) text += "-";
    text += std::to_string(*max);
  }
  return text;
}

tarvex::Result<OptionalRange> OptionalRange::Parse(std::string_view text, bool allow_empty) {
  auto invalid = [&] { return tarvex::Error::New("Invalid range: " + std::string(text)); };
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    // Without a further dash the length is `npos`, which takes the rest of the text. For "10-30"
    // the first dash is at 2, giving "10", and the next search starts at 3, giving "30". A
    // trailing dash leaves `start` equal to the size, which `substr` permits, and adds an empty
    // part.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  auto number = [](std::string_view part) -> std::optional<int64_t> {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // `from_chars` stops at the first character that is not a digit, so the end must be compared
    // too, or "10ms" would pass as 10. Spaces and a plus sign are refused, and a number beyond 64
    // bits sets `ec`.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  if (parts.size() == 1) {
    // `allow_empty` matters for this case alone: "-" yields two empty parts and fails either way.
    if (parts[0].empty() && allow_empty) return OptionalRange{};
    auto min = number(parts[0]);
    if (!min) return invalid();
    return OptionalRange{min, std::nullopt};
  }
  if (parts.size() == 2) {
    auto min = number(parts[0]);
    auto max = number(parts[1]);
    if (!min || !max) return invalid();
    return OptionalRange{min, max};
  }
  return invalid();
}

// For callers that need no reason for a failure: the error text is dropped.
std::optional<OptionalRange> OptionalRange::TryParse(std::string_view text, bool allow_empty) {
  auto range = Parse(text, allow_empty);
  if (!range.ok()) return std::nullopt;
  return *range;
}

}  // namespace app::features::settings::model

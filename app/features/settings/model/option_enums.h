#pragma once

// The enumerations of the connection options, with their stored keys and settings-JSON
// spellings, and `OptionalRange`, an integer range kept and sent as text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace app::features::settings::model {

enum class ServiceMode { kProxy, kSystemProxy, kTun };
enum class Region { kIr, kCn, kRu, kAf, kId, kTr, kBr, kOther };
enum class BalancerStrategy { kRoundRobin, kConsistentHash, kStickySession };
enum class IPv6Mode { kDisable, kEnable, kPrefer, kOnly };
enum class DomainStrategy { kAuto, kPreferIpv6, kPreferIpv4, kIpv4Only, kIpv6Only };
enum class TunImplementation { kMixed, kSystem, kGvisor };
enum class WarpDetourMode { kProxyOverWarp, kWarpOverProxy };
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };
enum class RuleOutbound { kProxy, kBypass, kBlock };
enum class RuleNetwork { kTcpAndUdp, kTcp, kUdp };

// Per enumeration: its type name, its members' names, their stored keys and their spellings in
// the settings JSON, each in declaration order.
template <class E>
struct EnumTable;

#define QUARN_ENUM_TABLE(E, N, ...)                         \
  template <>                                               \
  struct EnumTable<E> {                                     \
    static constexpr std::string_view kType = #E;           \
    static const std::array<std::string_view, N> kNames;    \
    static const std::array<std::string_view, N> kKeys;     \
    static const std::array<std::string_view, N> kJson;     \
  };
QUARN_ENUM_TABLE(ServiceMode, 3)
QUARN_ENUM_TABLE(Region, 8)
QUARN_ENUM_TABLE(BalancerStrategy, 3)
QUARN_ENUM_TABLE(IPv6Mode, 4)
QUARN_ENUM_TABLE(DomainStrategy, 5)
QUARN_ENUM_TABLE(TunImplementation, 3)
QUARN_ENUM_TABLE(WarpDetourMode, 2)
QUARN_ENUM_TABLE(LogLevel, 7)
QUARN_ENUM_TABLE(RuleOutbound, 3)
QUARN_ENUM_TABLE(RuleNetwork, 3)
#undef QUARN_ENUM_TABLE

template <class E>
std::string NameOf(E value) {
  return std::string(EnumTable<E>::kNames[static_cast<size_t>(value)]);
}
template <class E>
std::string KeyOf(E value) {
  return std::string(EnumTable<E>::kKeys[static_cast<size_t>(value)]);
}
template <class E>
std::string JsonOf(E value) {
  return std::string(EnumTable<E>::kJson[static_cast<size_t>(value)]);
}
// "ServiceMode.tun".
template <class E>
std::string ToString(E value) {
  return std::string(EnumTable<E>::kType) + "." + NameOf(value);
}

namespace internal {
template <class E, size_t N>
tarvex::Result<E> FindIn(const std::array<std::string_view, N>& table, std::string_view text,
                           const char* what) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  std::string listed;
  for (size_t i = 0; i < N; ++i) {
    if (i) listed += ", ";
    listed += table[i];
  }
  return tarvex::Error::New("\"" + std::string(text) + "\" is no " + what + " of " +
                              std::string(EnumTable<E>::kType) + " (supported: " + listed + ")");
}
}  // namespace internal

// The first member, in declaration order, with that name, key or JSON spelling.
template <class E>
tarvex::Result<E> ByName(std::string_view name) {
  return internal::FindIn<E>(EnumTable<E>::kNames, name, "member name");
}
template <class E>
tarvex::Result<E> ByKey(std::string_view key) {
  return internal::FindIn<E>(EnumTable<E>::kKeys, key, "key");
}
template <class E>
tarvex::Result<E> ByJson(std::string_view text) {
  return internal::FindIn<E>(EnumTable<E>::kJson, text, "value");
}

// The service modes offered to the user: system proxy, then TUN.
inline constexpr std::array<ServiceMode, 2> kServiceModeChoices = {ServiceMode::kSystemProxy,
                                                                   ServiceMode::kTun};
// The stored mode: the first choice with that key; any other text (also "proxy") is the system
// proxy.
ServiceMode ServiceModeFromKey(std::string_view key);

// An integer range whose ends are both optional; no order between them is enforced.
struct OptionalRange {
  std::optional<int64_t> min;
  std::optional<int64_t> max;

  // "10-30", "5" (min only) or "" (neither end).
  std::string Format() const;
  // Splits at every "-": one part is min (or, when empty and `allow_empty`, the empty range),
  // two parts are min and max, anything else fails with "Invalid range: <text>". Parts are
  // unsigned decimal numbers, so "-5" fails.
  static tarvex::Result<OptionalRange> Parse(std::string_view text, bool allow_empty = false);
  static std::optional<OptionalRange> TryParse(std::string_view text, bool allow_empty = false);

  friend bool operator==(const OptionalRange&, const OptionalRange&) = default;
};

}  // namespace app::features::settings::model

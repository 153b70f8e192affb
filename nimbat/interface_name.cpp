/*
 * Picks a name by collecting the system's link names and scanning them once for the highest number
 * behind the base. The outer function gathers the names and passes a failed listing on as an error
 * value, while the internal overload does the choosing from whatever list it is given. Gaps in the
 * numbering stay unfilled.
 */
#include "nimbat/interface_name.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "tarvex/common/netlink/netlink.h"

namespace nimbat {

namespace {

// A decimal number with an optional sign, within -32768..32767.
std::optional<int> ParseInt16(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Needed although from_chars parses below: that call takes a minus itself, so "+-1" would pass
  // as -1 once the plus is stripped.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  int64_t value = negative ? -magnitude : magnitude;
  // Tested after the sign is applied, so -32768 passes while 32768 does not.
  if (value < INT16_MIN || value > INT16_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::string CalculateInterfaceName(std::string_view base) {
  tarvex::Result<std::vector<std::string>> names = [] {
    auto links = tarvex::common::netlink::DumpLinks();
    if (!links.ok()) return tarvex::Result<std::vector<std::string>>(links.error());
    std::vector<std::string> out;
    out.reserve(links->size());
    for (auto& link : *links) out.push_back(std::move(link.name));
    return tarvex::Result<std::vector<std::string>>(std::move(out));
  }();
  return internal::CalculateInterfaceName(base, names);
}

namespace internal {

std::string CalculateInterfaceName(std::string_view base,
                                   const tarvex::Result<std::vector<std::string>>& names) {
  if (base.empty()) base = "tun";
  if (!names.ok()) return std::string(base);
  int next = 0;
  for (const std::string& name : *names) {
    if (!std::string_view(name).starts_with(base)) continue;
    std::optional<int> number = ParseInt16(std::string_view(name).substr(base.size()));
    // With tun0 and tun2, next goes to 1, then 3; a negative number never raises it, as it starts
    // at 0.
    if (number && *number >= next) next = *number + 1;
  }
  return std::string(base) + std::to_string(next);
}

}  // namespace internal

}  // namespace nimbat

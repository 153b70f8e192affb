/*
 * Converts the network enums to their names and back. Both directions read the same two arrays by
 * position, so the order of the names must follow the enumerator values in the header.
 */
#include "tarvex/constant/network.h"

#include <array>

namespace tarvex::constant {
namespace {

constexpr std::array<std::string_view, 4> kInterfaceTypeNames{"wifi", "cellular", "ethernet",
                                                              "other"};
constexpr std::array<std::string_view, 3> kNetworkStrategyNames{"default", "fallback", "hybrid"};

template <class Enum, size_t N>
std::string NameOf(Enum value, const std::array<std::string_view, N>& names) {
  auto index = static_cast<uint8_t>(value);
  // Interface type 3 gives "other"; 7 is not below 4 and comes out as "7".
  if (index < N) return std::string(names[index]);
  return std::to_string(index);
}

template <class Enum, size_t N>
std::map<std::string, Enum, std::less<>> Reverse(const std::array<std::string_view, N>& names) {
  std::map<std::string, Enum, std::less<>> table;
  // Position becomes value: "cellular" at index 1 maps to the enumerator with value 1.
  for (size_t i = 0; i < N; ++i) table.emplace(names[i], static_cast<Enum>(i));
  return table;
}

}  // namespace

std::string String(InterfaceType type) { return NameOf(type, kInterfaceTypeNames); }

std::string String(NetworkStrategy strategy) { return NameOf(strategy, kNetworkStrategyNames); }

const std::map<std::string, InterfaceType, std::less<>>& InterfaceTypeByName() {
  // Built once, on the first call, with initialization that is thread-safe by the language; later
  // calls return the same table.
  static const auto table = Reverse<InterfaceType>(kInterfaceTypeNames);
  return table;
}

const std::map<std::string, NetworkStrategy, std::less<>>& NetworkStrategyByName() {
  static const auto table = Reverse<NetworkStrategy>(kNetworkStrategyNames);
  return table;
}

}  // namespace tarvex::constant

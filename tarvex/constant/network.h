#pragma once

// Named enumerations for network selection. No key of the options document uses them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tarvex::constant {

enum class InterfaceType : uint8_t {
  kWifi = 0,
  kCellular = 1,
  kEthernet = 2,
  kOther = 3,
};

enum class NetworkStrategy : uint8_t {
  kDefault = 0,
  kFallback = 1,
  kHybrid = 2,
};

// "wifi", "cellular", "ethernet", "other"; any other value as its decimal number.
std::string String(InterfaceType type);
// "default", "fallback", "hybrid"; any other value as its decimal number.
std::string String(NetworkStrategy strategy);

// Name -> value tables, the reverse of String.
const std::map<std::string, InterfaceType, std::less<>>& InterfaceTypeByName();
const std::map<std::string, NetworkStrategy, std::less<>>& NetworkStrategyByName();

}  // namespace tarvex::constant

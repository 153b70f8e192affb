#pragma once

// A free name for a new interface: the base followed by the lowest number above those that
// the system's interfaces of that base carry.

#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"

namespace nimbat {

// `base` ("tun" when empty) followed by one more than the highest number that follows the
// base in the name of one of the system's interfaces, or 0 when none does: tun0 when there is
// no such interface, tun3 beside tun0 and tun2. What follows the base counts only when it reads
// as a signed 16-bit decimal (a leading sign allowed), so "tunnel" and "tun" count for nothing.
// The bare base when the interface list cannot be read. Never fails.
std::string CalculateInterfaceName(std::string_view base);

namespace internal {

// The same over a given list of interface names.
std::string CalculateInterfaceName(std::string_view base,
                                   const tarvex::Result<std::vector<std::string>>& names);

}  // namespace internal

}  // namespace nimbat

#pragma once

// Display names of inbound and outbound type keywords, as the control API lists them.

#include <string_view>

namespace tarvex::constant {

// The display name of a type keyword ("vless" gives "VLESS"); the lookup is exact and
// case-sensitive, and any keyword not in the table, the empty one included, gives "Unknown".
std::string_view ProxyDisplayName(std::string_view type);

}  // namespace tarvex::constant

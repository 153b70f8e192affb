#pragma once

namespace tarvex::constant {

// The engine documentation site; migration links and other pointers to the documentation
// start with it.
inline constexpr const char kDocumentationSite[] = "https://tarvex.quarnvpn.org";

}  // namespace tarvex::constant

#pragma once

// The `extension` command: the core's test server for a browser extension under development.

#include <string>

#include "tarvex/common/error.h"

namespace core::cmd {

// Sets the core up (mode OLD) and serves `Core` to the extension; returns when the servers have
// stopped. `allow_origin` is the one web origin whose pages may call the core (empty: none).
tarvex::Status StartTestExtensionServer(const std::string& allow_origin);

}  // namespace core::cmd

#pragma once

// The `extension` command: the core's test server for a browser extension under development.

#include <string>

#include "tarvex/common/error.h"

namespace core::cmd {

// Sets the core up (mode OLD) and serves `Core` to the extension: plain gRPC on
// 127.0.0.1:12345, and HTTPS on 127.0.0.1:12346 with gRPC-Web and the pages of
// "./extension/html/". Returns when a signal (SIGINT, SIGTERM) or the end of the HTTPS side has
// stopped both; fails when port 12345 cannot be served. `allow_origin` is the one web origin,
// beside the pages served here, whose pages may call the core (empty: none).
tarvex::Status StartTestExtensionServer(const std::string& allow_origin);

}  // namespace core::cmd

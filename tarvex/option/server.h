#pragma once

// The server block: `server` and `server_port`, both always written.

#include <cstdint>
#include <string>

#include "tarvex/common/netip.h"
#include "tarvex/option/codec.h"

namespace tarvex::option {

struct ServerOptions {
  std::string server;
  uint16_t server_port = 0;

  template <class V>
  void Fields(V& v) {
    v("server", server, kAlwaysWrite);
    v("server_port", server_port, kAlwaysWrite);
  }

  // The destination: `server` (one pair of enclosing brackets removed when it is longer than
  // two characters) as an IP address when it parses as one, else the server text itself as a
  // domain name; with `server_port`.
  Destination Build() const;
};

}  // namespace tarvex::option

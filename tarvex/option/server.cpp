/*
 * Builds the dial destination from a server text and port: "[::1]" parses as ::1, while "[]" is
 * too short to unwrap.
 */
#include "tarvex/option/server.h"

namespace tarvex::option {

Destination ServerOptions::Build() const {
  std::string_view host = server;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto addr = ParseAddr(host);
  if (addr.ok()) return Destination(*addr, server_port);
  Destination d;
  d.fqdn = server;
  d.port = server_port;
  return d;
}

}  // namespace tarvex::option

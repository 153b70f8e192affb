#pragma once

// DNS servers ("transports"): the contract the DNS client talks to, the options a server is
// built from, and the registry that builds a server from its address text.
//
// Address forms (the whole text is looked up in the registry first, then its scheme):
//   "local"                        the operating system's resolver
//   host, host:port, [v6]:port     DNS over UDP, port 53 (as "udp://")
//   udp://host[:port]              DNS over UDP, port 53; truncated answers are asked again
//                                  over TCP
//   tcp://host[:port]              DNS over TCP, port 53
//   rcode://<code>                 a fixed answer: success, format_error, server_failure,
//                                  name_error, not_implemented, refused
//   dhcp://...                     refused: not in this build
// Other schemes (tls, https, h3, quic, fakeip) are added with `RegisterTransport` by the
// packages that implement them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/dns_transport.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/netip.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/dns/strategy.h"
#include "tarvex/log/logger.h"

namespace tarvex::dns {

namespace asio = boost::asio;

// A DNS server (the adapter contract). Messages given to `Exchange` are not changed; its
// answer is a new message with the query's id. `Lookup` takes a name without final dot and
// fails with RcodeError(kRcodeNameError) for a name that does not exist.
using Transport = adapter::DNSTransport;
using adapter::DNSMessagePtr;

// What a server is built from.
struct TransportOptions {
  // The construction context (the engine's, carrying its services).
  Context context{};
  // The server's logger ("dns/<protocol>[<tag>]"); may be null.
  std::shared_ptr<log::ContextLogger> logger{};
  // The server's tag.
  std::string name{};
  // Opens the server's connections; required by the network forms.
  std::shared_ptr<adapter::Dialer> dialer{};
  // The address text.
  std::string address{};
  // The EDNS0 client subnet added to every query that carries none (when valid).
  IPPrefix client_subnet{};
};

using TransportConstructor =
    std::function<Result<std::shared_ptr<Transport>>(const TransportOptions& options)>;

// Registers `constructor` for an address text or a scheme (replacing an earlier one).
// Thread-safe; meant for program start.
void RegisterTransport(std::string name, TransportConstructor constructor);

// Builds a server from `options.address`: the registry entry for the whole text, else for its
// scheme ("udp" when it has none). Fails with "unknown DNS server format: " + the address when
// neither is registered, with "invalid server address" for a host that is neither an address
// nor a domain name, and with "unknown rcode: " + the tag for an unknown rcode. A valid client
// subnet makes a server that takes messages add it to queries that carry none.
Result<std::shared_ptr<Transport>> CreateTransport(const TransportOptions& options);

// The parts of an address text.
struct ServerAddress {
  // "" when the text has no "://".
  std::string scheme;
  // The host without brackets and port ("" when the text has no host).
  std::string host;
  // 0 when the text gives none.
  uint16_t port = 0;
  // The text after the host and port, from "/" on (for URL forms).
  std::string path;
  // The host and port as written (the loop check notes servers under it).
  std::string authority;
};

// Splits an address text. Without a scheme the whole text is host[:port] ("8.8.8.8",
// "dns.test:5353", "[2001:db8::1]:53", "2001:db8::1"). Fails with "invalid server address"
// for a port that is not a number from 1 to 65535 or a bracket that does not close.
Result<ServerAddress> ParseServerAddress(std::string_view address);

// The destination of a network server: the host (which must be an address or a valid domain
// name, else "invalid server address") and the port, or `default_port`.
Result<Destination> ServerDestination(const ServerAddress& address, uint16_t default_port);

using ::tarvex::ErrInvalidServerAddress;

}  // namespace tarvex::dns

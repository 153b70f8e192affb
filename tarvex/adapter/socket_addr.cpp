/*
 * Converts addresses and endpoints between the engine's form and Asio's, in both directions. The
 * endpoint functions add or split off the port and leave the address to ToAsioAddress and
 * FromAsioAddress, which map IPv6 zones through ZoneToScope and ScopeToZone. Only the conversions
 * to endpoints report an error.
 */
#include "tarvex/adapter/socket_addr.h"

#include <net/if.h>

#include <charconv>

namespace tarvex::adapter {

namespace asio = boost::asio;

namespace {

unsigned long ZoneToScope(const std::string& zone) {
  if (zone.empty()) return 0;
  unsigned long scope = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
  // The whole text must be a number: "12" gives 12, but "12a" stops early and is looked up as an
  // interface name.
  if (ec == std::errc() && end == zone.data() + zone.size()) return scope;
  return if_nametoindex(zone.c_str());
}

std::string ScopeToZone(unsigned long scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) return name;
  return std::to_string(scope);
}

Error NeedsAddress(const Destination& dest) {
  return Error::New("no IP address in destination " + dest.ToString());
}

}  // namespace

asio::ip::address ToAsioAddress(const IPAddr& addr) {
  if (addr.Is4()) return asio::ip::address_v4(addr.As4());
  if (addr.Is6()) return asio::ip::address_v6(addr.As16(), ZoneToScope(addr.Zone()));
  return asio::ip::address_v4();
}

IPAddr FromAsioAddress(const asio::ip::address& addr) {
  if (addr.is_v4()) return IPAddr::V4(addr.to_v4().to_bytes());
  auto v6 = addr.to_v6();
  return IPAddr::V6(v6.to_bytes(), ScopeToZone(v6.scope_id()));
}

Result<asio::ip::tcp::endpoint> ToTcpEndpoint(const Destination& dest) {
  // Checked first because ToAsioAddress would turn a missing address into the unspecified IPv4
  // one.
  if (!dest.IsIP()) return NeedsAddress(dest);
  return asio::ip::tcp::endpoint(ToAsioAddress(dest.addr), dest.port);
}

Result<asio::ip::udp::endpoint> ToUdpEndpoint(const Destination& dest) {
  if (!dest.IsIP()) return NeedsAddress(dest);
  return asio::ip::udp::endpoint(ToAsioAddress(dest.addr), dest.port);
}

Destination FromEndpoint(const asio::ip::tcp::endpoint& ep) {
  return Destination(FromAsioAddress(ep.address()), ep.port());
}

Destination FromEndpoint(const asio::ip::udp::endpoint& ep) {
  return Destination(FromAsioAddress(ep.address()), ep.port());
}

}  // namespace tarvex::adapter

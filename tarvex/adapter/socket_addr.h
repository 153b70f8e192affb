#pragma once

// Conversions between the engine's addresses and Asio's. Only for code that talks to Asio
// sockets.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

// An IPv6 zone becomes the scope id of the interface of that name (or of that number); an
// unknown zone gives scope id 0. The invalid address gives the unspecified IPv4 address.
boost::asio::ip::address ToAsioAddress(const IPAddr& addr);
// A scope id becomes the zone: the interface's name, or the number when no interface has it.
IPAddr FromAsioAddress(const boost::asio::ip::address& addr);

// Fails for a destination without an address (a domain must be resolved first).
Result<boost::asio::ip::tcp::endpoint> ToTcpEndpoint(const Destination& dest);
Result<boost::asio::ip::udp::endpoint> ToUdpEndpoint(const Destination& dest);
Destination FromEndpoint(const boost::asio::ip::tcp::endpoint& ep);
Destination FromEndpoint(const boost::asio::ip::udp::endpoint& ep);

}  // namespace tarvex::adapter

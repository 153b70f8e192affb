#pragma once

// The inbounds without a proxy handshake:
//   - "direct": plain TCP connections and UDP datagrams on its port, optionally sent to a fixed
//     address and/or port (`override_address`, `override_port`); UDP through a NAT table of
//     client sessions whose replies go back through the inbound's own socket.
//   - "redirect": TCP connections the firewall redirected here, routed to the destination the
//     client first asked for (the kernel's original destination of the connection).
//   - "tproxy": TCP connections and UDP datagrams delivered by transparent proxying, routed to
//     their original destinations; UDP replies are sent from the original destination's
//     address.
//
// Redirect and TProxy need what only the system's firewall and privileges give
// (SO_ORIGINAL_DST, IP_TRANSPARENT and CAP_NET_ADMIN); without it a redirected connection
// fails with "get redirect destination: " and the cause, and a TProxy inbound fails to start
// with "configure tproxy TCP listener: " (or "... UDP listener: ") and the cause.

#include <memory>

#include "tarvex/inbound/inbound_adapter.h"
#include "tarvex/common/udpnat/udp_nat.h"

namespace tarvex::inbound {

// The constructors of the registry; none of them fails.
Result<std::shared_ptr<adapter::Inbound>> NewDirect(const BuildArgs& args);
Result<std::shared_ptr<adapter::Inbound>> NewRedirect(const BuildArgs& args);
Result<std::shared_ptr<adapter::Inbound>> NewTProxy(const BuildArgs& args);

// The original destination of a TCP connection redirected by the firewall (the descriptor of
// its kernel socket). Fails with the system's error.
Result<Destination> RedirectDestination(int fd);

// The original destination carried in a datagram's control data (IP_ORIGDSTADDR or
// IPV6_ORIGDSTADDR). Fails when there is none.
Result<Destination> TProxyDestination(std::span<const uint8_t> oob);

}  // namespace tarvex::inbound

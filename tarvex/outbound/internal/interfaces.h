#pragma once

// The addresses of this host's network interfaces.

#include "tarvex/common/netip.h"

namespace tarvex::outbound::internal {

// Whether an interface of this host holds `addr` (IPv4-mapped addresses as IPv4). The list is
// read from the system at most once a second.
bool IsLocalInterfaceAddr(const IPAddr& addr);

}  // namespace tarvex::outbound::internal

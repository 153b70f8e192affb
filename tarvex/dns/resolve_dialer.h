#pragma once

// The dialer of a DNS server whose host name another server resolves (`address_resolver`):
// domain destinations are looked up with the DNS client through that server under a strategy,
// then dialled by address family in parallel, the preferred family (IPv6 under prefer_ipv6,
// else IPv4) first and the other after the fallback delay. Address destinations go to the
// wrapped dialer as they are.

#include <chrono>
#include <memory>

#include "tarvex/adapter/dialer.h"
#include "tarvex/dns/client.h"
#include "tarvex/dns/strategy.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns {

// `fallback_delay` zero or negative: 300 ms. Packet connections go to the first resolved
// address that opens, and show it as the domain in both directions. A name without addresses
// fails with RcodeError(kRcodeNameError).
std::shared_ptr<adapter::Dialer> NewResolveDialer(std::shared_ptr<adapter::Dialer> dialer,
                                                  std::shared_ptr<Client> client,
                                                  std::shared_ptr<Transport> resolver,
                                                  Strategy strategy,
                                                  std::chrono::nanoseconds fallback_delay);

}  // namespace tarvex::dns

#pragma once

// The direct outbound of this build: connections leave through the operating system's network
// stack. It carries "tcp" and "udp", dials addresses as they are and domain names through the
// router's default lookup, and relays both directions until either side ends. The dialer
// block's finer settings (binding, marks, fallback delays) are not applied by this outbound.

#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound {

// The "direct" constructor of the registry. Never fails.
Result<adapter::OutboundPtr> NewDirect(const BuildArgs& args);

// Relays both directions between two streams until both have ended (each end of input is
// passed on as a half-close) or either fails; closes both. Returns the first failure, or
// success for clean ends.
asio::awaitable<Status> RelayStreams(adapter::StreamPtr a, adapter::StreamPtr b);

}  // namespace tarvex::outbound

#pragma once

// The TCP addresses this process listens on as an engine (inbounds, the control API). Outbounds
// that dial on their own consult it so that a routed connection never lands on one of the
// engine's own listeners, where it would be taken for a new client.
//
// Thread-safe; registrations are few and change only when listeners open or close.

#include <cstdint>
#include <memory>

#include "tarvex/common/netip.h"

namespace tarvex::adapter {

// Records `bound` (the listener's own local address, port included) until the returned handle
// is destroyed.
std::shared_ptr<void> RegisterOwnListener(const Destination& bound);

enum class OwnListenerMatch : uint8_t {
  kNone,
  kExact,     // a listener is bound to this very address and port
  kWildcard,  // a listener on this port is bound to the unspecified address of the family
              // (or of IPv6, which takes IPv4 too): a match when `addr` is an address of this
              // host, which only the caller can tell
};

OwnListenerMatch MatchOwnListener(const IPAddr& addr, uint16_t port);

}  // namespace tarvex::adapter

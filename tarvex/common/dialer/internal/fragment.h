#pragma once

// ClientHello fragmentation on dialed connections.

#include "tarvex/adapter/stream.h"
#include "tarvex/common/tls/fragment.h"

namespace tarvex::common::dialer::internal {

// `conn` inside the fragmenting layer, seen by relays as a layer that changes bytes: its
// `NativeHandle` is -1, so that a ClientHello the direct outbound forwards from a client is
// written through the fragmenter rather than spliced past it.
adapter::StreamPtr NewFragmentConn(adapter::StreamPtr conn, const tls::TLSFragment& fragment);

}  // namespace tarvex::common::dialer::internal

#pragma once

// The inbound-handling keys of an inbound's options, as `InboundContext` carries them. Kept
// apart from inbound_context.h so that the record does not pull the options reader into every
// part that handles connections.

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/option/listen.h"

namespace tarvex::adapter {

// The same values: the duration in nanoseconds and the domain strategy's code.
InboundOptions FromOptions(const option::InboundOptions& options);

}  // namespace tarvex::adapter

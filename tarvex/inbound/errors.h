#pragma once

// The inbounds' error values and the error policy of connection failures.

#include <memory>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/log/logger.h"

namespace tarvex::inbound {

// ErrInvalidArgument(): packet connections handed to a stream-only inbound, a first byte that
// is no SOCKS version on the "socks" inbound, the original-destination operations where the
// system has none. ErrFileClosed(): a reply written to the packet connection of a closing
// inbound.
using ::tarvex::ErrFileClosed;
using ::tarvex::ErrInvalidArgument;

// End of stream, a closed network connection, pipe or file, a broken pipe, a connection reset
// by the peer; wrapped and joined causes count.
bool IsClosedConnectionError(const Error& error);
// The former, or a cancelled context or an expired deadline.
bool IsClosedOrCanceled(const Error& error);

// The error sink of connections: closed-or-cancelled failures at debug level as
// "connection closed: " and the error, every other failure at error level, both with the
// connection's context. `logger` may be null.
void NewError(log::ContextLogger* logger, const Context& ctx, const Error& error);

}  // namespace tarvex::inbound

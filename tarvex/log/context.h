#pragma once

// Log values carried in a context: the log identity of a connection and an override level.

#include "tarvex/common/context.h"
#include "tarvex/log/format.h"
#include "tarvex/log/level.h"

namespace tarvex::log {

// A child of `ctx` carrying a new `ID`: a random 32-bit number and the current time. Inbounds
// call it for every accepted connection.
Context ContextWithNewID(const Context& ctx);
// The ID carried by `ctx`, or null. The pointer lives as long as the context chain.
const ID* IDFromContext(const Context& ctx);

// A child of `ctx` whose messages log at `level` when that is less severe than their own.
Context ContextWithOverrideLevel(const Context& ctx, Level level);
// The larger level number of `level` and the override of `ctx`; `level` without an override.
Level OverrideLevelFromContext(Level level, const Context& ctx);

}  // namespace tarvex::log

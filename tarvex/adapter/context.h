#pragma once

// Keeping an `InboundContext`, the router and the outbound tag in a context.
//
// A context can hold a reference to one `InboundContext` record. Parts that set fields for the
// parts below them (an outbound sets `outbound`, a dialer sets `domain`) use `ExtendContext`,
// so that DNS rules below them see the change while the caller's record stays as it was; the
// DNS router uses `OverrideContext` before a lookup for the same reason. The record a context
// holds is owned by the task that handles the connection: only that task writes it.

#include <memory>
#include <string>
#include <utility>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/common/context.h"

namespace tarvex::adapter {

class Router;

// A child context that holds `metadata`.
Context WithContext(const Context& ctx, std::shared_ptr<InboundContext> metadata);

// The record the context holds, or null.
std::shared_ptr<InboundContext> ContextFrom(const Context& ctx);

// A new record, a copy of the held one (or empty when the context holds none), held by a new
// child context; both are returned.
std::pair<Context, std::shared_ptr<InboundContext>> ExtendContext(const Context& ctx);

// When the context holds a record, a child context holding a fresh copy of it; otherwise `ctx`
// itself.
Context OverrideContext(const Context& ctx);

// A child context that carries `router`, which must outlive every context derived from it (the
// router gives this context to the parts it builds and closes them before it goes).
Context ContextWithRouter(const Context& ctx, Router* router);

// The router the context carries, or null.
Router* RouterFromContext(const Context& ctx);

// A child of `ctx` that carries the outbound tag `tag` (an outbound's build and dial contexts
// carry their outbound's tag, so that the router sees a connection coming back to it).
Context ContextWithTag(const Context& ctx, std::string tag);
// The outbound tag `ctx` carries, or "".
std::string TagFromContext(const Context& ctx);

}  // namespace tarvex::adapter

/*
 * Keeps three kinds of value in a context, each under its own struct type, so a lookup by type
 * cannot mix them up. The record is held by shared pointer: a write through one holder shows to
 * every other, until ExtendContext or OverrideContext hangs a copy on a child. Contexts passed in
 * are not modified; each change gives a new one.
 */
#include "tarvex/adapter/context.h"

namespace tarvex::adapter {

namespace {

// Private key types, so that no other part can read or replace these values by type.
struct InboundContextValue {
  std::shared_ptr<InboundContext> metadata;
};

struct RouterValue {
  Router* router;
};

struct TagValue {
  std::string tag;
};

}  // namespace

Context WithContext(const Context& ctx, std::shared_ptr<InboundContext> metadata) {
  return WithValue(ctx, InboundContextValue{std::move(metadata)});
}

std::shared_ptr<InboundContext> ContextFrom(const Context& ctx) {
  const auto* v = ctx.Value<InboundContextValue>();
  return v != nullptr ? v->metadata : nullptr;
}

std::pair<Context, std::shared_ptr<InboundContext>> ExtendContext(const Context& ctx) {
  auto held = ContextFrom(ctx);
  auto fresh = held ? std::make_shared<InboundContext>(*held) : std::make_shared<InboundContext>();
  return {WithContext(ctx, fresh), fresh};
}

Context OverrideContext(const Context& ctx) {
  auto held = ContextFrom(ctx);
  // Without a record there is nothing to shield, so no child is made; ExtendContext would add an
  // empty record here.
  if (!held) return ctx;
  return WithContext(ctx, std::make_shared<InboundContext>(*held));
}

Context ContextWithRouter(const Context& ctx, Router* router) {
  return WithValue(ctx, RouterValue{router});
}

Router* RouterFromContext(const Context& ctx) {
  const auto* v = ctx.Value<RouterValue>();
  return v != nullptr ? v->router : nullptr;
}

Context ContextWithTag(const Context& ctx, std::string tag) {
  return WithValue(ctx, TagValue{std::move(tag)});
}

std::string TagFromContext(const Context& ctx) {
  const auto* v = ctx.Value<TagValue>();
  return v != nullptr ? v->tag : std::string();
}

}  // namespace tarvex::adapter

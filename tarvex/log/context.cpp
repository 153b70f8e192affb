#include "tarvex/log/context.h"

#include <random>

namespace tarvex::log {

namespace {

// Private value types, so that nothing else in a context can be mistaken for them.
struct IDValue {
  ID id;
};
struct OverrideLevelValue {
  Level level;
};

std::uint32_t NextRandomID() {
  // Not used for security: a per-thread generator avoids a lock on the accept path.
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

Context ContextWithNewID(const Context& ctx) {
  return WithValue(ctx, IDValue{ID{NextRandomID(), Clock::now()}});
}

const ID* IDFromContext(const Context& ctx) {
  const IDValue* value = ctx.Value<IDValue>();
  return value == nullptr ? nullptr : &value->id;
}

Context ContextWithOverrideLevel(const Context& ctx, Level level) {
  return WithValue(ctx, OverrideLevelValue{level});
}

Level OverrideLevelFromContext(Level level, const Context& ctx) {
  const OverrideLevelValue* value = ctx.Value<OverrideLevelValue>();
  if (value == nullptr || value->level < level) return level;
  return value->level;
}

}  // namespace tarvex::log

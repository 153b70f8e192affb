#include "tarvex/outbound/outbound.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tarvex/adapter/context.h"
#include "tarvex/outbound/direct.h"

namespace tarvex::outbound {

namespace {

// A private key type, so that no other part can read or replace the value by type.
struct TagValue {
  std::string tag;
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Constructor, std::less<>> constructors;

  Registry() { constructors.emplace("direct", &NewDirect); }
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

Context ContextWithTag(const Context& ctx, std::string tag) {
  return WithValue(ctx, TagValue{std::move(tag)});
}

std::string TagFromContext(const Context& ctx) {
  const auto* v = ctx.Value<TagValue>();
  return v != nullptr ? v->tag : std::string();
}

void Register(std::string type, Constructor constructor) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.constructors[std::move(type)] = std::move(constructor);
}

bool IsRegistered(std::string_view type) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.constructors.find(type) != r.constructors.end();
}

Result<adapter::OutboundPtr> New(const Context& ctx, adapter::Router* router,
                                 std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                 const option::Outbound& options) {
  if (options.type.empty()) return Error::New("missing outbound type");
  if (options.type == "shadowsocksr") {
    return Error::New("ShadowsocksR is deprecated and removed in Tarvex 1.6.0");
  }
  Constructor constructor;
  {
    auto& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto it = r.constructors.find(options.type);
    if (it == r.constructors.end()) return Error::New("unknown outbound type: " + options.type);
    constructor = it->second;
  }
  BuildArgs args;
  args.ctx = ctx;
  if (!tag.empty()) {
    auto metadata = std::make_shared<adapter::InboundContext>();
    metadata->outbound = tag;
    args.ctx = adapter::WithContext(args.ctx, std::move(metadata));
  }
  args.ctx = ContextWithTag(args.ctx, tag);
  args.router = router;
  args.logger = std::move(logger);
  args.tag = std::move(tag);
  args.options = &options;
  return constructor(args);
}

}  // namespace tarvex::outbound

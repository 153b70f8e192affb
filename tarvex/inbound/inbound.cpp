/*
 * Maps a type keyword to the function that builds such an inbound, and runs that function for an
 * option entry. One registry serves the whole process: Register changes it under an exclusive
 * lock, while IsRegistered and New read it under a shared one. New bundles its arguments for the
 * constructor it finds and returns that constructor's result as it is.
 */
#include "tarvex/inbound/inbound.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tarvex/inbound/direct.h"
#include "tarvex/inbound/local.h"

namespace tarvex::inbound {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Constructor, std::less<>> constructors;

  // The types this build carries.
  Registry() {
    constructors.emplace("direct", &NewDirect);
    constructors.emplace("http", &NewHTTP);
    constructors.emplace("mixed", &NewMixed);
    constructors.emplace("redirect", &NewRedirect);
    constructors.emplace("socks", &NewSocks);
    constructors.emplace("tproxy", &NewTProxy);
  }
};

Registry& TheRegistry() {
  // Allocated on first use and never freed, so calls made while statics are set up or torn down
  // still find a live registry.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

void Register(std::string type, Constructor constructor) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  if (constructor) {
    r.constructors[std::move(type)] = std::move(constructor);
  } else {
    r.constructors.erase(type);
  }
}

bool IsRegistered(std::string_view type) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.constructors.find(type) != r.constructors.end();
}

Result<std::shared_ptr<adapter::Inbound>> New(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    std::string tag, const option::Inbound& options,
    std::shared_ptr<adapter::PlatformInterface> platform) {
  if (options.type.empty()) return Error::New("missing inbound type");
  Constructor constructor;
  {
    // The constructor is copied out and called after the lock is released, so a slow build blocks
    // nobody and a constructor may itself call Register or New.
    auto& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto it = r.constructors.find(options.type);
    if (it == r.constructors.end()) return Error::New("unknown inbound type: " + options.type);
    constructor = it->second;
  }
  BuildArgs args;
  args.ctx = ctx;
  args.router = router;
  args.logger = std::move(logger);
  args.tag = std::move(tag);
  args.options = &options;
  args.platform = std::move(platform);
  return constructor(args);
}

}  // namespace tarvex::inbound

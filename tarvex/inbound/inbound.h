#pragma once

// Building inbounds from their option entries. The registry starts with the types this build
// carries ("direct", "http", "mixed", "redirect", "socks", "tproxy"); a package that brings
// another type registers its constructor under the type keyword at program start. `New` looks
// the keyword up and builds.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/inbound.h"

namespace tarvex::inbound {

// What a type's constructor gets. `router` outlives the inbound; `logger` is the inbound's own
// ("inbound/<type>[<tag>]"); `platform` may be null.
struct BuildArgs {
  Context ctx;
  adapter::Router* router = nullptr;
  std::shared_ptr<log::ContextLogger> logger;
  std::string tag;
  const option::Inbound* options = nullptr;
  std::shared_ptr<adapter::PlatformInterface> platform;
};

using Constructor = std::function<Result<std::shared_ptr<adapter::Inbound>>(const BuildArgs& args)>;

// Registers `constructor` for `type`, replacing an earlier one (an empty function removes it).
// Thread-safe; meant for program start.
void Register(std::string type, Constructor constructor);
bool IsRegistered(std::string_view type);

// Builds the inbound of `options` (not started; listeners open in `Start`). Failures: "missing
// inbound type" for an empty type, "unknown inbound type: " and the type when no constructor is
// registered for it, otherwise the constructor's own failure, unchanged.
Result<std::shared_ptr<adapter::Inbound>> New(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ContextLogger> logger,
    std::string tag, const option::Inbound& options,
    std::shared_ptr<adapter::PlatformInterface> platform);

}  // namespace tarvex::inbound

#pragma once

// Constructors of the engine's optional services, registered at program start by the packages
// that bring them: the control API server, the V2Ray API server and the engine cache file. The
// engine instance builds its services through these, so that it does not depend on those
// packages.
//
// Thread safety: registration is meant for program start; the constructors may be called from
// any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/clash.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/log/factory.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/options.h"

namespace tarvex::experimental {

using ClashServerConstructor = std::function<Result<std::shared_ptr<adapter::ClashServer>>(
    const Context& ctx, adapter::Router* router,
    std::shared_ptr<log::ObservableFactory> log_factory, const option::ClashAPIOptions& options)>;
using V2RayServerConstructor = std::function<Result<std::shared_ptr<adapter::V2RayServer>>(
    std::shared_ptr<log::ContextLogger> logger, const option::V2RayAPIOptions& options)>;
using CacheFileConstructor = std::function<std::shared_ptr<adapter::CacheFile>(
    const Context& ctx, const option::CacheFileOptions& options)>;

// Each replaces the constructor registered before; an empty function removes it.
void RegisterClashServerConstructor(ClashServerConstructor constructor);
void RegisterV2RayServerConstructor(V2RayServerConstructor constructor);
void RegisterCacheFileConstructor(CacheFileConstructor constructor);

// Build through the registered constructor. Without one, the two servers fail with the standard
// invalid-argument error ("invalid argument"), and the cache file with "cache file is not
// included in this build".
Result<std::shared_ptr<adapter::ClashServer>> NewClashServer(
    const Context& ctx, adapter::Router* router,
    std::shared_ptr<log::ObservableFactory> log_factory, const option::ClashAPIOptions& options);
Result<std::shared_ptr<adapter::V2RayServer>> NewV2RayServer(
    std::shared_ptr<log::ContextLogger> logger, const option::V2RayAPIOptions& options);
Result<std::shared_ptr<adapter::CacheFile>> NewCacheFile(const Context& ctx,
                                                         const option::CacheFileOptions& options);

// The control API's mode names for a configuration: the distinct non-empty `clash_mode` values
// of the route rules and DNS rules (logical rules searched at every depth) other than "Rule",
// "Global" and "Direct", sorted, followed by whichever of "Rule", "Global", "Direct" occur, in
// that order.
std::vector<std::string> CalculateClashModeList(const option::Options& options);

}  // namespace tarvex::experimental

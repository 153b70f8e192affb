#pragma once

// The engine as the tunnel service holds it, and the factory that makes one from options.

#include <functional>
#include <memory>
#include <string>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/option/options.h"

namespace core::v2::qcore::tunnelservice::server {

class Engine {
 public:
  virtual ~Engine() = default;
  // Closes the running instance; its context ends.
  virtual tarvex::Status Close() = 0;
  // The context given to the instance; done once the instance is closed.
  virtual tarvex::Context Context() const = 0;
  virtual tarvex::Status Start() = 0;
};

// An engine that started after the driver checks reports the driver's origin ("preexisting" or
// "installed"; empty when it holds no verified driver).
class DriverEvidence {
 public:
  virtual ~DriverEvidence() = default;
  virtual std::string DriverOrigin() const = 0;
};

using EngineFactory =
    std::function<tarvex::Result<std::shared_ptr<Engine>>(const tarvex::option::Options&)>;

}  // namespace core::v2::qcore::tunnelservice::server

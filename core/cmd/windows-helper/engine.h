#pragma once

// The program's implementation `engine` of the tunnel service's `Engine`, over one `Box`.

#include <functional>
#include <memory>

#include "core/v2/qcore/tunnelservice/server/engine.h"
#include "tarvex/box/box.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/option/options.h"

namespace core::cmd::windows_helper {

// The tunnel service's engine and factory.
using Engine = core::v2::qcore::tunnelservice::server::Engine;
using EngineFactory = core::v2::qcore::tunnelservice::server::EngineFactory;

// The program's engine: one `Box` (its other operations reached through `box()`), the context
// it was built with and that context's cancel function.
class engine final : public Engine {  // NOLINT(readability-identifier-naming)
 public:
  engine(std::unique_ptr<tarvex::box::Box> box, tarvex::Context ctx, tarvex::CancelFunc cancel)
      : box_(std::move(box)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // Engine implementation.
  // Closes the instance, then cancels the context; the instance's result comes back after the
  // cancel has run (a second call: "file already closed").
  tarvex::Status Close() override;
  tarvex::Context Context() const override { return ctx_; }
  tarvex::Status Start() override { return box_->Start(); }

  tarvex::box::Box& box() { return *box_; }

 private:
  std::unique_ptr<tarvex::box::Box> box_;
  tarvex::Context ctx_;
  tarvex::CancelFunc cancel_;
};

// Builds an instance from `options` on a new cancellable context of the background context,
// with no platform interface and no platform log writer. When building fails the context is
// cancelled and the instance's error returned.
tarvex::Result<std::shared_ptr<Engine>> NewEngine(const tarvex::option::Options& options);

}  // namespace core::cmd::windows_helper

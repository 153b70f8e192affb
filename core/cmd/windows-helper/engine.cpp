/*
 * Ties one `Box` to a cancellable context made for it: `NewEngine` creates both, and a failed
 * build or a `Close` cancels the context.
 */
#include "core/cmd/windows-helper/engine.h"

namespace core::cmd::windows_helper {

tarvex::Status engine::Close() {
  // The result is kept, not returned early, so a failed close still cancels.
  tarvex::Status result = box_->Close();
  cancel_();
  return result;
}

tarvex::Result<std::shared_ptr<Engine>> NewEngine(const tarvex::option::Options& options) {
  auto [ctx, cancel] = tarvex::WithCancel(tarvex::Context::Background());
  tarvex::box::BoxOptions box_options;
  box_options.options = options;
  box_options.context = ctx;
  auto box = tarvex::box::New(std::move(box_options));
  if (!box.ok()) {
    cancel();
    return box.error();
  }
  return std::shared_ptr<Engine>(std::make_shared<engine>(std::move(*box), ctx, cancel));
}

}  // namespace core::cmd::windows_helper

/*
 * Forwards questions and orders about local gRPC servers to one process-wide set of callbacks.
 * Each call copies the set under the lock and runs the callback after releasing it, so a slow
 * callback never holds up the others.
 */
#include "core/v2/qcore/grpc_servers.h"

#include <mutex>

namespace core::v2::qcore {
namespace {

std::mutex hooks_mu;

GrpcServerHooks& Hooks() {
  // Never freed, so a call during static destruction still finds it.
  static auto* hooks = new GrpcServerHooks();
  return *hooks;
}

GrpcServerHooks Current() {
  std::lock_guard lock(hooks_mu);
  return Hooks();
}

}  // namespace

void SetGrpcServerHooks(GrpcServerHooks hooks) {
  std::lock_guard lock(hooks_mu);
  Hooks() = std::move(hooks);
}

bool GrpcServerRunning(::qcore::SetupMode mode) {
  auto hooks = Current();
  return hooks.running && hooks.running(mode);
}

tarvex::Status StartGrpcServerByMode(const std::string& listen, ::qcore::SetupMode mode) {
  auto hooks = Current();
  if (!hooks.start) {
    return tarvex::Error::New("no gRPC server for setup mode " + std::to_string(mode));
  }
  return hooks.start(listen, mode);
}

void CloseGrpcServer(::qcore::SetupMode mode) {
  auto hooks = Current();
  if (hooks.close) hooks.close(mode);
}

}  // namespace core::v2::qcore

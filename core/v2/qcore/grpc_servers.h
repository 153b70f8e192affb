#pragma once

// The core's view of its local gRPC servers, one per setup mode: whether one runs, starting
// one, closing one. The server package installs its registry here; until then no server runs
// and a start of a mode other than OLD fails.
//
// Thread safety: install the hooks before `Setup`; the calls may come from any thread.

#include <functional>
#include <string>

#include "tarvex/common/error.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

struct GrpcServerHooks {
  std::function<bool(::qcore::SetupMode)> running;
  std::function<tarvex::Status(const std::string& listen, ::qcore::SetupMode)> start;
  // Graceful: waits for the server's running calls.
  std::function<void(::qcore::SetupMode)> close;
};
void SetGrpcServerHooks(GrpcServerHooks hooks);

bool GrpcServerRunning(::qcore::SetupMode mode);
// Without a registry: "no gRPC server for setup mode <n>".
tarvex::Status StartGrpcServerByMode(const std::string& listen, ::qcore::SetupMode mode);
void CloseGrpcServer(::qcore::SetupMode mode);

}  // namespace core::v2::qcore

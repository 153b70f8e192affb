#pragma once

// The glue between a connection and the privileged tunnel helper: a start that has a tunnel
// request pending brings the helper's tunnel up (launching the helper when no healthy session
// exists), a stop takes it down and closes the helper. No start of this release sets a request,
// so these calls find nothing to do there.
//
// Failures read "Windows TUN administrator approval or secure helper readiness failed;
// disconnected" (no session could be made), "Windows TUN helper startup failed; disconnected"
// (the tunnel did not start), "Windows TUN helper cleanup failed; owned helper terminated" (the
// tunnel did not stop, the helper was closed), "Windows TUN helper shutdown unconfirmed;
// ownership retained" (the helper could not be ended; it stays owned for a later close). A
// helper that dies while its tunnel runs ends the connection with "Windows TUN helper exited;
// disconnected" (UNEXPECTED_ERROR).
//
// Thread safety: every call runs under the core lock (the start and stop paths hold it; the
// crash task takes it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "v2/qcore/tunnelservice/tunnel.pb.h"

namespace core::v2::qcore {

class HelperSession {
 public:
  virtual ~HelperSession() = default;
  virtual tarvex::Status Close(const tarvex::Context& ctx) = 0;
  virtual bool Healthy(const tarvex::Context& ctx) = 0;
  virtual tarvex::Status Start(const tarvex::Context& ctx,
                               const ::tunnelservice::TunnelStartRequest& request) = 0;
  virtual tarvex::Status Stop(const tarvex::Context& ctx) = 0;
};

// Makes a session; a session may come back beside an error when its helper could not be
// ended, so that it stays owned.
struct HelperSessionResult {
  std::unique_ptr<HelperSession> session;
  tarvex::Status status;
};
using HelperSessionFactory = std::function<HelperSessionResult(
    const tarvex::Context& ctx, std::function<void()> on_crash)>;

// Errors joined one per line; only failures take part.
tarvex::Error JoinErrorLines(const tarvex::Error& a, const tarvex::Error& b);

tarvex::Status StartPlatformHelper();
tarvex::Status StopPlatformHelper();
tarvex::Status ClosePlatformHelper();

// The request the next start hands to the helper; none: the start needs no helper.
void SetPendingTunnelRequest(std::optional<::tunnelservice::TunnelStartRequest> request);
// The session maker; null puts back the default (the tunnel service client).
void SetHelperSessionFactory(HelperSessionFactory factory);

namespace internal {
// Waits for every crash task started so far (tests).
void WaitHelperCrashTasks();
bool HelperActive();
bool HasHelperSession();
}  // namespace internal

}  // namespace core::v2::qcore

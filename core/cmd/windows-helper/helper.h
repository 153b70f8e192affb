#pragma once

// `RunWindowsHelper`: the start-up checks that bind the helper to its owner, the owner-only
// listener, and the three tasks that end the process (owner watch, idle watchdog, serving),
// all of which request one exit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/cmd/windows-helper/engine.h"
#include "core/v2/qcore/tunnelservice/server/service.h"
#include "core/v2/wininstall/driver.h"
#include "core/v2/wininstall/owner.h"
#include "core/v2/wininstall/pipe.h"
#include "core/v2/wininstall/release.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

namespace core::cmd::windows_helper {

inline constexpr auto kIdleLimit = std::chrono::seconds(15);
inline constexpr auto kIdleTick = std::chrono::seconds(1);
inline constexpr auto kTransitionLimit = core::v2::qcore::tunnelservice::server::kTransitionLimit;

// The one-shot exit request: the first `Request` wakes every `Wait`; later ones do nothing.
// Thread-safe.
class ExitSignal {
 public:
  void Request();
  void Wait();
  bool requested() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
};

// What the tunnel service and its RPC server get when `RunWindowsHelper` makes them. The
// pointers stay valid until `RunWindowsHelper` returns.
struct ServiceSetup {
  const core::v2::wininstall::Locked* release = nullptr;
  const core::v2::wininstall::OwnerProcess* owner = nullptr;
  EngineFactory factory;
  std::function<void()> request_exit;
};

// The tunnel service with the RPC server that carries it.
class HelperService {
 public:
  virtual ~HelperService() = default;
  // The last `Start` or `Status` call (the idle watchdog's clock), read under the service's
  // lock.
  virtual std::chrono::steady_clock::time_point LastContact() = 0;
  // Serves on `listener` (on the serving task) until the listener fails or `StopServer`.
  virtual void Serve(core::v2::wininstall::VerifiedListener& listener) = 0;
  // Stops a running tunnel within `ctx`.
  virtual tarvex::Status StopTunnel(const tarvex::Context& ctx) = 0;
  // Stops the server at once: open connections are closed, running calls cancelled.
  virtual void StopServer() = 0;
};

using ServiceFactory =
    std::function<tarvex::Result<std::unique_ptr<HelperService>>(ServiceSetup setup)>;

// The tunnel service on its RPC server for clients of the build `build`: every engine is
// wrapped in the driver checks of the release's "driver" package against `places`, and the
// port check is bound to the owner.
ServiceFactory TunnelServiceFactory(std::string build, core::v2::wininstall::DriverPlaces places);
// The same for this build's identifier and driver places.
tarvex::Result<std::unique_ptr<HelperService>> NewTunnelService(ServiceSetup setup);

// Runs the helper for the owner `owner_id` whose creation identity is `owner_start`, serving
// `pipe` for the release `release`. Fails with `ErrHelperOperation()` when a start-up check
// fails (the listener's own error is passed on); no error once the server has run and shut
// down, whatever ended it.
tarvex::Status RunWindowsHelper(std::string_view pipe, uint32_t owner_id, uint64_t owner_start,
                                const core::v2::wininstall::Locked* release,
                                const EngineFactory& factory,
                                const ServiceFactory& service_factory = NewTunnelService);

}  // namespace core::cmd::windows_helper

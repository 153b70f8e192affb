/*
 * Runs the privileged helper for one owner process from start-up checks to shutdown, and connects
 * it to the tunnel service behind its RPC server. `RunWindowsHelper` proves the owner first, then
 * opens the listener, and only then asks the service factory for a service. Two watcher threads
 * and one serving thread share a single `ExitSignal`, while the calling thread waits on it and
 * then performs the shutdown itself. The threads hold references to locals of that function, so
 * they are joined before it returns.
 */
#include "core/cmd/windows-helper/helper.h"

#include <unistd.h>

#include <thread>

#include "core/cmd/windows-helper/driver_engine.h"
#include "core/v2/qcommon/build_id.h"
#include "core/v2/qcore/tunnelservice/server/policy.h"
#include "core/v2/qcore/tunnelservice/server/server.h"
#include "core/v2/qcore/tunnelservice/server/service.h"
#include "core/v2/wininstall/errors.h"

namespace core::cmd::windows_helper {

namespace {

namespace tunnelservice = core::v2::qcore::tunnelservice::server;
namespace wininstall = core::v2::wininstall;
using tarvex::Result;
using tarvex::Status;

// The tunnel service on its RPC server.
class TunnelHelperService final : public HelperService {
 public:
  TunnelHelperService(std::shared_ptr<tunnelservice::TunnelService> service,
                      std::unique_ptr<tunnelservice::HelperServer> server)
      : service_(std::move(service)), server_(std::move(server)) {}

  // HelperService implementation.
  std::chrono::steady_clock::time_point LastContact() override { return service_->LastContact(); }
  void Serve(wininstall::VerifiedListener& listener) override {
    // `Release` gives up the descriptor, so that `conn` does not close it when the lambda returns.
    // An `Accept` error goes to the server instead of a descriptor.
    server_->Serve([&listener]() -> Result<int> {
      TVX_ASSIGN_OR_RETURN(wininstall::UniqueFd conn, listener.Accept());
      return conn.Release();
    });
  }
  Status StopTunnel(const tarvex::Context& ctx) override {
    auto stopped = service_->Stop(ctx);
    return stopped.ok() ? tarvex::Ok() : Status(stopped.error());
  }
  void StopServer() override { server_->Stop(); }

 private:
  // Members are destroyed in reverse order, so the server goes before this share of the service it
  // carries.
  std::shared_ptr<tunnelservice::TunnelService> service_;
  std::unique_ptr<tunnelservice::HelperServer> server_;
};

// Elevation (and membership of the administrators) on this system: running as root.
bool Elevated() { return ::geteuid() == 0; }

}  // namespace

// The flag changes under the lock, so a waiter that has just found it false cannot miss the
// notification.
void ExitSignal::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  if (requested_) return;
  requested_ = true;
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers a request made before the wait began, and wake-ups without any request.
  cv_.wait(lock, [&] { return requested_; });
}

bool ExitSignal::requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_;
}

ServiceFactory TunnelServiceFactory(std::string build, wininstall::DriverPlaces places) {
  // Both values are captured by copy, so the factory does not depend on the caller's strings.
  return [build = std::move(build),
          places = std::move(places)](ServiceSetup setup) -> Result<std::unique_ptr<HelperService>> {
    if (setup.release == nullptr || setup.owner == nullptr || !setup.factory) {
      return wininstall::ErrHelperOperation();
    }
    const wininstall::OwnerProcess* owner = setup.owner;
    auto service = tunnelservice::TunnelService::New(
        WithDriverChecks(setup.factory, setup.release->Dir(), places),
        [owner](int32_t port) { return tunnelservice::VerifyLocalPort(port, *owner); },
        setup.request_exit);
    TVX_ASSIGN_OR_RETURN(std::unique_ptr<tunnelservice::HelperServer> server,
                         tunnelservice::HelperServer::New(service, build));
    return std::unique_ptr<HelperService>(
        std::make_unique<TunnelHelperService>(std::move(service), std::move(server)));
  };
}

Result<std::unique_ptr<HelperService>> NewTunnelService(ServiceSetup setup) {
  return TunnelServiceFactory(std::string(core::v2::qcommon::kBuildIdentifier),
                              wininstall::BuildDriverPlaces())(std::move(setup));
}

Status RunWindowsHelper(std::string_view pipe, uint32_t owner_id, uint64_t owner_start,
                        const wininstall::Locked* release, const EngineFactory& factory,
                        const ServiceFactory& service_factory) {
  const tarvex::Error& fail = wininstall::ErrHelperOperation();
  // Arguments are checked before any process is opened. An empty `std::function` counts as
  // missing.
  if (!wininstall::ValidEndpoint(pipe) || owner_id == 0 || !factory || !service_factory ||
      !Elevated()) {
    return fail;
  }
  // Held until return: every later owner check goes through this one handle.
  auto owner = wininstall::OwnerProcess::Open(owner_id);
  if (!owner.ok()) return fail;
  auto created = wininstall::ProcessCreation(*owner);
  // A process id can be reused, so the creation time must match exactly: a value one unit off is
  // refused.
  if (!created.ok() || *created != owner_start || release == nullptr) return fail;
  if (!release->VerifyImage(*owner, wininstall::kAppName, release->app_identity()).ok()) {
    return fail;
  }
  auto uid = wininstall::ProcessUid(*owner);
  // Checking for life after the reads means the image and uid were taken from an owner that had
  // not yet ended.
  if (!uid.ok() || !wininstall::ProcessAlive(*owner)) return fail;
  if (!Elevated()) return fail;

  TVX_ASSIGN_OR_RETURN(std::unique_ptr<wininstall::VerifiedListener> listener,
                       wininstall::ListenPipe(pipe, *uid, *owner));

  ExitSignal exit;
  // Refers to the local `exit`, which is declared before `service` and so is destroyed after it.
  auto request_exit = [&exit] { exit.Request(); };
  ServiceSetup setup;
  setup.release = release;
  setup.owner = &*owner;
  setup.factory = factory;
  setup.request_exit = request_exit;
  auto service = service_factory(std::move(setup));
  if (!service.ok() || *service == nullptr) return fail;
  HelperService& svc = **service;

  auto [watch_ctx, cancel_watch] = tarvex::WithCancel(tarvex::Context::Background());
  std::thread owner_watch(
      [&, ctx = watch_ctx] { wininstall::WaitOwner(ctx, *owner, request_exit); });
  std::thread idle_watch([&, ctx = watch_ctx] {
    while (!wininstall::SleepOrDone(ctx, kIdleTick)) {
      // With a 1 s tick and a 15 s limit, a helper last contacted at 0 s ends at roughly 15 to 16
      // s.
      if (std::chrono::steady_clock::now() - svc.LastContact() > kIdleLimit) {
        request_exit();
        return;
      }
    }
  });
  std::thread serving([&] {
    svc.Serve(*listener);
    // Without this, a server that ends by itself would leave the main thread waiting.
    request_exit();
  });

  exit.Wait();
  // A fresh context bounds the tunnel stop by `kTransitionLimit`. Its result is dropped, so a
  // failed stop does not hold up the remaining steps.
  auto [stop_ctx, cancel_stop] =
      tarvex::WithTimeout(tarvex::Context::Background(), kTransitionLimit);
  (void)svc.StopTunnel(stop_ctx);
  cancel_stop();
  svc.StopServer();
  (void)listener->Close();
  // The watchers run until here. A late request from them changes nothing, since the exit is
  // already requested.
  cancel_watch();
  serving.join();
  idle_watch.join();
  owner_watch.join();
  return tarvex::Ok();
}

}  // namespace core::cmd::windows_helper

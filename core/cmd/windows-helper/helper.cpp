#include "core/cmd/windows-helper/helper.h"

#include <unistd.h>

#include <thread>

#include "core/v2/wininstall/errors.h"

namespace core::cmd::windows_helper {

namespace {

namespace wininstall = core::v2::wininstall;
using tarvex::Result;
using tarvex::Status;

class IdleService final : public HelperService {
 public:
  // HelperService implementation.
  std::chrono::steady_clock::time_point LastContact() override { return created_; }
  void Serve(wininstall::VerifiedListener& listener) override {
    for (;;) {
      auto conn = listener.Accept();
      if (!conn.ok()) return;
    }
  }
  Status StopTunnel(const tarvex::Context&) override { return tarvex::Ok(); }
  void StopServer() override {}

 private:
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

// Elevation (and membership of the administrators) on this system: running as root.
bool Elevated() { return ::geteuid() == 0; }

}  // namespace

void ExitSignal::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  if (requested_) return;
  requested_ = true;
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return requested_; });
}

bool ExitSignal::requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_;
}

Result<std::unique_ptr<HelperService>> NewIdleService(ServiceSetup) {
  return std::unique_ptr<HelperService>(std::make_unique<IdleService>());
}

Status RunWindowsHelper(std::string_view pipe, uint32_t owner_id, uint64_t owner_start,
                        const wininstall::Locked* release, const EngineFactory& factory,
                        const ServiceFactory& service_factory) {
  const tarvex::Error& fail = wininstall::ErrHelperOperation();
  if (!wininstall::ValidEndpoint(pipe) || owner_id == 0 || !factory || !service_factory ||
      !Elevated()) {
    return fail;
  }
  // Held until return: every later owner check goes through this one handle.
  auto owner = wininstall::OwnerProcess::Open(owner_id);
  if (!owner.ok()) return fail;
  auto created = wininstall::ProcessCreation(*owner);
  if (!created.ok() || *created != owner_start || release == nullptr) return fail;
  if (!release->VerifyImage(*owner, wininstall::kAppName, release->app_identity()).ok()) {
    return fail;
  }
  auto uid = wininstall::ProcessUid(*owner);
  if (!uid.ok() || !wininstall::ProcessAlive(*owner)) return fail;
  if (!Elevated()) return fail;

  TVX_ASSIGN_OR_RETURN(std::unique_ptr<wininstall::VerifiedListener> listener,
                       wininstall::ListenPipe(pipe, *uid, *owner));

  ExitSignal exit;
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
      if (std::chrono::steady_clock::now() - svc.LastContact() > kIdleLimit) {
        request_exit();
        return;
      }
    }
  });
  std::thread serving([&] {
    svc.Serve(*listener);
    request_exit();
  });

  exit.Wait();
  auto [stop_ctx, cancel_stop] =
      tarvex::WithTimeout(tarvex::Context::Background(), kTransitionLimit);
  (void)svc.StopTunnel(stop_ctx);
  cancel_stop();
  svc.StopServer();
  (void)listener->Close();
  cancel_watch();
  serving.join();
  idle_watch.join();
  owner_watch.join();
  return tarvex::Ok();
}

}  // namespace core::cmd::windows_helper

/*
 * Drives at most one helper session, held in a process-wide state object, through making,
 * starting, stopping and closing. A start reuses a healthy session or replaces an unhealthy one,
 * and a step that fails ends in ClosePlatformHelper. That method is where an owned session is
 * released, and it also raises the generation number against which late crash reports are checked.
 */
#include "core/v2/qcore/platform_helper.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/v2/qcore/core.h"
#include "core/v2/qcore/tunnelservice/client.h"
#include "core/v2/wininstall/errors.h"

namespace core::v2::qcore {
namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Status;

constexpr auto kStartLimit = std::chrono::seconds(45);
constexpr auto kStopLimit = std::chrono::seconds(10);

constexpr char kApprovalWait[] =
    "Windows TUN requires administrator approval; waiting for the secure helper";
constexpr char kReadinessFailed[] =
    "Windows TUN administrator approval or secure helper readiness failed; disconnected";
constexpr char kStartupFailed[] = "Windows TUN helper startup failed; disconnected";
constexpr char kCleanupFailed[] = "Windows TUN helper cleanup failed; owned helper terminated";
constexpr char kShutdownUnconfirmed[] =
    "Windows TUN helper shutdown unconfirmed; ownership retained";
constexpr char kHelperExited[] = "Windows TUN helper exited; disconnected";

struct Glue {
  std::optional<::tunnelservice::TunnelStartRequest> pending;
  std::unique_ptr<HelperSession> current;
  // Raised when a session is about to be made and at each close. If a start takes it to 1, its
  // crash callback carries 1; a close makes it 2, so a later report from that session no longer
  // matches.
  uint64_t generation = 0;
  bool active = false;
  HelperSessionFactory factory;

  std::mutex tasks_mu;  // the crash tasks only
  std::vector<std::thread> tasks;
};
Glue& G() {
  static Glue g;
  return g;
}

// The tunnel service client's session as the glue sees it.
class ClientSession final : public HelperSession {
 public:
  explicit ClientSession(std::unique_ptr<tunnelservice::Session> s) : s_(std::move(s)) {}
  Status Close(const tarvex::Context& ctx) override { return s_->Close(ctx); }
  bool Healthy(const tarvex::Context& ctx) override { return s_->Healthy(ctx); }
  Status Start(const tarvex::Context& ctx,
               const ::tunnelservice::TunnelStartRequest& request) override {
    return s_->Start(ctx, request);
  }
  Status Stop(const tarvex::Context& ctx) override { return s_->Stop(ctx); }

 private:
  std::unique_ptr<tunnelservice::Session> s_;
};

HelperSessionResult DefaultFactory(const tarvex::Context& ctx, std::function<void()> on_crash) {
  auto made = tunnelservice::NewSession(ctx, std::move(on_crash));
  HelperSessionResult out;
  // The status is passed on even when a session came back, so a session returned beside an error
  // reaches the caller and can still be closed.
  if (made.session) out.session = std::make_unique<ClientSession>(std::move(made.session));
  out.status = made.status;
  return out;
}

// The work goes to a new thread, so the callback itself never waits for the core lock, which the
// code that triggered it may hold.
void OnCrash(uint64_t generation) {
  std::lock_guard lock(G().tasks_mu);
  G().tasks.emplace_back([generation] {
    internal::WithCoreLock([generation] {
      Glue& g = G();
      if (g.generation != generation) return;
      // Read before the close, which clears the flag. Without the copy the alert would never be
      // sent.
      bool was_active = g.active;
      (void)ClosePlatformHelper();
      if (was_active) StopAndAlert(::qcore::UNEXPECTED_ERROR, kHelperExited);
    });
  });
}

}  // namespace

Status ClosePlatformHelper() {
  Glue& g = G();
  // The three resets come before the close attempt, so they hold even if it fails.
  ++g.generation;
  g.active = false;
  g.pending.reset();
  if (g.current) {
    auto [ctx, cancel] = tarvex::WithTimeout(tarvex::Context::Background(), kStopLimit);
    Status closed = g.current->Close(ctx);
    cancel();
    // Returning before the reset keeps the session, so a later call can try to close it again.
    if (!closed.ok()) return Error::New(kShutdownUnconfirmed);
    g.current.reset();
  }
  return Ok();
}

Error JoinErrorLines(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::New(a.message() + "\n" + b.message());
}

Status StartPlatformHelper() {
  Glue& g = G();
  if (!g.pending) return Ok();
  // One 45-second limit covers the health check, the making of a session and the tunnel start
  // together.
  auto [ctx, cancel] = tarvex::WithTimeout(tarvex::Context::Background(), kStartLimit);
  struct Cancel {
    tarvex::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};

  if (g.current && !g.current->Healthy(ctx)) {
    // Closing clears the pending request, so it is copied first and put back for the new session.
    auto request = g.pending;
    TVX_RETURN_IF_ERROR(ClosePlatformHelper());
    g.pending = std::move(request);
  }
  if (!g.current) {
    SetCoreStatus(::qcore::STARTING, ::qcore::EMPTY, kApprovalWait);
    const uint64_t generation = ++g.generation;
    HelperSessionFactory factory = g.factory ? g.factory : DefaultFactory;
    HelperSessionResult made = factory(ctx, [generation] { OnCrash(generation); });
    if (!made.status.ok() || !made.session) {
      // Stored even beside an error, so that the close below can reach it; with no session that
      // close simply succeeds.
      g.current = std::move(made.session);
      Status closed = ClosePlatformHelper();
      return JoinErrorLines(Error::New(kReadinessFailed), closed.ok() ? Error() : closed.error());
    }
    g.current = std::move(made.session);
  }
  if (Status started = g.current->Start(ctx, *g.pending); !started.ok()) {
    Status closed = ClosePlatformHelper();
    return JoinErrorLines(Error::New(kStartupFailed), closed.ok() ? Error() : closed.error());
  }
  g.active = true;
  return Ok();
}

Status StopPlatformHelper() {
  Glue& g = G();
  g.pending.reset();
  if (!g.current) return Ok();
  if (!g.active) return ClosePlatformHelper();
  auto [ctx, cancel] = tarvex::WithTimeout(tarvex::Context::Background(), kStopLimit);
  // Stop and the close after it each get their own ten seconds.
  Status stopped = g.current->Stop(ctx);
  cancel();
  g.active = false;
  Status closed = ClosePlatformHelper();
  // A failed close outranks a failed stop, since the helper is then still owned.
  if (!stopped.ok()) return closed.ok() ? Status(Error::New(kCleanupFailed)) : closed;
  return closed;
}

void SetPendingTunnelRequest(std::optional<::tunnelservice::TunnelStartRequest> request) {
  G().pending = std::move(request);
}

void SetHelperSessionFactory(HelperSessionFactory factory) { G().factory = std::move(factory); }

namespace internal {

void WaitHelperCrashTasks() {
  // The threads are moved out first, because joining under tasks_mu would block a crash callback
  // that wants to add one. The tasks need the core lock, so a caller must not hold it here.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(G().tasks_mu);
    tasks.swap(G().tasks);
  }
  for (auto& t : tasks) t.join();
}
bool HelperActive() { return G().active; }
bool HasHelperSession() { return G().current != nullptr; }

}  // namespace internal
}  // namespace core::v2::qcore

/*
 * Runs tunnel starts and stops one after another and reports their results. A call enters
 * Transition, which waits for the gate, runs StartAction or StopAction on a detached thread, and
 * returns when that action or the context ends. A successful start hands its engine to Watch,
 * whose thread sleeps until the engine's context ends or an exit is requested. Lock order matters:
 * Status calls RequestExit with mu_ held, so code holding exit_mu_ must not take mu_.
 */
#include "core/v2/qcore/tunnelservice/server/service.h"

#include <thread>

#include "core/v2/qcore/tunnelservice/server/policy.h"
#include "core/v2/wininstall/errors.h"

namespace core::v2::qcore::tunnelservice::server {

namespace {

using tarvex::Result;

const tarvex::Error& Failed() { return core::v2::wininstall::ErrHelperOperation(); }

// The result of one action, handed from its task to the waiting call.
struct ActionResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  tarvex::Status status;
};

}  // namespace

std::shared_ptr<TunnelService> TunnelService::New(EngineFactory factory, PortCheck verify_port,
                                                  std::function<void()> request_exit) {
  return std::shared_ptr<TunnelService>(
      new TunnelService(std::move(factory), std::move(verify_port), std::move(request_exit)));
}

TunnelService::TunnelService(EngineFactory factory, PortCheck verify_port,
                             std::function<void()> request_exit)
    : last_contact_(std::chrono::steady_clock::now()),
      factory_(std::move(factory)),
      verify_port_(std::move(verify_port)),
      request_exit_(std::move(request_exit)) {}

void TunnelService::Touch() {
  std::lock_guard lock(mu_);
  last_contact_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point TunnelService::LastContact() {
  std::lock_guard lock(mu_);
  return last_contact_;
}

std::string TunnelService::state() {
  std::lock_guard lock(mu_);
  return state_;
}

bool TunnelService::exit_requested() {
  std::lock_guard lock(exit_mu_);
  return exit_;
}

void TunnelService::RequestExit() {
  {
    std::lock_guard lock(exit_mu_);
    if (exit_) return;
    exit_ = true;
    exit_cv_.notify_all();
  }
  // Called after exit_mu_ is released, so the callback may read exit_requested(). Status gets here
  // holding mu_, so the callback must not take that one, as state() does.
  if (request_exit_) request_exit_();
}

void TunnelService::SetState(const char* state, std::shared_ptr<Engine> engine) {
  std::lock_guard lock(mu_);
  state_ = state;
  box_ = std::move(engine);
}

tarvex::Status TunnelService::Transition(const tarvex::Context& call_ctx,
                                 std::function<tarvex::Status(const tarvex::Context&)> action) {
  auto [ctx, cancel] = tarvex::WithTimeout(call_ctx, kTransitionLimit);
  {
    // Registered before the lock is taken: a context already done runs it at once.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(gate_mu_);
      gate_cv_.notify_all();
    });
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return !gate_busy_ || ctx.Done(); });
    // A done context wins even when the gate is free, so nothing starts for a caller that has
    // gone. The lock is dropped before the reset because the wake callback takes gate_mu_ too.
    if (ctx.Done()) {
      lock.unlock();
      wake.Reset();
      cancel();
      return Failed();
    }
    gate_busy_ = true;
    lock.unlock();
    wake.Reset();
  }

  auto result = std::make_shared<ActionResult>();
  std::thread([self = shared_from_this(), action = std::move(action), ctx = ctx,
               result]() mutable {
    {
      // Everything but the service is released before the gate opens: once a later
      // transition (the shutdown's stop) holds the gate, nothing of this one is left to run.
      auto run = std::move(action);
      auto run_ctx = std::move(ctx);
      auto done = std::move(result);
      tarvex::Status status = run(run_ctx);
      std::lock_guard lock(done->mu);
      done->done = true;
      done->status = std::move(status);
      done->cv.notify_all();
    }
    // The caller may have its result before the gate opens, so its next transition can still wait
    // here briefly.
    std::lock_guard lock(self->gate_mu_);
    self->gate_busy_ = false;
    self->gate_cv_.notify_all();
  }).detach();

  auto wake = ctx.OnDone([result] {
    std::lock_guard l(result->mu);
    result->cv.notify_all();
  });
  std::unique_lock lock(result->mu);
  result->cv.wait(lock, [&] { return result->done || ctx.Done(); });
  // A finished action counts even if the context ended in the same moment; giving up is for one
  // still running.
  if (result->done) {
    tarvex::Status status = result->status;
    lock.unlock();
    wake.Reset();
    cancel();
    return status;
  }
  lock.unlock();
  wake.Reset();
  // Over the limit, or the caller gave up, while the action runs on.
  RequestExit();
  cancel();
  return Failed();
}

// Reports failure either way. When the close fails, the engine stays in box_ under kStopping, so a
// later StopAction can try to close it again.
tarvex::Status TunnelService::Abandon(std::shared_ptr<Engine> engine) {
  SetState(kStopping, engine);
  if (!engine->Close().ok()) {
    RequestExit();
    return Failed();
  }
  SetState(kStopped, nullptr);
  return Failed();
}

tarvex::Status TunnelService::StartAction(const tarvex::Context& ctx, int32_t port) {
  {
    std::lock_guard lock(mu_);
    // Running on 18080, a start for 18080 succeeds without a new engine or port check, and one for
    // 18081 fails and leaves the tunnel up.
    if (state_ == kRunning) return port == port_ ? tarvex::Ok() : tarvex::Status(Failed());
  }
  if (exit_requested()) return Failed();
  if (ctx.Done()) return ctx.Err();
  if (!verify_port_ || !verify_port_(port).ok()) return Failed();
  {
    std::lock_guard lock(mu_);
    // Kept even if the rest fails: after a factory error Status answers "stopped" with this port.
    port_ = port;
  }
  SetState(kStarting, nullptr);
  auto options = MakeTunnelConfig(FixedRequest(port));
  Result<std::shared_ptr<Engine>> made = options.ok() && factory_
                                             ? factory_(*options)
                                             : Result<std::shared_ptr<Engine>>(Failed());
  if (!made.ok() || *made == nullptr) {
    SetState(kStopped, nullptr);
    return Failed();
  }
  std::shared_ptr<Engine> engine = *made;
  SetState(kStarting, engine);
  tarvex::Status started = engine->Start();
  // A start that succeeds after the caller gave up is closed as well, or a tunnel would run that
  // no call reported.
  if (!started.ok() || ctx.Done()) return Abandon(engine);

  std::string origin;
  if (const auto* evidence = dynamic_cast<const DriverEvidence*>(engine.get())) {
    origin = evidence->DriverOrigin();
  }
  {
    // One lock for the three fields, so Status cannot see kRunning with the origin of an earlier
    // engine.
    std::lock_guard lock(mu_);
    if (!origin.empty()) driver_origin_ = origin;
    state_ = kRunning;
    box_ = engine;
  }
  // Comes after kRunning is set: a watch that saw the engine end earlier would find another state
  // and ignore the loss.
  Watch(engine);
  return tarvex::Ok();
}

tarvex::Status TunnelService::StopAction() {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mu_);
    engine = box_;
  }
  if (engine != nullptr) {
    // Set before Close, which may end the engine's context: the watch then finds the state changed
    // and asks for no exit.
    SetState(kStopping, engine);
    if (!engine->Close().ok()) {
      RequestExit();
      return Failed();
    }
  }
  SetState(kStopped, nullptr);
  return tarvex::Ok();
}

void TunnelService::Watch(std::shared_ptr<Engine> engine) {
  std::thread([self = shared_from_this(), engine = std::move(engine)] {
    auto ended = std::make_shared<bool>(false);
    auto registration = engine->Context().OnDone([self_ptr = self.get(), ended] {
      std::lock_guard lock(self_ptr->exit_mu_);
      *ended = true;
      self_ptr->exit_cv_.notify_all();
    });
    {
      std::unique_lock lock(self->exit_mu_);
      // An exit request also wakes the watch, so that its thread ends and lets go of the engine
      // and the service.
      self->exit_cv_.wait(lock, [&] { return self->exit_ || *ended; });
      if (self->exit_) return;
    }
    registration.Reset();
    bool gone = false;
    {
      std::lock_guard lock(self->mu_);
      gone = self->box_ == engine && self->state_ == kRunning;
    }
    if (gone) self->RequestExit();
  }).detach();
}

Result<TunnelReply> TunnelService::Start(const tarvex::Context& ctx,
                                         const ::tunnelservice::TunnelStartRequest& request) {
  Touch();
  TVX_RETURN_IF_ERROR(ValidateWindowsRequest(&request));
  const int32_t port = request.server_port();
  tarvex::Status done = Transition(ctx, [this, port](const tarvex::Context& limited) {
    return StartAction(limited, port);
  });
  if (!done.ok()) return Failed();
  std::lock_guard lock(mu_);
  return TunnelReply{kRunning, port, driver_origin_};
}

Result<TunnelReply> TunnelService::Stop(const tarvex::Context& ctx) {
  tarvex::Status done = Transition(ctx, [this](const tarvex::Context&) { return StopAction(); });
  if (!done.ok()) return Failed();
  std::lock_guard lock(mu_);
  return TunnelReply{kStopped, port_, driver_origin_};
}

Result<TunnelReply> TunnelService::Status(const tarvex::Context&) {
  std::lock_guard lock(mu_);
  // Set directly, since Touch would lock mu_ a second time.
  last_contact_ = std::chrono::steady_clock::now();
  if (state_ == kRunning && (!verify_port_ || !verify_port_(port_).ok())) {
    RequestExit();
    return Failed();
  }
  return TunnelReply{state_, port_, driver_origin_};
}

Result<TunnelReply> TunnelService::Exit(const tarvex::Context& ctx) {
  auto stopped = Stop(ctx);
  // Comes after the stop; if the stop failed and has already asked, this one does nothing.
  RequestExit();
  return stopped;
}

}  // namespace core::v2::qcore::tunnelservice::server

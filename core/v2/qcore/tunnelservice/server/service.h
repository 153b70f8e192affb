#pragma once

// `TunnelService`: the helper's tunnel state machine behind the four methods.
//
// At most one engine; states "stopped", "starting", "running", "stopping". Every start and
// stop is a transition: one at a time (a one-slot gate), limited to 10 seconds from the call
// over both the wait for the gate and the action, which runs on a task of its own and may
// outlive the call (it frees the gate when it ends). A transition over its limit, or whose
// caller gave up, asks the helper to exit, as do an engine that would not close, a failed port
// check while running, and a running engine whose context ended.
//
// Thread safety: all methods may be called from any thread. `mu_` guards the state and is not
// held while an engine starts or closes, except that `Status` holds it for its whole call, port
// check included. Create with `New` (actions and watches hold the service).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/v2/qcore/tunnelservice/server/engine.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "v2/qcore/tunnelservice/tunnel.pb.h"

namespace core::v2::qcore::tunnelservice::server {

inline constexpr auto kTransitionLimit = std::chrono::seconds(10);

inline constexpr char kStopped[] = "stopped";
inline constexpr char kStarting[] = "starting";
inline constexpr char kRunning[] = "running";
inline constexpr char kStopping[] = "stopping";

// What a successful call answers: the state and what the response headers carry.
struct TunnelReply {
  std::string message;
  int32_t port = 0;
  std::string driver_origin;
};

class TunnelService : public std::enable_shared_from_this<TunnelService> {
 public:
  using PortCheck = std::function<tarvex::Status(int32_t port)>;

  // `request_exit` is called once, on the first exit request.
  static std::shared_ptr<TunnelService> New(EngineFactory factory, PortCheck verify_port,
                                            std::function<void()> request_exit);

  // The policy check (`ErrTunnelPolicy()`), then the start transition; "running" with the
  // requested port. Every other failure is `ErrHelperOperation()`.
  tarvex::Result<TunnelReply> Start(const tarvex::Context& ctx,
                                    const ::tunnelservice::TunnelStartRequest& request);
  // The stop transition; "stopped".
  tarvex::Result<TunnelReply> Stop(const tarvex::Context& ctx);
  // Counts as contact; re-checks the port while running (a failure asks for exit).
  tarvex::Result<TunnelReply> Status(const tarvex::Context& ctx);
  // `Stop`, then asks for exit whatever its result.
  tarvex::Result<TunnelReply> Exit(const tarvex::Context& ctx);

  std::chrono::steady_clock::time_point LastContact();
  std::string state();
  bool exit_requested();
  void RequestExit();

 private:
  TunnelService(EngineFactory factory, PortCheck verify_port, std::function<void()> request_exit);

  void Touch();
  void SetState(const char* state, std::shared_ptr<Engine> engine);
  tarvex::Status Transition(const tarvex::Context& ctx,
                            std::function<tarvex::Status(const tarvex::Context&)> action);
  tarvex::Status StartAction(const tarvex::Context& ctx, int32_t port);
  tarvex::Status StopAction();
  // Closes `engine` after a failed start, back to "stopped" unless the close fails.
  tarvex::Status Abandon(std::shared_ptr<Engine> engine);
  void Watch(std::shared_ptr<Engine> engine);

  std::mutex mu_;
  std::shared_ptr<Engine> box_;
  std::string state_ = kStopped;
  std::chrono::steady_clock::time_point last_contact_;
  const EngineFactory factory_;
  const PortCheck verify_port_;
  int32_t port_ = 0;
  std::string driver_origin_;

  // The gate.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_busy_ = false;

  // The exit signal.
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  bool exit_ = false;
  const std::function<void()> request_exit_;
};

}  // namespace core::v2::qcore::tunnelservice::server

#pragma once

// Letting a connection's relay outlive the steps that set it up.
//
// A stream connection is set up by a chain of nested calls (the inbound's handshake, routing,
// the outbound's dial), and by contract each of them returns once the connection has been
// carried. Held to the letter, every step stays suspended for the whole life of the relay, and
// each held connection pays for all of their frames. A chain in which every step agrees lets
// its relay run as a task of its own instead: the steps return as soon as the relay has
// started, and what a step would have done once the connection ended (leave the tracker, log
// the outcome, forget the connection) runs when the relay ends.
//
// The hand-off travels in the context; it is passed from step to step, never found. The step
// that makes it passes it to the step it calls; a holder names the next step with `PassTo` right before calling it,
// and that step takes it with `Take`, which succeeds only for the step that was named. A step
// that knows nothing of hand-offs never takes nor passes it, so no step below it can take it
// and the connection is carried inside the chain, as the contract says. A step that has taken
// the hand-off and calls anything but its next agreeing step passes it to no one first.
//
// The last step takes it and, instead of running the relay, starts the relay on a task of its
// own and marks the hand-off `Detached` before it returns. Every step that took it then sees
// `Detached` once its callee has returned, and registers its remaining work with `OnEnd`
// instead of doing it; the relay's task calls `Finish` when the relay ends. Work registered
// after `Finish` runs at once. The registered work runs in the order it was registered (the
// innermost step first, as the chain would have unwound), each seeing the end as the steps
// before it left it.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

namespace tarvex::adapter {

class RelayHandOff : public std::enable_shared_from_this<RelayHandOff> {
 public:
  // How the relay ended: its result, and the fault (an exception) that ended it, if one did.
  // A step may rewrite both for the steps after it.
  struct End {
    Status status;
    std::exception_ptr fault;
  };
  using EndWork = std::function<void(End&)>;

  // Passed to `first_step` by the step that makes it.
  explicit RelayHandOff(const void* first_step) : holder_(first_step) {}
  RelayHandOff(const RelayHandOff&) = delete;
  RelayHandOff& operator=(const RelayHandOff&) = delete;

  // Whether the hand-off was passed to `step` (not null) and is not detached; if so `step`
  // holds it now, and it is passed to no one until `step` passes it on.
  bool Take(const void* step);
  // For the holder: names the step it calls next (null: no one).
  void PassTo(const void* step) { holder_.store(step, std::memory_order_release); }

  // For the last step, which holds the hand-off: its relay goes on after the steps return.
  // No step can take the hand-off any more.
  void Detach();
  bool Detached() const { return detached_.load(std::memory_order_acquire); }

  // Work of a step for the end of the relay; runs at once when the relay has ended already.
  void OnEnd(EndWork work);
  // For the relay's task, once: runs the work registered so far, then lets go of it.
  void Finish(End end);

 private:
  std::atomic<const void*> holder_;
  std::atomic<bool> detached_{false};
  std::mutex mu_;
  bool finished_ = false;  // guarded by mu_
  End end_;                // guarded by mu_
  std::vector<EndWork> work_;  // guarded by mu_
};

using RelayHandOffPtr = std::shared_ptr<RelayHandOff>;

// A child of `ctx` that carries `hand_off`.
Context WithRelayHandOff(const Context& ctx, RelayHandOffPtr hand_off);

// The hand-off `ctx` carries when it was passed to `step`, which now holds it; otherwise null.
// The pointer is valid while `ctx` is.
RelayHandOff* TakeRelayHandOff(const Context& ctx, const void* step);

}  // namespace tarvex::adapter

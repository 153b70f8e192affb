#pragma once

// The engine's pause manager: two flags, device paused and network paused, and the listeners
// that hear each change. Power events set the device flag, default-interface events the network
// flag; connection routing refuses new connections while the device is paused, and background
// loops wait while either flag is set.
//
// Thread safety: every operation may be called from any thread. Events are delivered on the
// thread that made the change, to one listener after another; changes made by different threads
// are delivered one change at a time, in the order they were made. A listener may call back into
// the manager (read flags, register, unregister, even change a flag: that change is delivered
// at once, nested inside the current delivery). Registering and unregistering wait while a
// delivery runs on another thread, so listeners must be short and must not wait for a thread
// that registers or unregisters.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "tarvex/common/context.h"

namespace tarvex::common {

enum class PauseEvent : int {
  kDevicePaused = 0,
  kDeviceWoken = 1,
  kNetworkPaused = 2,
  kNetworkWoken = 3,
};

class PauseManager {
 public:
  using Callback = std::function<void(PauseEvent)>;
  // Names one registration; 0 names none.
  using CallbackId = std::uint64_t;

  PauseManager() = default;
  PauseManager(const PauseManager&) = delete;
  PauseManager& operator=(const PauseManager&) = delete;

  // Each sets or clears one flag and, when that changes it, tells every listener; a call that
  // would not change the flag does nothing.
  void DevicePause();
  void DeviceWake();
  void NetworkPause();
  void NetworkWake();

  bool IsDevicePaused() const { return device_paused_.load(std::memory_order_acquire); }
  bool IsNetworkPaused() const { return network_paused_.load(std::memory_order_acquire); }
  bool IsPaused() const { return IsDevicePaused() || IsNetworkPaused(); }

  // Registers a listener for every later change. Never returns 0.
  CallbackId RegisterCallback(Callback callback);
  // Removes a listener. When it is being called on another thread, waits until that call
  // returns, so afterwards it is neither running nor will run (a listener may remove itself).
  // Unknown ids (and 0) are ignored. Do not call it while holding a lock that the listener takes.
  void UnregisterCallback(CallbackId id);

  // Blocks until neither flag is set, or `ctx` is done; then returns success or `ctx.Err()`.
  // Not for I/O threads: coroutines use the awaitable form in context_asio.h.
  Status WaitActive(const Context& ctx);

 private:
  void Change(std::atomic<bool>& flag, bool value, PauseEvent event);

  std::atomic<bool> device_paused_{false};
  std::atomic<bool> network_paused_{false};
  // Held while a change is made and delivered, and while listeners are added or removed, so that
  // deliveries never interleave and removal waits for a running delivery. Recursive so that
  // listeners may call back in.
  std::recursive_mutex mu_;
  std::map<CallbackId, std::shared_ptr<Callback>> callbacks_;
  CallbackId next_id_ = 0;
};

}  // namespace tarvex::common

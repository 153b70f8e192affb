/*
 * Keeps two pause flags and tells listeners about each real change. The four setters go through
 * one function that compares, stores and delivers under a recursive mutex. A blocking wait builds
 * on the same listener list: it registers a temporary listener that signals a condition variable,
 * sleeps until both flags are clear or the context ends, then unregisters.
 */
#include "tarvex/common/pause.h"

#include <condition_variable>
#include <vector>

namespace tarvex::common {

void PauseManager::DevicePause() { Change(device_paused_, true, PauseEvent::kDevicePaused); }
void PauseManager::DeviceWake() { Change(device_paused_, false, PauseEvent::kDeviceWoken); }
void PauseManager::NetworkPause() { Change(network_paused_, true, PauseEvent::kNetworkPaused); }
void PauseManager::NetworkWake() { Change(network_paused_, false, PauseEvent::kNetworkWoken); }

void PauseManager::Change(std::atomic<bool>& flag, bool value, PauseEvent event) {
  std::lock_guard lock(mu_);
  if (flag.load(std::memory_order_relaxed) == value) return;
  flag.store(value, std::memory_order_release);
  // Only ids are copied, so listeners can edit the map during delivery; one added meanwhile is not
  // told of this event.
  std::vector<CallbackId> ids;
  ids.reserve(callbacks_.size());
  for (const auto& [id, cb] : callbacks_) ids.push_back(id);
  for (CallbackId id : ids) {
    // Looked up again: an earlier listener may have removed a later one.
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) continue;
    auto cb = it->second;  // keeps it alive should it remove itself
    (*cb)(event);
  }
}

PauseManager::CallbackId PauseManager::RegisterCallback(Callback callback) {
  std::lock_guard lock(mu_);
  CallbackId id = ++next_id_;
  callbacks_.emplace(id, std::make_shared<Callback>(std::move(callback)));
  return id;
}

void PauseManager::UnregisterCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

Status PauseManager::WaitActive(const Context& ctx) {
  if (!IsPaused()) return Ok();
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto wake = [mu, cv] {
    // Taking the lock keeps a notification from falling between the waiter's check and its sleep.
    std::lock_guard lock(*mu);
    cv->notify_all();
  };
  CallbackId id = RegisterCallback([wake](PauseEvent) { wake(); });
  auto done = ctx.OnDone(wake);
  {
    std::unique_lock lock(*mu);
    // The flags are tested before sleeping, so a wake that came before registration is not missed.
    cv->wait(lock, [&] { return !IsPaused() || ctx.Done(); });
  }
  done.Reset();
  UnregisterCallback(id);
  if (!IsPaused()) return Ok();
  return ctx.Err();
}

}  // namespace tarvex::common

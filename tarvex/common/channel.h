#pragma once

// A bounded first-in first-out queue between threads and coroutines. Producers never wait:
// `TryPush` fails when the queue is full or closed. Consumers take entries with `TryPop`, with
// the blocking `Pop` (threads), or with `AsyncPop` from context_asio.h (coroutines). Entries
// pushed before `Close` can still be taken after it; once a closed channel is empty, every
// pop returns nothing.
//
// Thread safety: every operation may be called from any thread. Usually shared through a
// std::shared_ptr between its producers and consumers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tarvex/common/context.h"

namespace tarvex::common {

template <class T>
class Channel {
 public:
  // Holds at most `capacity` entries (at least one).
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Appends `value` unless the channel is full or closed; never waits.
  bool TryPush(T value) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || entries_.size() >= capacity_) return false;
      entries_.push_back(std::move(value));
      wake = TakeWaitersLocked();
    }
    cv_.notify_one();
    for (auto& fn : wake) fn();
    return true;
  }

  // The oldest entry, or nothing when the channel is empty; never waits.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // The oldest entry; waits while the channel is empty and open. Nothing when the channel is
  // closed and empty, or when `ctx` is done first.
  std::optional<T> Pop(const Context& ctx = Context()) {
    auto registration = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !entries_.empty() || closed_ || ctx.Done(); });
    return PopLocked();
  }

  // Refuses further pushes and wakes every waiting consumer. Idempotent.
  void Close() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      wake = TakeWaitersLocked();
    }
    cv_.notify_all();
    for (auto& fn : wake) fn();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  size_t capacity() const { return capacity_; }

  // Removes the wish of `NotifyWhenReady` when destroyed, should it not have run yet. The
  // channel must outlive it. Move-only.
  class ReadyRegistration {
   public:
    ReadyRegistration() = default;
    ReadyRegistration(ReadyRegistration&& o) noexcept
        : channel_(std::exchange(o.channel_, nullptr)), id_(o.id_) {}
    ReadyRegistration& operator=(ReadyRegistration&& o) noexcept {
      if (this != &o) {
        Reset();
        channel_ = std::exchange(o.channel_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    ~ReadyRegistration() { Reset(); }
    void Reset() {
      if (channel_ == nullptr) return;
      std::lock_guard lock(channel_->mu_);
      channel_->waiters_.erase(id_);
      channel_ = nullptr;
    }

   private:
    friend class Channel;
    ReadyRegistration(Channel* channel, uint64_t id) : channel_(channel), id_(id) {}
    Channel* channel_ = nullptr;
    uint64_t id_ = 0;
  };

  // Calls `fn` once, as soon as the channel holds an entry or is closed: at once on this thread
  // when it does already, otherwise on the thread that pushes or closes (after the channel's
  // lock is released, and possibly just after the registration is destroyed, so `fn` should
  // own what it uses). For building awaitable consumers; `fn` must be short and not block.
  [[nodiscard]] ReadyRegistration NotifyWhenReady(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (entries_.empty() && !closed_) {
        uint64_t id = ++next_waiter_;
        waiters_.emplace(id, std::move(fn));
        return ReadyRegistration(this, id);
      }
    }
    fn();
    return ReadyRegistration();
  }

 private:
  std::optional<T> PopLocked() {
    if (entries_.empty()) return std::nullopt;
    std::optional<T> value(std::move(entries_.front()));
    entries_.pop_front();
    return value;
  }

  // Every waiter is woken: one that gives up without taking the entry must not leave another
  // asleep beside it.
  std::vector<std::function<void()>> TakeWaitersLocked() {
    std::vector<std::function<void()>> out;
    out.reserve(waiters_.size());
    for (auto& [id, fn] : waiters_) out.push_back(std::move(fn));
    waiters_.clear();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> entries_;
  bool closed_ = false;
  std::map<uint64_t, std::function<void()>> waiters_;
  uint64_t next_waiter_ = 0;
};

}  // namespace tarvex::common

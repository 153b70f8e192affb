#pragma once

// Fan-out from one publisher queue to many subscriptions, none of which can hold the publisher
// up. Publishers `TryPush` into the source channel (never waiting); the observer's own thread
// takes each entry and offers a copy to every subscription's queue without waiting, so an entry
// that finds a subscription's queue full (or closed) is lost for that subscription only. When
// the source channel is closed, the thread copies what is left, closes every subscription queue
// and marks the shared done context; then it ends.
//
// Threading: one thread per observer, started by the constructor and joined by `Close` or the
// destructor. Subscribe, UnSubscribe and the copying take one lock, so a subscription sees
// every entry copied after its `Subscribe` returned and none after its `UnSubscribe` returned.
// `Subscribe`, `UnSubscribe` and `Close` may be called from any thread, except that `Close` and
// the destructor must not be called from a subscription queue's ready callback.

#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tarvex/common/channel.h"
#include "tarvex/common/context.h"

namespace tarvex::common {

template <class T>
class Observer {
 public:
  struct Subscription {
    // Copies of the published entries; closed by `UnSubscribe` and when the observer ends.
    std::shared_ptr<Channel<T>> queue;
    // Done (with `ErrCanceled()`) once the observer has ended.
    Context done;
  };

  // Starts copying from `source`; each subscription gets a queue of `subscription_size`
  // entries.
  Observer(std::shared_ptr<Channel<T>> source, size_t subscription_size)
      : source_(std::move(source)), subscription_size_(subscription_size) {
    std::tie(done_, end_) = WithCancel(Context());
    thread_ = std::thread([this] { Run(); });
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer() { Close(); }

  // A new subscription; after the observer has ended, its queue is closed and `done` is done.
  Subscription Subscribe() {
    auto queue = std::make_shared<Channel<T>>(subscription_size_);
    std::lock_guard lock(mu_);
    if (ended_) {
      queue->Close();
    } else {
      subscriptions_.push_back(queue);
    }
    return Subscription{std::move(queue), done_};
  }

  // Stops copying to `queue` and closes it. Unknown queues are ignored.
  void UnSubscribe(const std::shared_ptr<Channel<T>>& queue) {
    {
      std::lock_guard lock(mu_);
      std::erase(subscriptions_, queue);
    }
    if (queue) queue->Close();
  }

  // Closes the source channel and waits until the copying thread has ended (every
  // subscription is then closed and `done`). Idempotent.
  void Close() {
    source_->Close();
    std::lock_guard lock(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

  // The publisher's queue.
  const std::shared_ptr<Channel<T>>& source() const { return source_; }

 private:
  void Run() {
    while (auto entry = source_->Pop()) {
      std::lock_guard lock(mu_);
      for (const auto& queue : subscriptions_) queue->TryPush(*entry);
    }
    std::vector<std::shared_ptr<Channel<T>>> ending;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      ending.swap(subscriptions_);
    }
    for (const auto& queue : ending) queue->Close();
    end_();
  }

  const std::shared_ptr<Channel<T>> source_;
  const size_t subscription_size_;
  Context done_;
  CancelFunc end_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Channel<T>>> subscriptions_;
  bool ended_ = false;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace tarvex::common

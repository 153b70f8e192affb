#pragma once

// A publish/subscribe channel whose publisher never waits: a bounded input queue, a forwarding
// thread and one bounded queue per subscriber. An entry that finds the input queue full is
// dropped; one that finds a subscriber's queue full is lost for that subscriber only. The core
// owns two for the whole process, of states and of log entries; neither ever ends.

#include <memory>
#include <utility>

#include "tarvex/common/channel.h"
#include "tarvex/common/error.h"
#include "tarvex/common/observer.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

template <class T>
class ObserverChannel {
 public:
  using Subscription = typename tarvex::common::Observer<T>::Subscription;

  // `buffer` entries in the input queue and in each subscriber's queue.
  explicit ObserverChannel(size_t buffer)
      : source_(std::make_shared<tarvex::common::Channel<T>>(buffer)), observer_(source_, buffer) {}

  // Never waits; nothing happens once the channel has ended.
  void Publish(T entry) { source_->TryPush(std::move(entry)); }

  // A new subscriber, or an error once the channel has ended.
  tarvex::Result<Subscription> Subscribe() {
    if (source_->IsClosed()) return tarvex::Error::New("observer closed");
    return observer_.Subscribe();
  }
  void UnSubscribe(const Subscription& subscription) { observer_.UnSubscribe(subscription.queue); }

  // Ends the channel: every subscriber's queue is closed and its `done` set.
  void Close() { observer_.Close(); }

 private:
  std::shared_ptr<tarvex::common::Channel<T>> source_;
  tarvex::common::Observer<T> observer_;
};

// The process-wide channels, made on first use.
ObserverChannel<::qcore::CoreInfoResponse>& CoreInfoObserver();
ObserverChannel<::qcore::LogMessage>& LogObserver();

}  // namespace core::v2::qcore

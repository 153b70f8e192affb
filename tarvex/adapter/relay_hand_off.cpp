#include "tarvex/adapter/relay_hand_off.h"

#include <utility>

namespace tarvex::adapter {

namespace {

// A private key type: no other part can read or replace the hand-off by type.
struct RelayHandOffValue {
  RelayHandOffPtr hand_off;
};

}  // namespace

bool RelayHandOff::Take(const void* step) {
  if (step == nullptr || Detached()) return false;
  // Taken, it is held by no one until the taker passes it on: nothing the taker calls on its
  // way can take it by chance.
  const void* expected = step;
  return holder_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void RelayHandOff::Detach() {
  holder_.store(nullptr, std::memory_order_release);
  detached_.store(true, std::memory_order_release);
}

void RelayHandOff::OnEnd(EndWork work) {
  std::lock_guard lock(mu_);
  if (finished_) {
    work(end_);
    return;
  }
  work_.push_back(std::move(work));
}

void RelayHandOff::Finish(End end) {
  std::vector<EndWork> work;
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  end_ = std::move(end);
  // The work may hold contexts that carry this hand-off: running it and letting it go here
  // ends that cycle.
  work.swap(work_);
  for (auto& w : work) w(end_);
}

Context WithRelayHandOff(const Context& ctx, RelayHandOffPtr hand_off) {
  return WithValue(ctx, RelayHandOffValue{std::move(hand_off)});
}

RelayHandOff* TakeRelayHandOff(const Context& ctx, const void* step) {
  const auto* value = ctx.Value<RelayHandOffValue>();
  if (value == nullptr || !value->hand_off || !value->hand_off->Take(step)) return nullptr;
  return value->hand_off.get();
}

}  // namespace tarvex::adapter

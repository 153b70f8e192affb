#include "tarvex/common/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarvex {

using Clock = Context::Clock;

namespace common::internal {

struct CancelState;

// The process-wide deadline thread. It holds weak references only, so a context that is dropped
// before its deadline costs nothing but its entry, which the context removes when it is done
// or destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive every other static object.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(Key{when, id}, std::move(state));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> entries_;
  uint64_t next_id_ = 0;
  std::thread thread_;
};

struct CancelState {
  // Calls `Cancel` on the child when the parent's stop is requested.
  struct ParentLink {
    CancelState* child;
    CancelState* parent;
    void operator()() const { child->Cancel(parent->ErrNow()); }
  };

  ~CancelState() { RemoveTimer(); }

  bool CheckDone() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && Clock::now() >= *deadline) {
      Cancel(ErrDeadlineExceeded());
      return true;
    }
    return false;
  }

  Error ErrNow() {
    std::lock_guard lock(mu);
    return err;
  }

  void Cancel(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      done.store(true, std::memory_order_release);
    }
    RemoveTimer();
    // Runs every OnDone callback and every child's link on this thread.
    source.request_stop();
  }

  void RemoveTimer() {
    uint64_t id = timer_id.exchange(0);
    if (id != 0) DeadlineTimer::Get().Remove(*deadline, id);
  }

  std::optional<Clock::time_point> deadline;  // the effective deadline; set before sharing
  std::shared_ptr<CancelState> parent;        // keeps the state that `link` refers to alive
  std::mutex mu;
  Error err;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> timer_id{0};
  std::stop_source source;
  // Last, so it is unregistered (waiting for a running link) before anything else goes away.
  std::optional<std::stop_callback<ParentLink>> link;
};

void DeadlineTimer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto when = entries_.begin()->first.first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    std::vector<std::weak_ptr<CancelState>> due;
    auto now = Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    lock.unlock();
    for (auto& w : due) {
      if (auto state = w.lock()) {
        // The entry is gone already; stop `Cancel` from looking for it again.
        state->timer_id.store(0);
        state->Cancel(ErrDeadlineExceeded());
      }
    }
    due.clear();  // drop the last references outside the lock (destructors take it)
    lock.lock();
  }
}

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellable ancestor (or this node's own)
  const std::type_info* type = nullptr;
  std::shared_ptr<const void> value;
};

class Registration {
 public:
  Registration(const std::stop_token& token, std::function<void()> callback)
      : callback_(token, std::move(callback)) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace common::internal

using common::internal::CancelState;
using common::internal::Node;

DoneRegistration::DoneRegistration() = default;
DoneRegistration::DoneRegistration(DoneRegistration&&) noexcept = default;
DoneRegistration& DoneRegistration::operator=(DoneRegistration&&) noexcept = default;
DoneRegistration::~DoneRegistration() = default;
DoneRegistration::DoneRegistration(std::unique_ptr<common::internal::Registration> r)
    : registration_(std::move(r)) {}

void DoneRegistration::Reset() { registration_.reset(); }

bool Context::Done() const { return node_ && node_->cancel && node_->cancel->CheckDone(); }

Error Context::Err() const {
  if (!Done()) return Error();
  return node_->cancel->ErrNow();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

DoneRegistration Context::OnDone(std::function<void()> callback) const {
  if (!node_ || !node_->cancel || !callback) return DoneRegistration();
  if (node_->cancel->CheckDone()) {
    callback();
    return DoneRegistration();
  }
  // Should the context become done meanwhile, the stop callback runs at once in its constructor.
  return DoneRegistration(std::make_unique<common::internal::Registration>(
      node_->cancel->source.get_token(), std::move(callback)));
}

Context Context::AddValue(const Context& parent, const std::type_info& type,
                          std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->cancel = parent.node_ ? parent.node_->cancel : nullptr;
  node->type = &type;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* Context::FindValue(const std::type_info& type) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->type != nullptr && *n->type == type) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled());
}

// A cancellable child of `parent`; `own_deadline` is set only when it is earlier than the
// parent's.
struct common::internal::Access {
  static const std::shared_ptr<const Node>& NodeOf(const Context& c) { return c.node_; }
  static std::pair<Context, CancelFunc> NewChild(const std::shared_ptr<const Node>& parent,
                                                 std::optional<Clock::time_point> own_deadline);
};

std::pair<Context, CancelFunc> common::internal::Access::NewChild(
    const std::shared_ptr<const Node>& parent, std::optional<Clock::time_point> own_deadline) {
  auto state = std::make_shared<CancelState>();
  std::shared_ptr<CancelState> parent_state = parent ? parent->cancel : nullptr;
  state->deadline = own_deadline   ? own_deadline
                    : parent_state ? parent_state->deadline
                                   : std::nullopt;

  auto node = std::make_shared<Node>();
  node->parent = parent;
  node->cancel = state;
  if (parent_state) {
    state->parent = parent_state;
    // Runs the link at once when the parent is cancelled already.
    state->link.emplace(parent_state->source.get_token(),
                        CancelState::ParentLink{state.get(), parent_state.get()});
    // A parent past its deadline that nobody has looked at yet.
    parent_state->CheckDone();
  }
  if (own_deadline && !state->CheckDone()) {
    state->timer_id.store(common::internal::DeadlineTimer::Get().Add(*own_deadline, state));
    // Cancelled by the parent meanwhile: `Cancel` may have missed the id, so remove it here.
    if (state->done.load()) state->RemoveTimer();
  }
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

using common::internal::Access;

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Access::NewChild(Access::NodeOf(parent), std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline)
    return Access::NewChild(Access::NodeOf(parent), std::nullopt);
  return Access::NewChild(Access::NodeOf(parent), deadline);
}

}  // namespace tarvex

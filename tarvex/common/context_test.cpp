/*
 * Exercises cancellation, deadlines, done-callbacks and typed values of contexts, then the service
 * registry that travels inside a context. The context tests build a small tree from an empty
 * `Context`, end one node through its cancel function or a timeout, and check which relatives
 * report `Done` and with which error. Tests that wait for a deadline block in `WaitDone`, which is
 * itself built on `OnDone`, so they also prove that expiry wakes callbacks. The registration
 * returned by `OnDone` has to stay alive for as long as the callback is wanted, so tests hold it
 * in a local even when they do not read it.
 */
#include "tarvex/common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/service_registry.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Waits (bounded, so a fault fails the test instead of hanging it) until `ctx` is done.
bool WaitDone(const Context& ctx, std::chrono::seconds limit = 10s) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // `mu` must not be held here: if `ctx` is already done, the callback runs inside this call on
  // this thread and takes `mu` itself.
  auto reg = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  // Declared after `reg`, so on return the lock is released before `reg` is destroyed. After a
  // timeout, destroying `reg` may wait for a callback that is itself waiting for `mu`; the other
  // order would deadlock.
  std::unique_lock lock(mu);
  // The predicate covers a callback that ran before the wait began, and its final value is the
  // result when the limit expires.
  return cv.wait_for(lock, limit, [&] { return done; });
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg.Value<int>(), nullptr);
}

TEST(ContextTest, CancelReachesChildrenButNotParentAndIsIdempotent) {
  auto [parent, cancel_parent] = WithCancel(Context());
  // A value node sits between the two cancellable contexts, so cancelling `parent` has to pass
  // through a node that has no cancel function of its own.
  auto [child, cancel_child] = WithCancel(WithValue(parent, 7));
  auto grandchild = WithValue(child, std::string("x"));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());

  // Created after `child` was cancelled, which shows that a cancelled sibling does not affect new
  // children of the same parent.
  auto [other, cancel_other] = WithCancel(parent);
  int runs = 0;
  auto reg = other.OnDone([&] { ++runs; });
  cancel_parent();
  // The second call must be a no-op: `runs` would be 2 below if callbacks were started again.
  cancel_parent();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(other.Err().Is(ErrCanceled()));
  EXPECT_EQ(other.Err().message(), "context canceled");
  EXPECT_EQ(child.Err(), ErrCanceled());
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnceAndOnDoneRunsImmediately) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  bool ran = false;
  // No other thread is involved, so the plain `bool` can be read on the next line only because the
  // callback has finished before `OnDone` returns.
  auto reg = child.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, DestroyedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  {
    // The inner scope ends the registration through its destructor; `reg2` below takes the other
    // route, an explicit `Reset`.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  auto reg2 = ctx.OnDone([&] {});
  reg2.Reset();
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DeadlineFiresOnDoneWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(WaitDone(ctx));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // after the deadline: keeps the first reason
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
}

TEST(ContextTest, DeadlinesNestByTheEarliest) {
  // Read once, so that the deadlines below can be compared for exact equality.
  auto now = Context::Clock::now();
  auto [outer, c1] = WithDeadline(Context(), now + 1h);
  // A child can shorten its parent's deadline but not extend it: asking for 2 h under a 1 h parent
  // yields 1 h, while asking for 30 min yields 30 min.
  auto [inner_later, c2] = WithDeadline(outer, now + 2h);
  auto [inner_earlier, c3] = WithDeadline(outer, now + 30min);
  EXPECT_EQ(*inner_later.Deadline(), now + 1h);
  EXPECT_EQ(*inner_earlier.Deadline(), now + 30min);
  EXPECT_EQ(*WithValue(inner_earlier, 1).Deadline(), now + 30min);

  // A deadline already in the past ends the context during creation, so `Done` is checked without
  // waiting.
  auto [past, c4] = WithDeadline(outer, now - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded());
  EXPECT_FALSE(outer.Done());

  // A parent's deadline passing ends the child with the parent's error.
  auto [short_parent, c5] = WithTimeout(Context(), 10ms);
  auto [child, c6] = WithCancel(short_parent);
  EXPECT_TRUE(WaitDone(child));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, ManyShortDeadlinesAllFire) {
  std::vector<Context> contexts;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 200; ++i) {
    // `i % 20` gives ten contexts for each timeout from 0 to 19 ms, so many expire together and
    // some are due at creation.
    auto [c, f] = WithTimeout(Context(), std::chrono::milliseconds(i % 20));
    contexts.push_back(c);
    cancels.push_back(f);
  }
  for (const auto& c : contexts) EXPECT_TRUE(WaitDone(c));
  // Cancelled or dropped contexts with far deadlines leave nothing behind that fires later.
  for (int i = 0; i < 1000; ++i) {
    auto [c, f] = WithTimeout(Context(), 1h);
    // Odd rounds cancel explicitly and even rounds just drop both handles, 500 of each.
    if (i % 2) f();
  }
}

TEST(ContextTest, ValuesAreFoundByTypeAndTheNearestWins) {
  // The type is the lookup key, so a local struct cannot collide with values stored by other code.
  struct LogId {
    int id;
  };
  Context a = WithValue(Context(), LogId{1});
  Context b = WithValue(a, std::string("name"));
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, LogId{2});
  ASSERT_NE(d.Value<LogId>(), nullptr);
  EXPECT_EQ(d.Value<LogId>()->id, 2);
  // Lookup goes from a node towards the root: `c` passes `b` and finds the 1 stored in `a`, and
  // does not see the 2 that its child `d` added.
  EXPECT_EQ(c.Value<LogId>()->id, 1);
  EXPECT_EQ(*d.Value<std::string>(), "name");
  EXPECT_EQ(a.Value<std::string>(), nullptr);
  EXPECT_EQ(d.Value<int>(), nullptr);
}

TEST(ContextTest, ConcurrentCancelRunsEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Context());
    // Atomic because callbacks may run on a cancelling thread or, for late registrations, on this
    // one.
    std::atomic<int> runs{0};
    std::vector<Context> children;
    std::vector<DoneRegistration> regs;
    for (int i = 0; i < 8; ++i) {
      auto [c, f] = WithCancel(root);
      children.push_back(c);
      regs.push_back(c.OnDone([&] { runs++; }));
    }
    std::vector<std::thread> threads;
    // Four threads race to cancel the same root, and only one of them may start the callbacks.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, f = cancel_root] { f(); });
    // Registrations made while the cancel runs still run exactly once.
    std::vector<DoneRegistration> late;
    for (int i = 0; i < 8; ++i) late.push_back(root.OnDone([&] { runs++; }));
    // Joining first ensures the cancelling threads have finished their callbacks before the count
    // is read: 8 on the children plus 8 late ones on the root make 16.
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 16);
  }
}

TEST(ContextTest, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    entered = true;
    // Keeps the callback running long enough for `Reset` to overlap it; a `Reset` that returned
    // early would find `finished` still false.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&, f = cancel] { f(); });
  while (!entered) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished);
  t.join();
}

struct Pauser {
  int n = 0;
};
// Never registered, so asking for it takes the not-found path.
struct Missing {};

TEST(ServiceRegistryTest, ServicesAreFoundByTypeThroughTheContext) {
  EXPECT_EQ(RegistryFromContext(Context()), nullptr);
  EXPECT_EQ(ServiceFromContext<Pauser>(Context()), nullptr);

  auto registry = std::make_shared<ServiceRegistry>();
  auto pauser = std::make_shared<Pauser>();
  registry->Register(pauser);
  // The registry lies beneath a value node and a cancel node, so finding it means walking through
  // both.
  auto [ctx, cancel] = WithCancel(WithValue(WithRegistry(Context(), registry), 3));
  EXPECT_EQ(RegistryFromContext(ctx), registry);
  EXPECT_EQ(ServiceFromContext<Pauser>(ctx), pauser);
  EXPECT_EQ(ServiceFromContext<Missing>(ctx), nullptr);

  // Registered later: seen by every context that carries the registry.
  auto replacement = std::make_shared<Pauser>();
  registry->Register(replacement);
  EXPECT_EQ(ServiceFromContext<Pauser>(ctx), replacement);
  // The type must be spelled out because `nullptr` gives nothing to deduce it from. Registering
  // null makes later lookups behave as if the service were absent.
  registry->Register<Pauser>(nullptr);
  EXPECT_EQ(ServiceFromContext<Pauser>(ctx), nullptr);
  // A value of the same pointer type is not taken for the registry.
  EXPECT_EQ(RegistryFromContext(WithValue(Context(), registry)), nullptr);
}

}  // namespace
}  // namespace tarvex

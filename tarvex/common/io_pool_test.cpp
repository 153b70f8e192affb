#include "tarvex/common/io_pool.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace tarvex::common {
namespace {

using namespace std::chrono_literals;

TEST(IoPoolLoopsTest, EachLoopHasOneThreadAndNextExecutorGoesRound) {
  IoPool pool(3);
  std::set<const asio::io_context*> loops;
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < 2 * pool.size(); ++i) {
    auto ex = pool.NextExecutor();
    loops.insert(&ex.context());
    // Two handlers on one loop run on the same thread.
    std::promise<std::pair<std::thread::id, std::thread::id>> ids;
    asio::post(ex, [&, ex] {
      auto first = std::this_thread::get_id();
      EXPECT_TRUE(pool.RunningInThisThread());
      asio::post(ex, [&, first] { ids.set_value({first, std::this_thread::get_id()}); });
    });
    auto [a, b] = ids.get_future().get();
    EXPECT_EQ(a, b);
    threads.insert(a);
  }
  EXPECT_EQ(loops.size(), 3u);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(pool.RunningInThisThread());
  EXPECT_EQ(&pool.executor().context(), &pool.context());
  EXPECT_EQ(IoPool(0).size(), 1u);
}

TEST(IoPoolLoopsTest, KnowsItsSingleThreadedLoops) {
  IoPool pool(2);
  EXPECT_TRUE(IoPool::IsSingleThreaded(pool.NextExecutor()));
  EXPECT_TRUE(IoPool::IsSingleThreaded(pool.MakeStrand()));
  asio::io_context other;
  EXPECT_FALSE(IoPool::IsSingleThreaded(other.get_executor()));
  asio::thread_pool threads(2);
  EXPECT_FALSE(IoPool::IsSingleThreaded(threads.get_executor()));
  threads.join();
}

// The last owner may let go of the pool inside one of its handlers: the loops stop and the
// threads finish by themselves.
TEST(IoPoolLoopsTest, DestroyedOnItsOwnThread) {
  auto pool = std::make_shared<IoPool>(2);
  std::promise<void> released;
  auto ex = pool->NextExecutor();
  asio::post(ex, [&released, p = std::move(pool)]() mutable {
    p.reset();
    released.set_value();
  });
  pool.reset();
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

TEST(IoPoolSizeTest, FollowsTheProcessorsUnlessTheVariableSetsIt) {
  struct Case {
    size_t processors;
    const char* setting;
    size_t loops;
  } cases[] = {
      {1, nullptr, 1},   {2, nullptr, 2},  {8, nullptr, 8},   {15, nullptr, 15},
      {64, nullptr, 64}, {0, nullptr, 1},  {4096, nullptr, IoPool::kMaxLoops},
      {15, "4", 4},      {2, "8", 8},      {15, "", 15},      {15, "0", 15},
      {15, "-3", 15},    {15, "4x", 15},   {15, "many", 15},  {15, "100000", IoPool::kMaxLoops},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IoPool::SizeFor(c.processors, c.setting), c.loops)
        << c.processors << " processors, setting " << (c.setting ? c.setting : "(unset)");
  }
  // On this machine: every processor the process may use, up to the cap.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  size_t usable = std::min<size_t>(CPU_COUNT(&set), IoPool::kMaxLoops);
  if (std::getenv(IoPool::kLoopsVariable) == nullptr) EXPECT_EQ(IoPool::DefaultSize(), usable);
}

// Only the first loop runs from the start; each other one gets its thread with the first
// connection placed on it, and handlers posted to it then run.
TEST(IoPoolLoopsTest, LoopsStartWithTheirFirstConnection) {
  IoPool pool(4);
  EXPECT_EQ(pool.StartedLoops(), 1u);
  std::set<std::thread::id> threads;
  for (size_t i = 1; i <= 4; ++i) {
    auto ex = pool.NextExecutor();
    EXPECT_EQ(pool.StartedLoops(), i);
    std::promise<std::thread::id> ran;
    asio::post(ex, [&ran] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(ran.get_future().get());
  }
  EXPECT_EQ(threads.size(), 4u);
  (void)pool.NextExecutor();
  EXPECT_EQ(pool.StartedLoops(), 4u);
  // After Stop no loop starts.
  IoPool stopped(3);
  stopped.Stop();
  (void)stopped.NextExecutor();
  (void)stopped.NextExecutor();
  EXPECT_EQ(stopped.StartedLoops(), 1u);
}

// A loop also starts when asked for by index (for a listener of its own); the connections such
// a listener takes are placed on that loop, and the turn of `NextLoop` is not moved by either.
TEST(IoPoolLoopsTest, ALoopAskedForByIndexStartsAndTakesConnectionsPlacedOnIt) {
  IoPool pool(3);
  auto loop = pool.Loop(2);
  EXPECT_EQ(pool.StartedLoops(), 2u);
  EXPECT_EQ(&pool.Place(2).context(), &loop.context());
  std::promise<bool> ran;
  asio::post(pool.Place(2), [&] { ran.set_value(pool.RunningInThisThread()); });
  EXPECT_TRUE(ran.get_future().get());
  EXPECT_EQ(pool.NextLoop(), 0u);
  EXPECT_EQ(pool.NextLoop(), 1u);
  EXPECT_EQ(pool.StartedLoops(), 3u);
  EXPECT_EQ(pool.NextLoop(), 2u);
  EXPECT_EQ(&pool.Place(0).context(), &pool.executor().context());
}

}  // namespace
}  // namespace tarvex::common

#include "tarvex/common/io_pool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvex::common

#include "tarvex/common/context_asio.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>

#include "tarvex/common/io_pool.h"

namespace tarvex::common {
namespace {

using namespace std::chrono_literals;

// Runs `coro` on a fresh strand of `pool` and waits (bounded) for its result. (co_spawn wants
// a default-constructible result, which Result<T> is not, hence the optional.)
template <class T>
T RunOn(IoPool& pool, asio::awaitable<T> coro) {
  auto wrapped = [](asio::awaitable<T> c) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(c);
  };
  auto future = asio::co_spawn(pool.MakeStrand(), wrapped(std::move(coro)), asio::use_future);
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return *future.get();
}

TEST(ContextAsioTest, WaitCompletesWhenCancelledFromAnotherThreadOrAtDeadline) {
  IoPool pool(2);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(RunOn(pool, Wait(ctx)).error().Is(ErrCanceled()));
  canceller.join();

  auto [timed, c2] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(RunOn(pool, Wait(timed)).error(), ErrDeadlineExceeded());
  EXPECT_EQ(RunOn(pool, Wait(timed)).error(), ErrDeadlineExceeded());  // done already
}

TEST(ContextAsioTest, ContextCancellationCancelsAPendingOperation) {
  IoPool pool(2);
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto coro = [](Context ctx) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    ContextCancellation cancellation(ctx, ex);
    asio::steady_timer timer(ex, 1h);
    auto [ec] = co_await timer.async_wait(
        asio::bind_cancellation_slot(cancellation.slot(), asio::as_tuple(asio::use_awaitable)));
    // Bound after the context is done: cancelled as soon as it starts.
    asio::steady_timer second(ex, 1h);
    auto [ec2] = co_await second.async_wait(
        asio::bind_cancellation_slot(cancellation.slot(), asio::as_tuple(asio::use_awaitable)));
    co_return ec.message() + "/" + std::to_string(ec2 == asio::error::operation_aborted);
  };
  EXPECT_EQ(RunOn(pool, coro(ctx)), "Operation canceled/1");
}

TEST(ContextAsioTest, AsyncPopWaitsForProducerThreadsAndContext) {
  IoPool pool(2);
  Channel<int> ch(4);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    ch.TryPush(42);
  });
  EXPECT_EQ(RunOn(pool, AsyncPop(ch)), std::optional<int>(42));
  producer.join();

  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(RunOn(pool, AsyncPop(ch, ctx)), std::nullopt);

  ch.TryPush(1);
  ch.Close();
  EXPECT_EQ(RunOn(pool, AsyncPop(ch)), std::optional<int>(1));  // drains after close
  EXPECT_EQ(RunOn(pool, AsyncPop(ch)), std::nullopt);
}

TEST(ContextAsioTest, AsyncWaitActiveFollowsThePauseFlags) {
  IoPool pool(2);
  PauseManager pm;
  EXPECT_TRUE(RunOn(pool, AsyncWaitActive(pm, Context())).ok());

  pm.DevicePause();
  pm.NetworkPause();
  std::thread waker([&] {
    std::this_thread::sleep_for(10ms);
    pm.DeviceWake();
    std::this_thread::sleep_for(10ms);
    pm.NetworkWake();
  });
  EXPECT_TRUE(RunOn(pool, AsyncWaitActive(pm, Context())).ok());
  EXPECT_FALSE(pm.IsPaused());
  waker.join();

  pm.DevicePause();
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(RunOn(pool, AsyncWaitActive(pm, ctx)).error(), ErrDeadlineExceeded());
}

TEST(WorkerPoolTest, SubmitFailsWhenTheQueueIsFull) {
  WorkerPool workers(1, 2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(workers
                  .Submit([&, gate] {
                    started.set_value();
                    gate.wait();
                  })
                  .ok());
  started.get_future().wait();  // the only worker is busy now
  std::atomic<int> ran{0};
  EXPECT_TRUE(workers.Submit([&] { ++ran; }).ok());
  EXPECT_TRUE(workers.Submit([&] { ++ran; }).ok());
  EXPECT_EQ(workers.Submit([&] { ++ran; }).error(), ErrWorkerQueueFull());
  release.set_value();
  workers.Close();  // runs what was queued
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(workers.Submit([] {}).error(), ErrWorkerPoolClosed());
}

// A pool holds no thread until a job comes, and starts one more only when every running one
// is busy, up to its size.
TEST(WorkerPoolTest, ThreadsStartWithTheJobs) {
  WorkerPool workers(3, 16);
  EXPECT_EQ(workers.threads(), 0u);
  std::promise<void> first;
  ASSERT_TRUE(workers.Submit([&] { first.set_value(); }).ok());
  first.get_future().wait();
  EXPECT_EQ(workers.threads(), 1u);
  // Three jobs held at once need three threads; a fourth waits for one of them.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> running{0}, ran{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(workers
                    .Submit([&, gate] {
                      ++running;
                      gate.wait();
                      ++ran;
                    })
                    .ok());
  }
  while (running.load() < 3) std::this_thread::yield();
  EXPECT_EQ(workers.threads(), 3u);
  EXPECT_EQ(workers.pending(), 1u);
  release.set_value();
  workers.Close();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(workers.threads(), 0u);  // joined
}

TEST(WorkerPoolTest, AsyncRunResumesOnTheCoroutinesExecutorWithTheResult) {
  IoPool pool(2);
  WorkerPool workers(2, 8);
  auto strand = pool.MakeStrand();
  auto coro = [&]() -> asio::awaitable<std::string> {
    auto value = co_await AsyncRun(workers, [] { return 7; });
    bool on_strand = strand.running_in_this_thread();
    auto failed = co_await AsyncRun(workers, []() -> Result<int> { return Error::New("nope"); });
    // Named first: g++ 12 destroys a temporary with a destructor twice when it sits in the
    // full-expression of a co_await.
    auto move_only = [p = std::make_unique<int>(1)] { (void)p; };
    auto nothing = co_await AsyncRun(workers, std::move(move_only));
    co_return std::to_string(*value) + " " + std::to_string(on_strand) + " " +
        failed.error().message() + " " + std::to_string(nothing.ok());
  };
  auto future = asio::co_spawn(strand, coro(), asio::use_future);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "7 1 nope 1");
}

TEST(WorkerPoolTest, AsyncRunAbandonsASlowJobAtTheDeadline) {
  IoPool pool(1);
  WorkerPool workers(1, 1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  auto result = RunOn(pool, AsyncRun(workers, ctx, [gate] {
                        gate.wait();
                        return std::string("late");
                      }));
  EXPECT_EQ(result.error(), ErrDeadlineExceeded());
  release.set_value();  // the job finishes afterwards; its result is dropped
  workers.Close();
}

TEST(IoPoolTest, RunsHandlersOnItsThreadsAndStopsCleanly) {
  IoPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  std::promise<bool> on_pool;
  asio::post(pool.executor(), [&] { on_pool.set_value(pool.executor().running_in_this_thread()); });
  EXPECT_TRUE(on_pool.get_future().get());
  // A handler that throws does not end the loop.
  asio::post(pool.executor(), [] { throw std::runtime_error("handler fault"); });
  std::promise<void> after;
  asio::post(pool.executor(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  // A pending coroutine is destroyed with the loop, not leaked.
  asio::co_spawn(pool.executor(), Wait(Context()), asio::detached);
  pool.Stop();
  pool.Stop();
}

}  // namespace
}  // namespace tarvex::common

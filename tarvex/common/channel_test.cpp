/*
 * Checks the queue first on one thread, where refusals and order are exact, then with real threads
 * that block, wake and drain it. The observer tests put a source channel in front of several
 * subscriber queues and check what reaches those queues while the test pushes to the source.
 * Sleeps only make it likely that a consumer is already waiting; the expected results hold in
 * either order.
 */
#include "tarvex/common/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/observer.h"

namespace tarvex::common {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedFifoThatDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TryPush(1));
  EXPECT_TRUE(ch.TryPush(2));
  EXPECT_FALSE(ch.TryPush(3));  // full
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(*ch.TryPop(), 1);
  EXPECT_TRUE(ch.TryPush(4));
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.TryPush(5));  // closed
  EXPECT_EQ(*ch.Pop(), 2);
  EXPECT_EQ(*ch.Pop(), 4);
  EXPECT_FALSE(ch.Pop());  // closed and empty: does not wait
  EXPECT_FALSE(ch.TryPop());
}

TEST(ChannelTest, PopWaitsForPushCloseOrContext) {
  Channel<std::string> ch(1);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    ch.TryPush("x");
  });
  // This empties the channel again, so the two pops below have nothing to take and end only
  // through the timeout and then through `Close`.
  EXPECT_EQ(*ch.Pop(), "x");
  producer.join();

  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_FALSE(ch.Pop(ctx));

  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.Close();
  });
  EXPECT_FALSE(ch.Pop());
  closer.join();
}

TEST(ChannelTest, NotifyWhenReadyRunsOnceAndCanBeWithdrawn) {
  Channel<int> ch(4);
  int calls = 0;
  auto reg = ch.NotifyWhenReady([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  // The first push moves the callback out of the waiter map before calling it, so the second push
  // finds no waiter and the count stays at 1.
  ch.TryPush(1);
  ch.TryPush(2);
  EXPECT_EQ(calls, 1);
  auto at_once = ch.NotifyWhenReady([&] { ++calls; });  // not empty: runs now
  EXPECT_EQ(calls, 2);

  Channel<int> other(1);
  {
    // Leaving the scope destroys the registration, which erases the waiter, so the later `Close`
    // finds nothing to call.
    auto withdrawn = other.NotifyWhenReady([&] { ++calls; });
  }
  other.Close();
  EXPECT_EQ(calls, 2);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      while (auto v = ch.Pop()) sum += *v;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) {
        while (!ch.TryPush(i)) std::this_thread::yield();
      }
    });
  }
  // Producers must finish before `Close`: a closed channel refuses every push, and their retry
  // loops would spin forever.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  // 3 * 2000 * 2001 / 2 = 6,003,000; a single lost entry would lower the sum.
  EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ObserverTest, FullSubscriptionDropsWhilePublisherNeverBlocks) {
  auto source = std::make_shared<Channel<int>>(128);
  Observer<int> observer(source, 64);
  auto stalled = observer.Subscribe();
  // Nobody reads: every publish must return at once, whatever is lost.
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) accepted += source->TryPush(i) ? 1 : 0;
  EXPECT_GT(accepted, 0);
  observer.Close();
  EXPECT_TRUE(stalled.done.Done());
  EXPECT_TRUE(stalled.queue->IsClosed());
  // The subscription kept at most its own capacity, oldest first.
  size_t kept = 0;
  int last = -1;
  while (auto v = stalled.queue->TryPop()) {
    // Values may skip where an entry was dropped, but must still rise.
    EXPECT_GT(*v, last);
    last = *v;
    ++kept;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 64u);
}

TEST(ObserverTest, EverySubscriberGetsEachEntryAndCloseSignalsDone) {
  auto source = std::make_shared<Channel<std::string>>(16);
  Observer<std::string> observer(source, 16);
  auto a = observer.Subscribe();
  auto b = observer.Subscribe();
  auto gone = observer.Subscribe();
  observer.UnSubscribe(gone.queue);
  EXPECT_TRUE(gone.queue->IsClosed());

  for (const char* s : {"one", "two", "three"}) ASSERT_TRUE(source->TryPush(s));
  for (auto* sub : {&a, &b}) {
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(*sub->queue->Pop());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  }
  EXPECT_FALSE(a.done.Done());

  // Closing the publisher's queue (not the observer) ends the copying and signals done.
  source->Close();
  // The three entries are already taken, so this waits until the queue is closed.
  EXPECT_FALSE(a.queue->Pop());  // closed by the observer on its way out
  observer.Close();
  EXPECT_TRUE(a.done.Done());
  EXPECT_TRUE(b.done.Done());
  EXPECT_FALSE(gone.queue->TryPop());

  auto late = observer.Subscribe();
  EXPECT_TRUE(late.queue->IsClosed());
  EXPECT_TRUE(late.done.Done());
}

}  // namespace
}  // namespace tarvex::common

#include "tarvex/common/buffer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tarvex::common {
namespace {

TEST(BufferPoolTest, ReusesBuffersUpToTheBound) {
  BufferPool pool(1024, 2);
  uint8_t* first;
  {
    auto a = pool.Get();
    auto b = pool.Get();
    auto c = pool.Get();
    ASSERT_EQ(a.size(), 1024u);
    first = a.data();
    std::memset(a.data(), 0xab, a.size());
  }
  EXPECT_EQ(pool.free_count(), 2u);  // the third was freed
  auto again = pool.Get(100);
  EXPECT_EQ(again.size(), 100u);
  EXPECT_EQ(again.capacity(), 1024u);
  EXPECT_TRUE(again.data() == first || pool.free_count() == 1u);
  EXPECT_EQ(pool.Get(5000).size(), 1024u);  // clamped
}

// A burst's buffers stay for reuse through the interval that needed them, and go once an
// interval passes in which they lay unused; buffers a quieter interval still used stay.
TEST(BufferPoolTest, TrimFreesWhatTheLastIntervalDidNotNeed) {
  BufferPool pool(1024, 100);
  auto burst = [&](size_t n) {
    std::vector<PooledBuffer> held;
    for (size_t i = 0; i < n; ++i) held.push_back(pool.Get());
  };
  burst(50);
  ASSERT_EQ(pool.free_count(), 50u);
  EXPECT_EQ(pool.Trim(), 0u);  // the burst needed all of them
  EXPECT_EQ(pool.free_count(), 50u);
  burst(10);
  EXPECT_EQ(pool.Trim(), 40u * 1024);
  EXPECT_EQ(pool.free_count(), 10u);
  EXPECT_EQ(pool.Trim(), 10u * 1024);  // idle
  EXPECT_EQ(pool.free_count(), 0u);
  auto again = pool.Get();  // a trimmed pool still serves
  EXPECT_EQ(again.size(), 1024u);
}

// The engine's trimmer empties the process-wide pools once they have gone idle.
TEST(BufferPoolTest, TrimmerEmptiesIdleSharedPools) {
  {
    std::vector<PooledBuffer> held;
    for (size_t size : {100, 4096, 16384, 65536}) {
      for (int i = 0; i < 8; ++i) held.push_back(GetBuffer(size));
    }
  }
  ASSERT_GE(BufferPoolsFreeBytes(), 8u * (128 + 4096 + 16384 + 65536));
  BufferPoolTrimmer trimmer(std::chrono::milliseconds(10));
  // Polled without a time bound of its own: the test's runner ends a hang.
  while (BufferPoolsFreeBytes() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(GetBuffer(65536).size(), 65536u);
}

TEST(BufferPoolTest, HandlesMoveAndOutliveTheirPool) {
  PooledBuffer kept;
  {
    BufferPool pool(64, 4);
    auto a = pool.Get();
    kept = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(kept.empty());
  }
  kept.data()[63] = 1;  // the pool object is gone; its memory is not
  kept.Reset();
  EXPECT_TRUE(kept.empty());
}

TEST(BufferPoolTest, SharedPoolsGiveExactSizes) {
  for (size_t size :
       {size_t{1}, size_t{64}, size_t{65}, kSniffBufferSize, size_t{65536}, size_t{100000}}) {
    auto b = GetBuffer(size);
    ASSERT_EQ(b.size(), size);
    EXPECT_GE(b.capacity(), size);
    std::memset(b.data(), 0, b.size());
  }
  EXPECT_TRUE(GetBuffer(0).empty());
  EXPECT_EQ(GetBuffer(kSniffBufferSize).capacity(), kSniffBufferSize);
}

TEST(BufferPoolTest, ConcurrentUse) {
  BufferPool pool(256, 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto b = pool.Get();
        b.data()[0] = static_cast<uint8_t>(i);
        auto shared = GetBuffer(kSniffBufferSize);
        shared.data()[kSniffBufferSize - 1] = 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.free_count(), 8u);
}

}  // namespace
}  // namespace tarvex::common

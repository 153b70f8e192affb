#include "tarvex/common/buffer_pool.h"

#include <gtest/gtest.h>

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

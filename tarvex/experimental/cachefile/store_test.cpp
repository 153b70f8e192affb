/*
 * Tests the key encoding directly and the store through real database files in a fresh temporary
 * directory for each fixture test. The store tests write through `Batch` or `BatchAsync` and check
 * the outcome in a separate `View`, so they see what was committed. They cover bucket isolation,
 * undoing one call in a group, oversized keys, draining on close and the removal of stray keys.
 */
#include "tarvex/experimental/cachefile/internal/store.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex::experimental::cachefile::internal {
namespace {

using namespace std::string_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/cachefile-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = Store::Open(dir_ + "/db", {});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // Closes the database before its directory is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST(KeyLayoutTest, NamesRoundTripWithAnyBytes) {
  // The `s` suffix keeps embedded zero bytes, which a plain C string would cut off.
  for (std::string name : {""s, "a"s, "\0"s, "\0\x01\x02\xff"s, "x\0\0y"s}) {
    // For the name "\0" the key starts 01 00 FF 00 01, so the first decode must end at 5, where
    // "inner" begins.
    std::string key = EncodePath({name, "inner"});
    auto first = DecodeName(key, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, name);
    auto second = DecodeName(key, first->second);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first, "inner");
    // The last name must end exactly at the end of the key, with nothing left over.
    EXPECT_EQ(second->second, key.size());
  }
  // Truncated, unterminated and badly escaped names are refused.
  for (std::string bad : {""s, "\x01"s,
                          "\x01"
                          "abc"s,
                          "\x01"
                          "a\0"s,
                          "\x01"
                          "a\0\x05"s,
                          "\x02"
                          "a\0\x01"s}) {
    // The literals above are split after \x01 because a hex escape would otherwise take the
    // following "a", "b" and "c" as more digits. The last one has a proper terminator and fails
    // only for its first byte, which is the entry mark.
    EXPECT_FALSE(DecodeName(bad, 0).has_value());
  }
}

TEST_F(StoreTest, BucketsWithSharedPrefixesStayApart) {
  // "a", "a\0b" and "ab" share leading bytes; nested buckets and pairs must not bleed over.
  ASSERT_TRUE(store_
                  ->Batch([](Txn& t) -> Status {
                    for (std::string name : {"a"s, "a\0b"s, "ab"s}) {
                      TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({name, "in"}));
                      TVX_RETURN_IF_ERROR(t.Put({name}, "k", name));
                      TVX_RETURN_IF_ERROR(t.Put({name, "in"}, "k", "inner-" + name));
                    }
                    return Ok();
                  })
                  .ok());
  // The encoded "a" is 01 61 00 01, and "a\0b" goes on with 00 FF and "ab" with 62, so this range
  // delete must leave both alone.
  ASSERT_TRUE(store_->Batch([](Txn& t) { return t.DeleteBucket({"a"}); }).ok());
  ASSERT_TRUE(
      store_
          ->View([](const Txn& t) {
            auto top = t.Buckets({});
            ASSERT_TRUE(top.ok());
            // Byte order puts "a\0b" before "ab", as 00 sorts below 62.
            EXPECT_EQ(*top, (std::vector<std::string>{"a\0b"s, "ab"s}));
            EXPECT_EQ(t.Get({"a\0b"s}, "k"), std::optional<std::string_view>("a\0b"s));
            EXPECT_EQ(t.Get({"ab", "in"}, "k"), std::optional<std::string_view>("inner-ab"));
            EXPECT_FALSE(t.Get({"a"}, "k").has_value());
            EXPECT_FALSE(t.BucketExists({"a", "in"}));
            auto nested = t.Buckets({"ab"});
            ASSERT_TRUE(nested.ok());
            EXPECT_EQ(*nested, (std::vector<std::string>{"in"}));
          })
          .ok());
  // The first delete took the marker too, so a second one must report the bucket as missing.
  EXPECT_TRUE(
      store_->Batch([](Txn& t) { return t.DeleteBucket({"a"}); }).error().Is(ErrBucketNotFound()));
}

TEST_F(StoreTest, FailingCallIsUndoneAloneInASharedTransaction) {
  // Many writers at once share transactions; every other one fails after writing.
  constexpr int kCalls = 64;
  std::vector<std::thread> threads;
  // Sized beforehand so that each thread writes an element of its own and needs no lock.
  std::vector<Status> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      results[i] = store_->Batch([i](Txn& t) -> Status {
        // Each call creates the bucket itself, because the call that created it first may be one
        // of those undone.
        TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"b"}));
        TVX_RETURN_IF_ERROR(t.Put({"b"}, std::to_string(i), "v"));
        // Fails after the put, so there is a write to undo. How the calls are grouped depends on
        // timing, but the result must be the same for every grouping.
        if (i % 2 == 1) return Error::New("call " + std::to_string(i));
        return Ok();
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(results[i].error().message(), "call " + std::to_string(i));
    } else {
      EXPECT_TRUE(results[i].ok()) << i;
    }
  }
  ASSERT_TRUE(store_
                  ->View([](const Txn& t) {
                    for (int i = 0; i < kCalls; ++i) {
                      // The 32 even keys must be there and the 32 odd ones must not.
                      EXPECT_EQ(t.Get({"b"}, std::to_string(i)).has_value(), i % 2 == 0) << i;
                    }
                  })
                  .ok());
}

TEST_F(StoreTest, OversizedKeyFailsWritesAndReadsAsAbsent) {
  // With the 4 bytes of the encoded "b" and the entry mark, the stored key would be 605 bytes,
  // above the 511 that LMDB allows by default.
  std::string key(600, 'k');
  auto status = store_->Batch([&](Txn& t) -> Status {
    TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"b"}));
    return t.Put({"b"}, key, "v");
  });
  EXPECT_EQ(status.error().message(), "key too long for the cache file");
  ASSERT_TRUE(store_->View([&](const Txn& t) { EXPECT_FALSE(t.Get({"b"}, key)); }).ok());
}

TEST_F(StoreTest, CloseRunsQueuedAndDelayedWritesThenRefuses) {
  for (int i = 0; i < 100; ++i) {
    // Does not wait for results, so some of the 100 calls can still be queued when `Close` begins.
    store_->BatchAsync(
        [i](Txn& t) -> Status {
          TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"b"}));
          return t.Put({"b"}, std::to_string(i), "v");
        },
        {});
  }
  // With a delay of an hour, the write can only be found below if `Close` runs it early.
  store_->BatchDelayed(
      [](Txn& t) -> Status {
        TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"d"}));
        return t.Put({"d"}, "k", "late");
      },
      std::chrono::hours(1));
  ASSERT_TRUE(store_->Close().ok());
  EXPECT_TRUE(store_->View([](const Txn&) {}).error().Is(ErrDatabaseNotOpen()));
  Status late;
  // After `Close` the completion runs on this thread before `BatchAsync` returns, so `late` can be
  // read without waiting.
  store_->BatchAsync([](Txn&) { return Ok(); }, [&](const Status& s) { late = s; });
  EXPECT_TRUE(late.error().Is(ErrDatabaseNotOpen()));
  store_.reset();

  // A new store on the same file shows that the writes reached the disk and that the lock was
  // released.
  auto reopened = Store::Open(dir_ + "/db", {});
  ASSERT_TRUE(reopened.ok());
  ASSERT_TRUE((*reopened)
                  ->View([](const Txn& t) {
                    for (int i = 0; i < 100; ++i) EXPECT_TRUE(t.Get({"b"}, std::to_string(i)));
                    EXPECT_EQ(t.Get({"d"}, "k"), std::optional<std::string_view>("late"));
                  })
                  .ok());
}

TEST_F(StoreTest, CleanupDropsStrayKeysOfDamagedLayouts) {
  // A pair at the top level, where only buckets belong.
  ASSERT_TRUE(store_
                  ->Batch([](Txn& t) -> Status {
                    TVX_RETURN_IF_ERROR(t.CreateBucketIfNotExists({"keep"}));
                    TVX_RETURN_IF_ERROR(t.Put({"keep"}, "k", "v"));
                    // `Put` accepts the empty path and stores the pair under the entry mark and
                    // "stray" alone, which no bucket's range covers.
                    return t.Put(Path{}, "stray", "v");
                  })
                  .ok());
  // Run as an ordinary write here; the open-time cleanup would call it in the same way.
  ASSERT_TRUE(store_->Batch([](Txn& t) { return t.DeleteStrayKeys({}); }).ok());
  ASSERT_TRUE(store_
                  ->View([](const Txn& t) {
                    EXPECT_FALSE(t.Get(Path{}, "stray"));
                    EXPECT_EQ(t.Get({"keep"}, "k"), std::optional<std::string_view>("v"));
                  })
                  .ok());
}

}  // namespace
}  // namespace tarvex::experimental::cachefile::internal

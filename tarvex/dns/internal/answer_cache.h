#pragma once

// The client's answer cache: a sharded LRU map from question (and server name) to answer.
// Thread-safe.

#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvex/dns/message/message.h"

namespace tarvex::dns::internal {

using Clock = std::chrono::steady_clock;

struct CacheKey {
  std::string name;  // lower case, fully qualified
  uint16_t type = 0;
  uint16_t dns_class = message::kClassIN;
  std::string server;  // empty unless answers are cached per server

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  size_t operator()(const CacheKey& key) const noexcept;
};

CacheKey MakeCacheKey(const message::Question& question, std::string_view server);

struct CachedAnswer {
  message::Message message;       // every record carries `ttl`
  std::vector<IPAddr> addresses;  // of the answer section
  uint16_t rcode = message::kRcodeSuccess;
  uint32_t ttl = 0;
  Clock::time_point expires;
};

class AnswerCache {
 public:
  AnswerCache(size_t capacity, bool disable_expire);

  // Keeps `answer` for its TTL.
  void Put(CacheKey key, std::shared_ptr<const CachedAnswer> answer);
  // The live entry, or null (an expired one is dropped). `remaining` gets the whole seconds
  // left (at least 1), or the stored TTL when entries never expire.
  std::shared_ptr<const CachedAnswer> Get(const CacheKey& key, uint32_t* remaining);
  void Clear();

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    std::mutex mu;
    std::list<std::pair<CacheKey, std::shared_ptr<const CachedAnswer>>> lru;  // newest first
    std::unordered_map<CacheKey, decltype(lru)::iterator, CacheKeyHash> index;
  };

  Shard& ShardOf(const CacheKey& key, size_t hash) { return shards_[hash % kShards]; }

  size_t shard_capacity_;
  bool disable_expire_;
  std::array<Shard, kShards> shards_;
};

}  // namespace tarvex::dns::internal

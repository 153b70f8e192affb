/*
 * Stores DNS answers until they expire or are pushed out by newer ones. The hash of a key selects
 * a shard, and each shard has its own lock, list and index, so work on different shards does not
 * contend. The index holds iterators into the list, so both must change together under the shard's
 * lock. Put and Get move the entry they touch to the front, which leaves the least recently used
 * one at the back for eviction.
 */
#include "tarvex/dns/internal/answer_cache.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace tarvex::dns::internal {

size_t CacheKeyHash::operator()(const CacheKey& key) const noexcept {
  size_t h = std::hash<std::string>()(key.name);
  // The shift keeps type and class from overlapping: type 28 with class 1 gives 0x1C0001.
  h ^= (size_t{key.type} << 16 | key.dns_class) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  if (!key.server.empty()) {
    h ^= std::hash<std::string>()(key.server) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

CacheKey MakeCacheKey(const message::Question& question, std::string_view server) {
  CacheKey key{question.name, question.type, question.dns_class, std::string(server)};
  std::transform(key.name.begin(), key.name.end(), key.name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Together with the lower-casing, this makes "Example.COM" and "example.com." the same key. An
  // empty name becomes ".", the root.
  if (key.name.empty() || key.name.back() != '.') key.name.push_back('.');
  return key;
}

// Rounds up per shard: a capacity of 1000 gives 1063 / 64 = 16 entries each, 1024 in total. A
// capacity of 0 still gives one entry per shard.
AnswerCache::AnswerCache(size_t capacity, bool disable_expire)
    : shard_capacity_(std::max<size_t>(1, (capacity + kShards - 1) / kShards)),
      disable_expire_(disable_expire) {}

void AnswerCache::Put(CacheKey key, std::shared_ptr<const CachedAnswer> answer) {
  size_t hash = CacheKeyHash()(key);
  Shard& shard = ShardOf(key, hash);
  std::shared_ptr<const CachedAnswer> evicted;  // released outside the lock
  std::lock_guard lock(shard.mu);
  if (auto it = shard.index.find(key); it != shard.index.end()) {
    evicted = std::move(it->second->second);
    it->second->second = std::move(answer);
    // splice relinks the node without invalidating iterators, so the index entry stays correct.
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    return;
  }
  if (shard.index.size() >= shard_capacity_) {
    auto& last = shard.lru.back();
    evicted = std::move(last.second);
    // Must come before pop_back, because the key is read from the list node that pop_back
    // destroys.
    shard.index.erase(last.first);
    shard.lru.pop_back();
  }
  shard.lru.emplace_front(std::move(key), std::move(answer));
  shard.index.emplace(shard.lru.front().first, shard.lru.begin());
}

std::shared_ptr<const CachedAnswer> AnswerCache::Get(const CacheKey& key, uint32_t* remaining) {
  size_t hash = CacheKeyHash()(key);
  Shard& shard = ShardOf(key, hash);
  // Declared before the lock, so that if an expired entry is dropped, its last reference goes
  // after the unlock.
  std::shared_ptr<const CachedAnswer> found;
  std::lock_guard lock(shard.mu);
  auto it = shard.index.find(key);
  if (it == shard.index.end()) return nullptr;
  found = it->second->second;
  if (disable_expire_) {
    *remaining = found->ttl;
  } else {
    auto left = found->expires - Clock::now();
    if (left <= Clock::duration::zero()) {
      shard.lru.erase(it->second);
      shard.index.erase(it);
      return nullptr;
    }
    // Rounds up, so 1.2 seconds left is reported as 2.
    auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
    *remaining = static_cast<uint32_t>(std::max<decltype(secs)>(1, secs));
  }
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
  return found;
}

void AnswerCache::Clear() {
  for (Shard& shard : shards_) {
    // Takes over the entries under the lock and frees them after it is released. Shards are
    // emptied one after another, so an entry put into an already cleared shard meanwhile survives.
    decltype(shard.lru) old;
    {
      std::lock_guard lock(shard.mu);
      shard.index.clear();
      old.swap(shard.lru);
    }
  }
}

}  // namespace tarvex::dns::internal

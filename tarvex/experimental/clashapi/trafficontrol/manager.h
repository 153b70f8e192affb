#pragma once

// The traffic manager of one control API server and the trackers of routed connections.
//
// `Manager` adds up the bytes of every tracked connection, keeps the live trackers by their
// random 16-byte ID and the records of the last `kClosedConnectionsLimit` connections that
// left. A tracker (`NewTCPTracker`, `NewUDPTracker`) wraps one routed stream or packet
// connection: it counts the bytes read from the local side as upload and the bytes written to
// it as download, into its own counters and into the manager's totals, and describes the
// connection as a `TrackerMetadata` record.
//
// Thread safety: everything here may be used from any thread. Counting is two relaxed atomic
// additions per transfer. The live map is sharded, each shard under its own lock; a walk sees
// every entry that stays in the map at most once. The closed list has one lock, never held
// while calling out.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvex/adapter/clash.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/error.h"

namespace tarvex::experimental::clashapi::trafficontrol {

using UUID = std::array<uint8_t, 16>;

// A random UUID of version 4 (RFC 4122).
UUID NewUUID();
// The canonical 36-character lower-case text.
std::string UUIDString(const UUID& id);
// The UUID of a canonical text (either case); none for any other text.
std::optional<UUID> ParseUUID(std::string_view text);

// The longest closed-connection list.
inline constexpr size_t kClosedConnectionsLimit = 1000;
// The longest outbound chain a tracker walks (groups within groups); the walk stops there.
inline constexpr size_t kMaxChainLength = 32;

using Counter = std::shared_ptr<std::atomic<int64_t>>;

struct TrackerMetadata {
  UUID id{};
  // The connection's record as the router passed it after matching.
  adapter::InboundContext metadata;
  std::chrono::system_clock::time_point created_at{};
  // Zero while live.
  std::chrono::system_clock::time_point closed_at{};
  // Shared by every copy of the record, so a closed record shows the final counts.
  Counter upload;
  Counter download;
  // From the outbound that carries the traffic back to the one the rule named; never empty.
  std::vector<std::string> chain;
  // The matched rule, or null for the default outbound.
  std::shared_ptr<adapter::Rule> rule;
  // The last outbound found in the chain walk and its type; empty when none was found.
  std::string outbound;
  std::string outbound_type;

  // The control API's JSON object of the connection (keys "chains", "download", "id",
  // "metadata", "rule", "rulePayload", "start", "upload"), see `WriteJSON`.
  std::string MarshalJSON() const;
};

class Tracker : public adapter::Tracker {
 public:
  // Leaves the manager, then closes the wrapped connection and returns that close's result.
  virtual Status Close() = 0;
  virtual TrackerMetadata Metadata() const = 0;
};

using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  int64_t download = 0;
  int64_t upload = 0;
  std::vector<TrackerPtr> connections;
  uint64_t memory = 0;

  // {"connections":[...],"downloadTotal":n,"memory":n,"uploadTotal":n}.
  std::string MarshalJSON() const;
};

struct Counting;

class Manager final : public adapter::TrafficStatistics {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores `tracker` under its ID, replacing one stored under the same ID.
  void Join(TrackerPtr tracker);
  // Moves the tracker's record to the closed list, once: a tracker no longer live is ignored.
  void Leave(const Tracker& tracker);

  void PushUploaded(int64_t n) { totals_->upload.fetch_add(n, std::memory_order_relaxed); }
  void PushDownloaded(int64_t n) { totals_->download.fetch_add(n, std::memory_order_relaxed); }
  // (upload, download).
  std::pair<int64_t, int64_t> Total() const override;
  size_t ConnectionsLen() const override;
  // Records of the live trackers, in map order.
  std::vector<TrackerMetadata> Connections() const;
  // Records of the connections that left, oldest first.
  std::vector<TrackerMetadata> ClosedConnections() const;
  // The live tracker of `id`, or null.
  TrackerPtr Connection(const UUID& id) const;
  // The live trackers whose outbound type is not "dns", the totals and a fresh memory figure.
  Snapshot TakeSnapshot();
  // The memory figure of the latest snapshot.
  uint64_t Memory() const { return memory_.load(std::memory_order_relaxed); }
  // Sets both totals to zero; the trackers keep their own counts.
  void ResetStatistic();

 private:
  friend struct Counting;
  // Held by the trackers too, which count into it without owning the manager.
  struct Totals {
    std::atomic<int64_t> upload{0};
    std::atomic<int64_t> download{0};
  };
  static constexpr size_t kShards = 32;
  struct UUIDHash {
    size_t operator()(const UUID& id) const;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<UUID, TrackerPtr, UUIDHash> trackers;
  };
  Shard& ShardOf(const UUID& id) const;
  std::vector<TrackerPtr> LiveTrackers() const;

  const std::shared_ptr<Totals> totals_ = std::make_shared<Totals>();
  mutable std::array<Shard, kShards> shards_;
  mutable std::mutex closed_mu_;
  std::deque<TrackerMetadata> closed_connections_;
  std::atomic<uint64_t> memory_{0};
};

// The tracker of a routed stream connection; the returned object is also the stream the
// router hands to the outbound. `router` may be null (no chain lookup); it is only used here.
std::shared_ptr<Tracker> NewTCPTracker(adapter::StreamPtr conn, std::shared_ptr<Manager> manager,
                                       adapter::Router* router, std::shared_ptr<adapter::Rule> rule,
                                       const adapter::InboundContext& metadata);
// The same for a packet connection (network "udp").
std::shared_ptr<Tracker> NewUDPTracker(adapter::PacketConnPtr conn,
                                       std::shared_ptr<Manager> manager, adapter::Router* router,
                                       std::shared_ptr<adapter::Rule> rule,
                                       const adapter::InboundContext& metadata);

// The stream or packet connection view of a tracker made by the functions above.
adapter::StreamPtr AsStream(const std::shared_ptr<Tracker>& tracker);
adapter::PacketConnPtr AsPacketConn(const std::shared_ptr<Tracker>& tracker);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local offset
// ("Z" for zero).
std::string FormatLocalTime(std::chrono::system_clock::time_point time);

}  // namespace tarvex::experimental::clashapi::trafficontrol

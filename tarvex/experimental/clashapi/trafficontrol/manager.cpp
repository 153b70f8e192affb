/*
 * Tracks live and closed connections for the control API and turns them into JSON. A tracker
 * enters through Join into the shard chosen by its ID; Leave takes it out and puts its record on a
 * bounded closed list. Walks over the live map copy the shared pointers under each shard's lock
 * and call the trackers only after releasing it. TakeSnapshot combines such a walk with the byte
 * totals and a memory figure, and MarshalJSON renders the result. UUID and time helpers supply the
 * text forms used there.
 */
#include "tarvex/experimental/clashapi/trafficontrol/manager.h"

#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/strings.h"

namespace tarvex::experimental::clashapi::trafficontrol {

using json = nlohmann::json;

UUID NewUUID() {
  UUID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The generator of the process failed; IDs need to be unique, not secret.
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    // Each byte takes the low eight bits of a fresh draw.
    for (auto& b : id) b = static_cast<uint8_t>(fallback());
  }
  // The upper half of byte 6 becomes the version, 4: 0xa7 turns into 0x47. In byte 8 the top two
  // bits become 10, the variant: 0xff turns into 0xbf.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string UUIDString(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, which with four
    // dashes makes the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

std::optional<UUID> ParseUUID(std::string_view text) {
  // The loop reads exactly 32 digits and four dashes, so this length check keeps every index below
  // in range.
  if (text.size() != 36) return std::nullopt;
  UUID id{};
  size_t pos = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos++] != '-') return std::nullopt;
    }
    int hi = nibble(text[pos++]);
    int lo = nibble(text[pos++]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  // Rounding down rather than toward zero keeps the fraction non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof(base), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // 120000000 ns prints as ".120000000" and is trimmed to ".12". A non-zero count has a non-zero
  // digit, so trimming stops before the dot.
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    char zone[40];
    // The sign is written separately, so the division works on the absolute value: -12600 seconds
    // gives 3 hours and 30 minutes, "-03:30".
    long a = offset < 0 ? -offset : offset;
    std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
    out += zone;
  }
  return out;
}

namespace {

// Prefers the process path over the package name and adds the user name, or else the user ID, in
// brackets: "/bin/a (bob)" or "/bin/a (1000)". With neither path nor package, the ID stands alone.
// A user ID of -1 counts as unknown.
std::string ProcessPath(const adapter::ProcessInfo* info) {
  if (info == nullptr) return "";
  std::string path = !info->process_path.empty() ? info->process_path : info->package_name;
  if (path.empty()) return info->user_id != -1 ? std::to_string(info->user_id) : "";
  if (!info->user.empty()) return path + " (" + info->user + ")";
  if (info->user_id != -1) return path + " (" + std::to_string(info->user_id) + ")";
  return path;
}

json MetadataJSON(const TrackerMetadata& m) {
  const auto& c = m.metadata;
  json j = json::object();
  j["network"] = c.network;
  // The inbound's name follows its type after a slash when there is one, as in "tun/home".
  j["type"] = c.inbound.empty() ? c.inbound_type : c.inbound_type + "/" + c.inbound;
  j["sourceIP"] = c.source.addr.IsValid() ? c.source.addr.ToString() : "";
  j["destinationIP"] = c.destination.addr.IsValid() ? c.destination.addr.ToString() : "";
  j["sourcePort"] = std::to_string(c.source.port);
  j["destinationPort"] = std::to_string(c.destination.port);
  j["host"] = !c.domain.empty() ? c.domain : c.destination.fqdn;
  j["dnsMode"] = "normal";
  j["processPath"] = ProcessPath(c.process_info.get());
  return j;
}

json ConnectionJSON(const TrackerMetadata& m) {
  json j = json::object();
  j["id"] = UUIDString(m.id);
  j["metadata"] = MetadataJSON(m);
  // A record without counters reports 0 instead of dereferencing null.
  j["upload"] = m.upload ? m.upload->load(std::memory_order_relaxed) : 0;
  j["download"] = m.download ? m.download->load(std::memory_order_relaxed) : 0;
  j["start"] = FormatLocalTime(m.created_at);
  j["chains"] = m.chain;
  // A null rule means the default outbound was used, which is shown as "final".
  j["rule"] = m.rule ? m.rule->String() + " => " + m.rule->Outbound() : std::string("final");
  j["rulePayload"] = "";
  return j;
}

std::string Dump(const json& j) {
  // Invalid UTF-8 in a domain or process path is replaced rather than failing the whole list.
  return common::EscapeJsonHTML(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::string TrackerMetadata::MarshalJSON() const { return Dump(ConnectionJSON(*this)); }

std::string Snapshot::MarshalJSON() const {
  // This json type keeps its keys sorted, so the output order does not depend on the order of the
  // assignments below.
  json j = json::object();
  json list = json::array();
  for (const auto& t : connections) list.push_back(ConnectionJSON(t->Metadata()));
  j["connections"] = std::move(list);
  j["downloadTotal"] = download;
  j["uploadTotal"] = upload;
  j["memory"] = memory;
  return Dump(j);
}

// ---------------------------------------------------------------------------------------------
// Manager.

size_t Manager::UUIDHash::operator()(const UUID& id) const {
  uint64_t v;
  // Copying the first eight bytes avoids an unaligned read. IDs from NewUUID are random already,
  // so they need no further mixing.
  std::memcpy(&v, id.data(), sizeof(v));
  return static_cast<size_t>(v);
}

// Byte 15 is left untouched by the version and variant bits and is not part of the hash, so
// entries within one shard still spread over its buckets. A last byte of 0xa7 (167) selects shard
// 7.
Manager::Shard& Manager::ShardOf(const UUID& id) const { return shards_[id[15] % kShards]; }

void Manager::Join(TrackerPtr tracker) {
  UUID id = tracker->Metadata().id;
  auto& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  shard.trackers[id] = std::move(tracker);
}

void Manager::Leave(const Tracker& tracker) {
  // Copied before any lock is taken, so the tracker is not called while a shard is locked.
  TrackerMetadata record = tracker.Metadata();
  TrackerPtr removed;
  {
    auto& shard = ShardOf(record.id);
    std::lock_guard lock(shard.mu);
    auto it = shard.trackers.find(record.id);
    // Comparing the pointer as well as the ID protects a newer tracker stored under the same ID.
    // It also makes a second Leave return here, so a connection is recorded as closed once.
    if (it == shard.trackers.end() || it->second.get() != &tracker) return;
    removed = std::move(it->second);
    shard.trackers.erase(it);
  }
  record.closed_at = std::chrono::system_clock::now();
  {
    std::lock_guard lock(closed_mu_);
    while (closed_connections_.size() >= kClosedConnectionsLimit) closed_connections_.pop_front();
    // The loop above leaves at most 999 records, so the list never exceeds 1000 after this push.
    closed_connections_.push_back(std::move(record));
  }
  // `removed` may be the last owner of the tracker: it is dropped here, outside every lock.
}

// The two loads are independent, so under traffic the pair need not describe a single instant.
std::pair<int64_t, int64_t> Manager::Total() const {
  return {totals_->upload.load(std::memory_order_relaxed),
          totals_->download.load(std::memory_order_relaxed)};
}

// Shards are locked one after another, so the sum can mix moments while connections come and go.
// Trackers of type "dns" count here, unlike in a snapshot.
size_t Manager::ConnectionsLen() const {
  size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.trackers.size();
  }
  return n;
}

std::vector<TrackerPtr> Manager::LiveTrackers() const {
  std::vector<TrackerPtr> out;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    // Copying the shared pointer keeps a tracker usable by the caller even if it leaves the map
    // right after the lock is released.
    for (const auto& [id, t] : shard.trackers) out.push_back(t);
  }
  return out;
}

std::vector<TrackerMetadata> Manager::Connections() const {
  std::vector<TrackerMetadata> out;
  for (const auto& t : LiveTrackers()) out.push_back(t->Metadata());
  return out;
}

std::vector<TrackerMetadata> Manager::ClosedConnections() const {
  // The list is copied under the lock, so the caller's records are unaffected by later closings.
  std::lock_guard lock(closed_mu_);
  return {closed_connections_.begin(), closed_connections_.end()};
}

TrackerPtr Manager::Connection(const UUID& id) const {
  auto& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  auto it = shard.trackers.find(id);
  return it == shard.trackers.end() ? nullptr : it->second;
}

Snapshot Manager::TakeSnapshot() {
  Snapshot snapshot;
  for (auto& t : LiveTrackers()) {
    // Only the list leaves out "dns" trackers; the totals below are taken as they stand, without
    // subtracting those trackers' bytes.
    if (t->Metadata().outbound_type != "dns") snapshot.connections.push_back(std::move(t));
  }
  // The allocator counts no stack or returned heap: in use plus idle is the nearest figure.
  auto figures = common::conntrack::ReadMemoryFigures();
  uint64_t memory = figures.heap_in_use + figures.heap_idle;
  // Kept for Memory(), which returns this figure without measuring again.
  memory_.store(memory, std::memory_order_relaxed);
  auto [up, down] = Total();
  snapshot.upload = up;
  snapshot.download = down;
  snapshot.memory = memory;
  return snapshot;
}

void Manager::ResetStatistic() {
  // The totals are cleared one after the other, so a concurrent reader may see one already at zero
  // and the other not yet.
  totals_->upload.store(0, std::memory_order_relaxed);
  totals_->download.store(0, std::memory_order_relaxed);
}

}  // namespace tarvex::experimental::clashapi::trafficontrol

#pragma once

// The engine cache file: what the engine keeps from one run to the next in one file, the
// selected member of each selector group, each group's expanded state, the control API's mode,
// downloaded rule sets, the rejected-DNS-response cache (RDRC) and the fake-IP table with its
// allocator state.
//
// The file's buckets, keys and values:
//
//   bucket           place       key                                   value
//   "selected"       scoped      group tag                             selected member tag
//   "group_expand"   scoped      group tag                             0x01 expanded, 0x00 not
//   "clash_mode"     top level   "default", or the scope name          mode name
//   "rule_set"       scoped      rule-set tag                          SavedRuleSet binary form
//   "rdrc2"/<server> scoped      query type (2 bytes BE) + name        expiry, 8 bytes BE seconds
//   "fakeip_address" top level   address (4 or 16 bytes)               domain
//                                "fakeip_metadata"                     FakeIPMetadata binary form
//   "fakeip_domain4" top level   domain                                IPv4 address, 4 bytes
//   "fakeip_domain6" top level   domain                                IPv6 address, 16 bytes
//
// Scoped buckets live at the top level without a `cache_id`, otherwise inside the top-level
// bucket named by the byte 0x00 and the cache id. Opening the file deletes every top-level bucket
// of another name (those whose names begin with "fakeip_" excepted) and every bucket of another
// name inside a scope bucket.
//
// The file is created owner-only (0600) through the engine's file service, under an exclusive
// lock held while it is open. A configured path must stay inside the engine's working folder (no
// absolute path, no ".." component) unless the host allows otherwise through `PathPolicy`.
//
// Reads never fail: whatever is missing, or too short to be a value, reads as absent. Writes of
// concurrent callers share write transactions, each with its own effect and result. The `Async`
// writes return at once; their pairs are seen by the lookups from that moment, and `Close` writes
// every one handed over before it (the delayed metadata write included) before it closes.
//
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/log/file_service.h"
#include "tarvex/option/options.h"

namespace tarvex::experimental::cachefile {

namespace internal {
class Store;
}  // namespace internal

// Bucket names.
inline constexpr char kBucketSelected[] = "selected";
inline constexpr char kBucketGroupExpand[] = "group_expand";
inline constexpr char kBucketMode[] = "clash_mode";
inline constexpr char kBucketRuleSet[] = "rule_set";
inline constexpr char kBucketRDRC[] = "rdrc2";
inline constexpr char kBucketFakeIPAddress[] = "fakeip_address";
inline constexpr char kBucketFakeIPDomain4[] = "fakeip_domain4";
inline constexpr char kBucketFakeIPDomain6[] = "fakeip_domain6";
inline constexpr char kKeyFakeIPMetadata[] = "fakeip_metadata";

// The default file name, and the lifetime of an RDRC entry when `rdrc_timeout` is not positive.
inline constexpr char kDefaultPath[] = "cache.db";
inline constexpr std::chrono::hours kDefaultRDRCTimeout{24 * 7};
// The delayed metadata write waits this long after the last call.
inline constexpr std::chrono::seconds kMetadataSaveDelay{10};

// Put in the engine context (as a context value) by a host whose user's own settings allow the
// configuration to place the cache file outside the engine's working folder.
struct PathPolicy {
  bool allow_outside_working_folder = false;
};

class CacheFile final : public adapter::CacheFile {
 public:
  // No file access: the file is opened by `PreStart`. The path ("cache.db" when empty) resolves
  // through the `log::FileService` of the context's registry when there is one.
  CacheFile(const Context& ctx, const option::CacheFileOptions& options);
  ~CacheFile() override;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Service implementation.
  // Writes what is pending, then closes the file. Idempotent.
  Status Close() override;
  // Does nothing.
  Status Start() override;

  // PreStarter implementation.
  // Opens the file: up to 10 tries; each waits up to 1 s for the lock and fails with "timeout"
  // when another holder keeps it, which starts the next try at once. A file that is not a
  // database ("invalid database", "version mismatch") is removed and made anew by the next try;
  // other failures start the next try after 100 ms. The tenth failure is returned. Then the
  // unknown buckets are deleted; a failure of that write fails the open. Calling it again while
  // the file is open does nothing.
  Status PreStart() override;

  // FakeIPStorage implementation.
  std::optional<std::string> FakeIPLoad(const IPAddr& address) override;
  std::optional<IPAddr> FakeIPLoadDomain(const std::string& domain, bool is_ipv6) override;
  // Takes the stored record out of the file: a second call finds none. A record that does not
  // decode stays stored and reads as none.
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override;
  // Deletes the three fake-IP buckets; a bucket that is missing counts as reset. Pairs whose
  // background write is still pending are not touched.
  Status FakeIPReset() override;
  // Also drops a delayed write armed before, which this record supersedes.
  Status FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) override;
  // Writes the record of the latest call 10 s after the latest call.
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) override;
  // Stores the pair and removes the address's previous domain from the domain bucket.
  Status FakeIPStore(const IPAddr& address, const std::string& domain) override;
  // Failures are logged at warning level as "save FakeIP cache: " and the error. Calls are
  // written in call order.
  void FakeIPStoreAsync(const IPAddr& address, const std::string& domain,
                        std::shared_ptr<log::ContextLogger> logger) override;

  // adapter::CacheFile implementation.
  std::optional<bool> LoadGroupExpand(const std::string& group) override;
  std::string LoadMode() override;
  // True when pending, or stored and not expired; an expired entry is deleted.
  bool LoadRDRC(const std::string& server, const std::string& domain, uint16_t query_type) override;
  std::optional<adapter::SavedRuleSet> LoadRuleSet(const std::string& tag) override;
  std::string LoadSelected(const std::string& group) override;
  Status SaveRDRC(const std::string& server, const std::string& domain,
                  uint16_t query_type) override;
  // Failures are logged at warning level as "save RDRC: " and the error.
  void SaveRDRCAsync(const std::string& server, const std::string& domain, uint16_t query_type,
                     std::shared_ptr<log::ContextLogger> logger) override;
  Status SaveRuleSet(const std::string& tag, const adapter::SavedRuleSet& saved) override;
  bool StoreFakeIP() override { return store_fakeip_; }
  Status StoreGroupExpand(const std::string& group, bool expanded) override;
  Status StoreMode(const std::string& mode) override;
  bool StoreRDRC() override { return store_rdrc_; }
  Status StoreSelected(const std::string& group, const std::string& selected) override;

  // The lifetime of an RDRC entry; 0 without `store_rdrc`.
  std::chrono::nanoseconds RDRCTimeout() const { return rdrc_timeout_; }
  // The resolved file path.
  const std::string& path() const { return path_; }

  // For tests and measurements: the wall clock of the RDRC expiry, the metadata delay, and the
  // calls and write transactions so far.
  void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> now);
  void SetMetadataDelayForTesting(std::chrono::milliseconds delay);
  std::pair<uint64_t, uint64_t> BatchStats() const;

 private:
  struct PendingDomain {
    std::string domain;
    uint64_t seq;
  };
  struct PendingAddress {
    IPAddr address;
    uint64_t seq;
  };
  using RDRCKey = std::tuple<std::string, std::string, uint16_t>;

  std::shared_ptr<internal::Store> store() const;
  std::chrono::system_clock::time_point Now() const;
  std::vector<std::string> Scoped(const char* bucket) const;
  // The reject-cache bucket of a DNS server, and the expiry of an entry saved now.
  std::vector<std::string> RDRCBucket(const std::string& server) const;
  int64_t RDRCExpiry() const;

  const std::string configured_path_;
  const std::shared_ptr<log::FileService> file_service_;
  const std::string path_;
  Error path_error_;
  const std::string cache_id_;
  const bool store_fakeip_;
  const bool store_rdrc_;
  const std::chrono::nanoseconds rdrc_timeout_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::chrono::milliseconds metadata_delay_{kMetadataSaveDelay};

  mutable std::mutex store_mu_;
  std::shared_ptr<internal::Store> store_;

  std::shared_mutex save_fakeip_mu_;
  uint64_t next_seq_ = 0;
  std::map<IPAddr, PendingDomain> save_domain_;
  std::unordered_map<std::string, PendingAddress> save_address4_;
  std::unordered_map<std::string, PendingAddress> save_address6_;

  std::shared_mutex save_rdrc_mu_;
  std::map<RDRCKey, int> save_rdrc_;
};

// The engine's constructor of the cache file; never fails.
std::shared_ptr<CacheFile> New(const Context& ctx, const option::CacheFileOptions& options);

// Registers `New` as the engine's cache-file constructor (tarvex/experimental/servers.h).
// Idempotent; the engine facade calls it before it builds an engine.
void RegisterConstructor();

}  // namespace tarvex::experimental::cachefile

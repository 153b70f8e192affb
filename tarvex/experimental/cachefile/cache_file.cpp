/*
 * Keeps selections, group expansion, mode, rule sets, fake IP pairs and rejected DNS responses in
 * one bucketed store file, so that they outlast the process. The constructor only settles and
 * checks the path; `PreStart` opens the store, and until then, or after `Close`, loads find
 * nothing in the file and blocking writes fail as not open. Reads run in a view and writes in a
 * batch, each on a shared pointer to the store taken under a short lock. The asynchronous fake IP
 * and rejection writes are also noted in mutex-guarded maps that the loads consult first, and
 * their completion callbacks take the notes out again. A cache id moves most data into a bucket of
 * its own, while fake IP data stays at the top level and modes are told apart by key.
 */
#include "tarvex/experimental/cachefile/cache_file.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common/service_registry.h"
#include "tarvex/common/start_up.h"
#include "tarvex/experimental/cachefile/internal/store.h"
#include "tarvex/experimental/servers.h"
#include "tarvex/log/logger.h"

namespace tarvex::experimental::cachefile {

namespace {

using internal::Path;
namespace fs = std::filesystem;
using internal::Txn;

// The buckets that the open-time cleanup keeps.
const std::set<std::string, std::less<>>& KnownBuckets() {
  // Allocated once and never destroyed, so the set stays usable while other statics are torn down.
  // `std::less<>` lets `IsKnown` search with a string view without building a string.
  static const auto* names = new std::set<std::string, std::less<>>{
      kBucketSelected, kBucketGroupExpand, kBucketMode, kBucketRuleSet, kBucketRDRC};
  return *names;
}

bool IsKnown(std::string_view name) { return KnownBuckets().count(name) != 0; }

// Passed to the store by `PreStart`. It works on two levels: the top one, and the inside of each
// bucket whose name starts with a zero byte, which is how the constructor marks a cache id.
// Failing to list buckets or to remove stray keys is returned as an error, unlike a failing bucket
// deletion.
Status Cleanup(Txn& txn) {
  TVX_RETURN_IF_ERROR(txn.DeleteStrayKeys({}));
  TVX_ASSIGN_OR_RETURN(auto top, txn.Buckets({}));
  for (const auto& name : top) {
    // A cache id "home" is stored as a zero byte followed by "home". Such a bucket is kept
    // whatever its id, even one that the present configuration does not use, and only unknown
    // buckets inside it go.
    if (!name.empty() && name[0] == '\0') {
      TVX_RETURN_IF_ERROR(txn.DeleteStrayKeys({name}));
      TVX_ASSIGN_OR_RETURN(auto nested, txn.Buckets({name}));
      for (const auto& inner : nested) {
        if (!IsKnown(inner)) (void)txn.DeleteBucket({name, inner});
      }
      continue;
    }
    // The fake IP buckets are recognised by their seven-character prefix and not listed in
    // `KnownBuckets`, so they survive only at this level, the one where the fake IP methods put
    // them.
    if (IsKnown(name) || std::string_view(name).substr(0, 7) == "fakeip_") continue;
    // A failing deletion leaves the bucket; it does not fail the open.
    (void)txn.DeleteBucket({name});
  }
  return Ok();
}

// Whether `path` (as the file service resolves it) names something strictly inside `folder`.
// Both are made absolute and normal first, following the symbolic links of the part that
// exists, so "/work/dir/x.db" is inside "/work/dir" while "dir/../../x.db" and a link out are
// not.
bool InsideFolder(const std::string& path, const std::string& folder) {
  std::error_code ec;
  fs::path where = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  // Compares whole path elements, not text: "/work/dir2/x.db" differs from "/work/dir" at "dir2",
  // though the folder's text is a prefix of it. For "/work/dir/x.db" the base is used up and
  // `where_end` stands at "x.db".
  auto [base_end, where_end] = std::mismatch(base.begin(), base.end(), where.begin(), where.end());
  // A trailing separator leaves an empty last element in `base`.
  if (base_end != base.end() && !(std::next(base_end) == base.end() && base_end->empty())) {
    return false;
  }
  // Something must remain below the folder. The folder itself, with or without a trailing
  // separator, leaves no element with text and is refused.
  for (auto it = where_end; it != where.end(); ++it) {
    if (!it->empty()) return true;
  }
  return false;
}

// A view, not a copy: `text` must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// 4 bytes for an IPv4 address, 16 for any other (an IPv4-mapped address included).
std::string AddressKey(const IPAddr& address) {
  return std::string(reinterpret_cast<const char*>(address.data()), address.size());
}

// The type comes first, in two big-endian bytes, so the key splits in just one way whatever the
// domain holds. Type 28 with "a.test" gives 00 1C and then the six letters, 8 bytes in all.
std::string RDRCKeyBytes(const std::string& domain, uint16_t query_type) {
  std::string key;
  key.reserve(2 + domain.size());
  key.push_back(static_cast<char>(query_type >> 8));
  key.push_back(static_cast<char>(query_type & 0xFF));
  key.append(domain);
  return key;
}

// Filled from the last byte backwards: 258 becomes six zero bytes, then 01 02. The shifts work on
// an unsigned copy, so a negative value keeps its bit pattern and `ReadBigEndian64` restores it.
std::string BigEndian64(int64_t value) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  return out;
}

// The caller must pass at least 8 bytes; `LoadRDRC` checks this, and bytes past the eighth are
// ignored. The cast to `uint8_t` matters: a byte such as 0x80 in a signed `char` would otherwise
// set all the higher bits.
int64_t ReadBigEndian64(std::string_view bytes) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>(bytes[i]);
  return static_cast<int64_t>(u);
}

// Whether `now` is after the whole second `expiry` (Unix seconds).
bool After(std::chrono::system_clock::time_point now, int64_t expiry) {
  // With expiry 100, a time of 100.0 s is not after it, while 100.5 s and 101 s are. Whole seconds
  // are compared first so that a stored expiry is never converted to the clock's finer unit, where
  // a very large one could overflow.
  auto since = now.time_since_epoch();
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  if (seconds != expiry) return seconds > expiry;
  return since > std::chrono::seconds(seconds);
}

// Zero when rejections are not stored; a timeout that is unset or negative falls back to the
// default.
std::chrono::nanoseconds RDRCTimeoutOf(const option::CacheFileOptions& options) {
  if (!options.store_rdrc) return std::chrono::nanoseconds(0);
  if (options.rdrc_timeout.nanoseconds() <= 0) return kDefaultRDRCTimeout;
  return options.rdrc_timeout.chrono();
}

std::string ResolvePath(const std::shared_ptr<log::FileService>& files, const std::string& path) {
  return files ? files->ResolvePath(path) : path;
}

}  // namespace

// `path_` is computed from `file_service_` and `configured_path_`, so the class must declare those
// two before it, since members are initialised in declaration order. A forbidden path does not
// fail here: it is recorded in `path_error_`, which `PreStart` returns before it touches the disk.
CacheFile::CacheFile(const Context& ctx, const option::CacheFileOptions& options)
    : configured_path_(options.path.empty() ? kDefaultPath : options.path),
      file_service_(ServiceFromContext<log::FileService>(ctx)),
      path_(ResolvePath(file_service_, configured_path_)),
      cache_id_(options.cache_id.empty() ? std::string() : std::string(1, '\0') + options.cache_id),
      store_fakeip_(options.store_fakeip),
      store_rdrc_(options.store_rdrc),
      rdrc_timeout_(RDRCTimeoutOf(options)) {
  const PathPolicy* policy = ctx.Value<PathPolicy>();
  bool allowed = policy != nullptr && policy->allow_outside_working_folder;
  std::string folder = file_service_ ? file_service_->ResolvePath(".") : ".";
  if (!allowed && !InsideFolder(path_, folder)) {
    path_error_ =
        Error::New("cache file path must stay inside the working folder: " + configured_path_);
  }
}

// Completion callbacks of queued writes use the maps and mutexes of this object, so the store has
// to be closed before those members are destroyed.
CacheFile::~CacheFile() { (void)Close(); }

// Hands out a copy of the pointer, so an operation already under way keeps the store object alive
// when `Close` takes it from `store_`. The lock is not held during the operation itself.
std::shared_ptr<internal::Store> CacheFile::store() const {
  std::lock_guard lock(store_mu_);
  return store_;
}

std::chrono::system_clock::time_point CacheFile::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

// The path of a bucket from the top: one element without a cache id, two with one. Readers and
// writers of the same data must both go through it, or they would look in different places.
std::vector<std::string> CacheFile::Scoped(const char* bucket) const {
  if (cache_id_.empty()) return {bucket};
  return {cache_id_, bucket};
}

std::vector<std::string> CacheFile::RDRCBucket(const std::string& server) const {
  auto bucket = Scoped(kBucketRDRC);
  bucket.push_back(server);
  return bucket;
}

// Rounded down to a whole second: saving at 100.7 s with a timeout of 10 s stores 110, so the
// entry lapses just after 110.0 s, up to a second early and not late.
int64_t CacheFile::RDRCExpiry() const {
  auto expiry = Now() + rdrc_timeout_;
  return std::chrono::floor<std::chrono::seconds>(expiry.time_since_epoch()).count();
}

// `Now` reads the clock without a lock, so set it before other threads use the object.
void CacheFile::SetClockForTesting(std::function<std::chrono::system_clock::time_point()> now) {
  now_ = std::move(now);
}

void CacheFile::SetMetadataDelayForTesting(std::chrono::milliseconds delay) {
  metadata_delay_ = delay;
}

std::pair<uint64_t, uint64_t> CacheFile::BatchStats() const {
  auto s = store();
  return s ? s->BatchStats() : std::pair<uint64_t, uint64_t>{0, 0};
}

// ---- lifecycle ----

Status CacheFile::PreStart() {
  if (path_error_) return path_error_;
  // Held while the file opens, so that two calls cannot both open it; the second finds `store_`
  // set and succeeds without doing anything.
  std::lock_guard lock(store_mu_);
  if (store_) return Ok();
  internal::OpenOptions options;
  options.cleanup = Cleanup;
  if (file_service_) {
    // The store names its files by the resolved path; the file service wants them as
    // configured, which it resolves itself.
    options.open_file = [files = file_service_, resolved = path_, configured = configured_path_](
                            const std::string& p, int flags, mode_t mode) -> Result<int> {
      // Puts the store's suffix onto the configured path: with "/work/c.db" resolved from "c.db",
      // a request for "/work/c.db.x" opens "c.db.x". `p` must start with the resolved path, since
      // `substr` throws when `p` is shorter than that.
      return files->OpenFile(configured + p.substr(resolved.size()), flags, mode);
    };
  }
  TVX_ASSIGN_OR_RETURN(auto opened, internal::Store::Open(path_, std::move(options)));
  store_ = std::move(opened);
  return Ok();
}

Status CacheFile::Start() { return Ok(); }

// The pointer is taken out under the lock but the store is closed after releasing it, so other
// methods do not block behind a slow close; they find no store and take their not-open path. A
// second call returns success.
Status CacheFile::Close() {
  std::shared_ptr<internal::Store> s;
  {
    std::lock_guard lock(store_mu_);
    s = std::move(store_);
    store_.reset();
  }
  if (!s) return Ok();
  return s->Close();
}

// ---- selections, group expansion, mode, rule sets ----

std::string CacheFile::LoadSelected(const std::string& group) {
  // A closed file, a missing entry and a failed read all give an empty string. The value is copied
  // into `out` while the view is still open.
  auto s = store();
  if (!s) return {};
  std::string out;
  (void)s->View([&](const Txn& txn) {
    if (auto v = txn.Get(Scoped(kBucketSelected), group)) out.assign(*v);
  });
  return out;
}

Status CacheFile::StoreSelected(const std::string& group, const std::string& selected) {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  Path bucket = Scoped(kBucketSelected);
  return s->Batch([&](Txn& txn) -> Status {
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists(bucket));
    return txn.Put(bucket, group, selected);
  });
}

std::optional<bool> CacheFile::LoadGroupExpand(const std::string& group) {
  auto s = store();
  if (!s) return std::nullopt;
  std::optional<bool> out;
  (void)s->View([&](const Txn& txn) {
    auto v = txn.Get(Scoped(kBucketGroupExpand), group);
    // Only a one-byte value counts, and of those only 1 means expanded. Anything else leaves `out`
    // empty, which lets the caller tell "not stored" from "collapsed".
    if (v && v->size() == 1) out = (*v)[0] == 1;
  });
  return out;
}

Status CacheFile::StoreGroupExpand(const std::string& group, bool expanded) {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  Path bucket = Scoped(kBucketGroupExpand);
  return s->Batch([&](Txn& txn) -> Status {
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists(bucket));
    // The explicit length is needed: built from "\x00" alone, the view would end at the zero byte
    // and be empty, which `LoadGroupExpand` does not accept as an answer.
    return txn.Put(bucket, group, std::string_view(expanded ? "\x01" : "\x00", 1));
  });
}

std::string CacheFile::LoadMode() {
  auto s = store();
  if (!s) return {};
  std::string out;
  // The mode bucket is shared by all cache ids, and the id is the key. The plain key "default"
  // cannot clash with a cache id called "default", because that one starts with a zero byte.
  // `StoreMode` must build the same key.
  std::string key = cache_id_.empty() ? std::string("default") : cache_id_;
  (void)s->View([&](const Txn& txn) {
    if (auto v = txn.Get({kBucketMode}, key)) out.assign(*v);
  });
  return out;
}

Status CacheFile::StoreMode(const std::string& mode) {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  std::string key = cache_id_.empty() ? std::string("default") : cache_id_;
  return s->Batch([&](Txn& txn) -> Status {
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists({kBucketMode}));
    return txn.Put({kBucketMode}, key, mode);
  });
}

std::optional<adapter::SavedRuleSet> CacheFile::LoadRuleSet(const std::string& tag) {
  auto s = store();
  if (!s) return std::nullopt;
  std::optional<adapter::SavedRuleSet> out;
  (void)s->View([&](const Txn& txn) {
    auto v = txn.Get(Scoped(kBucketRuleSet), tag);
    if (!v || v->empty()) return;
    adapter::SavedRuleSet saved;
    // A record that does not decode counts as not saved; `out` is filled only after the whole
    // record has been read.
    if (saved.UnmarshalBinary(AsBytes(*v)).ok()) out = std::move(saved);
  });
  return out;
}

Status CacheFile::SaveRuleSet(const std::string& tag, const adapter::SavedRuleSet& saved) {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  Path bucket = Scoped(kBucketRuleSet);
  std::vector<uint8_t> value = saved.MarshalBinary();
  return s->Batch([&](Txn& txn) -> Status {
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists(bucket));
    return txn.Put(bucket, tag, value);
  });
}

// ---- fake IP ----

std::optional<adapter::FakeIPMetadata> CacheFile::FakeIPMetadata() {
  auto s = store();
  if (!s) return std::nullopt;
  std::optional<adapter::FakeIPMetadata> out;
  // Takes the record instead of just reading it: reading and deleting share one write, so after a
  // success a second call finds nothing until metadata is saved again.
  Status status = s->Batch([&](Txn& txn) -> Status {
    // Clears what an earlier run of this function may have left, should the batch run it again.
    out.reset();
    auto v = txn.Get({kBucketFakeIPAddress}, kKeyFakeIPMetadata);
    if (!v || v->empty()) return Ok();
    // Copied before the deletion, because decoding comes after it and must not depend on `v` still
    // being good.
    std::string value(*v);
    TVX_RETURN_IF_ERROR(txn.Delete({kBucketFakeIPAddress}, kKeyFakeIPMetadata));
    adapter::FakeIPMetadata metadata;
    // A record that does not decode fails the write, which keeps it stored.
    TVX_RETURN_IF_ERROR(metadata.UnmarshalBinary(AsBytes(value)));
    out = std::move(metadata);
    return Ok();
  });
  // `out` may be filled although the write failed afterwards. It is dropped then, since the record
  // was not taken.
  if (!status.ok()) return std::nullopt;
  return out;
}

namespace {

// Encodes the metadata now, so later changes to the caller's object do not reach a write that runs
// after a delay.
internal::WriteFn SaveMetadataFn(const adapter::FakeIPMetadata& metadata) {
  return [value = metadata.MarshalBinary()](Txn& txn) -> Status {
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists({kBucketFakeIPAddress}));
    return txn.Put({kBucketFakeIPAddress}, kKeyFakeIPMetadata, value);
  };
}

// Keeps both directions in step within one write. If address X held "a.test" and now gets
// "b.test", X points to "b.test", the entry of "a.test" is deleted and "b.test" points to X;
// without the deletion "a.test" would still lead to an address that is no longer its own.
// Everything is captured by value because the write can run after the caller has returned.
internal::WriteFn StoreFakeIPFn(const IPAddr& address, const std::string& domain) {
  return [key = AddressKey(address), domain, is4 = address.Is4()](Txn& txn) -> Status {
    const Path addresses{kBucketFakeIPAddress};
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists(addresses));
    std::optional<std::string> old;
    if (auto v = txn.Get(addresses, key)) old.emplace(*v);
    TVX_RETURN_IF_ERROR(txn.Put(addresses, key, domain));
    const Path domains{is4 ? kBucketFakeIPDomain4 : kBucketFakeIPDomain6};
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists(domains));
    // Must come before the last `Put`: when the address is stored again with the same domain,
    // `old` equals `domain`, and the reverse order would delete the entry just written.
    if (old) TVX_RETURN_IF_ERROR(txn.Delete(domains, *old));
    return txn.Put(domains, domain, key);
  };
}

}  // namespace

Status CacheFile::FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  // Drops a delayed write first, which holds older metadata and would otherwise land after this
  // one and overwrite it.
  s->CancelDelayed();
  return s->Batch(SaveMetadataFn(metadata));
}

void CacheFile::FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) {
  // Without an open file the record has nowhere to go; the delayed write drops failures anyway.
  if (auto s = store()) s->BatchDelayed(SaveMetadataFn(metadata), metadata_delay_);
}

Status CacheFile::FakeIPStore(const IPAddr& address, const std::string& domain) {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  return s->Batch(StoreFakeIPFn(address, domain));
}

void CacheFile::FakeIPStoreAsync(const IPAddr& address, const std::string& domain,
                                 std::shared_ptr<log::ContextLogger> logger) {
  // The zone is dropped as in `FakeIPLoad`, so both use the same map key.
  IPAddr key = address.WithZone({});
  bool is4 = address.Is4();
  uint64_t seq;
  {
    std::unique_lock lock(save_fakeip_mu_);
    // Marks this store, so that its completion removes only its own notes. If X is stored as
    // "a.test" (1) and then "b.test" (2) before the first write ends, completion 1 finds number 2
    // and leaves it, and completion 2 removes it.
    seq = ++next_seq_;
    auto& family = is4 ? save_address4_ : save_address6_;
    auto it = save_domain_.find(key);
    if (it != save_domain_.end()) {
      // The address gets a new domain, so the old domain's pending entry goes, but only if it
      // still names this address; the domain may have been given another one since.
      auto old = family.find(it->second.domain);
      if (old != family.end() && old->second.address == key) family.erase(old);
    }
    save_domain_[key] = PendingDomain{domain, seq};
    family[domain] = PendingAddress{key, seq};
  }
  // Runs on the writer thread, or here when the file is not open; `this` outlives both, since
  // `Close` waits for the writer.
  auto done = [this, key, domain, is4, seq, logger = std::move(logger)](const Status& status) {
    if (!status.ok() && logger) logger->Warn("save FakeIP cache: ", status.error().message());
    // The notes go after a failed write too, and from then on lookups answer from the file alone.
    std::unique_lock lock(save_fakeip_mu_);
    auto it = save_domain_.find(key);
    if (it != save_domain_.end() && it->second.seq == seq) save_domain_.erase(it);
    auto& family = is4 ? save_address4_ : save_address6_;
    auto found = family.find(domain);
    if (found != family.end() && found->second.seq == seq) family.erase(found);
  };
  auto s = store();
  // The lock above has been released by now, as it must be: `done` locks the same mutex on this
  // thread. Without a file the note is removed at once and the failure logged.
  if (!s) {
    done(internal::ErrDatabaseNotOpen());
    return;
  }
  s->BatchAsync(StoreFakeIPFn(address, domain), std::move(done));
}

std::optional<std::string> CacheFile::FakeIPLoad(const IPAddr& address) {
  {
    // Pending stores come first, since the file may still hold the previous domain. A note is
    // removed only once its write has finished, so a successful store is found either here or in
    // the file.
    std::shared_lock lock(save_fakeip_mu_);
    auto it = save_domain_.find(address.WithZone({}));
    if (it != save_domain_.end()) return it->second.domain;
  }
  auto s = store();
  if (!s) return std::nullopt;
  std::optional<std::string> out;
  std::string key = AddressKey(address);
  (void)s->View([&](const Txn& txn) {
    auto v = txn.Get({kBucketFakeIPAddress}, key);
    if (v && !v->empty()) out.emplace(*v);
  });
  return out;
}

std::optional<IPAddr> CacheFile::FakeIPLoadDomain(const std::string& domain, bool is_ipv6) {
  {
    std::shared_lock lock(save_fakeip_mu_);
    const auto& family = is_ipv6 ? save_address6_ : save_address4_;
    auto it = family.find(domain);
    if (it != family.end()) return it->second.address;
  }
  auto s = store();
  if (!s) return std::nullopt;
  std::optional<IPAddr> out;
  (void)s->View([&](const Txn& txn) {
    auto v = txn.Get({is_ipv6 ? kBucketFakeIPDomain6 : kBucketFakeIPDomain4}, domain);
    if (!v) return;
    // Stored bytes that do not make a valid address count as no entry.
    IPAddr address = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(v->data()), v->size());
    if (address.IsValid()) out = address;
  });
  return out;
}

Status CacheFile::FakeIPReset() {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  // One write covers both directions, so no half of a pair remains. The saved metadata lives in
  // the address bucket and goes with it.
  return s->Batch([](Txn& txn) -> Status {
    for (const char* name : {kBucketFakeIPAddress, kBucketFakeIPDomain4, kBucketFakeIPDomain6}) {
      // A bucket that was never made is as reset as one deleted now.
      if (!txn.BucketExists({name})) continue;
      TVX_RETURN_IF_ERROR(txn.DeleteBucket({name}));
    }
    return Ok();
  });
}

// ---- rejected DNS responses ----

bool CacheFile::LoadRDRC(const std::string& server, const std::string& domain,
                         uint16_t query_type) {
  {
    std::shared_lock lock(save_rdrc_mu_);
    // A pending rejection counts without an expiry check, as its entry is only just being written.
    if (save_rdrc_.count(RDRCKey{server, domain, query_type}) != 0) return true;
  }
  auto s = store();
  if (!s) return false;
  Path bucket = RDRCBucket(server);
  std::string key = RDRCKeyBytes(domain, query_type);
  bool rejected = false;
  bool expired = false;
  (void)s->View([&](const Txn& txn) {
    auto v = txn.Get(bucket, key);
    // A value too short to hold an expiry is not an entry.
    if (!v || v->size() < 8) return;
    if (After(Now(), ReadBigEndian64(*v))) {
      expired = true;
    } else {
      rejected = true;
    }
  });
  // The deletion is queued after the view has ended, with its own copies of bucket and key because
  // it runs later. A missing or too short entry sets neither flag and queues nothing.
  if (expired) {
    // The deletion does not hold up the lookup; its failure leaves an entry that the next lookup
    // finds expired again.
    s->BatchAsync([bucket, key](Txn& txn) { return txn.Delete(bucket, key); }, {});
  }
  return rejected;
}

namespace {

// `expiry` is fixed by the caller, so time spent waiting in the write queue does not lengthen the
// entry's life.
internal::WriteFn SaveRDRCFn(Path bucket, std::string key, int64_t expiry) {
  return [bucket = std::move(bucket), key = std::move(key),
          value = BigEndian64(expiry)](Txn& txn) -> Status {
    TVX_RETURN_IF_ERROR(txn.CreateBucketIfNotExists(bucket));
    return txn.Put(bucket, key, value);
  };
}

}  // namespace

Status CacheFile::SaveRDRC(const std::string& server, const std::string& domain,
                           uint16_t query_type) {
  auto s = store();
  if (!s) return internal::ErrDatabaseNotOpen();
  return s->Batch(SaveRDRCFn(RDRCBucket(server), RDRCKeyBytes(domain, query_type), RDRCExpiry()));
}

void CacheFile::SaveRDRCAsync(const std::string& server, const std::string& domain,
                              uint16_t query_type, std::shared_ptr<log::ContextLogger> logger) {
  RDRCKey triple{server, domain, query_type};
  {
    std::unique_lock lock(save_rdrc_mu_);
    // A count is enough here, as repeated saves of one triple carry no differing answer. Two
    // queued saves make 2; the first completion leaves 1 and the triple still counts as rejected,
    // and the second reaches 0 and erases it.
    ++save_rdrc_[triple];
  }
  auto done = [this, triple, logger = std::move(logger)](const Status& status) {
    if (!status.ok() && logger) logger->Warn("save RDRC: ", status.error().message());
    std::unique_lock lock(save_rdrc_mu_);
    auto it = save_rdrc_.find(triple);
    if (it != save_rdrc_.end() && --it->second <= 0) save_rdrc_.erase(it);
  };
  auto s = store();
  if (!s) {
    done(internal::ErrDatabaseNotOpen());
    return;
  }
  s->BatchAsync(SaveRDRCFn(RDRCBucket(server), RDRCKeyBytes(domain, query_type), RDRCExpiry()),
                std::move(done));
}

// ---- construction ----

std::shared_ptr<CacheFile> New(const Context& ctx, const option::CacheFileOptions& options) {
  return std::make_shared<CacheFile>(ctx, options);
}

// Registering again replaces the constructor with the same one, so this may be called freely.
TVX_START_UP void RegisterConstructor() {
  RegisterCacheFileConstructor(
      [](const Context& ctx,
         const option::CacheFileOptions& options) -> std::shared_ptr<adapter::CacheFile> {
        return New(ctx, options);
      });
}

}  // namespace tarvex::experimental::cachefile

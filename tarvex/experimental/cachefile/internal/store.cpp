/*
 * Stores nestable buckets of key-value pairs in one flat LMDB table by encoding each bucket path
 * into the key. `Store::Open` locks the file, opens the environment and runs the optional cleanup,
 * trying again on failures that may pass. Writes wait in a queue guarded by `mu_` and are run by a
 * single writer thread, many to a transaction, while reads run on the caller's thread with pooled
 * read transactions. `Close` must first stop and join the writer, then shut out readers through
 * `env_mu_`, and only then close the environment and release the file lock.
 */
#include "tarvex/experimental/cachefile/internal/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

namespace tarvex::experimental::cachefile::internal {

namespace {

constexpr char kNameMark = 0x01;
constexpr char kEntryMark = 0x02;
// The address space LMDB maps; the file itself only grows as data arrives.
constexpr size_t kMapSize = size_t{1} << 30;
// Concurrent read transactions; a read beyond that many reads as absent.
constexpr unsigned kMaxReaders = 1024;
constexpr auto kLockPoll = std::chrono::milliseconds(10);
// Reset read transactions kept for reuse.
constexpr size_t kIdleReaders = 64;

// LMDB returns its own failures as negative codes and system failures as positive errno values, so
// the sign decides which message table applies.
Error LmdbError(int rc) {
  switch (rc) {
    case MDB_INVALID:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
      return ErrInvalidDatabase();
    case MDB_VERSION_MISMATCH:
      return ErrVersionMismatch();
    case MDB_BAD_VALSIZE:
      return ErrKeyTooLong();
    default:
      break;
  }
  if (rc > 0) {
    std::error_code ec(rc, std::generic_category());
    return Error::FromCode(ec, ec.message());
  }
  return Error::New(mdb_strerror(rc));
}

Error ErrnoError(std::string_view what, int err) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, std::string(what) + ": " + ec.message());
}

// These two errors make `Store::Open` delete the file and start afresh, so adding a code here
// means losing data when it occurs.
bool IsDamage(const Error& e) { return e.Is(ErrInvalidDatabase()) || e.Is(ErrVersionMismatch()); }

// MDB_val has no const form; the cast is for keys and values that LMDB only reads. The result
// borrows the bytes of `s`, which must outlive the LMDB call.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

// The name "a" becomes 01 61 00 01 and "a\0b" becomes 01 61 00 FF 62 00 01. A zero byte inside a
// name is followed by FF and one that ends it by 01, so no encoded name is a prefix of another.
// The order holds too: after "a", 00 01 sorts before 00 FF, which sorts before the 62 of "ab".
void AppendName(std::string& out, std::string_view name) {
  out.push_back(kNameMark);
  for (char c : name) {
    if (c == '\0') {
      out.push_back('\0');
      out.push_back(static_cast<char>(0xFF));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\0');
  out.push_back(kNameMark);
}

// The first key after every key that begins with `prefix` (which ends in a terminator).
std::string PastChildren(std::string prefix) {
  // The last byte is the terminator's 01, so the increment cannot overflow. For "a", 01 61 00 01
  // becomes 01 61 00 02, which lies above everything in "a" and still below "a\0b" at 01 61 00 FF.
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// Turns an exception into an error status, so that the caller reaches its abort instead of leaving
// the transaction open.
Status Invoke(const WriteFn& fn, Txn& txn) {
  try {
    return fn(txn);
  } catch (const std::exception& e) {
    return Error::New(std::string("cache file write: ") + e.what());
  }
}

// A cursor that is closed with its scope.
class Cursor {
 public:
  Cursor(MDB_txn* txn, MDB_dbi dbi) { rc_ = mdb_cursor_open(txn, dbi, &cursor_); }
  ~Cursor() {
    if (rc_ == 0) mdb_cursor_close(cursor_);
  }
  int error() const { return rc_; }
  // Positions at the first key >= `key` and shows it in `found`; MDB_NOTFOUND at the end.
  int Seek(std::string_view key, std::string_view* found) {
    // LMDB makes `k` point at the key it found, so `found` refers to database memory and not to
    // the caller's `key`. Copy it before changing the table.
    MDB_val k = Val(key), v{};
    // LMDB takes no empty key; the first key is at least as large as it.
    int rc = mdb_cursor_get(cursor_, &k, &v, key.empty() ? MDB_FIRST : MDB_SET_RANGE);
    if (rc == 0) *found = View(k);
    return rc;
  }

 private:
  MDB_cursor* cursor_ = nullptr;
  int rc_;
};

}  // namespace

std::string EncodePath(const Path& path) {
  std::string out;
  for (const auto& name : path) AppendName(out, name);
  return out;
}

std::string EntryKey(const Path& bucket, std::string_view key) {
  std::string out = EncodePath(bucket);
  out.push_back(kEntryMark);
  out.append(key);
  return out;
}

std::optional<std::pair<std::string, size_t>> DecodeName(std::string_view key, size_t pos) {
  if (pos >= key.size() || key[pos] != kNameMark) return std::nullopt;
  std::string name;
  for (size_t i = pos + 1; i < key.size(); ++i) {
    if (key[i] != '\0') {
      name.push_back(key[i]);
      continue;
    }
    if (i + 1 >= key.size()) return std::nullopt;
    // For 01 61 00 01 the zero is at i = 2, so the result is "a" and 4, where the next name or the
    // entry mark starts.
    if (key[i + 1] == kNameMark) return std::make_pair(std::move(name), i + 2);
    if (key[i + 1] != static_cast<char>(0xFF)) return std::nullopt;
    name.push_back('\0');
    // Steps over the FF of the escape; the loop's own increment steps over the zero.
    ++i;
  }
  return std::nullopt;
}

// ---- Txn ----

std::optional<std::string_view> Txn::Get(const Path& bucket, std::string_view key) const {
  std::string k = EntryKey(bucket, key);
  MDB_val mk = Val(k), mv{};
  // Any LMDB failure, not just a missing key, is given as none.
  if (mdb_get(txn_, dbi_, &mk, &mv) != 0) return std::nullopt;
  return View(mv);
}

bool Txn::BucketExists(const Path& bucket) const {
  std::string k = EncodePath(bucket);
  // The top level has no marker key, since its encoded path is empty, and therefore counts as
  // existing.
  if (k.empty()) return true;
  MDB_val mk = Val(k), mv{};
  return mdb_get(txn_, dbi_, &mk, &mv) == 0;
}

Result<std::vector<std::string>> Txn::Buckets(const Path& parent) const {
  std::string prefix = EncodePath(parent);
  Cursor cursor(txn_, dbi_);
  if (cursor.error() != 0) return LmdbError(cursor.error());
  std::vector<std::string> names;
  // Starting at the prefix plus the name mark passes over the parent's own marker. The parent's
  // pairs carry the higher entry mark, so the loop ends on reaching them.
  std::string seek = prefix + kNameMark;
  std::string_view key;
  while (cursor.Seek(seek, &key) == 0 && key.substr(0, prefix.size()) == prefix &&
         key.size() > prefix.size() && key[prefix.size()] == kNameMark) {
    auto name = DecodeName(key, prefix.size());
    if (!name) {
      // Not a bucket of ours; step past this one key.
      seek.assign(key);
      // A key with a zero byte added is the smallest key greater than it, so nothing between is
      // missed.
      seek.push_back('\0');
      continue;
    }
    // Jumps over the whole bucket just found, so the cost grows with the number of direct children
    // and not with what they hold. `key` is copied here because the next seek replaces it.
    seek = PastChildren(std::string(key.substr(0, name->second)));
    names.push_back(std::move(name->first));
  }
  return names;
}

Status Txn::CreateBucketIfNotExists(const Path& bucket) {
  // The key grows by one name per round, so ["a", "b"] first checks the marker of "a" and then
  // that of "a" / "b". Existing markers are left as they are, and an empty path does nothing.
  std::string key;
  for (const auto& name : bucket) {
    AppendName(key, name);
    MDB_val mk = Val(key), mv{};
    int rc = mdb_get(txn_, dbi_, &mk, &mv);
    if (rc == 0) continue;
    if (rc != MDB_NOTFOUND) return LmdbError(rc);
    MDB_val empty{0, nullptr};
    rc = mdb_put(txn_, dbi_, &mk, &empty, 0);
    if (rc != 0) return LmdbError(rc);
  }
  return Ok();
}

Status Txn::Put(const Path& bucket, std::string_view key, std::string_view value) {
  // The bucket's marker is not looked up here; the caller has to have created the bucket, or the
  // pair lies under a path that `BucketExists` denies.
  std::string k = EntryKey(bucket, key);
  MDB_val mk = Val(k), mv = Val(value);
  int rc = mdb_put(txn_, dbi_, &mk, &mv, 0);
  return rc == 0 ? Ok() : Status(LmdbError(rc));
}

Status Txn::Put(const Path& bucket, std::string_view key, std::span<const uint8_t> value) {
  return Put(bucket, key,
             std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

Status Txn::Delete(const Path& bucket, std::string_view key) {
  std::string k = EntryKey(bucket, key);
  MDB_val mk = Val(k);
  int rc = mdb_del(txn_, dbi_, &mk, nullptr);
  if (rc == 0 || rc == MDB_NOTFOUND) return Ok();
  // A key too long to be stored cannot be there.
  if (rc == MDB_BAD_VALSIZE) return Ok();
  return LmdbError(rc);
}

Status Txn::DeletePrefix(const std::string& prefix) {
  Cursor cursor(txn_, dbi_);
  if (cursor.error() != 0) return LmdbError(cursor.error());
  std::string_view key;
  int rc;
  // Each round seeks the prefix again, which finds the next remaining key because the previous one
  // is gone.
  while ((rc = cursor.Seek(prefix, &key)) == 0 && key.substr(0, prefix.size()) == prefix) {
    // `key` points into a database page that the deletion may change, so the delete works from a
    // copy.
    std::string doomed(key);
    MDB_val mk = Val(doomed);
    rc = mdb_del(txn_, dbi_, &mk, nullptr);
    if (rc != 0) return LmdbError(rc);
  }
  // The loop ends with 0 when the next key lies outside the prefix and with MDB_NOTFOUND at the
  // end of the table; both mean that the range is empty.
  if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError(rc);
  return Ok();
}

Status Txn::DeleteBucket(const Path& bucket) {
  // An empty path must be refused, because its empty prefix would match every key in the database.
  if (bucket.empty() || !BucketExists(bucket)) return ErrBucketNotFound();
  return DeletePrefix(EncodePath(bucket));
}

Status Txn::DeleteStrayKeys(const Path& parent) {
  const std::string prefix = EncodePath(parent);
  const size_t at = prefix.size();
  Cursor cursor(txn_, dbi_);
  if (cursor.error() != 0) return LmdbError(cursor.error());
  // Walks the keys below `parent` in order, jumping over well-formed ranges and deleting what is
  // left. A child bucket is accepted by its encoded name alone and skipped whole; its contents are
  // not looked at.
  std::string seek = prefix;
  std::string_view key;
  int rc;
  while ((rc = cursor.Seek(seek, &key)) == 0 && key.substr(0, at) == prefix) {
    if (key.size() == at) {  // the bucket's own marker
      seek.assign(key);
      seek.push_back('\0');
      continue;
    }
    // A name that does not decode falls through to the deletion below.
    if (key[at] == kNameMark) {
      if (auto name = DecodeName(key, at)) {
        seek = PastChildren(std::string(key.substr(0, name->second)));
        continue;
      }
    } else if (key[at] == kEntryMark && !parent.empty()) {
      // Skips all the parent's own pairs at once by moving to the byte after the entry mark, 03.
      // At the top level pairs have no bucket to belong to, so there they are deleted.
      seek = prefix + static_cast<char>(kEntryMark + 1);
      continue;
    }
    std::string doomed(key);
    MDB_val mk = Val(doomed);
    rc = mdb_del(txn_, dbi_, &mk, nullptr);
    if (rc != 0) return LmdbError(rc);
    // Going on from the deleted key is enough: the seek lands on the next greater one.
    seek = std::move(doomed);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError(rc);
  return Ok();
}

// ---- Store ----

namespace {

// Raw handles handed from a successful `OpenOnce` to the `Store` constructor, which takes over
// closing them.
struct Opened {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
};

// Waits up to `wait` for the exclusive lock on `fd`.
Status Lock(int fd, std::chrono::milliseconds wait) {
  // The lock is tried before the deadline is checked, so even a wait of zero makes one try.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return ErrnoError("lock cache file", err);
    if (std::chrono::steady_clock::now() >= deadline) return ErrCacheFileTimeout();
    std::this_thread::sleep_for(kLockPoll);
  }
}

// One try. `fatal` is set when the error must end the open without further tries.
Result<Opened> OpenOnce(const std::string& path, const OpenOptions& options, bool* fatal) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  TVX_ASSIGN_OR_RETURN(int fd, options.open_file(path, flags, 0600));
  Status locked = Lock(fd, options.lock_wait);
  if (!locked.ok()) {
    ::close(fd);
    return locked.error();
  }
  // LMDB's own lock file sits beside the data file; making it here gives it the same owner.
  auto lock_file = options.open_file(path + "-lock", flags, 0600);
  if (!lock_file.ok()) {
    ::close(fd);
    return lock_file.error();
  }
  ::close(*lock_file);

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == 0) rc = mdb_env_set_maxreaders(env, kMaxReaders);
  // MDB_NOSUBDIR makes `path` the data file itself, with "-lock" added for the lock file.
  // MDB_NOTLS ties a reader slot to its transaction instead of its thread, which `Store::View`
  // needs to renew on one thread a transaction that another thread began.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  // A write transaction, so that the cleanup can change data and the table handle becomes usable
  // for later transactions once it commits.
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == 0) {
    rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    if (rc != 0) mdb_txn_abort(txn);
  }
  Status status = rc == 0 ? Ok() : Status(LmdbError(rc));
  if (rc == 0) {
    if (options.cleanup) {
      Txn t(txn, dbi);
      status = Invoke(options.cleanup, t);
    }
    if (status.ok()) {
      // The commit frees the transaction even when it fails, so there is no abort on this path.
      rc = mdb_txn_commit(txn);
      if (rc != 0) status = LmdbError(rc);
    } else {
      mdb_txn_abort(txn);
    }
    // Damage found while cleaning up is recovered like damage found at the open; any other
    // failure of the cleanup ends the open.
    if (!status.ok() && !IsDamage(status.error())) *fatal = true;
  }
  if (!status.ok()) {
    // LMDB wants the environment closed even after a failed open. It goes before `fd`, so the file
    // lock is held for as long as the environment exists.
    if (env != nullptr) mdb_env_close(env);
    ::close(fd);
    return status.error();
  }
  return Opened{env, dbi, fd};
}

}  // namespace

// Repeats `OpenOnce` up to `options.tries` times. With the defaults, a file that stays locked
// costs about 10 waits of 1000 ms, while another repeated failure costs 9 pauses of 100 ms, as
// none follows the last try.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenOptions options) {
  if (!options.open_file) {
    options.open_file = [](const std::string& p, int flags, mode_t mode) -> Result<int> {
      int fd = ::open(p.c_str(), flags, mode);
      if (fd < 0) return ErrnoError("open " + p, errno);
      return fd;
    };
  }
  // Returned as it is only when `tries` is zero or less.
  Error last = Error::New("cache file: no open tries");
  for (int attempt = 0; attempt < options.tries; ++attempt) {
    bool fatal = false;
    auto opened = OpenOnce(path, options, &fatal);
    if (opened.ok()) {
      return std::unique_ptr<Store>(
          new Store(opened->env, opened->dbi, opened->lock_fd, options.max_batch));
    }
    last = opened.error();
    if (fatal) return last;
    // The lock wait already took its time.
    if (last.Is(ErrCacheFileTimeout())) continue;
    if (IsDamage(last)) {
      // A data file that is already gone is as good as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last;
      ::unlink((path + "-lock").c_str());
    }
    if (attempt + 1 < options.tries) std::this_thread::sleep_for(options.retry_delay);
  }
  return last;
}

// Takes over `env` and `lock_fd`. A `max_batch` of 0 is raised to 1, since otherwise the writer
// would never take a call from the queue and would spin on it.
Store::Store(MDB_env* env, MDB_dbi dbi, int lock_fd, size_t max_batch)
    : env_(env), dbi_(dbi), lock_fd_(lock_fd), max_batch_(max_batch == 0 ? 1 : max_batch) {
  // Started in the body, when every member it reads has been initialized.
  writer_ = std::thread([this] { RunWriter(); });
}

Store::~Store() { (void)Close(); }

Status Store::View(const ReadFn& fn) const {
  // Held shared for the whole read, so `Close` cannot close the environment under a running `fn`.
  std::shared_lock lock(env_mu_);
  if (env_ == nullptr) return ErrDatabaseNotOpen();
  // A reset read transaction keeps its reader slot; renewing it skips the search for a free
  // slot under LMDB's reader-table lock, which is most of the cost of a short read.
  MDB_txn* txn = nullptr;
  {
    std::lock_guard idle(readers_mu_);
    if (!idle_readers_.empty()) {
      txn = idle_readers_.back();
      idle_readers_.pop_back();
    }
  }
  int rc = txn != nullptr ? mdb_txn_renew(txn) : mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) {
    if (txn != nullptr) mdb_txn_abort(txn);
    return LmdbError(rc);
  }
  Status status;
  try {
    fn(Txn(txn, dbi_));
  } catch (const std::exception& e) {
    status = Error::New(std::string("cache file read: ") + e.what());
  }
  // Gives up the snapshot, so that the writer can reuse the old pages it held, but keeps the
  // reader slot. Views that `fn` got from the transaction must not be used after this.
  mdb_txn_reset(txn);
  std::lock_guard idle(readers_mu_);
  if (idle_readers_.size() < kIdleReaders) {
    idle_readers_.push_back(txn);
  } else {
    mdb_txn_abort(txn);
  }
  return status;
}

Status Store::Batch(WriteFn fn) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  BatchAsync(std::move(fn), [promise](const Status& s) { promise->set_value(s); });
  // Blocks until the writer thread has answered, so a call made from inside a `WriteFn` would wait
  // for itself.
  return future.get();
}

void Store::BatchAsync(WriteFn fn, DoneFn done) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the push, so the writer cannot exit between the two and leave
    // an accepted call unanswered.
    if (!stopping_) {
      queue_.push_back(Call{std::move(fn), std::move(done)});
      cv_.notify_one();
      return;
    }
  }
  // Runs without `mu_` held, so `done` may call back into the store.
  if (done) done(ErrDatabaseNotOpen());
}

void Store::BatchDelayed(WriteFn fn, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  delayed_ = std::move(fn);
  delayed_due_ = std::chrono::steady_clock::now() + delay;
  // Wakes the writer, which may be waiting without a deadline or for the earlier one.
  cv_.notify_one();
}

void Store::CancelDelayed() {
  std::lock_guard lock(mu_);
  // The writer needs no wake-up: if it wakes at the old due time, it finds nothing to run and
  // waits again.
  delayed_.reset();
}

std::pair<uint64_t, uint64_t> Store::BatchStats() const {
  std::lock_guard lock(mu_);
  return {calls_, transactions_};
}

void Store::RunWriter() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Stopping makes a delayed write due at once, so the writer cannot exit before it has run.
    bool delayed_ready =
        delayed_ && (stopping_ || std::chrono::steady_clock::now() >= delayed_due_);
    if (queue_.empty() && !delayed_ready) {
      if (stopping_) break;
      if (delayed_) {
        cv_.wait_until(lock, delayed_due_);
      } else {
        cv_.wait(lock);
      }
      // Looks at everything again after a wait, which covers spurious wake-ups and a delay that
      // was moved.
      continue;
    }
    std::vector<Call> calls;
    if (delayed_ready) {
      calls.push_back(Call{std::move(*delayed_), {}});
      delayed_.reset();
    }
    // A due delayed write goes first and counts toward the limit. With a limit of 1000, 2500
    // waiting calls run as 1000, 1000 and 500.
    while (!queue_.empty() && calls.size() < max_batch_) {
      calls.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    calls_ += calls.size();
    ++transactions_;
    // Callers can queue while the batch runs, and what they add forms the next batch.
    lock.unlock();
    RunBatch(calls);
    lock.lock();
  }
}

// Uses `env_` without `env_mu_`: it runs on the writer thread, which `Close` joins before it
// closes the environment.
Status Store::RunSolo(const WriteFn& fn) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return LmdbError(rc);
  Txn t(txn, dbi_);
  Status status = Invoke(fn, t);
  if (!status.ok()) {
    mdb_txn_abort(txn);
    return status;
  }
  rc = mdb_txn_commit(txn);
  return rc == 0 ? Ok() : Status(LmdbError(rc));
}

void Store::RunBatch(std::vector<Call>& calls) {
  std::vector<Status> results(calls.size());
  // A lone call needs no nesting, since aborting its own transaction undoes just its writes.
  if (calls.size() == 1) {
    results[0] = RunSolo(calls[0].fn);
  } else {
    MDB_txn* parent = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &parent);
    if (rc != 0) {
      for (auto& r : results) r = LmdbError(rc);
    } else {
      // Each call in a nested transaction of its own: a failing call is undone alone.
      for (size_t i = 0; i < calls.size(); ++i) {
        MDB_txn* child = nullptr;
        rc = mdb_txn_begin(env_, parent, 0, &child);
        if (rc != 0) {
          results[i] = LmdbError(rc);
          continue;
        }
        Txn t(child, dbi_);
        Status status = Invoke(calls[i].fn, t);
        if (status.ok()) {
          // Committing a child only merges its writes into the parent; they reach the file with
          // the parent's commit.
          rc = mdb_txn_commit(child);
          if (rc != 0) status = LmdbError(rc);
        } else {
          mdb_txn_abort(child);
        }
        results[i] = status;
      }
      rc = mdb_txn_commit(parent);
      if (rc != 0) {
        // Nothing of the batch was written: run each call that had succeeded again on its own,
        // so that the calls that can still be written are.
        for (size_t i = 0; i < calls.size(); ++i) {
          // Calls that failed keep their own error and do not run again.
          if (results[i].ok()) results[i] = RunSolo(calls[i].fn);
        }
      }
    }
  }
  // Completions run after every result is final, because a failed parent commit may still change a
  // result that was ok.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].done) continue;
    try {
      calls[i].done(results[i]);
    } catch (...) {
      // A completion that throws must not end the writer.
    }
  }
}

Status Store::Close() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
  // Waits for running reads to finish; later ones find `env_` null.
  std::unique_lock lock(env_mu_);
  {
    std::lock_guard idle(readers_mu_);
    // Even reset transactions must be ended before the environment is closed.
    for (MDB_txn* txn : idle_readers_) mdb_txn_abort(txn);
    idle_readers_.clear();
  }
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  // The file lock goes last, so the next opener cannot get in while this environment is still
  // open. The -1 makes a second `Close` skip this step.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  return Ok();
}

}  // namespace tarvex::experimental::cachefile::internal

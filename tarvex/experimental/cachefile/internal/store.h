#pragma once

// The cache file's storage: named buckets of key-value pairs, nestable, in one LMDB database.
//
// Buckets are a key layout over LMDB's single unnamed table. A bucket path [c1, ..., cn] is
// encoded as, for each name, the byte 0x01, the name with every 0x00 byte written as 0x00 0xFF,
// and the terminator 0x00 0x01. The bucket's own marker is its encoded path with an empty value;
// a pair (k, v) of the bucket is stored under the encoded path, the byte 0x02 and k. Every key of
// a bucket, its nested buckets included, starts with the bucket's encoded path, so a bucket is
// deleted with one range, and keys sort by bucket first, as the names themselves sort.
//
// `Store` opens the file under an exclusive advisory lock (flock on the data file), which keeps
// every other process, and every other `Store` of this process, away from it while it is open:
// LMDB itself lets several processes share a file, which this format does not expect. Writes go
// through one writer thread that runs every call waiting at the time in one write transaction
// (group commit), each call in a nested transaction of its own, so that a failing call is undone
// alone and each call gets its own result.
//
// Thread safety: `Store` may be used from any thread; `Txn` belongs to the call it is given to.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"

typedef struct MDB_env MDB_env;
typedef struct MDB_txn MDB_txn;
typedef unsigned int MDB_dbi;

namespace tarvex::experimental::cachefile::internal {

// A bucket path: the names from the top level down.
using Path = std::vector<std::string>;

// The encoded forms described above.
std::string EncodePath(const Path& path);
std::string EntryKey(const Path& bucket, std::string_view key);

// Reads one encoded bucket name of `key` starting at `pos` (which must point at the 0x01
// marker). Gives the name and the position after its terminator, or none for a malformed name.
std::optional<std::pair<std::string, size_t>> DecodeName(std::string_view key, size_t pos);

// The store's failures (tarvex/common/errors.h).
using ::tarvex::ErrBucketNotFound;
using ::tarvex::ErrCacheFileTimeout;
using ::tarvex::ErrDatabaseNotOpen;
using ::tarvex::ErrInvalidDatabase;
using ::tarvex::ErrVersionMismatch;

// One transaction, read-only or writable.
class Txn {
 public:
  Txn(MDB_txn* txn, MDB_dbi dbi) : txn_(txn), dbi_(dbi) {}

  // The value of `key` in `bucket`, or none (also when the bucket is missing). The view stays
  // valid until the transaction ends or writes.
  std::optional<std::string_view> Get(const Path& bucket, std::string_view key) const;
  bool BucketExists(const Path& bucket) const;
  // Names of the buckets directly inside `parent` ([] = the top level), in byte order.
  Result<std::vector<std::string>> Buckets(const Path& parent) const;

  // Creates `bucket` and each missing bucket above it.
  Status CreateBucketIfNotExists(const Path& bucket);
  // Stores a pair; the bucket must exist (create it first).
  Status Put(const Path& bucket, std::string_view key, std::span<const uint8_t> value);
  Status Put(const Path& bucket, std::string_view key, std::string_view value);
  // Deletes a pair; a missing pair is not an error.
  Status Delete(const Path& bucket, std::string_view key);
  // Deletes a bucket with everything in it; `ErrBucketNotFound()` when it is missing.
  Status DeleteBucket(const Path& bucket);
  // Deletes every key that is not a well-formed part of some bucket below `parent` (damage, or
  // an older layout); used by the open-time cleanup.
  Status DeleteStrayKeys(const Path& parent);

 private:
  Status DeletePrefix(const std::string& prefix);

  MDB_txn* txn_;
  MDB_dbi dbi_;
};

using WriteFn = std::function<Status(Txn&)>;
using ReadFn = std::function<void(const Txn&)>;
using DoneFn = std::function<void(const Status&)>;

struct OpenOptions {
  // Tries of one open, the wait for the lock in each, and the pause after a failed try (none
  // after a lock time-out).
  int tries = 10;
  std::chrono::milliseconds lock_wait{1000};
  std::chrono::milliseconds retry_delay{100};
  // Opens (and creates, with `mode`) a file of the store, for example through the engine's file
  // service so that new files get the configured owner. Gives the descriptor or the open error.
  // Unset: open(2).
  std::function<Result<int>(const std::string& path, int flags, mode_t mode)> open_file;
  // Runs in the first write transaction after the open; its failure fails the open.
  WriteFn cleanup;
  // The most calls one write transaction takes.
  size_t max_batch = 1000;
};

class Store {
 public:
  // Opens `path` as OpenOptions says. A damaged or foreign file is removed and made anew on the
  // next try; if it cannot be removed, that try's error is returned at once.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, OpenOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes (see `Close`).
  ~Store();

  // Runs `fn` in a read transaction. `ErrDatabaseNotOpen()` after `Close`; a transaction that
  // cannot begin gives its error, and `fn` is not run.
  Status View(const ReadFn& fn) const;

  // Runs `fn` in a write transaction shared with the other calls waiting at the time, and
  // returns its result: the error of `fn` (its writes are then undone, and only its writes), or
  // of the commit. `fn` may run more than once when a commit fails, and runs on the writer
  // thread. Must not be called from a `DoneFn`.
  Status Batch(WriteFn fn);
  // The same without waiting: `done` (may be empty) gets the result on the writer thread.
  // After `Close` it gets `ErrDatabaseNotOpen()` at once, on the caller's thread.
  void BatchAsync(WriteFn fn, DoneFn done);
  // One coalescing delayed write: runs `fn` after `delay`, replacing a delayed write armed
  // before (which then does not run) and starting the delay afresh. Its result is dropped.
  void BatchDelayed(WriteFn fn, std::chrono::milliseconds delay);
  // Drops a delayed write that has not run yet.
  void CancelDelayed();

  // Runs every write handed over before (the delayed one included, at once), then closes the
  // database and releases the lock. Idempotent.
  Status Close();

  // Calls that each write transaction took, for measurements: total calls and transactions.
  std::pair<uint64_t, uint64_t> BatchStats() const;

 private:
  struct Call {
    WriteFn fn;
    DoneFn done;
  };

  Store(MDB_env* env, MDB_dbi dbi, int lock_fd, size_t max_batch);
  void RunWriter();
  void RunBatch(std::vector<Call>& calls);
  Status RunSolo(const WriteFn& fn);

  mutable std::shared_mutex env_mu_;  // shared by transactions, exclusive for closing
  mutable std::mutex readers_mu_;
  mutable std::vector<MDB_txn*> idle_readers_;
  MDB_env* env_;
  MDB_dbi dbi_;
  int lock_fd_;
  const size_t max_batch_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> queue_;
  std::optional<WriteFn> delayed_;
  std::chrono::steady_clock::time_point delayed_due_;
  bool stopping_ = false;
  uint64_t calls_ = 0;
  uint64_t transactions_ = 0;
  std::thread writer_;
};

}  // namespace tarvex::experimental::cachefile::internal

/*
 * Opens LevelDB stores below "data" and runs single reads, writes, deletions and scans on them,
 * turning LevelDB statuses and JSON parse exceptions into error values. OpenStore hands out a
 * shared pointer that closes the database when its last copy goes, and the other functions work on
 * that open store. LevelDB locks a store for one opener at a time, so a caller should drop it
 * soon.
 */
#include "core/v2/db/table.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include "core/v2/sensitivelog/stdlog.h"

namespace core::v2::db::internal {
namespace {

// 100 failed attempts with 50 ms after each make a caller wait about 5 s before it gets the error.
constexpr int kAttempts = 100;
constexpr int kReadOnlyAttempts = 80;
constexpr auto kRetryWait = std::chrono::milliseconds(50);

tarvex::Error FromLevelDb(const leveldb::Status& status) { return tarvex::Error::New(status.ToString()); }

bool Exists(const std::string& path) {
  struct stat st;
  // Counts as existing unless the file system says it does not.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Makes the folder private to the user when it is new; an existing one is left as it is.
void MakePrivateFolder(const std::string& path) { (void)::mkdir(path.c_str(), 0700); }

}  // namespace

tarvex::Result<Store> OpenStore(std::string_view name, bool read_only) {
  const std::string path = "data/" + std::string(name) + ".db";
  // Looked up once, before the loop, because the loop may create the folder itself. A read of a
  // store that was missing here therefore takes the creating path from attempt 0.
  const bool existed = Exists(path);
  tarvex::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // For a read of an existing store, attempts 0 to 79 do not create and attempts 80 to 99 may.
    const bool open_read_only = read_only && existed && attempt < kReadOnlyAttempts;
    if (!open_read_only) {
      // The parent comes first, as mkdir makes one level. Both precede the open, since LevelDB
      // would otherwise create the store folder with its own mode.
      MakePrivateFolder("data");
      MakePrivateFolder(path);
    }
    leveldb::Options options;
    // The store has no read-only open: reading never creates a store that is missing.
    options.create_if_missing = !open_read_only;
    leveldb::DB* raw = nullptr;
    leveldb::Status status;
    // An exception becomes an ordinary failed status, so it is logged and retried like a held
    // lock.
    try {
      status = leveldb::DB::Open(options, path, &raw);
    } catch (const std::exception& e) {
      sensitivelog::StdLog(std::string("Recovered from panic: ") + e.what());
      status = leveldb::Status::IOError(e.what());
    }
    // The shared pointer takes ownership of the raw database; a failed open leaves the pointer
    // null, so there is nothing to free.
    if (status.ok()) return Store(raw);
    last = FromLevelDb(status);
    sensitivelog::StdLog("Failed attempt " + std::to_string(attempt) +
                         " to initialize the database: " + last.message());
    std::this_thread::sleep_for(kRetryWait);
  }
  return last;
}

tarvex::Result<std::string> Read(const Store& store, const std::string& key) {
  std::string value;
  leveldb::Status status = store->Get(leveldb::ReadOptions(), key, &value);
  // A missing key reads as no bytes; the decoder then reports the end of input.
  if (status.IsNotFound()) return std::string();
  if (!status.ok()) return FromLevelDb(status);
  return value;
}

// Default write options do not sync, so the latest writes can be lost if the machine crashes,
// though not if just the process does.
tarvex::Status Write(const Store& store, const std::string& key, const std::string& value) {
  leveldb::Status status = store->Put(leveldb::WriteOptions(), key, value);
  if (!status.ok()) return FromLevelDb(status);
  return tarvex::Ok();
}

// LevelDB reports success for a key that does not exist.
tarvex::Status Erase(const Store& store, const std::string& key) {
  leveldb::Status status = store->Delete(leveldb::WriteOptions(), key);
  if (!status.ok()) return FromLevelDb(status);
  return tarvex::Ok();
}

tarvex::Result<std::vector<std::string>> Values(const Store& store) {
  std::vector<std::string> values;
  std::unique_ptr<leveldb::Iterator> it(store->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) values.push_back(it->value().ToString());
  // Valid() turns false both at the end and on a read error, so without this check a partial list
  // would pass as complete.
  if (!it->status().ok()) return FromLevelDb(it->status());
  return values;
}

tarvex::Result<nlohmann::json> Parse(const std::string& bytes) {
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return tarvex::Error::New(e.what());
  }
}

}  // namespace core::v2::db::internal

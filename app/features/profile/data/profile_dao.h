#pragma once

// The rows of `profile_entries` as profiles (`ProfileEntryMapper`, `ProfileEntityMapper`), the
// queries and writes over them (`ProfileDao`), and the live active profile (`ActiveProfile`) and
// profile presence (`HasAnyProfile`).
//
// Each write of the data-access object runs in one transaction, so at most one row is active
// after it. Used on the UI thread only.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/db/db.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::profile::data {

using core::db::ProfileEntriesCompanion;
using core::db::ProfileEntry;
using model::ProfileEntity;

struct ProfileEntryMapper {
  // Fails on a broken `user_override` or `populated_headers`, or a remote row without URL.
  static tarvex::Result<ProfileEntity> ToEntity(const ProfileEntry& row);
};

struct ProfileEntityMapper {
  static ProfileEntriesCompanion ToInsertEntry(const ProfileEntity& profile);
  // Never sets id, type, active or url.
  static ProfileEntriesCompanion ToUpdateEntry(const ProfileEntity& profile);
};

enum class ProfilesSort { kLastUpdate, kName };
enum class SortMode { kAscending, kDescending };

class ProfileDao : public core::logger::InfraLogger {
 public:
  // A decimal digit from 0 to 8, appended to a name that is taken already.
  using DigitSource = std::function<int()>;

  explicit ProfileDao(core::db::Db& db, DigitSource digits = nullptr);

  QCoro::Task<tarvex::Result<std::optional<ProfileEntry>>> getById(std::string id);
  QCoro::Task<tarvex::Result<std::optional<ProfileEntry>>> getByName(std::string name);
  // The first row whose URL holds `url` (ASCII letters in any case). The URL is bound as a
  // parameter with "%", "_" and the escape character escaped, so it never acts as a pattern.
  QCoro::Task<tarvex::Result<std::optional<ProfileEntry>>> getByUrl(std::string url);

  using RowsListener = core::db::Db::ProfilesListener;
  // Active first, then usable before used-up or expired (as of the moment the watch starts),
  // then by the sort key. The id ends the watch with `Unwatch`.
  QCoro::Task<int> watchAll(ProfilesSort sort, SortMode mode, RowsListener listener);
  // The first active row or none; a value equal to the previous one is not delivered again.
  QCoro::Task<int> watchActiveProfile(
      std::function<void(const tarvex::Result<std::optional<ProfileEntry>>&)> listener);
  // The number of rows, only on changes.
  QCoro::Task<int> watchProfilesCount(std::function<void(const tarvex::Result<int64_t>&)> listener);
  void Unwatch(int id) { db_.Unwatch(id); }

  // Clears the other rows' active flags when the entry is active and makes its name unique.
  QCoro::Task<tarvex::Status> insert(ProfileEntriesCompanion entry);
  // Of a missing row: an info line and no change.
  QCoro::Task<tarvex::Status> edit(std::string id, ProfileEntriesCompanion entry);
  // When the removed row was the active one, the first remaining row becomes active.
  QCoro::Task<tarvex::Status> deleteById(std::string id, bool was_active);

  // The bodies of the writes' transactions, issuing their statements through `tx`; a caller
  // that writes a row together with other work runs them inside its own transaction.
  QCoro::Task<tarvex::Status> InsertInTransaction(core::db::Db& tx, ProfileEntriesCompanion row);
  QCoro::Task<tarvex::Status> EditInTransaction(core::db::Db& tx, std::string id,
                                                ProfileEntriesCompanion entry);
  core::db::Db& db() { return db_; }

 private:
  QCoro::Task<tarvex::Status> DeleteInTransaction(core::db::Db& tx, std::string id,
                                                  bool was_active);

  core::db::Db& db_;
  DigitSource digits_;
};

// Follows the active profile from start-up on.
class ActiveProfile : public core::logger::InfraLogger {
 public:
  using Listener = std::function<void(const tarvex::Result<std::optional<ProfileEntity>>&)>;

  explicit ActiveProfile(ProfileDao& dao) : InfraLogger("ActiveProfile"), dao_(dao) {}
  ~ActiveProfile();
  QCoro::Task<void> Start();
  const tarvex::Result<std::optional<ProfileEntity>>& state() const { return state_; }
  void Listen(Listener listener) { listeners_.push_back(std::move(listener)); }

 private:
  ProfileDao& dao_;
  int watch_ = -1;
  tarvex::Result<std::optional<ProfileEntity>> state_ = std::optional<ProfileEntity>();
  std::vector<Listener> listeners_;
};

// True while at least one profile is stored; heard only on changes.
class HasAnyProfile {
 public:
  explicit HasAnyProfile(ProfileDao& dao) : dao_(dao) {}
  ~HasAnyProfile();
  QCoro::Task<void> Start(std::function<void(bool)> listener);

 private:
  ProfileDao& dao_;
  int watch_ = -1;
  std::optional<bool> last_;
};

}  // namespace app::features::profile::data

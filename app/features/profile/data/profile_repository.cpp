/*
 * Keeps each profile as a database row plus a config file named by the profile's id. New content
 * is held in a temporary file that the parser turns into a row, and validateConfig has the core
 * check it under the row's override before that row is written. Local and offline changes give the
 * core the final path as its target, while remote ones use a staging file that PublishRemote moves
 * into place inside a database transaction. Remote publishes run one at a time, each waiting for
 * the event that the one before left in publish_tail_. Call init first, since the directory for
 * these files is created there.
 */
#include "app/features/profile/data/profile_repository.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace app::features::profile::data {
namespace {

using core::http_client::CancelToken;
using core::logger::SensitiveLog;
using model::ProfileEntity;
using model::RemoteProfileEntity;
using model::UserOverride;

// Only the message text is carried over to the failure that callers see.
ProfileFailure Unexpected(const tarvex::Error& error) {
  return ProfileFailure::Unexpected(error.message());
}

std::string NewUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// An empty hook means no fault. Callers run the real step only when the hook returns ok, so a
// failing hook takes the place of that step.
tarvex::Status Fault(const std::function<tarvex::Status()>& hook) {
  return hook ? hook() : tarvex::Ok();
}

// Renames `from` onto `to`, replacing it.
tarvex::Status RenameOnto(const QString& from, const QString& to) {
  // std::rename is used because QFile::rename refuses a target that already exists, and publishing
  // has to replace the old config.
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
    return tarvex::Error::FromCode(
        std::error_code(errno, std::generic_category()),
        "cannot rename " + from.toStdString() + " to " + to.toStdString());
  }
  return tarvex::Ok();
}

// A short write is reported just like a failed open, so callers never go on with content known to
// be cut off.
tarvex::Status WriteText(const QString& path, const std::string& content) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(content.data(), static_cast<qint64>(content.size())) !=
          static_cast<qint64>(content.size())) {
    return tarvex::Error::New("cannot write " + path.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  return tarvex::Ok();
}

// The optional text of a row's column.
std::optional<std::string> OverrideOf(const core::db::ProfileEntriesCompanion& row) {
  // Two levels are folded into one here: a column absent from the row and a column present but
  // null both give nullopt.
  return row.profile_override.present() ? row.profile_override.value() : std::nullopt;
}

// Completes a publish's signal however its coroutine ends.
class CompleteOnExit {
 public:
  explicit CompleteOnExit(utils::AsyncEvent& event) : event_(event) {}
  // Runs on a normal return and on an exception alike. Without it one failed publish would leave
  // every later one waiting.
  ~CompleteOnExit() { event_.Set(); }
  CompleteOnExit(const CompleteOnExit&) = delete;
  CompleteOnExit& operator=(const CompleteOnExit&) = delete;

 private:
  // Only a reference is held, so the event must outlive this object. PublishRemote ensures that by
  // declaring the owning shared_ptr first.
  utils::AsyncEvent& event_;
};

}  // namespace

// Everything one publish needs. It is passed by value, so the coroutine keeps its own copy while
// it waits its turn.
struct ProfileRepositoryImpl::Publish {
  std::string id;
  core::db::ProfileEntriesCompanion row;
  // Chooses between editing the existing row and inserting a new one.
  bool is_update = false;
  QString profile_file;
  QString staging_file;
  // Holds a copy of the previous config while the transaction runs. It stays on disk only if
  // putting it back failed.
  QString backup_file;
};

ProfileRepositoryImpl::ProfileRepositoryImpl(ProfileDao& dao, model::ProfilePathResolver paths,
                                             ProfileCore& core,
                                             const settings::data::ConfigOptionRepository& options,
                                             ProfileParser& parser, PublishFaults faults)
    : InfraLogger("ProfileRepositoryImpl"),
      dao_(dao),
      paths_(std::move(paths)),
      core_(core),
      options_(options),
      parser_(parser),
      faults_(std::move(faults)),
      publish_tail_(std::make_shared<utils::AsyncEvent>()) {
  // The queue starts with a completed event, so the first publish has nothing to wait for.
  publish_tail_->Set();
}

ProfileRepositoryImpl::~ProfileRepositoryImpl() = default;

QCoro::Task<ProfileStatus> ProfileRepositoryImpl::init() {
  const QString directory = paths_.directory();
  // mkpath also succeeds when the directory is already there, so init can be called again.
  if (!QDir().mkpath(directory)) {
    co_return ProfileFailure::Unexpected("cannot create " + directory.toStdString());
  }
  // Access is limited to the owner. The execute bit has to stay, because a directory can't be
  // entered without it.
  if (!QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
    co_return ProfileFailure::Unexpected("cannot restrict " + directory.toStdString());
  }
  co_return std::nullopt;
}

QCoro::Task<ProfileResult<std::optional<ProfileEntity>>> ProfileRepositoryImpl::getById(
    std::string id) {
  auto row = co_await dao_.getById(std::move(id));
  if (!row.ok()) co_return Unexpected(row.error());
  // A missing row is not a failure: the result is an empty optional, which callers must tell apart
  // from ProfileFailure.
  if (!*row) co_return std::optional<ProfileEntity>();
  auto entity = ProfileEntryMapper::ToEntity(**row);
  if (!entity.ok()) co_return Unexpected(entity.error());
  co_return std::optional<ProfileEntity>(std::move(*entity));
}

QCoro::Task<int> ProfileRepositoryImpl::watchAll(ProfilesSort sort, SortMode mode,
                                                 ListListener listener) {
  // The listener is moved into the callback, so it lives as long as the callback does. Each update
  // reaches it as one complete list or one failure; a single row that can't be converted fails the
  // whole update, so no shortened list is passed on.
  auto convert = [listener = std::move(listener)](
                     const tarvex::Result<std::vector<core::db::ProfileEntry>>& rows) {
    if (!rows.ok()) {
      listener(Unexpected(rows.error()));
      return;
    }
    std::vector<ProfileEntity> entities;
    entities.reserve(rows->size());
    for (const auto& row : *rows) {
      auto entity = ProfileEntryMapper::ToEntity(row);
      if (!entity.ok()) {
        listener(Unexpected(entity.error()));
        return;
      }
      entities.push_back(std::move(*entity));
    }
    listener(std::move(entities));
  };
  co_return co_await dao_.watchAll(sort, mode, std::move(convert));
}

QCoro::Task<ProfileStatus> ProfileRepositoryImpl::upsertRemote(
    std::string url, std::optional<UserOverride> user_override,
    std::shared_ptr<CancelToken> cancel) {
  // The URL decides whether this is an update or an addition. Asking for a stored URL again
  // updates that profile instead of adding a second one.
  auto stored = co_await dao_.getByUrl(url);
  if (!stored.ok()) co_return Unexpected(stored.error());
  std::optional<RemoteProfileEntity> found;
  if (*stored) {
    auto entity = ProfileEntryMapper::ToEntity(**stored);
    if (!entity.ok()) co_return Unexpected(entity.error());
    // A row that maps to another kind of profile is treated as not found, so a new remote profile
    // is added beside it.
    if (auto* remote = std::get_if<RemoteProfileEntity>(&*entity)) found = std::move(*remote);
  }
  const std::string id = found ? found->id : NewUuid();
  // The extra UUID gives each call its own files, so two overlapping updates of the same profile
  // don't write over each other's work.
  const QString stem = QString::fromStdString(id + "." + NewUuid());
  const QString temp = paths_.tempFile(stem);
  const QString staging = paths_.file(stem + ".staging");
  const QString backup = paths_.file(stem + ".backup");
  ProfileStatus status =
      co_await UpsertSteps(std::move(url), std::move(user_override), std::move(cancel), temp,
                           staging, backup, std::move(found), id);
  // Both files are cleared on success and on failure. After a successful publish the staging file
  // has already been renamed away, which DeleteRemoteArtifact accepts. The backup is left out on
  // purpose, because PublishRemote may have kept it for recovery.
  DeleteRemoteArtifact(temp);
  DeleteRemoteArtifact(staging);
  co_return status;
}

QCoro::Task<ProfileStatus> ProfileRepositoryImpl::UpsertSteps(
    std::string url, std::optional<UserOverride> user_override, std::shared_ptr<CancelToken> cancel,
    QString temp, QString staging, QString backup, std::optional<RemoteProfileEntity> found,
    std::string id) {
  const bool is_update = found.has_value();
  ProfileResult<core::db::ProfileEntriesCompanion> parsed;
  if (found) {
    // A passed override replaces the stored one; passing none keeps what is stored.
    if (user_override) found->user_override = std::move(user_override);
    parsed = co_await parser_.updateRemote(std::move(cancel), std::move(*found), temp);
  } else {
    parsed = co_await parser_.addRemote(std::move(cancel), id, temp, std::move(url),
                                        std::move(user_override));
  }
  if (auto* failure = std::get_if<ProfileFailure>(&parsed)) co_return *failure;
  auto row = std::get<core::db::ProfileEntriesCompanion>(std::move(parsed));
  // The staging path is the target here, so a rejected config leaves the current profile file
  // alone. The rename in WriteAndMove later needs that staging file, and this call is the only
  // earlier step that is given its path.
  ProfileStatus valid = co_await validateConfig(staging, temp, OverrideOf(row));
  // ProfileStatus reads the other way round from a bool: a value is a failure, and empty means
  // success.
  if (valid) co_return valid;
  Publish publish;
  publish.id = id;
  publish.row = std::move(row);
  publish.is_update = is_update;
  publish.profile_file = paths_.file(QString::fromStdString(id));
  publish.staging_file = staging;
  publish.backup_file = backup;
  auto published = co_await PublishRemote(std::move(publish));
  if (!published.ok()) co_return Unexpected(published.error());
  co_return std::nullopt;
}

// Backs up the current file, then writes the row and moves the staging file within one
// transaction. If that fails after the row was written, the old file is put back, so that file and
// database agree again. The error returned is the one that stopped the publish, not one from the
// restore.
QCoro::Task<tarvex::Status> ProfileRepositoryImpl::PublishRemote(Publish publish) {
  // The swap happens before any wait, so publishes run in the order they got here.
  std::shared_ptr<utils::AsyncEvent> previous = publish_tail_;
  auto done = std::make_shared<utils::AsyncEvent>();
  publish_tail_ = done;
  CompleteOnExit complete(*done);
  // The previous publish may have failed; its event is set either way, so this wait is about order
  // and not about success.
  co_await previous->Wait();

  bool row_written = false;
  bool have_backup = false;
  // Stays empty while nothing has gone wrong. Success returns early from inside the transaction
  // branch, so an error has been stored by the time the last return is reached.
  tarvex::Error primary;
  std::error_code code;
  const std::filesystem::path profile_path = QFile::encodeName(publish.profile_file).toStdString();
  const bool exists = std::filesystem::exists(profile_path, code);
  // If the file's existence can't be determined, the transaction is skipped, since there would be
  // no way to tell what to restore.
  if (code) {
    primary = tarvex::Error::FromCode(code, "cannot check " + profile_path.string());
  } else if (exists) {
    // Means that a backup file must not be deleted at the end. A failed copy resets it, so that a
    // partly written backup is cleaned up.
    have_backup = true;
    tarvex::Status copied = Fault(faults_.copy);
    if (copied.ok()) {
      std::filesystem::copy_file(profile_path, QFile::encodeName(publish.backup_file).toStdString(),
                                 std::filesystem::copy_options::overwrite_existing, code);
      if (code) copied = tarvex::Error::FromCode(code, "cannot back up " + profile_path.string());
    }
    if (!copied.ok()) {
      have_backup = false;
      primary = copied.error();
    }
  }

  if (!primary) {
    const Publish& p = publish;
    bool* written = &row_written;
    // The body refers to locals of this coroutine. That holds only because the transaction is
    // awaited before they go out of scope.
    std::function<QCoro::Task<tarvex::Status>(core::db::Db&)> body =
        [this, &p, written](core::db::Db& tx) { return WriteAndMove(tx, p, *written); };
    tarvex::Status committed = co_await dao_.db().Transaction(std::move(body));
    if (committed.ok()) {
      DeleteRemoteArtifact(publish.backup_file);
      co_return tarvex::Ok();
    }
    primary = committed.error();
    // Without a written row the move was never attempted, so the profile file is unchanged and the
    // backup can go. The flag is set before the move, so the restore also runs when the move
    // itself failed; the backup then just replaces identical content.
    if (row_written) {
      tarvex::Status restored = Fault(faults_.restore);
      if (restored.ok()) {
        // Having no backup at this point means there was no file before this publish, so undoing
        // it means removing the new file. If the move never took place there is nothing to remove,
        // and that counts as restored.
        if (have_backup) {
          restored = RenameOnto(publish.backup_file, publish.profile_file);
        } else if (QFile::exists(publish.profile_file) && !QFile::remove(publish.profile_file)) {
          restored = tarvex::Error::New("cannot remove " + publish.profile_file.toStdString());
        }
      }
      if (restored.ok()) {
        have_backup = false;
      } else {
        // Both errors are logged because only the first is returned. have_backup stays true if a
        // backup exists, so the file is kept, and its path in the log tells where the old config
        // can be found.
        logger().Error(
            "subscription config compensation failed: primary=" + SensitiveLog::Text(primary) +
            "; restore=" + SensitiveLog::Text(restored.error()) + "; retainedBackup=" +
            (have_backup ? publish.backup_file.toStdString() : std::string("none")));
      }
    } else {
      have_backup = false;
    }
  }
  if (!have_backup) DeleteRemoteArtifact(publish.backup_file);
  co_return primary;
}

// Writes the row before touching the file, so a failed write leaves the old config in place. The
// progress goes back to PublishRemote through row_written, which the returned status alone could
// not convey.
QCoro::Task<tarvex::Status> ProfileRepositoryImpl::WriteAndMove(core::db::Db& tx,
                                                                const Publish& publish,
                                                                bool& row_written) {
  tarvex::Status written;
  if (publish.is_update) {
    written = co_await dao_.EditInTransaction(tx, publish.id, publish.row);
  } else {
    written = co_await dao_.InsertInTransaction(tx, publish.row);
  }
  if (!written.ok()) co_return written;
  // Has to come before the rename: from here on PublishRemote must assume that the file may have
  // changed.
  row_written = true;
  tarvex::Status moved = Fault(faults_.rename);
  if (moved.ok()) moved = RenameOnto(publish.staging_file, publish.profile_file);
  if (!moved.ok()) co_return moved;
  // A fault at this point fails the transaction body after both the row and the file have changed,
  // which is the case where the restore has real work to do.
  co_return Fault(faults_.commit);
}

// Cleanup is best effort: a missing file is fine, and a failed removal is logged but does not
// change the result of the operation.
void ProfileRepositoryImpl::DeleteRemoteArtifact(const QString& path) const {
  QFile file(path);
  if (file.exists() && !file.remove()) {
    logger().Warning("failed to remove subscription artifact: " +
                     SensitiveLog::Text(file.errorString().toStdString()));
  }
}

// Takes the target before the source, both as plain paths, so swapped arguments would still
// compile. The options with the profile's override go to the core before the config is validated,
// and a failure there ends the check early.
QCoro::Task<ProfileStatus> ProfileRepositoryImpl::validateConfig(
    QString target, QString source, std::optional<std::string> profile_override) {
  auto options = options_.FullOptionsOverrided(profile_override);
  if (auto* failure = std::get_if<settings::data::ConfigOptionFailure>(&options)) {
    co_return ProfileFailure::InvalidConfig(std::nullopt, *failure);
  }
  auto changed = co_await core_.ChangeOptions(
      std::get<settings::model::TarvexConfigOption>(std::move(options)));
  if (!changed.ok()) co_return Unexpected(changed.error());
  // Two layers of failure are kept apart, here and after validation. An error in the result means
  // the call itself failed and becomes Unexpected; a message inside a good result means the core
  // rejected the input and becomes InvalidConfig.
  if (*changed) co_return ProfileFailure::InvalidConfig(**changed);
  auto validated = co_await core_.ValidateConfigByPath(target.toStdString(), source.toStdString());
  if (!validated.ok()) co_return Unexpected(validated.error());
  if (*validated) co_return ProfileFailure::InvalidConfig(**validated);
  co_return std::nullopt;
}

// Runs the steps only if the content was written in full. The steps object is a parameter of this
// coroutine, so whatever it captured stays alive until the steps have finished.
QCoro::Task<ProfileStatus> ProfileRepositoryImpl::InWorkFile(QString temp, std::string content,
                                                             WorkFileSteps steps) {
  ProfileStatus status;
  auto written = WriteText(temp, content);
  if (written.ok()) {
    status = co_await steps();
  } else {
    status = Unexpected(written.error());
  }
  // Also reached after a failed write, which may have left part of a file behind.
  if (QFile::exists(temp)) QFile::remove(temp);
  co_return status;
}

// Each call makes a new id, and nothing here looks for equal content, so adding the same text
// twice gives two separate profiles.
QCoro::Task<ProfileStatus> ProfileRepositoryImpl::addLocal(std::string content) {
  const std::string id = NewUuid();
  const QString temp = paths_.tempFile(QString::fromStdString(id));
  // The lambda captures copies, and AddLocalSteps takes its arguments by value, so the coroutine
  // doesn't depend on this frame's variables.
  WorkFileSteps steps = [this, content, id, temp] { return AddLocalSteps(content, id, temp); };
  co_return co_await InWorkFile(temp, content, std::move(steps));
}

QCoro::Task<ProfileStatus> ProfileRepositoryImpl::AddLocalSteps(std::string content, std::string id,
                                                                QString temp) {
  auto parsed = co_await parser_.addLocal(std::move(content), id, temp);
  if (auto* failure = std::get_if<ProfileFailure>(&parsed)) {
    // A failure of whatever kind is turned into Unexpected with its text, here and after
    // validation. Callers of addLocal therefore can't tell an invalid config by its kind, unlike
    // callers of offlineUpdate.
    co_return ProfileFailure::Unexpected(failure->ToString());
  }
  auto row = std::get<core::db::ProfileEntriesCompanion>(std::move(parsed));
  const QString profile_file = paths_.file(QString::fromStdString(id));
  ProfileStatus valid = co_await validateConfig(profile_file, temp, OverrideOf(row));
  if (valid) co_return ProfileFailure::Unexpected(valid->ToString());
  // The insert comes last, so content that was rejected leaves no row behind.
  auto inserted = co_await dao_.insert(std::move(row));
  if (!inserted.ok()) co_return Unexpected(inserted.error());
  co_return std::nullopt;
}

// The stored profile is the base for the update. From the passed one only the id, the kind and the
// user override are used, so other edits made to it have no effect.
QCoro::Task<ProfileStatus> ProfileRepositoryImpl::offlineUpdate(ProfileEntity profile,
                                                                std::string content) {
  auto stored = co_await getById(model::IdOf(profile));
  if (auto* failure = std::get_if<ProfileFailure>(&stored)) co_return *failure;
  auto& entity = std::get<std::optional<ProfileEntity>>(stored);
  // index() tells which alternative the variant holds, so an id stored as remote but passed as
  // local, or the reverse, is reported as not found.
  if (!entity || entity->index() != profile.index()) co_return ProfileFailure::NotFound();
  const auto user_override = std::visit([](const auto& p) { return p.user_override; }, profile);
  // This only warns. The empty override is still copied over the stored one, which clears it.
  if (!user_override) {
    logger().Warning("Updaing profile content with \"userOverride\" == null");
  }
  std::visit([&user_override](auto& p) { p.user_override = user_override; }, *entity);
  const QString temp = paths_.tempFile(QString::fromStdString(model::IdOf(*entity)));
  ProfileEntity updated = std::move(*entity);
  // The profile is captured by value, because the steps run as a separate coroutine with its own
  // copy.
  WorkFileSteps steps = [this, updated, temp] { return OfflineSteps(updated, temp); };
  co_return co_await InWorkFile(temp, std::move(content), std::move(steps));
}

QCoro::Task<ProfileStatus> ProfileRepositoryImpl::OfflineSteps(ProfileEntity profile,
                                                               QString temp) {
  auto parsed = parser_.offlineUpdate(profile, temp);
  // Failures keep their kind here, so the caller can tell an invalid config from other errors.
  if (auto* failure = std::get_if<ProfileFailure>(&parsed)) co_return *failure;
  auto row = std::get<core::db::ProfileEntriesCompanion>(std::move(parsed));
  const std::string id = model::IdOf(profile);
  const QString profile_file = paths_.file(QString::fromStdString(id));
  // There is no staging file or backup on this path: the core gets the live profile file as its
  // target, and the row is edited only after it has accepted the content.
  ProfileStatus valid = co_await validateConfig(profile_file, temp, OverrideOf(row));
  if (valid) co_return valid;
  auto edited = co_await dao_.edit(id, std::move(row));
  if (!edited.ok()) co_return Unexpected(edited.error());
  co_return std::nullopt;
}

QCoro::Task<ProfileResult<std::string>> ProfileRepositoryImpl::generateConfig(std::string id) {
  const QString path = paths_.file(QString::fromStdString(id));
  auto generated = co_await core_.GenerateFullConfigByPath(path.toStdString());
  if (!generated.ok()) co_return Unexpected(generated.error());
  // The call can succeed and still carry a failure text from the core. Both cases end as
  // Unexpected, and content is used only when neither applies.
  if (generated->failure) co_return ProfileFailure::Unexpected(*generated->failure);
  co_return std::move(generated->content);
}

// Returns the stored bytes as they are, without asking the core. A file that can't be opened,
// including a missing one, is an Unexpected failure.
QCoro::Task<ProfileResult<std::string>> ProfileRepositoryImpl::getRawConfig(std::string id) {
  QFile file(paths_.file(QString::fromStdString(id)));
  if (!file.open(QIODevice::ReadOnly)) {
    co_return ProfileFailure::Unexpected("cannot read " + file.fileName().toStdString() + ": " +
                                         file.errorString().toStdString());
  }
  co_return file.readAll().toStdString();
}

QCoro::Task<ProfileStatus> ProfileRepositoryImpl::setAsActive(std::string id) {
  // Only the active column is set. The others stay absent from the companion, which is different
  // from setting them to null.
  core::db::ProfileEntriesCompanion row;
  row.active = true;
  auto edited = co_await dao_.edit(std::move(id), std::move(row));
  if (!edited.ok()) co_return Unexpected(edited.error());
  co_return std::nullopt;
}

QCoro::Task<ProfileStatus> ProfileRepositoryImpl::deleteById(std::string id, bool was_active) {
  // The row goes first, so a database error leaves the config file untouched. A failure reported
  // after this point concerns only the file, a missing one included; by then the row has already
  // been deleted.
  auto deleted = co_await dao_.deleteById(id, was_active);
  if (!deleted.ok()) co_return Unexpected(deleted.error());
  QFile file(paths_.file(QString::fromStdString(id)));
  if (!file.remove()) {
    co_return ProfileFailure::Unexpected("cannot delete " + file.fileName().toStdString() + ": " +
                                         file.errorString().toStdString());
  }
  co_return std::nullopt;
}

}  // namespace app::features::profile::data

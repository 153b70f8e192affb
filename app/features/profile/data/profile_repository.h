#pragma once

// `ProfileRepositoryImpl`: the one place where profiles are created, refreshed, activated and
// deleted. It keeps each profile's row and its engine configuration `configs/<id>.json`
// consistent: a remote profile's new text is downloaded and parsed, converted by the core into a
// staging file and then published together with its row (the old file backed up, the row written
// and the staging file renamed onto the profile file in one transaction, the backup put back when
// the rename or the commit fails). Remote publishes run strictly one at a time, in the order they
// reach the publish step; downloads, parsing and validation of several adds and updates overlap.
//
// The "configs" folder is made with mode 0700: the profile files hold server credentials.
// UI thread only.

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/http_client/http_client.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/data/profile_dao.h"
#include "app/features/profile/data/profile_parser.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/model/tarvex_config_option.h"
#include "app/utils/async_event.h"
#include "tarvex/common/error.h"

namespace app::features::profile::data {

// What the repository asks of the core: the option set, and the conversion of profile texts.
// A failure text (none on success) is the core's refusal; an error is the bridge's.
class ProfileCore {
 public:
  using FailureText = std::optional<std::string>;
  struct Generated {
    FailureText failure;
    std::string content;
  };

  virtual ~ProfileCore() = default;
  virtual QCoro::Task<tarvex::Result<FailureText>> ChangeOptions(
      settings::model::TarvexConfigOption options) = 0;
  // The core converts the text at `temp_path` and writes the engine JSON to `config_path`.
  virtual QCoro::Task<tarvex::Result<FailureText>> ValidateConfigByPath(std::string config_path,
                                                                        std::string temp_path) = 0;
  // The core converts the file in place and returns the result.
  virtual QCoro::Task<tarvex::Result<Generated>> GenerateFullConfigByPath(
      std::string config_path) = 0;
};

// `ProfileCore` over the application's core facade (`QuarnVPNCoreService`), whose package this
// one does not depend on: the shell instantiates it with the facade it holds.
template <class CoreService>
class CoreServiceCalls : public ProfileCore {
 public:
  explicit CoreServiceCalls(CoreService& service) : service_(service) {}
  QCoro::Task<tarvex::Result<FailureText>> ChangeOptions(
      settings::model::TarvexConfigOption options) override {
    co_return co_await service_.ChangeOptions(std::move(options));
  }
  QCoro::Task<tarvex::Result<FailureText>> ValidateConfigByPath(std::string config_path,
                                                                std::string temp_path) override {
    co_return co_await service_.ValidateConfigByPath(std::move(config_path), std::move(temp_path));
  }
  QCoro::Task<tarvex::Result<Generated>> GenerateFullConfigByPath(
      std::string config_path) override {
    auto text = co_await service_.GenerateFullConfigByPath(std::move(config_path));
    if (!text.ok()) co_return text.error();
    Generated generated;
    generated.failure = std::move(text->failure);
    generated.content = std::move(text->content);
    co_return generated;
  }

 private:
  CoreService& service_;
};

// Faults injected into a publish, for tests: each step fails with the hook's error when it
// returns one.
struct PublishFaults {
  std::function<tarvex::Status()> copy;
  std::function<tarvex::Status()> rename;
  std::function<tarvex::Status()> commit;
  std::function<tarvex::Status()> restore;
};

class ProfileRepositoryImpl : public core::logger::InfraLogger {
 public:
  using ListListener = std::function<void(const ProfileResult<std::vector<model::ProfileEntity>>&)>;

  ProfileRepositoryImpl(ProfileDao& dao, model::ProfilePathResolver paths, ProfileCore& core,
                        const settings::data::ConfigOptionRepository& options,
                        ProfileParser& parser, PublishFaults faults = {});
  ~ProfileRepositoryImpl();

  // Makes the "configs" folder (0700) with any missing parents.
  QCoro::Task<ProfileStatus> init();
  QCoro::Task<ProfileResult<std::optional<model::ProfileEntity>>> getById(std::string id);
  // The live list; the id ends it with `Unwatch`.
  QCoro::Task<int> watchAll(ProfilesSort sort, SortMode mode, ListListener listener);
  void Unwatch(int id) { dao_.Unwatch(id); }
  QCoro::Task<ProfileStatus> addLocal(std::string content);
  // Adds a remote profile for the URL, or refreshes the stored one whose URL contains it.
  QCoro::Task<ProfileStatus> upsertRemote(
      std::string url, std::optional<model::UserOverride> user_override = std::nullopt,
      std::shared_ptr<core::http_client::CancelToken> cancel = nullptr);
  QCoro::Task<ProfileStatus> offlineUpdate(model::ProfileEntity profile, std::string content);
  QCoro::Task<ProfileStatus> validateConfig(QString target, QString source,
                                            std::optional<std::string> profile_override);
  QCoro::Task<ProfileResult<std::string>> generateConfig(std::string id);
  QCoro::Task<ProfileResult<std::string>> getRawConfig(std::string id);
  QCoro::Task<ProfileStatus> setAsActive(std::string id);
  QCoro::Task<ProfileStatus> deleteById(std::string id, bool was_active);

 private:
  struct Publish;
  QCoro::Task<ProfileStatus> UpsertSteps(std::string url,
                                         std::optional<model::UserOverride> user_override,
                                         std::shared_ptr<core::http_client::CancelToken> cancel,
                                         QString temp, QString staging, QString backup,
                                         std::optional<model::RemoteProfileEntity> found,
                                         std::string id);
  using WorkFileSteps = std::function<QCoro::Task<ProfileStatus>()>;
  // Writes `content` to `temp`, runs `steps`, and removes `temp` whatever their outcome.
  QCoro::Task<ProfileStatus> InWorkFile(QString temp, std::string content, WorkFileSteps steps);
  QCoro::Task<ProfileStatus> AddLocalSteps(std::string content, std::string id, QString temp);
  QCoro::Task<ProfileStatus> OfflineSteps(model::ProfileEntity profile, QString temp);
  QCoro::Task<tarvex::Status> PublishRemote(Publish publish);
  QCoro::Task<tarvex::Status> WriteAndMove(core::db::Db& tx, const Publish& publish,
                                           bool& row_written);
  // Deletes the file when it exists; an error is only logged.
  void DeleteRemoteArtifact(const QString& path) const;

  ProfileDao& dao_;
  model::ProfilePathResolver paths_;
  ProfileCore& core_;
  const settings::data::ConfigOptionRepository& options_;
  ProfileParser& parser_;
  PublishFaults faults_;
  // The completion of the most recently started publish; complete at first.
  std::shared_ptr<utils::AsyncEvent> publish_tail_;
};

}  // namespace app::features::profile::data

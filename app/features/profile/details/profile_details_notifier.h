#pragma once

// The details page's state of one profile (`ProfileDetailsNotifier`): it loads the profile and
// the editable view of its configuration, holds the user's edits and stores them on Save
// without downloading anything. One per page; every opening of the page loads afresh.
// UI thread only.

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/error_presenter.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::profile::details {

// What the page asks of the profile repository.
class ProfileDetailsSource {
 public:
  virtual ~ProfileDetailsSource() = default;
  virtual QCoro::Task<data::ProfileResult<std::optional<model::ProfileEntity>>> getById(
      std::string id) = 0;
  virtual QCoro::Task<data::ProfileResult<std::string>> generateConfig(std::string id) = 0;
  virtual QCoro::Task<data::ProfileResult<std::string>> getRawConfig(std::string id) = 0;
  virtual QCoro::Task<data::ProfileStatus> offlineUpdate(model::ProfileEntity profile,
                                                         std::string content) = 0;
};

// The same calls on the application's repository.
class RepositoryDetailsSource : public ProfileDetailsSource {
 public:
  explicit RepositoryDetailsSource(data::ProfileRepositoryImpl& repository)
      : repository_(repository) {}
  QCoro::Task<data::ProfileResult<std::optional<model::ProfileEntity>>> getById(
      std::string id) override;
  QCoro::Task<data::ProfileResult<std::string>> generateConfig(std::string id) override;
  QCoro::Task<data::ProfileResult<std::string>> getRawConfig(std::string id) override;
  QCoro::Task<data::ProfileStatus> offlineUpdate(model::ProfileEntity profile,
                                                 std::string content) override;

 private:
  data::ProfileRepositoryImpl& repository_;
};

struct ProfileDetailsState {
  bool saving = false;  // a save runs
  model::ProfileEntity profile;
  std::string config_content;
  bool is_details_changed = false;
  friend bool operator==(const ProfileDetailsState&, const ProfileDetailsState&) = default;
};

struct ProfileDetailsDependencies {
  ProfileDetailsSource* profiles = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  std::function<void(const QString&)> show_success_toast;
  std::function<QCoro::Task<void>(core::notification::ErrorPair)> show_alert;
};

class ProfileDetailsNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  // "loading", "failed" or "loaded".
  Q_PROPERTY(QString status READ status NOTIFY stateChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
  Q_PROPERTY(bool remote READ remote NOTIFY stateChanged)
  Q_PROPERTY(QString name READ name NOTIFY stateChanged)
  Q_PROPERTY(QString url READ url NOTIFY stateChanged)
  Q_PROPERTY(bool autoUpdateDisabled READ autoUpdateDisabled NOTIFY stateChanged)
  Q_PROPERTY(int sliderHours READ sliderHours NOTIFY stateChanged)
  Q_PROPERTY(int intervalHours READ intervalHours NOTIFY stateChanged)
  Q_PROPERTY(QString intervalText READ intervalText NOTIFY stateChanged)
  Q_PROPERTY(QString lastUpdate READ lastUpdate NOTIFY stateChanged)
  Q_PROPERTY(bool hasUsage READ hasUsage NOTIFY stateChanged)
  // Upload, download and total; the expiry date.
  Q_PROPERTY(QStringList usage READ usage NOTIFY stateChanged)
  Q_PROPERTY(QString content READ content NOTIFY stateChanged)
  Q_PROPERTY(bool contentIsJson READ contentIsJson NOTIFY stateChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)

 public:
  struct Loading {};
  using State = std::variant<Loading, model::ProfileFailure, ProfileDetailsState>;
  using Operation = std::function<QCoro::Task<bool>()>;

  ProfileDetailsNotifier(std::string id, ProfileDetailsDependencies dependencies,
                         QObject* parent = nullptr);
  ~ProfileDetailsNotifier() override { *alive_ = false; }

  const std::string& id() const { return id_; }
  const State& state() const { return state_; }
  const ProfileDetailsState* loaded() const { return std::get_if<ProfileDetailsState>(&state_); }
  // The override being edited: the profile's, or the default one when it has none.
  model::UserOverride userOverride() const;

  QString status() const;
  QString errorText() const;
  bool remote() const;
  QString name() const;
  QString url() const;
  bool autoUpdateDisabled() const { return userOverride().is_auto_update_disable; }
  // The override's interval, else the profile's own in whole hours, else 0.
  int sliderHours() const;
  int intervalHours() const;
  QString intervalText() const;
  QString lastUpdate() const;
  bool hasUsage() const;
  QStringList usage() const;
  QString content() const;
  bool contentIsJson() const;
  bool canSave() const;

  // The page's edits.
  Q_INVOKABLE void setName(const QString& name);
  Q_INVOKABLE void setAutoUpdateDisabled(bool disabled);
  Q_INVOKABLE void setIntervalHours(int hours);
  Q_INVOKABLE void setContent(const QString& text) { SetContent(text.toStdString()); }
  // The editor's document, stored indented by two blanks (as it came when it cannot be read).
  Q_INVOKABLE void setEditedJson(const QString& json);
  // Starts a save; `saved` tells its outcome.
  Q_INVOKABLE void save();

  // Loads the profile and its configuration view; the failure becomes the state.
  QCoro::Task<void> Load();
  // Edits; ignored until loaded.
  void SetContent(std::string content);
  void SetUserOverride(model::UserOverride user_override);
  // Stores the profile and content as they are now; true only when stored. False at once when
  // not loaded or while a save runs.
  QCoro::Task<bool> Save();
  // Runs the operation with the state marked as saving; nothing when not loaded.
  QCoro::Task<std::optional<bool>> DoAsync(Operation operation);

 signals:
  void stateChanged();
  void saved(bool stored);

 private:
  QCoro::Task<std::string> LoadContent();
  void SetLoaded(ProfileDetailsState state);

  std::string id_;
  ProfileDetailsDependencies deps_;
  State state_ = Loading{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::profile::details

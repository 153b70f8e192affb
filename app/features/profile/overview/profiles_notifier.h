#pragma once

// The profiles screen's state: `ProfilesSortNotifier` (the list order, in memory only) and
// `ProfilesNotifier` (the sorted live list and the actions on one profile: make it active,
// delete it, copy its full configuration). UI thread only.

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::profile::overview {

// What the list and its actions ask of the profile repository.
class ProfilesSource {
 public:
  using List = data::ProfileResult<std::vector<model::ProfileEntity>>;
  using ListListener = std::function<void(const List&)>;
  virtual ~ProfilesSource() = default;
  virtual QCoro::Task<int> watchAll(data::ProfilesSort sort, data::SortMode mode,
                                    ListListener listener) = 0;
  virtual void Unwatch(int id) = 0;
  virtual QCoro::Task<data::ProfileStatus> setAsActive(std::string id) = 0;
  virtual QCoro::Task<data::ProfileStatus> deleteById(std::string id, bool was_active) = 0;
  virtual QCoro::Task<data::ProfileResult<std::string>> generateConfig(std::string id) = 0;
};

// The same calls on the application's repository.
class RepositorySource : public ProfilesSource {
 public:
  explicit RepositorySource(data::ProfileRepositoryImpl& repository) : repository_(repository) {}
  QCoro::Task<int> watchAll(data::ProfilesSort sort, data::SortMode mode,
                            ListListener listener) override;
  void Unwatch(int id) override { repository_.Unwatch(id); }
  QCoro::Task<data::ProfileStatus> setAsActive(std::string id) override;
  QCoro::Task<data::ProfileStatus> deleteById(std::string id, bool was_active) override;
  QCoro::Task<data::ProfileResult<std::string>> generateConfig(std::string id) override;

 private:
  data::ProfileRepositoryImpl& repository_;
};

// The list order: "Recently updated", newest first, until changed; never stored.
class ProfilesSortNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int by READ byIndex NOTIFY changed)
  Q_PROPERTY(bool descending READ descending NOTIFY changed)

 public:
  explicit ProfilesSortNotifier(QObject* parent = nullptr) : QObject(parent) {}

  data::ProfilesSort by() const { return by_; }
  data::SortMode mode() const { return mode_; }
  int byIndex() const { return static_cast<int>(by_); }
  bool descending() const { return mode_ == data::SortMode::kDescending; }

  // Sets the key and keeps the mode.
  void ChangeSort(data::ProfilesSort by);
  // Keeps the key and flips the mode.
  void ToggleMode();
  Q_INVOKABLE void changeSort(int by) { ChangeSort(static_cast<data::ProfilesSort>(by)); }
  Q_INVOKABLE void toggleMode() { ToggleMode(); }

 signals:
  void changed();

 private:
  data::ProfilesSort by_ = data::ProfilesSort::kLastUpdate;
  data::SortMode mode_ = data::SortMode::kDescending;
};

// The label of a key: "Recently updated" or "Alphabetically".
QString Present(data::ProfilesSort by, const core::localization::Translations& t);

struct ProfilesDependencies {
  ProfilesSource* profiles = nullptr;
  // Ends the connection when it is connected or connecting (the connection notifier's abort).
  std::function<QCoro::Task<void>()> abort_connection;
  std::function<void(const QString&)> set_clipboard;
  std::function<void(const QString&)> show_success_toast;
  std::function<void()> haptic;  // a light tap; null: none
  std::shared_ptr<const core::localization::Translations> translations;
  // The dialog service's confirmation (true: OK) and QR code dialog.
  std::function<QCoro::Task<bool>(QString title, QString message)> confirm;
  std::function<QCoro::Task<void>(QString data, QString caption)> show_qr;
  // Starts the update of the remote profile unless one runs; whether one runs now.
  std::function<void(const model::RemoteProfileEntity&)> update_profile;
  std::function<bool(const std::string& id)> updating;
};

// The sorted live list; made when a screen first shows the list and dropped when none does,
// which also drops its sort state.
class ProfilesNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(bool loading READ loading NOTIFY listChanged)
  // The failure's short text while the list is in error, else "".
  Q_PROPERTY(QString errorText READ errorText NOTIFY listChanged)
  // One map per profile, in list order: id, name, active, remote, url, hasUsage, ratio,
  // trafficText, trafficLabel, remainingText, remainingError.
  Q_PROPERTY(QVariantList profiles READ profiles NOTIFY listChanged)
  Q_PROPERTY(ProfilesSortNotifier* sortState READ sortState CONSTANT)
  // The ids of the listed profiles whose update runs now.
  Q_PROPERTY(QStringList updatingIds READ updatingIds NOTIFY updatingChanged)

 public:
  struct Loading {};
  using State = std::variant<Loading, std::vector<model::ProfileEntity>, model::ProfileFailure>;

  explicit ProfilesNotifier(ProfilesDependencies dependencies, QObject* parent = nullptr);
  ~ProfilesNotifier() override;

  ProfilesSortNotifier& sort() { return sort_; }
  ProfilesSortNotifier* sortState() { return &sort_; }
  QString errorText() const;
  QVariantList profiles() const;

  // The screens' calls by profile id. A failed selection tells `selectFailed` its short text.
  Q_INVOKABLE void select(const QString& id);
  Q_INVOKABLE void remove(const QString& id);
  Q_INVOKABLE void exportConfig(const QString& id);
  // The subscription's share link with the name as fragment; "" for a local profile or a URL
  // that does not parse.
  Q_INVOKABLE QString shareLink(const QString& id) const;
  // The actions menu's items. A share link that cannot be built does nothing.
  Q_INVOKABLE void copyShareLink(const QString& id);
  Q_INVOKABLE void showShareQr(const QString& id);
  // Asks first; only OK deletes.
  Q_INVOKABLE void confirmDelete(const QString& id);
  // Ignored for a local profile and while the profile's update runs.
  Q_INVOKABLE void update(const QString& id);
  Q_INVOKABLE bool isUpdating(const QString& id) const;
  QStringList updatingIds() const;
  // Tells the screens that an update started or ended (the update states call it).
  void NotifyUpdatingChanged() { emit updatingChanged(); }
  const State& state() const { return state_; }
  bool loading() const { return std::holds_alternative<Loading>(state_); }

  // Makes the profile active; the failure goes back to the caller.
  QCoro::Task<data::ProfileStatus> SelectActiveProfile(std::string id);
  // Deletes the profile, ending the connection first when it is the active one.
  QCoro::Task<data::ProfileStatus> DeleteProfile(model::ProfileEntity profile);
  // Copies the profile's full generated configuration.
  QCoro::Task<data::ProfileStatus> ExportConfigToClipboard(model::ProfileEntity profile);

 signals:
  // A new list state; `empty` when it carries an empty list.
  void listChanged(bool empty);
  void selectFailed(const QString& text);
  void updatingChanged();

 private:
  // Ends the current watch and watches the list in the current order.
  QCoro::Task<void> Subscribe();
  void Unsubscribe();
  const model::ProfileEntity* Find(const QString& id) const;

  ProfilesDependencies deps_;
  ProfilesSortNotifier sort_;
  State state_ = Loading{};
  std::optional<int> watch_;
  int generation_ = 0;  // the subscription whose lists are taken
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::profile::overview

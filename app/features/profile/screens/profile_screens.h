#pragma once

// The profile screens as the application runs them: `ProfileScreens` binds the profiles list
// and the details page to the profile repository, the update states and the shell's dialogs,
// toasts and clipboard, and registers the pages "ProfilesPage" and "ProfileDetailsPage", the
// sheet "profilesOverview" and the home screen's tile of the active profile "ProfileTile". The
// pages take their state through `ProfilesHandle` (the one list state, made for the first screen
// that shows the list and dropped after the last), `ProfileDetailsHandle` (a fresh details state
// per visit) and `MainProfileTileHandle` (the home tile's own state, which leaves the list's
// order to the list screens). UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/features/profile/data/profile_repository.h"
#include "app/features/profile/details/profile_details_notifier.h"
#include "app/features/profile/overview/profiles_notifier.h"
#include "app/features/profile/update/update_profile_notifier.h"

namespace app::features::profile::screens {

struct ProfileScreensServices {
  data::ProfileRepositoryImpl* repository = nullptr;
  // Ends the connection when it is connected or connecting.
  std::function<QCoro::Task<void>()> abort_connection;
  // The update state of each profile; null: no profile updates from the list.
  update::UpdateProfileNotifiers* updates = nullptr;
  // Refreshes every remote profile now (the background worker's trigger).
  std::function<void()> update_all;
  std::shared_ptr<const core::localization::Translations> translations;
  // Null: the system clipboard.
  std::function<void(const QString&)> set_clipboard;
};

class ProfileScreens {
 public:
  explicit ProfileScreens(ProfileScreensServices services);
  // Ends the screens' states when `End` has not.
  ~ProfileScreens();
  ProfileScreens(const ProfileScreens&) = delete;
  ProfileScreens& operator=(const ProfileScreens&) = delete;

  // The one bound now; null before start-up and after the end.
  static ProfileScreens* Current();

  // The list state; the first call makes it, the last `ReleaseProfiles` drops it.
  overview::ProfilesNotifier* AcquireProfiles();
  void ReleaseProfiles();
  // A state of the home screen's tile of its own: the live list in which it finds the active
  // profile, and the update states of its update button.
  std::unique_ptr<overview::ProfilesNotifier> MakeMainTile();
  // A fresh details state of the profile, loading.
  std::unique_ptr<details::ProfileDetailsNotifier> MakeDetails(std::string id);
  void UpdateAll();
  // Drops the list state and unbinds: the handles drop the states they hold and later ones get
  // none. The repository adapters stay until this object goes, for calls that were under way.
  void End();
  // Ends with `End`: the handles drop their states with it.
  QObject* scope() { return scope_.get(); }

 private:
  overview::ProfilesDependencies ListDependencies();
  QCoro::Task<void> RunUpdate(model::RemoteProfileEntity profile);

  std::unique_ptr<QObject> scope_ = std::make_unique<QObject>();
  ProfileScreensServices services_;
  overview::RepositorySource list_source_;
  details::RepositoryDetailsSource details_source_;
  std::unique_ptr<overview::ProfilesNotifier> profiles_;
  // The home tiles' states, told of update starts and ends as the list is.
  std::vector<QPointer<overview::ProfilesNotifier>> main_tiles_;
  int viewers_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A screen's hold on the list state: `notifier` is the `ProfilesNotifier` while the screens are
// bound, else null.
class ProfilesHandle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* notifier READ notifier NOTIFY notifierChanged)

 public:
  explicit ProfilesHandle(QObject* parent = nullptr);
  ~ProfilesHandle() override;
  QObject* notifier() const { return notifier_.data(); }
  // "Update subscriptions".
  Q_INVOKABLE void updateAll();

 signals:
  void notifierChanged();

 private:
  QPointer<overview::ProfilesNotifier> notifier_;
};

// The details page's state of `profileId`, made (and loading) when the id is set.
class ProfileDetailsHandle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY notifierChanged)
  Q_PROPERTY(QObject* notifier READ notifier NOTIFY notifierChanged)

 public:
  explicit ProfileDetailsHandle(QObject* parent = nullptr);
  QString profileId() const { return id_; }
  void setProfileId(const QString& id);
  QObject* notifier() const { return notifier_.get(); }

 signals:
  void notifierChanged();

 private:
  ProfileScreens* screens_ = nullptr;  // the screens bound when this was made, until they end
  QString id_;
  std::unique_ptr<details::ProfileDetailsNotifier> notifier_;
};

// The home screen's main tile of the active profile: `notifier` is the tile's state while the
// screens are bound, else null; `profile` is the active profile's row of the list (the map the
// list tiles show), null while the list loads or when no profile is active.
class MainProfileTileHandle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* notifier READ notifier NOTIFY changed)
  Q_PROPERTY(QVariant profile READ profile NOTIFY changed)

 public:
  explicit MainProfileTileHandle(QObject* parent = nullptr);
  ~MainProfileTileHandle() override;
  QObject* notifier() const { return notifier_.get(); }
  QVariant profile() const { return profile_; }
  // The tile's tap: the profiles sheet on narrow windows, else the route "profiles".
  Q_INVOKABLE void openList();

 signals:
  void changed();

 private:
  void Refresh();

  std::unique_ptr<overview::ProfilesNotifier> notifier_;
  QVariant profile_;
};

}  // namespace app::features::profile::screens

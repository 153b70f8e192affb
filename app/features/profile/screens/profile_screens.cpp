/*
 * Connects the profile notifiers to the application's services and gives them to QML.
 * ProfileScreens registers the QML components and builds each notifier with its dependencies; the
 * handle objects find it through `current` and get from it a shared list, a main tile of their own
 * or a details state. The shared list lives as long as some handle holds it. When the screens end,
 * the destruction of scope_ tells the handles to let go, and later requests get null.
 */
#include "app/features/profile/screens/profile_screens.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>

#include <utility>

#include "app/core/haptic/haptic_service.h"
#include "app/core/logger/logger_controller.h"
#include "app/core/notification/toasts.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/breakpoint.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/core/router/router.h"

namespace app::features::profile::screens {
namespace {

using core::router::dialog::DialogNotifier;

// The instance made last. End clears it only if it is still its own, so an older instance that
// ends late does not unset a newer one.
ProfileScreens* current = nullptr;

QUrl ComponentUrl(const char* file) {
  return QUrl(QStringLiteral("qrc:/qt-project.org/imports/QuarnVPN/ProfileScreens/") +
              QLatin1String(file));
}

void ShowSuccessToast(const QString& text) {
  core::notification::InAppNotificationController::Instance()->showSuccessToast(text);
}

}  // namespace

// The sources are built from the member services_, as the parameter has already been moved from.
// The repository must not be null.
ProfileScreens::ProfileScreens(ProfileScreensServices services)
    : services_(std::move(services)),
      list_source_(*services_.repository),
      details_source_(*services_.repository) {
  current = this;
  auto* pages = core::router::adaptive_layout::PageRegistry::Instance();
  pages->registerPage(QStringLiteral("ProfilesPage"), ComponentUrl("ProfilesScreen.qml"));
  pages->registerPage(QStringLiteral("ProfileDetailsPage"),
                      ComponentUrl("ProfileDetailsScreen.qml"));
  // The home screen's place of the active profile.
  pages->registerPage(QStringLiteral("ProfileTile"), ComponentUrl("MainProfileTile.qml"));
  core::router::bottom_sheets::BottomSheetsNotifier::Instance()->registerComponent(
      QStringLiteral("profilesOverview"), ComponentUrl("ProfilesSheet.qml"));
}

ProfileScreens::~ProfileScreens() { End(); }

// Also run by the destructor, so a second call has to be harmless: it finds everything already
// released.
void ProfileScreens::End() {
  if (current == this) current = nullptr;
  *alive_ = false;
  profiles_.reset();
  // Holds only weak pointers; the tiles belong to their handles, which drop them when scope_ is
  // destroyed.
  main_tiles_.clear();
  viewers_ = 0;
  // Goes last: its destroyed signal reaches the handles, and its end cuts the update-state
  // connections made with it as context. The pointer is already null while those slots run.
  scope_.reset();
}

ProfileScreens* ProfileScreens::Current() { return current; }

// The first viewer creates the list and later ones share it, so its sort order lasts while at
// least one stays. Each successful call must be matched by one ReleaseProfiles.
overview::ProfilesNotifier* ProfileScreens::AcquireProfiles() {
  if (!scope_) return nullptr;
  if (viewers_++ > 0) return profiles_.get();
  profiles_ = std::make_unique<overview::ProfilesNotifier>(ListDependencies());
  return profiles_.get();
}

std::unique_ptr<overview::ProfilesNotifier> ProfileScreens::MakeMainTile() {
  if (!scope_) return nullptr;
  auto tile = std::make_unique<overview::ProfilesNotifier>(ListDependencies());
  // Removes the entries of tiles already destroyed, so the list does not grow each time the home
  // screen is rebuilt.
  std::erase_if(main_tiles_, [](const QPointer<overview::ProfilesNotifier>& p) { return !p; });
  main_tiles_.emplace_back(tile.get());
  return tile;
}

// Some of these functions capture this object or the update states, so a notifier built with them
// must not be used after the screens have ended.
overview::ProfilesDependencies ProfileScreens::ListDependencies() {
  overview::ProfilesDependencies deps;
  deps.profiles = &list_source_;
  deps.abort_connection = services_.abort_connection;
  deps.set_clipboard = services_.set_clipboard;
  if (!deps.set_clipboard) {
    deps.set_clipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  }
  deps.show_success_toast = ShowSuccessToast;
  deps.haptic = [] { core::haptic::HapticService::Instance()->lightImpact(); };
  deps.translations = services_.translations;
  deps.confirm = [](QString title, QString message) -> QCoro::Task<bool> {
    co_return co_await DialogNotifier::Instance()->ShowConfirmation(std::move(title),
                                                                     std::move(message));
  };
  deps.show_qr = [](QString data, QString caption) -> QCoro::Task<void> {
    co_await DialogNotifier::Instance()->ShowQrCode(std::move(data), std::move(caption));
  };
  // Without update states, both `update_profile` and `updating` stay empty.
  if (update::UpdateProfileNotifiers* updates = services_.updates) {
    deps.update_profile = [this](const model::RemoteProfileEntity& profile) {
      core::logger::RunDetached(RunUpdate(profile));
    };
    deps.updating = [updates](const std::string& id) {
      // A profile for which Find gives null counts as not updating.
      const update::UpdateProfileNotifier* notifier = updates->Find(id);
      return notifier && notifier->loading();
    };
  }
  return deps;
}

void ProfileScreens::ReleaseProfiles() {
  // With two viewers the first release leaves the list alone and the second drops it. The zero
  // check keeps a release after End from driving the count below zero.
  if (viewers_ == 0 || --viewers_ > 0) return;
  profiles_.reset();
}

// Takes the profile by value because the coroutine goes on after the caller's reference may have
// ended. Acquire and Release bracket the update.
QCoro::Task<void> ProfileScreens::RunUpdate(model::RemoteProfileEntity profile) {
  // Copied to a local because it is used after the await, when this object may be gone.
  update::UpdateProfileNotifiers* updates = services_.updates;
  // Kept apart because the profile is moved into UpdateProfile, while Release still needs the id.
  const std::string id = profile.id;
  update::UpdateProfileNotifier& notifier = updates->Acquire(id);
  // The list's update buttons follow this profile's update state.
  QObject::connect(&notifier, &update::UpdateProfileNotifier::stateChanged, scope_.get(), [this] {
    // The shared list and each main tile are separate notifiers, so all have to be told.
    if (profiles_) profiles_->NotifyUpdatingChanged();
    for (const QPointer<overview::ProfilesNotifier>& tile : main_tiles_) {
      if (tile) tile->NotifyUpdatingChanged();
    }
  });
  // The coroutine shares this flag, which End sets to false; after the await it decides whether
  // members may still be read.
  std::shared_ptr<bool> alive = alive_;
  co_await notifier.UpdateProfile(std::move(profile));
  // The update states outlive the screens; the keep-alive starts with the release.
  updates->Release(id);
  // Without this, each further update of the profile would add one more connection. If the screens
  // have ended, scope_ took the connection with it.
  if (*alive) QObject::disconnect(&notifier, nullptr, scope_.get(), nullptr);
}

std::unique_ptr<details::ProfileDetailsNotifier> ProfileScreens::MakeDetails(std::string id) {
  if (!scope_) return nullptr;
  details::ProfileDetailsDependencies deps;
  deps.profiles = &details_source_;
  deps.translations = services_.translations;
  deps.show_success_toast = ShowSuccessToast;
  deps.show_alert = [](core::notification::ErrorPair pair) -> QCoro::Task<void> {
    co_await DialogNotifier::Instance()->ShowCustomAlertFromErr(std::move(pair));
  };
  auto notifier = std::make_unique<details::ProfileDetailsNotifier>(std::move(id), std::move(deps));
  // Loading starts here unawaited, so the caller may receive a notifier that is still loading.
  core::logger::RunDetached(notifier->Load());
  return notifier;
}

void ProfileScreens::UpdateAll() {
  if (services_.update_all) services_.update_all();
}

ProfilesHandle::ProfilesHandle(QObject* parent) : QObject(parent) {
  ProfileScreens* screens = ProfileScreens::Current();
  if (!screens) return;
  notifier_ = screens->AcquireProfiles();
  // The handle may outlive the screens; clearing the pointer and signalling makes QML let go of
  // the list.
  connect(screens->scope(), &QObject::destroyed, this, [this] {
    notifier_.clear();
    emit notifierChanged();
  });
}

ProfilesHandle::~ProfilesHandle() {
  // A hold taken from screens that have ended is not given back to later ones.
  if (notifier_ && ProfileScreens::Current()) ProfileScreens::Current()->ReleaseProfiles();
}

void ProfilesHandle::updateAll() {
  if (ProfileScreens* screens = ProfileScreens::Current()) screens->UpdateAll();
}

ProfileDetailsHandle::ProfileDetailsHandle(QObject* parent) : QObject(parent) {
  ProfileScreens* screens = ProfileScreens::Current();
  if (!screens) return;
  // Kept for setProfileId, which makes the details state later, and set to null once the scope
  // ends.
  screens_ = screens;
  connect(screens->scope(), &QObject::destroyed, this, [this] {
    screens_ = nullptr;
    notifier_.reset();
    emit notifierChanged();
  });
}

void ProfileDetailsHandle::setProfileId(const QString& id) {
  // Setting the same id again keeps the loaded state, but tries anew if none was made. An empty id
  // only drops the current one.
  if (id == id_ && notifier_) return;
  id_ = id;
  notifier_.reset();
  if (screens_ && !id.isEmpty()) notifier_ = screens_->MakeDetails(id.toStdString());
  emit notifierChanged();
}

MainProfileTileHandle::MainProfileTileHandle(QObject* parent) : QObject(parent) {
  ProfileScreens* screens = ProfileScreens::Current();
  if (!screens) return;
  notifier_ = screens->MakeMainTile();
  if (!notifier_) return;
  connect(notifier_.get(), &overview::ProfilesNotifier::listChanged, this, [this] { Refresh(); });
  // The list may already have come while the state was made.
  Refresh();
  connect(screens->scope(), &QObject::destroyed, this, [this] {
    notifier_.reset();
    profile_ = QVariant();
    emit changed();
  });
}

MainProfileTileHandle::~MainProfileTileHandle() = default;

// Takes the first active row, or an invalid value when there is none. Whole rows are compared, so
// a list that was merely reordered sends no signal, while new traffic text for the same profile
// does.
void MainProfileTileHandle::Refresh() {
  QVariant active;
  for (const QVariant& row : notifier_->profiles()) {
    if (row.toMap().value(QStringLiteral("active")).toBool()) {
      active = row;
      break;
    }
  }
  if (active == profile_) return;
  profile_ = active;
  emit changed();
}

// On a mobile layout the list opens as a bottom sheet; otherwise the router goes to the profiles
// page, and without a router nothing happens.
void MainProfileTileHandle::openList() {
  if (core::router::ActiveBreakpointNotifier::Instance()->isMobile()) {
    core::logger::RunDetached(
        core::router::bottom_sheets::BottomSheetsNotifier::Instance()->ShowProfilesOverview());
    return;
  }
  if (core::router::Router* router = core::router::GoRouterNotifer::Instance()->router()) {
    router->goNamed(QStringLiteral("profiles"));
  }
}

}  // namespace app::features::profile::screens

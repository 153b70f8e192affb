/*
 * Backs the add sheet's QML with a single process-wide object, which create hands to the QML
 * engine and Bind fills with the application's notifiers. QML may read it before Bind, since
 * boundChanged makes its bindings fetch the pointers again. The free functions format the interval
 * text and register the sheet's components by name.
 */
#include "app/features/profile/add/add_profile_services.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>
#include <QUrl>

#include "app/core/logger/logger_controller.h"
#include "app/core/preferences/validators.h"
#include "app/core/router/dialog/modal_route_service.h"

namespace app::features::profile::add {
namespace {

QUrl ComponentUrl(const char* file) {
  return QUrl(QString("qrc:/qt-project.org/imports/QuarnVPN/AddProfile/") + file);
}

}  // namespace

QString UpdateIntervalText(const core::localization::Translations& t, int hours) {
  const auto& common = t.common();
  if (hours <= 0) return common.auto_();
  if (hours < 24) return common.interval().hour(hours);
  // Integer division gives the days and the remainder the hours: 30 becomes 1 day and 6 hours. For
  // 48 the remainder is 0, whose English text is empty, so the result is "2 days" followed by the
  // blank.
  return common.interval().day(hours / 24) + ' ' + common.interval().hour(hours % 24);
}

AddProfileServices::AddProfileServices(QObject* parent)
    : QObject(parent), PresLogger("AddProfileServices") {}

AddProfileServices* AddProfileServices::Instance() {
  // Made on first use and not deleted, so it outlives any QML engine that uses it.
  static auto* instance = new AddProfileServices(nullptr);
  return instance;
}

AddProfileServices* AddProfileServices::create(QQmlEngine*, QJSEngine*) {
  auto* instance = Instance();
  // Without this the engine would own the singleton and delete it on shutdown, while Instance
  // would go on returning the same pointer.
  QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

void AddProfileServices::Bind(AddProfileNotifier* notifier, FreeProfilesNotifier* free_profiles,
                              std::shared_ptr<const core::localization::Translations> translations) {
  // Both are held as QPointer, so a destroyed notifier reads as null; boundChanged is not emitted
  // for that, only for a new Bind.
  notifier_ = notifier;
  free_profiles_ = free_profiles;
  translations_ = std::move(translations);
  emit boundChanged();
}

QString AddProfileServices::clipboardText() const {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text() : QString();
}

QString AddProfileServices::intervalText(int hours) const {
  if (!translations_) {
    // Before translations are bound the text is English. The temporary lasts until the whole
    // return expression is evaluated.
    return UpdateIntervalText(*core::localization::Translations::CreateEnglish(), hours);
  }
  return UpdateIntervalText(*translations_, hours);
}

bool AddProfileServices::isUrl(const QString& text) { return core::preferences::IsUrl(text); }

bool AddProfileServices::openConsentLink(const QString& link) {
  if (!IsOpenableLink(link)) {
    logger().Warning("refused to open a consent link that is not a web address");
    return false;
  }
  // The link and launcher are parameters, not captures: a coroutine copies its parameters into its
  // frame, while captures would die with this temporary closure at the first suspension.
  core::logger::RunDetached([](QUrl url, utils::UriLauncher launcher) -> QCoro::Task<void> {
    co_await utils::UriUtils::TryLaunch(std::move(url), std::move(launcher));
  }(QUrl(link), launcher_));
  // True means the link was accepted and handed on, not that a browser has opened it.
  return true;
}

void RegisterAddProfileComponents(core::router::dialog::ModalRouteService& sheets,
                                  core::router::dialog::ModalRouteService& dialogs) {
  sheets.registerComponent("addProfile", ComponentUrl("AddProfileModal.qml"));
  dialogs.registerComponent("freeProfileConsent", ComponentUrl("FreeProfileConsentDialog.qml"));
}

}  // namespace app::features::profile::add

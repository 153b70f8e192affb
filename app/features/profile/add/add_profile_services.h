#pragma once

// What the add sheet's QML reaches: the application's add notifier and free profile list (bound
// at start-up), the clipboard, the interval text of the manual form and the opening of consent
// links. `RegisterAddProfileComponents` registers the sheet and the consent dialog with the
// shell's sheet and dialog services.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/add/add_profile_notifier.h"
#include "app/features/profile/add/free_profiles.h"
#include "app/utils/uri_utils.h"

class QQmlEngine;
class QJSEngine;

namespace app::core::router::dialog {
class ModalRouteService;
}  // namespace app::core::router::dialog

namespace app::features::profile::add {

// The update-interval text for `hours` whole hours: "Auto" for 0, hours below a day, else days,
// a blank and the remaining hours.
QString UpdateIntervalText(const core::localization::Translations& t, int hours);

class AddProfileServices : public QObject, public core::logger::PresLogger {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QObject* notifier READ notifier NOTIFY boundChanged)
  Q_PROPERTY(QObject* freeProfiles READ freeProfiles NOTIFY boundChanged)

 public:
  explicit AddProfileServices(QObject* parent);

  static AddProfileServices* Instance();
  static AddProfileServices* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // Null pointers unbind.
  void Bind(AddProfileNotifier* notifier, FreeProfilesNotifier* free_profiles,
            std::shared_ptr<const core::localization::Translations> translations);
  void SetLauncher(utils::UriLauncher launcher) { launcher_ = std::move(launcher); }

  QObject* notifier() const { return notifier_; }
  QObject* freeProfiles() const { return free_profiles_; }

  // The clipboard's text, "" when it holds none.
  Q_INVOKABLE QString clipboardText() const;
  Q_INVOKABLE QString intervalText(int hours) const;
  Q_INVOKABLE static bool isUrl(const QString& text);
  // Opens an http or https link of a consent text in the browser; refuses any other.
  Q_INVOKABLE bool openConsentLink(const QString& link);

 signals:
  void boundChanged();

 private:
  QPointer<AddProfileNotifier> notifier_;
  QPointer<FreeProfilesNotifier> free_profiles_;
  std::shared_ptr<const core::localization::Translations> translations_;
  utils::UriLauncher launcher_ = utils::UriLauncher::Platform();
};

// The sheet "addProfile" and the dialog "freeProfileConsent".
void RegisterAddProfileComponents(core::router::dialog::ModalRouteService& sheets,
                                  core::router::dialog::ModalRouteService& dialogs);

}  // namespace app::features::profile::add

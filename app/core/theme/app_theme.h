#pragma once

// The application's theme: the chosen mode, the platform's brightness and the schemes made from
// the seed colour, as QML's `Theme` singleton sees them.
//
// `system` follows the platform (the desktop portal, else the palette); `light` is light; `dark`
// and `black` are dark, `black` with a pure black background. The platform supplies no accent
// colours on Debian 12, so both schemes are always the seed's. A change of mode or of the
// platform's brightness changes every colour at once; the views animate it for
// `transitionDuration` milliseconds.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

#include <memory>

#include "app/core/localization/app_locale.h"
#include "app/core/preferences/preferences.h"
#include "app/core/theme/color_scheme.h"
#include "app/core/theme/platform_color_scheme.h"

class QQmlEngine;
class QJSEngine;

namespace app::core::theme {

using preferences::AppThemeMode;

// The theme mode and the font family of a locale ("Shabnam" for Persian, "Emoji" otherwise).
struct AppTheme {
  AppThemeMode mode = AppThemeMode::kSystem;
  QString font_family;
};
AppTheme AppThemeFor(AppThemeMode mode, localization::AppLocale locale);

// Whether a mode shows the dark theme, given the platform's brightness.
bool IsDark(AppThemeMode mode, Brightness platform);

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool platformDark READ platformDark NOTIFY changed)
  Q_PROPERTY(QColor seed READ seed CONSTANT)
  Q_PROPERTY(QColor primary READ primary NOTIFY changed)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
  Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY changed)
  Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY changed)
  Q_PROPERTY(QColor error READ error NOTIFY changed)
  Q_PROPERTY(QColor onError READ onError NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor onBackground READ onBackground NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
  Q_PROPERTY(QColor surfaceVariant READ surfaceVariant NOTIFY changed)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(int transitionDuration READ transitionDuration CONSTANT)

 public:
  // `brightness` may be null: the platform then counts as light. The mode is kept in memory
  // until `Bind` gives it a store.
  explicit Theme(std::shared_ptr<PlatformBrightness> brightness, QObject* parent = nullptr);
  ~Theme() override;

  // The process-wide instance that QML's singleton is, following the session bus's portal.
  static Theme* Instance();
  static Theme* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // Reads the stored "theme_mode" and writes each change of mode through.
  void Bind(std::shared_ptr<preferences::PreferencesStore> store);

  AppThemeMode themeMode() const { return mode_; }
  void SetThemeMode(AppThemeMode mode);
  const ColorScheme& scheme() const { return dark() ? dark_ : light_; }

  QString mode() const;
  void setMode(const QString& name);
  bool dark() const;
  bool platformDark() const;
  QColor seed() const { return QColor::fromRgba(kSeedColor); }
  QColor primary() const { return scheme().primary; }
  QColor onPrimary() const { return scheme().on_primary; }
  QColor primaryContainer() const { return scheme().primary_container; }
  QColor onPrimaryContainer() const { return scheme().on_primary_container; }
  QColor secondaryContainer() const { return scheme().secondary_container; }
  QColor onSecondaryContainer() const { return scheme().on_secondary_container; }
  QColor error() const { return scheme().error; }
  QColor onError() const { return scheme().on_error; }
  // Pure black in `black` mode, the scheme's background otherwise.
  QColor background() const;
  QColor onBackground() const { return scheme().on_background; }
  QColor surface() const;
  QColor onSurface() const { return scheme().on_surface; }
  QColor surfaceVariant() const { return scheme().surface_variant; }
  QColor onSurfaceVariant() const { return scheme().on_surface_variant; }
  QColor outline() const { return scheme().outline; }
  int transitionDuration() const { return 200; }

 signals:
  void changed();

 private:
  std::shared_ptr<PlatformBrightness> brightness_;
  std::unique_ptr<preferences::ThemePreferences> preferences_;
  AppThemeMode mode_ = AppThemeMode::kSystem;
  ColorScheme light_, dark_;
};

}  // namespace app::core::theme

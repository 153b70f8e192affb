/*
 * Works out how the interface looks now: the chosen mode, together with the platform's brightness
 * in system mode, gives light or dark, and black is dark with a pure black background and surface.
 * One Theme serves the process; Bind gives it the stored mode, SetThemeMode changes and stores it,
 * and changed() tells listeners to read the colours again.
 */
#include "app/core/theme/app_theme.h"

#include <QJSEngine>

#include "app/core/logger/logger.h"

namespace app::core::theme {

AppTheme AppThemeFor(AppThemeMode mode, localization::AppLocale locale) {
  return {mode, localization::FontFamilyFor(locale)};
}

bool IsDark(AppThemeMode mode, Brightness platform) {
  switch (mode) {
    case AppThemeMode::kSystem:
      return platform == Brightness::kDark;
    case AppThemeMode::kLight:
      return false;
    case AppThemeMode::kDark:
    case AppThemeMode::kBlack:
      return true;
  }
  // Reached only by a value outside the enumerators, which counts as light.
  return false;
}

Theme::Theme(std::shared_ptr<PlatformBrightness> brightness, QObject* parent)
    : QObject(parent),
      brightness_(std::move(brightness)),
      light_(SchemeFromSeed(QColor::fromRgba(kSeedColor), false)),
      dark_(SchemeFromSeed(QColor::fromRgba(kSeedColor), true)) {
  if (brightness_) {
    connect(brightness_.get(), &PlatformBrightness::brightnessChanged, this, [this] {
      // With a fixed mode the platform has no say in dark(), so listeners are not woken.
      if (mode_ == AppThemeMode::kSystem) emit changed();
    });
  }
}

Theme::~Theme() = default;

Theme* Theme::Instance() {
  static Theme* instance = new Theme(std::make_shared<PlatformBrightness>());
  return instance;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  Theme* theme = Instance();
  // Without this the QML engine would own the singleton and delete the instance that C++ code
  // still shares.
  QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
  return theme;
}

void Theme::Bind(std::shared_ptr<preferences::PreferencesStore> store) {
  preferences_ = std::make_unique<preferences::ThemePreferences>(std::move(store));
  if (preferences_->state() != mode_) {
    mode_ = preferences_->state();
    emit changed();
  }
}

void Theme::SetThemeMode(AppThemeMode mode) {
  // A failed write is only logged, and the mode still applies for this run. Before Bind there is
  // no store, so the choice lives in memory.
  if (preferences_) {
    if (auto status = preferences_->ChangeThemeMode(mode); !status.ok()) {
      logger::Logger("Theme").Warning("error storing the theme mode", status.error());
    }
  }
  if (mode == mode_) return;
  mode_ = mode;
  emit changed();
}

QString Theme::mode() const { return preferences::NameOf(mode_); }

void Theme::setMode(const QString& name) {
  // An unknown name is ignored and the mode stays.
  if (auto mode = preferences::AppThemeModeByName(name); mode.ok()) SetThemeMode(*mode);
}

bool Theme::platformDark() const { return brightness_ && brightness_->isDark(); }

bool Theme::dark() const {
  return IsDark(mode_, platformDark() ? Brightness::kDark : Brightness::kLight);
}

QColor Theme::background() const {
  return mode_ == AppThemeMode::kBlack ? QColor(0, 0, 0) : scheme().background;
}

QColor Theme::surface() const {
  return mode_ == AppThemeMode::kBlack ? QColor(0, 0, 0) : scheme().surface;
}

}  // namespace app::core::theme

#pragma once

// The platform's light or dark setting on Linux desktops.
//
// The desktop portal publishes the user's choice as the setting "color-scheme" of the namespace
// "org.freedesktop.appearance" (0 no preference, 1 prefer dark, 2 prefer light), read over the
// session bus with org.freedesktop.portal.Settings.Read and followed through its SettingChanged
// signal. Without a session bus (a CI runner, a bare console) the read fails at once; without a
// portal, or with no preference, the application palette decides: a dark window colour is dark.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <optional>

namespace app::core::theme {

enum class Brightness { kLight, kDark };

// The portal's answer, as it sends it.
enum class PortalColorScheme { kNoPreference = 0, kPreferDark = 1, kPreferLight = 2 };

// The portal's "color-scheme" on `bus`, or none when the bus is not connected, no portal
// answers, it lacks the setting or its answer is not one of the three values. Blocks for at most
// `timeout_ms` when a bus exists but nothing answers. The first form asks the session bus.
std::optional<PortalColorScheme> ReadPortalColorScheme(int timeout_ms = 500);
std::optional<PortalColorScheme> ReadPortalColorScheme(const QDBusConnection& bus,
                                                       int timeout_ms = 500);

// The brightness the application palette's window colour shows.
Brightness PaletteBrightness();

// The portal's choice when it states one, else the palette's.
Brightness ResolveBrightness(std::optional<PortalColorScheme> portal);

// The platform's brightness, kept current: read once when made, then updated from the portal's
// SettingChanged signal and from the application palette's changes.
class PlatformBrightness : public QObject {
  Q_OBJECT

 public:
  // On the session bus.
  explicit PlatformBrightness(QObject* parent = nullptr);
  PlatformBrightness(const QDBusConnection& bus, QObject* parent = nullptr);

  Brightness brightness() const { return brightness_; }
  bool isDark() const { return brightness_ == Brightness::kDark; }
  // The portal's last answer, none while it has given none.
  std::optional<PortalColorScheme> portal() const { return portal_; }

  // Reads the portal again (the palette too, when the portal states nothing).
  void Refresh();

 signals:
  void brightnessChanged(app::core::theme::Brightness brightness);

 private slots:
  void OnSettingChanged(const QDBusMessage& message);

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void Set(Brightness brightness);

  QDBusConnection bus_;
  std::optional<PortalColorScheme> portal_;
  Brightness brightness_ = Brightness::kLight;
};

}  // namespace app::core::theme

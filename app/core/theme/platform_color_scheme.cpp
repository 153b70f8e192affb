/*
 * Keeps one brightness value up to date from two sources, the portal's setting and the application
 * palette. A `Refresh` or a portal signal replaces the remembered answer `portal_`; a palette
 * event leaves it alone. All three then pass through `ResolveBrightness`, where a stated
 * preference outranks the palette, and end in `Set`, which alone stores the value and emits.
 */
#include "app/core/theme/platform_color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace app::core::theme {

namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";

// Read answers a variant that holds the value's variant; the signal sends the value's variant.
std::optional<PortalColorScheme> SchemeOf(QVariant value) {
  // Unwraps two layers for Read and one for the signal; the limit of three bounds the work on
  // deeper nesting.
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() &&
                      value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const uint number = value.toUInt(&ok);
  // `toUInt` would also convert a string such as "1", so the type is checked too. The range check
  // has to come before the cast, as the enum names only 0 to 2.
  if (!ok || value.metaType() != QMetaType::fromType<uint>() || number > 2) return std::nullopt;
  return static_cast<PortalColorScheme>(number);
}

}  // namespace

std::optional<PortalColorScheme> ReadPortalColorScheme(int timeout_ms) {
  return ReadPortalColorScheme(QDBusConnection::sessionBus(), timeout_ms);
}

std::optional<PortalColorScheme> ReadPortalColorScheme(const QDBusConnection& bus, int timeout_ms) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
  call << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
  // Blocks the calling thread until a reply, an error or the timeout; the last two come back as a
  // message that is not a `ReplyMessage`.
  QDBusMessage reply = QDBusConnection(bus).call(call, QDBus::Block, timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  return SchemeOf(reply.arguments().first());
}

Brightness PaletteBrightness() {
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128 ? Brightness::kDark : Brightness::kLight;
}

Brightness ResolveBrightness(std::optional<PortalColorScheme> portal) {
  // An empty optional equals neither value, so it falls through to the palette just as
  // `kNoPreference` does.
  if (portal == PortalColorScheme::kPreferDark) return Brightness::kDark;
  if (portal == PortalColorScheme::kPreferLight) return Brightness::kLight;
  return PaletteBrightness();
}

PlatformBrightness::PlatformBrightness(QObject* parent)
    : PlatformBrightness(QDBusConnection::sessionBus(), parent) {}

PlatformBrightness::PlatformBrightness(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
  // Subscribing comes before the first read, so a change made between the two still arrives as a
  // signal.
  if (bus_.isConnected()) {
    bus_.connect(kService, kPath, kInterface, "SettingChanged", this,
                 SLOT(OnSettingChanged(QDBusMessage)));
  }
  if (qApp) qApp->installEventFilter(this);
  // May emit for a dark platform, but nobody can be connected yet: a creator has to read
  // `brightness()` itself.
  Refresh();
}

void PlatformBrightness::Refresh() {
  portal_ = ReadPortalColorScheme(bus_);
  Set(ResolveBrightness(portal_));
}

void PlatformBrightness::OnSettingChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  // The signal is shared by all of the portal's settings, so other namespaces and keys are dropped
  // here.
  if (arguments.size() != 3 || arguments[0].toString() != QLatin1String(kNamespace) ||
      arguments[1].toString() != QLatin1String(kKey)) {
    return;
  }
  portal_ = SchemeOf(arguments[2]);
  Set(ResolveBrightness(portal_));
}

bool PlatformBrightness::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    // Uses the remembered answer, which avoids a blocking bus call inside event handling.
    Set(ResolveBrightness(portal_));
  }
  return QObject::eventFilter(watched, event);
}

void PlatformBrightness::Set(Brightness brightness) {
  if (brightness == brightness_) return;
  // Stored before the signal goes out, so a slot that calls `brightness()` sees the new value.
  brightness_ = brightness;
  emit brightnessChanged(brightness);
}

}  // namespace app::core::theme

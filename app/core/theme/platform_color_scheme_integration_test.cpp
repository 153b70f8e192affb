#include "app/core/theme/platform_color_scheme.h"

#include "app/core/theme/app_theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace app::core::theme {
namespace {

// The portal stand-in on a bus of its own; the test connects to that bus by its address.
class PortalStandIn {
 public:
  explicit PortalStandIn(const QString& value) {
    process_.setProgram("dbus-run-session");
    process_.setArguments({"--", "/usr/bin/python3", "testdata/portal_stand_in.py", value});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(10000)) return;
    // Waits for a whole line, since a single read may bring only part of it. Ten seconds of
    // silence or the end of the process stops the loop; with no output the address stays empty and
    // `started()` is false.
    while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
    }
    address_ = QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~PortalStandIn() {
    // The child gets its end of input first and ten seconds to finish; only then is it killed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished();
    }
    QDBusConnection::disconnectFromBus(name_);
  }

  bool started() const { return !address_.isEmpty(); }
  // Opens the connection on the first call; later calls return the same one, by its name.
  QDBusConnection Connect() { return QDBusConnection::connectToBus(address_, name_); }

  void Set(uint value) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                               "/org/freedesktop/portal/desktop",
                                               "org.quarnvpn.test.PortalControl", "Set");
    call << value;
    // The reply shows only that the call was taken. The observer's slot runs later, from the event
    // loop.
    QDBusMessage reply = Connect().call(call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

 private:
  QProcess process_;
  QString address_;
  QString name_ = "portal-stand-in";
};

std::optional<PortalColorScheme> ReadFrom(const QString& value) {
  PortalStandIn portal(value);
  EXPECT_TRUE(portal.started()) << "dbus-run-session or python3-dbus missing";
  return ReadPortalColorScheme(portal.Connect(), 5000);
}

TEST(PortalColorScheme, ReadsEachAnswerOfThePortal) {
  EXPECT_EQ(ReadFrom("1"), PortalColorScheme::kPreferDark);
  EXPECT_EQ(ReadFrom("2"), PortalColorScheme::kPreferLight);
  EXPECT_EQ(ReadFrom("0"), PortalColorScheme::kNoPreference);
  // An answer outside the three values, and a portal without the setting, state nothing.
  EXPECT_EQ(ReadFrom("7"), std::nullopt);
  EXPECT_EQ(ReadFrom("none"), std::nullopt);
}

TEST(PortalColorScheme, NoBusFailsAtOnce) {
  QDBusConnection bus =
      QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "no-bus");
  // The connection never opened, so the reader returns before it makes a call and the timeout
  // plays no part.
  EXPECT_EQ(ReadPortalColorScheme(bus), std::nullopt);
  QDBusConnection::disconnectFromBus("no-bus");
}

TEST(PlatformBrightness, PortalDecidesAndIsFollowed) {
  PortalStandIn portal("1");
  ASSERT_TRUE(portal.started());
  PlatformBrightness brightness(portal.Connect());
  EXPECT_EQ(brightness.brightness(), Brightness::kDark);

  // Made after the constructor's own read, so the spy sees only the change that follows.
  QSignalSpy changed(&brightness, &PlatformBrightness::brightnessChanged);
  portal.Set(2);
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_EQ(brightness.brightness(), Brightness::kLight);
  // Shows that the light came from the portal, not from a light palette.
  EXPECT_EQ(brightness.portal(), PortalColorScheme::kPreferLight);
}

TEST(PlatformBrightness, PaletteDecidesWithoutAPreference) {
  const QPalette saved = QGuiApplication::palette();
  PortalStandIn portal("0");
  ASSERT_TRUE(portal.started());
  QPalette dark = saved;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  // Set before the object is made, so its first read already finds the dark window: a lightness of
  // 32, below the limit of 128.
  QGuiApplication::setPalette(dark);
  PlatformBrightness brightness(portal.Connect());
  EXPECT_EQ(brightness.brightness(), Brightness::kDark);

  QPalette light = saved;
  light.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
  QGuiApplication::setPalette(light);
  QCoreApplication::processEvents();
  EXPECT_EQ(brightness.brightness(), Brightness::kLight);
  // The palette belongs to the whole process, so later tests would inherit it. The one ASSERT
  // stands before the first change, so this line is reached even when an expectation fails.
  QGuiApplication::setPalette(saved);
}

TEST(Theme, SystemModeTakesThePortalsDarkAndLight) {
  const ColorScheme dark = SchemeFromSeed(QColor::fromRgba(kSeedColor), true);
  const ColorScheme light = SchemeFromSeed(QColor::fromRgba(kSeedColor), false);
  for (auto [answer, is_dark] : {std::pair{"1", true}, std::pair{"2", false}}) {
    PortalStandIn portal(answer);
    ASSERT_TRUE(portal.started());
    Theme theme(std::make_shared<PlatformBrightness>(portal.Connect()));
    ASSERT_EQ(theme.mode(), "system");
    EXPECT_EQ(theme.dark(), is_dark) << answer;
    EXPECT_EQ(theme.background(), is_dark ? dark.background : light.background) << answer;
    EXPECT_EQ(theme.primary(), is_dark ? dark.primary : light.primary) << answer;
  }
}

TEST(Theme, SystemModeFollowsThePortalsChangeAtOnce) {
  PortalStandIn portal("2");
  ASSERT_TRUE(portal.started());
  Theme theme(std::make_shared<PlatformBrightness>(portal.Connect()));
  // Chosen before the spy exists, so this change of mode is not counted below.
  theme.setMode("light");
  QSignalSpy changed(&theme, &Theme::changed);
  portal.Set(1);
  // Polls the property while events run; there is no `changed` to wait for, because light mode
  // shows the same colours on either platform.
  QTRY_COMPARE_WITH_TIMEOUT(theme.platformDark(), true, 5000);
  EXPECT_FALSE(theme.dark());  // light stays light
  EXPECT_EQ(changed.count(), 0);
  theme.setMode("system");
  // The platform turned dark while light mode ignored it; system mode picks that up without a new
  // signal.
  EXPECT_TRUE(theme.dark());
  portal.Set(2);
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_FALSE(theme.dark());
}

}  // namespace
}  // namespace app::core::theme

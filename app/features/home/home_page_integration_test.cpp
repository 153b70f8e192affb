// The home page over the run's own holders: the connection state machine and the active proxy
// over the facade and its scripted core peer.

#include <QQmlExtensionPlugin>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/home/home_page.h"
#include "app/features/proxy/active_proxy_notifier.h"
#include "app/features/proxy/proxy_test_support.h"
#include "app/testing/offscreen_scene.h"
#include "app/testing/quick_scene_leaks.h"

// Plugins of statically linked QML modules have to be imported by name, or the engine cannot
// resolve the modules the page imports.
Q_IMPORT_QML_PLUGIN(QuarnVPN_HomePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_CommonPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_BottomSheetsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_AdaptiveLayoutPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ThemePlugin)

namespace app::features::home {
namespace {

using proxy::testing::GroupJson;
using proxy::testing::ListJson;
using proxy::testing::Member;
using proxy::testing::ProxyBench;
using proxy::testing::Settle;
using proxy::testing::WaitUntil;

// Runs from the scripted core up to real clicks on the loaded page, so the single request is
// counted where it reaches the core.
TEST(HomePageIntegrationTest, TwoTapsOnTheDelayWithinASecondSendOneDelayTest) {
  ProxyBench bench;
  const std::string list = ListJson(
      {GroupJson("select", Member{"a", "vless", 240}.Json(), {Member{"a", "vless", 240}})});
  ASSERT_TRUE(bench.Connect(ProxyBench::Lists(list)));
  proxy::ActiveProxyDependencies deps;
  deps.repository = &bench.repository;
  deps.connection = bench.connection.get();
  deps.restart_signal = &bench.core.restart;
  // The notifier takes its time from the bench's clock, which this test does not advance between
  // the taps.
  deps.clock = &bench.core.clock;
  auto active = std::make_unique<proxy::ActiveProxyNotifier>(deps);
  // The check, profile, store and translations stay null, so the screen treats them as absent and
  // the page works from the connection and the proxy alone.
  HomeScreenServices services;
  services.connection = bench.connection.get();
  services.active_proxy = active.get();
  // Created before the page is loaded, so the page finds its sources bound from the start.
  auto screen = std::make_unique<HomeScreen>(std::move(services));

  RegisterHomePage();
  // The address comes from the registry, so the test also covers the registration above.
  const QUrl url =
      core::router::adaptive_layout::PageRegistry::Instance()->componentOf("HomePage");
  const std::string scene = "import QtQuick\nimport QtQuick.Controls\n"
                            "ApplicationWindow { width: 800; height: 900; visible: true\n"
                            "  Loader { anchors.fill: parent; source: \"" +
                            url.toString().toStdString() + "\" } }";
  {
    testing::OffscreenScene page(scene.c_str());
    ASSERT_TRUE(page.ready()) << page.error();
    QQuickItem* value = page.Find("home_delay_value");
    ASSERT_NE(value, nullptr);
    // Waits until the proxy's delay has reached the page; earlier taps could find no active proxy
    // to test.
    ASSERT_TRUE(WaitUntil([&] { return value->property("text").toString() == "240 ms"; }));
    QQuickItem* indicator = page.Find("home_delay_indicator");
    page.Click(indicator);
    page.Click(indicator);
    ASSERT_TRUE(WaitUntil([&] { return bench.core.CallCount("UrlTest") == 1; }));
    // The wait above ends at the first request. Settling gives a second one the chance to arrive,
    // so that the count of 1 below means something.
    Settle();
    EXPECT_EQ(bench.core.CallCount("UrlTest"), 1);
    EXPECT_EQ(bench.core.Requests("UrlTest").front()["group_tag"].toString(), "select");
  }
  // The scene has closed with its block; the screen then unbinds its sources before the notifier
  // they read from goes.
  screen.reset();
  active.reset();
}

}  // namespace
}  // namespace app::features::home

#include "app/features/home/home_page.h"

#include <QQmlExtensionPlugin>
#include <QQuickItem>

#include <gtest/gtest.h>

#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/testing/offscreen_scene.h"

Q_IMPORT_QML_PLUGIN(QuarnVPN_HomePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ConnectionPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_BottomSheetsPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)

// Qt Quick's software scene graph keeps the textures it has drawn in a cache that is never freed
// at exit: Qt's allocations, not the page's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:QSGTexture::QSGTexture\nleak:QImageData::create\nleak:QPixmap::fromImage\n"
         "leak:libQt6Quick.so\n";
}

namespace app::features::home {
namespace {

TEST(HomePageTest, TheRegisteredPageShowsAConnectButtonThatWaitsForTheConnection) {
  RegisterHomePage();
  const QUrl url =
      core::router::adaptive_layout::PageRegistry::Instance()->componentOf("HomePage");
  ASSERT_FALSE(url.isEmpty());
  const std::string scene = "import QtQuick\nimport QtQuick.Controls\n"
                            "ApplicationWindow { width: 800; height: 600; visible: true\n"
                            "  Loader { anchors.fill: parent; source: \"" +
                            url.toString().toStdString() + "\" } }";
  testing::OffscreenScene page(scene.c_str());
  ASSERT_TRUE(page.ready()) << page.error();
  QQuickItem* button = page.Find("home_connection_button");
  ASSERT_NE(button, nullptr);
  ASSERT_NE(page.Find("profile_add_button"), nullptr);
  ASSERT_NE(page.Find("home_connection_status"), nullptr);
  // No connection bound yet (start-up still running): the button shows as waiting and a press
  // goes nowhere.
  EXPECT_DOUBLE_EQ(button->opacity(), 0.6);
  page.Click(button);
  EXPECT_DOUBLE_EQ(button->opacity(), 0.6);
  EXPECT_FALSE(page.Find("home_connection_failure")->isVisible());
}

}  // namespace
}  // namespace app::features::home

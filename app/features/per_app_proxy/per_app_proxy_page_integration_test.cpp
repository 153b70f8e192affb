// The per-app proxy page in an offscreen window over the fixture desktop entries, a real app
// database and real preferences: the rows by priority, search by display name and "Proxy all
// apps".
#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QQmlProperty>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/per_app_proxy/per_app_proxy_page_model.h"
#include "app/features/per_app_proxy/per_app_proxy_setup.h"
#include "app/features/per_app_proxy/per_app_proxy_test_support.h"
#include "app/testing/event_loop.h"
#include "app/testing/offscreen_scene.h"

Q_IMPORT_QML_PLUGIN(QuarnVPN_PerAppProxyPlugin)

namespace app::features::per_app_proxy {
namespace {

using core::preferences::PerAppProxyMode;

constexpr char kScene[] = R"(
import QtQuick
import QtQuick.Controls
import QuarnVPN.PerAppProxy
ApplicationWindow {
    width: 600; height: 800; visible: true
    property int closes: 0
    PerAppProxyPage { anchors.fill: parent; onClosed: closes++ }
}
)";

class NoLists : public AutoSelectionRepository {
 public:
  QCoro::Task<AutoSelectionDownload> getByAppProxyMode(AppProxyMode, Region) override {
    co_return AutoSelectionDownload{std::nullopt, AutoSelectionResult::kNotFound};
  }
};

class PerAppProxyPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("XDG_DATA_DIRS", QDir::current().absoluteFilePath("tests/fixtures/xdg").toUtf8());
    qputenv("XDG_DATA_HOME", bench_.dir.filePath("no-home").toUtf8());
    bench_.preferences->perAppProxyMode().Notifier().Update(PerAppProxyMode::kInclude);
    ASSERT_TRUE(QCoro::waitFor(bench_.dao->updatePkg(AppProxyMode::kInclude, "org.gnome.Maps.desktop"))
                    .ok());
    PerAppProxyPageModel::Dependencies deps;
    deps.lists = bench_.Deps(&apps_, &lists_);
    deps.loading = &loading_;
    model_ = std::make_unique<PerAppProxyPageModel>(std::move(deps));
    PerAppProxyPageModel::SetInstance(model_.get());
    QCoro::waitFor(model_->Load());
    scene_ = std::make_unique<app::testing::OffscreenScene>(kScene);
    ASSERT_TRUE(scene_->ready()) << scene_->error();
  }

  void TearDown() override {
    // Rows the last reset removed are deleted later; let that happen while the window lives.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(50);
    scene_.reset();
    PerAppProxyPageModel::SetInstance(nullptr);
  }

  int ListCount() const {
    return QQmlProperty::read(scene_->Find("appList"), "count").toInt();
  }

  testing::ListsBench bench_;
  DesktopEntryApps apps_;
  NoLists lists_;
  AppProxyLoading loading_;
  std::unique_ptr<PerAppProxyPageModel> model_;
  std::unique_ptr<app::testing::OffscreenScene> scene_;
};

TEST_F(PerAppProxyPageTest, RowsSearchAndProxyAllApps) {
  // The fixture's five named entries; the one without a name is not listed. The user's
  // selection comes first.
  ASSERT_EQ(ListCount(), 5);
  auto* first = scene_->Find("row_org.gnome.Maps.desktop");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->y(), 0);
  EXPECT_EQ(scene_->Find("row_nameless.desktop"), nullptr);
  EXPECT_EQ(scene_->Find("box_org.gnome.Maps.desktop")->property("checkState").toInt(),
            Qt::Checked);

  // Checking an application shows at once and does not move its row.
  auto* konsole = scene_->Find("row_kde-org.kde.konsole.desktop");
  ASSERT_NE(konsole, nullptr);
  const qreal y = konsole->y();
  scene_->Click(scene_->Find("box_kde-org.kde.konsole.desktop"));
  EXPECT_TRUE(app::testing::WaitUntil([&] {
    auto* box = scene_->Find("box_kde-org.kde.konsole.desktop");
    return box && box->property("checkState").toInt() == Qt::Checked;
  }));
  EXPECT_EQ(scene_->Find("row_kde-org.kde.konsole.desktop")->y(), y);

  scene_->Click(scene_->Find("searchButton"));
  auto* field = scene_->Find("searchField");
  ASSERT_NE(field, nullptr);
  field->setProperty("text", "FIRE");
  EXPECT_TRUE(app::testing::WaitUntil([&] { return ListCount() == 1; }));
  EXPECT_NE(scene_->Find("row_firefox-esr.desktop"), nullptr);
  field->setProperty("text", "org.gnome");
  EXPECT_TRUE(app::testing::WaitUntil([&] { return ListCount() == 0; }));
  auto* close = scene_->Find("closeSearchButton");
  ASSERT_NE(close, nullptr);
  // Pressed through its signal: a second click this soon would count as a double click.
  ASSERT_TRUE(QMetaObject::invokeMethod(close, "clicked"));
  EXPECT_EQ(field->property("text").toString(), "");
  EXPECT_TRUE(app::testing::WaitUntil([&] { return ListCount() == 5; }));

  // "Proxy all apps" stores the mode off and closes the page.
  scene_->Click(scene_->Find("modeChooser"));
  QQuickItem* all = nullptr;
  ASSERT_TRUE(
      app::testing::WaitUntil([&] { return (all = scene_->Find("mode_0")) && all->isVisible(); }));
  EXPECT_EQ(all->property("text").toString(), "Proxy all apps");
  scene_->Click(all);
  EXPECT_TRUE(app::testing::WaitUntil(
      [&] { return scene_->window()->property("closes").toInt() == 1; }));
  EXPECT_EQ(bench_.preferences->perAppProxyMode().Read(), PerAppProxyMode::kOff);
}

// The page as start-up sets it up: over holders of its own, registered under its name, and
// loadable from the registered address with the fixture's applications listed.
TEST(PerAppProxyPageSetUpTest, RegistersThePageOverItsOwnHolders) {
  testing::ListsBench bench;
  qputenv("XDG_DATA_DIRS", QDir::current().absoluteFilePath("tests/fixtures/xdg").toUtf8());
  qputenv("XDG_DATA_HOME", bench.dir.filePath("no-home").toUtf8());
  bench.preferences->perAppProxyMode().Notifier().Update(PerAppProxyMode::kInclude);
  core::http_client::DioHttpClient http{std::chrono::seconds(15), "quarn-test"};
  PerAppProxyServices services;
  services.db = bench.db.get();
  services.http = &http;
  services.store = bench.store;
  services.preferences = bench.preferences.get();
  services.options = bench.options.get();
  services.file_dialogs = &bench.dialogs;
  services.clipboard = &bench.clipboard;
  auto set_up = SetUpPerAppProxyPage(std::move(services));
  EXPECT_EQ(PerAppProxyPageModel::Instance(), &set_up->model());
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !set_up->model().loading(); }));
  EXPECT_EQ(set_up->model().rowCount(), 5);

  const QUrl page =
      core::router::adaptive_layout::PageRegistry::Instance()->componentOf("PerAppProxyPage");
  ASSERT_TRUE(page.isValid());
  const std::string scene = R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 600; height: 800; visible: true
    Loader { anchors.fill: parent; source: ")" + page.toString().toStdString() + R"(" }
}
)";
  {
    app::testing::OffscreenScene shown(scene.c_str());
    ASSERT_TRUE(shown.ready()) << shown.error();
    ASSERT_TRUE(app::testing::WaitUntil([&] { return shown.Find("perAppProxyPage") != nullptr; }));
    EXPECT_TRUE(app::testing::WaitUntil(
        [&] { return shown.Find("row_org.gnome.Maps.desktop") != nullptr; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  set_up.reset();
  EXPECT_EQ(PerAppProxyPageModel::Instance(), nullptr);
}

}  // namespace
}  // namespace app::features::per_app_proxy

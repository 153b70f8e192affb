// The per-app proxy page in an offscreen window over the fixture desktop entries, a real app
// database and real preferences: the rows by priority, search by display name and "Proxy all
// apps".
#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QQmlProperty>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/features/per_app_proxy/per_app_proxy_page_model.h"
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
    ASSERT_TRUE(dir_.isValid());
    qputenv("XDG_DATA_DIRS", QDir::current().absoluteFilePath("tests/fixtures/xdg").toUtf8());
    qputenv("XDG_DATA_HOME", dir_.filePath("no-home").toUtf8());
    auto store = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    ASSERT_TRUE(store.ok());
    preferences_ = std::make_unique<core::preferences::Preferences>(*store);
    preferences_->perAppProxyMode().Notifier().Update(PerAppProxyMode::kInclude);
    options_ = std::make_unique<settings::data::ConfigOptions>(*store);
    region_ = MakeAutoAppsSelectionRegion(*store);
    db_ = std::make_unique<core::db::Db>(dir_.filePath("db.sqlite"));
    dao_ = std::make_unique<AppProxyDao>(*db_);
    ASSERT_TRUE(QCoro::waitFor(dao_->updatePkg(AppProxyMode::kInclude, "org.gnome.Maps.desktop"))
                    .ok());
    PerAppProxyPageModel::Dependencies deps;
    deps.lists.dao = dao_.get();
    deps.lists.apps = &apps_;
    deps.lists.auto_selection = &lists_;
    deps.lists.preferences = preferences_.get();
    deps.lists.auto_apps_region = region_.get();
    deps.lists.options = options_.get();
    deps.lists.toasts = &toasts_;
    deps.lists.file_dialogs = &dialogs_;
    deps.lists.clipboard = &clipboard_;
    deps.lists.translations = core::localization::Translations::CreateEnglish();
    deps.loading = &loading_;
    model_ = std::make_unique<PerAppProxyPageModel>(std::move(deps));
    PerAppProxyPageModel::SetInstance(model_.get());
    QCoro::waitFor(model_->Load());
    scene_ = std::make_unique<testing::OffscreenScene>(kScene);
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

  QTemporaryDir dir_;
  std::unique_ptr<core::preferences::Preferences> preferences_;
  std::unique_ptr<settings::data::ConfigOptions> options_;
  std::unique_ptr<AutoAppsRegionOption> region_;
  std::unique_ptr<core::db::Db> db_;
  std::unique_ptr<AppProxyDao> dao_;
  DesktopEntryApps apps_;
  NoLists lists_;
  core::notification::ToastOverlay overlay_{nullptr};
  core::notification::InAppNotificationController toasts_{&overlay_};
  settings::notifier::FixedFileDialogs dialogs_;
  settings::notifier::MemoryClipboard clipboard_;
  AppProxyLoading loading_;
  std::unique_ptr<PerAppProxyPageModel> model_;
  std::unique_ptr<testing::OffscreenScene> scene_;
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
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto* box = scene_->Find("box_kde-org.kde.konsole.desktop");
    return box && box->property("checkState").toInt() == Qt::Checked;
  }));
  EXPECT_EQ(scene_->Find("row_kde-org.kde.konsole.desktop")->y(), y);

  scene_->Click(scene_->Find("searchButton"));
  auto* field = scene_->Find("searchField");
  ASSERT_NE(field, nullptr);
  field->setProperty("text", "FIRE");
  EXPECT_TRUE(testing::WaitUntil([&] { return ListCount() == 1; }));
  EXPECT_NE(scene_->Find("row_firefox-esr.desktop"), nullptr);
  field->setProperty("text", "org.gnome");
  EXPECT_TRUE(testing::WaitUntil([&] { return ListCount() == 0; }));
  auto* close = scene_->Find("closeSearchButton");
  ASSERT_NE(close, nullptr);
  // Pressed through its signal: a second click this soon would count as a double click.
  ASSERT_TRUE(QMetaObject::invokeMethod(close, "clicked"));
  EXPECT_EQ(field->property("text").toString(), "");
  EXPECT_TRUE(testing::WaitUntil([&] { return ListCount() == 5; }));

  // "Proxy all apps" stores the mode off and closes the page.
  scene_->Click(scene_->Find("modeChooser"));
  QQuickItem* all = nullptr;
  ASSERT_TRUE(
      testing::WaitUntil([&] { return (all = scene_->Find("mode_0")) && all->isVisible(); }));
  EXPECT_EQ(all->property("text").toString(), "Proxy all apps");
  scene_->Click(all);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return scene_->window()->property("closes").toInt() == 1; }));
  EXPECT_EQ(preferences_->perAppProxyMode().Read(), PerAppProxyMode::kOff);
}

}  // namespace
}  // namespace app::features::per_app_proxy

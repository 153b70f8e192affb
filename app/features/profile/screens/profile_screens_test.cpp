// The profile screens over a real profile repository: the pages registered under the route
// table's names show the stored profiles, the list state is shared by the screens that show it
// and dropped after the last, and the details page stores an edit through the repository. The
// home page shows the active profile's main tile from the same repository.
#include "app/features/profile/screens/profile_screens.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlExpression>
#include <QSignalSpy>

#include <set>

#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/bottom_sheets/bottom_sheets_test_support.h"
#include "app/core/router/breakpoint.h"
#include "app/core/router/router.h"
#include "app/features/home/home_page.h"
#include "app/features/profile/add/profile_actions.h"
#include "app/features/profile/data/profile_dao.h"
#include "app/features/profile/update/update_profile_notifier.h"
#include "app/features/profile/screens/profile_screens_test_support.h"
#include "app/infrastructure/vpn/stored_active_profile.h"
#include "app/utils/async_event.h"

// The home page's own modules, for the tests that show the main tile in its place.
Q_IMPORT_QML_PLUGIN(QuarnVPN_HomePlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_CommonPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_ThemePlugin)

namespace app::features::profile::screens {
namespace {

using core::router::bottom_sheets::testing::SheetRecorder;

constexpr char kConfig[] =
    R"({"outbounds":[{"type":"socks","tag":"office","server":"127.0.0.1","server_port":1080},)"
    R"({"type":"selector","tag":"select","outbounds":["office"]},{"type":"direct","tag":"direct"}]})";

QJsonDocument Json(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text));
}

TEST(ProfileScreensTest, RegistersThePagesAndTheSheetUnderTheirNames) {
  testing::ScreensBench bench;
  bench.Bind();
  const auto* pages = core::router::adaptive_layout::PageRegistry::Instance();
  EXPECT_TRUE(pages->componentOf("ProfilesPage").toString().endsWith("/ProfilesScreen.qml"));
  EXPECT_TRUE(
      pages->componentOf("ProfileDetailsPage").toString().endsWith("/ProfileDetailsScreen.qml"));
  EXPECT_TRUE(core::router::bottom_sheets::BottomSheetsNotifier::Instance()
                  ->componentOf("profilesOverview")
                  .toString()
                  .endsWith("/ProfilesSheet.qml"));
}

TEST(ProfileScreensTest, TheScreensShareOneListStateUntilTheLastLetsGo) {
  testing::ScreensBench bench;
  {
    ProfilesHandle unbound;
    EXPECT_EQ(unbound.notifier(), nullptr);
  }
  bench.Bind();
  auto page = std::make_unique<ProfilesHandle>();
  auto sheet = std::make_unique<ProfilesHandle>();
  ASSERT_NE(page->notifier(), nullptr);
  EXPECT_EQ(page->notifier(), sheet->notifier());
  auto* shared = qobject_cast<overview::ProfilesNotifier*>(page->notifier());
  // The list's watch has started (the database answers on its own thread).
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !shared->loading(); }));
  QSignalSpy listed(shared, &overview::ProfilesNotifier::listChanged);
  shared->sort().ChangeSort(data::ProfilesSort::kName);
  ASSERT_TRUE(app::testing::WaitUntil([&] { return listed.count() > 0; }));
  page.reset();
  EXPECT_EQ(sheet->notifier(), shared);
  sheet.reset();
  // The next screen starts over at "Recently updated", newest first.
  ProfilesHandle next;
  auto* fresh = qobject_cast<overview::ProfilesNotifier*>(next.notifier());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->sort().by(), data::ProfilesSort::kLastUpdate);
  EXPECT_TRUE(fresh->sort().descending());
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !fresh->loading(); }));
  // Screens that end take the state with them; the handle shows none, and a new one gets none.
  QSignalSpy changed(&next, &ProfilesHandle::notifierChanged);
  bench.screens->End();
  EXPECT_EQ(next.notifier(), nullptr);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(ProfilesHandle().notifier(), nullptr);
}

TEST(ProfileScreensTest, TheProfilesRouteShowsATilePerStoredProfile) {
  testing::ScreensBench bench;
  bench.AddLocal(kConfig);
  bench.AddLocal(kConfig);
  const auto rows = bench.Rows();
  ASSERT_EQ(rows.size(), 2u);
  bench.Bind();
  ASSERT_TRUE(bench.Show("import QuarnVPN.AdaptiveLayout",
                         R"(PageFrame { anchors.fill: parent; pageName: "ProfilesPage" })"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return bench.All("profileName").size() == 2; }));
  std::set<QString> shown, stored;
  for (QQuickItem* name : bench.All("profileName")) shown.insert(name->property("text").toString());
  for (const auto& row : rows) stored.insert(QString::fromStdString(row.name));
  EXPECT_EQ(shown, stored);
  // Each list tile holds the actions menu.
  EXPECT_EQ(bench.All("profileMenuButton").size(), 2u);
  // Sort opens the sort dialog on the list's order.
  bench.Click(bench.One("sortButton"));
  ASSERT_TRUE(app::testing::WaitUntil([&] {
    QObject* dialog = bench.window()->findChild<QObject*>("sortDialog");
    return dialog && dialog->property("opened").toBool();
  }));
}

TEST(ProfileScreensTest, TheDetailsRouteStoresARenameThroughTheRepository) {
  testing::ScreensBench bench;
  const std::string id = bench.AddLocal(kConfig);
  ASSERT_FALSE(id.empty());
  bench.Bind();
  bench.core.calls.clear();
  ASSERT_TRUE(bench.RenameOnDetailsPage(id, "Office"));
  // Only the proxies went to the core, from the profile's own work file.
  EXPECT_EQ(Json(bench.File(id)),
            Json(R"({"outbounds":[{"type":"socks","tag":"office","server":"127.0.0.1",)"
                 R"("server_port":1080}],"endpoints":[]})"));
  ASSERT_EQ(bench.core.calls.size(), 1u);
  const std::string temp = bench.paths.tempFile(QString::fromStdString(id)).toStdString();
  EXPECT_TRUE(bench.core.calls[0].ends_with(" " + temp)) << bench.core.calls[0];
  EXPECT_TRUE(temp.ends_with("/" + id + ".tmp.json")) << temp;
}

TEST(ProfileScreensTest, ThePageAndTheSheetRouteUpdateEditAndTheWayHome) {
  testing::ScreensBench bench;
  const std::string id = bench.AddLocal(kConfig);
  int updates = 0;
  ProfileScreensServices services;
  services.update_all = [&] { ++updates; };
  bench.Bind(std::move(services));
  // A narrow window: the details route sits under "home".
  core::router::ActiveBreakpointNotifier::Instance()->updateWidth(480);
  core::router::Router* router = core::router::GoRouterNotifer::Instance()->router();
  router->setIntroCompleted(true);
  ASSERT_TRUE(bench.Show("import QuarnVPN.AdaptiveLayout\nimport QuarnVPN.BottomSheets",
                         R"(PageFrame { width: 480; height: 400; pageName: "ProfilesPage" }
                            Loader { objectName: "sheet"; y: 400; width: 480; height: 400
                                     source: BottomSheetsNotifier.componentOf("profilesOverview") })"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return bench.All("actionsMenu").size() == 2; }));
  QQuickItem* sheet = bench.One("sheet")->property("item").value<QQuickItem*>();
  ASSERT_NE(sheet, nullptr);
  // Update subscriptions, from the page's tool bar and from the sheet.
  for (QQuickItem* button : bench.All("updateSubscriptions")) bench.Click(button);
  EXPECT_EQ(updates, 2);

  // Edit from the sheet's tile closes the sheet and opens the profile's details.
  QSignalSpy closed(sheet, SIGNAL(closeRequested()));
  QQuickItem* holder = testing::FindAll(sheet, "actionsMenu").front();
  QObject* menu = holder->property("item").value<QObject*>()->property("menu").value<QObject*>();
  QQmlExpression edit(bench.engine()->rootContext(), menu, "itemAt(1).text");
  ASSERT_EQ(edit.evaluate().toString(), "Edit");
  QQmlExpression(bench.engine()->rootContext(), menu, "itemAt(1).triggered()").evaluate();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(router->location().toStdString(), "/home/profile-details/" + id);

  // Deleting the last profile sends the page home.
  ProfilesHandle list;
  qobject_cast<overview::ProfilesNotifier*>(list.notifier())->remove(QString::fromStdString(id));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return router->location() == "/home"; }));
  EXPECT_TRUE(bench.Rows().empty());
}

// Profile updates that run until `done` is set, and then succeed.
class HeldUpdates : public add::ProfileActions {
 public:
  QCoro::Task<data::ProfileStatus> addLocal(std::string) override { co_return std::nullopt; }
  QCoro::Task<data::ProfileStatus> upsertRemote(
      std::string url, std::optional<model::UserOverride>,
      std::shared_ptr<core::http_client::CancelToken>) override {
    urls.push_back(url);
    co_await done.Wait();
    co_return std::nullopt;
  }
  QCoro::Task<data::ProfileResult<std::vector<model::ProfileEntity>>> firstList() override {
    co_return std::vector<model::ProfileEntity>();
  }
  utils::AsyncEvent done;
  std::vector<std::string> urls;
};

// The home page over the profile table as the application runs it: the active profile read by
// the connection's source, the tile by the profile screens, both over one database.
class HomeTileTest : public ::testing::Test {
 protected:
  HomeTileTest() {
    (void)QCoro::waitFor(active_.Start());
    home::HomeScreenServices services;
    services.active_profile = &active_;
    home_ = std::make_unique<home::HomeScreen>(std::move(services));
    home::RegisterHomePage();
    ProfileScreensServices screens;
    screens.updates = &updates_;
    bench_.Bind(std::move(screens));
  }
  ~HomeTileTest() override {
    bench_.scene.reset();
    bench_.screens.reset();
    home_.reset();
  }

  // A remote profile with 4 of 8 GiB used and 10 days left, stored as the active one.
  std::string AddRemote(const std::string& name) {
    model::RemoteProfileEntity remote;
    remote.id = "remote-" + name;
    remote.name = name;
    remote.url = "https://example.com/sub";
    remote.last_update = QDateTime::currentDateTime();
    model::SubscriptionInfo info;
    info.upload = int64_t{3} << 30;
    info.download = int64_t{1} << 30;
    info.total = int64_t{8} << 30;
    info.expire = QDateTime::currentDateTime().addDays(10).addSecs(3600);
    remote.sub_info = info;
    // The row and its configuration file, as an update publishes them.
    tarvex::testing::WriteText(bench_.paths.file(QString::fromStdString(remote.id)).toStdString(),
                               kConfig);
    EXPECT_TRUE(
        QCoro::waitFor(bench_.dao.insert(data::ProfileEntityMapper::ToInsertEntry(remote))).ok());
    EXPECT_EQ(QCoro::waitFor(bench_.repository.setAsActive(remote.id)), std::nullopt);
    return remote.id;
  }
  bool ShowHome(double width) {
    core::router::ActiveBreakpointNotifier::Instance()->updateWidth(width);
    const QUrl url =
        core::router::adaptive_layout::PageRegistry::Instance()->componentOf("HomePage");
    return bench_.Show("", QStringLiteral("Loader { anchors.fill: parent; source: \"%1\" }")
                               .arg(url.toString()));
  }
  // The main tile's name once it shows `name`.
  bool Shows(const QString& name) {
    return app::testing::WaitUntil([&] {
      QQuickItem* tile = bench_.One("mainProfileTile");
      if (!tile || !tile->isVisible()) return false;
      auto names = testing::FindAll(tile, "profileName");
      return names.size() == 1 && names[0]->property("text").toString() == name;
    });
  }
  QQuickItem* InTile(const char* name) {
    auto found = testing::FindAll(bench_.One("mainProfileTile"), QString::fromLatin1(name));
    return found.empty() ? nullptr : found.front();
  }
  QString TextOf(const char* name) {
    QQuickItem* item = InTile(name);
    return item ? item->property("text").toString() : QString("<none>");
  }

  testing::ScreensBench bench_;
  infrastructure::vpn::StoredActiveProfile active_{bench_.dao};
  std::unique_ptr<home::HomeScreen> home_;
  SheetRecorder sheets_;
  HeldUpdates held_;
  update::UpdateProfileNotifiers updates_{[this] {
    update::UpdateDependencies deps;
    deps.profiles = &held_;
    deps.translations = core::localization::Translations::CreateEnglish();
    deps.show_success_toast = [](const QString&) {};
    deps.show_error_toast = [](const QString&) {};
    return deps;
  }()};
};

TEST_F(HomeTileTest, TheActiveProfileShowsItsTileAndATapOpensTheProfilesSheet) {
  const std::string local = bench_.AddLocal(kConfig);
  AddRemote("Office <b>\"x\"</b>");
  ASSERT_TRUE(ShowHome(480));
  ASSERT_TRUE(Shows("Office <b>\"x\"</b>"));
  EXPECT_EQ(InTile("profileName")->property("textFormat").toInt(), Qt::PlainText);
  // The usage line and the update button of a remote profile; its place is no longer the
  // add-subscription card.
  EXPECT_EQ(TextOf("trafficText"), "4 GiB / 8 GiB");
  EXPECT_EQ(TextOf("remainingText"), "10 days remaining");
  EXPECT_TRUE(InTile("usageBar")->isVisible());
  QQuickItem* update = InTile("updateButton");
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->isVisible());
  EXPECT_TRUE(update->isEnabled());
  EXPECT_EQ(bench_.One("home_insight_addSubscription"), nullptr);

  // On a narrow window a tap opens the profiles sheet.
  bench_.Click(InTile("profileName"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !sheets_.names.empty(); }));
  EXPECT_EQ(sheets_.names, std::vector<QString>{"profilesOverview"});

  // Another active profile: the tile follows; a local profile has no action area.
  ASSERT_EQ(QCoro::waitFor(bench_.repository.setAsActive(local)), std::nullopt);
  ASSERT_TRUE(Shows(QString::fromStdString(bench_.Rows().front().name)));
  EXPECT_FALSE(InTile("actionArea")->isVisible());
  EXPECT_FALSE(InTile("usageBar")->isVisible());
}

TEST_F(HomeTileTest, TheUpdateButtonIsOffWhileTheProfilesUpdateRuns) {
  AddRemote("Office");
  ASSERT_TRUE(ShowHome(480));
  ASSERT_TRUE(Shows("Office"));
  QQuickItem* update = InTile("updateButton");
  ASSERT_TRUE(update->isEnabled());
  bench_.Click(update);
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !InTile("updateButton")->isEnabled(); }));
  EXPECT_EQ(held_.urls, std::vector<std::string>{"https://example.com/sub"});
  // A tap while it runs starts no second update; the button comes back when it ends.
  bench_.Click(InTile("updateButton"));
  EXPECT_EQ(held_.urls.size(), 1u);
  held_.done.Set();
  ASSERT_TRUE(app::testing::WaitUntil([&] { return InTile("updateButton")->isEnabled(); }));
  EXPECT_EQ(held_.urls.size(), 1u);
}

TEST_F(HomeTileTest, OnAWideWindowATapGoesToTheProfilesPage) {
  AddRemote("Office");
  core::router::Router* router = core::router::GoRouterNotifer::Instance()->router();
  router->setIntroCompleted(true);
  core::router::GoRouterNotifer::Instance()->setHasAnyProfile(true);
  ASSERT_TRUE(ShowHome(1200));
  ASSERT_TRUE(Shows("Office"));
  bench_.Click(InTile("profileName"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return router->location() == "/profiles"; }))
      << router->location().toStdString();
  EXPECT_TRUE(sheets_.names.empty());
}

TEST_F(HomeTileTest, DeletingTheLastProfileBringsBackTheAddCard) {
  const std::string id = AddRemote("Office");
  ASSERT_TRUE(ShowHome(480));
  ASSERT_TRUE(Shows("Office"));
  EXPECT_EQ(bench_.One("home_insight_addSubscription"), nullptr);
  // Deleted from the profiles list, as from its actions menu once confirmed.
  ProfilesHandle list;
  auto* profiles = qobject_cast<overview::ProfilesNotifier*>(list.notifier());
  ASSERT_TRUE(app::testing::WaitUntil([&] { return profiles->profiles().size() == 1; }));
  profiles->remove(QString::fromStdString(id));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return bench_.Rows().empty(); }));
  ASSERT_TRUE(app::testing::WaitUntil(
      [&] { return bench_.One("home_insight_addSubscription") != nullptr; }));
  EXPECT_EQ(bench_.One("mainProfileTile"), nullptr);
  EXPECT_FALSE(bench_.One("home_profile_tile")->property("active").toBool());
}

}  // namespace
}  // namespace app::features::profile::screens

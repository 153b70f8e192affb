// The profile screens over a real profile repository: the pages registered under the route
// table's names show the stored profiles, the list state is shared by the screens that show it
// and dropped after the last, and the details page stores an edit through the repository.
#include "app/features/profile/screens/profile_screens.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlExpression>
#include <QSignalSpy>

#include <set>

#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/breakpoint.h"
#include "app/core/router/router.h"
#include "app/features/profile/screens/profile_screens_test_support.h"

namespace app::features::profile::screens {
namespace {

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

}  // namespace
}  // namespace app::features::profile::screens

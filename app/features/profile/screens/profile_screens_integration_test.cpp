// The profile screens with outside parts: the QR code of "Show URL QR" read back by zbarimg
// (zbar-tools), and deleting the active profile while the real connection notifier is connected
// through the fake core library, with the connection following the profile table.
#include "app/features/profile/screens/profile_screens.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>
#include <QQmlContext>
#include <QQmlExpression>

#include "app/application/vpn/use_cases.h"
#include "app/core/http_client/scripted_server_test_support.h"
#include "app/core/preferences/preferences.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/profile/screens/profile_screens_test_support.h"
#include "app/infrastructure/vpn/connection_repository.h"
#include "app/infrastructure/vpn/connection_test_support.h"
#include "app/infrastructure/vpn/stored_active_profile.h"
#include "app/quarnvpncore/core_service.h"

namespace app::features::profile::screens {
namespace {

using infrastructure::vpn::testing::Settle;
using Kind = connection::ConnectionStatus::Kind;

// A single proxy and no "endpoints" key. The rename test compares the stored file with the
// converted form, which has gained an empty "endpoints" array.
constexpr char kConfig[] =
    R"({"outbounds":[{"type":"socks","tag":"office","server":"127.0.0.1","server_port":1080}]})";

// What zbarimg reads in the image; "" when it reads nothing.
QString Decode(const QImage& image, const std::string& folder) {
  const QString png = QString::fromStdString(folder + "/qr.png");
  // EXPECT rather than ASSERT: gtest's fatal assertions need a function returning void. After a
  // failed save the caller's comparison still judges the result.
  EXPECT_TRUE(image.save(png));
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", png});
  // Also false when the program could not be started, so a missing tool fails here with its own
  // message instead of only as an empty text.
  EXPECT_TRUE(zbar.waitForFinished(30000)) << "zbarimg (zbar-tools) missing";
  // zbarimg ends its output with a newline, and --raw leaves out the code type it would otherwise
  // print in front.
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST(ProfileScreensIntegrationTest, ShowUrlQrFromTheTilesMenuDecodesToTheShareLink) {
  core::http_client::testing::ScriptedServer server(R"({"/sub": [{"body": "ss://a#A"}]})");
  ASSERT_TRUE(server.Ready());
  testing::ScreensBench bench;
  // Stored before the screens are bound, so the page has its one row, and with it the single
  // actions menu awaited below.
  ASSERT_EQ(QCoro::waitFor(bench.repository.upsertRemote(server.Url("/sub"))), std::nullopt);
  bench.Bind();
  // The page alone is not enough: the menu's entry opens a dialog, and DialogHost gives it a place
  // in the same window.
  ASSERT_TRUE(bench.Show("import QuarnVPN.AdaptiveLayout\nimport QuarnVPN.Dialogs",
                         R"(PageFrame { anchors.fill: parent; pageName: "ProfilesPage" }
                            DialogHost {})"));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return bench.All("actionsMenu").size() == 1; }));
  QObject* adaptive = bench.One("actionsMenu")->property("item").value<QObject*>();
  ASSERT_NE(adaptive, nullptr);
  QObject* menu = adaptive->property("menu").value<QObject*>();
  // The menu is the expression's scope object, so `menuAt` resolves on it. The entry is reached by
  // position, and checking its text first keeps a reordered menu from triggering another action.
  QQmlExpression title(bench.engine()->rootContext(), menu, "menuAt(1).itemAt(1).text");
  ASSERT_EQ(title.evaluate().toString(), "Show URL QR");
  QQmlExpression trigger(bench.engine()->rootContext(), menu, "menuAt(1).itemAt(1).triggered()");
  trigger.evaluate();
  ASSERT_FALSE(trigger.hasError()) << trigger.error().toString().toStdString();
  // The dialog cannot be found until it has been made, hence the null check. The window is grabbed
  // only once it is open, as an earlier image could lack the code.
  ASSERT_TRUE(app::testing::WaitUntil([&] {
    QObject* dialog = bench.window()->findChild<QObject*>("qrCodeDialog");
    return dialog && dialog->property("opened").toBool();
  }));
  QObject* dialog = bench.window()->findChild<QObject*>("qrCodeDialog");
  const QString name = QString::fromStdString(bench.Rows()[0].name);
  EXPECT_EQ(dialog->property("message").toString(), name);
  // The name follows the address as its fragment: a row named "A" gives ".../sub#A". It is joined
  // as it stands, so the comparison holds for names that need no percent-encoding.
  EXPECT_EQ(Decode(bench.window()->grabWindow(), bench.dir.path()),
            QString::fromStdString(server.Url("/sub")) + "#" + name);
}

constexpr char kHeld[] = R"({"CoreInfoListener": {"hold": true}})";
// Unlike `kHeld`, this script has the listener report a started core before it holds.
constexpr char kStarted[] =
    R"({"CoreInfoListener": {"responses": [{"core_state": "STARTED"}], "hold": true}})";

TEST(ProfileScreensIntegrationTest, DeletingTheActiveProfileEndsTheConnectionBeforeTheRowGoes) {
  testing::ScreensBench bench;
  // Both profiles have the same content, so only their ids tell them apart. Which one is active is
  // read from the table below, not assumed from the order of adding.
  const std::string first = bench.AddLocal(kConfig);
  const std::string second = bench.AddLocal(kConfig);
  infrastructure::vpn::StoredActiveProfile active(bench.dao);
  QCoro::waitFor(active.Start());
  ASSERT_TRUE(active.Current().has_value());
  const std::string active_id = model::IdOf(*active.Current());

  // The connection over the fake core, following the profile table's active profile.
  infrastructure::vpn::testing::ConnectionBench link;
  link.Script(kHeld);
  core::preferences::Preferences preferences(link.store);
  infrastructure::vpn::ConnectionVpnRepository vpn(*link.repository);
  application::vpn::ConnectUseCase connect(vpn);
  application::vpn::DisconnectUseCase disconnect(vpn);
  application::vpn::ReconnectUseCase reconnect(vpn);
  connection::ConnectionNotifierDependencies deps;
  deps.repository = link.repository.get();
  deps.connect = &connect;
  deps.disconnect = &disconnect;
  deps.reconnect = &reconnect;
  deps.service_mode = &link.options->serviceMode();
  deps.preferences = &preferences;
  deps.active_profile = &active;
  deps.restart_signal = &link.restart;
  deps.translations = core::localization::Translations::CreateEnglish();
  // The dependencies are raw pointers to locals. The notifier is declared after them and so is
  // destroyed before them.
  connection::ConnectionNotifier notifier(std::move(deps));
  ASSERT_EQ(QCoro::waitFor(link.repository->Setup()), std::nullopt);
  ASSERT_TRUE(app::testing::WaitUntil([&] { return notifier.state().Is(Kind::kDisconnected); }));
  // The delay keeps Start pending long enough to change the script. The task runs without being
  // awaited; once the call is counted, `kStarted` lets the listener report the running core, and
  // only then is the task waited for.
  link.Script(R"({"Start": {"delay": 0.3}, "CoreInfoListener": {"hold": true}})");
  auto toggle = notifier.ToggleConnection(true);
  ASSERT_TRUE(app::testing::WaitUntil([&] { return link.CallCount("Start") == 1; }));
  link.Script(kStarted);
  QCoro::waitFor(std::move(toggle));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return notifier.service_running(); }));

  // The screens end the connection through the notifier; the rows are counted when it is over.
  std::vector<size_t> rows_when_aborted;
  ProfileScreensServices services;
  // The count is taken after the abort has completed, so it shows whether the deletion waited for
  // the connection to end.
  services.abort_connection = [&]() -> QCoro::Task<void> {
    co_await notifier.AbortConnection();
    rows_when_aborted.push_back(bench.Rows().size());
  };
  bench.Bind(std::move(services));
  // Holds the shared list state for the rest of the test; without a handle there would be no
  // notifier to delete through.
  ProfilesHandle handle;
  auto* profiles = qobject_cast<overview::ProfilesNotifier*>(handle.notifier());
  ASSERT_TRUE(app::testing::WaitUntil([&] { return !profiles->loading(); }));
  profiles->remove(QString::fromStdString(active_id));
  ASSERT_TRUE(app::testing::WaitUntil([&] { return bench.Rows().size() == 1; }));
  // One abort with both rows still stored. Deleting first would give {1}, no abort an empty list,
  // and a repeated abort {2, 2}.
  EXPECT_EQ(rows_when_aborted, std::vector<size_t>{2});
  EXPECT_EQ(link.CallCount("Stop"), 1);
  const auto rows = bench.Rows();
  EXPECT_EQ(rows[0].id, active_id == first ? second : first);
  EXPECT_TRUE(rows[0].active);
  // The table already marks the new active profile, but the connection's source learns of it
  // asynchronously, so it is waited for before checking that nothing starts.
  ASSERT_TRUE(app::testing::WaitUntil([&] {
    return active.Current() && model::IdOf(*active.Current()) == rows[0].id;
  }));
  // The new active profile starts nothing: the connection stays down.
  Settle(100);
  // The one Start is the toggle's own. Following the new profile with a connection would make it
  // 2, or raise Restart to 1.
  EXPECT_EQ(link.CallCount("Start"), 1);
  EXPECT_EQ(link.CallCount("Restart"), 0);
  EXPECT_TRUE(notifier.state().Is(Kind::kDisconnected));
  EXPECT_FALSE(notifier.service_running());
}

TEST(ProfileScreensIntegrationTest, ARenameOnTheDetailsPageReachesTheCoreFromTheWorkFile) {
  // The repository converts through the core facade and the fake core, whose peer copies.
  infrastructure::vpn::testing::ConnectionBench link;
  ASSERT_EQ(QCoro::waitFor(link.service->Setup()), std::nullopt);
  data::CoreServiceCalls<quarnvpncore::QuarnVPNCoreService> calls(*link.service);
  // The bench converts through `calls`, which is declared first and therefore outlives it.
  testing::ScreensBench bench(&calls);
  const std::string id = bench.AddLocal(kConfig);
  ASSERT_FALSE(id.empty());
  // The conversions from a work file (a full configuration is asked for by the file alone).
  auto conversions = [&] {
    std::vector<QJsonObject> out;
    for (const QJsonObject& request : link.Requests("Parse")) {
      if (request.contains("temp_path")) out.push_back(request);
    }
    return out;
  };
  // Adding the profile may already have converted from a work file, so the rename is measured
  // against this count: from 1 it must reach exactly 2, with the newest request last.
  const size_t converted = conversions().size();
  bench.Bind();
  ASSERT_TRUE(bench.RenameOnDetailsPage(id, "Office"));
  const auto requests = conversions();
  ASSERT_EQ(requests.size(), converted + 1);
  EXPECT_EQ(requests.back()["temp_path"].toString(),
            bench.paths.tempFile(QString::fromStdString(id)));
  // Checks the file name's form on its own, since the line above takes its expected path from the
  // same `paths` object the bench uses.
  EXPECT_TRUE(requests.back()["temp_path"].toString().endsWith(QString::fromStdString(id) +
                                                              ".tmp.json"));
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(bench.File(id))),
            QJsonDocument::fromJson(R"({"outbounds":[{"type":"socks","tag":"office",)"
                                    R"("server":"127.0.0.1","server_port":1080}],"endpoints":[]})"));
}

}  // namespace
}  // namespace app::features::profile::screens

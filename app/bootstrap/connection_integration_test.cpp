// The program's connection side against the real core library: the container's repository,
// notifier and wrapper over the core facade, the profile table and the preferences, connecting
// to a profile whose outbound is a local microsocks. The notifier follows the core's statuses
// from disconnected through connecting and connected back to disconnected, and a page from a
// local nginx comes through the mixed port while it is connected.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/bootstrap/app_container.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/profile/add/profile_adding.h"
#include "app/gen/quarnvpn_core_native_library.h"
#include "app/quarnvpncore/core_interface.h"
#include "app/testing/event_loop.h"
#include "app/testing/log_recorder.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tests/integration/proxy-outbounds/peers_test_support.h"

namespace app::bootstrap {
namespace {

using features::connection::ConnectionState;
using features::connection::StatusVariantName;
using Kind = features::connection::ConnectionStatus::Kind;
using ::testing::ElementsAre;

// The real core starts its engine: a minute at most.
bool WaitUntil(const std::function<bool()>& done) {
  return app::testing::WaitUntil(done, std::chrono::minutes(1));
}

// The statuses in the order heard, each variant once in a row (loading and errors left out).
std::vector<std::string> Collapsed(const std::vector<std::string>& statuses) {
  std::vector<std::string> out;
  for (const std::string& status : statuses) {
    if (out.empty() || out.back() != status) out.push_back(status);
  }
  return out;
}

// The dialog service's host, answering every dialog with a fixed value and keeping the names
// and arguments of those it was asked to open.
class ScriptedDialogs {
 public:
  explicit ScriptedDialogs(QVariant answer) {
    auto* dialogs = core::router::dialog::DialogNotifier::Instance();
    dialogs->setHost(&host_);
    QObject::connect(dialogs, &core::router::dialog::ModalRouteService::openRequested, &host_,
                     [this, dialogs, answer](int id, const QString& name, const QVariantMap& args) {
                       opened.emplace_back(name, args);
                       dialogs->finish(id, answer, true);
                     });
  }
  ~ScriptedDialogs() { core::router::dialog::DialogNotifier::Instance()->setHost(nullptr); }

  QStringList Names() const {
    QStringList names;
    for (const auto& [name, args] : opened) names << name;
    return names;
  }

  std::vector<std::pair<QString, QVariantMap>> opened;

 private:
  QObject host_;
};

class ContainerConnectionTest : public ::testing::Test {
 protected:
  ContainerConnectionTest()
      : container_(AppContainer::Options{core::app_info::Environment::kProd, nullptr,
                                         core::directories::QuarnWindowsPaths([this] {
                                           return std::optional<QString>(
                                               QString::fromStdString(dir_.File("roaming")));
                                         })}) {
    const std::string library_path = dir_.File("libquarnvpn-core.so");
    std::filesystem::copy_file(QUARN_REAL_CORE, library_path);
    library_ = std::make_unique<gen::QuarnVPNCoreNativeLibrary>(library_path);
    container_.SetCoreInterfaceFactory([this] {
      return std::make_unique<quarnvpncore::CoreInterfaceDesktop>(*library_,
                                                                  tarvex::testing::FreePort());
    });
  }
  ~ContainerConnectionTest() override {
    // As the program's end does: the bridge closed before the container goes.
    if (auto core = container_.coreService(); core.ok()) {
      (*core)->PrepareForExit();
      (void)QCoro::waitFor((*core)->CloseBridge());
    }
    QCoreApplication::processEvents();
  }

  // The options, the active profile and the connection wrapper.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(SetUpOptions());
    ASSERT_NO_FATAL_FAILURE(AddActiveLocalProfile());
    // Start-up's order: the wrapper bound with the shell (here), then `Start`.
    auto wrapper = container_.connectionWrapper();
    ASSERT_TRUE(wrapper.ok()) << wrapper.error().message();
    notifier_ = &(*wrapper)->notifier();
    EXPECT_EQ(*container_.connectionNotifier(), notifier_);
  }
  // The active profile and the core's set-up, until the notifier shows disconnected.
  void Start() {
    QCoro::waitFor((*container_.activeProfile())->Start());
    ASSERT_TRUE((*container_.activeProfile())->Current());
    QCoro::waitFor((*container_.coreService())->Init());
    ASSERT_TRUE(WaitUntil([&] { return notifier_->state().Is(Kind::kDisconnected); }))
        << LogText();
  }
  // Connects with the home button until the connection is up.
  void Connect() {
    QCoro::waitFor(notifier_->ToggleConnection(true));
    ASSERT_TRUE(WaitUntil([&] { return notifier_->service_running(); })) << LogText();
  }

  // The reconnects the connection notifier logged.
  int Reconnects() const {
    static constexpr char kLine[] = "ConnectionNotifier INFO active profile changed, reconnecting";
    return static_cast<int>(std::count(log_.lines().begin(), log_.lines().end(), kLine));
  }
  std::string LogText() const {
    std::string text;
    for (const std::string& line : log_.lines()) text += line + "\n";
    return text;
  }
  bool Fetch(const std::string& out) const {
    return tarvex::testing::Shell(
        "curl -sf --max-time 20 -x http://127.0.0.1:" + std::to_string(mixed_port_) + " -o " +
        out + " http://127.0.0.1:" + std::to_string(nginx_.port()) + "/page.txt");
  }

  // The options: the proxy mode, and a free port for every inbound and the control API (suites
  // run side by side).
  void SetUpOptions() {
    auto options = container_.configOptions();
    ASSERT_TRUE(options.ok()) << options.error().message();
    (*options)->serviceMode().Notifier().Update(features::settings::model::ServiceMode::kProxy);
    (*options)->mixedPort().Notifier().Update(mixed_port_);
    (*options)->clashApiPort().Notifier().Update(tarvex::testing::FreePort());
    (*options)->tproxyPort().Notifier().Update(tarvex::testing::FreePort());
    (*options)->directPort().Notifier().Update(tarvex::testing::FreePort());
    (*options)->redirectPort().Notifier().Update(tarvex::testing::FreePort());
  }
  // The profile text whose one outbound is the microsocks.
  std::string SocksProfile() const {
    return R"({"outbounds":[{"type":"socks","tag":"local","server":"127.0.0.1","server_port":)" +
           std::to_string(socks_.port()) +
           R"(,"version":"5","username":"quarn","password":"secret"}]})";
  }
  QString Configs() { return QDir(container_.appDirectories()->base_dir).filePath("configs"); }
  // The active profile in the profile table, its file in the support folder's configs.
  void AddActiveLocalProfile() {
    auto dao = container_.profileDao();
    ASSERT_TRUE(dao.ok()) << dao.error().message();
    const tarvex::Status inserted = QCoro::waitFor((*dao)->insert(
        core::db::ProfileEntriesCompanion::Insert("local", core::db::ProfileType::kLocal, true,
                                                  "Local", QDateTime::currentDateTimeUtc())));
    ASSERT_TRUE(inserted.ok()) << inserted.error().message();
    ASSERT_TRUE(QDir().mkpath(Configs()));
    tarvex::testing::WriteText(QDir(Configs()).filePath("local.json").toStdString(),
                               SocksProfile());
  }

  app::testing::ScopedLogRecorder log_;
  tarvex::testing::TempDir dir_;
  std::unique_ptr<gen::QuarnVPNCoreNativeLibrary> library_;
  AppContainer container_;
  tarvex::peers::Microsocks socks_{"quarn", "secret"};
  tarvex::outbound::socks::testing::Nginx nginx_{{{"page.txt", "quarn page\n"}}};
  uint16_t mixed_port_ = tarvex::testing::FreePort();
  features::connection::ConnectionNotifier* notifier_ = nullptr;
};

TEST_F(ContainerConnectionTest, TheNotifierFollowsTheRealCoreThroughAConnectAndADisconnect) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  ASSERT_TRUE(socks_.ok()) << socks_.Output();
  ASSERT_TRUE(nginx_.ok()) << nginx_.Log();

  ASSERT_NO_FATAL_FAILURE(Prepare());
  features::connection::ConnectionNotifier& notifier = *notifier_;
  std::vector<std::string> statuses;
  QObject::connect(&notifier, &features::connection::ConnectionNotifier::stateChanged, &notifier,
                   [&] {
                     if (notifier.state().form != ConnectionState::Form::kData) return;
                     statuses.emplace_back(StatusVariantName(notifier.state().status));
                   });
  ASSERT_NO_FATAL_FAILURE(Start());

  // The home button: connect.
  QCoro::waitFor(notifier.ToggleConnection(true));
  ASSERT_TRUE(WaitUntil([&] { return notifier.service_running(); })) << LogText();
  const std::string got = dir_.File("got.txt");
  ASSERT_TRUE(Fetch(got));
  EXPECT_EQ(tarvex::testing::ReadText(got), "quarn page\n");
  const auto& sent = (*container_.connectionRepository())->last_applied_options();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->set_system_proxy);
  EXPECT_FALSE(sent->enable_tun);

  // And again: disconnect.
  QCoro::waitFor(notifier.ToggleConnection(true));
  ASSERT_TRUE(WaitUntil([&] { return notifier.state().Is(Kind::kDisconnected); }))
      << LogText();
  EXPECT_FALSE(notifier.service_running());
  EXPECT_FALSE(Fetch(got + ".after"));

  // Each status in the core's order; the disconnect may pass its stopping status too quickly
  // to be reported.
  std::vector<std::string> heard = Collapsed(statuses);
  heard.erase(std::remove(heard.begin(), heard.end(), "Disconnecting"), heard.end());
  EXPECT_THAT(Collapsed(heard),
              ElementsAre("Disconnected", "Connecting", "Connected", "Disconnected"));
  for (const char* line : {"ConnectionNotifier INFO connection status: CONNECTING",
                           "ConnectionNotifier INFO connection status: CONNECTED",
                           "ConnectionNotifier INFO connection status: DISCONNECTED"}) {
    EXPECT_TRUE(log_.Has(line)) << line << "\n" << LogText();
  }
  EXPECT_FALSE(log_.Has("ConnectionNotifier INFO connection status: CONNECTION FAILURE"));
}

// A subscription link from outside the program (a second start, the scheme handler) goes through
// the container's profile repository only once the user confirmed it, and is stored with its
// file in the support folder's configs; declined, nothing is added.
TEST_F(ContainerConnectionTest, AnOutsideImportLinkAddsItsProfileOnlyWhenConfirmed) {
  tarvex::outbound::socks::testing::Nginx subscriptions{{{"sub", SocksProfile()}}};
  ASSERT_TRUE(subscriptions.ok()) << subscriptions.Log();
  ASSERT_TRUE(QCoro::waitFor((*container_.profileRepository())->init()) == std::nullopt);
  QCoro::waitFor((*container_.coreService())->Init());
  const QString link = "quarnvpn://import/http://127.0.0.1:" +
                       QString::number(subscriptions.port()) + "/sub#Office";

  features::profile::add::ProfileAdding::Services services;
  services.profiles = *container_.profileActions();
  services.client = *container_.httpClient();
  services.translations = core::localization::Translations::CreateEnglish();
  features::profile::add::ProfileAdding adding(std::move(services));
  auto rows = [this] { return *QCoro::waitFor((*container_.database())->SelectProfiles()); };

  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    ScriptedDialogs dialogs(accept);
    QCoro::waitFor(adding.notifier().AddExternal(link));
    ASSERT_FALSE(dialogs.opened.empty());
    EXPECT_EQ(dialogs.opened[0].first, "confirmation");
    EXPECT_TRUE(dialogs.opened[0].second["message"].toString().contains("127.0.0.1"))
        << dialogs.opened[0].second["message"].toString().toStdString();
    if (!accept) {
      EXPECT_EQ(dialogs.Names(), QStringList{"confirmation"});
      EXPECT_TRUE(rows().empty());
      continue;
    }
    const auto added = rows();
    ASSERT_EQ(added.size(), 1u) << LogText();
    EXPECT_EQ(added[0].name, "Office");
    EXPECT_TRUE(added[0].active);
    const QString file = QDir(Configs()).filePath(QString::fromStdString(added[0].id) + ".json");
    EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    // The list the update worker starts from.
    const auto listed = QCoro::waitFor((*container_.profileActions())->firstList());
    ASSERT_TRUE(std::holds_alternative<std::vector<features::profile::model::ProfileEntity>>(
        listed));
    EXPECT_EQ(std::get<1>(listed).size(), 1u);
  }
}

// A connect with WARP on and no stored consent opens the terms dialog of the container's one
// consent; declined, the connect ends with the missing-licence alert, stores no consent and
// starts nothing.
TEST_F(ContainerConnectionTest, AConnectWithWarpAndNoConsentAsksForTheTerms) {
  ASSERT_NO_FATAL_FAILURE(SetUpOptions());
  ASSERT_NO_FATAL_FAILURE(AddActiveLocalProfile());
  (*container_.configOptions())->enableWarp().Notifier().Update(true);
  features::connection::ConnectionNotifier& notifier = (*container_.connectionWrapper())->notifier();
  QCoro::waitFor((*container_.activeProfile())->Start());
  QCoro::waitFor((*container_.coreService())->Init());
  ASSERT_TRUE(WaitUntil([&] { return notifier.state().Is(Kind::kDisconnected); })) << LogText();

  ScriptedDialogs dialogs(false);
  QCoro::waitFor(notifier.ToggleConnection(true));
  ASSERT_TRUE(WaitUntil([&] { return dialogs.Names().contains("customAlert"); })) << LogText();
  EXPECT_EQ(dialogs.Names(), (QStringList{"warpLicense", "customAlert"}));
  const QVariantMap alert = dialogs.opened[1].second;
  EXPECT_TRUE((alert["title"].toString() + alert["message"].toString()).contains("Warp license"))
      << alert["title"].toString().toStdString() << " / " << alert["message"].toString().toStdString();
  EXPECT_FALSE((*container_.warpLicense())->ConsentGiven());
  EXPECT_FALSE(core::preferences::PreferencesProvider<bool>::Create(
                   *container_.sharedPreferences(), "warp-consent-given", false)
                   ->Read());
  EXPECT_FALSE(notifier.service_running());
}

// The options notifier over the running connection: two DNS changes in a row restart the
// connection once, with new options; a change after the connection is down does nothing.
TEST_F(ContainerConnectionTest, OptionChangesWhileConnectedReconnectOnce) {
  ASSERT_TRUE(socks_.ok()) << socks_.Output();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  auto watcher = container_.configOptionNotifier();
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto options = container_.configOptions();
  const std::string default_dns = (*options)->remoteDnsAddress().Read().toStdString();
  // A restart of the core shows as disconnecting, disconnected, connected.
  int restarts = 0;
  bool up_again = false;
  QObject scope;
  QObject::connect(notifier_, &features::connection::ConnectionNotifier::stateChanged, &scope,
                   [&] {
                     if (notifier_->state().form != ConnectionState::Form::kData) return;
                     if (notifier_->state().Is(Kind::kDisconnecting)) ++restarts;
                     if (restarts > 0 && notifier_->state().Is(Kind::kConnected)) up_again = true;
                   });
  const int reconnects = Reconnects();
  (*options)->remoteDnsAddress().Notifier().Update(QString("udp://9.9.9.9"));
  (*options)->remoteDnsAddress().Notifier().Update(QString("udp://1.0.0.1"));
  ASSERT_TRUE(WaitUntil([&] { return up_again; })) << LogText();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(Reconnects(), reconnects + 1) << LogText();
  const auto& sent = (*container_.connectionRepository())->last_applied_options();
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->remote_dns_address, default_dns);

  QCoro::waitFor(notifier_->ToggleConnection(true));
  ASSERT_TRUE(WaitUntil([&] { return notifier_->state().Is(Kind::kDisconnected); }))
      << LogText();
  restarts = 0;
  (*options)->remoteDnsAddress().Notifier().Update(QString("udp://8.8.4.4"));
  QCoreApplication::processEvents();
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(Reconnects(), reconnects + 1) << LogText();
  EXPECT_TRUE(notifier_->state().Is(Kind::kDisconnected));
}

// The settings page's menu, bound as start-up binds it: "export all to a file" writes the options
// where the file dialog points, credentials included.
TEST_F(ContainerConnectionTest, TheSettingsMenuExportsThroughTheFileDialog) {
  auto dialogs = std::make_unique<features::settings::notifier::FixedFileDialogs>();
  dialogs->save_path = QString::fromStdString(dir_.File("export/options.json"));
  container_.SetOptionsDesktop(std::move(dialogs),
                               std::make_unique<features::settings::notifier::MemoryClipboard>());
  auto options = container_.configOptions();
  ASSERT_TRUE(options.ok()) << options.error().message();
  (*options)->warpLicenseKey().Notifier().Update(QString("quarn-license"));
  auto operations = container_.settingsMenuOperations();
  ASSERT_TRUE(operations.ok()) << operations.error().message();
  features::settings::overview::SettingsHome* home =
      features::settings::overview::SettingsHome::Instance();
  home->Bind({*operations, nullptr, {}});
  home->exportAllToFile();
  const std::string path = dir_.File("export/options.json");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(path); }));
  const std::string written = tarvex::testing::ReadText(path);
  EXPECT_EQ(written, *(*container_.configOptionNotifier())->ExportJson(false));
  EXPECT_NE(written.find("quarn-license"), std::string::npos);
  home->Bind({});
}

}  // namespace
}  // namespace app::bootstrap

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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/bootstrap/app_container.h"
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

  app::testing::ScopedLogRecorder log_;
  tarvex::testing::TempDir dir_;
  std::unique_ptr<gen::QuarnVPNCoreNativeLibrary> library_;
  AppContainer container_;
  tarvex::peers::Microsocks socks_{"quarn", "secret"};
  tarvex::outbound::socks::testing::Nginx nginx_{{{"page.txt", "quarn page\n"}}};
  uint16_t mixed_port_ = tarvex::testing::FreePort();
};

TEST_F(ContainerConnectionTest, TheNotifierFollowsTheRealCoreThroughAConnectAndADisconnect) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  ASSERT_TRUE(socks_.ok()) << socks_.Output();
  ASSERT_TRUE(nginx_.ok()) << nginx_.Log();

  // The options: the proxy mode, and a free port for every inbound and the control API (suites
  // run side by side).
  auto options = container_.configOptions();
  ASSERT_TRUE(options.ok()) << options.error().message();
  (*options)->serviceMode().Notifier().Update(features::settings::model::ServiceMode::kProxy);
  (*options)->mixedPort().Notifier().Update(mixed_port_);
  (*options)->clashApiPort().Notifier().Update(tarvex::testing::FreePort());
  (*options)->tproxyPort().Notifier().Update(tarvex::testing::FreePort());
  (*options)->directPort().Notifier().Update(tarvex::testing::FreePort());
  (*options)->redirectPort().Notifier().Update(tarvex::testing::FreePort());

  // The active profile in the profile table, its file in the support folder's configs.
  auto dao = container_.profileDao();
  ASSERT_TRUE(dao.ok()) << dao.error().message();
  const tarvex::Status inserted = QCoro::waitFor((*dao)->insert(
      core::db::ProfileEntriesCompanion::Insert("local", core::db::ProfileType::kLocal, true,
                                                "Local", QDateTime::currentDateTimeUtc())));
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  const QString configs = QDir(container_.appDirectories()->base_dir).filePath("configs");
  ASSERT_TRUE(QDir().mkpath(configs));
  tarvex::testing::WriteText(
      QDir(configs).filePath("local.json").toStdString(),
      R"({"outbounds":[{"type":"socks","tag":"local","server":"127.0.0.1","server_port":)" +
          std::to_string(socks_.port()) +
          R"(,"version":"5","username":"quarn","password":"secret"}]})");

  // Start-up's order: the wrapper bound with the shell, the active profile, the core's set-up.
  auto wrapper = container_.connectionWrapper();
  ASSERT_TRUE(wrapper.ok()) << wrapper.error().message();
  features::connection::ConnectionNotifier& notifier = (*wrapper)->notifier();
  EXPECT_EQ(*container_.connectionNotifier(), &notifier);
  std::vector<std::string> statuses;
  QObject::connect(&notifier, &features::connection::ConnectionNotifier::stateChanged, &notifier,
                   [&] {
                     if (notifier.state().form != ConnectionState::Form::kData) return;
                     statuses.emplace_back(StatusVariantName(notifier.state().status));
                   });
  QCoro::waitFor((*container_.activeProfile())->Start());
  ASSERT_TRUE((*container_.activeProfile())->Current());
  QCoro::waitFor((*container_.coreService())->Init());
  ASSERT_TRUE(WaitUntil([&] { return notifier.state().Is(Kind::kDisconnected); }))
      << LogText();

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

}  // namespace
}  // namespace app::bootstrap

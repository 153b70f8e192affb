// The connect flow against the real core library: a profile whose outbound is a local
// microsocks, the options' mixed port on a free port, and curl fetching a page from a local
// nginx through it, in both proxy modes (the system proxy on the in-memory settings backend).

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/infrastructure/vpn/connection_repository.h"
#include "app/infrastructure/vpn/connection_test_support.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tests/integration/proxy-outbounds/peers_test_support.h"

namespace app::features::connection {
namespace {

using infrastructure::vpn::testing::Profile;
using domain::vpn::ConnectionFailure;
using settings::model::ServiceMode;
using tarvex::testing::Shell;

// The system proxy is switched on a settings store of the process's own.
struct MemorySettingsBackend {
  MemorySettingsBackend() { setenv("GSETTINGS_BACKEND", "memory", 1); }
};

class RealCoreConnectTest : public ::testing::Test {
 protected:
  bool Fetch(const std::string& out) const {
    return Shell("curl -sf --max-time 20 -x http://127.0.0.1:" + std::to_string(mixed_port_) +
                 " -o " + out + " http://127.0.0.1:" + std::to_string(nginx_.port()) +
                 "/page.txt");
  }

  MemorySettingsBackend backend_;
  infrastructure::vpn::testing::ConnectionBench bench_{QUARN_REAL_CORE};
  std::optional<tarvex::peers::Microsocks> socks_{std::in_place, "quarn", "secret"};
  tarvex::outbound::socks::testing::Nginx nginx_{{{"page.txt", "quarn page\n"}}};
  uint16_t mixed_port_ = tarvex::testing::FreePort();
};

// Both modes in one run of the core library: its local DNS inbound has a fixed port, which the
// application's options do not move.
TEST_F(RealCoreConnectTest, APageIsFetchedThroughTheConnectedProfileInBothProxyModes) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  ASSERT_TRUE(socks_->ok()) << socks_->Output();
  ASSERT_TRUE(nginx_.ok()) << nginx_.Log();
  std::filesystem::create_directories(bench_.dir.File("base/configs"));
  tarvex::testing::WriteText(
      bench_.dir.File("base/configs/local.json"),
      R"({"outbounds":[{"type":"socks","tag":"local","server":"127.0.0.1","server_port":)" +
          std::to_string(socks_->port()) +
          R"(,"version":"5","username":"quarn","password":"secret"}]})");
  // Every port of the built configuration that the options name is a free one: suites run side
  // by side.
  bench_.options->mixedPort().Notifier().Update(mixed_port_);
  bench_.options->clashApiPort().Notifier().Update(tarvex::testing::FreePort());
  bench_.options->tproxyPort().Notifier().Update(tarvex::testing::FreePort());
  bench_.options->directPort().Notifier().Update(tarvex::testing::FreePort());
  bench_.options->redirectPort().Notifier().Update(tarvex::testing::FreePort());

  // An active profile whose file is gone: the core refuses the start.
  auto gone = QCoro::waitFor(bench_.repository->Connect(Profile("gone", "Gone"), false, true));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, ConnectionFailure::Kind::kUnexpected);
  EXPECT_THAT(gone->error, ::testing::StartsWith("failed to start background core: UNKNOWN "));
  ASSERT_EQ(QCoro::waitFor(bench_.repository->Disconnect()), std::nullopt);

  for (ServiceMode mode : {ServiceMode::kProxy, ServiceMode::kSystemProxy}) {
    SCOPED_TRACE(settings::model::ToString(mode));
    bench_.SetMode(mode);
    auto connected =
        QCoro::waitFor(bench_.repository->Connect(Profile("local", "Local"), false, true));
    ASSERT_EQ(connected, std::nullopt) << connected->ToString();
    // The start was accepted: the page comes through the mixed port at once. (The core's status
    // stream, which carries the connection on to Connected, is not served by this core yet.)
    const std::string got = bench_.dir.File("got-" + settings::model::ToString(mode));
    ASSERT_TRUE(Fetch(got));
    EXPECT_EQ(tarvex::testing::ReadText(got), "quarn page\n");
    EXPECT_EQ(bench_.repository->last_applied_options()->set_system_proxy,
              mode == ServiceMode::kSystemProxy);
    ASSERT_EQ(QCoro::waitFor(bench_.repository->Disconnect()), std::nullopt);
    EXPECT_FALSE(Fetch(got + ".after"));
  }

  // The page came through the profile's SOCKS server: without it, nothing comes.
  ASSERT_EQ(QCoro::waitFor(bench_.repository->Connect(Profile("local", "Local"), false, true)),
            std::nullopt);
  socks_.reset();
  EXPECT_FALSE(Fetch(bench_.dir.File("without-socks.txt")));
  ASSERT_EQ(QCoro::waitFor(bench_.repository->Disconnect()), std::nullopt);
}

}  // namespace
}  // namespace app::features::connection

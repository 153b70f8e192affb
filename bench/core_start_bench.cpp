// The time from StartService to STARTED with the default app settings and a profile of 1 or
// 1,000 direct outbounds (each a member of the built "select" and "auto" groups), and the stop
// after it (not timed). The core is set up once, in a temporary working folder, with free
// ports for its listeners.

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/v2/qcore/core.h"
#include "core/v2/qcore/setup.h"

namespace {

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Profile(int outbounds) {
  std::string text = R"({"outbounds":[)";
  for (int i = 0; i < outbounds; ++i) {
    if (i > 0) text += ',';
    text += R"({"type":"direct","tag":"A § )" + std::to_string(i) + R"("})";
  }
  return text + "]}";
}

// Sets the core up once, in a folder removed at exit.
void SetUpCore() {
  static std::string root;
  if (!root.empty()) return;
  char pattern[] = "/tmp/core-start-XXXXXX";
  root = ::mkdtemp(pattern);
  std::atexit([] { std::filesystem::remove_all(root); });
  ::qcore::SetupRequest setup;
  setup.set_base_path(root);
  setup.set_working_dir(root + "/work");
  setup.set_temp_dir(root + "/tmp");
  (void)core::v2::qcore::Setup(setup);
}

void BM_StartServiceToStarted(benchmark::State& state) {
  SetUpCore();
  ::qcore::StartRequest request;
  request.set_config_content(Profile(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    state.PauseTiming();
    ::qcore::ChangeQuarnVPNSettingsRequest settings;
    settings.set_quarnvpn_settings_json(
        R"({"mixed-port":)" + std::to_string(FreePort()) + R"(,"local-dns-port":)" +
        std::to_string(FreePort()) + R"(,"clash-api-port":)" + std::to_string(FreePort()) + "}");
    (void)core::v2::qcore::ChangeQuarnVPNSettings(settings, false);
    state.ResumeTiming();
    auto started = core::v2::qcore::StartService(&request);
    state.PauseTiming();
    if (!started.status.ok()) {
      state.SkipWithError(started.status.error().message().c_str());
      break;
    }
    (void)core::v2::qcore::Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartServiceToStarted)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The engine configuration builder on a large profile: 5,000 outbounds of the usual kinds
// (trojan and vless over WebSocket with TLS, vmess over gRPC, shadowsocks, hysteria2, xray),
// with TLS tricks and multiplex on, so every outbound goes through the object patch and the
// strict read-back. Goal: BuildConfigJson in at most the time `jq .` takes on the same document
// (bench/config_build_jq.sh runs both). The peak resident memory of the process after the runs
// is reported as the counter peak_rss_mib.
//
// With QUARN_CONFIG_BUILD_DOCS set to a folder, the profile and the built configuration are
// written there as profile.json and built.json first.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/v2/config/build.h"
#include "tarvex/option/options.h"

namespace {

using namespace core::v2::config;

std::string ProfileText(int count) {
  std::string text = R"({"outbounds":[)";
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    std::string host = "\"server\":\"s" + n + ".example.net\",\"server_port\":443";
    if (i) text += ",";
    switch (i % 6) {
      case 0:
        text += R"({"type":"trojan","tag":"trojan )" + n + "\"," + host +
                R"(,"password":"p)" + n +
                R"(","tls":{"enabled":true,"server_name":"s.example.net","alpn":["h2","http/1.1"]},"transport":{"type":"ws","path":"/ws","headers":{"Host":"s.example.net"}}})";
        break;
      case 1:
        text += R"({"type":"vless","tag":"vless )" + n + "\"," + host +
                R"(,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","tls":{"enabled":true,"server_name":"s.example.net","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"ws","path":"/v?ed=2048"}})";
        break;
      case 2:
        text += R"({"type":"vmess","tag":"vmess )" + n + "\"," + host +
                R"(,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto","tls":{"enabled":true},"transport":{"type":"grpc","service_name":"g"}})";
        break;
      case 3:
        text += R"({"type":"shadowsocks","tag":"ss )" + n + "\"," + host +
                R"(,"method":"chacha20-ietf-poly1305","password":"secret"})";
        break;
      case 4:
        text += R"({"type":"hysteria2","tag":"hy2 )" + n + "\"," + host +
                R"(,"password":"p","tls":{"enabled":true,"server_name":"s.example.net"}})";
        break;
      default:
        text += R"({"type":"xray","tag":"xray )" + n +
                R"(","xconfig":{"protocol":"vless","settings":{"vnext":[{"address":"x.example.net","port":443}]}}})";
    }
  }
  return text + "]}";
}

QuarnVPNOptions BenchOptions() {
  QuarnVPNOptions options = DefaultQuarnVPNOptions();
  options.tls_tricks.enable_fragment = true;
  options.tls_tricks.enable_padding = true;
  options.mux.enable = true;
  options.clash_api_secret = "fixed-secret-000";
  return options;
}

BuildSettings BenchSettings() {
  BuildSettings settings = DefaultBuildSettings();
  settings.is_blocked_domain = [](std::string_view) { return false; };
  return settings;
}

void WriteDocs(const tarvex::option::Options& profile, const std::string& text) {
  const char* folder = std::getenv("QUARN_CONFIG_BUILD_DOCS");
  if (folder == nullptr) return;
  std::ofstream(std::string(folder) + "/profile.json") << text;
  auto built = BuildConfigJson(BenchOptions(), profile, BenchSettings());
  if (built.ok()) std::ofstream(std::string(folder) + "/built.json") << *built;
}

void BM_BuildConfigJson(benchmark::State& state) {
  const std::string text = ProfileText(static_cast<int>(state.range(0)));
  auto profile = tarvex::option::ParseOptions(text);
  if (!profile.ok()) {
    state.SkipWithError(profile.error().message().c_str());
    return;
  }
  WriteDocs(*profile, text);
  const QuarnVPNOptions options = BenchOptions();
  const BuildSettings settings = BenchSettings();
  size_t bytes = 0;
  for (auto _ : state) {
    // Callers hand over the profile they have just read; its copy is not the builder's work.
    state.PauseTiming();
    tarvex::option::Options copy = *profile;
    state.ResumeTiming();
    auto built = BuildConfigJson(options, std::move(copy), settings);
    if (!built.ok()) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    bytes = built->size();
    benchmark::DoNotOptimize(built);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_BuildConfigJson)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

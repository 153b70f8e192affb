// The import of a large subscription: a base64 body of N vmess share links (over WebSocket)
// goes through the whole profile parser: the comment-filtered JSON try, the share-link
// converter, the WARP patch pass and the engine's validation build (`CheckConfig`). Runs with
// N = 1,000 and 5,000. bench/profile_import_v2ray.sh runs it beside `v2ray -test -config` on
// an equivalent configuration of 5,000 vmess outbounds and reports both times and peak memory;
// goal: at most v2ray's time.
//
// With QUARN_PROFILE_IMPORT_DOCS set to a folder, the subscription bodies are written there as
// subscription-<N>.txt first (the script builds the v2ray configuration from the same servers).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/parlox/parlox.h"
#include "core/v2/config/parse/parse.h"
#include "tarvex/common/base64/base64.h"

namespace {

namespace base64 = tarvex::common::base64;

// Server i: s<i>.example.net:10000+i/ws, uuid fixed; tagged "vmess <i>".
std::string Subscription(int count) {
  std::string links;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    std::string body = R"({"v":"2","ps":"vmess )" + n + R"(","add":"s)" + n +
                       R"(.example.net","port":")" + std::to_string(10000 + i % 50000) +
                       R"(","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","scy":"auto","net":"ws","type":"none","host":"s.example.net","path":"/ws","tls":""})";
    links += "vmess://" + base64::Encode(body) + "\n";
  }
  return base64::Encode(links);
}

void BM_ImportSubscription(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string text = Subscription(count);
  if (const char* dir = std::getenv("QUARN_PROFILE_IMPORT_DOCS")) {
    std::ofstream(std::string(dir) + "/subscription-" + std::to_string(count) + ".txt") << text;
  }
  // The parser's progress lines are not part of the figure: standard output goes to
  // /dev/null while the runs last.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  core::v2::config::QuarnVPNOptions options = core::v2::config::DefaultQuarnVPNOptions();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = core::v2::config::parse::ParseConfigContent(text, &options, false);
    if (!json.ok()) {
      state.SkipWithError(json.error().message().c_str());
      break;
    }
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null);
  state.counters["outbounds"] = count;
  state.counters["result_kib"] = static_cast<double>(bytes) / 1024;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_ImportSubscription)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The import's stages on their own, for 5,000 links: 0 the share-link converter (to the options
// record), 1 the strict read of a JSON text, 2 the indented write of the result, 3 the JSON
// reading alone, 4 the engine's validation build from the text (the import itself hands the
// converter's record on, and checks a copy of it while the result is written).
void BM_Stage(benchmark::State& state) {
  const std::string text = Subscription(5000);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  auto links = core::parlox::Ray2Tarvex(text, false);
  auto patched = core::v2::config::parse::PatchConfig(
      links.ok() ? *links : "{}", "V2rayParser", core::v2::config::DefaultQuarnVPNOptions());
  auto record = tarvex::option::ParseOptions(links.ok() ? *links : "{}");
  for (auto _ : state) {
    if (!links.ok() || !patched.ok()) {
      state.SkipWithError("conversion failed");
      break;
    }
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(core::parlox::Ray2TarvexOptions(text, false));
        break;
      case 1:
        benchmark::DoNotOptimize(tarvex::option::ParseOptions(*links));
        break;
      case 2:
        benchmark::DoNotOptimize(tarvex::option::WriteOptions(*record, 2, {.escape_html = true}));
        break;
      case 3:
        benchmark::DoNotOptimize(tarvex::option::ParseJson(*links));
        break;
      default:
        benchmark::DoNotOptimize(core::v2::config::parse::ValidateResult(*patched, "V2rayParser"));
    }
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null);
}
BENCHMARK(BM_Stage)->ArgName("stage")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

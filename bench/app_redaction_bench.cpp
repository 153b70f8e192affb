// The application's log redaction (SensitiveLog::Text), which every printed log line passes.
// Goal: at least 100,000 plain lines a second on one core, and at most about 20 times the time
// of `grep -ciE` with the context pattern over the same lines.
//
// BM_Kind/<kind>: one kind of line at a time (plain log lines, lines with a URL, JSON fragments,
// base64 bodies of 1 to 64 KiB). BM_File: 100,000 mixed lines written to a file, each redacted
// and timed (lines/s and the 99th percentile in µs), then the same file through grep, whose time
// and the ratio are counters too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/logger/sensitive_log.h"
#include "tarvex/common/base64/base64.h"

namespace {

using app::core::logger::SensitiveLog;

// The context pattern of the redaction, in grep's extended syntax (-i for the case).
constexpr char kGrepPattern[] =
    "(vless|vmess|trojan|hysteria2?|hy2|shadowsocks|ss|ssr|tuic|ssh|socks|wg|wireguard|warp)://"
    "|\\b(authorization|proxy-authorization|cookie|set-cookie)[\"[:space:]]*[:=]"
    "|\\b(type|protocol)[\"[:space:]]*[:=][\"[:space:]]*(vless|vmess|trojan|hysteria2?|shadowsocks)"
    "\\b|\\b(outbounds|profile.?payload|config.?content|subscription|password|passwd|private.?key"
    "|public.?key|uuid|pbk|sid|sni|short.?id|client.?id|access.?token|api.?key|token|secret)\\b"
    "[[:space:]]*[\"[:space:]]*[:=]|\\b[a-z][a-z0-9+.-]*://[^[:space:]/?#@:]*:[^[:space:]/?#@]*@";

std::string Plain(int i) {
  return "[" + std::to_string(1000 + i % 9000) + " 12ms] outbound/direct[direct]: inbound " +
         "connection from 127.0.0.1:" + std::to_string(40000 + i % 20000) +
         " to www.example.com:443 routed by rule domain_suffix";
}
std::string Url(int i) {
  return "GET https://cdn" + std::to_string(i % 100) + ".example.net/assets/app.js?v=" +
         std::to_string(i * 7919) + " status 200 in 35ms";
}
std::string Json(int i) {
  return R"({"tag":"proxy-)" + std::to_string(i % 50) +
         R"(","server":"h.example","server_port":443,"tls":{"enabled":true}})";
}
std::string Base64Body(size_t bytes) {
  std::string body;
  while (body.size() < bytes * 3 / 4) body += "plain subscription words, nothing else; ";
  body.resize(bytes * 3 / 4);
  return tarvex::common::base64::Encode(body);
}

std::vector<std::string> Lines(int kind, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    switch (kind) {
      case 0:
        lines.push_back(Plain(i));
        break;
      case 1:
        lines.push_back(Url(i));
        break;
      case 2:
        lines.push_back(Json(i));
        break;
      default:
        lines.push_back(Base64Body(size_t{1024} << (i % 7)));  // 1 KiB to 64 KiB
        break;
    }
  }
  return lines;
}

void BM_Kind(benchmark::State& state) {
  const auto lines = Lines(static_cast<int>(state.range(0)), 1000);
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(SensitiveLog::Text(line));
    bytes += static_cast<int64_t>(line.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  static const char* kNames[] = {"plain", "url", "json", "base64"};
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_Kind)->DenseRange(0, 3);

// 100,000 lines: of each 1,000, 700 plain, 150 with a URL, 149 JSON and one base64 body.
std::vector<std::string> MixedLines() {
  std::vector<std::string> lines;
  lines.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    int slot = i % 1000;
    if (slot < 700) {
      lines.push_back(Plain(i));
    } else if (slot < 850) {
      lines.push_back(Url(i));
    } else if (slot < 999) {
      lines.push_back(Json(i));
    } else {
      lines.push_back(Base64Body(size_t{1024} << ((i / 1000) % 7)));
    }
  }
  return lines;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_File(benchmark::State& state) {
  const auto lines = MixedLines();
  char dir[] = "/tmp/app-redaction-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string file = std::string(dir) + "/lines";
  const std::string pattern = std::string(dir) + "/pattern";
  {
    std::ofstream out(file);
    for (const auto& line : lines) out << line << '\n';
    std::ofstream(pattern) << kGrepPattern << '\n';
  }
  std::vector<double> micros(lines.size());
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(SensitiveLog::Text(lines[i]));
      micros[i] = Seconds(std::chrono::steady_clock::now() - t0) * 1e6;
    }
    total = Seconds(std::chrono::steady_clock::now() - start);
  }
  std::sort(micros.begin(), micros.end());
  const std::string command = "grep -ciE -f " + pattern + " " + file + " > /dev/null";
  const auto g0 = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double grep_seconds = Seconds(std::chrono::steady_clock::now() - g0);
  std::remove(file.c_str());
  std::remove(pattern.c_str());
  rmdir(dir);
  if (rc == -1) state.SkipWithError("grep did not run");
  state.counters["lines_per_s"] = static_cast<double>(lines.size()) / total;
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["grep_s"] = grep_seconds;
  state.counters["redact_s"] = total;
  state.counters["x_grep"] = total / grep_seconds;
}
BENCHMARK(BM_File)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

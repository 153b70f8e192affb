// The sensitive-text filter on the core's log road: 200-byte log lines, half of them holding a
// URL (goal: 100,000 lines a second per core or more, so 10,000 debug lines a second cost under
// a tenth of a core), and 64 KiB worst cases. bench/sensitive_text_sed.sh runs the same lines
// through sed's URL replacement for the ratio.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/v2/sensitivelog/text.h"

namespace {

using core::v2::sensitivelog::Text;

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "[" + std::to_string(1000 + i) + " 12ms] outbound/direct[direct]: ";
    if (i % 2 == 0) {
      line += "GET https://cdn" + std::to_string(i) + ".example.net/assets/app.js?v=" +
              std::to_string(i * 7919) + " status 200 ";
    } else {
      line += "inbound connection from 127.0.0.1:" + std::to_string(40000 + i) +
              " to www.example.com:443 routed by rule domain_suffix ";
    }
    while (line.size() < 200) line += "x";
    line.resize(200);
    lines.push_back(line);
  }
  return lines;
}

void BM_LogLines(benchmark::State& state) {
  auto lines = LogLines();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Text(lines[i++ % lines.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 200);
}
BENCHMARK(BM_LogLines);

void BM_WorstCase(benchmark::State& state, std::string unit) {
  std::string text;
  while (text.size() + unit.size() <= 65536) text += unit;
  for (auto _ : state) benchmark::DoNotOptimize(Text(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}
// Four decoding passes over escapes that keep decoding.
BENCHMARK_CAPTURE(BM_WorstCase, percent_chain, std::string("%2525"));
BENCHMARK_CAPTURE(BM_WorstCase, unicode_escapes, std::string("\\u00e9"));
// One long base64 run that decodes to nothing secret.
BENCHMARK_CAPTURE(BM_WorstCase, base64_run, std::string("QUJDRA"));
// Many short runs and URLs.
BENCHMARK_CAPTURE(BM_WorstCase, urls, std::string("http://a/b "));

}  // namespace

// Reading and writing an engine configuration: the core decodes one before every start, and
// nested logical rules exercise the typed-entry reader's merged mode.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tarvex/option/options.h"

namespace {

std::string Fixture() {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tarvex/option/testdata/document.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `count` route rules, each a logical rule nested `depth` deep over a few conditions.
std::string RuleHeavy(int count, int depth) {
  std::string rule = R"({"domain_suffix":["a.example","b.example"],"port":[80,443]})";
  for (int d = 0; d < depth; ++d)
    rule = R"({"type":"logical","mode":"and","rules":[)" + rule + R"(,{"network":"tcp"}]})";
  std::string text = R"({"route":{"rules":[)";
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + rule;
  return text + "]}}";
}

void BM_ParseDocument(benchmark::State& state) {
  std::string text = Fixture();
  for (auto _ : state) benchmark::DoNotOptimize(tarvex::option::ParseOptions(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument);

void BM_WriteDocument(benchmark::State& state) {
  auto options = tarvex::option::ParseOptions(Fixture());
  for (auto _ : state) benchmark::DoNotOptimize(tarvex::option::WriteOptions(*options));
}
BENCHMARK(BM_WriteDocument);

void BM_ParseNestedRules(benchmark::State& state) {
  std::string text = RuleHeavy(100, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarvex::option::ParseOptions(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNestedRules)->Arg(1)->Arg(8)->Arg(32);

}  // namespace

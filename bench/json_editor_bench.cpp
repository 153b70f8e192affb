// The JSON editor on a 5,000-outbound configuration: Expand All, one search walk (with the rebuild
// of the rows and the scroll offset it ends with), getOffset of the last member and the text
// editor's layout. bench/json_editor_jq.sh runs this beside `jq .` on the same document. Goal: the
// layout in at most twice jq's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include "app/features/profile/details/json_editor/json_editor_model.h"
#include "app/features/profile/details/json_editor/json_text.h"
#include "app/utils/clock.h"
#include "bench/json_editor_doc.h"

namespace {

namespace editor = app::features::profile::details::json_editor;

// Runs every timer at once, so a search runs inside the call that asks for it.
class ImmediateClock : public app::utils::Clock {
 public:
  std::chrono::microseconds Now() const override { return std::chrono::microseconds(0); }
  std::unique_ptr<Timer> Start(std::chrono::microseconds, std::function<void()> action) override {
    action();
    return std::make_unique<Timer>();
  }
};

const editor::Json& Document() {
  static const editor::Json document = [] {
    editor::Json built = JsonEditorBenchDocument();
    if (const char* path = std::getenv("QUARN_JSON_EDITOR_DOC")) std::ofstream(path) << built.dump();
    return built;
  }();
  return document;
}

std::unique_ptr<editor::JsonEditorModel> Model(ImmediateClock& clock) {
  auto model = std::make_unique<editor::JsonEditorModel>(clock, nullptr);
  model->setInitialText(QString::fromStdString(Document().dump()));
  return model;
}

void BM_ExpandAll(benchmark::State& state) {
  ImmediateClock clock;
  auto model = Model(clock);
  for (auto _ : state) {
    state.PauseTiming();
    model->collapseAll();
    state.ResumeTiming();
    model->expandAll();
  }
  state.counters["rows"] = model->rowCount();
}
BENCHMARK(BM_ExpandAll)->Unit(benchmark::kMillisecond);

void BM_SearchWalk(benchmark::State& state) {
  ImmediateClock clock;
  auto model = Model(clock);
  model->expandAll();
  int i = 0;
  for (auto _ : state) {
    model->search(i++ % 2 ? QStringLiteral("server-4999") : QStringLiteral("sni-4998"));
  }
  state.counters["results"] = model->resultCount();
}
BENCHMARK(BM_SearchWalk)->Unit(benchmark::kMillisecond);

void BM_GetOffset(benchmark::State& state) {
  ImmediateClock clock;
  auto model = Model(clock);
  model->expandAll();
  const editor::KeyPath last{std::string("config"), std::string("outbounds"), std::size_t{4999},
                             std::string("weight")};
  std::size_t offset = 0;
  for (auto _ : state) benchmark::DoNotOptimize(offset = model->GetOffset(last));
  state.counters["row"] = static_cast<double>(offset);
}
BENCHMARK(BM_GetOffset)->Unit(benchmark::kMillisecond);

void BM_StringifyData(benchmark::State& state) {
  const editor::Json& document = Document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = editor::StringifyData(document);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StringifyData)->Unit(benchmark::kMillisecond);

void BM_DecodeStrict(benchmark::State& state) {
  const std::string text = Document().dump();
  for (auto _ : state) benchmark::DoNotOptimize(editor::DecodeStrict(text).ok());
}
BENCHMARK(BM_DecodeStrict)->Unit(benchmark::kMillisecond);

}  // namespace

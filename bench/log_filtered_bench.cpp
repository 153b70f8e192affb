// Cost of a logging call: filtered out by the level, and written in full to a writer that
// discards the line.

#include <vector>

#include <benchmark/benchmark.h>

#include "tarvex/log/context.h"
#include "tarvex/log/factory.h"

namespace {

using namespace tarvex::log;

std::shared_ptr<ObservableFactory> MakeFactory(bool observable) {
  Formatter formatter;
  formatter.base_time = Clock::now();
  return NewDefaultFactory(tarvex::Context(), formatter, DiscardWriter(), "", nullptr, observable);
}

// A debug message at level info (filtered: the level test alone) or at level trace (joined,
// rendered with colours and written), with or without a connection context.
void BM_DebugCall(benchmark::State& state) {
  bool enabled = state.range(0) != 0;
  bool with_context = state.range(1) != 0;
  auto factory = MakeFactory(false);
  factory->SetLevel(enabled ? kLevelTrace : kLevelInfo);
  auto logger = factory->NewLogger("inbound/mixed[mixed-in]");
  tarvex::Context ctx = ContextWithNewID(tarvex::Context());
  int port = 443;
  for (auto _ : state) {
    if (with_context) {
      logger->DebugContext(ctx, "inbound connection to ", "1.2.3.4:", port);
    } else {
      logger->Debug("inbound connection to ", "1.2.3.4:", port);
    }
  }
}
BENCHMARK(BM_DebugCall)->ArgNames({"enabled", "context"})->ArgsProduct({{0, 1}, {0, 1}});

// An observable factory with ten subscriptions nobody reads: the logging call pays for both
// renderings and one non-waiting push, never for the subscribers.
void BM_DebugCallObservableStalled(benchmark::State& state) {
  auto factory = MakeFactory(true);
  std::vector<Subscription> subscriptions;
  for (int i = 0; i < 10; ++i) subscriptions.push_back(*factory->Subscribe());
  auto logger = factory->NewLogger("inbound/mixed[mixed-in]");
  tarvex::Context ctx = ContextWithNewID(tarvex::Context());
  int port = 443;
  for (auto _ : state) {
    logger->DebugContext(ctx, "inbound connection to ", "1.2.3.4:", port);
  }
  (void)factory->Close();
}
BENCHMARK(BM_DebugCallObservableStalled);

}  // namespace

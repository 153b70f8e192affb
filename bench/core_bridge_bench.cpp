// The core bridge's SayHello round trip on its persistent mutual-TLS channel (a task awaited on
// the Qt event loop, as the application makes it), beside python3-grpcio's client against the
// same server: the fake core's scripted peer.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/quarnvpncore/core_interface.h"
#include "v2/hello/hello_service.grpc.pb.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace {

using app::quarnvpncore::CoreInterfaceDesktop;
using app::quarnvpncore::HelloClient;

struct Bench {
  Bench() {
    static int argc = 1;
    static char name[] = "core_bridge_bench";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    path_ = dir_.File("libquarnvpn-core.so");
    std::filesystem::copy_file(QUARN_FAKE_CORE, path_);
    library_ = std::make_unique<app::gen::QuarnVPNCoreNativeLibrary>(path_);
    fake_ = std::make_unique<quarn_fake_core::FakeCore>(path_);
    fake_->Set("record", "/dev/null");
    port_ = tarvex::testing::FreePort();
    bridge_ = std::make_unique<CoreInterfaceDesktop>(*library_, port_);
    app::core::directories::AppDirectories folders{QString::fromStdString(dir_.path()),
                                                   QString::fromStdString(dir_.path()),
                                                   QString::fromStdString(dir_.path())};
    auto answer = QCoro::waitFor(bridge_->Setup(folders, false, 1));
    ok_ = answer && answer->isEmpty();
  }

  tarvex::testing::TempDir dir_;
  std::unique_ptr<QCoreApplication> app_;
  std::string path_;
  std::unique_ptr<app::gen::QuarnVPNCoreNativeLibrary> library_;
  std::unique_ptr<quarn_fake_core::FakeCore> fake_;
  uint16_t port_ = 0;
  std::unique_ptr<CoreInterfaceDesktop> bridge_;
  bool ok_ = false;
};

Bench& Shared() {
  static Bench* bench = new Bench();
  return *bench;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `calls` SayHellos through our client, one after another in one task on the Qt loop, as the
// application awaits its calls (no event loop of its own per call): their times in
// microseconds, or none when a call fails.
QCoro::Task<std::vector<double>> TimedHellos(HelloClient& client, int calls) {
  std::vector<double> times;
  times.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = co_await client.SayHello("test");
    const auto end = std::chrono::steady_clock::now();
    if (!reply.ok()) co_return std::vector<double>();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  co_return times;
}

// Runs python's client for `calls` timed calls; its median and 90th percentile in microseconds.
bool PythonHellos(Bench& b, int calls, double& median, double& p90) {
  const std::string d = b.fake_->Dir();
  const std::string out = b.dir_.File("python.txt");
  if (!tarvex::testing::Shell("/usr/bin/python3 " QUARN_HELLO_CLIENT " " QUARN_CORE_PEER_PY_DIR
                              " " + std::to_string(b.port_) + " " + d + "/ca.pem " + d +
                              "/client.pem " + d + "/client.key " + std::to_string(calls) +
                              " > " + out)) {
    return false;
  }
  return std::sscanf(tarvex::testing::ReadText(out).c_str(), "median_us=%lf p90_us=%lf", &median,
                     &p90) == 2;
}

void BM_SayHelloPersistentChannel(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.ok_) {
    state.SkipWithError("the bridge did not set up");
    return;
  }
  HelloClient client(b.bridge_->channel()->Current());
  (void)QCoro::waitFor(TimedHellos(client, 100));
  std::vector<double> times;
  // The benchmark's loop itself runs in one task on the Qt loop.
  auto calls = [&]() -> QCoro::Task<void> {
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = co_await client.SayHello("test");
      times.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!reply.ok()) state.SkipWithError("SayHello failed");
    }
  };
  QCoro::waitFor(calls());
  state.counters["median_us"] = Median(times);
}

// The same round trip made blocking on the calling thread, as python's client makes it: the
// difference to the above is the hand-over of the completion to the Qt event loop.
void BM_SayHelloBlocking(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.ok_) {
    state.SkipWithError("the bridge did not set up");
    return;
  }
  auto stub = hello::Hello::NewStub(b.bridge_->channel()->Current());
  hello::HelloRequest request;
  request.set_name("test");
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    hello::HelloResponse response;
    if (!stub->SayHello(&context, request, &response).ok()) state.SkipWithError("SayHello failed");
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["median_us"] = Median(times);
}

void BM_SayHelloPythonGrpcio(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.ok_) {
    state.SkipWithError("the bridge did not set up");
    return;
  }
  double median = 0, p90 = 0;
  for (auto _ : state) {
    if (!PythonHellos(b, 2000, median, p90)) {
      state.SkipWithError("the python client failed");
      return;
    }
  }
  state.counters["median_us"] = median;
  state.counters["p90_us"] = p90;
}

// Both clients in turns, so that each pair of figures is taken under the same load of the
// machine: per round 300 calls of ours on the Qt loop and 300 of python's (after its own warm-up
// on its new channel), ours first in even rounds and python's first in odd ones; the ratio of
// the two medians per round, and its median over the rounds.
void BM_SayHelloRoundsBesidePython(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.ok_) {
    state.SkipWithError("the bridge did not set up");
    return;
  }
  constexpr int kCalls = 300;
  HelloClient client(b.bridge_->channel()->Current());
  (void)QCoro::waitFor(TimedHellos(client, 100));
  std::vector<double> ours, python, ratios;
  int round = 0;
  for (auto _ : state) {
    double ours_median = 0, median = 0, p90 = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        std::vector<double> times = QCoro::waitFor(TimedHellos(client, kCalls));
        if (times.empty()) {
          state.SkipWithError("SayHello failed");
          return;
        }
        ours_median = Median(std::move(times));
      } else if (!PythonHellos(b, kCalls, median, p90)) {
        state.SkipWithError("the python client failed");
        return;
      }
    }
    ++round;
    ours.push_back(ours_median);
    python.push_back(median);
    ratios.push_back(median > 0 ? ours_median / median : 0);
  }
  std::string all;
  for (double ratio : ratios) all += (all.empty() ? "" : " ") + std::to_string(ratio).substr(0, 4);
  std::printf("ratios per round: %s\n", all.c_str());
  state.counters["ours_median_us"] = Median(ours);
  state.counters["python_median_us"] = Median(python);
  state.counters["ratio_median"] = Median(ratios);
}

BENCHMARK(BM_SayHelloPersistentChannel)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SayHelloBlocking)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SayHelloPythonGrpcio)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayHelloRoundsBesidePython)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

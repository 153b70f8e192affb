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

// One SayHello through our client, awaited on the Qt loop: its time in microseconds.
double TimedHello(HelloClient& client, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = QCoro::waitFor(client.SayHello("test"));
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  if (!reply.ok()) state.SkipWithError("SayHello failed");
  return us;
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
  for (int i = 0; i < 100; ++i) (void)QCoro::waitFor(client.SayHello("test"));
  std::vector<double> times;
  for (auto _ : state) times.push_back(TimedHello(client, state));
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
// machine: per round 300 calls of ours on the Qt loop, then 300 of python's; the ratio of the
// two medians per round, and its median over the rounds.
void BM_SayHelloRoundsBesidePython(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.ok_) {
    state.SkipWithError("the bridge did not set up");
    return;
  }
  constexpr int kCalls = 300;
  HelloClient client(b.bridge_->channel()->Current());
  for (int i = 0; i < 100; ++i) (void)QCoro::waitFor(client.SayHello("test"));
  std::vector<double> ours, python, ratios;
  for (auto _ : state) {
    std::vector<double> times;
    for (int i = 0; i < kCalls; ++i) times.push_back(TimedHello(client, state));
    double median = 0, p90 = 0;
    if (!PythonHellos(b, kCalls, median, p90)) {
      state.SkipWithError("the python client failed");
      return;
    }
    ours.push_back(Median(times));
    python.push_back(median);
    ratios.push_back(median > 0 ? ours.back() / median : 0);
  }
  state.counters["ours_median_us"] = Median(ours);
  state.counters["python_median_us"] = Median(python);
  state.counters["ratio_median"] = Median(ratios);
}

BENCHMARK(BM_SayHelloPersistentChannel)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SayHelloBlocking)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SayHelloPythonGrpcio)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SayHelloRoundsBesidePython)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

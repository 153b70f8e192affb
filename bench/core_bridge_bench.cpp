// The core bridge's SayHello round trip on its persistent mutual-TLS channel (a task awaited on
// the Qt event loop, as the application makes it), beside python3-grpcio's client against the
// same server: the fake core's scripted peer.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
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

// python's client kept running on one channel (as ours is), timing batches of calls on demand.
class PythonPeer {
 public:
  explicit PythonPeer(Bench& b) {
    const std::string d = b.fake_->Dir();
    const std::string port = std::to_string(b.port_);
    const std::string ca = d + "/ca.pem", cert = d + "/client.pem", key = d + "/client.key";
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl("/usr/bin/python3", "python3", QUARN_HELLO_CLIENT, QUARN_CORE_PEER_PY_DIR,
            port.c_str(), ca.c_str(), cert.c_str(), key.c_str(), "-", nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    commands_ = fdopen(to_child[1], "w");
    results_ = fdopen(from_child[0], "r");
    ready_ = Line() == "ready";
  }
  ~PythonPeer() {
    if (commands_) fclose(commands_);
    if (results_) fclose(results_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

  // The times of `calls` calls in microseconds; none when the client failed.
  std::vector<double> Batch(int calls) {
    std::vector<double> times;
    if (!ready_ || std::fprintf(commands_, "%d\n", calls) < 0 || std::fflush(commands_) != 0) {
      return times;
    }
    std::istringstream line(Line());
    for (double t = 0; line >> t;) times.push_back(t);
    if (times.size() != static_cast<size_t>(calls)) times.clear();
    return times;
  }

 private:
  std::string Line() {
    std::string line;
    for (int c; results_ && (c = std::fgetc(results_)) != EOF && c != '\n';) line += char(c);
    return line;
  }

  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  FILE* results_ = nullptr;
  bool ready_ = false;
};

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

// The same round trip made blocking on the calling thread, as python's client makes it. In this
// process the bridge's completion thread is already waiting on gRPC's sockets, so it is that
// thread that reads the response and then wakes the blocked caller: two wake-ups per call, as on
// the Qt loop, where python's client (the only thread of its process waiting on gRPC) has one.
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

// Both clients in turns on their own persistent channels, so that each pair of figures is taken
// under the same load of the machine: per round ten turns of 30 calls of ours on the Qt loop and
// 30 of python's, ours first in even turns and python's first in odd ones; the ratio of the two
// medians of a round's 300 calls each, and its median over the rounds.
void BM_SayHelloRoundsBesidePython(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.ok_) {
    state.SkipWithError("the bridge did not set up");
    return;
  }
  constexpr int kTurns = 10;
  constexpr int kCalls = 30;
  HelloClient client(b.bridge_->channel()->Current());
  (void)QCoro::waitFor(TimedHellos(client, 100));
  PythonPeer peer(b);
  if (!peer.ready()) {
    state.SkipWithError("the python client did not start");
    return;
  }
  std::vector<double> ours, python, ratios;
  for (auto _ : state) {
    std::vector<double> ours_round, python_round;
    for (int turn = 0; turn < 2 * kTurns; ++turn) {
      const bool our_turn = (turn % 2 == 0) == (turn / 2 % 2 == 0);
      std::vector<double> times =
          our_turn ? QCoro::waitFor(TimedHellos(client, kCalls)) : peer.Batch(kCalls);
      if (times.empty()) {
        state.SkipWithError(our_turn ? "SayHello failed" : "the python client failed");
        return;
      }
      auto& into = our_turn ? ours_round : python_round;
      into.insert(into.end(), times.begin(), times.end());
    }
    ours.push_back(Median(std::move(ours_round)));
    python.push_back(Median(std::move(python_round)));
    ratios.push_back(ours.back() / python.back());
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

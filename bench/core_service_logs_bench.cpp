// The core facade's log listener under 5,000 core log lines a second from the fake core's
// scripted peer: the UI thread's share of one core (append to the kept list, publish, one
// app.log line each, redaction included) and the CPU the rest of the process spends receiving
// and decoding, beside python3-grpcio reading the same stream.

#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/logger/logger_controller.h"
#include "app/quarnvpncore/core_service.h"
#include "fake_core_control.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace {

using namespace std::chrono_literals;
// At kBatch lines per pause this makes 20,000 / 50 = 400 pauses of 10 ms, which is where the four
// seconds come from.
constexpr int kLines = 20000;  // four seconds at 5,000 a second
constexpr int kBatch = 50;     // lines between pauses of 10 ms

// Counts the calling thread alone, and only while it runs, so time blocked in the event loop adds
// nothing. Two readings can be subtracted only when both were taken on the same thread.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
// User plus system time of all threads of this process. Child processes are not in RUSAGE_SELF, so
// a client started through the shell does not show up here.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The peer's script: the lines in batches, then one empty message as the end mark, then hold.
std::string Script() {
  std::string items;
  for (int i = 0; i < kLines; ++i) {
    items += R"({"level": "INFO", "type": "CORE", "message": "[INFO] outbound/vless[proxy \u00a7 )" +
             std::to_string(i % 16) +
             R"(]: outbound connection to www.example.com:443 from 127.0.0.1:51234"},)";
    // True for i = 49, 99 and so on up to 19,999, so a pause also comes before the end mark. Each
    // item brings its own trailing comma; the end mark has none and closes the array.
    if (i % kBatch == kBatch - 1) items += R"({"delay": 0.01},)";
  }
  items += R"({"level": "INFO", "message": ""})";
  return R"({"LogListener": {"responses": [)" + items + R"(], "hold": true}})";
}

// The process-wide setting of both benchmarks. The constructor's order matters: the application
// object and the logger come first, then the copied core library and its script, and the service
// last, since it is built from the library and the port.
struct World {
  World() {
    // QCoreApplication keeps references to argc and argv, so both must live as long as the
    // application; locals of the constructor would dangle.
    static int argc = 1;
    static char name[] = "core_service_logs_bench";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
    app::core::logger::LoggerController::Init(dir_.File("app.log"));
    app::core::logger::LoggerController::PostInit(false);
    const std::string path = dir_.File("libquarnvpn-core.so");
    std::filesystem::copy_file(QUARN_FAKE_CORE, path);
    library_ = std::make_unique<app::gen::QuarnVPNCoreNativeLibrary>(path);
    fake_ = std::make_unique<quarn_fake_core::FakeCore>(path);
    fake_->Set("record", "/dev/null");
    fake_->Set("script", dir_.File("script.json"));
    tarvex::testing::WriteText(dir_.File("script.json"), Script());
    port_ = tarvex::testing::FreePort();
    app::quarnvpncore::CoreServiceDependencies deps;
    // The captured pointer stays valid because TheWorld never deletes its World.
    deps.folders = [this] {
      const QString d = QString::fromStdString(dir_.path());
      return app::core::directories::AppDirectories{d, d, d};
    };
    service_ = std::make_unique<app::quarnvpncore::QuarnVPNCoreService>(
        std::make_unique<app::quarnvpncore::CoreInterfaceDesktop>(*library_, port_),
        std::move(deps));
  }
  tarvex::testing::TempDir dir_;
  std::unique_ptr<QCoreApplication> app_;
  std::unique_ptr<app::gen::QuarnVPNCoreNativeLibrary> library_;
  std::unique_ptr<quarn_fake_core::FakeCore> fake_;
  uint16_t port_ = 0;
  std::unique_ptr<app::quarnvpncore::QuarnVPNCoreService> service_;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void BM_FacadeLogListener(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    // Read before Setup, so the cost of setting up is part of the CPU and wall figures below.
    const double ui0 = ThreadCpu(), all0 = ProcessCpu();
    const auto wall0 = std::chrono::steady_clock::now();
    // A result that tests true means failure here. waitFor runs the event loop until the task has
    // finished.
    if (QCoro::waitFor(w.service_->Setup())) {
      state.SkipWithError("the bridge did not set up");
      return;
    }
    bool done = false;
    // The empty end mark as the newest line ends the wait. The flag is a plain bool, so the
    // callback has to run on the thread that processes events below. The watch is declared after
    // the flag and is therefore destroyed before it.
    auto watch = w.service_->WatchLogs(
        [&done](const std::deque<qcore::LogMessage>& logs) {
          if (!logs.empty() && logs.back().message().empty()) done = true;
        },
        [] {});
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double ui = ThreadCpu() - ui0, all = ProcessCpu() - all0;
    // With 1 s of thread CPU in 4 s of wall time this gives 25.
    state.counters["ui_core_share_pct"] = 100.0 * ui / wall;
    state.counters["ui_cpu_s"] = ui;
    state.counters["receive_cpu_s"] = all - ui;
    state.counters["lines_per_s"] = kLines / wall;
  }
}

void BM_PythonGrpcioReadsTheStream(benchmark::State& state) {
  World& w = TheWorld();
  (void)QCoro::waitFor(w.service_->Setup());
  const std::string d = w.fake_->Dir();
  const std::string out = w.dir_.File("python.txt");
  for (auto _ : state) {
    if (!tarvex::testing::Shell("/usr/bin/python3 " QUARN_LOG_CLIENT " " QUARN_CORE_PEER_PY_DIR " " +
                                std::to_string(w.port_) + " " + d + "/ca.pem " + d + "/client.pem " +
                                d + "/client.key " + std::to_string(kLines) + " > " + out)) {
      state.SkipWithError("the python client failed");
      return;
    }
  }
  // Both values stay 0 if the client's output does not begin in this form, for example "cpu_s=1.5
  // wall_s=4.2".
  double cpu = 0, wall = 0;
  std::sscanf(tarvex::testing::ReadText(out).c_str(), "cpu_s=%lf wall_s=%lf", &cpu, &wall);
  state.counters["python_cpu_s"] = cpu;
  state.counters["python_wall_s"] = wall;
}

// One iteration already plays the whole script. Most of it is spent waiting, so real time is the
// meaningful measure.
BENCHMARK(BM_FacadeLogListener)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonGrpcioReadsTheStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The outbound lists of the core's outbound streams for 1,000, 5,000 and 10,000 outbounds in
// the builder's shape ("select" over "auto" and every outbound, "auto" over every outbound, each
// outbound with a URL-test result and IP information):
//   BM_BuildAndEncode    building the list from the outbounds and encoding it (bytes counter);
//   BM_PythonClient      python3-grpcio receiving the list from a plain gRPC server of ours
//                        (manual time: python's decoding; counters: receive time, whether the
//                        default 4 MiB receive limit let the list through; at 14,000 outbounds
//                        it does not).
// And one status sample with a running engine (BM_ReadStatus): all of it runs under the core
// lock, its settings-table read included, so its time is the lock's hold time.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>

#include "core/v2/qcore/core.h"
#include "core/v2/qcore/core_service.h"
#include "core/v2/qcore/core_streams.h"
#include "core/v2/qcore/outbound_info.h"
#include "core/v2/qcore/setup.h"
#include "tarvex/testing/process_test_support.h"

namespace {

using core::v2::qcore::OutboundEntry;
using tarvex::common::urltest::History;
using tarvex::common::urltest::HistoryStorage;

// The outbounds and their history, made once per size.
struct Shape {
  std::vector<OutboundEntry> outbounds;
  std::unique_ptr<HistoryStorage> history;
};

const Shape& ShapeOf(int count) {
  static std::map<int, std::unique_ptr<Shape>> shapes;
  auto& shape = shapes[count];
  if (shape) return *shape;
  shape = std::make_unique<Shape>();
  std::vector<std::string> tags;
  for (int i = 0; i < count; ++i) tags.push_back("Server " + std::to_string(i) + " § " + std::to_string(i));
  std::vector<std::string> select_members{"auto"};
  select_members.insert(select_members.end(), tags.begin(), tags.end());
  shape->outbounds.push_back(OutboundEntry{"select", "selector", true, true, "auto", select_members});
  shape->outbounds.push_back(OutboundEntry{"auto", "urltest", true, false, tags[0], tags});
  shape->history = std::make_unique<HistoryStorage>();
  for (int i = 0; i < count; ++i) {
    shape->outbounds.push_back(OutboundEntry{tags[i], "vless"});
    tarvex::common::ipinfo::IpInfo ip;
    ip.ip = "198.51.100." + std::to_string(i % 250);
    ip.country_code = "NL";
    ip.region = "North Holland";
    ip.city = "Amsterdam";
    ip.asn = 64500 + i;
    ip.org = "Example Networks B.V.";
    ip.latitude = 52.37;
    ip.longitude = 4.89;
    ip.postal_code = "1012";
    shape->history->StoreURLTestHistory(
        tags[i], History{std::chrono::system_clock::now(), static_cast<uint16_t>(50 + i % 400), ip});
  }
  shape->outbounds.push_back(OutboundEntry{"direct §hide§", "direct"});
  return *shape;
}

void BM_BuildAndEncode(benchmark::State& state) {
  const Shape& shape = ShapeOf(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* list = google::protobuf::Arena::CreateMessage<::qcore::OutboundGroupList>(&arena);
    core::v2::qcore::BuildOutboundGroupList(shape.outbounds, shape.history.get(), nullptr, false,
                                            *list);
    std::string wire;
    list->SerializeToString(&wire);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndEncode)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A plain gRPC server whose OutboundsInfo sends one prepared list.
class ListServer final : public core::v2::qcore::UnimplementedCoreServer {
 public:
  grpc::Status OutboundsInfo(grpc::ServerContext*, const ::qcommon::Empty*,
                             grpc::ServerWriter<::qcore::OutboundGroupList>* writer) override {
    (void)writer->Write(list);
    return grpc::Status::OK;
  }
  ::qcore::OutboundGroupList list;
};

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

double Field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::atof(line.c_str() + at + key.size() + 1);
}

// The python modules of the schemas, generated once into a folder removed at exit.
const std::string& PythonModules() {
  static std::string dir;
  if (!dir.empty()) return dir;
  char pattern[] = "/tmp/core-streams-py-XXXXXX";
  dir = ::mkdtemp(pattern);
  std::atexit([] { std::filesystem::remove_all(dir); });
  const std::string proto = std::string(QUARN_PROTO_ROOT);
  Run("protoc -I " + proto + " --python_out=" + dir + " " + proto + "/v2/qcore/qcore.proto " +
      proto + "/v2/qcommon/common.proto 2>&1");
  return dir;
}

void BM_PythonClient(benchmark::State& state) {
  const Shape& shape = ShapeOf(static_cast<int>(state.range(0)));
  ListServer service;
  core::v2::qcore::BuildOutboundGroupList(shape.outbounds, shape.history.get(), nullptr, false,
                                          service.list);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  for (auto _ : state) {
    std::string out = Run("/usr/bin/python3 " + std::string(QUARN_STREAMS_CLIENT) + " " +
                          PythonModules() + " " + std::to_string(port) + " 2>&1");
    double decode = Field(out, "decode_ms");
    if (decode < 0) {
      state.SkipWithError(out.c_str());
      break;
    }
    state.SetIterationTime(decode / 1000);
    state.counters["receive_ms"] = Field(out, "receive_ms");
    state.counters["default_limit_ok"] = Field(out, "default_ok");
    state.counters["bytes"] = Field(out, "bytes");
  }
  server->Shutdown();
}
BENCHMARK(BM_PythonClient)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(14000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReadStatus(benchmark::State& state) {
  char pattern[] = "/tmp/core-status-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  ::qcore::SetupRequest setup;
  setup.set_base_path(root);
  setup.set_working_dir(root + "/work");
  setup.set_temp_dir(root + "/tmp");
  (void)core::v2::qcore::Setup(setup);
  ::qcore::ChangeQuarnVPNSettingsRequest settings;
  settings.set_quarnvpn_settings_json(
      R"({"mixed-port":)" + std::to_string(tarvex::testing::FreePort()) + R"(,"local-dns-port":)" +
      std::to_string(tarvex::testing::FreePort()) + R"(,"clash-api-port":)" + std::to_string(tarvex::testing::FreePort()) + "}");
  (void)core::v2::qcore::ChangeQuarnVPNSettings(settings, false);
  ::qcore::StartRequest request;
  request.set_config_content(R"({"outbounds":[{"type":"direct","tag":"A § 0"}]})");
  request.set_config_name("bench");
  auto started = core::v2::qcore::StartService(&request);
  if (!started.status.ok()) {
    state.SkipWithError(started.status.error().message().c_str());
  } else {
    ::qcore::SystemInfo previous = core::v2::qcore::ReadStatus(nullptr);
    for (auto _ : state) {
      ::qcore::SystemInfo sample = core::v2::qcore::ReadStatus(&previous);
      benchmark::DoNotOptimize(sample.memory());
      previous = std::move(sample);
    }
    (void)core::v2::qcore::Stop();
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ReadStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

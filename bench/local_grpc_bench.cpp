// SayHello round trips on the core's local gRPC servers, over mutual TLS (mode 1) and plain
// text (mode 3), with their p50 and p99, each alone and both side by side; and the making of the
// local mutual-TLS bundle.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/v2/qcore/grpc_servers.h"
#include "core/v2/qcore/local_server.h"
#include "core/v2/qcore/mtls.h"
#include "v2/hello/hello_service.grpc.pb.h"

namespace {

using namespace core::v2::qcore;  // NOLINT(build/namespaces)

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A channel with the local client certificate, checking the server as "localhost".
std::shared_ptr<grpc::Channel> TLSChannel(const std::string& target) {
  auto creds = GetGrpcClientCredentials();
  grpc::SslCredentialsOptions ssl{creds->ca_certificate, creds->client_private_key,
                                  creds->client_certificate};
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
}

// A started server of `mode` and a Hello stub on a channel to it.
struct HelloTarget {
  ::qcore::SetupMode mode;
  std::unique_ptr<::hello::Hello::Stub> stub;
};

std::optional<HelloTarget> StartHello(bool tls) {
  InstallLocalGrpcServers();
  auto mode = tls ? ::qcore::GRPC_NORMAL : ::qcore::GRPC_NORMAL_INSECURE;
  std::string target = "127.0.0.1:" + std::to_string(FreePort());
  if (!StartGrpcServerByMode(target, mode).ok()) return std::nullopt;
  auto channel = tls ? TLSChannel(target)
                     : grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  return HelloTarget{mode, ::hello::Hello::NewStub(channel)};
}

// One SayHello round trip in microseconds, or a negative number when the call fails.
double TimedSayHello(::hello::Hello::Stub& stub, const ::hello::HelloRequest& request) {
  auto begin = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  ::hello::HelloResponse reply;
  if (!stub.SayHello(&ctx, request, &reply).ok()) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
      .count();
}

double Percentile(std::vector<double>& micros, int percent) {
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() * percent / 100];
}

void BM_SayHello(benchmark::State& state) {
  auto target = StartHello(state.range(0) == 1);
  if (!target) {
    state.SkipWithError("server did not start");
    return;
  }
  ::hello::HelloRequest request;
  request.set_name("bench");
  std::vector<double> micros;
  micros.reserve(200000);
  for (auto _ : state) {
    double took = TimedSayHello(*target->stub, request);
    if (took < 0) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(took);
  }
  if (!micros.empty()) {
    state.counters["p50_us"] = Percentile(micros, 50);
    state.counters["p99_us"] = Percentile(micros, 99);
  }
  CloseGrpcServer(target->mode);
}
BENCHMARK(BM_SayHello)->Arg(1)->Arg(0)->ArgName("mtls")->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One call per iteration, in turns of kTurn calls on `tls` and kTurn on `plain`, so that both
// see the same load of a shared machine (turns rather than single calls, so that one
// transport's leftovers seldom reach into the other's calls); `ratio_p50` is the first's p50
// over the second's.
void SideBySide(benchmark::State& state, ::hello::Hello::Stub& tls, ::hello::Hello::Stub& plain) {
  ::hello::HelloRequest request;
  request.set_name("bench");
  std::vector<double> tls_micros;
  std::vector<double> plain_micros;
  tls_micros.reserve(100000);
  plain_micros.reserve(100000);
  constexpr int kTurn = 64;
  int64_t call = 0;
  for (auto _ : state) {
    bool on_tls = (call++ / kTurn) % 2 == 0;
    double took = TimedSayHello(on_tls ? tls : plain, request);
    if (took < 0) {
      state.SkipWithError("call failed");
      break;
    }
    (on_tls ? tls_micros : plain_micros).push_back(took);
  }
  if (tls_micros.empty() || plain_micros.empty()) return;
  double tls_p50 = Percentile(tls_micros, 50);
  double plain_p50 = Percentile(plain_micros, 50);
  state.counters["tls_p50_us"] = tls_p50;
  state.counters["tls_p99_us"] = Percentile(tls_micros, 99);
  state.counters["plain_p50_us"] = plain_p50;
  state.counters["plain_p99_us"] = Percentile(plain_micros, 99);
  state.counters["ratio_p50"] = tls_p50 / plain_p50;
}

// The mutual-TLS server (mode 1) beside the plain one (mode 3).
void BM_SayHelloSideBySide(benchmark::State& state) {
  auto tls = StartHello(true);
  auto plain = StartHello(false);
  if (tls && plain) {
    SideBySide(state, *tls->stub, *plain->stub);
  } else {
    state.SkipWithError("server did not start");
  }
  if (tls) CloseGrpcServer(tls->mode);
  if (plain) CloseGrpcServer(plain->mode);
}
BENCHMARK(BM_SayHelloSideBySide)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GenerateLocalMTLSBundle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateLocalMTLSBundle());
}
BENCHMARK(BM_GenerateLocalMTLSBundle)->Unit(benchmark::kMillisecond);

}  // namespace

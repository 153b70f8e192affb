// SayHello round trips on the core's local gRPC servers, over mutual TLS (mode 1) and plain
// text (mode 3), with their p50 and p99; and the making of the local mutual-TLS bundle.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

void BM_SayHello(benchmark::State& state) {
  InstallLocalGrpcServers();
  bool tls = state.range(0) == 1;
  auto mode = tls ? ::qcore::GRPC_NORMAL : ::qcore::GRPC_NORMAL_INSECURE;
  std::string target = "127.0.0.1:" + std::to_string(FreePort());
  if (!StartGrpcServerByMode(target, mode).ok()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::shared_ptr<grpc::Channel> channel;
  if (tls) {
    auto creds = GetGrpcClientCredentials();
    grpc::SslCredentialsOptions ssl{creds->ca_certificate, creds->client_private_key,
                                    creds->client_certificate};
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
  } else {
    channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  }
  auto hello = ::hello::Hello::NewStub(channel);
  ::hello::HelloRequest request;
  request.set_name("bench");
  std::vector<double> micros;
  micros.reserve(200000);
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    ::hello::HelloResponse reply;
    if (!hello->SayHello(&ctx, request, &reply).ok()) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  CloseGrpcServer(mode);
}
BENCHMARK(BM_SayHello)->Arg(1)->Arg(0)->ArgName("mtls")->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_GenerateLocalMTLSBundle(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateLocalMTLSBundle());
}
BENCHMARK(BM_GenerateLocalMTLSBundle)->Unit(benchmark::kMillisecond);

}  // namespace

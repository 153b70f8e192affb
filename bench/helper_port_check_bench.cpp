// The helper's port check (socket diagnostics for the port, then the owner's descriptor folder)
// while the owner holds 10,000 listening sockets on loopback, beside `ss -ltnp` (every
// listener with its processes) and `ss -ltnp` filtered to the port, on the same sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/v2/qcore/tunnelservice/server/policy.h"
#include "core/v2/wininstall/owner.h"

namespace {

namespace server = core::v2::qcore::tunnelservice::server;

constexpr int kListeners = 10000;

struct Listeners {
  Listeners() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kListeners + 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < kListeners; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 1) != 0) {
        std::abort();
      }
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      fds.push_back(fd);
      port = ntohs(addr.sin_port);  // the last one is the mixed port
    }
  }
  std::vector<int> fds;
  uint16_t port = 0;
};

Listeners& Held() {
  static Listeners listeners;
  return listeners;
}

void BM_VerifyLocalPort(benchmark::State& state) {
  Listeners& l = Held();
  auto owner = core::v2::wininstall::OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
  if (!owner.ok() || !server::VerifyLocalPort(l.port, *owner).ok()) {
    state.SkipWithError("the port check fails");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(server::VerifyLocalPort(l.port, *owner).ok());
}
BENCHMARK(BM_VerifyLocalPort)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsLtnp(benchmark::State& state) {
  Held();
  for (auto _ : state) benchmark::DoNotOptimize(std::system("ss -ltnp > /dev/null"));
}
BENCHMARK(BM_SsLtnp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsLtnpOnePort(benchmark::State& state) {
  Listeners& l = Held();
  const std::string command = "ss -ltnp 'sport = :" + std::to_string(l.port) + "' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_SsLtnpOnePort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

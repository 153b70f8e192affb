// Memory of pending DNS-over-UDP queries: 1,000 exchanges through the engine's default dialer
// wait on a loopback server that reads every query before it answers any. Reports the
// process's resident memory growth while they wait (one iteration: freed memory is reused
// afterwards, so later rounds would show nothing).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/common/dialer/dialer.h"
#include "tarvex/dns/transports.h"

namespace dns = tarvex::dns;
namespace asio = boost::asio;
using tarvex::Context;

namespace {

constexpr int kPending = 1000;

// Resident memory of this process in bytes.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_PendingUdpQueries(benchmark::State& state) {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  int buffer = 4 << 20;
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  auto dialer = tarvex::common::dialer::NewDefault(nullptr, {}).value();
  auto transport = dns::NewUDPTransport(
      dns::TransportOptions{.name = "bench", .dialer = dialer},
      tarvex::Destination(tarvex::IPAddr::V4(127, 0, 0, 1), ntohs(sa.sin_port)));
  for (auto _ : state) {
    asio::io_context io;
    int done = 0;
    const double before = ResidentBytes();
    for (int i = 0; i < kPending; ++i) {
      auto query = std::make_shared<dns::message::Message>(dns::message::NewQuery(
          1, "host" + std::to_string(i) + ".example.com", dns::message::kTypeA));
      asio::co_spawn(io, transport->Exchange(Context(), query),
                     [&done](std::exception_ptr, auto) { ++done; });
    }
    // Every query sent and waiting for its answer.
    struct Query {
      std::vector<uint8_t> bytes;
      sockaddr_in from;
    };
    std::vector<Query> queries;
    std::vector<uint8_t> buf(65535);
    while (static_cast<int>(queries.size()) < kPending) {
      io.run_for(std::chrono::milliseconds(1));
      for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(server, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) break;
        queries.push_back({std::vector<uint8_t>(buf.begin(), buf.begin() + n), from});
      }
    }
    // Let every exchange get past its write to the read that waits.
    io.run_for(std::chrono::milliseconds(200));
    const double pending = ResidentBytes();
    state.counters["rss_growth_MB"] = (pending - before) / 1e6;
    state.counters["per_query_KiB"] = (pending - before) / 1024 / kPending;
    // Answer them all so that every exchange ends.
    for (const Query& q : queries) {
      auto parsed = dns::message::Unpack(q.bytes);
      if (!parsed.ok()) continue;
      auto reply = dns::message::Pack(
          dns::message::AddressReply(*parsed, {{tarvex::IPAddr::V4(192, 0, 2, 1)}}, 60));
      sendto(server, reply->data(), reply->size(), 0,
             reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
    }
    while (done < kPending) io.run_for(std::chrono::milliseconds(10));
  }
  close(server);
}
BENCHMARK(BM_PendingUdpQueries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

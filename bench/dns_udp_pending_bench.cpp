// Memory of pending DNS-over-UDP queries: 1,000 exchanges through the engine's default dialer
// wait on a loopback server that reads every query before it answers any. Reports the
// process's resident memory growth while they wait (one iteration: freed memory is reused
// afterwards, so later rounds would show nothing).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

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
  asio::io_context server_io;
  asio::ip::udp::socket server(server_io, {asio::ip::address_v4::loopback(), 0});
  server.non_blocking(true);
  server.set_option(asio::socket_base::receive_buffer_size(4 << 20));

  auto dialer = tarvex::common::dialer::NewDefault(nullptr, {}).value();
  auto transport = dns::NewUDPTransport(
      dns::TransportOptions{.name = "bench", .dialer = dialer},
      tarvex::Destination(tarvex::IPAddr::V4(127, 0, 0, 1), server.local_endpoint().port()));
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
    std::vector<std::pair<std::vector<uint8_t>, asio::ip::udp::endpoint>> queries;
    std::vector<uint8_t> buf(65535);
    while (static_cast<int>(queries.size()) < kPending) {
      io.run_for(std::chrono::milliseconds(1));
      for (;;) {
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        queries.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + n), from);
      }
    }
    // Let every exchange get past its write to the read that waits.
    io.run_for(std::chrono::milliseconds(200));
    const double pending = ResidentBytes();
    state.counters["rss_growth_MB"] = (pending - before) / 1e6;
    state.counters["per_query_KiB"] = (pending - before) / 1024 / kPending;
    // Answer them all so that every exchange ends.
    const tarvex::IPAddr answer[] = {tarvex::IPAddr::V4(192, 0, 2, 1)};
    for (const auto& [bytes, from] : queries) {
      auto parsed = dns::message::Unpack(bytes);
      if (!parsed.ok()) continue;
      auto reply = dns::message::Pack(dns::message::AddressReply(*parsed, answer, 60));
      boost::system::error_code ec;
      server.send_to(asio::buffer(*reply), from, 0, ec);
    }
    while (done < kPending) io.run_for(std::chrono::milliseconds(10));
  }
}
BENCHMARK(BM_PendingUdpQueries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

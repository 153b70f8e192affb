// The user-space stack on a Linux TUN device in a network namespace of the program's own
// (needs root): single-stream TCP download through the device (a kernel client towards an
// address routed into the device, the handler relaying to a server on the namespace's
// loopback) beside the same download straight over the loopback, and UDP datagrams through the
// device to the handler, with and without endpoint-independent NAT. Nothing leaves the
// namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "nimbat/gvisor.h"
#include "bench/nimbat_bench_support.h"
#include "nimbat/linux_tun_test_support.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace {

namespace asio = boost::asio;
using tarvex::Destination;
using tarvex::Error;
using tarvex::IPAddr;
using tarvex::Result;
using tarvex::Status;

constexpr size_t kDownload = 64u << 20;
constexpr size_t kDatagram = 64;
constexpr int kBurst = 256;

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// TCP goes to the data server; UDP datagrams are counted.
class Handler final : public nimbat::Handler {
 public:
  explicit Handler(uint16_t data_port) : data_port_(data_port) {}
  asio::awaitable<Status> NewConnection(tarvex::Context ctx, tarvex::adapter::StreamPtr conn,
                                        tarvex::adapter::ConnectionMetadata) override {
    auto up = co_await tarvex::adapter::DialTcp(conn->GetExecutor(),
                                                Destination(IPAddr::V4(127, 0, 0, 1), data_port_));
    if (!up.ok()) co_return up.error();
    co_return co_await tarvex::common::bufio::CopyConn(ctx, conn, *up);
  }
  void NewError(const tarvex::Context&, const Error&) override {}
  asio::awaitable<Status> NewPacketConnection(tarvex::Context, tarvex::adapter::PacketConnPtr conn,
                                              tarvex::adapter::ConnectionMetadata) override {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await conn->ReadFrom(buf);
      if (!r.ok()) co_return Status();
      datagrams.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::atomic<uint64_t> datagrams{0};

 private:
  uint16_t data_port_;
};

// Everything lives in one namespace, made on first use by the benchmark thread.
struct World {
  World() {
    if (::unshare(CLONE_NEWNET) != 0 || !Sh("ip link set lo up")) return;
    pool = std::make_shared<tarvex::common::IoPool>(2);
    auto registry = std::make_shared<tarvex::ServiceRegistry>();
    registry->Register<tarvex::common::IoPool>(pool);
    ctx = tarvex::WithRegistry(tarvex::Context::Background(), registry);
    data_port = nimbat::bench::StartDataServer(kDownload);
    auto opened = nimbat::testing::LinuxTunDevice::Open("tvb0", 1500);
    if (!opened.ok()) return;
    device = *opened;
    if (!Sh("ip addr add 172.19.0.1/30 dev tvb0") || !Sh("ip link set tvb0 mtu 1500 up") ||
        !Sh("ip route add 10.99.0.0/16 dev tvb0")) {
      return;
    }
    ok = Start(false);
  }
  // One stack at a time on the device: the UDP benchmark restarts it with its NAT mode.
  bool Start(bool endpoint_independent_nat) {
    if (stack) (void)stack->Close();
    handler = std::make_shared<Handler>(data_port);
    nimbat::StackSettings settings;
    settings.context = ctx;
    settings.tun = device;
    settings.handler = handler;
    settings.endpoint_independent_nat = endpoint_independent_nat;
    settings.udp_timeout = 60;
    settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
    auto s = nimbat::NewStack("gvisor", settings);
    if (!s.ok()) return false;
    stack = *s;
    return stack->Start().ok();
  }

  bool ok = false;
  std::shared_ptr<tarvex::common::IoPool> pool;
  tarvex::Context ctx;
  uint16_t data_port = 0;
  std::shared_ptr<nimbat::testing::LinuxTunDevice> device;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<nimbat::Stack> stack;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void Tcp(benchmark::State& state, const char* addr) {
  World& w = TheWorld();
  uint16_t port = std::string(addr) == "127.0.0.1" ? w.data_port : 8080;
  nimbat::bench::DownloadLoop(state, w.ok, addr, port, kDownload);
}

void BM_TcpDownloadThroughStack(benchmark::State& state) { Tcp(state, "10.99.0.1"); }
void BM_TcpDownloadOverLoopback(benchmark::State& state) { Tcp(state, "127.0.0.1"); }
BENCHMARK(BM_TcpDownloadThroughStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpDownloadOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bursts of datagrams from one socket to one destination; counts what reaches the handler (a
// burst ends when all have arrived or nothing has for 5 ms). Without endpoint-independent
// NAT a flow's queue takes 64 datagrams and drops past that, as a socket buffer would; with it
// the device reader waits for room in the session's queue.
void BM_UdpDatagramsThroughStack(benchmark::State& state) {
  World& w = TheWorld();
  bool nat = state.range(0) != 0;
  if (!w.ok || !w.Start(nat)) {
    state.SkipWithError("no namespace or TUN device (run as root)");
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.99.0.9", &a.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<uint8_t> payload(kDatagram, 'u');
  // Waits until the handler has all `want`, or has taken nothing new for 5 ms.
  auto settle = [&](uint64_t want) {
    uint64_t last = w.handler->datagrams.load();
    auto quiet_since = std::chrono::steady_clock::now();
    constexpr auto kQuiet = std::chrono::milliseconds(5);
    while (last < want && std::chrono::steady_clock::now() - quiet_since < kQuiet) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      uint64_t now = w.handler->datagrams.load();
      if (now != last) quiet_since = std::chrono::steady_clock::now();
      last = now;
    }
  };
  // The flow's first datagram opens its session before the timing starts.
  ::send(fd, payload.data(), payload.size(), 0);
  settle(1);
  uint64_t sent = 0;
  uint64_t start = w.handler->datagrams.load();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (::send(fd, payload.data(), payload.size(), 0) > 0) ++sent;
    }
    settle(start + sent);
  }
  uint64_t got = w.handler->datagrams.load() - start;
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(got));
  state.counters["lost"] = static_cast<double>(sent - got);
}
BENCHMARK(BM_UdpDatagramsThroughStack)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

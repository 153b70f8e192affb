// The system and mixed stacks. In memory: TCP rewrites per second through `ProcessPacket`
// (1500-byte segments of 1024 connections, each pass turning a program's segment towards the
// listener and the listener's answer back, on one core) while two threads look sessions up as
// the accept loops do and the NAT's sweeper runs. On Linux TUN devices (MTU 9000) in a network
// namespace of the program's own (needs root): single-stream TCP download through each stack,
// on a plain device and on one with the kernel's offloads (64 KiB segments passing whole),
// (a kernel client towards an address routed into the device, the handler relaying to a server
// on the namespace's loopback) beside the same download straight over the loopback. Nothing
// leaves the namespace.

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

#include "bench/nimbat_bench_support.h"
#include "nimbat/linux_tun_test_support.h"
#include "nimbat/mixed.h"
#include "nimbat/system.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace {

namespace asio = boost::asio;
using tarvex::Destination;
using tarvex::Error;
using tarvex::IPAddr;
using tarvex::Status;

constexpr size_t kDownload = 256u << 20;
constexpr uint32_t kMTU = 9000;

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// TCP goes to the data server.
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
    conn->Close();
    co_return Status();
  }

 private:
  uint16_t data_port_;
};

class NullTun final : public nimbat::Tun {
 public:
  tarvex::Status Close() override { return tarvex::Status(); }
  tarvex::Result<size_t> Read(std::span<uint8_t>) override { return tarvex::ErrClosed(); }
  tarvex::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  tarvex::Status WriteVectorised(nimbat::PacketPieces) override { return tarvex::Status(); }
};

tarvex::Context ContextWith(std::shared_ptr<tarvex::common::IoPool> pool) {
  auto registry = std::make_shared<tarvex::ServiceRegistry>();
  registry->Register<tarvex::common::IoPool>(std::move(pool));
  return tarvex::WithRegistry(tarvex::Context::Background(), registry);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Swaps the addresses and ports of a rewritten segment, so that the peer's segment towards the
// listener becomes the listener's answer to the peer (and the other way round).
void Swap(std::vector<uint8_t>& p) {
  uint8_t tmp[4];
  std::memcpy(tmp, &p[12], 4);
  std::memcpy(&p[12], &p[16], 4);
  std::memcpy(&p[16], tmp, 4);
  std::memcpy(tmp, &p[20], 2);
  std::memcpy(&p[20], &p[22], 2);
  std::memcpy(&p[22], tmp, 2);
}

void BM_TcpRewrites(benchmark::State& state) {
  auto pool = std::make_shared<tarvex::common::IoPool>(1);
  nimbat::StackSettings settings;
  settings.context = ContextWith(pool);
  settings.tun = std::make_shared<NullTun>();
  settings.handler = std::make_shared<Handler>(0);
  settings.udp_timeout = 1;  // the sweeper checks every second
  settings.device_options.mtu = 1500;
  settings.device_options.inet4_address = {*tarvex::ParsePrefix("172.19.0.1/30")};
  auto system = std::static_pointer_cast<nimbat::System>(*nimbat::NewSystem(settings));
  system->StartTables();
  system->SetTCPPorts(7890, 0);

  constexpr int kFlows = 1024;
  std::vector<std::vector<uint8_t>> packets(kFlows, std::vector<uint8_t>(1500, 0x5a));
  for (int i = 0; i < kFlows; ++i) {
    auto& p = packets[i];
    p[0] = 0x45;
    Put16(&p[2], 1500);
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {172, 19, 0, 1}, dst[4] = {198, 51, 100, 4};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    Put16(&p[20], static_cast<uint16_t>(20000 + i));
    Put16(&p[22], 443);
    p[32] = 0x50;
    p[33] = 0x10;
  }
  // Two readers of the NAT beside the device loop, as the accept loops are.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      uint16_t port = static_cast<uint16_t>(10000 + r);
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(system->tcp_nat()->LookupBack(port));
        port = static_cast<uint16_t>(10000 + (port - 10000 + 7) % kFlows);
        std::this_thread::yield();
      }
    });
  }
  size_t i = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto& p = packets[i];
    if (!system->ProcessPacket(p)) ++dropped;
    Swap(p);
    i = (i + 1) % kFlows;
  }
  stop = true;
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1500);
  state.counters["dropped"] = static_cast<double>(dropped);
  pool->Stop();
}
BENCHMARK(BM_TcpRewrites)->UseRealTime();

// Everything lives in one namespace, made on first use by the benchmark thread: one device
// per stack (a stack's device loop reads its device until the program ends).
struct World {
  World() {
    if (::unshare(CLONE_NEWNET) != 0 || !Sh("ip link set lo up")) return;
    pool = std::make_shared<tarvex::common::IoPool>(2);
    ctx = ContextWith(pool);
    data_port = nimbat::bench::StartDataServer(kDownload);
    ok = Open("system", "tvb1", "172.19.0.1/30", "10.98.0.0/16", false) &&
         Open("mixed", "tvb2", "172.20.0.1/30", "10.97.0.0/16", false) &&
         Open("system", "tvb3", "172.21.0.1/30", "10.96.0.0/16", true) &&
         Open("mixed", "tvb4", "172.22.0.1/30", "10.95.0.0/16", true);
  }
  // `offload`: a device with the kernel's checksum and segmentation offloads.
  bool Open(const char* name, const std::string& device, const std::string& prefix,
            const std::string& routed, bool offload) {
    std::shared_ptr<nimbat::Tun> opened;
    if (offload) {
      auto tun = nimbat::testing::LinuxOffloadTunDevice::Open(device.c_str(), 8);
      if (!tun.ok()) return false;
      opened = *tun;
    } else {
      auto tun = nimbat::testing::LinuxTunDevice::Open(device.c_str(), kMTU);
      if (!tun.ok()) return false;
      opened = *tun;
    }
    devices.push_back(opened);
    if (!Sh("ip addr add " + prefix + " dev " + device) ||
        !Sh("ip link set " + device + " mtu " + std::to_string(kMTU) + " up") ||
        !Sh("ip route add " + routed + " dev " + device)) {
      return false;
    }
    nimbat::StackSettings settings;
    settings.context = ctx;
    settings.tun = opened;
    settings.handler = std::make_shared<Handler>(data_port);
    settings.udp_timeout = 60;
    settings.device_options.name = device;
    settings.device_options.mtu = kMTU;
    settings.device_options.gso = offload;
    settings.device_options.inet4_address = {*tarvex::ParsePrefix(prefix)};
    auto s = nimbat::NewStack(name, settings);
    if (!s.ok()) return false;
    stacks.push_back(*s);
    return (*s)->Start().ok();
  }

  bool ok = false;
  std::shared_ptr<tarvex::common::IoPool> pool;
  tarvex::Context ctx;
  uint16_t data_port = 0;
  std::vector<std::shared_ptr<nimbat::Tun>> devices;
  std::vector<std::shared_ptr<nimbat::Stack>> stacks;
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

void BM_TcpDownloadThroughSystemStack(benchmark::State& state) { Tcp(state, "10.98.0.1"); }
void BM_TcpDownloadThroughMixedStack(benchmark::State& state) { Tcp(state, "10.97.0.1"); }
void BM_TcpDownloadThroughSystemStackOffload(benchmark::State& state) { Tcp(state, "10.96.0.1"); }
void BM_TcpDownloadThroughMixedStackOffload(benchmark::State& state) { Tcp(state, "10.95.0.1"); }
void BM_TcpDownloadOverLoopback(benchmark::State& state) { Tcp(state, "127.0.0.1"); }
BENCHMARK(BM_TcpDownloadThroughSystemStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpDownloadThroughMixedStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpDownloadThroughSystemStackOffload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpDownloadThroughMixedStackOffload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpDownloadOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Latency of one process lookup while many sockets are open, and of its steps: the socket
// table read through socket diagnostics or procfs, and the inode-to-process scan. The sockets
// are loopback connections of this process (client and server side each), which is also the
// worst case of the scan: the owner holds every descriptor.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "tarvex/common/process/internal/socket_table.h"
#include "tarvex/common/process/searcher.h"

namespace tarvex::common::process {
namespace {

using internal::Clock;
using internal::Protocol;

// N loopback connections; `probe` is the local address of one client in the middle.
class Connections {
 public:
  explicit Connections(int n) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Each connection takes two descriptors of this process, so 9,000 of them need 18,000 plus the
    // listener. A process may raise its soft limit up to the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener, 4096);
    // The bind was made with port 0, which lets the kernel pick a free port; reading the address
    // back puts that port into `addr` for the connects below.
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    fds_.push_back(listener);
    for (int i = 0; i < n; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM, 0);
      // The first failure ends the loop and keeps what is open so far, so a low descriptor limit
      // gives a smaller run, visible in the "connections" counter.
      if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (client >= 0) ::close(client);
        break;
      }
      fds_.push_back(client);
      // Accepting right after each connect keeps the listener's queue short and puts both ends of
      // the connection in this process.
      fds_.push_back(::accept(listener, nullptr, nullptr));
      if (i == n / 2) {
        sockaddr_in local{};
        socklen_t local_len = sizeof(local);
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_len);
        // The address bytes are already in network order and are taken as they are; only the port
        // needs converting.
        probe_ = Destination(IPAddr::FromBytes(reinterpret_cast<uint8_t*>(&local.sin_addr), 4),
                             ntohs(local.sin_port));
      }
    }
  }
  ~Connections() {
    for (int fd : fds_) ::close(fd);
  }
  const Destination& probe() const { return probe_; }
  // The listener is the odd entry and the integer division drops it: 100 connections give 201
  // descriptors, and 201 / 2 is 100.
  size_t opened() const { return fds_.size() / 2; }

 private:
  std::vector<int> fds_;
  Destination probe_;
};

// Keeps one set of connections alive between calls, since the library may enter a benchmark
// function several times while it settles the iteration count. The returned reference is valid
// until a call with a different n.
Connections& ConnectionsFor(int n) {
  static std::unique_ptr<Connections> current;
  static int current_n = -1;
  if (current_n != n) {
    // The old set must be closed before the new one opens; otherwise both would count against the
    // descriptor limit at once.
    current.reset();
    current = std::make_unique<Connections>(n);
    current_n = n;
  }
  return *current;
}

void BM_FindProcessInfo(benchmark::State& state) {
  Connections& c = ConnectionsFor(static_cast<int>(state.range(0)));
  auto searcher = NewSearcher(nullptr).value();
  for (auto _ : state) {
    auto info = searcher->FindProcessInfo(Context(), "tcp", c.probe(), Destination());
    if (!info.ok()) state.SkipWithError(info.error().message().c_str());
  }
  state.counters["connections"] = static_cast<double>(c.opened());
}

void BM_NetlinkRows(benchmark::State& state) {
  Connections& c = ConnectionsFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The deadline is computed anew in each pass, so every query has the full lookup time.
    auto rows =
        internal::NetlinkRows(Protocol::kTcp, false, c.probe().port, Clock::now() + kMaxLookupTime);
    benchmark::DoNotOptimize(rows);
  }
}

// Unlike the netlink query, the procfs read is not given a port, so the search for the probe's row
// is timed along with it.
void BM_ProcfsRows(benchmark::State& state) {
  Connections& c = ConnectionsFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = internal::ProcfsRows(Protocol::kTcp, false, Clock::now() + kMaxLookupTime);
    benchmark::DoNotOptimize(
        internal::SearchRows(*rows, Protocol::kTcp, c.probe().addr, c.probe().port));
  }
}

void BM_PidOfSocketInode(benchmark::State& state) {
  Connections& c = ConnectionsFor(static_cast<int>(state.range(0)));
  // The row is found once, ahead of the loop, so that only the scan from inode to process is
  // timed.
  auto rows =
      internal::NetlinkRows(Protocol::kTcp, false, c.probe().port, Clock::now() + kMaxLookupTime);
  const auto* row = internal::SearchRows(*rows, Protocol::kTcp, c.probe().addr, c.probe().port);
  if (row == nullptr) {
    state.SkipWithError("probe socket not found");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        internal::PidOfSocketInode(row->inode, row->uid, Clock::now() + kMaxLookupTime));
  }
}

BENCHMARK(BM_FindProcessInfo)->Arg(100)->Arg(9000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetlinkRows)->Arg(100)->Arg(9000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcfsRows)->Arg(100)->Arg(9000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PidOfSocketInode)->Arg(100)->Arg(9000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvex::common::process

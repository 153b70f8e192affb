// Loopback throughput of the two-way stream relay: a client socket sends through the relay to a
// server socket (client -> front listener -> relay -> upstream -> server), with splice(2)
// between the two kernel sockets or through the pooled buffer. Reported as bytes per second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/io_pool.h"

namespace {

using tarvex::Destination;
using tarvex::IPAddr;
namespace asio = boost::asio;
namespace adapter = tarvex::adapter;
namespace bufio = tarvex::common::bufio;

// Joins a client and a server socket over loopback, either directly or through a CopyConn relay
// running on a thread pool, and times bulk one-way transfers between them. The benchmark thread
// sends, while a reader thread drains the server socket, adds to a byte count under a mutex and
// wakes the sender. A transfer ends only when that count reaches its target, so the measured time
// includes delivery and not just the hand-over to the kernel. Teardown follows a strict order: end
// the client's stream, join the reader, end the server's stream, wait for the relay, then close
// both sockets.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kPerIteration = 64u << 20;

// The port is left at zero, so the kernel picks a free one; getsockname then reads it back into
// the same struct for the caller. The caller owns the returned descriptor.
int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A relay between two loopback connections, with a server thread that counts what arrives.
class RelayRig {
 public:
  // Without a relay: the client talks to the server directly (the loopback baseline).
  RelayRig() : pool_(1) {
    uint16_t port;
    int listener = Listen(&port);
    // The kernel completes the handshake from the listen queue, so one thread can connect first
    // and accept afterwards without blocking itself.
    client_ = Connect(port);
    server_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    StartReader();
  }

  RelayRig(bool splice, size_t buffer_size) : pool_(2) {
    const IPAddr loopback = IPAddr::V4(127, 0, 0, 1);
    auto front = *adapter::TcpListener::Listen(pool_.executor(), Destination(loopback, 0));
    // Accept runs on the pool's threads, so this thread is free to connect and then block on the
    // future.
    auto accepted = asio::co_spawn(pool_.MakeStrand(), front->Accept(), asio::use_future);
    client_ = Connect(front->LocalAddr().port);
    adapter::StreamPtr s1 = *accepted.get();
    uint16_t upstream_port;
    int upstream = Listen(&upstream_port);
    auto dialed = asio::co_spawn(
        pool_.MakeStrand(),
        adapter::DialTcp(pool_.executor(), Destination(loopback, upstream_port)), asio::use_future);
    adapter::StreamPtr c2 = *dialed.get();
    // The dial has already finished by now: its connection was waiting in the listen queue, and
    // this call only picks it up.
    server_ = accept4(upstream, nullptr, nullptr, SOCK_CLOEXEC);
    close(upstream);
    front->Close();
    bufio::CopyOptions options;
    options.allow_splice = splice;
    options.buffer_size = buffer_size;
    relay_ = asio::co_spawn(pool_.MakeStrand(), bufio::CopyConn(tarvex::Context(), s1, c2, options),
                            asio::use_future);
    StartReader();
  }

  void StartReader() {
    reader_ = std::thread([this] {
      std::vector<char> buf(kChunk);
      for (;;) {
        ssize_t n = recv(server_, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // The lock is taken after recv returns, so a blocked read never holds up Transfer.
        std::lock_guard lock(mu_);
        received_ += static_cast<size_t>(n);
        cv_.notify_one();
      }
    });
  }

  ~RelayRig() {
    // Ends the client's sending side only. The reader leaves its loop once recv on the server
    // socket returns zero or an error, and it must be joined before that descriptor is closed.
    shutdown(client_, SHUT_WR);
    reader_.join();
    shutdown(server_, SHUT_WR);
    // The rig without a relay never assigns this future, and calling get on an invalid one is not
    // allowed.
    if (relay_.valid()) (void)relay_.get();
    close(client_);
    close(server_);
  }

  // Sends `total` bytes and waits until the server has them all.
  void Transfer(size_t total) {
    static const std::vector<char> data(kChunk, 'x');
    size_t target;
    {
      std::lock_guard lock(mu_);
      // The count is never reset, so targets are cumulative: after a 262,144-byte warm-up, a
      // 67,108,864-byte transfer waits for 67,371,008.
      target = received_ + total;
    }
    size_t sent = 0;
    while (sent < total) {
      // A send may take fewer bytes than asked, so the loop advances by n. Starting again at the
      // front of the buffer is fine because every byte is the same.
      ssize_t n = send(client_, data.data(), std::min(kChunk, total - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_ >= target; });
  }

 private:
  // Declared first and so destroyed last, after the future and the synchronisation members.
  tarvex::common::IoPool pool_;
  int client_ = -1, server_ = -1;
  std::future<tarvex::Status> relay_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t received_ = 0;
};

void BM_Relay(benchmark::State& state) {
  const bool splice = state.range(0) != 0;
  const size_t buffer_size = static_cast<size_t>(state.range(1));
  RelayRig rig(splice, buffer_size);
  rig.Transfer(kChunk);  // warm-up: both directions started, pipes in place
  for (auto _ : state) rig.Transfer(kPerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kPerIteration));
  state.SetLabel(splice ? "splice" : "buffered " + std::to_string(buffer_size / 1024) + " KiB");
}

void BM_LoopbackBaseline(benchmark::State& state) {
  RelayRig rig;
  rig.Transfer(kChunk);
  for (auto _ : state) rig.Transfer(kPerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kPerIteration));
}

// Wall time is used because much of the work happens on other threads, which this thread's CPU
// time would not show.
BENCHMARK(BM_LoopbackBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Relay)
    ->ArgNames({"splice", "buffer"})
    ->Args({1, bufio::kRelayBufferSize})
    ->Args({0, 16 * 1024})
    ->Args({0, bufio::kRelayBufferSize})
    ->Args({0, 64 * 1024})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

#pragma once

// For the TUN stack benchmarks: a loopback data server that sends a fixed number of bytes to
// every client, and a client that downloads until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace nimbat::bench {

// A TCP listener on 127.0.0.1 at a free port, stored in `port`.
inline int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Serves `size` bytes to every client on a thread of its own per client, for the program's
// life; its port.
inline uint16_t StartDataServer(size_t size) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  std::thread([lfd, size] {
    static const std::vector<uint8_t> chunk(256 * 1024, 'x');
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c, size] {
        size_t sent = 0;
        while (sent < size) {
          size_t len = std::min(chunk.size(), size - sent);
          ssize_t n = ::send(c, chunk.data(), len, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return port;
}

// Connects to `addr:port` and reads until the server closes; the byte count.
inline size_t Download(const char* addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::vector<uint8_t> buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

// Downloads from `addr:port` once per iteration, each download to be `size` bytes; `ready`
// false skips the benchmark (its world could not be made).
inline void DownloadLoop(benchmark::State& state, bool ready, const char* addr, uint16_t port,
                         size_t size) {
  if (!ready) {
    state.SkipWithError("no namespace or TUN device (run as root)");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    size_t n = Download(addr, port);
    if (n != size) {
      state.SkipWithError("short download");
      return;
    }
    bytes += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace nimbat::bench

/*
 * Opens blocking IPv4 sockets on the loopback address and serves them from background threads.
 * Each server binds its socket in the constructor before its thread starts, so the port is known
 * once the object exists. Destructors shut the socket down to wake a thread blocked in accept or
 * receive, then join it. Connection threads of the echo and data servers are detached and not
 * joined, so they hold what they need by value.
 */
#include "tarvex/testing/loopback_test_support.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::testing {

namespace {

sockaddr_in Loopback() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads back the port the kernel chose, in host byte order.
uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

int ListenLoopback(uint16_t& port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Loopback() leaves the port at 0, which makes bind pick a free one; LocalPort can report it
  // only after that.
  sockaddr_in addr = Loopback();
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  listen(fd, backlog);
  port = LocalPort(fd);
  return fd;
}

bool ReadExactly(int fd, uint8_t* out, size_t n) {
  for (size_t off = 0; off < n;) {
    // A stream read may return fewer bytes than asked for, so the loop goes on from `off`. On
    // false, `out` may already hold part of the data.
    ssize_t got = read(fd, out + off, n - off);
    if (got <= 0) return false;
    off += static_cast<size_t>(got);
  }
  return true;
}

SerialServer::SerialServer(std::function<void(int fd)> serve) {
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([fd = fd_, serve = std::move(serve)] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    }
  });
}

SerialServer::~SerialServer() {
  // This wakes accept but not a `serve` call in progress; the join below waits for that call to
  // return.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

size_t SendUntilRefused(uint16_t port, const std::string& head, size_t total) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  sockaddr_in addr = Loopback();
  addr.sin_port = htons(port);
  size_t sent = 0;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the test process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    const std::string filler(64 * 1024, 'a');
    while (sent < total) {
      // The last chunk is cut to fit: with a total of 100000, a full first write of 65536 leaves
      // 34464. A partial write advances `sent` by only what was taken.
      ssize_t n = send(fd, filler.data(), std::min(filler.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  close(fd);
  return sent;
}

EchoServer::EchoServer() {
  fd_ = ListenLoopback(port_, 8);
  thread_ = std::thread([fd = fd_] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      // The thread captures just the connection's descriptor, so it does not depend on the server
      // object and ends when the peer closes.
      std::thread([c] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) send(c, buf, static_cast<size_t>(n), 0);
        close(c);
      }).detach();
    }
  });
}

EchoServer::~EchoServer() {
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

SilentServer::SilentServer() {
  fd_ = ListenLoopback(port_, 8);
  thread_ = std::thread([this] {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // Published for the destructor, which needs the accepted descriptor to end the recv loop
    // below.
    conn_ = c;
    char buf[4096];
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
  });
}

SilentServer::~SilentServer() {
  shutdown(fd_, SHUT_RDWR);
  // Shutting down the listener does not wake a recv on the accepted connection, so that one is
  // shut down too. Both descriptors are closed only after the join, while no thread uses them any
  // more.
  if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
  thread_.join();
  if (conn_ >= 0) close(conn_);
  close(fd_);
}

DataServer::DataServer(size_t size) : body_(std::make_shared<std::vector<uint8_t>>(size)) {
  RAND_bytes(body_->data(), static_cast<int>(body_->size()));
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] { Serve(); });
}

DataServer::~DataServer() {
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

std::string DataServer::digest() const { return Sha256Hex(*body_); }

void DataServer::Serve() {
  while (!stop_) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The connection's thread shares the body, so it may outlive the server.
    std::thread([body = body_, c] {
      char ch;
      // One byte at a time, so nothing after the line feed is consumed. End of stream or an error
      // also ends the wait, and the body is then sent all the same.
      while (read(c, &ch, 1) == 1 && ch != '\n') {
      }
      size_t off = 0;
      while (off < body->size()) {
        // A write may take only part of the body; `off` marks where the next one continues.
        ssize_t n = write(c, body->data() + off, body->size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }).detach();
  }
}

UdpEcho::UdpEcho() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = Loopback();
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  port_ = LocalPort(fd_);
  thread_ = std::thread([this] {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // An empty datagram also gives 0, so the length alone cannot signal the end. `stop_` is set
      // before the shutdown so that a receive woken with 0 ends the loop instead of sending a
      // reply.
      if (n < 0 || stop_) return;
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

}  // namespace tarvex::testing

#pragma once

// Blocking loopback servers for tests, each on a port of its own on 127.0.0.1 and served by
// its own threads, so they answer whatever the event loop under test is doing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::testing {

// A listening TCP socket on 127.0.0.1 with a free port, which is stored in `port`; the
// descriptor (the caller closes it).
int ListenLoopback(uint16_t& port, int backlog = 16);

// Reads exactly `n` bytes from the blocking descriptor `fd`; false at its end or on an error.
bool ReadExactly(int fd, uint8_t* out, size_t n);

// Hands the connections, one after another, to `serve` on the server's own thread; each is
// closed when `serve` returns. For test-side protocol servers that need one connection at a
// time.
class SerialServer {
 public:
  explicit SerialServer(std::function<void(int fd)> serve);
  SerialServer(const SerialServer&) = delete;
  SerialServer& operator=(const SerialServer&) = delete;
  ~SerialServer();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Connects to 127.0.0.1:`port`, writes `head`, then writes filler bytes ('a') until `total` of
// them are written or a write fails because the server ended the connection (a write blocked
// for 10 s fails too). Returns how many filler bytes were written: a server that refuses an
// endless field early takes far fewer than `total`.
size_t SendUntilRefused(uint16_t port, const std::string& head, size_t total);

// Echoes every byte of every connection back until the peer closes. One thread per
// connection.
class EchoServer {
 public:
  EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Accepts one connection and reads it without ever writing a byte, until the server is
// destroyed.
class SilentServer {
 public:
  SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::atomic<int> conn_{-1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads each connection up to a line feed, writes a fixed random body of `size` bytes and
// closes. One thread per connection.
class DataServer {
 public:
  explicit DataServer(size_t size);
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;
  ~DataServer();
  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& body() const { return *body_; }
  // Lower-case hex SHA-256 of the body.
  std::string digest() const;

 private:
  void Serve();

  std::shared_ptr<std::vector<uint8_t>> body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Echoes every UDP datagram on 127.0.0.1 back to its sender.
class UdpEcho {
 public:
  UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvex::testing

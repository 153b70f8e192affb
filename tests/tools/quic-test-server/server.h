#pragma once

// A QUIC server on 127.0.0.1 for tests: DNS over QUIC (ALPN "doq", RFC 9250 framing), DNS over
// HTTP/3 (ALPN "h3", POST to one path) and an echo of every stream (ALPN "echo"). It answers A
// queries for "a.test" with 192.0.2.1 and every other question with NXDOMAIN, and records what it
// saw. Runs on a thread of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/error.h"

namespace tarvex::common::quic::testing {

struct ServerOptions {
  std::string cert_file;
  std::string key_file;
  // Offered in order; the client's choice among them decides the protocol of a connection.
  std::vector<std::string> alpn = {"doq", "h3"};
  // The HTTP/3 path that answers; others get 404.
  std::string path = "/dns-query";
  // The flow control windows the server gives its clients.
  uint64_t connection_window = 1024 * 1024;
  uint64_t stream_window = 256 * 1024;
};

// One HTTP/3 request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string accept;
  int status = 0;
};

class TestServer {
 public:
  static Result<std::unique_ptr<TestServer>> Start(ServerOptions options);
  ~TestServer();

  uint16_t port() const { return port_; }
  // Completed handshakes.
  int handshakes() const { return handshakes_.load(); }
  // Connections the client closed with CONNECTION_CLOSE.
  int closes_received() const { return closes_received_.load(); }
  // The message ids of the DNS queries received, in order.
  std::vector<uint16_t> query_ids() const;
  std::vector<SeenRequest> requests() const;
  // Closes every connection (CONNECTION_CLOSE without an error) and returns once that is sent.
  void CloseConnections();
  // Sends GOAWAY on every HTTP/3 connection and returns once that is sent.
  void GoAway();

  struct Impl;

 private:
  TestServer() = default;
  friend struct Impl;

  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<int> closes_received_{0};
  mutable std::mutex mu_;
  std::vector<uint16_t> query_ids_;    // guarded by mu_
  std::vector<SeenRequest> requests_;  // guarded by mu_
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::common::quic::testing

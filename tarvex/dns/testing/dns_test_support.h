#pragma once

// Test support of the DNS packages (a test-only library; test binaries link it through
// TEST_DEPS): a dialer over real loopback sockets, a logger that keeps its lines, a scripted DNS
// server on loopback, and dnsmasq and unbound instances with their query logs.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/dns/message/message.h"
#include "tarvex/log/logger.h"
#include "tarvex/testing/async_test_support.h"

namespace tarvex::testing {
class Process;
class TempDir;
}  // namespace tarvex::testing

namespace tarvex::dns::testing {

namespace asio = boost::asio;

using tarvex::testing::RunTask;

// Dials with plain kernel sockets on the caller's executor. Counts its dials.
class DirectDialer : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  std::atomic<int> tcp_dials{0};
  std::atomic<int> udp_listens{0};
};

class CaptureLogger : public log::ContextLogger {
 public:
  CaptureLogger();
  // Whether a line at `level` contains `text`.
  bool Has(log::Level level, std::string_view text) const;
  std::vector<std::pair<log::Level, std::string>> Lines() const;

 protected:
  void Write(const Context* ctx, log::Level level, std::string message) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// A DNS server on 127.0.0.1 (UDP and TCP on one port) that answers through a handler; a
// handler returning none sends nothing.
class ScriptedServer {
 public:
  using Handler =
      std::function<std::optional<message::Message>(const message::Message& query, bool tcp)>;
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();

  Destination address() const { return Destination(IPAddr::V4(127, 0, 0, 1), port_); }
  uint16_t port() const { return port_; }
  std::vector<message::Message> Queries() const;
  int tcp_connections() const { return tcp_connections_.load(); }

 private:
  void ServeUdp();
  void ServeTcp();
  void ServeConnection(int fd);

  Handler handler_;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tcp_connections_{0};
  mutable std::mutex mu_;
  std::vector<message::Message> queries_;
  std::vector<std::thread> threads_;  // guarded by mu_ after start
};

// dnsmasq on 127.0.0.1 with the given configuration lines and a hosts file, logging queries.
class Dnsmasq {
 public:
  // Fails when dnsmasq is not installed or does not start.
  static Result<std::unique_ptr<Dnsmasq>> Start(const std::vector<std::string>& config,
                                                const std::vector<std::string>& hosts);
  ~Dnsmasq();

  uint16_t port() const { return port_; }
  Destination address() const { return Destination(IPAddr::V4(127, 0, 0, 1), port_); }
  // Lines of the query log that contain `text` (waits briefly for the log to catch up to
  // `at_least`).
  int CountLog(std::string_view text, int at_least = 0) const;

 private:
  Dnsmasq() = default;
  std::string dir_;
  int pid_ = -1;
  uint16_t port_ = 0;
};

// unbound on 127.0.0.1 answering from its local data only (it asks no other server), serving
// DNS over TLS on `tls_port()` and DNS over HTTPS (HTTP/2 only, path /dns-query) on
// `https_port()` with the given certificate, and logging every query ("a.test. A IN").
class Unbound {
 public:
  // `local_data` are zone records ("a.test. A 192.0.2.1"); their names must end in ".test".
  // Fails when unbound is not installed or does not start.
  static Result<std::unique_ptr<Unbound>> Start(const std::vector<std::string>& local_data,
                                                const std::string& cert_path,
                                                const std::string& key_path);
  ~Unbound();

  uint16_t tls_port() const { return tls_port_; }
  uint16_t https_port() const { return https_port_; }
  // Lines of the query log that contain `text` (waits briefly for the log to catch up to
  // `at_least`).
  int CountLog(std::string_view text, int at_least = 0) const;

 private:
  Unbound();
  std::unique_ptr<tarvex::testing::TempDir> dir_;
  std::unique_ptr<tarvex::testing::Process> process_;
  uint16_t tls_port_ = 0;
  uint16_t https_port_ = 0;
};

}  // namespace tarvex::dns::testing

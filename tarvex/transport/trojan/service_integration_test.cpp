// The trojan service behind TLS against the trojan program as a real client, with nginx behind
// the fallback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/trojan/service.h"

namespace tarvex::transport::trojan {
namespace {

using common::tls::testing::TestPKI;
using outbound::proxy::testing::DataServer;
using outbound::socks::testing::Nginx;
using tarvex::testing::FreePort;
using tarvex::testing::Process;
using tarvex::testing::Sha256Hex;
using tarvex::testing::TempDir;
using tarvex::testing::WaitForPort;
using tarvex::testing::WriteText;

// Dials on the executor of the calling coroutine, so the outgoing socket runs on the same
// io_context as the service. If the dial fails, nobody else will touch `conn`, so it is closed
// here and the client sees its stream end instead of waiting. Otherwise the result is that of the
// copy between the two streams.
asio::awaitable<Status> RelayTo(Context ctx, adapter::StreamPtr conn, Destination target) {
  auto remote = co_await adapter::DialTcp(co_await asio::this_coro::executor, target);
  if (!remote.ok()) {
    conn->Close();
    co_return remote.error();
  }
  co_return co_await common::bufio::CopyConn(ctx, conn, remote.value());
}

// Carries every stream to its destination.
class Relay final : public adapter::UpstreamHandlerAdapter {
 public:
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata metadata) override {
    // This is no coroutine: it passes on RelayTo's awaitable. RelayTo takes its parameters by
    // value, so its frame owns them; a reference to `metadata.destination` would dangle once this
    // method returned.
    return RelayTo(std::move(ctx), std::move(conn), metadata.destination);
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr conn,
                                              adapter::ConnectionMetadata) override {
    conn->Close();
    co_return Error::New("no datagrams here");
  }
  void NewError(const Context&, const Error&) override {}
};

// Sends each fallback connection to one fixed loopback port. The metadata is ignored, as the
// target does not depend on what the client sent.
class ToNginx final : public FallbackHandler {
 public:
  explicit ToNginx(uint16_t port) : port_(port) {}
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata) override {
    return RelayTo(std::move(ctx), std::move(conn), Destination(IPAddr::V4(127, 0, 0, 1), port_));
  }

 private:
  uint16_t port_;
};

// The service over TLS on a loopback port, served by a thread of its own.
class TLSService {
 public:
  // The thread is started last, after the listener and `port_` are set, so port() can be read from
  // the test's thread without a lock. The work guard keeps run() from returning when no connection
  // is pending.
  TLSService(const TestPKI& pki, uint16_t fallback_port)
      : service_(std::make_shared<Service<int>>(std::make_shared<Relay>(),
                                                std::make_shared<ToNginx>(fallback_port))),
        work_(asio::make_work_guard(io_)) {
    EXPECT_TRUE(service_->UpdateUsers({0}, {"secret"}).ok());
    auto config = common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
    EXPECT_TRUE(config.ok()) << config.error().message();
    // Port 0 lets the system choose a free port, which is read back from the listener below.
    auto listener =
        adapter::TcpListener::Listen(io_.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(listener.ok());
    listener_ = listener.value();
    port_ = listener_->LocalAddr().port;
    // The captures live in the lambda object, not in the coroutine frame. The lambda itself is
    // therefore moved into co_spawn, which keeps it until the coroutine ends; calling it here and
    // passing the result would leave the captures dangling.
    auto accept = [this, config = config.value()]() -> asio::awaitable<void> {
      for (;;) {
        auto conn = co_await listener_->Accept();
        if (!conn.ok()) co_return;
        // Each connection gets its own coroutine, so a slow handshake or a long relay does not
        // hold up the next Accept.
        auto serve = [this, config, conn = conn.value()]() -> asio::awaitable<void> {
          auto tls_conn = co_await common::tls::ServerHandshake(Context(), conn, config);
          // A client that fails the handshake is dropped without a report; the accept loop goes
          // on.
          if (!tls_conn.ok()) co_return;
          adapter::ConnectionMetadata metadata;
          (void)co_await service_->NewConnection(Context(), adapter::StreamPtr(tls_conn.value()),
                                                 std::move(metadata));
        };
        asio::co_spawn(io_, std::move(serve), asio::detached);
      }
    };
    asio::co_spawn(io_, std::move(accept), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TLSService() {
    listener_->Close();
    work_.reset();
    // stop() makes run() return even while relays are suspended. The join has to follow it,
    // because the thread still uses `io_`, and destroying a joinable std::thread would terminate
    // the program.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<Service<int>> service_;
  // Declared after `service_` and before the guard, listener and thread: those are destroyed
  // first, and coroutines still suspended in the context are destroyed while `service_` exists.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  adapter::ListenerPtr listener_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// The trojan program as a client: a SOCKS 5 listener that tunnels to `server_port`.
class TrojanClient {
 public:
  // The configuration has to be on disk before the process starts. `password` is spliced into the
  // JSON as it is, so it must hold no character that needs escaping there.
  TrojanClient(const TestPKI& pki, uint16_t server_port, const std::string& password) {
    port_ = FreePort();
    WriteText(dir_.File("client.json"),
              "{\"run_type\":\"client\",\"local_addr\":\"127.0.0.1\",\"local_port\":" +
                  std::to_string(port_) + ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" +
                  std::to_string(server_port) + ",\"password\":[\"" + password +
                  "\"],\"log_level\":1,\"ssl\":{\"verify\":true,\"verify_hostname\":true,"
                  "\"cert\":\"" +
                  pki.ca_path() +
                  "\",\"sni\":\"example.test\",\"alpn\":[\"http/1.1\"],"
                  "\"reuse_session\":false,\"session_ticket\":false},"
                  "\"tcp\":{\"no_delay\":true,\"keep_alive\":true,\"reuse_port\":false,"
                  "\"fast_open\":false}}");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"trojan", "-c", dir_.File("client.json")},
        dir_.File("trojan.log"));
    // The wait for the port is skipped when the process is not running. Tests check ok() first and
    // print Output() on failure.
    ok_ = process_->running() && WaitForPort(port_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string Output() const { return process_->Output(); }

 private:
  // Declared before `process_`, so the process object goes away before the directory with its
  // configuration and log.
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

// A blocking SOCKS 5 connect to 127.0.0.1:`target` through 127.0.0.1:`proxy`; sends `request`
// and returns everything until the end of the stream.
std::string FetchThroughSocks(uint16_t proxy, uint16_t target, const std::string& request) {
  // Failures come back as text in place of the response, so that the caller's comparison fails and
  // shows them.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A read that stalls for 20 seconds fails, which keeps a broken tunnel from hanging the test.
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(proxy);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return "no connect";
  // Version 5, one method offered, method 0 (no authentication).
  uint8_t hello[] = {5, 1, 0};
  uint8_t reply[10];
  // The port goes high byte first: 8080 becomes 31, 144 and port 9 becomes 0, 9.
  uint8_t connect_request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  // The 10-byte reply may arrive in pieces, hence MSG_WAITALL. Only the lengths are compared here,
  // not the reply code.
  if (write(fd, hello, 3) != 3 || read(fd, reply, 2) != 2 || write(fd, connect_request, 10) != 10 ||
      recv(fd, reply, 10, MSG_WAITALL) != 10) {
    close(fd);
    return "socks handshake failed";
  }
  (void)!write(fd, request.data(), request.size());
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // Zero is the end of the stream and a negative value an error or the timeout; both keep what
    // has arrived so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// gtest builds a new fixture for each test, so certificates and nginx are not shared. A failed
// ASSERT in SetUp keeps the test body from running.
class TrojanProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarvex::testing::Shell("command -v trojan >/dev/null 2>&1"))
        << "the trojan program is missing: run scripts/install-deps.sh";
    ASSERT_TRUE(pki_.ok());
    ASSERT_TRUE(nginx_.ok()) << nginx_.Log();
  }

  TestPKI pki_;
  Nginx nginx_{{{"probe", "fallback page\n"}}};
};

TEST_F(TrojanProgram, ClientReachesTheDestination) {
  TLSService service(pki_, nginx_.port());
  TrojanClient client(pki_, service.port(), "secret");
  ASSERT_TRUE(client.ok()) << client.Output();
  // 2 << 20 is 2097152 bytes, far more than one 65536-byte read, so the body crosses the tunnel in
  // many pieces. The size check tells a cut stream from a corrupted one, which the digest finds.
  DataServer data(2 << 20);
  std::string got = FetchThroughSocks(client.port(), data.port(), "GET\n");
  EXPECT_EQ(got.size(), data.body().size()) << client.Output();
  EXPECT_EQ(Sha256Hex(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size())),
            data.digest());
}

// Port 9 is never dialled: it is only encoded in a request whose key the service does not know.
// The client program still relays the answer, so nginx's response comes out of the SOCKS side.
TEST_F(TrojanProgram, WrongPasswordAndPlainHTTPSReachTheFallback) {
  TLSService service(pki_, nginx_.port());
  TrojanClient client(pki_, service.port(), "wrong");
  ASSERT_TRUE(client.ok()) << client.Output();
  // The wrong key and its request arrive at nginx whole: it answers them as a bad request.
  std::string got = FetchThroughSocks(client.port(), 9, "GET\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;

  // An ordinary HTTPS request is served by nginx behind the fallback.
  TempDir dir;
  // --resolve points the certificate's name at loopback, so curl can verify the name and the test
  // CA while connecting to the local service.
  std::string command = "curl -sS --max-time 20 --cacert " + pki_.ca_path() +
                        " --resolve example.test:" + std::to_string(service.port()) +
                        ":127.0.0.1 https://example.test:" + std::to_string(service.port()) +
                        "/probe -o " + dir.File("body");
  ASSERT_TRUE(tarvex::testing::Shell(command));
  EXPECT_EQ(tarvex::testing::ReadText(dir.File("body")), "fallback page\n");
}

}  // namespace
}  // namespace tarvex::transport::trojan

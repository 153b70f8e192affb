// The HTTP client against real servers on loopback: python3's http.server (HTTP/1.0, plain)
// and nginx (HTTP/2 and HTTP/1.1 over TLS with a test CA).

#include "tarvex/common/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/httpclient/internal/client_test_support.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::common::httpclient {
namespace {

using tarvex::testing::Process;
using tarvex::testing::RunTask;
using testing::Get;
using ::testing::HasSubstr;
using testing::LoopbackDialer;

// One loop for the whole program: pooled connections live on it between requests.
asio::io_context& Loop() {
  // The loop is not deleted, so a stream destroyed late at exit still finds it there.
  static asio::io_context* io = new asio::io_context();
  return *io;
}

// Runs the coroutine on the shared loop and hands back its result, so the tests read as plain
// calls.
Result<Response> Fetch(Client& client, Request request, Context ctx = Context()) {
  return RunTask(Loop(), client.Do(ctx, std::move(request)));
}

using tarvex::testing::TempDir;
using tarvex::testing::WriteText;
using tls::testing::TestPKI;

TEST(HTTPClientTest, PythonHTTPServer) {
  // Declared before the server, so it is destroyed after it and the served files outlast the
  // process object.
  TempDir dir;
  std::filesystem::create_directory(dir.File("www"));
  std::filesystem::create_directory(dir.File("www/sub"));
  WriteText(dir.File("www/hello.txt"), "hello from python\n");
  uint16_t port = tarvex::testing::FreePort();
  Process server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                  "--directory", dir.File("www")},
                 dir.File("server.log"));
  // Without the wait the first request could come before python listens and be refused.
  ASSERT_TRUE(tarvex::testing::WaitForPort(port)) << server.Output();

  auto dialer = std::make_shared<LoopbackDialer>();
  Options options;
  options.dialer = dialer;
  Client client(options);
  std::string base = "http://files.test:" + std::to_string(port);

  auto ok = Fetch(client, Get(base + "/hello.txt"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello from python\n");
  EXPECT_EQ(ok->proto, "HTTP/1.0");
  // "hello from python" has 17 characters and the newline makes 18. The lower-case name also shows
  // that the lookup ignores case.
  EXPECT_EQ(ok->Get("content-length"), "18");
  EXPECT_EQ(dialer->last_network, "tcp");

  auto head = Fetch(client, Get(base + "/hello.txt", "HEAD"));
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // The server states the file's length for a HEAD as well, so a reader that waited for those 18
  // bytes would fail when the connection closed.
  EXPECT_EQ(head->body, "");

  // A redirect is the answer.
  auto moved = Fetch(client, Get(base + "/sub"));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->Get("Location"), "/sub/");

  auto missing = Fetch(client, Get(base + "/nothing"));
  ASSERT_TRUE(missing.ok());
  // python words its 404 in its own way, so this shows that the reason is taken from the wire and
  // not from a table of standard texts.
  EXPECT_EQ(missing->Status(), "404 File not found");

  Request post = Get(base + "/hello.txt", "POST");
  post.body = "data";
  auto posted = Fetch(client, post);
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  // http.server does not handle POST. An error status is still an answer, so the result is ok.
  EXPECT_EQ(posted->status, 501);

  // HTTP/1.0 answers end their connection: every request dialed anew.
  EXPECT_EQ(dialer->dials, 5);

  server.Stop();
  auto refused = Fetch(client, Get(base + "/hello.txt"));
  ASSERT_FALSE(refused.ok());
  // The dialer's error comes through as it is, with no "http:" text in its place.
  EXPECT_THAT(refused.error().message(), HasSubstr("dial tcp 127.0.0.1:"));
}

// One nginx serves the whole suite, started once and reached through the static members. The tests
// keep apart by making their own clients, so no pooled connection passes from one test to another.
class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPKI();
    dir_ = new TempDir();
    port_ = tarvex::testing::FreePort();
    // At 1 MiB the file is larger than the default HTTP/2 window of 65535 bytes, so window updates
    // are needed to read it whole, and it is 16 times the 64 KiB cap of the limit tests.
    std::string big(1 << 20, 'b');
    WriteText(dir_->File("big.bin"), big);
    std::string d = dir_->path();
    // With the daemon and the master off, nginx stays one process that the fixture can stop. Its
    // pid, logs and temporary paths all lie in the test's directory, so it needs no system
    // directories for them. "/info" echoes what the server saw, with nginx's connection number in
    // it, and "/slow" sends 1 KiB a second, so its 1 MiB would take about 1024 seconds.
    WriteText(
        dir_->File("nginx.conf"),
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
            "/nginx.pid;\n"
            "error_log " +
            d +
            "/error.log;\nevents { worker_connections 64; }\n"
            "http {\n  access_log " +
            d +
            "/access.log;\n"
            "  client_body_temp_path " +
            d + "/body;\n  proxy_temp_path " + d +
            "/proxy;\n"
            "  fastcgi_temp_path " +
            d + "/fcgi;\n  uwsgi_temp_path " + d +
            "/uwsgi;\n"
            "  scgi_temp_path " +
            d +
            "/scgi;\n"
            "  server {\n    listen 127.0.0.1:" +
            std::to_string(port_) +
            " ssl http2;\n"
            "    server_name example.test;\n"
            "    ssl_certificate " +
            pki_->cert_path() +
            ";\n"
            "    ssl_certificate_key " +
            pki_->key_path() +
            ";\n"
            "    location = /generate_204 { return 204; }\n"
            "    location = /info { return 200 \"$request_method $server_protocol $connection "
            "$http_user_agent $http_x_test\"; }\n"
            "    location = /moved { return 301 /info; }\n"
            "    location = /big { alias " +
            d +
            "/big.bin; }\n"
            "    location = /slow { limit_rate 1k; alias " +
            d +
            "/big.bin; }\n"
            "  }\n}\n");
    nginx_ = new Process({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"},
                         d + "/nginx.out");
    // The outcome is stored, not asserted, so that `SetUp` can fail each test with nginx's own
    // output.
    up_ = pki_->ok() && tarvex::testing::WaitForPort(port_);
  }
  static void TearDownTestSuite() {
    // nginx goes first, while its directory and its key files are still there.
    delete nginx_;
    delete dir_;
    delete pki_;
  }
  void SetUp() override {
    ASSERT_TRUE(up_) << nginx_->Output() << tarvex::testing::ReadText(dir_->File("error.log"));
  }

  // The host has to be one that the certificate names, since the client verifies it; the loopback
  // dialer makes the connection whatever the name.
  static std::string Url(const std::string& path) {
    return "https://example.test:" + std::to_string(port_) + path;
  }
  static Options TrustingOptions(std::shared_ptr<adapter::Dialer> dialer) {
    Options options;
    options.dialer = std::move(dialer);
    // Trusts the test CA, which the system's roots do not hold. The "unknown authority" case takes
    // this away again.
    options.tls.certificate = option::Listable<std::string>{pki_->ca()};
    return options;
  }

  static inline TestPKI* pki_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline Process* nginx_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline bool up_ = false;
};

TEST_F(NginxTest, HTTP2WhenOfferedAndConnectionsReused) {
  auto dialer = std::make_shared<LoopbackDialer>();
  Client client(TrustingOptions(dialer));
  auto empty = Fetch(client, Get(Url("/generate_204"), "HEAD"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->proto, "HTTP/2.0");

  Request info = Get(Url("/info"));
  info.headers = {{"X-Test", "one"}};
  auto first = Fetch(client, info);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_THAT(first->body, ::testing::StartsWith("GET HTTP/2.0 "));
  // The first part is the client's default User-Agent and "one" is the X-Test header. The second
  // request sends no X-Test, so the comparison below stops before " tarvex".
  EXPECT_THAT(first->body, ::testing::EndsWith(" tarvex-http/1.0 one"));
  auto second = Fetch(client, Get(Url("/info")));
  ASSERT_TRUE(second.ok()) << second.error().message();
  // nginx's $connection is the same: one connection for all three requests.
  EXPECT_EQ(first->body.substr(0, first->body.find(" tarvex")),
            second->body.substr(0, second->body.find(" tarvex")));
  EXPECT_EQ(dialer->dials, 1);

  auto moved = Fetch(client, Get(Url("/moved")));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->Status(), "301 Moved Permanently");

  Request post = Get(Url("/info"), "POST");
  // More than the 65535 bytes a stream may send by default before a window update, so the body
  // does not fit into one window.
  post.body = std::string(100000, 'p');
  auto posted = Fetch(client, post);
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_THAT(posted->body, ::testing::StartsWith("POST HTTP/2.0"));

  auto big = Fetch(client, Get(Url("/big")));
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->body.size(), 1u << 20);
  // The pool is empty after this, so the next request has to dial and the count goes from 1 to 2.
  client.CloseIdleConnections();
  ASSERT_TRUE(Fetch(client, Get(Url("/generate_204"))).ok());
  EXPECT_EQ(dialer->dials, 2);
}

TEST_F(NginxTest, HTTP1WhenHTTP2IsNotOffered) {
  auto dialer = std::make_shared<LoopbackDialer>();
  Options options = TrustingOptions(dialer);
  options.attempt_http2 = false;
  Client client(options);
  // The second round can use the connection that the first one put back. With the big download
  // that makes three requests, and the count below still has to be 1.
  for (int i = 0; i < 2; ++i) {
    auto r = Fetch(client, Get(Url("/info")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_THAT(r->body, ::testing::StartsWith("GET HTTP/1.1 "));
  }
  auto big = Fetch(client, Get(Url("/big")));
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->body.size(), 1u << 20);
  EXPECT_EQ(dialer->dials, 1);
}

// Each case starts from options that work and changes what should make it fail, so the error can
// be put down to that change.
TEST_F(NginxTest, LimitsAndVerification) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string path;
    std::string error;  // substring
  };
  const Case cases[] = {
      {"body cap over HTTP/2", [](Options& o) { o.max_body_size = 64 << 10; }, "/big",
       "http: response body too large"},
      {"body cap over HTTP/1.1",
       [](Options& o) {
         o.max_body_size = 64 << 10;
         o.attempt_http2 = false;
       },
       "/big", "http: response body too large"},
      {"total time limit", [](Options& o) { o.timeout = std::chrono::milliseconds(300); }, "/slow",
       "context deadline exceeded"},
      {"unknown authority", [](Options& o) { o.tls.certificate.reset(); }, "/info",
       "unable to get local issuer certificate"},
      {"wrong name", [](Options& o) { o.tls.server_name = "other.test"; }, "/info",
       "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case starts with an empty pool. A connection verified in an earlier
    // case would otherwise skip the handshake that the last two cases test.
    Options options = TrustingOptions(std::make_shared<LoopbackDialer>());
    c.edit(options);
    Client client(options);
    auto start = std::chrono::steady_clock::now();
    auto r = Fetch(client, Get(Url(c.path)));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    // Far below the 1024 seconds that "/slow" would need, so the time limit must cut the body
    // short and not wait for its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(NginxTest, SystemRootsComeFromSSLCertFile) {
  // The options below name no certificate, so the test CA can be found just through this variable.
  setenv("SSL_CERT_FILE", pki_->ca_path().c_str(), 1);
  Options options;
  options.dialer = std::make_shared<LoopbackDialer>();
  Client client(options);
  auto r = Fetch(client, Get(Url("/generate_204")));
  // Unset before the assertion, which leaves the test when it fails and would let the variable
  // reach later tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 204);
}

TEST_F(NginxTest, CallersConnectionAndCancellation) {
  // The caller dials (and times) the connection itself.
  asio::io_context& io = Loop();
  // Dialed on the loop that `Fetch` uses, because the stream's later reads and writes run there.
  auto conn = RunTask(
      io, adapter::DialTcp(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), port_)));
  ASSERT_TRUE(conn.ok());
  Options options = TrustingOptions(SingleConnectionDialer(*conn));
  Client client(options);
  auto r = Fetch(client, Get(Url("/generate_204"), "HEAD"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 204);
  // The first answer put the connection back into the pool. Closing it makes the next request
  // dial, and the dialer has nothing left to give.
  client.CloseIdleConnections();
  auto again = Fetch(client, Get(Url("/generate_204")));
  EXPECT_EQ(again.error().message(), "http: the connection was used already");

  // The caller's context ends the request.
  Client slow(TrustingOptions(std::make_shared<LoopbackDialer>()));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(300));
  auto cancelled = Fetch(slow, Get(Url("/slow")), ctx);
  // The 300 ms deadline closes the stream in the middle of the body. The check is that the caller
  // sees the context's error and not the read error that the closing causes.
  EXPECT_TRUE(cancelled.error().Is(ErrDeadlineExceeded())) << cancelled.error().message();
}

}  // namespace
}  // namespace tarvex::common::httpclient

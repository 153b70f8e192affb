/*
 * Runs the HTTPS server on a loopback port and talks to it with real clients, curl and `openssl
 * s_client`, whose output the tests read from files. The fixture writes a fresh certificate and
 * key and picks a port; `Start` runs the blocking `Serve` on another thread and keeps its status
 * in a future, which becomes ready once the server is told to stop. The tests cover whole, chunked
 * and missing answers, the body bound, a shutdown during an exchange, and the ways `Serve` fails.
 */
#include "core/cmd/https_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/qcore/mtls.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/loopback_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::cmd {
namespace {

using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;

// A server on a free loopback port with a fresh certificate, driven by curl.
class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = v2::qcore::GenerateCertificatePair();
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    WriteText(tmp_.File("cert.pem"), pair->certificate);
    WriteText(tmp_.File("key.pem"), pair->private_key);
    port_ = tarvex::testing::FreePort();
  }
  // `server_` is set before the other thread starts, since that thread uses it right away.
  void Start(HttpsHandler handler) {
    server_ = std::make_unique<HttpsServer>(std::move(handler));
    serve_ = std::async(std::launch::async, [this] {
      return server_->Serve("127.0.0.1", port_, tmp_.File("cert.pem"), tmp_.File("key.pem"));
    });
    // `Serve` binds on its own thread, so a client started before this wait could be refused.
    ASSERT_TRUE(tarvex::testing::WaitForPort(port_));
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // curl's status line and headers, then the body.
  std::string Curl(const std::string& args) {
    // -k accepts the certificate, which no authority has signed, and -i prints the head before the
    // body. The arguments pass through the shell, so callers quote what needs it.
    std::string command = "curl -sk -i --max-time 30 " + args + " >" + tmp_.File(".out");
    (void)std::system(command.c_str());
    return ReadText(tmp_.File(".out"));
  }
  TempDir tmp_;
  uint16_t port_ = 0;
  // The future from `std::async` waits in its destructor, and it is destroyed before `server_`. A
  // test that calls `Start` therefore has to shut the server down itself, or its end would wait
  // for `Serve` forever.
  std::unique_ptr<HttpsServer> server_;
  std::future<tarvex::Status> serve_;
};

TEST_F(HttpsServerTest, AnswersWholeChunkedAndMissingAnswers) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  Start([](const HttpsRequest& request, HttpsResponse& response) {
    response.SetHeader("X-Method", request.method);
    response.SetHeader("X-Forged", "a\r\nInjected: 1");  // dropped: it would forge a header
    if (request.target == "/whole") return response.Send(200, "hello " + request.body);
    if (request.target == "/chunks") {
      response.Start(200, "application/grpc-web+proto");
      response.Write("a");
      // Must send nothing: a chunk of size zero would end the answer before "bc".
      response.Write("");
      response.Write("bc");
      response.SetHeader("X-Late", "1");  // too late: the head is gone
      return;                             // the server ends the chunked answer
    }
  });
  struct Case {
    std::string args;
    std::string head;  // in the answer's head
    std::string body;  // the answer's end
  };
  // "/none" sets headers but sends nothing, so the server answers 500 itself. -I makes a HEAD
  // request: Content-Length counts the 6 bytes of "hello ", and the output ends with the head's
  // blank line. With --http2 curl also offers HTTP/2, and the server still has to settle on
  // HTTP/1.1.
  const std::vector<Case> cases = {
      {"--data-binary x " + Url("/whole"), "HTTP/1.1 200 OK\r\n", "\r\n\r\nhello x"},
      {Url("/chunks"), "Transfer-Encoding: chunked\r\n", "\r\n\r\nabc"},
      {Url("/none"), "HTTP/1.1 500 Internal Server Error\r\n", "no answer"},
      {"-I " + Url("/whole"), "Content-Length: 6\r\n", "\r\n\r\n"},
      {"--http2 " + Url("/whole"), "HTTP/1.1 200 OK\r\n", "hello "},
  };
  for (const auto& c : cases) {
    std::string out = Curl(c.args);
    EXPECT_NE(out.find(c.head), std::string::npos) << c.args << "\n" << out;
    EXPECT_TRUE(out.ends_with(c.body)) << c.args << "\n" << out;
    EXPECT_EQ(out.find("Injected"), std::string::npos) << out;
    EXPECT_EQ(out.find("X-Late"), std::string::npos) << out;
  }
  // Keep-alive: two requests, one connection.
  std::string both = Curl("-w '[%{num_connects}]' " + Url("/whole") + " " + Url("/whole"));
  // curl prints the number of new connections after each transfer; 0 for the second means that it
  // reused the first one's.
  EXPECT_TRUE(both.ends_with("hello [0]")) << both;
  // A body above the bound.
  WriteText(tmp_.File("large"), std::string(kMaxHttpsRequestBody + 1, 'x'));
  std::string large = Curl("--data-binary @" + tmp_.File("large") + " " + Url("/whole"));
  EXPECT_EQ(large.rfind("HTTP/1.1 413", 0), 0u) << large.substr(0, 200);
  // Has to come before `get`, which blocks until `Serve` returns.
  server_->Shutdown();
  EXPECT_TRUE(serve_.get().ok());
}

// Shutting down waits for the exchange in progress, which still gets its whole answer, and
// closes the connections that wait for their next request.
TEST_F(HttpsServerTest, ShutdownWaitsForExchangesAndClosesIdleConnections) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("openssl"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  auto token = std::make_shared<int>(0);  // held by the handler, so by the server's state
  std::weak_ptr<int> handler_alive = token;
  // Moving the token in leaves the handler as its only owner, so `handler_alive` expires when the
  // server's state lets go of the handler.
  Start([&, token = std::move(token)](const HttpsRequest&, HttpsResponse& response) {
    entered = true;
    released.wait();
    response.Send(200, "finished");
  });
  // Finishes the handshake and sends no request, so its connection thread sits in a read with
  // `busy` false. -ign_eof keeps the client from leaving when its input ends.
  Process idle(
      {"openssl", "s_client", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(port_)},
      tmp_.File("idle.log"), tmp_.path());
  Process busy({"curl", "-sk", "--max-time", "60", "-o", tmp_.File("busy.out"), Url("/slow")},
               tmp_.File("busy.log"), tmp_.path());
  // Waits up to 30 seconds (300 times 100 ms) for both conditions: the handler has been entered,
  // and the idle client has printed its verify line, which shows its handshake is over.
  for (int i = 0;
       i < 300 && (!entered || idle.Output().find("Verify return code") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(entered);
  ASSERT_NE(idle.Output().find("Verify return code"), std::string::npos) << idle.Output();

  // `Shutdown` blocks until the handler is released, and this thread does the releasing, so it has
  // to run on another one.
  std::atomic<bool> shut{false};
  std::thread shutdown([&] {
    server_->Shutdown();
    shut = true;
  });
  // Serving ends (no new connections) while the exchange is still running.
  EXPECT_TRUE(serve_.get().ok());
  // The handler still waits for `released`, so `Shutdown` cannot have returned, although `Serve`
  // has.
  EXPECT_FALSE(shut);
  release.set_value();
  shutdown.join();
  // `Shutdown` only waits for the server's side; curl may still be writing its file.
  for (int i = 0; i < 300 && ReadText(tmp_.File("busy.out")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadText(tmp_.File("busy.out")), "finished");
  EXPECT_FALSE(tarvex::testing::WaitForPort(port_, std::chrono::milliseconds(0)));
  // No connection thread outlives the server: they end before Shutdown returns.
  server_.reset();
  EXPECT_TRUE(handler_alive.expired());
}

// `fd` keeps the port `busy` taken through all the cases.
TEST_F(HttpsServerTest, ServeFailsOnBadFilesOrABusyPortAndNotAfterShutdown) {
  WriteText(tmp_.File("empty.pem"), "");
  uint16_t busy = 0;
  int fd = tarvex::testing::ListenLoopback(busy);
  ASSERT_GE(fd, 0);

  struct Case {
    uint16_t port;
    std::string cert;
    std::string error;
  };
  // The first two fail on the certificate before the port is tried. The last needs a good pair,
  // because the files are loaded before the bind.
  const std::vector<Case> cases = {
      {port_, tmp_.File("missing.pem"), "load certificate: "},
      {port_, tmp_.File("empty.pem"), "load certificate: "},
      {busy, tmp_.File("cert.pem"),
       "listen tcp 127.0.0.1:" + std::to_string(busy) + ": Address already in use"},
  };
  for (const auto& c : cases) {
    HttpsServer server([](const HttpsRequest&, HttpsResponse&) {});
    tarvex::Status s = server.Serve("127.0.0.1", c.port, c.cert, tmp_.File("key.pem"));
    ASSERT_FALSE(s.ok()) << c.cert;
    // Position 0 makes this a test of the message's start, since OpenSSL's own text follows the
    // prefix.
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
  }
  ::close(fd);
  // A server shut down before it serves returns at once.
  HttpsServer stopped([](const HttpsRequest&, HttpsResponse&) {});
  // Nothing is serving and there are no connections, so this returns without waiting.
  stopped.Shutdown();
  // The files load and the port is bound, then `Serve` finds `stopping` set, closes the listener
  // and returns Ok without accepting.
  EXPECT_TRUE(stopped.Serve("127.0.0.1", port_, tmp_.File("cert.pem"), tmp_.File("key.pem")).ok());
}

}  // namespace
}  // namespace core::cmd

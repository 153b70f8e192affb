// The SOCKS and HTTP proxy handshakes over an in-memory pipe. The client sends its whole
// conversation at once (pipelined), cut at every position into two writes, so the server sees
// every message split at every boundary; bytes sent after the request must reach the
// handed-over stream first. The successful handshakes also run with the server's stream failing
// at each of its operations in turn.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/inbound/errors.h"
#include "tarvex/inbound/http_proxy.h"
#include "tarvex/inbound/inbound_adapter.h"
#include "tarvex/inbound/internal/inbound_test_support.h"
#include "tarvex/inbound/socks.h"

namespace tarvex::inbound {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Sleep;

const Destination kClientAddr(IPAddr::V4(127, 0, 0, 1), 40000);
const Destination kServerAddr(IPAddr::V4(127, 0, 0, 1), 1080);

// Records the hand-over and then plays a peer on the handed-over stream: reads `expect` bytes
// (the client's early data), then writes `answer` and closes.
class RecordingHandler : public adapter::UpstreamHandlerAdapter {
 public:
  RecordingHandler(std::string expect, std::string answer)
      : expect_(std::move(expect)), answer_(std::move(answer)) {}

  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata metadata) override {
    metadata_ = metadata;
    if (const std::string* u = UserFromContext(ctx)) user_ = *u;
    has_user_ = UserFromContext(ctx) != nullptr;
    std::string got;
    std::vector<uint8_t> buf(4096);
    // Until the expected bytes are in, or a request head that went elsewhere has ended.
    while (got.size() < expect_.size()) {
      auto n = co_await conn->ReadSome(std::span<uint8_t>(buf).first(expect_.size() - got.size()));
      if (!n.ok()) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
      if (expect_.compare(0, got.size(), got) != 0 && got.size() >= 4 &&
          got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) {
        break;
      }
    }
    early_ = got;
    all_early_.push_back(got);
    Status wrote = co_await conn->Write(Bytes(answer_));
    // A half-close, so that the answer is read before the end (a pipe's Close drops it).
    Status closed = co_await conn->CloseWrite();
    if (!wrote.ok() || !closed.ok()) io_error_ = !wrote.ok() ? wrote : closed;
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr conn,
                                              adapter::ConnectionMetadata metadata) override {
    metadata_ = metadata;
    conn->Close();
    co_return Ok();
  }
  void NewError(const Context&, const Error& error) override { errors_.push_back(error); }

  adapter::ConnectionMetadata metadata_;
  std::string user_;
  bool has_user_ = false;
  std::string early_;
  std::vector<std::string> all_early_;
  std::vector<Error> errors_;
  // The first failed write or half-close on the handed-over stream.
  Status io_error_;

 private:
  std::string expect_;
  std::string answer_;
};

struct Outcome {
  Status status;
  Status close_write;    // the server's half-close at the end
  std::string received;  // everything the client read until the end
};

enum class Server { kSocks, kHTTP };

// Runs one handshake: the client writes `sent` in two parts (cut at `cut`), then reads until
// the server side ends. `fault` may make the server's end (the second) fail.
Outcome RunHandshake(Server server, const std::string& sent, size_t cut, const Authenticator* auth,
                     std::shared_ptr<RecordingHandler> handler,
                     const adapter::PipeFault& fault = {}) {
  asio::io_context io;
  auto [client, conn] =
      adapter::MakePipe(io.get_executor(), fault, 1 << 16, kClientAddr, kServerAddr);
  Outcome out;
  adapter::ConnectionMetadata start{"", kClientAddr, kServerAddr};
  asio::co_spawn(
      io,
      [&, conn = conn]() -> asio::awaitable<void> {
        internal::ReadBuffer reader(conn, 4096, server == Server::kSocks ? 4096 : 65536);
        if (server == Server::kSocks) {
          out.status = co_await HandleSocks(Context(), reader, auth, handler, start);
        } else {
          out.status = co_await HandleHTTP(Context(), reader, auth, handler, start);
        }
        out.close_write = co_await conn->CloseWrite();
        // A stream that cannot half-close is closed, so that the client still sees the end.
        if (!out.close_write.ok()) conn->Close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, client = client]() -> asio::awaitable<void> {
        co_await client->Write(Bytes(sent.substr(0, cut)));
        co_await Sleep(1ms);
        if (cut < sent.size()) co_await client->Write(Bytes(sent.substr(cut)));
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await client->ReadSome(buf);
          if (!n.ok()) break;
          out.received.append(reinterpret_cast<char*>(buf.data()), *n);
        }
      },
      asio::detached);
  io.run();
  return out;
}

// A handshake cut by a pipe fault, as one status: the server's, its stream operations', and
// whether the client read `replies` and the handed-over stream got "early".
Status Exchanged(const Outcome& out, const RecordingHandler& handler, const std::string& replies) {
  TVX_RETURN_IF_ERROR(out.status);
  TVX_RETURN_IF_ERROR(out.close_write);
  TVX_RETURN_IF_ERROR(handler.io_error_);
  if (handler.early_ != "early") return Error::New("the early bytes were lost: " + handler.early_);
  if (out.received != replies) return Error::New("the client read " + out.received);
  return Ok();
}

// Runs the whole conversation (sent at once) with the server's stream failing at each of its
// operations in turn, until the handshake gets through.
void FailAtEveryOperation(Server server, const std::string& conversation, const Authenticator* auth,
                          const std::string& replies) {
  size_t failed = adapter::testing::FailAtEveryOperation(
      adapter::testing::FaultyEnd::kB, [&](const adapter::PipeFault& fault) -> Status {
        auto handler = std::make_shared<RecordingHandler>("early", "pong");
        std::string sent = conversation + "early";
        auto out = RunHandshake(server, sent, sent.size(), auth, handler, fault);
        return Exchanged(out, *handler, replies);
      });
  EXPECT_GT(failed, 0u);
}

std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(HandshakeTest, SocksConnectAtEverySplit) {
  option::AuthUser user;
  user.username = "u";
  user.password = "pw-7f3a";
  Authenticator auth({user});
  const std::string connect5 = S({5, 1, 0, 3, 11}) + "example.com" + S({1, 187});
  struct Case {
    const char* name;
    std::string conversation;
    const Authenticator* auth;
    std::string replies;
    std::string protocol;
    std::string destination;
    std::string user;  // "-" for none in the context
  };
  const std::vector<Case> cases = {
      {"socks5 no auth", S({5, 1, 0}) + connect5, nullptr,
       S({5, 0}) + S({5, 0, 0, 1, 127, 0, 0, 1, 4, 56}), "socks5", "example.com:443", "-"},
      {"socks5 user/pass", S({5, 2, 0, 2}) + S({1, 1}) + "u" + S({7}) + "pw-7f3a" + connect5, &auth,
       S({5, 2}) + S({1, 0}) + S({5, 0, 0, 1, 127, 0, 0, 1, 4, 56}), "socks5", "example.com:443",
       "u"},
      {"socks4", S({4, 1, 0, 80, 10, 0, 0, 1}) + "id" + S({0}), nullptr,
       S({0, 90, 4, 56, 127, 0, 0, 1}), "socks4", "10.0.0.1:80", "id"},
      {"socks4a empty id", S({4, 1, 0, 80, 0, 0, 0, 9, 0}) + "h.test" + S({0}), nullptr,
       S({0, 90, 4, 56, 127, 0, 0, 1}), "socks4", "h.test:80", ""},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.conversation.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      auto handler = std::make_shared<RecordingHandler>("early", "pong");
      auto out = RunHandshake(Server::kSocks, c.conversation + "early", cut, c.auth, handler);
      ASSERT_TRUE(out.status.ok()) << out.status.error().message();
      EXPECT_EQ(out.received, c.replies + "pong");
      EXPECT_EQ(handler->early_, "early");
      EXPECT_EQ(handler->metadata_.protocol, c.protocol);
      EXPECT_EQ(handler->metadata_.source, kClientAddr);
      EXPECT_EQ(handler->metadata_.destination.ToString(), c.destination);
      EXPECT_EQ(handler->has_user_ ? handler->user_ : "-", c.user);
    }
    SCOPED_TRACE(c.name);
    FailAtEveryOperation(Server::kSocks, c.conversation, c.auth, c.replies + "pong");
  }
}

TEST(HandshakeTest, SocksRefusals) {
  option::AuthUser user;
  user.username = "u";
  user.password = "pw-7f3a";
  option::AuthUser socks4_user;
  socks4_user.username = "id";
  Authenticator auth({user, socks4_user});
  struct Case {
    const char* name;
    std::string conversation;
    const Authenticator* auth;
    std::string replies;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no auth offered", S({5, 1, 0}), &auth, S({5, 0xFF}),
       "socks5: no acceptable authentication method"},
      {"wrong password", S({5, 1, 2, 1, 1}) + "u" + S({5}) + "wrong", &auth, S({5, 2, 1, 1}),
       "socks5: authentication failed, username=u"},
      {"unknown user", S({5, 1, 2, 1, 1}) + "x" + S({7}) + "pw-7f3a", &auth, S({5, 2, 1, 1}),
       "socks5: authentication failed, username=x"},
      {"bind", S({5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), nullptr,
       S({5, 0}) + S({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "socks5: unsupported command 2"},
      {"address type", S({5, 1, 0, 5, 1, 0, 9, 0}), nullptr,
       S({5, 0}) + S({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}),
       "socks5: address type 9: address type not supported"},
      {"socks4 bind", S({4, 2, 0, 80, 1, 2, 3, 4, 0}), nullptr, S({0, 91, 0, 0, 0, 0, 0, 0}),
       "socks4: unsupported command 2"},
      {"socks4 unknown id", S({4, 1, 0, 80, 1, 2, 3, 4}) + "bob" + S({0}), &auth,
       S({0, 91, 0, 0, 0, 0, 0, 0}), "socks4: authentication failed, username=bob"},
      // "u" has a password, so SOCKS 4 (which has none) cannot name it.
      {"socks4 user with password", S({4, 1, 0, 80, 1, 2, 3, 4}) + "u" + S({0}), &auth,
       S({0, 91, 0, 0, 0, 0, 0, 0}), "socks4: authentication failed, username=u"},
      {"not socks", "GET / HTTP/1.1\r\n\r\n", nullptr, "", "invalid argument"},
      // Without users, a client must still offer "no authentication".
      {"only user/password offered", S({5, 1, 2}), nullptr, S({5, 0xFF}),
       "socks5: no acceptable authentication method"},
      {"no method offered", S({5, 0}), nullptr, S({5, 0xFF}),
       "socks5: no acceptable authentication method"},
  };
  // Names that name no host are refused with "host unreachable" (SOCKS 4: rejected) before
  // anything is handed over, so they can never become a dial to some other address.
  const std::string long_label(64, 'a');
  std::string too_long;
  while (too_long.size() < 254) too_long += "abcdefghi.";
  too_long.resize(254);
  for (const std::string& host :
       {std::string("999.1.1.1"), std::string("2130706433"), std::string("a/b.com"),
        std::string("%41.com"), long_label + ".com", too_long, too_long + "x", std::string("."),
        std::string("a\r\nb.com"), std::string("-a.com")}) {
    cases.push_back({"socks5 host", S({5, 1, 0, 5, 1, 0, 3, static_cast<int>(host.size())}) +
                                        host + S({0, 80}),
                     nullptr, S({5, 0}) + S({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}),
                     "socks5: invalid domain name: not a host name"});
    cases.push_back({"socks4a host", S({4, 1, 0, 80, 0, 0, 0, 1, 0}) + host + S({0}), nullptr,
                     S({0, 91, 0, 0, 0, 0, 0, 0}), "socks4: invalid host name: not a host name"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (" " + c.conversation));
    auto handler = std::make_shared<RecordingHandler>("", "");
    auto out = RunHandshake(Server::kSocks, c.conversation, c.conversation.size(), c.auth, handler);
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().message(), c.error);
    EXPECT_EQ(out.received, c.replies);
    EXPECT_EQ(out.status.error().message().find("pw-7f3a"), std::string::npos);
    EXPECT_TRUE(handler->metadata_.protocol.empty()) << "nothing is handed over";
  }
  // A SOCKS 4 user whose password is empty passes.
  auto handler = std::make_shared<RecordingHandler>("", "");
  auto ok =
      RunHandshake(Server::kSocks, S({4, 1, 0, 80, 1, 2, 3, 4}) + "id" + S({0}), 0, &auth, handler);
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(handler->user_, "id");
}

TEST(HandshakeTest, HttpConnectAtEverySplit) {
  const std::string request =
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
      "Proxy-Authorization: Basic dTpwdy03ZjNh\r\n\r\n";
  option::AuthUser user;
  user.username = "u";
  user.password = "pw-7f3a";
  Authenticator auth({user});
  for (size_t cut = 0; cut <= request.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    auto handler = std::make_shared<RecordingHandler>("early", "pong");
    auto out = RunHandshake(Server::kHTTP, request + "early", cut, &auth, handler);
    ASSERT_TRUE(out.status.ok()) << out.status.error().message();
    EXPECT_EQ(out.received, "HTTP/1.1 200 Connection established\r\n\r\npong");
    EXPECT_EQ(handler->early_, "early");
    EXPECT_EQ(handler->metadata_.protocol, "http");
    EXPECT_EQ(handler->metadata_.destination.ToString(), "example.com:443");
    EXPECT_EQ(handler->user_, "u");
  }
  FailAtEveryOperation(Server::kHTTP, request, &auth,
                       "HTTP/1.1 200 Connection established\r\n\r\npong");
  // HTTP/1.0 gets its own version back.
  auto handler = std::make_shared<RecordingHandler>("", "");
  auto out = RunHandshake(Server::kHTTP, "CONNECT h:1 HTTP/1.0\r\n\r\n", 0, nullptr, handler);
  EXPECT_EQ(out.received, "HTTP/1.0 200 Connection established\r\n\r\n");
  // A target that names no host gets 400 and nothing is handed over.
  for (std::string target : {"999.1.1.1:443", "2130706433:443", "%41.com:443", "a_b-.com:1"}) {
    SCOPED_TRACE(target);
    auto refused = std::make_shared<RecordingHandler>("", "");
    auto r = RunHandshake(Server::kHTTP, "CONNECT " + target + " HTTP/1.1\r\n\r\n", 0, nullptr,
                          refused);
    EXPECT_FALSE(r.status.ok());
    EXPECT_TRUE(r.received.starts_with("HTTP/1.1 400 ")) << r.received;
    EXPECT_TRUE(refused->metadata_.protocol.empty());
  }
}

TEST(HandshakeTest, HttpAuthenticationFailures) {
  option::AuthUser user;
  user.username = "u";
  user.password = "pw-7f3a";
  Authenticator auth({user});
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"tarvex\" charset=\"UTF-8\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string header;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "http: authentication failed, no Proxy-Authorization header"},
      {"Proxy-Authorization: Basic dTp3cm9uZw==\r\n", "http: authentication failed, username=u"},
      {"Proxy-Authorization: Basic %%secret%%\r\n",
       "http: authentication failed, bad Proxy-Authorization header"},
      {"Proxy-Authorization: Digest pw-7f3a\r\n",
       "http: authentication failed, bad Proxy-Authorization header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto handler = std::make_shared<RecordingHandler>("", "");
    std::string request =
        "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + c.header + "\r\n";
    auto out = RunHandshake(Server::kHTTP, request, 0, &auth, handler);
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().message(), c.error);
    EXPECT_EQ(out.received, challenge);
    EXPECT_TRUE(handler->metadata_.protocol.empty());
  }
}

// A plain request goes out in origin form to the URL's host with hop-by-hop headers removed;
// the answer comes back with the keep-alive headers, and a second request on the same
// connection follows.
TEST(HandshakeTest, HttpForwardsPlainRequests) {
  const std::string request =
      "GET http://example.com:80/path?q=1 HTTP/1.1\r\nHost: other\r\n"
      "Proxy-Connection: Keep-Alive\r\nConnection: X-Drop\r\nX-Drop: 1\r\nAccept: */*\r\n\r\n";
  const std::string forwarded =
      "GET /path?q=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";
  const std::string origin_answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\nX-Up: 1\r\n\r\nhello";
  const std::string client_answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: 1\r\nProxy-Connection: keep-alive\r\n"
      "Connection: keep-alive\r\nKeep-Alive: timeout=4\r\n\r\nhello";
  for (size_t cut : {size_t(0), size_t(10), request.size() - 1}) {
    auto handler = std::make_shared<RecordingHandler>(forwarded, origin_answer);
    // The second request is HTTP/1.0: answered, then the connection closes.
    const std::string second = "GET http://example.com/ HTTP/1.0\r\n\r\n";
    auto out = RunHandshake(Server::kHTTP, request + second, cut, nullptr, handler);
    ASSERT_TRUE(out.status.ok()) << out.status.error().message();
    EXPECT_EQ(handler->metadata_.destination.ToString(), "example.com:80");
    EXPECT_EQ(handler->metadata_.protocol, "http");
    std::string closing =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: 1\r\nConnection: close\r\n\r\nhello";
    EXPECT_EQ(out.received, client_answer + closing);
    ASSERT_EQ(handler->all_early_.size(), 2u);
    EXPECT_EQ(handler->all_early_[0], forwarded);
    EXPECT_EQ(handler->all_early_[1], "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
  }
}

TEST(HandshakeTest, HttpForwardBodiesAndFailures) {
  // A chunked request body and a chunked answer are framed again on the way.
  const std::string request =
      "POST http://h.test/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n";
  const std::string forwarded =
      "POST /up HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  auto handler = std::make_shared<RecordingHandler>(
      forwarded,
      "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n");
  auto out = RunHandshake(Server::kHTTP, request, 7, nullptr, handler);
  ASSERT_TRUE(out.status.ok()) << out.status.error().message();
  EXPECT_EQ(handler->early_, forwarded);
  EXPECT_EQ(out.received,
            "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "4\r\nwxyz\r\n0\r\n\r\n");

  // No answer from the far side: 502.
  auto silent = std::make_shared<RecordingHandler>("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "");
  out = RunHandshake(Server::kHTTP, "GET http://h/ HTTP/1.1\r\n\r\n", 0, nullptr, silent);
  EXPECT_FALSE(out.status.ok());
  EXPECT_EQ(out.received.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << out.received;

  // A request without an absolute URL: 400.
  auto unused = std::make_shared<RecordingHandler>("", "");
  out =
      RunHandshake(Server::kHTTP, "GET /relative HTTP/1.1\r\nHost: h\r\n\r\n", 0, nullptr, unused);
  EXPECT_FALSE(out.status.ok());
  EXPECT_EQ(out.received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out.received;
  EXPECT_TRUE(unused->metadata_.protocol.empty());

  // A head that cannot be read ends the connection without an answer.
  out = RunHandshake(Server::kHTTP, "GET / HTTP/1.1\r\nA : b\r\n\r\n", 0, nullptr, unused);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().message(), "read http request: malformed header name");
}

TEST(HandshakeTest, HttpUpgradeCarriesTheRequest) {
  const std::string request =
      "GET http://ws.test:8080/chat HTTP/1.1\r\nHost: ws.test:8080\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nProxy-Authorization: Basic dTpwdy03ZjNh\r\n\r\n";
  const std::string carried =
      "GET /chat HTTP/1.1\r\nHost: ws.test:8080\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "\r\nframe";
  auto handler = std::make_shared<RecordingHandler>(carried, "HTTP/1.1 101 Switching\r\n\r\nback");
  auto out = RunHandshake(Server::kHTTP, request + "frame", 20, nullptr, handler);
  ASSERT_TRUE(out.status.ok()) << out.status.error().message();
  EXPECT_EQ(handler->early_, carried);
  EXPECT_EQ(handler->metadata_.destination.ToString(), "ws.test:8080");
  EXPECT_EQ(out.received, "HTTP/1.1 101 Switching\r\n\r\nback");
}

}  // namespace
}  // namespace tarvex::inbound

/*
 * Checks the frame codec, the client and the server of the WebSocket transport, mostly against
 * peers played by hand on loopback. Client tests talk to a scripted server that takes one
 * connection on its own thread, while server tests write to a blocking socket, so exact request
 * heads and frames can be compared without running both halves of the transport against each
 * other. Expected frames come from the same encoder the transport uses, which has its own test of
 * header sizes and known values. One server test hands the client's role to a Python program
 * instead.
 */
#include "tarvex/transport/v2raywebsocket/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvex/testing/async_test_support.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"
#include "tarvex/transport/v2raywebsocket/frame.h"

namespace tarvex::transport::v2raywebsocket {
namespace {

using tarvex::testing::RunTask;
using v2ray::testing::EchoHandler;
using v2ray::testing::Served;

// A blocking loopback socket for playing the peer by hand.
class RawSocket {
 public:
  // Takes ownership of `fd`, which the destructor closes. The receive timeout makes a silent peer
  // end in a short read, so the test fails instead of hanging.
  explicit RawSocket(int fd) : fd_(fd) {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  static RawSocket Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return RawSocket(fd);
  }
  // The source keeps -1, which its destructor skips, so the descriptor is closed only once.
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~RawSocket() {
    if (fd_ >= 0) close(fd_);
  }
  // A failed ASSERT returns from this function only; the calling test goes on. A partial send
  // counts as a failure too.
  void Send(std::string_view s) { ASSERT_EQ(send(fd_, s.data(), s.size(), 0), (ssize_t)s.size()); }
  // Reads exactly n bytes (fewer when the peer closes or 5 s pass).
  std::string Read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      // Asks for no more than is still missing, so the bytes of a following frame stay in the
      // socket for the next call. The timeout applies to each recv, so a slow trickle can take
      // longer than 5 s in total.
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, r);
    }
    return out;
  }
  // Reads byte by byte to stop right behind the blank line: frames sent directly after the head
  // remain for the next `Read`. On close or timeout it returns what has come so far.
  std::string ReadHead() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string c = Read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  // Ends at the peer's close, at a timeout or at 1 MiB, whichever comes first.
  std::string ReadAll() { return Read(1 << 20); }

 private:
  int fd_;
};

// Builds one complete frame. Client frames must be masked and server frames must not, so `masked`
// tells which side is being played: a 13-byte ping takes 2 + 4 + 13 bytes from a client and 2 + 13
// from the server.
std::string Frame(uint8_t opcode, std::string_view payload, bool masked) {
  FrameHeader h;
  h.opcode = opcode;
  h.length = payload.size();
  h.masked = masked;
  h.mask = {1, 2, 3, 4};
  uint8_t head[kMaxFrameHeaderSize];
  size_t n = EncodeFrameHeader(h, head);
  std::string body(payload);
  if (masked) MaskBytes(std::span(reinterpret_cast<uint8_t*>(body.data()), body.size()), h.mask, 0);
  return std::string(reinterpret_cast<char*>(head), n) + body;
}

// Goes behind "GET <target> ", hence the start at the HTTP version. The key is the example of RFC
// 6455, so the matching accept value is a known constant.
constexpr char kHandshake[] =
    "HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST(FrameTest, HeaderLengthsAndBase64) {
  // The lengths sit on both sides of the points where the encoding changes: up to 125 fits the
  // second byte, up to 65535 takes 2 more bytes, anything larger 8 more. With the 4 mask bytes,
  // 126 gives 4 + 4 = 8.
  for (uint64_t len : {uint64_t{0}, uint64_t{125}, uint64_t{126}, uint64_t{65535}, uint64_t{65536},
                       uint64_t{1} << 40}) {
    FrameHeader h;
    h.length = len;
    h.masked = true;
    h.mask = {9, 8, 7, 6};
    uint8_t buf[kMaxFrameHeaderSize];
    size_t n = EncodeFrameHeader(h, buf);
    EXPECT_EQ(n, (len <= 125 ? 2u : len <= 65535 ? 4u : 10u) + 4u);
    // A header cut short by one byte is no error but an empty value, which tells a caller to read
    // more and parse again.
    EXPECT_FALSE(ParseFrameHeader(std::span<const uint8_t>(buf, n - 1))->has_value());
    auto p = ParseFrameHeader(std::span<const uint8_t>(buf, n));
    ASSERT_TRUE(p.ok() && p->has_value());
    EXPECT_EQ((*p)->header.length, len);
    EXPECT_EQ((*p)->size, n);
  }
  // 0xC2 is the final bit, one reserved bit and opcode 2.
  const uint8_t reserved[] = {0xC2, 0x00};
  EXPECT_EQ(ParseFrameHeader(reserved).error().message(), "websocket: reserved bits set");
  // 0x89 is a final ping. 126 announces a 16-bit length, here 0 * 256 + 200 = 200, above the 125
  // bytes a control frame may carry.
  const uint8_t long_ping[] = {0x89, 126, 0, 200};
  EXPECT_EQ(ParseFrameHeader(long_ping).error().message(), "websocket: invalid control frame");
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The first two groups of six bits are 62 and 63, the two values for which the URL-safe alphabet
  // ("-", "_") differs from the standard one.
  const uint8_t bytes[] = {0xfb, 0xff, 0x01};
  EXPECT_EQ(EncodeRawURLBase64(bytes), "-_8B");
  EXPECT_EQ(*DecodeRawURLBase64("-_8B"), std::vector<uint8_t>(bytes, bytes + 3));
  EXPECT_EQ(DecodeRawURLBase64("?x=1").error().message(), "illegal base64 data at input byte 0");
}

// A server that accepts one connection, records the request and runs `script` on it.
class FakeServer {
 public:
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns, even if accept has not run yet. The port is left at 0 for the system to choose and is
  // then read back for `addr()`.
  explicit FakeServer(std::function<void(RawSocket&, const std::string& head)> script) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script] {
      // The connection belongs to the thread's function, so it closes when the script returns.
      RawSocket s(accept(fd_, nullptr, nullptr));
      head_ = s.ReadHead();
      script(s, head_);
    });
  }
  ~FakeServer() {
    // The thread uses `fd_` and `head_`, so it must end before they go. A client must have
    // connected by then, since accept waits without a limit.
    Join();
    close(fd_);
  }
  // Waits for the script to end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Destination addr() const { return Destination(*ParseAddr("127.0.0.1"), port_); }
  // Call it after `Join()`: the server's thread writes `head_` without a lock.
  std::string head() { return head_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::string head_;
};

std::string AcceptFor(const std::string& head) {
  // 19 is the length of the searched text, so `at` lands on the first character of the key, which
  // runs to the end of the line.
  size_t at = head.find("Sec-WebSocket-Key: ") + 19;
  return AcceptKey(head.substr(at, head.find("\r\n", at) - at));
}

TEST(ClientTest, EarlyDataInPathThenRestAsOneFrameAndBytesBehind101) {
  auto data = v2ray::testing::Pattern(3000);
  std::string late_frame;
  FakeServer server([&](RawSocket& s, const std::string& head) {
    // The answer and a first frame leave in one send, so the client may receive "hi" along with
    // the head and has to keep it for `ReadSome`.
    s.Send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptFor(head) + "\r\n\r\n" + Frame(kBinary, "hi", false));
    // 2 header bytes and 2 of length, 4 of mask, then the 3000 - 2048 = 952 bytes that did not fit
    // the request.
    late_frame = s.Read(4 + 4 + 952);
    s.Read(8);  // the close frame
  });
  option::V2RayWebsocketOptions o;
  // Without a leading slash, which the client is expected to add. The lower-case "host" below must
  // likewise replace the default Host header, not join it.
  o.path = "ws";
  o.max_early_data = 2048;
  o.headers.values["host"] = option::Listable<std::string>{"front.example"};
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr,
                          server.addr(), o);
  ASSERT_TRUE(client.ok());
  asio::io_context io;
  auto first = RunTask(io, [&]() -> asio::awaitable<Result<std::string>> {
    auto conn = co_await (*client)->DialContext(Context());
    if (!conn.ok()) co_return conn.error();
    auto st = co_await (*conn)->Write(data);
    if (!st.ok()) co_return st.error();
    uint8_t buf[16];
    auto n = co_await (*conn)->ReadSome(buf);
    (*conn)->Close();
    if (!n.ok()) co_return n.error();
    co_return std::string(reinterpret_cast<char*>(buf), *n);
  }());
  // A context that has stopped or run out of work needs `restart()` before it can run again. The
  // extra 200 ms let work left over from `Close()`, such as sending the close frame, go through
  // while the script waits for it.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  // `late_frame` and the head are written on the server's thread and may be read only from here
  // on.
  server.Join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "hi");
  std::string head = server.head();
  // The encoded bytes follow the path with no separator: 2048 bytes become 2731 characters without
  // padding.
  std::string expected_path = "/ws" + EncodeRawURLBase64(std::span(data.data(), 2048));
  EXPECT_EQ(head.rfind("GET " + expected_path + " HTTP/1.1\r\n", 0), 0u) << head.substr(0, 80);
  EXPECT_NE(head.find("\r\nHost: front.example\r\n"), std::string::npos);
  EXPECT_EQ(head.find("\r\nHost:", head.find("Host:") + 1), std::string::npos);
  EXPECT_NE(head.find(std::string("\r\nUser-Agent: ") + http1::kDefaultUserAgent + "\r\n"),
            std::string::npos);
  ASSERT_EQ(late_frame.size(), 960u);
  // 0x82 is the final bit with opcode 2 (binary). In the next byte 0x80 marks a masked frame and
  // 126 a 16-bit length, which puts the mask at offset 4 and the payload at 8.
  EXPECT_EQ(static_cast<uint8_t>(late_frame[0]), 0x82);
  EXPECT_EQ(static_cast<uint8_t>(late_frame[1]), 0x80 | 126);
  std::string payload = late_frame.substr(8);
  std::array<uint8_t, 4> mask;
  std::memcpy(mask.data(), late_frame.data() + 4, 4);
  MaskBytes(std::span(reinterpret_cast<uint8_t*>(payload.data()), payload.size()), mask, 0);
  EXPECT_EQ(payload, std::string(data.begin() + 2048, data.end()));
}

TEST(ClientTest, StatusOtherThan101) {
  FakeServer server([](RawSocket& s, const std::string&) {
    s.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr,
                          server.addr(), option::V2RayWebsocketOptions{});
  asio::io_context io;
  auto conn = RunTask(io, (*client)->DialContext(Context()));
  server.Join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "unexpected HTTP response status: 403");
  // With no path set the client asks for "/".
  EXPECT_EQ(server.head().rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

TEST(ServerTest, PingPongTextSkippedAndClose) {
  option::V2RayWebsocketOptions o;
  o.path = "/ws";
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), o, nullptr, handler));
  RawSocket s = RawSocket::Connect(served.port());
  s.Send(std::string("GET /ws ") + kHandshake);
  std::string head = s.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // The three frames arrive in one send, so the server has to split them itself. The ping returns
  // as a pong with the same payload, the text frame produces nothing, and only the binary one
  // reaches the echo handler.
  s.Send(Frame(kPing, "are you there", true) + Frame(kText, "ignored", true) +
         Frame(kBinary, "echo me", true));
  EXPECT_EQ(s.Read(2 + 13), Frame(kPong, "are you there", false));
  EXPECT_EQ(s.Read(2 + 7), Frame(kBinary, "echo me", false));
  // The code is 0x03e8 = 1000, a normal closure. The reason "bye" is not sent back, so the answer
  // is 2 header bytes and 2 of code.
  s.Send(Frame(kClose, std::string("\x03\xe8", 2) + "bye", true));
  // Our answer repeats the code; then the handler closes and the stream's close frame follows.
  EXPECT_EQ(s.Read(4), Frame(kClose, std::string("\x03\xe8", 2), false));
  // A normal close by the peer does not count as an error for the handler.
  EXPECT_TRUE(handler->errors().empty());
}

// An independent client: python3-websockets (Debian's interpreter, installed by
// scripts/install-deps.sh).
TEST(ServerTest, Python3WebsocketsClientEchoesPingsAndCloses) {
  option::V2RayWebsocketOptions o;
  o.path = "/ws";
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), o, nullptr, handler));
  int status = -1;
  // The script's path is relative, so the test depends on its working directory. Joining stderr to
  // the output puts a Python traceback into the failure message.
  std::string out = v2ray::testing::CommandOutput(
      "/usr/bin/python3 testdata/ws_client.py " + std::to_string(served.port()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "close 1000\n");
  EXPECT_TRUE(handler->errors().empty());
}

TEST(ServerTest, RefusedRequests) {
  // Without a header name, whatever follows "/ws" is decoded as early data, even at a limit of 0,
  // so "?ed=2048" fails on its "?". With a header name the path must match exactly, and "/wsAAAA"
  // is a 404 although "AAAA" is valid base64.
  struct Refusal {
    uint32_t max_early_data;
    const char* header_name;
    const char* target;
    const char* status;
    const char* error;
  } cases[] = {
      {0, "", "/other", "HTTP/1.1 404 ", "bad path: /other"},
      {0, "", "/ws?ed=2048", "HTTP/1.1 400 ",
       "decode early data: illegal base64 data at input byte 0"},
      {2048, "X-Ed", "/wsAAAA", "HTTP/1.1 404 ", "bad path: /wsAAAA"},
      {2048, "", "/ws!!", "HTTP/1.1 400 ",
       "decode early data: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    option::V2RayWebsocketOptions o;
    o.path = "/ws";
    o.max_early_data = c.max_early_data;
    o.early_data_header_name = c.header_name;
    auto handler = std::make_shared<EchoHandler>();
    {
      // Server and socket are destroyed before `errors()` is read, so the count is taken once the
      // server is gone.
      Served served(NewServer(Context(), o, nullptr, handler));
      RawSocket s = RawSocket::Connect(served.port());
      s.Send(std::string("GET ") + c.target + " " + kHandshake);
      EXPECT_EQ(s.ReadAll().rfind(c.status, 0), 0u) << c.target;
    }
    auto errors = handler->errors();
    ASSERT_EQ(errors.size(), 1u) << c.target;
    // The client's port differs from run to run, so the text is compared up to the address and
    // then from the cause on.
    EXPECT_EQ(errors[0].rfind("process connection from 127.0.0.1:", 0), 0u);
    EXPECT_NE(errors[0].find(std::string(": ") + c.error), std::string::npos) << errors[0];
  }
}

TEST(ServerTest, EarlyDataInHeaderAndForwardedSource) {
  option::V2RayWebsocketOptions o;
  o.path = "/ws";
  // The server does not hold early data to this limit: all five bytes sent below come back.
  o.max_early_data = 1;
  o.early_data_header_name = "Sec-WebSocket-Protocol";
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), o, nullptr, handler));
  RawSocket s = RawSocket::Connect(served.port());
  s.Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "X-Forwarded-For: bogus,::ffff:10.1.2.3, 10.9.9.9\r\nSec-WebSocket-Protocol: " +
      EncodeRawURLBase64(std::span(reinterpret_cast<const uint8_t*>("early"), 5)) + "\r\n\r\n");
  s.ReadHead();
  // The client has sent no frame, so this echo can only stem from the header.
  EXPECT_EQ(s.Read(2 + 5), Frame(kBinary, "early", false));
  auto sources = handler->sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].addr.ToString(), "10.1.2.3");
}

// v2ray's WebSocket inbound (a port forward to an echo server) as the independent server.

}  // namespace
}  // namespace tarvex::transport::v2raywebsocket

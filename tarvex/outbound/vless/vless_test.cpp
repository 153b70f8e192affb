/*
 * Checks the VLESS outbound without an outside server program: the header codec byte for byte, the
 * client stream over an in-memory pipe with injected faults, construction errors and defaults, and
 * the XUDP and packet-address datagram encodings. The datagram test talks to DatagramServer, a
 * small blocking server on its own thread that parses requests, answers datagrams and records what
 * it saw. The client side runs on an asio context in the test thread, and the records are compared
 * after the exchanges.
 */
#include "tarvex/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/pipe_test_support.h"
#include "tarvex/common/packetencoding/packetencoding.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/vless/client.h"
#include "tarvex/outbound/vless/packet.h"
#include "tarvex/outbound/vless/vision_test_support.h"

namespace tarvex::outbound::vless {
namespace {

using namespace proxy::testing;  // NOLINT

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VLESSProtocol, UUIDRequestAndResponse) {
  auto user = vless::ParseUUID(kUser);
  ASSERT_TRUE(user.ok());
  // The first and last pairs of digits, b8 and 11, land at index 0 and 15, so the bytes keep the
  // order of the text.
  EXPECT_EQ(user.value()[0], 0xb8);
  EXPECT_EQ(user.value()[15], 0x11);
  // Dashes may be left out, but a final g, which is no hex digit, makes the text invalid.
  EXPECT_TRUE(vless::ParseUUID("b831381d63244d53ad4f8cda48b30811").ok());
  EXPECT_FALSE(vless::ParseUUID("b831381d-6324-4d53-ad4f-8cda48b3081g").ok());
  EXPECT_FALSE(vless::ParseUUID("short").ok());

  uint8_t v4[4] = {1, 2, 3, 4};
  std::vector<uint8_t> payload = {'x'};
  auto request = vless::EncodeRequest(user.value(), vless::kCommandTCP,
                                      Destination(IPAddr::FromBytes(v4, 4), 443), payload);
  ASSERT_TRUE(request.ok());
  // Layout: version 0, the 16 id bytes, addon length 0, command 1, port 443 as 0x01 0xbb, address
  // type 1 for IPv4, the four address bytes, then the payload with no length in front.
  std::vector<uint8_t> expected = {0};
  expected.insert(expected.end(), user.value().begin(), user.value().end());
  expected.insert(expected.end(), {0, 1, 0x01, 0xbb, 1, 1, 2, 3, 4, 'x'});
  EXPECT_EQ(request.value(), expected);

  // An unset size without an error means that more bytes are needed. {0, 2, 9} announces two addon
  // bytes but holds one; {0, 2, 9, 9, 'p'} gives 2 + 2 = 4 and leaves 'p' to the body.
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<size_t> size;
    std::string error;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{0}, std::nullopt, ""},
      {{0, 0}, 2, ""},
      {{0, 2, 9}, std::nullopt, ""},
      {{0, 2, 9, 9, 'p'}, 4, ""},
      {{1, 0}, std::nullopt, "unexpected response version: 1"},
  };
  for (const auto& c : cases) {
    auto r = vless::ParseResponseHeader(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.size);
  }
}

// The request with its payload, the response header and the answer, with the client's stream
// failing at each of its operations in turn.
TEST(VLESSClient, HandshakeFailsAtEveryOperation) {
  auto user = vless::ParseUUID(kUser).value();
  const Destination destination(IPAddr::V4(192, 0, 2, 1), 443);
  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
  const auto request = vless::EncodeRequest(user, vless::kCommandTCP, destination, ping).value();
  size_t failed = adapter::testing::FailAtEveryOperation(
      adapter::testing::FaultyEnd::kA, [&](const adapter::PipeFault& fault) -> Status {
        // Context, pipe and client are built anew in each call, so a fault in one run leaves no
        // state behind for the next.
        asio::io_context io;
        auto [a, b] = adapter::MakePipe(io.get_executor(), fault);
        auto client = std::make_shared<vless::ClientConn>(a, user, destination);
        // The init capture turns the structured binding into an ordinary captured variable. The
        // coroutine reaches its captures through the closure object, a temporary that lives until
        // the whole return expression, RunTask included, has finished.
        return proxy::testing::RunTask(io, [&, b = b]() -> asio::awaitable<Status> {
          Status status = co_await client->Write(ping);
          // A client that failed closes, so that the server reads the end.
          if (!status.ok()) client->Close();
          std::vector<uint8_t> got(request.size());
          Status read = co_await adapter::ReadFull(*b, got);
          // The first failure wins: later steps run only while status is ok, so a client error is
          // not replaced by the short read it causes on the server's side.
          if (status.ok() && !read.ok()) status = read;
          if (status.ok() && got != request) status = Error::New("the server read another request");
          // The response header with one addon byte, then the answer.
          const std::vector<uint8_t> response = {0, 1, 9, 'p', 'o', 'n', 'g'};
          if (status.ok()) status = co_await b->Write(response);
          std::vector<uint8_t> answer(4);
          if (status.ok()) status = co_await adapter::ReadFull(*client, answer);
          if (status.ok() && std::string(answer.begin(), answer.end()) != "pong") {
            status = Error::New("the client read another answer");
          }
          client->Close();
          b->Close();
          co_return status;
        }());
      });
  EXPECT_GT(failed, 1u);
}

TEST(VLESSOutbound, ConstructionErrors) {
  // Each row spoils one option and keeps the others acceptable, so the message shows which check
  // refused it.
  struct Case {
    std::string flow;
    std::optional<std::string> encoding;
    std::string uuid;
    std::string error;
  } cases[] = {
      {"", "bogus", kUser, "unknown packet encoding: bogus"},
      {"", std::nullopt, "nope", "invalid uuid: nope"},
      {"xtls-rprx-direct", std::nullopt, kUser, "unsupported flow: xtls-rprx-direct"},
  };
  for (const auto& c : cases) {
    option::VLESSOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = 1;
    options.uuid = c.uuid;
    options.flow = c.flow;
    options.packet_encoding = c.encoding;
    auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
    ASSERT_FALSE(outbound.ok()) << c.error;
    EXPECT_EQ(outbound.error().message(), c.error);
  }
  option::VLESSOutboundOptions options;
  options.uuid = kUser;
  auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
  ASSERT_TRUE(outbound.ok());
  EXPECT_EQ(outbound.value()->packet_encoding(), VLESS::PacketEncoding::kXUDP);
  options.packet_encoding = "";
  EXPECT_EQ(NewVLESS(Context(), nullptr, nullptr, "v", options).value()->packet_encoding(),
            VLESS::PacketEncoding::kNone);
  EXPECT_FALSE(outbound.value()->vision());
  // The options still carry the empty encoding set above. No TLS is configured here, and
  // construction accepts the flow all the same.
  options.flow = "xtls-rprx-vision";
  auto vision = NewVLESS(Context(), nullptr, nullptr, "v", options);
  ASSERT_TRUE(vision.ok());
  EXPECT_TRUE(vision.value()->vision());
}

// A test-side VLESS server for the datagram encodings (no peer program has them): it answers
// every datagram with "re:" and the payload, as coming from the address it was sent to, and
// keeps the requests it saw.
class DatagramServer {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. Connections are served one after another, which keeps the recorded
  // vectors in connection order.
  DatagramServer() {
    fd_ = vless::testing::ListenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        Serve(c);
        close(c);
      }
    });
  }
  // The shutdown wakes an accept that is blocked on the socket, which closing alone does not do on
  // Linux; accept then fails and the loop ends. The join also waits for a connection still being
  // served, so clients have to be closed before this runs.
  ~DatagramServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Command and destination of each request, and the first bytes after the request.
  std::vector<std::string> requests;
  // One entry for each connection that sent a frame: the frame metadata without its length for
  // XUDP, the whole first packet with its address for the packet-address encoding.
  std::vector<std::vector<uint8_t>> first_bytes;

 private:
  // A socket read may return fewer bytes than asked, so this loops until n have arrived. End of
  // stream and errors both give false.
  static bool ReadN(int fd, uint8_t* out, size_t n) {
    size_t off = 0;
    while (off < n) {
      ssize_t got = read(fd, out + off, n - off);
      if (got <= 0) return false;
      off += static_cast<size_t>(got);
    }
    return true;
  }
  static std::vector<uint8_t> Read(int fd, size_t n) {
    std::vector<uint8_t> out(n);
    if (!ReadN(fd, out.data(), n)) out.clear();
    return out;
  }
  // The length is big-endian: 0x00 0x0a gives 10. A closed connection gives 0, which Serve takes
  // as the end.
  static size_t ReadLength(int fd) {
    auto b = Read(fd, 2);
    return b.empty() ? 0 : size_t{b[0]} << 8 | b[1];
  }
  static bool Send(int fd, const std::vector<uint8_t>& b) {
    return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  }
  // Port and address as the request writes them.
  static Destination ReadPortAddress(int fd) {
    // The head is two port bytes and the address type. Type 1 has 4 address bytes, type 3 has 16,
    // and type 2 puts a length byte before a name. The wire bytes are put together again for
    // ParsePortAddress: for the 11 characters of v1.mux.cool, rest is 12, the length byte goes
    // back in as 11, and 11 more bytes are read.
    auto head = Read(fd, 3);
    if (head.empty()) return {};
    size_t rest = head[2] == 1 ? 4 : head[2] == 3 ? 16 : 0;
    if (head[2] == 2) rest = 1 + Read(fd, 1)[0];
    std::vector<uint8_t> all = head;
    if (head[2] == 2) all.push_back(static_cast<uint8_t>(rest - 1));
    auto tail = Read(fd, head[2] == 2 ? rest - 1 : rest);
    all.insert(all.end(), tail.begin(), tail.end());
    auto parsed = common::packetencoding::ParsePortAddress(all);
    return parsed.ok() && parsed.value() ? parsed.value()->first : Destination();
  }

  // Serves one connection until the client closes it or an operation fails. The return type has to
  // stay void, because ASSERT_TRUE leaves the function with a plain return.
  void Serve(int c) {
    // The 18 bytes are the version, the 16 id bytes and the addon length at index 17.
    auto head = Read(c, 18);
    if (head.empty()) return;
    Read(c, head[17]);  // addons
    uint8_t command = Read(c, 1)[0];
    Destination dest = ReadPortAddress(c);
    requests.push_back(std::to_string(command) + " " + dest.ToString());
    if (!Send(c, {0, 0})) return;
    for (bool first = true;; first = false) {
      // Both encodings start with a two-byte length, but it covers only the metadata in an XUDP
      // frame and the whole packet in the packet-address encoding.
      size_t length = ReadLength(c);
      if (length == 0) return;
      auto body = Read(c, length);
      if (body.empty()) return;
      if (first) first_bytes.push_back(body);
      std::string re = "re:";
      if (command == vless::kCommandMux) {
        // Frame metadata: the datagram's destination, then its data.
        Destination to = dest;
        // Session id, status and option fill bytes 0 to 3. Network 2 in byte 4 means UDP, with
        // port and address from byte 5.
        if (body[4] == 2) {
          auto parsed =
              common::packetencoding::ParsePortAddress(std::span<const uint8_t>(body).subspan(5));
          if (parsed.ok() && parsed.value()) to = parsed.value()->first;
        }
        auto data = Read(c, ReadLength(c));
        re += std::string(data.begin(), data.end());
        std::vector<uint8_t> reply;
        ASSERT_TRUE(common::packetencoding::AppendXUDPFrame(reply, false, to, {}).ok());
        // A frame built with no data ends in a two-byte data length. Cutting it off leaves the
        // metadata, and the new length counts the answer: 6 for "re:one".
        reply.resize(reply.size() - 2);  // the data length and data follow
        reply.push_back(static_cast<uint8_t>(re.size() >> 8));
        reply.push_back(static_cast<uint8_t>(re.size()));
        reply.insert(reply.end(), re.begin(), re.end());
        // A keep-alive frame first, which the client skips.
        std::vector<uint8_t> keep_alive = {0, 4, 0, 0, 4, 0};
        // Both frames leave in one write, so the client may already hold the real frame while it
        // skips the first.
        keep_alive.insert(keep_alive.end(), reply.begin(), reply.end());
        if (!Send(c, keep_alive)) return;
      } else {
        // Packet address: the address stays in front of the answer.
        size_t header = body[0] == 1 ? 7 : 19;
        // The header is type, address and port: 1 + 4 + 2 = 7 bytes for IPv4, 1 + 16 + 2 = 19 for
        // IPv6. A 10-byte packet carrying "one" comes back as 13 bytes, with "re:" between header
        // and payload.
        std::vector<uint8_t> reply(body.begin(), body.begin() + header);
        reply.insert(reply.end(), re.begin(), re.end());
        reply.insert(reply.end(), body.begin() + header, body.end());
        std::vector<uint8_t> framed = {static_cast<uint8_t>(reply.size() >> 8),
                                       static_cast<uint8_t>(reply.size())};
        framed.insert(framed.end(), reply.begin(), reply.end());
        if (!Send(c, framed)) return;
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Datagrams to two destinations over one connection, in each encoding.
TEST(VLESSDatagrams, XUDPAndPacketAddr) {
  // Declared first and so destroyed last: the client objects below are gone before its destructor
  // joins the thread.
  DatagramServer server;
  Destination a(IPAddr::V4(10, 0, 0, 1), 53);
  Destination b(IPAddr::V4(10, 0, 0, 2), 5353);
  // The unset encoding runs first, so index 0 of the server's vectors belongs to XUDP and index 1
  // to packetaddr.
  for (std::optional<std::string> encoding :
       {std::optional<std::string>(), std::optional<std::string>("packetaddr")}) {
    option::VLESSOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = server.port();
    options.uuid = kUser;
    options.packet_encoding = encoding;
    auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
    ASSERT_TRUE(outbound.ok());
    asio::io_context io;
    // The lambda is kept in a named variable because its coroutine uses the captures until RunTask
    // returns.
    auto run = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await outbound.value()->ListenPacket(Context(), a);
      if (!conn.ok()) co_return conn.error().message();
      std::string seen;
      // Going back to a after b shows that the address travels with each datagram and is not fixed
      // when the connection is opened.
      for (const auto& [dest, text] :
           {std::pair{a, std::string("one")}, std::pair{b, std::string("two")},
            std::pair{a, std::string("three")}}) {
        auto st = co_await conn.value()->WriteTo(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), dest);
        if (!st.ok()) co_return st.error().message();
        std::vector<uint8_t> buf(256);
        auto got = co_await conn.value()->ReadFrom(buf);
        if (!got.ok()) co_return got.error().message();
        seen += std::string(buf.begin(), buf.begin() + got.value().first) + "@" +
                got.value().second.ToString() + ";";
      }
      // A domain cannot be written in the packet-address encoding.
      auto named = co_await conn.value()->WriteTo(std::span<const uint8_t>(),
                                                  Destination("example.test", 1));
      // With XUDP this write succeeds and adds nothing, so the two expected texts differ by the
      // error alone.
      if (!named.ok()) seen += named.error().message();
      conn.value()->Close();
      co_return seen;
    };
    std::string seen = proxy::testing::RunTask(io, run());
    std::string expected = "re:one@10.0.0.1:53;re:two@10.0.0.2:5353;re:three@10.0.0.1:53;";
    if (encoding) expected += "packetaddr: domain destination is not supported";
    EXPECT_EQ(seen, expected);
  }
  // One request for each pass, though a pass sends several datagrams: they share a connection.
  // Command 3 is the multiplex command that carries XUDP, command 2 is UDP.
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[0], "3 v1.mux.cool:666");
  EXPECT_EQ(server.requests[1], "2 sp.packet-addr.v2fly.arpa:0");
  // The first XUDP frame: new session 0 with data, UDP to 10.0.0.1:53, a zero global id.
  std::vector<uint8_t> first_frame = {0, 0, 1, 1, 2, 0, 53, 1, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(server.first_bytes[0], first_frame);
  // The first packet-address datagram: 10.0.0.1:53 in front of the payload.
  std::vector<uint8_t> first_packet = {1, 10, 0, 0, 1, 0, 53, 'o', 'n', 'e'};
  EXPECT_EQ(server.first_bytes[1], first_packet);

  // A datagram dial to a domain in the packet-address encoding fails.
  option::VLESSOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = server.port();
  options.uuid = kUser;
  options.packet_encoding = "packetaddr";
  auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
  asio::io_context io;
  auto failed = proxy::testing::RunTask(
      io, outbound.value()->DialContext(Context(), "udp6", Destination("example.test", 53)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "packetaddr: domain destination is not supported");
}

}  // namespace
}  // namespace tarvex::outbound::vless

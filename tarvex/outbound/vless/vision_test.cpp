/*
 * Checks the Vision flow on three levels. The first tests feed fixed bytes to the functions that
 * do no I/O: addons, frames, the unpadder and the judging of TLS records. The next ones dial a
 * scripted VLESS server through the outbound and look at errors, held bytes and what the server
 * saw. The last ones move a few megabytes from an openssl origin, once past a wire tap and once
 * through a relay with curl, to show that the raw socket is used after the switch and not before.
 * Connection tests run a coroutine on an `io_context` of their own and judge its result
 * afterwards.
 */
#include "tarvex/outbound/vless/vision.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "tarvex/adapter/tcp_stream.h"

#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/option/transport.h"
#include "tarvex/outbound/proxy/v2ray_test_support.h"
#include "tarvex/outbound/vless/vision_test_support.h"
#include "tarvex/outbound/vless/vless.h"

namespace tarvex::outbound::vless {
namespace {

using common::tls::testing::TestPKI;
using proxy::testing::DataServer;
using proxy::testing::V2RayServer;
using tarvex::testing::FreePort;
using tarvex::testing::Process;
using tarvex::testing::RunTask;
using tarvex::testing::Sha256Hex;
using tarvex::testing::TempDir;
using tarvex::testing::WaitForPort;

constexpr char kUser[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The outbound options take the text and the expected bytes take the parsed form; both come from
// `kUser`, so they can't drift apart.
UUID User() { return ParseUUID(kUser).value(); }

// A braced part is a list of byte values, so `{18}` adds one byte holding 18 and not eighteen
// bytes.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A literal comes in as a `string_view`, which ends at the first NUL; data with zero bytes has to
// be written as a braced list instead.
std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// The UUID needs a name here: both iterators must come from the same object, and two calls of
// `User()` would give two temporaries.
std::vector<uint8_t> UserBytes() {
  auto u = User();
  return {u.begin(), u.end()};
}

TEST(VisionWire, RequestAddonsAndFrames) {
  auto addons = EncodeFlowAddons(kFlowVision);
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2) and 0x10 is the length 16 of the flow name,
  // which makes 18 bytes in all.
  EXPECT_EQ(addons, Cat({{0x0a, 0x10}, Text("xtls-rprx-vision")}));
  // No flow gives no bytes at all, not a field of length 0.
  EXPECT_TRUE(EncodeFlowAddons("").empty());

  uint8_t v4[4] = {1, 2, 3, 4};
  auto request =
      EncodeRequest(User(), kCommandTCP, Destination(IPAddr::FromBytes(v4, 4), 443), {}, addons);
  ASSERT_TRUE(request.ok());
  // The layout is version 0, the UUID, the addons length (18 = 2 + 16), the addons, the command,
  // the port (443 = 0x01bb), address type 1 and the four address bytes.
  EXPECT_EQ(request.value(),
            Cat({{0}, UserBytes(), {18}, addons, {kCommandTCP, 0x01, 0xbb, 1, 1, 2, 3, 4}}));

  std::vector<uint8_t> frames;
  auto user = User();
  // Only the first frame of a direction carries the UUID, so the second call passes no user.
  AppendVisionFrame(frames, &user, kVisionContinue, Text("abc"), 2);
  AppendVisionFrame(frames, nullptr, kVisionDirect, {}, 0);
  // The first header reads command 0, content 3, padding 2, and the padding bytes are zeros. The
  // second frame has neither content nor padding and shrinks to its five header bytes.
  EXPECT_EQ(frames, Cat({UserBytes(), {0, 0, 3, 0, 2, 'a', 'b', 'c', 0, 0}, {2, 0, 0, 0, 0}}));

  // Long padding fills short content up to 900 to 1399 bytes; otherwise 0 to 255.
  for (int i = 0; i < 200; ++i) {
    // For 100 bytes of content the padding must lie between 800 and 1299. The loop repeats the
    // check because the length may differ from call to call.
    size_t long_total = 100 + DefaultVisionPadding(100, true);
    EXPECT_GE(long_total, 900u);
    EXPECT_LT(long_total, 1400u);
    // Content of 900 bytes or more gets short padding even when long padding is asked for.
    EXPECT_LT(DefaultVisionPadding(1200, true), 256);
    // Without the long flag, ten bytes are not filled up to 900.
    EXPECT_LT(DefaultVisionPadding(10, false), 256);
  }
}

TEST(VisionWire, Unpadding) {
  // Command 0, content length 2, padding length 3. The padding is 9s and not zeros, so a padding
  // byte that slipped into the content would be easy to see.
  std::vector<uint8_t> frame_ab = {0, 0, 2, 0, 3, 'a', 'b', 9, 9, 9};
  // A `mode` of kPadded means that the input ran out, or failed, before a frame with command 1 or
  // 2 was complete. In "no uuid" the first 16 of 19 bytes are compared with the UUID, differ, and
  // come out as content; "XYZ" is left for the plain stream. "content past the end" announces
  // 0x03e8 = 1000 bytes and brings ten.
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string content;  // content, and what a short stream's end gives
    VisionUnpadder::Mode mode;
    std::string rest;   // bytes after the padded part
    std::string error;  // of Feed, or of Finish at the end of the input
  } cases[] = {
      {"continue then end", Cat({UserBytes(), frame_ab, {1, 0, 1, 0, 0, 'c'}, Text("tail")}), "abc",
       VisionUnpadder::Mode::kPlain, "tail", ""},
      {"direct", Cat({UserBytes(), {2, 0, 5, 0, 4}, Text("hello"), {1, 2, 3, 4}, Text("RAW")}),
       "hello", VisionUnpadder::Mode::kDirect, "RAW", ""},
      {"empty frames", Cat({UserBytes(), {0, 0, 0, 0, 0}, {0, 0, 0, 0, 2, 7, 7}, {2, 0, 0, 0, 0}}),
       "", VisionUnpadder::Mode::kDirect, "", ""},
      {"no uuid", Text("0123456789abcdefXYZ"), "0123456789abcdef", VisionUnpadder::Mode::kPlain,
       "XYZ", ""},
      {"short stream without uuid", Text("abc"), "abc", VisionUnpadder::Mode::kPadded, "", ""},
      {"unknown command", Cat({UserBytes(), {7, 0, 1, 0, 0, 'x'}}), "",
       VisionUnpadder::Mode::kPadded, "", "vision: unknown command: 7"},
      {"content past the end", Cat({UserBytes(), {0, 0x03, 0xe8, 0, 0}, Text("0123456789")}),
       "0123456789", VisionUnpadder::Mode::kPadded, "", "vision: stream ended inside a frame"},
      {"padding past the end", Cat({UserBytes(), {0, 0, 1, 0xff, 0xff}, Text("z"), {0, 0}}), "z",
       VisionUnpadder::Mode::kPadded, "", "vision: stream ended inside a frame"},
      {"end between frames", Cat({UserBytes(), frame_ab}), "ab", VisionUnpadder::Mode::kPadded, "",
       ""},
  };
  // Whole, byte by byte, and in pieces of `Wanted` (as the stream reads them).
  for (int split = 0; split < 3; ++split) {
    // All three ways to cut the input must give the same result, which shows that the decoder
    // keeps its place inside the UUID, a header, the content or the padding between calls.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " split " + std::to_string(split));
      VisionUnpadder unpadder(User());
      std::vector<uint8_t> out;
      size_t off = 0;
      std::string error;
      // The loop leaves `off` at the first byte after the padded part, which is where `rest`
      // begins.
      while (off < c.in.size() && unpadder.mode() == VisionUnpadder::Mode::kPadded) {
        size_t len = split == 0   ? c.in.size() - off
                     : split == 1 ? 1
                                  : std::min(unpadder.Wanted(), c.in.size() - off);
        // A `Wanted` of 0 while the mode is still padded would make this loop run for ever.
        ASSERT_GT(len, 0u);
        auto used = unpadder.Feed(std::span<const uint8_t>(c.in).subspan(off, len), out);
        if (!used.ok()) {
          error = used.error().message();
          break;
        }
        // A piece of `Wanted` bytes never reaches past the padded part.
        if (split == 2) EXPECT_EQ(*used, len);
        off += *used;
        // Taking less than it was given is how `Feed` says that the padded part ended inside this
        // piece.
        if (*used < len) break;
      }
      // `Finish` runs only when no frame was broken. It also runs after the padding has ended, and
      // must then succeed.
      if (error.empty()) {
        auto finished = unpadder.Finish(out);
        if (!finished.ok()) error = finished.error().message();
      }
      EXPECT_EQ(error, c.error);
      // A failed `Feed` does not report how much it took, so `off` stays before that piece and the
      // remaining bytes would depend on the split. Only the message is compared for this case.
      if (!c.error.empty() && error == c.error && c.error.find("unknown") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(std::string(out.begin(), out.end()), c.content);
      EXPECT_EQ(unpadder.mode(), c.mode);
      EXPECT_EQ(std::string(c.in.begin() + off, c.in.end()), c.rest);
    }
  }
}

// A ServerHello record with the given extensions (type, data).
std::vector<uint8_t> ServerHelloRecord(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> ext,
                                       bool with_extensions = true) {
  // This version field is 0x0303 for TLS 1.2 and 1.3 alike, so only the supported_versions
  // extension can tell them apart.
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x42);   // random
  body.insert(body.end(), {1, 0x55});  // session id
  // Cipher suite 0x1301 and compression method 0; with these the body is 39 bytes long (2 + 32 + 2
  // + 3).
  body.insert(body.end(), {0x13, 0x01, 0});
  // Leaving the block out differs from an empty list: without it the body ends at the compression
  // method, with an empty list two zero length bytes follow.
  if (with_extensions) {
    std::vector<uint8_t> exts;
    for (const auto& [type, data] : ext) {
      // Type and length are both big-endian with two bytes each, so every extension costs four
      // bytes on top of its data.
      exts.insert(exts.end(),
                  {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                   static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
      exts.insert(exts.end(), data.begin(), data.end());
    }
    body.insert(body.end(),
                {static_cast<uint8_t>(exts.size() >> 8), static_cast<uint8_t>(exts.size())});
    body.insert(body.end(), exts.begin(), exts.end());
  }
  // Handshake type 2 and a three-byte length whose top byte is fixed at 0, so the body must stay
  // under 65536 bytes.
  std::vector<uint8_t> hs = {2, 0, static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  // The record length covers the four-byte handshake header too. With a 4-byte and a 2-byte
  // extension the body is 39 + 2 + 8 + 6 = 55 bytes, the handshake message 59 and the whole record
  // 64.
  std::vector<uint8_t> record = {0x16, 0x03, 0x03, static_cast<uint8_t>(hs.size() >> 8),
                                 static_cast<uint8_t>(hs.size())};
  record.insert(record.end(), hs.begin(), hs.end());
  return record;
}

TEST(VisionWire, InnerTraffic) {
  // The sixth byte, just behind the record header, is the handshake type. The minor version 1 is
  // accepted as well, since the check stops at the major version.
  EXPECT_TRUE(IsClientHello(std::vector<uint8_t>{0x16, 3, 1, 0, 5, 1}));
  EXPECT_FALSE(IsClientHello(std::vector<uint8_t>{0x16, 3, 1, 0, 5, 2}));
  EXPECT_FALSE(IsClientHello(Text("GET / HTTP/1.1\r\n")));
  // Too few bytes to judge count as no ClientHello; the function has no way to ask for more.
  EXPECT_FALSE(IsClientHello(std::vector<uint8_t>{0x16, 3}));

  // The first record has one byte of content, so the second starts at offset 6. Its header alone
  // is enough, as none of its content is present here.
  EXPECT_TRUE(HoldsApplicationData(std::vector<uint8_t>{0x14, 3, 3, 0, 1, 1, 0x17, 3, 3, 0, 1}));
  EXPECT_FALSE(HoldsApplicationData(std::vector<uint8_t>{0x14, 3, 3, 0, 1, 1, 0x16, 3, 3, 0, 1}));
  EXPECT_FALSE(HoldsApplicationData(Text("GET /")));

  // The version extension (0x002b) comes second, so the key share (0x0033) has to be stepped over
  // by its length first.
  auto tls13 = ServerHelloRecord({{0x0033, {0, 0x1d, 0, 0}}, {0x002b, {0x03, 0x04}}});
  EXPECT_EQ(InspectServerHello(tls13), ServerHello::kTLS13);
  // One byte short of the record is still undecided, even though most of it could be read already.
  EXPECT_EQ(InspectServerHello(std::span<const uint8_t>(tls13).first(tls13.size() - 1)),
            ServerHello::kNeedMore);
  // Three bytes do not even fill the five-byte record header.
  EXPECT_EQ(InspectServerHello(std::span<const uint8_t>(tls13).first(3)), ServerHello::kNeedMore);
  // A whole ServerHello without supported_versions is an older version, as is one with no
  // extension block at all.
  EXPECT_EQ(InspectServerHello(ServerHelloRecord({{0xff01, {0}}})), ServerHello::kOther);
  EXPECT_EQ(InspectServerHello(ServerHelloRecord({}, false)), ServerHello::kOther);
  // Having the extension is not enough; its value must be 0x0304.
  EXPECT_EQ(InspectServerHello(ServerHelloRecord({{0x002b, {0x03, 0x03}}})), ServerHello::kOther);
  EXPECT_EQ(InspectServerHello(Text("HTTP/1.1 200 OK")), ServerHello::kOther);
  // An extension length past the record.
  auto broken = ServerHelloRecord({{0x002b, {0x03, 0x04}}});
  // The record ends in 00 2b 00 02 03 04, so the third byte from the end is the low byte of the
  // extension length. It now claims 64 bytes where two are left.
  broken[broken.size() - 3] = 0x40;
  // The record itself is complete, so more input could not mend it: the answer has to be kOther
  // and not kNeedMore.
  EXPECT_EQ(InspectServerHello(broken), ServerHello::kOther);
}

// Without `pki` the outbound has no TLS, which is what the failing setups need. A failure is
// recorded here and null comes back, so callers still have to check the pointer.
std::shared_ptr<VLESS> MakeOutbound(
    uint16_t port, const TestPKI* pki,
    std::optional<option::V2RayTransportOptions> transport = std::nullopt) {
  option::VLESSOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = port;
  options.uuid = kUser;
  options.flow = "xtls-rprx-vision";
  if (pki != nullptr) options.tls = pki->ClientOptions();
  options.transport = std::move(transport);
  auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
  EXPECT_TRUE(outbound.ok()) << outbound.error().message();
  return outbound.ok() ? outbound.value() : nullptr;
}

// Closes `stream` after `limit`, so that no test waits for ever.
void Guard(asio::io_context& io, std::shared_ptr<asio::steady_timer>& timer,
           adapter::StreamPtr stream, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The caller keeps the timer so that it can cancel it; until then the waiting handler holds a
  // reference to the stream.
  timer = std::make_shared<asio::steady_timer>(io, limit);
  auto on_expiry = [stream](const boost::system::error_code& ec) {
    // Cancelling also runs the handler, with an error code, and must not close the stream.
    if (!ec) stream->Close();
  };
  timer->async_wait(on_expiry);
}

asio::awaitable<Result<std::vector<uint8_t>>> ReadAll(adapter::Stream& stream) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await stream.ReadSome(buf);
    if (!n.ok()) {
      // The end of the stream is the one error that counts as success. Any other error drops the
      // bytes read so far.
      if (n.error().Is(adapter::ErrEOF())) co_return got;
      co_return n.error();
    }
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(VisionOutbound, NeedsOurTLSConnection) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  // The two parts come from the error wrapping: "initialize vision" and its cause, followed by the
  // type of the connection.
  const std::string prefix = "initialize vision: vision: not a valid supported TLS connection: ";
  DataServer plain(16);
  // A WebSocket transport (v2ray answers the upgrade; Vision fails before any VLESS byte).
  ASSERT_TRUE(V2RayServer::Available()) << "v2ray is missing: run scripts/install-deps.sh";
  uint16_t ws_port = FreePort();
  V2RayServer server("{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(ws_port) +
                     ",\"protocol\":\"vless\",\"settings\":{\"clients\":[{\"id\":\"" + kUser +
                     "\"}],\"decryption\":\"none\"},\"streamSettings\":{\"network\":\"ws\","
                     "\"wsSettings\":{\"path\":\"/v\"}}}");
  ASSERT_TRUE(WaitForPort(ws_port)) << server.Output();
  option::V2RayTransportOptions ws;
  ws.type = "ws";
  ws.Mutable<option::V2RayWebsocketOptions>().path = "/v";
  struct Case {
    std::shared_ptr<VLESS> outbound;
    std::string type_part;
  } cases[] = {
      {MakeOutbound(plain.port(), nullptr), "TcpStream"},
      {MakeOutbound(ws_port, nullptr, ws), "ebsocket"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.outbound);
    asio::io_context io;
    auto dialed =
        RunTask(io, c.outbound->DialContext(Context(), "tcp", Destination("example.test", 80)));
    ASSERT_FALSE(dialed.ok());
    const std::string message = dialed.error().message();
    // `rfind` from position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    // The search starts behind the prefix, where the type name stands. "ebsocket" leaves out the
    // first letter, so either case of it matches.
    EXPECT_NE(message.find(c.type_part, prefix.size()), std::string::npos) << message;
  }
}

// Answers of the test server with a broken frame fail the read with a clear error.
TEST(VisionOutbound, BadFramesFailCleanly) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  DataServer origin(16);
  struct Case {
    testing::VisionServer::Script script;
    std::string error;
  } cases[] = {
      {testing::VisionServer::Script::kUnknownCommand, "vision: unknown command: 7"},
      {testing::VisionServer::Script::kTruncatedFrame, "vision: stream ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::VisionServer server(pki, User(), c.script);
    auto outbound = MakeOutbound(server.port(), &pki);
    ASSERT_TRUE(outbound);
    asio::io_context io;
    std::shared_ptr<asio::steady_timer> timer;
    // The coroutine reaches its captures through this lambda object, so the object must outlive
    // the run. Outcomes come back as strings because the ASSERT macros contain a plain `return`,
    // which a coroutine can't have.
    auto run = [&]() -> asio::awaitable<std::string> {
      auto conn = co_await outbound->DialContext(
          Context(), "tcp", Destination(IPAddr::V4(127, 0, 0, 1), origin.port()));
      if (!conn.ok()) co_return "dial: " + conn.error().message();
      Guard(io, timer, conn.value(), std::chrono::seconds(20));
      // The VLESS request leaves with the first write, so this has to come before the read of the
      // response.
      auto st = co_await conn.value()->Write(testing::Bytes("GET\n"));
      if (!st.ok()) co_return "write: " + st.error().message();
      auto got = co_await ReadAll(*conn.value());
      std::string result = got.ok() ? "no error" : got.error().message();
      // A broken stream stays broken.
      std::vector<uint8_t> more(16);
      // The error is kept by the stream: another read must give the same message and not go on
      // behind the broken frame.
      auto again = co_await conn.value()->ReadSome(more);
      if (again.ok() || again.error().message() != result) result += " (then something else)";
      // Ends the pending wait, which would otherwise hold the stream until the limit.
      timer->cancel();
      conn.value()->Close();
      co_return result;
    };
    EXPECT_EQ(RunTask(io, run()), c.error);
  }
}

// A server that goes direct while the client's outer TLS connection still holds bytes (the
// decrypted rest of the record, raw bytes behind it): the reader hands them all out, in order.
TEST(VisionOutbound, DirectSwitchHandsOutHeldBytes) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  DataServer origin(16);
  testing::VisionServer server(pki, User(), testing::VisionServer::Script::kDirectLeftovers);
  auto outbound = MakeOutbound(server.port(), &pki);
  ASSERT_TRUE(outbound);
  asio::io_context io;
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<VisionConn> vision;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await outbound->DialContext(
        Context(), "tcp", Destination(IPAddr::V4(127, 0, 0, 1), origin.port()));
    if (!conn.ok()) co_return "dial: " + conn.error().message();
    // Kept outside the coroutine so that the modes can still be asked for once the stream is
    // closed.
    vision = std::dynamic_pointer_cast<VisionConn>(conn.value());
    Guard(io, timer, conn.value(), std::chrono::seconds(20));
    auto st = co_await conn.value()->Write(testing::Bytes("GET\n"));
    if (!st.ok()) co_return "write: " + st.error().message();
    // Let the whole answer arrive, so that one read of the socket takes all of it.
    asio::steady_timer wait(io, std::chrono::milliseconds(300));
    co_await wait.async_wait(asio::use_awaitable);
    auto got = co_await ReadAll(*conn.value());
    timer->cancel();
    conn.value()->Close();
    if (!got.ok()) co_return got.error().message();
    co_return std::string(got.value().begin(), got.value().end());
  };
  // The frame's content comes first and the held bytes follow it, with none lost, repeated or
  // swapped.
  EXPECT_EQ(RunTask(io, run()), "helloEXTRARAW");
  ASSERT_TRUE(vision);
  EXPECT_TRUE(vision->reads_direct());
  // "GET" is no ClientHello, so the first write ended the writer's padding with command 1. Each
  // direction switches on its own, and the reader going direct does not change that.
  EXPECT_FALSE(vision->writes_direct());
}

// A file of `size` random bytes served over HTTPS by openssl s_server (TLS 1.3 or 1.2 only).
class HTTPSOrigin {
 public:
  HTTPSOrigin(const TestPKI& pki, size_t size, bool tls13) : body_(size) {
    RAND_bytes(body_.data(), static_cast<int>(body_.size()));
    // The file has to exist before a request comes in: `-WWW` serves files by paths relative to
    // the server's working directory.
    tarvex::testing::WriteText(dir_.File("file"), std::string(body_.begin(), body_.end()));
    port_ = FreePort();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port_), "-cert", pki.cert_path(),
                                 "-key", pki.key_path(), "-WWW", tls13 ? "-tls1_3" : "-tls1_2"},
        dir_.File("out.txt"), dir_.path());
  }
  // A process that has already ended fails at once, without waiting for a port that nobody will
  // open.
  bool Ready() { return process_->running() && WaitForPort(port_); }
  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& body() const { return body_; }
  std::string Output() const { return process_->Output(); }

 private:
  // Members are destroyed in reverse order, so the process goes before the directory it works in.
  TempDir dir_;
  std::vector<uint8_t> body_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// The HTTP body after the header, or the whole answer when there is no header end.
std::vector<uint8_t> Body(const std::vector<uint8_t>& answer) {
  static const std::string kEnd = "\r\n\r\n";
  auto it = std::search(answer.begin(), answer.end(), kEnd.begin(), kEnd.end());
  // An answer without a header end is returned whole, so it shows up as a digest mismatch in the
  // caller.
  if (it == answer.end()) return answer;
  return {it + 4, answer.end()};
}

enum class Inner { kTLS13, kTLS12, kPlain };

class VisionDownload : public ::testing::TestWithParam<Inner> {};

// A download through the Vision flow from a real origin: inner TLS 1.3 goes direct both ways
// (the bytes on the wire are then the inner records themselves); TLS 1.2 and plain HTTP stay in
// the outer TLS after the padding ends.
TEST_P(VisionDownload, BytesAndWire) {
  const Inner inner = GetParam();
  // 3 MiB, large against the framed start of the stream, so that the raw part can be expected to
  // exceed half of it.
  constexpr size_t kSize = 3 << 20;
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  std::unique_ptr<HTTPSOrigin> https;
  std::unique_ptr<DataServer> plain;
  uint16_t origin_port;
  std::vector<uint8_t> body;
  if (inner == Inner::kPlain) {
    plain = std::make_unique<DataServer>(kSize);
    origin_port = plain->port();
    body = plain->body();
  } else {
    https = std::make_unique<HTTPSOrigin>(pki, kSize, inner == Inner::kTLS13);
    ASSERT_TRUE(https->Ready()) << "openssl s_server did not start: " << https->Output();
    origin_port = https->port();
    body = https->body();
  }
  testing::VisionServer server(pki, User());
  // The outbound dials the tap, which sits between client and server and sees the bytes as they
  // are on the wire.
  testing::WireTap tap(server.port());
  auto outbound = MakeOutbound(tap.port(), &pki);
  ASSERT_TRUE(outbound);

  asio::io_context io;
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<testing::RecordingStream> recorded;
  std::shared_ptr<VisionConn> vision;
  auto run = [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto conn = co_await outbound->DialContext(Context(), "tcp",
                                               Destination(IPAddr::V4(127, 0, 0, 1), origin_port));
    if (!conn.ok()) co_return conn.error();
    vision = std::dynamic_pointer_cast<VisionConn>(conn.value());
    if (!vision) co_return Error::New("not a Vision stream");
    // The recorder sits between the inner TLS and the Vision stream. It therefore holds the inner
    // records before framing and outer encryption, to be compared with what the tap saw.
    recorded = std::make_shared<testing::RecordingStream>(conn.value());
    Guard(io, timer, conn.value());
    adapter::StreamPtr stream = recorded;
    std::string request = "GET\n";
    if (inner != Inner::kPlain) {
      auto config = common::tls::NewSTDClient(Context(), "example.test", pki.ClientOptions());
      if (!config.ok()) co_return config.error();
      // The ClientHello of this handshake is the first write on the Vision stream, which is why
      // its padding goes on.
      auto inner_tls = co_await common::tls::ClientHandshake(Context(), recorded, config.value());
      if (!inner_tls.ok()) co_return Error::Wrap("inner handshake", inner_tls.error());
      stream = inner_tls.value();
      // The HTTP/1.0 answer ends with the connection, so reading to the end of the stream gets all
      // of it.
      request = "GET /file HTTP/1.0\r\n\r\n";
    }
    auto st = co_await stream->Write(testing::Bytes(request));
    if (!st.ok()) co_return st.error();
    auto got = co_await ReadAll(*stream);
    // A half-close the server reads as the clean end: the socket's own end once direct, the
    // outer close_notify otherwise.
    st = co_await conn.value()->CloseWrite();
    if (!st.ok()) co_return Error::Wrap("close write", st.error());
    timer->cancel();
    co_return got;
  };
  auto got = RunTask(io, run());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Digests keep a mismatch short in the output. The plain origin sends no HTTP header, so nothing
  // is cut off there.
  EXPECT_EQ(Sha256Hex(inner == Inner::kPlain ? got.value() : Body(got.value())), Sha256Hex(body));

  auto seen = server.seen();
  // The server notices the half-close some time after the client sent it; this waits up to 500 *
  // 20 ms = 10 seconds for that.
  for (int i = 0; i < 500 && !(seen.size() == 1 && seen[0].client_ended); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = server.seen();
  }
  // Closed only now, so that what the server saw as the end was the half-close and not this.
  recorded->Close();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_TRUE(s.client_ended);
  // The request names the flow; the first frame starts with the UUID and carries the first
  // write with long padding.
  auto addons = EncodeFlowAddons(kFlowVision);
  EXPECT_EQ(s.request, Cat({{0},
                            UserBytes(),
                            {18},
                            addons,
                            {kCommandTCP, static_cast<uint8_t>(origin_port >> 8),
                             static_cast<uint8_t>(origin_port), 1, 127, 0, 0, 1}}));
  // 21 bytes are the UUID (16) and the frame header (5); the command is at index 16 and the
  // content starts at 21.
  ASSERT_GE(s.first_frame.size(), 21u);
  EXPECT_EQ(std::vector<uint8_t>(s.first_frame.begin(), s.first_frame.begin() + 16), UserBytes());
  // Both lengths are big-endian: bytes 17 and 18 for the content, 19 and 20 for the padding.
  size_t content = size_t{s.first_frame[17]} << 8 | s.first_frame[18];
  size_t padding = size_t{s.first_frame[19]} << 8 | s.first_frame[20];
  // The first write gets long padding whatever its command, so the four bytes of "GET\n" need at
  // least 896 more.
  EXPECT_GE(content + padding, 900u);
  ASSERT_GE(recorded->written.size(), content);
  EXPECT_EQ(std::vector<uint8_t>(s.first_frame.begin() + 21, s.first_frame.begin() + 21 + content),
            std::vector<uint8_t>(recorded->written.begin(), recorded->written.begin() + content));

  auto up = tap.up();
  auto down = tap.down();
  // Raw bytes are the last ones on the wire after a switch, so the tap and the recorder then share
  // a long common end. Under the outer TLS the ends are unrelated.
  size_t up_raw = testing::CommonSuffix(up, recorded->written);
  // In the TLS 1.3 case the least for the upward side is 5 header bytes + 22 of request + 1 type
  // byte + 16 of tag = 44.
  size_t down_raw = testing::CommonSuffix(down, recorded->read);
  ASSERT_FALSE(s.commands.empty());
  if (inner == Inner::kTLS13) {
    EXPECT_TRUE(vision->writes_direct());
    EXPECT_TRUE(vision->reads_direct());
    EXPECT_EQ(s.commands.front(), kVisionContinue);  // the ClientHello
    EXPECT_EQ(s.commands.back(), kVisionDirect);
    EXPECT_TRUE(s.client_direct);
    ASSERT_FALSE(s.sent_commands.empty());
    EXPECT_EQ(s.sent_commands.back(), kVisionDirect);
    // After the switch the wire carries the inner records unchanged: the inner request (and
    // what followed it) up, most of the file down.
    EXPECT_GE(up_raw, 44u);  // the request record: 22 bytes, header, type and tag
    EXPECT_GT(down_raw, kSize / 2);
  } else {
    EXPECT_FALSE(vision->writes_direct());
    EXPECT_FALSE(vision->reads_direct());
    EXPECT_FALSE(s.client_direct);
    EXPECT_EQ(s.commands.back(), kVisionEnd);
    EXPECT_EQ(s.sent_commands, std::vector<int>{kVisionEnd});
    // Plain traffic is decided at the first write, so its first frame is also its last. With TLS
    // 1.2 the ClientHello goes out with command 0 before the ServerHello settles it.
    if (inner == Inner::kPlain) EXPECT_EQ(s.commands, std::vector<int>{kVisionEnd});
    // Everything stayed inside the outer TLS.
    EXPECT_LT(up_raw, 16u);
    // A few equal bytes at the end can happen by chance (one byte matches once in 256), so the
    // limit is not zero.
    EXPECT_LT(down_raw, 16u);
    auto line = Text("GET\n");
    // The request must not be readable on the wire, even though it went out unencrypted by the
    // inner side.
    EXPECT_EQ(std::search(up.begin(), up.end(), line.begin(), line.end()), up.end());
  }
}

// Passes everything to `inner` (its socket too) and counts the bytes a relay spliced past it.
class SpliceCounter final : public adapter::Stream {
 public:
  explicit SpliceCounter(adapter::StreamPtr inner) : inner_(std::move(inner)) {}

  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    return inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  adapter::Stream* Lower() override { return inner_.get(); }
  // Handing the socket through is what lets the relay splice. The question goes to the Vision
  // stream each time, as its answer changes once both directions are direct.
  int NativeHandle() const override { return inner_->NativeHandle(); }
  void AddSplicedBytes(size_t read, size_t written) override {
    // Spliced bytes never pass `ReadSome` or `Write`; this report is the only place where the
    // wrapper learns of them.
    spliced_read += read;
    spliced_written += written;
    inner_->AddSplicedBytes(read, written);
  }

  // Atomic because the relay runs on another thread than the test.
  std::atomic<size_t> spliced_read{0};
  std::atomic<size_t> spliced_written{0};

 private:
  adapter::StreamPtr inner_;
};

// curl fetches a file over TLS 1.3 through a relay (as the engine forwards a connection) onto
// a Vision stream: once both directions are direct the relay splices the socket below the
// outer TLS, and the file arrives whole.
TEST(VisionRelay, CurlThroughSplicedRelay) {
  constexpr size_t kSize = 3 << 20;
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(tarvex::testing::Shell("command -v curl >/dev/null 2>&1"))
      << "curl is missing: run scripts/install-deps.sh";
  HTTPSOrigin origin(pki, kSize, true);
  ASSERT_TRUE(origin.Ready()) << "openssl s_server did not start: " << origin.Output();
  testing::VisionServer server(pki, User());
  auto outbound = MakeOutbound(server.port(), &pki);
  ASSERT_TRUE(outbound);

  asio::io_context io;
  auto listener =
      adapter::TcpListener::Listen(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.ok());
  // The listener was opened on port 0, so the port is known only after the system has chosen one.
  uint16_t port = listener.value()->LocalAddr().port;
  std::shared_ptr<SpliceCounter> counted;
  std::shared_ptr<VisionConn> vision;
  // Stays in place when `Accept` fails and the relay returns early, so the check for an empty
  // error then fails too.
  std::string relay_error = "not run";
  auto relay = [&]() -> asio::awaitable<void> {
    auto accepted = co_await listener.value()->Accept();
    if (!accepted.ok()) co_return;
    auto conn = co_await outbound->DialContext(
        Context(), "tcp", Destination(IPAddr::V4(127, 0, 0, 1), origin.port()));
    if (!conn.ok()) {
      relay_error = conn.error().message();
      accepted.value()->Close();
      co_return;
    }
    vision = std::dynamic_pointer_cast<VisionConn>(conn.value());
    // The relay gets the counter and not the Vision stream itself, so each splice it reports is
    // counted.
    counted = std::make_shared<SpliceCounter>(conn.value());
    auto status = co_await common::bufio::CopyConn(Context(), accepted.value(), counted);
    relay_error = status.ok() ? "" : status.error().message();
  };
  asio::co_spawn(io, relay(), asio::detached);
  // `std::system` blocks this thread until curl is done, so the relay needs a thread of its own.
  // The relay is spawned first, since `run` returns at once when there is no work.
  std::thread runner([&] { io.run(); });
  TempDir dir;
  std::string out = dir.File("got");
  std::string host = "example.test:" + std::to_string(port);
  // `--resolve` sends the name to the loopback listener while curl still checks the certificate
  // against the name. `timeout` ends a transfer that hangs.
  int rc =
      std::system(("timeout 60 curl -sS --http1.1 --tlsv1.3 --cacert " + pki.ca_path() +
                   " --resolve " + host + ":127.0.0.1 -o " + out + " https://" + host + "/file")
                      .c_str());
  listener.value()->Close();
  // The relay's variables below are plain ones; joining first makes them ready to be read here.
  runner.join();
  ASSERT_EQ(rc, 0) << origin.Output();
  EXPECT_EQ(relay_error, "");
  auto got = tarvex::testing::ReadText(out);
  EXPECT_EQ(Sha256Hex(testing::Bytes(got)), Sha256Hex(origin.body()));
  ASSERT_TRUE(vision && counted);
  EXPECT_TRUE(vision->reads_direct());
  EXPECT_TRUE(vision->writes_direct());
  // Not the whole file: what arrives before both directions are direct is copied through
  // `ReadSome`.
  EXPECT_GT(counted->spliced_read.load(), kSize / 2);
}

// Datagrams with the flow: XUDP rides the Vision flow (its first frame ends the padding, as it
// is no TLS), and plain UDP requests name the flow.
TEST(VisionOutbound, DatagramRequests) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok());
  testing::VisionServer server(pki, User());
  Destination peer(IPAddr::V4(10, 0, 0, 1), 53);
  // The rounds run one after the other, so `seen[0]` is the one with the option unset, which uses
  // the mux command, and `seen[1]` is the one that sends a plain UDP request.
  for (std::optional<std::string> encoding :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    option::VLESSOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = server.port();
    options.uuid = kUser;
    options.flow = "xtls-rprx-vision";
    options.tls = pki.ClientOptions();
    options.packet_encoding = encoding;
    auto outbound = NewVLESS(Context(), nullptr, nullptr, "v", options);
    ASSERT_TRUE(outbound.ok());
    asio::io_context io;
    auto run = [&]() -> asio::awaitable<Status> {
      auto conn = co_await outbound.value()->ListenPacket(Context(), peer);
      if (!conn.ok()) co_return conn.error();
      // The status of the write is what the round returns; the read after it only waits for the
      // server's end, so its result is dropped.
      auto st = co_await conn.value()->WriteTo(testing::Bytes("one"), peer);
      std::vector<uint8_t> buf(64);
      // The server closes after the request: the read ends.
      (void)co_await conn.value()->ReadFrom(buf);
      conn.value()->Close();
      co_return st;
    };
    auto st = RunTask(io, run());
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  auto addons = EncodeFlowAddons(kFlowVision);
  // Port 0x029a is 666, address type 2 is a name, and 11 is the length of "v1.mux.cool". The real
  // peer is not in this request; it travels in the XUDP frame.
  std::vector<uint8_t> mux_dest = {kCommandMux, 0x02, 0x9a, 2, 11};
  auto mux_request = Cat({{0}, UserBytes(), {18}, addons, mux_dest, Text("v1.mux.cool")});
  EXPECT_EQ(seen[0].request, mux_request);
  EXPECT_EQ(seen[0].commands, std::vector<int>{kVisionEnd});
  std::vector<uint8_t> xudp;
  ASSERT_TRUE(common::packetencoding::AppendXUDPFrame(xudp, true, peer, Text("one")).ok());
  // The content starts behind the 21 bytes of UUID and header, and padding may follow it, so the
  // frame can be longer than this.
  ASSERT_GE(seen[0].first_frame.size(), 21 + xudp.size());
  EXPECT_EQ(std::vector<uint8_t>(seen[0].first_frame.begin() + 21,
                                 seen[0].first_frame.begin() + 21 + xudp.size()),
            xudp);
  // Here the peer itself is the destination: port 53, address type 1, then 10.0.0.1.
  EXPECT_EQ(seen[1].request,
            Cat({{0}, UserBytes(), {18}, addons, {kCommandUDP, 0, 53, 1, 10, 0, 0, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Inner, VisionDownload,
                         ::testing::Values(Inner::kTLS13, Inner::kTLS12, Inner::kPlain),
                         [](const auto& info) {
                           // These names become part of the test names, so they must differ from
                           // each other and hold only letters, digits or underscores.
                           switch (info.param) {
                             case Inner::kTLS13:
                               return "TLS13";
                             case Inner::kTLS12:
                               return "TLS12";
                             case Inner::kPlain:
                               return "Plain";
                           }
                           return "";
                         });

}  // namespace
}  // namespace tarvex::outbound::vless

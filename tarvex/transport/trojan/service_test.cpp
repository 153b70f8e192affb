/*
 * Drives the trojan service over loopback TCP without TLS. Each test builds request bytes, with
 * the encoder or by hand, and gives Serve a client coroutine that writes them and collects the
 * answer. The service passes the accepted connection to a recording upstream handler or to a
 * fallback handler, and both keep what they were handed. The tests look at those records and at
 * the result on each side only after Serve has returned, when the io_context no longer runs. The
 * service needs its user table filled before the first connection, which MakeService does.
 */
#include "tarvex/transport/trojan/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/transport/trojan/internal/mux.h"

namespace tarvex::transport::trojan {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;
// Takes the length from the span, so zero bytes in keys, addresses and frames survive.
std::string Text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

const Destination kTarget(IPAddr::V4(10, 1, 2, 3), 8080);

// Reads until the end of the stream.
asio::awaitable<std::string> ReadAll(adapter::Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    // An error ends the loop just like the end of the stream, so the bytes received before it are
    // still returned.
    if (!n.ok()) break;
    out += Text(std::span(buf.data(), n.value()));
  }
  co_return out;
}

// Waits on a timer of the current executor, so the service's coroutines on the same io_context go
// on running. Blocking the thread would stop them as well.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Echoes streams and one datagram; records what it was handed.
class Recorder final : public adapter::UpstreamHandlerAdapter {
 public:
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata metadata) override {
    // Recorded before the first read, so the metadata is there even when the stream brings no
    // data.
    Record(ctx, metadata);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await conn->ReadSome(buf);
      // End of input and failure both end the echo. CloseWrite then marks the end of the echoed
      // data before the stream is closed.
      if (!n.ok()) break;
      if (!(co_await conn->Write(std::span(buf.data(), n.value()))).ok()) break;
    }
    (void)co_await conn->CloseWrite();
    conn->Close();
    co_return Ok();
  }
  // The datagram goes back to the address it came with, so the answer's frame equals the
  // request's. Closing after one exchange is what lets a client that reads to the end finish.
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::ConnectionMetadata metadata) override {
    Record(ctx, metadata);
    std::vector<uint8_t> buf(65535);
    auto got = co_await conn->ReadFrom(buf);
    if (!got.ok()) co_return got.error();
    auto status =
        co_await conn->WriteTo(std::span(buf.data(), got.value().first), got.value().second);
    conn->Close();
    co_return status;
  }
  // A failure of a single multiplexed stream arrives here, while the result of the whole session
  // is returned by the service's NewConnection.
  void NewError(const Context&, const Error& error) override {
    std::lock_guard lock(mu_);
    errors.push_back(error.message());
  }

  // Guards the three vectors while handlers run. The tests read them without it, after Serve has
  // returned.
  std::mutex mu_;
  std::vector<adapter::ConnectionMetadata> seen;
  std::vector<int> users;
  std::vector<std::string> errors;

 private:
  void Record(const Context& ctx, const adapter::ConnectionMetadata& metadata) {
    std::lock_guard lock(mu_);
    seen.push_back(metadata);
    // A context without a user is recorded as -1, which cannot be mistaken for user 0.
    const int* user = UserFromContext<int>(ctx);
    users.push_back(user ? *user : -1);
  }
};

// Keeps everything the fallback connection brings.
class Fallback final : public FallbackHandler {
 public:
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata metadata) override {
    protocol = metadata.protocol;
    // To the end of the stream, or to the end of an HTTP request head.
    std::vector<uint8_t> buf(4096);
    // Without the check for the blank line the plain HTTP case would be stuck: that client ends
    // its side only after it has the answer, and the answer is written after this loop.
    while (!received.ends_with("\r\n\r\n")) {
      auto n = co_await conn->ReadSome(buf);
      if (!n.ok()) break;
      received += Text(std::span(buf.data(), n.value()));
    }
    (void)co_await conn->Write(Bytes("fallback"));
    conn->Close();
    co_return Ok();
  }
  std::string received;
  // The initial value tells a fallback that was never called from one that was handed an empty
  // protocol.
  std::string protocol = "unset";
};

// One loopback TCP connection to a service: `client` runs against the accepted side, which the
// service serves; returns the service's result and the client's.
struct Outcome {
  Status served;
  std::string client;
};

// Runs both sides on one io_context, in the calling thread. The client is driven to its end first;
// the service then gets up to five more seconds to finish and store its result.
Outcome Serve(ServiceBase& service,
              std::function<asio::awaitable<std::string>(adapter::StreamPtr)> client) {
  asio::io_context io;
  auto listener =
      adapter::TcpListener::Listen(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(listener.ok());
  Outcome outcome;
  // The coroutine refers to this named lambda and to locals by reference. All of them live until
  // Serve returns, so it may be called directly in co_spawn.
  auto server = [&]() -> asio::awaitable<void> {
    auto conn = co_await listener.value()->Accept();
    if (!conn.ok()) co_return;
    adapter::ConnectionMetadata metadata;  // named: g++ 12 mishandles a braced temporary here
    outcome.served = co_await service.NewConnection(Context(), conn.value(), std::move(metadata));
  };
  asio::co_spawn(io, server(), asio::detached);
  auto run = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await adapter::DialTcp(io.get_executor(), listener.value()->LocalAddr());
    // A failed dial becomes the client's text and so shows up in the test's comparison.
    if (!conn.ok()) co_return "dial: " + conn.error().message();
    co_return co_await client(conn.value());
  };
  outcome.client = RunTask(io, run());
  // A context that has stopped runs nothing until it is restarted, and the service may still have
  // to finish after the client is done.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return outcome;
}

std::vector<uint8_t> Request(const std::string& password, uint8_t command, const Destination& dest,
                             std::string_view payload) {
  return EncodeRequest(Key(password), command, dest, Bytes(payload)).value();
}

// Two users, 0 with "alpha" and 1 with "beta", let a test see which key matched. A null `fallback`
// means that refused connections have nowhere to go.
std::shared_ptr<Service<int>> MakeService(std::shared_ptr<Recorder> recorder,
                                          std::shared_ptr<FallbackHandler> fallback) {
  auto service = std::make_shared<Service<int>>(recorder, std::move(fallback));
  EXPECT_TRUE(service->UpdateUsers({0, 1}, {"alpha", "beta"}).ok());
  return service;
}

TEST(TrojanService, KeySplitAcrossReadsAuthenticates) {
  auto recorder = std::make_shared<Recorder>();
  auto fallback = std::make_shared<Fallback>();
  auto service = MakeService(recorder, fallback);
  auto request = Request("beta", kCommandTCP, kTarget, "hello");
  auto outcome = Serve(*service, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
    // 20 bytes, a pause, then the other 36 key bytes and the rest.
    (void)co_await conn->Write(std::span(request).first(20));
    // The pause lets the service read the first 20 bytes alone. Written back to back, both parts
    // could arrive in one read and the split key would go untested.
    co_await Sleep(std::chrono::milliseconds(100));
    (void)co_await conn->Write(std::span(request).subspan(20));
    (void)co_await conn->CloseWrite();
    co_return co_await ReadAll(*conn);
  });
  EXPECT_EQ(outcome.client, "hello");
  EXPECT_TRUE(outcome.served.ok()) << outcome.served.error().message();
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0].protocol, "trojan");
  EXPECT_EQ(recorder->seen[0].destination, kTarget);
  // "beta" belongs to user 1, so the complete key was looked up and not just its first part.
  EXPECT_EQ(recorder->users[0], 1);
  EXPECT_EQ(fallback->protocol, "unset");
}

// Runs each case twice: with a fallback, which must receive the bytes already read for the key
// check, and without one, where the service must fail with the case's reason.
TEST(TrojanService, FallbackGetsEveryByteOrFails) {
  struct Case {
    const char* name;
    std::string first;  // written, then the client ends its side
    // Start of the error without a fallback; ": fallback disabled" is appended when comparing.
    const char* reason;
  };
  std::string unknown_key = Text(Request("nobody", kCommandTCP, kTarget, "rest"));
  std::string http = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The first case brings 20 of 56 key bytes, so only the end of input settles it. The second has
  // a key of full length that no user owns. The third is 27 bytes long and is still refused
  // without waiting for more.
  const Case cases[] = {
      {"short then end", std::string(Key("alpha")).substr(0, 20), "bad request size"},
      {"unknown key", unknown_key, "bad request"},
      // Not a key from its first byte: decided at once, although fewer than 56 bytes came.
      {"plain http", http, "bad request size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    auto fallback = std::make_shared<Fallback>();
    auto with = MakeService(recorder, fallback);
    bool end_input = std::string_view(c.name) != "plain http";
    auto outcome = Serve(*with, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
      (void)co_await conn->Write(Bytes(c.first));
      // A plain HTTP client keeps its side open and waits for the answer.
      if (end_input) (void)co_await conn->CloseWrite();
      std::vector<uint8_t> buf(64);
      // One read is enough for the 8-byte answer. In the plain HTTP case the client's side is
      // still open here, so the answer cannot depend on the end of input.
      auto n = co_await conn->ReadSome(buf);
      if (!end_input) (void)co_await conn->CloseWrite();
      co_return n.ok() ? Text(std::span(buf.data(), n.value())) : n.error().message();
    });
    // A refused key is no error for the caller when the fallback handler takes the connection and
    // returns success.
    EXPECT_TRUE(outcome.served.ok()) << outcome.served.error().message();
    EXPECT_EQ(outcome.client, "fallback");
    EXPECT_EQ(fallback->received, c.first);
    EXPECT_EQ(fallback->protocol, "");
    EXPECT_TRUE(recorder->seen.empty());

    // The same recorder is used again, but now a refused connection has no handler at all.
    auto without = MakeService(recorder, nullptr);
    outcome = Serve(*without, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
      (void)co_await conn->Write(Bytes(c.first));
      if (end_input) (void)co_await conn->CloseWrite();
      co_return co_await ReadAll(*conn);
    });
    ASSERT_FALSE(outcome.served.ok());
    EXPECT_EQ(outcome.served.error().message(), std::string(c.reason) + ": fallback disabled");
  }
}

// A fallback is configured, yet each case returns an error: once the key is accepted, a broken
// rest of the request is not handed to the fallback, whose handler would have returned success.
TEST(TrojanService, RequestErrors) {
  auto recorder = std::make_shared<Recorder>();
  auto service = MakeService(recorder, std::make_shared<Fallback>());
  struct Case {
    std::string bytes;
    const char* error;
  };
  std::string key = Key("alpha");
  // After the key come two separator bytes, the command and the address. The third case has
  // command 1 and address type 9; the fourth has type 1, an IPv4 address, but only one of its
  // bytes. "xy" in place of the line break is accepted.
  const Case cases[] = {
      {Text(Request("alpha", 0x02, kTarget, "")), "unknown command 2"},
      {key + "\r\n", "read command: EOF"},
      {key + "xy\x01\x09", "read destination: unknown address family: 9"},
      {key + "xy\x01\x01\x7f", "read destination: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto outcome = Serve(*service, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
      (void)co_await conn->Write(Bytes(c.bytes));
      (void)co_await conn->CloseWrite();
      co_return co_await ReadAll(*conn);
    });
    ASSERT_FALSE(outcome.served.ok()) << c.error;
    EXPECT_EQ(outcome.served.error().message(), c.error);
  }
  EXPECT_TRUE(recorder->seen.empty());
}

// Both refused updates must leave the table from MakeService in force. The first gives two users
// one password, and the error names the user already holding it; the second lists one user twice.
TEST(TrojanService, UpdateUsersRefusesDuplicatesAndKeepsOldTables) {
  auto recorder = std::make_shared<Recorder>();
  auto service = MakeService(recorder, nullptr);
  auto shared = service->UpdateUsers({5, 6}, {"same", "same"});
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().message(), "user already exists: password used by 5");
  auto twice = service->UpdateUsers({5, 5}, {"x", "y"});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "user already exists");

  // "alpha" (user 0) still works; the bytes after key and address are not checked.
  auto request = Request("alpha", kCommandTCP, kTarget, "ok");
  // The key fills indexes 0 to 55, so 56 and 57 are the two bytes right behind it.
  request[56] = 'Z';
  request[57] = 'Z';
  auto outcome = Serve(*service, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
    (void)co_await conn->Write(request);
    (void)co_await conn->CloseWrite();
    co_return co_await ReadAll(*conn);
  });
  EXPECT_EQ(outcome.client, "ok");
  ASSERT_EQ(recorder->users.size(), 1u);
  EXPECT_EQ(recorder->users[0], 0);
}

// The framed datagram travels as the payload of the request, so header and first packet arrive
// together. The client leaves its side open; reading ends because the recorder closes after one
// echo.
TEST(TrojanService, DatagramsUseThePacketFraming) {
  auto recorder = std::make_shared<Recorder>();
  auto service = MakeService(recorder, nullptr);
  Destination dns(IPAddr::V4(9, 9, 9, 9), 53);
  auto frame = EncodePacket(dns, Bytes("query")).value();
  auto request = EncodeRequest(Key("alpha"), kCommandUDP, dns, frame).value();
  auto outcome = Serve(*service, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
    (void)co_await conn->Write(request);
    co_return co_await ReadAll(*conn);
  });
  EXPECT_EQ(outcome.client, Text(frame));
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0].destination, dns);
}

// A frame of the multiplexed session.
std::string Frame(uint8_t command, uint32_t id, std::string_view data = {}) {
  std::string f;
  // The header has 8 bytes: version 1, command, 16-bit length and 32-bit stream id, both low byte
  // first. For stream 3 and "hello" the last six are 05 00 03 00 00 00. Data must not exceed 65535
  // bytes, or the length field would be cut off.
  f.push_back(1);
  f.push_back(static_cast<char>(command));
  f.push_back(static_cast<char>(data.size() & 0xFF));
  f.push_back(static_cast<char>(data.size() >> 8));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(id >> (8 * i)));
  return f + std::string(data);
}

std::string Address(const Destination& d) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(AppendAddress(out, d).ok());
  return Text(out);
}

// The request's own destination is never recorded; each inner stream names its target in its first
// data.
TEST(TrojanService, MultiplexedStreams) {
  auto recorder = std::make_shared<Recorder>();
  auto service = MakeService(recorder, nullptr);
  Destination named("example.test", 443);
  std::string request = Text(Request("alpha", kCommandMux, Destination("mux.test", 1), ""));
  // Stream 3: header and first data in one frame. Stream 5: an inner multiplex command.
  // Stream 7 opens after that failure: the session stays up. Frames for an unknown stream and
  // no-operation frames are dropped.
  std::string frames = Frame(internal::kMuxOpen, 3) +
                       Frame(internal::kMuxData, 3, "\x01" + Address(named) + "hello") +
                       Frame(internal::kMuxOpen, 5) +
                       Frame(internal::kMuxData, 5, "\x7f" + Address(kTarget)) +
                       Frame(internal::kMuxData, 99, "stray") + Frame(internal::kMuxNop, 0);
  // Stream 7 sends its address and its data in separate frames, unlike stream 3. The end frames
  // close the input of both streams, which lets their echo loops finish.
  std::string later = Frame(internal::kMuxOpen, 7) +
                      Frame(internal::kMuxData, 7, "\x01" + Address(kTarget)) +
                      Frame(internal::kMuxData, 7, "second") + Frame(internal::kMuxEnd, 7) +
                      Frame(internal::kMuxEnd, 3);
  auto outcome = Serve(*service, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
    (void)co_await conn->Write(Bytes(request + frames));
    // Gives the service time to fail stream 5 before stream 7 opens on the same session.
    co_await Sleep(std::chrono::milliseconds(200));
    (void)co_await conn->Write(Bytes(later));
    // Both streams echo and end: two data frames and three end frames (the failed stream 5
    // is closed too).
    std::string got;
    std::vector<uint8_t> buf(4096);
    // The session stays open, so the client counts bytes: five 8-byte headers, 5 bytes of "hello"
    // and 6 of "second" make 51.
    while (got.size() < 5 * 8 + 5 + 6) {
      auto n = co_await conn->ReadSome(buf);
      if (!n.ok()) break;
      got += Text(std::span(buf.data(), n.value()));
    }
    conn->Close();
    co_return got;
  });
  // Searched for rather than compared as a whole, because frames of concurrent streams have no
  // fixed order.
  EXPECT_NE(outcome.client.find(Frame(internal::kMuxData, 3, "hello")), std::string::npos);
  EXPECT_NE(outcome.client.find(Frame(internal::kMuxData, 7, "second")), std::string::npos);
  EXPECT_NE(outcome.client.find(Frame(internal::kMuxEnd, 7)), std::string::npos);
  EXPECT_NE(outcome.client.find(Frame(internal::kMuxEnd, 3)), std::string::npos);
  // Only streams 3 and 7 reach the handler; stream 5 fails before that and leaves an error
  // instead.
  ASSERT_EQ(recorder->seen.size(), 2u);
  EXPECT_EQ(recorder->seen[0].destination, named);
  EXPECT_EQ(recorder->seen[0].protocol, "trojan");
  // Inner streams carry the user who authenticated the outer request.
  EXPECT_EQ(recorder->users[0], 0);
  ASSERT_EQ(recorder->errors.size(), 1u);
  // The byte 0x7f sent on stream 5 is 127.
  EXPECT_EQ(recorder->errors[0], "process trojan-go multiplex connection: unknown command 127");
}

TEST(TrojanService, MultiplexSessionEndsOnABadFrame) {
  auto recorder = std::make_shared<Recorder>();
  auto service = MakeService(recorder, nullptr);
  std::string request = Text(Request("alpha", kCommandMux, Destination("mux.test", 1), ""));
  // The explicit length 8 is needed because the frames contain zero bytes, at which a string built
  // from the bare literal would end. The first frame has version 2, the second the unknown command
  // 9.
  for (std::string bad : {std::string("\x02\x00\x00\x00\x01\x00\x00\x00", 8),
                          std::string("\x01\x09\x00\x00\x01\x00\x00\x00", 8)}) {
    auto outcome = Serve(*service, [&](adapter::StreamPtr conn) -> asio::awaitable<std::string> {
      (void)co_await conn->Write(Bytes(request + bad));
      // The client does not end its side, so it is the service that has to end the session. Unlike
      // a bad inner request, a bad frame fails the whole connection.
      co_return co_await ReadAll(*conn);
    });
    ASSERT_FALSE(outcome.served.ok());
    EXPECT_NE(outcome.served.error().message().find("mux: "), std::string::npos)
        << outcome.served.error().message();
  }
}

}  // namespace
}  // namespace tarvex::transport::trojan

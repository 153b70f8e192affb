/*
 * Runs the client and the server of the transport against each other over loopback, and checks the
 * source and error helpers with fixed inputs. The client side lives in coroutines that
 * `RunUntilDone` drives on a local `io_context`; they return the first error, so the assertions on
 * the outcome stay outside the coroutine. The network tests close their clients and then drain the
 * `io_context`, because the shared session leaves work on it after the streams are done. The
 * `io_context` is declared before the client and is therefore destroyed after it.
 */
#include "tarvex/transport/v2raygrpc/grpc.h"

#include <gtest/gtest.h>

#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/v2raygrpc/grpc_test_support.h"

namespace tarvex::transport::v2raygrpc {
namespace {

using testing::CountingDialer;
using testing::Drain;
using testing::RunUntilDone;
using v2ray::testing::EchoHandler;
using v2ray::testing::Pattern;
using v2ray::testing::RoundTrip;
using v2ray::testing::Served;

// Fields other than the service name keep their defaults.
option::V2RayGRPCOptions Options(std::string service) {
  option::V2RayGRPCOptions o;
  o.service_name = std::move(service);
  return o;
}

TEST(GRPCTest, StreamsShareOneConnectionAndCarryBytes) {
  // The empty service name is a case of its own: the call's path then has nothing between its two
  // slashes.
  for (std::string service : {"example.Tunnel", ""}) {
    asio::io_context io;  // first: it outlives the client's sessions
    auto handler = std::make_shared<EchoHandler>();
    Served served(NewServer(Context(), service, {}, {}, nullptr, handler));
    auto dialer = std::make_shared<CountingDialer>();
    auto client = NewClient(Context(), dialer, nullptr, served.addr(), Options(service));
    auto data = Pattern(3 << 20);
    // The lambda captures by reference and is called at once; the objects it uses live in the loop
    // body, which outlasts `RunUntilDone`.
    auto result = RunUntilDone(io, [&]() -> asio::awaitable<Status> {
      // Two dials at once on a fresh client.
      auto a_task = client->DialContext(Context());
      auto b_task = client->DialContext(Context());
      auto a = co_await std::move(a_task);
      auto b = co_await std::move(b_task);
      if (!a.ok()) co_return a.error();
      if (!b.ok()) co_return b.error();
      auto got = co_await RoundTrip(**a, data);
      if (!got.ok()) co_return got.error();
      // `EXPECT_TRUE` on the comparison keeps a failure from printing 3 MiB of bytes.
      EXPECT_TRUE(*got == data);
      // The second stream must still carry data after the first has moved 3 MiB over the
      // connection they share.
      auto small = co_await RoundTrip(**b, Pattern(10));
      if (!small.ok()) co_return small.error();
      EXPECT_EQ(*small, Pattern(10));
      (*a)->Close();
      (*b)->Close();
      co_return Ok();
    }());
    ASSERT_TRUE(result.ok()) << service << ": " << result.error().message();
    // Two streams but one dial: both calls went over the same connection. The dialer is new in
    // each round, so the count starts at 0.
    EXPECT_EQ(dialer->dials.load(), 1) << service;

    // After Close the next dial opens a fresh connection.
    ASSERT_TRUE(client->Close().ok());
    auto again = RunUntilDone(io, [&]() -> asio::awaitable<Status> {
      auto c = co_await client->DialContext(Context());
      if (!c.ok()) co_return c.error();
      auto got = co_await RoundTrip(**c, Pattern(100));
      if (!got.ok()) co_return got.error();
      (*c)->Close();
      co_return Ok();
    }());
    ASSERT_TRUE(again.ok()) << again.error().message();
    // One dial for the two shared streams and one for the stream after `Close`.
    EXPECT_EQ(dialer->dials.load(), 2);
    // The handler sees streams, not connections: two from the first part and one from the second
    // make 3.
    EXPECT_EQ(handler->sources().size(), 3u);
    for (const auto& s : handler->sources()) EXPECT_EQ(s.addr.ToString(), "127.0.0.1");
    (void)client->Close();
    // Gives session work left on `io` up to 200 ms to finish before the objects of this round are
    // destroyed.
    Drain(io);
  }
}

// A server that sends a greeting and then echoes until the client half-closes.
class GreetHandler final : public adapter::V2RayServerTransportHandler {
 public:
  // Writes the greeting before the first read, so the client has something to receive whatever it
  // sends.
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata) override {
    std::string hello = "hello";
    (void)co_await conn->Write(tarvex::testing::Bytes(hello));
    uint8_t buf[100];
    // The bytes read are dropped; the loop runs to reach the error that ends the stream, whose
    // text is kept for the test.
    while (true) {
      auto n = co_await conn->ReadSome(buf);
      if (!n.ok()) {
        read_end = n.error().message();
        break;
      }
    }
    co_return Ok();
  }
  void NewError(const Context&, const Error&) override {}
  // Stays empty until a read fails; the test compares it with the end-of-stream text to see that
  // the half-close reached the handler.
  std::string read_end;
};

TEST(GRPCTest, CloseWriteEndsTheCallAfterWhatWasSent) {
  asio::io_context io;
  auto handler = std::make_shared<GreetHandler>();
  Served served(NewServer(Context(), "svc", {}, {}, nullptr, handler));
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr,
                          served.addr(), Options("svc"));
  auto result = RunUntilDone(io, [&]() -> asio::awaitable<Result<std::string>> {
    auto c = co_await client->DialContext(Context());
    if (!c.ok()) co_return c.error();
    std::string data = "x";
    (void)co_await (*c)->Write(tarvex::testing::Bytes(data));
    // Ends the sending direction alone, so the loop below can still read the greeting.
    if (auto st = co_await (*c)->CloseWrite(); !st.ok()) co_return st.error();
    std::string got;
    uint8_t buf[100];
    // The greeting may arrive in several reads, so they are joined until one fails.
    while (true) {
      auto n = co_await (*c)->ReadSome(buf);
      if (!n.ok()) {
        // The "|" separates the data from the error text, so one string shows both what arrived
        // and how the stream ended.
        got += "|" + n.error().message();
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return got;
  }());
  ASSERT_TRUE(result.ok()) << result.error().message();
  // A half-closed call must end as a clean end of stream: "hello", then "|", then the text of
  // `ErrEOF`.
  EXPECT_EQ(*result, "hello|" + adapter::ErrEOF().message());
  EXPECT_EQ(handler->read_end, adapter::ErrEOF().message());
  (void)client->Close();
  Drain(io);
}

TEST(GRPCTest, TLSWithServerNameAndALPN) {
  asio::io_context io;
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto server_tls = common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
  ASSERT_TRUE(server_tls.ok()) << server_tls.error().message();
  (*server_tls)->SetNextProtos({"http/1.1"});
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), "svc", {}, {}, *server_tls, handler));
  // `NewServer` changes the configuration it is given, which is visible through the shared
  // pointer: {"http/1.1"} became {"h2", "http/1.1"}.
  EXPECT_EQ((*server_tls)->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));

  auto client_tls = common::tls::NewClient(Context(), "127.0.0.1", pki.ClientOptions());
  ASSERT_TRUE(client_tls.ok()) << client_tls.error().message();
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), *client_tls,
                          served.addr(), Options("svc"));
  // The list is filled in by `NewClient` itself, before the first dial.
  EXPECT_EQ((*client_tls)->NextProtos(), std::vector<std::string>{"h2"});
  auto result = RunUntilDone(io, [&]() -> asio::awaitable<Status> {
    auto c = co_await client->DialContext(Context());
    if (!c.ok()) co_return c.error();
    auto got = co_await RoundTrip(**c, Pattern(200000));
    if (!got.ok()) co_return got.error();
    EXPECT_TRUE(*got == Pattern(200000));
    (*c)->Close();
    co_return Ok();
  }());
  ASSERT_TRUE(result.ok()) << result.error().message();
  (void)client->Close();
  Drain(io);
}

TEST(GRPCTest, UnknownServiceAndDeadServerFail) {
  asio::io_context io;
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), "svc", {}, {}, nullptr, handler));
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr,
                          served.addr(), Options("other"));
  // The refusal may surface at the dial or at the first read; either error is returned and checked
  // below.
  auto refused = RunUntilDone(io, [&]() -> asio::awaitable<Result<size_t>> {
    auto c = co_await client->DialContext(Context());
    if (!c.ok()) co_return c.error();
    uint8_t buf[10];
    co_return co_await (*c)->ReadSome(buf);
  }());
  ASSERT_FALSE(refused.ok());
  // The path in the message is the one the client asked for, built from "other", not the server's
  // "svc".
  EXPECT_EQ(refused.error().message(),
            "rpc error: code = Unimplemented desc = unknown method /other/Tun");

  // Nothing listens: the dial gives up when its context ends, naming the connection error.
  auto dead =
      NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr,
                Destination(*ParseAddr("127.0.0.1"), tarvex::testing::FreePort()), Options("svc"));
  auto failed = RunUntilDone(io, [&]() -> asio::awaitable<Result<adapter::StreamPtr>> {
    // 2 s is well below `kConnectWaitLimit` (30 s), so the dial's own context is what ends the
    // wait.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
    co_return co_await dead->DialContext(ctx);
  }());
  ASSERT_FALSE(failed.ok());
  // `rfind` with position 0 looks for the prefix at the start of the text and nowhere else.
  EXPECT_EQ(failed.error().message().rfind("v2ray-grpc: connect: ", 0), 0u)
      << failed.error().message();
  // The last connection error takes precedence over the context's error, so the text must not
  // speak of the deadline that ended the wait.
  EXPECT_EQ(failed.error().message().find("deadline"), std::string::npos)
      << failed.error().message();
  (void)client->Close();
  (void)dead->Close();
  Drain(io);
}

// Keep-alive pings find a server that has gone silent; without keep-alive only the dial's
// context ends the wait.
TEST(GRPCTest, KeepAliveFailsASilentConnection) {
  testing::ExpectKeepAliveFindsSilence([](option::V2RayGRPCOptions options, Destination to) {
    // `options` must be passed on unchanged: the helper sets the service name in it and, for one
    // of its two rounds, the 300 ms timeouts.
    return NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr, to,
                     options);
  });
}

TEST(GRPCTest, SourceFromForwardedFor) {
  Destination remote(*ParseAddr("192.0.2.1"), 4000);
  struct Case {
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {{}, "192.0.2.1:4000"},
      {{"10.0.0.1, 10.0.0.2"}, "10.0.0.1:0"},
      {{"10.0.0.1", "10.0.0.2:80"}, "10.0.0.2:80"},
      {{"::ffff:10.0.0.3"}, "10.0.0.3:0"},
      {{"[2001:db8::1]:443,bad host"}, "[2001:db8::1]:443"},
      {{"example.com:8080"}, "example.com:8080"},
      {{"1.2.3.4,example.org"}, "example.org:0"},
      {{"not valid!"}, "192.0.2.1:4000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallSource(remote, c.values).ToString(), c.want)
        << (c.values.empty() ? "" : c.values[0]);
  }
}

TEST(GRPCTest, ErrorTranslation) {
  // The match is on a part of the text, so "unexpected EOF" counts as end of stream too.
  EXPECT_TRUE(TranslateError(Error::New("unexpected EOF")).Is(adapter::ErrEOF()));
  EXPECT_TRUE(TranslateError(Error::New("rpc error: code = Canceled")).Is(ErrCanceled()));
  EXPECT_TRUE(TranslateError(Error::New("grpc: the client connection is closing"))
                  .Is(adapter::ErrClosed()));
  EXPECT_TRUE(TranslateError(Error::New("server closed the stream without sending trailers"))
                  .Is(adapter::ErrClosed()));
  EXPECT_EQ(TranslateError(Error::New("other")).message(), "other");
  // An empty `Error` means success and must not turn into one of the translated errors.
  EXPECT_TRUE(TranslateError(Error()).ok());
}

}  // namespace
}  // namespace tarvex::transport::v2raygrpc

#include "tarvex/outbound/outbound.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/context.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/option/options.h"
#include "tarvex/outbound/direct.h"
#include "tarvex/outbound/internal/logger_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::outbound {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;

option::Outbound Entry(std::string type) {
  option::Outbound entry;
  entry.type = std::move(type);
  return entry;
}

TEST(OutboundRegistryTest, RefusesMissingRemovedAndUnknownTypes) {
  struct Case {
    std::string type;
    std::string message;
  } cases[] = {
      {"", "missing outbound type"},
      {"shadowsocksr", "ShadowsocksR is deprecated and removed in Tarvex 1.6.0"},
      // The options codec knows "custom", the registry does not.
      {"custom", "unknown outbound type: custom"},
      {"foo", "unknown outbound type: foo"},
  };
  for (const auto& c : cases) {
    auto built = New(Context(), nullptr, nullptr, "t", Entry(c.type));
    ASSERT_FALSE(built.ok()) << c.type;
    EXPECT_EQ(built.error().message(), c.message);
    // The engine puts the failure in the outbound's place; its type reads as the failure.
    auto invalid = NewInvalidConfig(nullptr, "t", built.error());
    EXPECT_EQ(invalid->Type(), c.message);
  }
  EXPECT_TRUE(IsRegistered("direct"));
  EXPECT_TRUE(IsRegistered("block"));
  EXPECT_FALSE(IsRegistered("foo"));
}

TEST(OutboundRegistryTest, ConstructorSeesTheTagInItsContext) {
  BuildArgs seen;
  Register("probe-type", [&](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    seen = args;
    return Error::New("probe refuses");
  });
  auto built = New(Context(), nullptr, nullptr, "proxy", Entry("probe-type"));
  EXPECT_EQ(built.error().message(), "probe refuses");
  EXPECT_EQ(adapter::TagFromContext(seen.ctx), "proxy");
  EXPECT_EQ(seen.tag, "proxy");
  auto record = adapter::ContextFrom(seen.ctx);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->outbound, "proxy");
  EXPECT_EQ(adapter::TagFromContext(Context()), "");

  // An empty tag is stored too, and leaves the caller's record visible.
  auto outer = std::make_shared<adapter::InboundContext>();
  outer->outbound = "outer";
  (void)New(adapter::WithContext(Context(), outer), nullptr, nullptr, "", Entry("probe-type"));
  EXPECT_EQ(adapter::TagFromContext(seen.ctx), "");
  EXPECT_EQ(adapter::ContextFrom(seen.ctx), outer);
}

TEST(BlockAndInvalidTest, RefuseTrafficAndCloseHandedConnections) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto block = New(Context(), nullptr, logger, "b", Entry("block"));
  ASSERT_TRUE(block.ok());
  EXPECT_EQ((*block)->Type(), "block");
  EXPECT_EQ((*block)->Network(), (std::vector<std::string>{"tcp", "udp"}));
  auto invalid = NewInvalidConfig(logger, "bad", Error::New("parse failed"));
  EXPECT_EQ(invalid->Tag(), "bad");
  EXPECT_EQ(invalid->Network(), (std::vector<std::string>{"udp", "tcp"}));
  EXPECT_TRUE(invalid->Dependencies().empty());

  asio::io_context io;
  for (const auto& out : {*block, invalid}) {
    auto dialed = RunTask(io, out->DialContext(Context(), "tcp", Destination("a.test", 80)));
    ASSERT_FALSE(dialed.ok());
    EXPECT_TRUE(dialed.error().Is(adapter::ErrEOF()));
    auto listened = RunTask(io, out->ListenPacket(Context(), Destination("a.test", 53)));
    EXPECT_TRUE(listened.error().Is(adapter::ErrEOF()));

    auto [client, server] = adapter::MakePipe(io.get_executor());
    EXPECT_TRUE(RunTask(io, out->NewConnection(Context(), server, {})).ok());
    auto read = RunTask(io, [](adapter::StreamPtr c) -> asio::awaitable<Result<size_t>> {
      uint8_t b[4];
      co_return co_await c->ReadSome(b);
    }(client));
    EXPECT_FALSE(read.ok());
  }
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "info blocked connection to a.test:80");
  EXPECT_EQ(lines[1], "info blocked packet connection to a.test:53");
  EXPECT_EQ(lines[3], "info InvalidConfiged connection to a.test:80");
  EXPECT_EQ(lines[4], "error badparse failed");
  EXPECT_EQ(lines[5], "info InvalidConfiged packet connection to a.test:53");
}

TEST(InvalidConfigTest, AnswersFromItsErrorAndRefusesTraffic) {
  auto out = NewInvalidConfig(nullptr, "bad", Error::New("unknown outbound type: foo"));
  EXPECT_EQ(out->Type(), "unknown outbound type: foo");
  EXPECT_EQ(out->Tag(), "bad");
  EXPECT_EQ(out->Network(), (std::vector<std::string>{"udp", "tcp"}));
  EXPECT_TRUE(out->Dependencies().empty());

  asio::io_context io;
  auto dialed = RunTask(io, out->DialContext(Context(), "tcp", Destination("a.test", 80)));
  ASSERT_FALSE(dialed.ok());
  EXPECT_TRUE(dialed.error().Is(adapter::ErrEOF()));

  auto [client, server] = adapter::MakePipe(io.get_executor());
  EXPECT_TRUE(RunTask(io, out->NewConnection(Context(), server, {})).ok());
  auto read = RunTask(io, [](adapter::StreamPtr c) -> asio::awaitable<Result<size_t>> {
    uint8_t b[4];
    co_return co_await c->ReadSome(b);
  }(client));
  EXPECT_FALSE(read.ok());
}

TEST(DirectRegistryTest, RelaysAStreamToALoopbackServer) {
  asio::io_context io;
  auto listener =
      adapter::TcpListener::Listen(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(listener.ok());
  auto direct = New(Context(), nullptr, nullptr, "direct", Entry("direct"));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ((*direct)->Network(), (std::vector<std::string>{"tcp", "udp"}));

  // The server answers "pong:" and what it got, then ends its side.
  asio::co_spawn(
      io,
      [](adapter::ListenerPtr l) -> asio::awaitable<void> {
        auto conn = co_await l->Accept();
        if (!conn.ok()) co_return;
        uint8_t buf[64];
        std::string got;
        for (;;) {
          auto n = co_await (*conn)->ReadSome(buf);
          if (!n.ok()) break;
          got.append(reinterpret_cast<char*>(buf), *n);
        }
        std::string reply = "pong:" + got;
        (void)co_await (*conn)->Write(Bytes(reply));
        (*conn)->Close();
      }(*listener),
      asio::detached);

  // The inbound side is a kernel connection too: a pipe end drops what it buffered when closed,
  // while a socket delivers it.
  auto front =
      adapter::TcpListener::Listen(io.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(front.ok());
  adapter::InboundContext metadata;
  metadata.destination = (*listener)->LocalAddr();
  asio::co_spawn(
      io,
      [](adapter::ListenerPtr l, adapter::OutboundPtr out,
         adapter::InboundContext m) -> asio::awaitable<void> {
        auto conn = co_await l->Accept();
        if (conn.ok()) (void)co_await out->NewConnection(Context(), *conn, m);
      }(*front, *direct, metadata),
      asio::detached);
  auto reply = RunTask(io, [](Destination to) -> asio::awaitable<std::string> {
    auto dialed = co_await adapter::DialTcp(co_await asio::this_coro::executor, to);
    if (!dialed.ok()) co_return dialed.error().message();
    adapter::StreamPtr c = *dialed;
    (void)co_await c->Write(Bytes("ping"));
    (void)co_await c->CloseWrite();
    std::string out;
    uint8_t buf[64];
    for (;;) {
      auto n = co_await c->ReadSome(buf);
      if (!n.ok()) break;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return out;
  }((*front)->LocalAddr()));
  EXPECT_EQ(reply, "pong:ping");
}

}  // namespace
}  // namespace tarvex::outbound

#include "tarvex/transport/sip003/plugin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarvex/outbound/socks/socks_test_support.h"

namespace tarvex::transport::sip003 {
namespace {

using namespace outbound::socks::testing;
namespace asio = boost::asio;

TEST(Sip003Test, ParsesOptionTexts) {
  struct Case {
    std::string text;
    std::map<std::string, std::vector<std::string>> values;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"obfs=http;obfs-host=www.bing.com",
       {{"obfs", {"http"}}, {"obfs-host", {"www.bing.com"}}},
       ""},
      {"tls", {{"tls", {"1"}}}, ""},
      {"a=1;a=2;b", {{"a", {"1", "2"}}, {"b", {"1"}}}, ""},
      {"a=x\\;y;b\\=c=d", {{"a", {"x;y"}}, {"b=c", {"d"}}}, ""},
      {"k=\\\\", {{"k", {"\\"}}}, ""},
      {"a=b;", {{"a", {"b"}}}, ""},
      {"a=", {{"a", {""}}}, ""},
      {";a=b", {}, "empty key in \"\""},
      {"=b", {}, "empty key in \"\""},
      {"a=b;;c", {}, "empty key in \"\""},
      {"a=b\\", {}, "nothing following final escape in \"b\\\\\""},
      {"a=b;key\\", {}, "nothing following final escape in \"key\\\\\""},
  };
  for (const auto& c : cases) {
    auto args = ParsePluginOptions(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(args.ok()) << c.text;
      EXPECT_EQ(args.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(args.ok()) << c.text << ": " << args.error().message();
    std::map<std::string, std::vector<std::string>> got(args->values().begin(),
                                                        args->values().end());
    EXPECT_EQ(got, c.values) << c.text;
  }
  Args args = *ParsePluginOptions("a=1;a=2");
  EXPECT_EQ(*args.Get("a"), "1");
  EXPECT_EQ(args.Get("b"), nullptr);
}

TEST(Sip003Test, CreateFailures) {
  auto dialer = std::make_shared<DirectDialer>();
  const Destination server = Loopback(8388);
  struct Case {
    std::string name, options, error;
  } cases[] = {
      {"obfs-local", "a=b\\", "parse plugin_opts: nothing following final escape in \"b\\\\\""},
      {"Obfs-Local", "", "plugin not found: Obfs-Local"},
      {"simple-obfs", "", "plugin not found: simple-obfs"},
      {"obfs-local", "obfs=TLS", "unknown obfs mode TLS"},
      {"v2ray-plugin", "mode=grpc", "v2ray-plugin: unknown mode: grpc"},
      {"v2ray-plugin", "mode=quic", "TLS required"},
      {"v2ray-plugin", "mux=two", "parse mux value: strconv.Atoi: parsing \"two\": invalid syntax"},
      {"v2ray-plugin", "mux=1.5", "parse mux value: strconv.Atoi: parsing \"1.5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto plugin = CreatePlugin(Context(), c.name, c.options, nullptr, dialer, server);
    ASSERT_FALSE(plugin.ok()) << c.name << " " << c.options;
    EXPECT_EQ(plugin.error().message(), c.error);
  }
  for (std::string options : {"", "obfs=tls", "obfs=http;obfs-host=a.test"}) {
    EXPECT_TRUE(CreatePlugin(Context(), "obfs-local", options, nullptr, dialer, server).ok());
  }
  // `tls` with any value enables TLS; mux of 0 or below gives the bare transport.
  for (std::string options : {"", "mux=0", "mux=-3", "mux=+4", "tls=0;host=h.test", "path=/ws"}) {
    auto plugin = CreatePlugin(Context(), "v2ray-plugin", options, nullptr, dialer, server);
    EXPECT_TRUE(plugin.ok()) << options << ": " << plugin.error().message();
  }
}

// obfs-local dials the server through the outbound's dialer and sends its camouflage with the
// first write.
TEST(Sip003Test, ObfsLocalWrapsTheServerConnection) {
  asio::io_context io;
  auto listener = adapter::TcpListener::Listen(io.get_executor(), Loopback(0)).value();
  auto dialer = std::make_shared<DirectDialer>();
  for (std::string options : {"obfs-host=cdn.test", "obfs=tls;obfs-host=cdn.test"}) {
    auto plugin =
        CreatePlugin(Context(), "obfs-local", options, nullptr, dialer, listener->LocalAddr());
    ASSERT_TRUE(plugin.ok());
    RunTask(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await (*plugin)->DialContext(Context());
      EXPECT_TRUE(conn.ok());
      if (!conn.ok()) co_return;
      auto accepted = co_await listener->Accept();
      EXPECT_TRUE((co_await (*conn)->Write(Bytes("ss"))).ok());
      std::string first = co_await ReadN(**accepted, 16);
      if (options.find("tls") != std::string::npos) {
        EXPECT_EQ(static_cast<uint8_t>(first[0]), 0x16);
      } else {
        EXPECT_EQ(first, "GET / HTTP/1.1\r\n");
        std::string host = co_await ReadN(**accepted, 6 + 8 + 1 + 5);
        EXPECT_EQ(host, "Host: cdn.test:" + std::to_string(listener->LocalAddr().port));
      }
      (*conn)->Close();
      (*accepted)->Close();
    }());
  }
  listener->Close();
}

}  // namespace
}  // namespace tarvex::transport::sip003

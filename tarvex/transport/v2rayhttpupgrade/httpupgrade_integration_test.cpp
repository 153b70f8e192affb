/*
 * Runs the real server transport against curl over loopback, without TLS. One server and one
 * handler serve the whole table of requests, so refusals pile up in the handler and each refused
 * case checks both the status line curl saw and the newest reported error.
 */
#include "tarvex/transport/v2rayhttpupgrade/httpupgrade.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <cstdio>

#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"

namespace tarvex::transport::v2rayhttpupgrade {
namespace {

using v2ray::testing::CommandOutput;
using v2ray::testing::EchoHandler;
using v2ray::testing::Served;

TEST(HTTPUpgradeServerTest, CurlGets101AndRefusalsGetTheirAnswers) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  option::V2RayHTTPUpgradeOptions o;
  o.path = "abc";
  o.host = "front.example";
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), o, nullptr, handler));
  // `-i` puts the status line at the start of the output. `-m 1` ends curl after a second, because
  // an accepted connection stays open as a raw stream.
  std::string base = "curl -s -i -m 1 ";
  std::string url = " http://127.0.0.1:" + std::to_string(served.port());
  struct Case {
    std::string args;
    std::string path;
    std::string status;
    std::string error;  // empty: accepted
  } cases[] = {
      {"-H 'Connection: Upgrade' -H 'Upgrade: websocket'", "/abc", "HTTP/1.1 101 ", ""},
      {"-H 'Connection: UPGRADE' -H 'Upgrade: WebSocket'", "/abc", "HTTP/1.1 101 ", ""},
      {"-H 'Connection: Upgrade' -H 'Upgrade: websocket'", "/abc/", "HTTP/1.1 404 ",
       "bad path: /abc/"},
      {"-H 'Connection: Upgrade' -H 'Upgrade: websocket'", "/abcd", "HTTP/1.1 404 ",
       "bad path: /abcd"},
      {"-X POST -H 'Connection: Upgrade' -H 'Upgrade: websocket'", "/abc", "HTTP/1.1 404 ",
       "bad method: POST"},
      {"-H 'Connection: keep-alive, Upgrade' -H 'Upgrade: websocket'", "/abc", "HTTP/1.1 404 ",
       "not a upgrade request"},
      {"-H 'Connection: Upgrade' -H 'Upgrade: h2c'", "/abc", "HTTP/1.1 404 ",
       "not a websocket request"},
      {"-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Key: eA=='", "/abc",
       "HTTP/1.1 404 ", "real websocket request received"},
      {"-H 'Host: other' -H 'Connection: Upgrade' -H 'Upgrade: websocket'", "/abc", "HTTP/1.1 400 ",
       "bad host: other"},
  };
  size_t refusals = 0;
  for (const auto& c : cases) {
    // Left alone, curl would send the address and port as Host and get a 400 before the check
    // under test is reached. The case that brings its own Host must not get a second one.
    std::string host = c.args.find("Host:") == std::string::npos ? "-H 'Host: front.example' " : "";
    std::string out = CommandOutput(base + host + c.args + url + c.path + " 2>/dev/null");
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << c.args << " " << c.path << ": " << out;
    if (c.error.empty()) continue;
    ++refusals;
    // The server reports the refusal after it has answered: wait for the report.
    auto errors = handler->errors();
    // Waits up to 500 times 10 ms, 5 s in all.
    for (int i = 0; i < 500 && errors.size() < refusals; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      errors = handler->errors();
    }
    ASSERT_EQ(errors.size(), refusals) << c.error;
    EXPECT_EQ(errors.back().rfind("process connection from 127.0.0.1:", 0), 0u);
    EXPECT_EQ(errors.back().substr(errors.back().find(": ") + 2), c.error);
  }
}

}  // namespace
}  // namespace tarvex::transport::v2rayhttpupgrade

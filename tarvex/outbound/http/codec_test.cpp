/*
 * Pins the bytes and messages of the CONNECT codec without a network. The first test compares
 * whole request heads for plain, fully configured, overridden and rejected parameters, the second
 * runs the path escaper alone, and the third sends response heads through the parser and then the
 * status check. Errors are compared by their full text, so rewording a message in the codec breaks
 * these tests.
 */
#include "tarvex/outbound/http/codec.h"

#include <gtest/gtest.h>

namespace tarvex::outbound::http {
namespace {

const std::string kUA = "User-Agent: " + std::string(kDefaultUserAgent) + "\r\n";

TEST(HttpConnectCodecTest, RequestHeads) {
  RequestParams plain;
  EXPECT_EQ(*BuildConnectRequest(Destination("example.test", 443), plain),
            "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n" + kUA +
                "Proxy-Connection: Keep-Alive\r\n\r\n");

  RequestParams full;
  full.username = "user";
  full.password = "pass";
  // The map orders the names, so Accept comes out before X-Two whatever the order here, and the
  // two added Proxy- lines are sorted in between. User-Agent is the exception: it keeps its fixed
  // place after Host and replaces the default.
  full.headers = {{"X-Two", {"a", "b"}}, {"Accept", {"*/*"}}, {"User-Agent", {"curl/8"}}};
  EXPECT_EQ(*BuildConnectRequest(Destination(ParseAddr("2001:db8::1").value(), 80), full),
            "CONNECT [2001:db8::1]:80 HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n"
            "User-Agent: curl/8\r\nAccept: */*\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\nProxy-Connection: Keep-Alive\r\n"
            "X-Two: a\r\nX-Two: b\r\n\r\n");

  // A Host override that differs from the destination goes on the Host line.
  RequestParams host;
  // The override is sent as given, without the destination's port.
  host.host = "front.test";
  EXPECT_EQ(*BuildConnectRequest(Destination("example.test", 443), host),
            "CONNECT example.test:443 HTTP/1.1\r\nHost: front.test\r\n" + kUA +
                "Proxy-Connection: Keep-Alive\r\n\r\n");

  // The same name as the destination together with a path is allowed; Host is then host:port.
  RequestParams same;
  // An override equal to the destination's name counts as none, so it does not clash with the path
  // and Host falls back to example.test:443.
  same.host = "example.test";
  same.path = "/tunnel path";
  EXPECT_EQ(*BuildConnectRequest(Destination("example.test", 443), same),
            "CONNECT /tunnel%20path HTTP/1.1\r\nHost: example.test:443\r\n" + kUA +
                "Proxy-Connection: Keep-Alive\r\n\r\n");

  // The path set above is still in place, so changing only the host produces the forbidden pair.
  same.host = "other.test";
  EXPECT_EQ(BuildConnectRequest(Destination("example.test", 443), same).error().message(),
            "Host header and path are not allowed at the same time");

  // Values cannot break out of their line.
  RequestParams inject;
  inject.headers = {{"X-A", {"1\r\nEvil: yes"}}};
  auto injected = BuildConnectRequest(Destination("a.test", 1), inject);
  // CR and LF each become one space, hence the two spaces before "Evil".
  EXPECT_NE(injected->find("X-A: 1  Evil: yes\r\n"), std::string::npos);
  inject.headers = {{"Bad Name", {"1"}}};
  EXPECT_EQ(BuildConnectRequest(Destination("a.test", 1), inject).error().message(),
            "invalid header field name \"Bad Name\"");
}

TEST(HttpConnectCodecTest, PathEscapes) {
  EXPECT_EQ(*EscapePath("/a/b%2Fc?x=1"), "/a/b%2Fc?x=1");
  // Escaping works on bytes: the character is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(*EscapePath("/ü"), "/%C3%BC");
  EXPECT_EQ(EscapePath("/%zz").error().message(), "parse \"/%zz\": invalid URL escape \"%zz\"");
  // An escape cut off by the end of the path is quoted as far as it goes.
  EXPECT_EQ(EscapePath("/%4").error().message(), "parse \"/%4\": invalid URL escape \"%4\"");
  EXPECT_EQ(EscapePath("/a\nb").error().message(),
            "parse \"/a\\nb\": invalid control character in URL");
}

TEST(HttpConnectCodecTest, ResponseHeads) {
  struct Case {
    std::string head;
    std::string error;  // of parse, then of the check
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "authentication required"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "method not allowed"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "unexpected status: 403 Forbidden"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/2 200\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
  };
  for (const auto& c : cases) {
    auto head = ParseResponseHead(c.head);
    // A parse error takes the place of the check's result, so one expected string covers both
    // stages and an empty one means both passed.
    Status st = head.ok() ? CheckResponse(*head) : Status(head.error());
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.head;
  }
  // The status line has 15 characters; four bytes of CR LF CR LF end the head at 19, and two bare
  // LF end it at 17 in the next line.
  EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\r\n\r\nrest"), 19u);
  EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\n\nrest"), 17u);
  EXPECT_EQ(FindHeadEnd("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::outbound::http

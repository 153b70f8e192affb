/*
 * Feeds literal HTTP text to the codec's stateless calls and compares the results with expected
 * values. The stream parsers report a status, a value and the number of bytes used, so the tests
 * tell input that is merely incomplete from input that can never become valid, and check that
 * bytes after a message are left alone. Address, URL, framing and credential calls return a value
 * or an error instead. Tables of cases print the failing input, since one loop covers many of
 * them. The tests share no state and can run in any order.
 */
#include "tarvex/inbound/http_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::inbound {
namespace {

// The span borrows the string's bytes. A temporary argument lives until the end of the full
// expression, so the parse call has to sit in the same expression as B, as it does throughout
// these tests.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HttpCodecTest, RequestHeads) {
  const std::string connect =
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Connection: "
      "keep-alive\r\n\r\n";
  // Cuts the head at every length from 0 to one byte short of the end. No prefix may be taken as
  // complete or as broken, because a socket read can stop anywhere.
  for (size_t n = 0; n < connect.size(); ++n) {
    EXPECT_EQ(ParseRequestHead(B(connect.substr(0, n))).status, ParseStatus::kNeedMore) << n;
  }
  // Bytes after the empty line belong to the tunnel. The count must stop at connect.size(), or a
  // caller would lose the start of the tunnelled data.
  auto r = ParseRequestHead(B(connect + "tunnel bytes"));
  ASSERT_EQ(r.status, ParseStatus::kDone);
  EXPECT_EQ(r.consumed, connect.size());
  EXPECT_EQ(r.value.method, "CONNECT");
  EXPECT_EQ(r.value.target, "example.com:443");
  EXPECT_EQ(r.value.minor, 1);
  // Asserted rather than expected, because the next line dereferences the result. The two
  // spellings show that lookup ignores case.
  ASSERT_NE(FindHeader(r.value.headers, "proxy-connection"), nullptr);
  EXPECT_EQ(*FindHeader(r.value.headers, "PROXY-CONNECTION"), "keep-alive");

  // Bare line feeds, leading empty lines and trimmed values are fine.
  auto lf = ParseRequestHead(B("\r\n\nGET http://h/ HTTP/1.0\nX-A:  v  \n\n"));
  ASSERT_EQ(lf.status, ParseStatus::kDone) << lf.error.message();
  EXPECT_EQ(lf.value.minor, 0);
  EXPECT_EQ(*FindHeader(lf.value.headers, "x-a"), "v");

  // These must give kInvalid and not kNeedMore: a caller told to read on would wait for bytes that
  // cannot repair the head.
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"folding", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n"},
      {"space before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n"},
      {"no colon", "GET / HTTP/1.1\r\nAb\r\n\r\n"},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n"},
      {"missing version", "GET /\r\n\r\n"},
      {"extra field", "GET / x HTTP/1.1\r\n\r\n"},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n"},
      {"stray CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n"},
      {"control in value", std::string("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n")},
      {"too many headers", "GET / HTTP/1.1\r\n" +
                               [] {
                                 std::string h;
                                 // Makes 200 well-formed lines of six bytes, 1200 bytes in all, so
                                 // it is the number of headers that is refused and not their form.
                                 for (int i = 0; i < 200; ++i) h += "A: b\r\n";
                                 return h;
                               }() +
                               "\r\n"},
      {"too large", "GET / HTTP/1.1\r\nA: " + std::string(kMaxHeadSize, 'x')},
  };
  for (const auto& [name, bytes] : invalid) {
    EXPECT_EQ(ParseRequestHead(B(bytes)).status, ParseStatus::kInvalid) << name;
  }
}

TEST(HttpCodecTest, ResponseHeads) {
  // The body follows the head directly; the head is done without looking at Content-Length.
  auto r = ParseResponseHead(B("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_EQ(r.status, ParseStatus::kDone);
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.reason, "OK");
  auto no_reason = ParseResponseHead(B("HTTP/1.0 204\r\n\r\n"));
  ASSERT_EQ(no_reason.status, ParseStatus::kDone);
  EXPECT_EQ(no_reason.value.status, 204);
  // A status needs three digits and a value of at least 100, so 20 and 099 fail. The last case
  // shows that a leading empty line, accepted before a request, is refused before a response.
  for (std::string bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 099 x\r\n\r\n",
                          "HTTX/1.1 200\r\n\r\n", "\r\nHTTP/1.1 200 OK\r\n\r\n"}) {
    EXPECT_EQ(ParseResponseHead(B(bad)).status, ParseStatus::kInvalid) << bad;
  }
}

TEST(HttpCodecTest, AuthoritiesAndURLs) {
  struct Case {
    std::string text;
    uint16_t default_port;
    std::string want;  // "" for a failure
  };
  // A default port of 0 makes the port mandatory: "example.com" fails with 0 but becomes
  // "example.com:80" with 80. IPv6 needs brackets, an IPv4-mapped address comes out as plain IPv4,
  // and 65536 is one past the largest port. The pair of long names marks the label limit: 63
  // characters pass, 64 do not.
  const std::vector<Case> authorities = {
      {"example.com:443", 0, "example.com:443"},
      {"example.com", 80, "example.com:80"},
      {"example.com", 0, ""},
      {"10.0.0.1:8080", 0, "10.0.0.1:8080"},
      {"[::1]:443", 0, "[::1]:443"},
      {"[::ffff:1.2.3.4]:1", 0, "1.2.3.4:1"},
      {"::1:443", 0, ""},
      {"[::1", 0, ""},
      {"a b:1", 0, ""},
      {"host:65536", 0, ""},
      {"host:x", 0, ""},
      {"[fe80::1%eth0]:1", 0, ""},
      // Names that name no host.
      {"999.1.1.1:80", 0, ""},
      {"2130706433:80", 0, ""},
      {"%41.com:80", 0, ""},
      {std::string(64, 'a') + ".com:80", 0, ""},
      {std::string(63, 'a') + ".com:80", 0, std::string(63, 'a') + ".com:80"},
      {"-a.com:80", 0, ""},
  };
  for (const auto& c : authorities) {
    auto d = ParseAuthority(c.text, c.default_port);
    if (c.want.empty()) {
      EXPECT_FALSE(d.ok()) << c.text;
    } else {
      // Stops the test on failure, since reading the destination of a failed result would be
      // meaningless.
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
      EXPECT_EQ(d->ToString(), c.want);
    }
  }

  // The scheme is lowered, while the user information and the fragment are dropped. The host text
  // keeps its port, and the query stays in the request URI.
  auto url = ParseAbsoluteURL("HTTP://user:pw@example.com:8080/a/b?c=d#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->destination.ToString(), "example.com:8080");
  EXPECT_EQ(url->host, "example.com:8080");
  EXPECT_EQ(url->request_uri, "/a/b?c=d");
  EXPECT_EQ(ParseAbsoluteURL("http://example.com").value().request_uri, "/");
  // A URL with a query but no path still gets a leading slash, because a request target in origin
  // form must start with one.
  EXPECT_EQ(ParseAbsoluteURL("http://example.com?q").value().request_uri, "/?q");
  EXPECT_EQ(ParseAbsoluteURL("http://[::1]/").value().destination.ToString(), "[::1]:80");
  for (std::string bad : {"/relative", "http://", "http:///x", "1http://h/", "ftp://h/"}) {
    EXPECT_FALSE(ParseAbsoluteURL(bad).ok()) << bad;
  }
}

TEST(HttpCodecTest, Framing) {
  // Sets only the method and the headers, so differences between the results below come from the
  // headers alone.
  auto request = [](Headers headers) {
    Request r;
    r.method = "POST";
    r.headers = std::move(headers);
    return r;
  };
  EXPECT_EQ(RequestFraming(request({})).value().kind, BodyKind::kNone);
  EXPECT_EQ(RequestFraming(request({{"Content-Length", "12"}})).value().length, 12u);
  // Repeated equal lengths collapse into one value; the next case has two that differ, spread over
  // headers of different case, and must fail because the end of the body would be ambiguous.
  EXPECT_EQ(RequestFraming(request({{"Content-Length", "12, 12"}})).value().length, 12u);
  EXPECT_FALSE(RequestFraming(request({{"Content-Length", "12"}, {"content-length", "13"}})).ok());
  EXPECT_FALSE(RequestFraming(request({{"Content-Length", "-1"}})).ok());
  // Transfer-Encoding wins over Content-Length; it must end in chunked.
  EXPECT_EQ(
      RequestFraming(request({{"Content-Length", "3"}, {"Transfer-Encoding", "gzip, Chunked"}}))
          .value()
          .kind,
      BodyKind::kChunked);
  // Without a final chunked coding the end of a request body cannot be found, and a client cannot
  // mark it by closing, as it still awaits the answer.
  EXPECT_FALSE(RequestFraming(request({{"Transfer-Encoding", "gzip"}})).ok());

  Response resp;
  resp.status = 200;
  // A response, unlike a request, may run until the connection closes when no header gives its
  // length.
  EXPECT_EQ(ResponseFraming(resp, "GET").value().kind, BodyKind::kUntilClose);
  EXPECT_EQ(ResponseFraming(resp, "HEAD").value().kind, BodyKind::kNone);
  resp.headers = {{"Content-Length", "0"}};
  EXPECT_EQ(ResponseFraming(resp, "GET").value().kind, BodyKind::kNone);
  // A 304 has no body even with a Content-Length of 10; waiting for those bytes would stall the
  // connection.
  resp.status = 304;
  resp.headers = {{"Content-Length", "10"}};
  EXPECT_EQ(ResponseFraming(resp, "GET").value().kind, BodyKind::kNone);
  resp.status = 200;
  resp.headers = {{"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(ResponseFraming(resp, "GET").value().kind, BodyKind::kChunked);
}

TEST(HttpCodecTest, Chunks) {
  // Three hex digits, six bytes of extension and the line end make 11 bytes; "data" is not
  // counted. Digits of either case are read, giving 0x1af, or 431.
  auto size = ParseChunkSize(B("1aF;ext=1\r\ndata"));
  ASSERT_EQ(size.status, ParseStatus::kDone);
  EXPECT_EQ(size.value, 0x1afu);
  EXPECT_EQ(size.consumed, 11u);
  EXPECT_EQ(ParseChunkSize(B("1a")).status, ParseStatus::kNeedMore);
  EXPECT_EQ(ParseChunkSize(B("x\r\n")).status, ParseStatus::kInvalid);
  // Seventeen hex digits need more than 64 bits, so the size must be refused instead of wrapping
  // round to a small one.
  EXPECT_EQ(ParseChunkSize(B("1234567890abcdef0\r\n")).status, ParseStatus::kInvalid);
  // There is no line end here, yet the answer is not kNeedMore: the length limit keeps an endless
  // size line from being buffered.
  EXPECT_EQ(ParseChunkSize(B(std::string(kMaxChunkLine + 10, '1'))).status, ParseStatus::kInvalid);
  EXPECT_EQ(ParseChunkEnd(B("\r\n")).consumed, 2u);
  EXPECT_EQ(ParseChunkEnd(B("\r")).status, ParseStatus::kNeedMore);
  EXPECT_EQ(ParseChunkEnd(B("xx")).status, ParseStatus::kInvalid);
  EXPECT_EQ(ParseTrailers(B("\r\n")).consumed, 2u);
  // Two lines of six bytes and the empty line make 14; "next" stays for the following message.
  EXPECT_EQ(ParseTrailers(B("A: b\r\nC: d\r\n\r\nnext")).consumed, 14u);
  EXPECT_EQ(ParseTrailers(B("A: b\r\n")).status, ParseStatus::kNeedMore);
}

TEST(HttpCodecTest, HopByHopAndBasic) {
  // Connection names X-Secret, so that header goes too, whatever its case. Three of the eight
  // survive in their order, Keep-Alive among them.
  Headers h = {{"Host", "a"},
               {"Connection", "close, X-Secret"},
               {"x-secret", "1"},
               {"Proxy-Authorization", "Basic x"},
               {"Keep-Alive", "300"},
               {"te", "trailers"},
               {"Proxy-Connection", "keep-alive"},
               {"Accept", "*/*"}};
  RemoveHopByHopHeaders(h);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "Host");
  EXPECT_EQ(h[1].name, "Keep-Alive");
  EXPECT_EQ(h[2].name, "Accept");

  struct Case {
    std::string value;
    bool ok;
    std::string user, password;
  };
  // The first colon splits the pair, so "u::p" gives the password ":p", and the user may be empty.
  // Padding may be left out but not placed in the middle.
  const std::vector<Case> cases = {
      {"Basic dTpw", true, "u", "p"},               // "u:p" without padding
      {"basic dTpwLTdmM2E=", true, "u", "p-7f3a"},  // "u:p-7f3a"
      {"Basic OnB3", true, "", "pw"},               // ":pw"
      {"Basic dTo6cA==", true, "u", ":p"},          // "u::p"
      {"Basic dXNlcg==", false, "", ""},            // "user": no colon
      {"Bearer dTpw", false, "", ""},
      {"Basic", false, "", ""},
      {"Basic dTp*", false, "", ""},
      {"Basic dT=pw", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseBasicAuth(c.value);
    ASSERT_EQ(r.ok(), c.ok) << c.value;
    if (!c.ok) {
      // Skips the six characters of "Basic " to reach the encoded part. The size check matters
      // because substr(6) throws on the five characters of "Basic".
      if (c.value.size() > 6) {
        EXPECT_EQ(r.error().message().find(c.value.substr(6)), std::string::npos)
            << "the failure repeats the value";
      }
      continue;
    }
    EXPECT_EQ(r->first, c.user);
    EXPECT_EQ(r->second, c.password);
  }
}

}  // namespace
}  // namespace tarvex::inbound

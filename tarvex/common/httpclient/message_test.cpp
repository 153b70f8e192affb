/*
 * Tests URL parsing, the HTTP/1.1 writer and reader and the HTTP/2 codec on in-memory bytes, with
 * no sockets. The reader cases go through Read, which feeds a canned answer in pieces of a chosen
 * size, optionally signals the end, and returns either an error text or the response. The larger
 * tables hold one case per row, where an empty error means success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/common/httpclient/internal/message.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::httpclient::internal {
namespace {

using ::testing::HasSubstr;

using tarvex::testing::Bytes;

TEST(URLTest, Parse) {
  struct Case {
    std::string text;
    std::string error;  // empty: success
    std::string host;
    uint16_t port;
    std::string authority;
    std::string target;
  };
  // The success rows cover lower-casing, the default port left out of the authority, brackets kept
  // only in the authority for IPv6, and a dropped fragment. In the error rows only the first two
  // columns are used.
  const Case cases[] = {
      {"https://Example.test/generate_204", "", "example.test", 443, "example.test",
       "/generate_204"},
      {"http://127.0.0.1:8080", "", "127.0.0.1", 8080, "127.0.0.1:8080", "/"},
      {"https://[::1]:8443/a%20b?x=1&y", "", "::1", 8443, "[::1]:8443", "/a%20b?x=1&y"},
      {"HTTP://h.test:/p#frag", "", "h.test", 80, "h.test", "/p"},
      {"ftp://h.test/", "http: unsupported protocol scheme \"ftp\"", "", 0, "", ""},
      {"http:///path", "http: no host in request URL", "", 0, "", ""},
      {"http://h.test:99999/", "http: invalid port in request URL", "", 0, "", ""},
      {"not a url", "parse URL: ", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    if (!c.error.empty()) {
      // ASSERT leaves the whole test at the first unexpected success, while the EXPECT checks
      // below let the other rows run.
      ASSERT_FALSE(url.ok());
      // A prefix is enough, because after `parse URL: ` comes Boost's own wording.
      EXPECT_THAT(url.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(RequestTest, WritesHeadAndRefusesInjection) {
  auto url = *ParseURL("http://h.test:81/x?q");
  Request post;
  post.method = "POST";
  // Both Host and Content-Length must be replaced: the expected text has h.test:81 from the URL
  // and 3, the length of `abc`, instead of 99.
  post.headers = {{"X-A", "1"}, {"Host", "ignored"}, {"Content-Length", "99"}};
  post.body = "abc";
  EXPECT_EQ(*WriteRequest(post, url, "agent/1"),
            "POST /x?q HTTP/1.1\r\nHost: h.test:81\r\nX-A: 1\r\nUser-Agent: agent/1\r\n"
            "Content-Length: 3\r\n\r\nabc");
  Request get;
  // A user-agent in any letter case suppresses the default one and keeps its spelling. The method
  // is left at its default, and with no body no Content-Length is expected.
  get.headers = {{"user-agent", "mine"}};
  EXPECT_EQ(*WriteRequest(get, url, "agent/1"),
            "GET /x?q HTTP/1.1\r\nHost: h.test:81\r\nuser-agent: mine\r\n\r\n");
  // One row for each way to be invalid: a line break in the value, a space in the name, and an
  // empty name.
  for (auto bad : std::vector<HeaderField>{{"X", "a\r\nEvil: 1"}, {"Bad Name", "v"}, {"", "v"}}) {
    Request r;
    r.headers = {bad};
    EXPECT_THAT(WriteRequest(r, url, "").error().message(), HasSubstr("invalid header field"));
  }
  Request method;
  // If accepted, the space would let the method bring its own target into the request line.
  method.method = "GET /evil";
  EXPECT_FALSE(WriteRequest(method, url, "").ok());
}

// An empty `error` means that the answer was completed; the other two fields are filled only then.
struct ReadOutcome {
  std::string error;
  Response response;
  bool keep_alive = false;
};

// Feeds `wire` in pieces of `step` bytes (0: at once), then the end when `eof`.
ReadOutcome Read(std::string_view wire, size_t step, bool eof, bool head = false,
                 size_t limit = 1 << 20) {
  ResponseReader reader(head, limit);
  ReadOutcome out;
  // One more than the length covers the whole input in a single pass; a step left at 0 would never
  // advance.
  if (step == 0) step = wire.size() + 1;
  // Feeding stops once the answer is complete, so later pieces never reach the reader. substr
  // shortens the last piece when fewer than `step` bytes remain.
  for (size_t off = 0; off < wire.size() && !reader.done(); off += step) {
    Status st = reader.Feed(Bytes(wire.substr(off, step)));
    if (!st.ok()) {
      out.error = st.error().message();
      return out;
    }
  }
  // The end is signalled only while the answer is still open, as with a body that has no stated
  // length.
  if (!reader.done() && eof) {
    Status st = reader.FeedEOF();
    if (!st.ok()) {
      out.error = st.error().message();
      return out;
    }
  }
  if (!reader.done()) {
    // This text is Read's own, not the reader's: a row that stalls without an end fails its error
    // check instead of passing unnoticed.
    out.error = "incomplete";
    return out;
  }
  // Asked before Take, which resets the parser and would make this false.
  out.keep_alive = reader.keep_alive();
  out.response = reader.Take();
  return out;
}

TEST(ResponseReaderTest, Answers) {
  struct Case {
    const char* name;
    std::string wire;
    bool eof;
    bool head;
    std::string error;  // prefix; empty: success
    int status;
    std::string body;
    bool keep_alive;
  };
  // Several rows depend on the limit of 1024 passed below. `too large` is refused from its stated
  // 2000 bytes alone, with no body sent, and the chunk size 800 is hexadecimal for 2048. The
  // 70000-byte header exceeds the separate 64 KiB head limit. `head has no body` promises 100
  // bytes and still completes. `to the end` has no length, so it needs the end of the stream and
  // cannot be reused.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\n\r\nhello", false, false, "", 200,
       "hello", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, false, "", 200, "abcde", true},
      {"empty chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false, false, "", 200, "", true},
      {"chunk extensions and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;n=v\r\nab\r\n0;x\r\nT: 1\r\n\r\n",
       false, false, "", 200, "ab", true},
      {"torn chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", true,
       false, "http: unexpected EOF", 0, "", false},
      {"malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\na\rcb\n", false,
       false, "http: malformed response", 0, "", false},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", true, false, "", 200, "all of it", false},
      {"close", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false, false, "", 204, "",
       false},
      {"head has no body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, true, "", 200,
       "", true},
      {"interim answer skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: "
       "0\r\n\r\n",
       false, false, "", 301, "", true},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", false, false,
       "http: response body too large", 0, "", false},
      {"chunked too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') +
           "\r\n0\r\n\r\n",
       false, false, "http: response body too large", 0, "", false},
      {"header too large", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false,
       false, "http: response header too large", 0, "", false},
      {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", false, false, "http: malformed response", 0, "",
       false},
      {"torn body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false,
       "http: unexpected EOF", 0, "", false},
      {"end after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", true, false,
       "http: unexpected EOF", 0, "", false},
      {"end inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, false, "http: unexpected EOF",
       0, "", false},
      {"nothing", "", true, false, "http: server closed the connection before answering", 0, "",
       false},
  };
  for (const auto& c : cases) {
    // All at once, byte by byte, and in sevens, which splits heads and chunk headers at awkward
    // places. The outcome must not depend on how the bytes were divided.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      auto out = Read(c.wire, step, c.eof, c.head, 1024);
      if (!c.error.empty()) {
        // Malformed answers end with detail from the parser or decoder, so only the start is
        // compared.
        EXPECT_THAT(out.error, ::testing::StartsWith(c.error));
        continue;
      }
      ASSERT_EQ(out.error, "");
      EXPECT_EQ(out.response.status, c.status);
      EXPECT_EQ(out.response.body, c.body);
      EXPECT_EQ(out.keep_alive, c.keep_alive);
    }
  }
  // Covers what the table leaves out: the reason phrase, the protocol text, and a header lookup
  // that ignores case, finding ETag by `etag`.
  auto out = Read("HTTP/1.1 404 Not Found\r\nETag: \"v1\"\r\nContent-Length: 0\r\n\r\n", 0, false);
  EXPECT_EQ(out.response.Status(), "404 Not Found");
  EXPECT_EQ(out.response.Get("etag"), "\"v1\"");
  EXPECT_EQ(out.response.proto, "HTTP/1.1");
}

// A server that sends one endless chunk extension is refused once the chunk header passes its
// bound, not buffered until it ends.
TEST(ResponseReaderTest, EndlessChunkExtension) {
  ResponseReader reader(false, 1 << 20);
  // Ends inside a chunk extension, with no line break to finish it. The head is complete and the
  // reader is already decoding chunks, so this much is accepted.
  ASSERT_TRUE(reader.Feed(Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;e=")).ok());
  const std::string piece(64 * 1024, 'a');
  size_t fed = 0;
  Status status = Ok();
  // The 100 MiB cap only keeps the loop finite if no error ever comes.
  while (status.ok() && fed < (size_t{100} << 20)) {
    status = reader.Feed(Bytes(piece));
    fed += piece.size();
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "http: malformed response: chunk header too large");
  // Equality means that the very first 64 KiB piece was refused, so nothing beyond the bound piled
  // up.
  EXPECT_EQ(fed, piece.size());
}

TEST(ResponseReaderTest, BytesAfterTheAnswerEndReuse) {
  ResponseReader reader(false, 1024);
  // The body is the single byte `x`; the `HTTP/1.1` after it arrives in the same call. Feed still
  // succeeds and the answer can be taken, but the connection is not reusable.
  ASSERT_TRUE(reader.Feed(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1")).ok());
  ASSERT_TRUE(reader.done());
  EXPECT_FALSE(reader.keep_alive());
  EXPECT_EQ(reader.Take().body, "x");
}

TEST(H2CodecTest, GarbageFromTheServerIsAConnectionError) {
  auto codec = *H2Codec::New(1024, "agent");
  Request request;
  // Submit only queues the request, so nothing can be sent before the Output below.
  ASSERT_TRUE(codec->Submit(request, *ParseURL("https://h.test/")).ok());
  auto preface = codec->Output();
  ASSERT_TRUE(preface.ok());
  // The 24 bytes every HTTP/2 client must send first, ahead of its settings and the request.
  EXPECT_EQ(preface->substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // Refused because the first request has not been taken yet; the connection itself has not failed
  // at this point.
  EXPECT_FALSE(codec->Submit(request, *ParseURL("https://h.test/")).ok());
  (void)codec->Input(Bytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
  (void)codec->Output();  // the GOAWAY
  // A failed connection must also count as done, or a caller waiting for the answer would never
  // stop.
  EXPECT_TRUE(codec->done());
  EXPECT_FALSE(codec->Take().ok());
  // Take has already cleared the active request, so this false comes from the connection error and
  // not from a request under way.
  EXPECT_FALSE(codec->reusable());
}

}  // namespace
}  // namespace tarvex::common::httpclient::internal

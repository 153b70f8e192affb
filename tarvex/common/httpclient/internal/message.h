#pragma once

// The byte-level parts of the HTTP client, kept apart from I/O so that tests and fuzzers feed
// them directly: URL parsing, the HTTP/1.1 request writer and answer reader, and the HTTP/2
// client codec.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"
#include "tarvex/common/httpclient/client.h"

namespace tarvex::common::httpclient::internal {

struct URL {
  std::string scheme;     // "http" or "https"
  std::string host;       // name or address, without brackets
  uint16_t port = 0;      // the default port of the scheme when the URL has none
  std::string authority;  // host (bracketed when IPv6) and ":port" when the URL has one
  std::string target;     // path and query, "/" at least
};

// "http: unsupported protocol scheme "x"", "http: no host in request URL", or Boost.URL's
// parse error after "parse URL: ".
Result<URL> ParseURL(std::string_view text);

// `s` with ASCII letters in lower case.
std::string AsciiLower(std::string_view s);

// Whether `name` is an HTTP token and `value` holds no control bytes but tab.
bool ValidHeader(std::string_view name, std::string_view value);

// The HTTP/1.1 request: Host, the given headers, User-Agent unless given, Content-Length when
// there is a body (or the method is POST, PUT or PATCH).
Result<std::string> WriteRequest(const Request& request, const URL& url,
                                 std::string_view user_agent);

// Reads one HTTP/1.x answer from bytes as they arrive. Interim (1xx) answers other than 101
// are skipped. Headers are limited to 64 KiB and the body to `body_limit`.
class ResponseReader {
 public:
  ResponseReader(bool head_request, size_t body_limit);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Takes the next bytes; after the answer is complete, further bytes are refused with
  // "http: unexpected bytes after the response".
  Status Feed(std::span<const uint8_t> data);
  // The stream ended: completes an answer whose body runs to the end, else fails with
  // "http: unexpected EOF" ("http: server closed the connection before answering" when no
  // byte came).
  Status FeedEOF();
  bool done() const;
  // Whether anything was received.
  bool started() const { return started_; }
  // The final answer's status once its head is complete, else 0.
  int head_status() const;
  // Whether the connection may carry another request (after `done`).
  bool keep_alive() const;
  Response Take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool started_ = false;
};

// The client side of one HTTP/2 connection, one request at a time. `Output` gives what to send,
// `Input` takes what arrived.
class H2Codec {
 public:
  static Result<std::unique_ptr<H2Codec>> New(size_t body_limit, std::string_view user_agent);
  ~H2Codec();
  H2Codec(const H2Codec&) = delete;
  H2Codec& operator=(const H2Codec&) = delete;

  // Starts a request; fails while another is under way.
  Status Submit(const Request& request, const URL& url);
  // Bytes to send now (the connection preface and settings come first).
  Result<std::string> Output();
  Status Input(std::span<const uint8_t> data);
  // The request's answer is complete, or the request failed.
  bool done() const;
  // Whether any byte of the current request's answer (or a frame for it) came.
  bool started() const;
  // The current request's final status once the answer has given it, else 0.
  int head_status() const;
  // The answer, or why there is none; readies the codec for the next request.
  Result<Response> Take();
  // False after GOAWAY, a connection error, or when the stream ids run out.
  bool reusable() const;

 private:
  H2Codec();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::common::httpclient::internal

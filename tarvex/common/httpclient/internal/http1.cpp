/*
 * Turns a URL and a request into HTTP/1.1 bytes and reads the answer back from bytes in pieces of
 * any size. ParseURL prepares the authority and target that WriteRequest copies unchanged into the
 * request head. ResponseReader lets Beast parse the head and plain bodies, and hands chunked
 * bodies to ChunkedDecoder. Call Feed until done(), or FeedEOF when the stream ends, then
 * keep_alive(), and Take last because it resets the parser.
 */
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <optional>

#include "tarvex/common/http_chunked.h"
#include "tarvex/common/httpclient/internal/message.h"

namespace tarvex::common::httpclient::internal {

namespace http = boost::beast::http;
namespace urls = boost::urls;

namespace {

// Bounds the answer's head in Beast and is also the second limit given to ChunkedDecoder.
constexpr size_t kHeaderLimit = 64 * 1024;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Empty input is not a token, so an empty method or header name is refused.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

// Works on bytes, independent of the locale; anything outside A to Z is left as it is.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Error::New("parse URL: " + parsed.error().message());
  const urls::url_view& u = *parsed;
  URL url;
  url.scheme = AsciiLower(u.scheme());
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::New("http: unsupported protocol scheme \"" + url.scheme + "\"");
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      url.host = u.host_address();
      break;
    case urls::host_type::name:
      url.host = AsciiLower(u.host());
      break;
    default:
      return Error::New("http: unsupported host in request URL");
  }
  if (url.host.empty()) return Error::New("http: no host in request URL");
  url.port = url.scheme == "https" ? 443 : 80;
  url.authority = u.host_type() == urls::host_type::ipv6 ? "[" + url.host + "]" : url.host;
  if (u.has_port() && !u.port().empty()) {
    std::string_view text = u.port();
    // Read in 32 bits so that 99999 is seen whole and fails the range test; the cast below then
    // only meets 1 to 65535.
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
      return Error::New("http: invalid port in request URL");
    }
    url.port = static_cast<uint16_t>(port);
    url.authority += ":" + std::string(text);
  }
  // Path and query stay percent-encoded, ready for the request line: `/a%20b` is not turned into a
  // path with a space.
  url.target = u.encoded_path();
  if (url.target.empty()) url.target = "/";
  if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
  return url;
}

bool ValidHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name)) return false;
  for (char c : value) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and be
    // refused as control bytes. CR and LF are refused, so a value cannot begin another header
    // line.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

Result<std::string> WriteRequest(const Request& request, const URL& url,
                                 std::string_view user_agent) {
  // The method goes straight into the request line, where a space would end it early: `GET /evil`
  // is refused.
  if (!IsToken(request.method))
    return Error::New("http: invalid method \"" + request.method + "\"");
  std::string out =
      request.method + " " + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\n";
  bool has_agent = false;
  for (const auto& h : request.headers) {
    if (!ValidHeader(h.name, h.value)) {
      return Error::New("http: invalid header field \"" + h.name + "\"");
    }
    std::string name = AsciiLower(h.name);
    // The client writes these itself.
    if (name == "host" || name == "content-length" || name == "transfer-encoding") continue;
    has_agent = has_agent || name == "user-agent";
    // Sent in the caller's spelling; the lower-cased copy is only for comparing.
    out += h.name + ": " + h.value + "\r\n";
  }
  if (!has_agent && !user_agent.empty()) out += "User-Agent: " + std::string(user_agent) + "\r\n";
  // A POST without a body still states `Content-Length: 0`, while a GET without one sends no
  // length.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

struct ResponseReader::Impl {
  bool head;
  size_t limit;
  // Optional because a Beast parser handles one message; Reset builds a new one in place.
  std::optional<http::response_parser<http::string_body>> parser;
  // The body of a chunked answer is decoded here, not by the parser: its chunk headers and
  // trailers are bounded, and it never sees a last chunk torn across reads.
  std::optional<ChunkedDecoder> chunked;
  // Received bytes the parser has not consumed, such as a head still missing its end.
  std::string pending;
  bool extra = false;  // bytes followed the answer

  // Leaves `pending` and `extra` alone: after an interim answer, `pending` may already hold the
  // start of the final one.
  void Reset() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(limit);
    // Not eager: the parser stops after the head, so a chunked body is decoded here.
    parser->eager(false);
    // An answer to HEAD may state `Content-Length: 100` yet carry no body; skip makes it complete
    // after the head.
    if (head) parser->skip(true);
    chunked.reset();
  }

  // Beast never reaches the end of a chunked message here, as it is not given the body, so the
  // decoder's state counts too.
  bool done() const { return parser->is_done() || (chunked && chunked->done()); }

  // Decodes straight into the parser's message body, so Take finds it in the same place for either
  // kind of body.
  Status DecodeChunked(std::span<const uint8_t> data) {
    auto used = chunked->Decode(data, parser->get().body());
    if (!used.ok()) {
      if (chunked->too_large()) return Error::New("http: response body too large");
      return Error::New("http: malformed response: " + used.error().message());
    }
    if (*used < data.size()) extra = true;
    return Ok();
  }

  static Error Failure(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return Error::New("http: response body too large");
    if (ec == http::error::header_limit) return Error::New("http: response header too large");
    return Error::New("http: malformed response: " + ec.message());
  }
};

ResponseReader::ResponseReader(bool head_request, size_t body_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->head = head_request;
  impl_->limit = body_limit;
  impl_->Reset();
}

ResponseReader::~ResponseReader() = default;

Status ResponseReader::Feed(std::span<const uint8_t> data) {
  // Returning before started_ is set means an empty read does not count as the start of an answer.
  if (data.empty()) return Ok();
  started_ = true;
  // Late bytes are dropped without an error, but they make keep_alive() false.
  if (done()) {
    impl_->extra = true;
    return Ok();
  }
  if (impl_->chunked) return impl_->DecodeChunked(data);
  impl_->pending.append(reinterpret_cast<const char*>(data.data()), data.size());
  while (!impl_->pending.empty()) {
    auto& parser = *impl_->parser;
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(impl_->pending), ec);
    // Consumed bytes are removed before the error is looked at, since put can use some input and
    // still report need_more.
    impl_->pending.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec) return Impl::Failure(ec);
    if (parser.is_done()) {
      // If 100 and 301 arrive together, the parser is reset after the 100 and the loop continues
      // with the bytes left. 101 counts as final because the connection then leaves HTTP.
      int status = parser.get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        impl_->Reset();
        continue;
      }
      if (!impl_->pending.empty()) impl_->extra = true;
      break;
    }
    // Reached once per answer, right after the head. Turning eager on for plain bodies records
    // that the choice has been made.
    if (parser.is_header_done() && !parser.eager()) {
      if (parser.chunked()) {
        impl_->chunked.emplace(impl_->limit, kHeaderLimit);
        // The decoder takes over whatever followed the head; later Feed calls go to it directly
        // and bypass `pending`.
        std::string rest = std::move(impl_->pending);
        impl_->pending.clear();
        return impl_->DecodeChunked(
            std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
      }
      parser.eager(true);
      continue;
    }
    // No progress was made, so wait for more input instead of looping on the same bytes.
    if (used == 0) break;
  }
  return Ok();
}

Status ResponseReader::FeedEOF() {
  if (done()) return Ok();
  if (!started_) return Error::New("http: server closed the connection before answering");
  if (impl_->chunked) return Error::New("http: unexpected EOF");
  // A parser that has seen nothing (the answer after an interim one, or a head still
  // incomplete) cannot take the end.
  if (!impl_->parser->got_some() || !impl_->pending.empty()) {
    return Error::New("http: unexpected EOF");
  }
  boost::system::error_code ec;
  // Completes a body that runs to the end of the stream. One with a stated length fails instead,
  // for example 3 bytes received out of 10.
  impl_->parser->put_eof(ec);
  if (ec || !impl_->parser->is_done()) return Error::New("http: unexpected EOF");
  return Ok();
}

bool ResponseReader::done() const { return impl_->done(); }

int ResponseReader::head_status() const {
  if (!impl_->parser->is_header_done()) return 0;
  int status = impl_->parser->get().result_int();
  return status >= 100 && status < 200 && status != 101 ? 0 : status;
}

// A body ended by closing leaves no connection to reuse, and leftover bytes could be mistaken for
// the next answer.
bool ResponseReader::keep_alive() const {
  return done() && !impl_->extra && impl_->pending.empty() && impl_->parser->keep_alive() &&
         !impl_->parser->need_eof();
}

// Requires done(). Beast's version number is major times ten plus minor, so 10 means HTTP/1.0.
Response ResponseReader::Take() {
  Response out;
  auto message = impl_->parser->release();
  out.status = message.result_int();
  out.reason = std::string(message.reason());
  out.proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : message) {
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  out.body = std::move(message.body());
  impl_->Reset();
  return out;
}

}  // namespace tarvex::common::httpclient::internal

#include "tarvex/common/sniff/sniff.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "tarvex/common/http_token.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/strings.h"

namespace tarvex::common::sniff {
namespace {

// The refusals are made once: the sniffer runs on every pass over bytes that are mostly not
// HTTP at all.
enum Refusal {
  kTarget,
  kHost,
  kRequestLine,
  kMethod,
  kVersion,
  kFirstHeaderLine,
  kHeaderCharacter,
  kHeaderLine
};
const Error& Malformed(Refusal r) {
  static const NoDestructor<std::array<Error, 8>> errors(std::array<Error, 8>{
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "http: invalid request target"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument), "http: invalid host"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "http: malformed request line"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument), "http: invalid method"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "http: malformed HTTP version"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "http: malformed first header line"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "http: invalid character in header line"),
      Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                      "http: malformed header line"),
  });
  return errors.get()[r];
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Hands out the lines of the head: a line ends at LF, a CR before it is dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // False when no complete line is left.
  bool Next(std::string_view& line) {
    size_t lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos) return false;
    line = text_.substr(pos_, lf - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = lf + 1;
    return true;
  }
  // The first byte of the next line, or -1 when none is there yet.
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The authority of an absolute-form target "scheme://authority/...", without user info; empty
// for other forms. RFC 3986 §3.
Result<std::string_view> AbsoluteAuthority(std::string_view target) {
  if (target.front() == '/' || target == "*") return std::string_view();
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Malformed(kTarget);
  }
  std::string_view scheme = target.substr(0, colon);
  if (!(scheme.front() >= 'a' && scheme.front() <= 'z') &&
      !(scheme.front() >= 'A' && scheme.front() <= 'Z')) {
    return Malformed(kTarget);
  }
  for (unsigned char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return Malformed(kTarget);
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::string_view();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// The host of "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address: an address in
// its canonical text, else the name as sent.
Result<std::string> HostOf(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Malformed(kHost);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Malformed(kHost);
    host = host.substr(1, close - 1);
  } else {
    size_t colon = host.rfind(':');
    // More than one colon: a bare IPv6 address, which has no port.
    if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  }
  // Only texts that could be addresses go to the address parser, whose refusal costs more.
  const bool maybe_address = host.find(':') != std::string_view::npos ||
                             host.find_first_not_of("0123456789.") == std::string_view::npos;
  if (maybe_address) {
    if (auto addr = ParseAddr(host); addr.ok()) return addr->ToString();
  }
  return std::string(host);
}

}  // namespace

// The request line and field lines of RFC 9112 §3 and §5, read strictly: single spaces in the
// request line, token methods and field names, no whitespace before a field's colon, no
// control characters in the target or a value. Obsolete line folding continues the previous
// field's value.
Status HTTPHost(const Context&, adapter::InboundContext& metadata, std::span<const uint8_t> data) {
  LineReader lines(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));

  std::string_view line;
  if (!lines.Next(line)) return ErrSniffEOF();
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Malformed(kRequestLine);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsHTTPToken(method)) return Malformed(kMethod);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9') {
    return Malformed(kVersion);
  }
  if (target.empty()) return Malformed(kTarget);
  for (unsigned char c : target) {
    if (IsControl(c) || c == ' ') return Malformed(kTarget);
  }
  std::string_view authority;
  if (method == "CONNECT" && target.front() != '/') {
    authority = target;  // authority-form, RFC 9112 §3.2.3
  } else {
    TVX_ASSIGN_OR_RETURN(authority, AbsoluteAuthority(target));
  }

  bool have_host = false;
  std::string host_field;  // the first Host field, folded lines joined
  bool in_host = false;    // the last field line read was that Host field
  if (lines.Peek() == ' ' || lines.Peek() == '\t') {
    return Malformed(kFirstHeaderLine);
  }
  for (;;) {
    if (!lines.Next(line)) return ErrSniffEOF();
    if (line.empty()) break;
    for (unsigned char c : line) {
      if (IsControl(c) && c != '\t') return Malformed(kHeaderCharacter);
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_host) host_field.append(" ").append(TrimSpace(line));
      continue;
    }
    in_host = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsHTTPToken(line.substr(0, colon))) {
      return Malformed(kHeaderLine);
    }
    if (!have_host && common::EqualFold(line.substr(0, colon), "host")) {
      have_host = in_host = true;
      host_field.assign(TrimSpace(line.substr(colon + 1)));
    }
  }

  std::string host;
  if (!authority.empty()) {
    TVX_ASSIGN_OR_RETURN(host, HostOf(authority));
  } else if (!host_field.empty()) {
    TVX_ASSIGN_OR_RETURN(host, HostOf(TrimSpace(host_field)));
  }
  metadata.protocol = kProtocolHTTP;
  metadata.domain = std::move(host);
  return Ok();
}

}  // namespace tarvex::common::sniff

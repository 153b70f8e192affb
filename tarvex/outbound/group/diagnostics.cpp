/*
 * Turns the outcome of a probe into one line of JSON, appending the keys by hand in a fixed order,
 * and holds the process-wide sink such lines go to. Serialising passes the probe URL through
 * target redaction and writes the history key only as a digest. Error classification runs earlier,
 * as the caller puts its result into the record. The sink and its level text are the only mutable
 * shared state, both behind one shared mutex; the other functions work on their arguments alone.
 */
#include "tarvex/outbound/group/diagnostics.h"

#include <openssl/sha.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "tarvex/common/context.h"
#include "tarvex/common/strings.h"
#include "tarvex/common/urltest/urltest.h"

namespace tarvex::outbound::group {

namespace {

struct SinkState {
  std::shared_mutex mu;
  DiagnosticSink sink;
  std::string level;
};

// Allocated on first use and not freed, so a probe that ends during static destruction still finds
// a live mutex.
SinkState& State() {
  static auto* state = new SinkState();
  return *state;
}

// The probe hosts shown in clear: the default probe URL's host and well-known connectivity
// and captive-portal checks.
constexpr std::array<std::string_view, 5> kAllowedHosts = {
    "www.gstatic.com", "connectivitycheck.gstatic.com", "cp.cloudflare.com", "captive.apple.com",
    "detectportal.firefox.com"};
// Compared as whole strings with the decoded path, so "" and "/" need separate entries and a
// longer path under an allowed one does not match.
constexpr std::array<std::string_view, 4> kAllowedPaths = {"", "/", "/generate_204",
                                                           "/hotspot-detect.html"};

// The length of the UTF-8 sequence at `s[i]`, or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could start only overlong two-byte forms, so the range begins at C2. Lead bytes
  // above F4 would encode values past U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. This check also keeps the reads in the
  // loop below within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. E0 80 80 decodes to 0, below
  // 0x800, and ED A0 80 decodes to 0xD800, a surrogate.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void AppendTime(std::string& out, const char* key, std::chrono::system_clock::time_point t) {
  out += JsonQuote(key);
  out += ':';
  out += JsonQuote(common::urltest::FormatTime(t, /*fraction=*/true));
}

void AppendNumber(std::string& out, const char* key, int64_t n) {
  out += JsonQuote(key);
  out += ':';
  out += std::to_string(n);
}

void AppendText(std::string& out, const char* key, std::string_view text) {
  out += JsonQuote(key);
  out += ':';
  out += JsonQuote(text);
}

bool CodeIs(const Error& error, std::errc condition) {
  // Walk the chain: wrapped causes and joined members.
  if (!error) return false;
  // Compares with a portable condition, so ECONNREFUSED from the system category matches as well
  // as the generic code.
  if (error.code() == condition) return true;
  for (const auto& member : error.Members()) {
    if (CodeIs(member, condition)) return true;
  }
  return false;
}

// Follows the `Unwrap` chain and searches the joined members at every link, so a code is found at
// any depth. Errors without a code are passed over and do not reach `pred`.
bool AnyCode(const Error& error, const std::function<bool(const std::error_code&)>& pred) {
  if (!error) return false;
  for (Error e = error; e; e = e.Unwrap()) {
    if (e.code() && pred(e.code())) return true;
    for (const auto& member : e.Members()) {
      if (AnyCode(member, pred)) return true;
    }
  }
  return false;
}

bool MessageHas(const Error& error, std::initializer_list<std::string_view> needles) {
  const std::string& text = error.message();
  for (auto needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void SetURLTestDiagnosticSink(DiagnosticSink sink, std::string logger_level) {
  auto& state = State();
  std::unique_lock lock(state.mu);
  // Both fields change under one exclusive lock, so a reader cannot pair the new sink with the old
  // level.
  state.sink = std::move(sink);
  state.level = std::move(logger_level);
}

namespace internal {
std::pair<DiagnosticSink, std::string> DiagnosticState() {
  auto& state = State();
  std::shared_lock lock(state.mu);
  // Returns copies, so the sink is called after the lock is released. A sink just replaced may
  // therefore still receive a record from a probe in progress, and what it captures must live that
  // long.
  return {state.sink, state.level};
}
}  // namespace internal

std::string JsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The index moves by one byte for ASCII and for an invalid byte, and by the whole sequence for
  // valid UTF-8.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    // Skips one byte only and decodes afresh from the next, so each invalid byte gets its own
    // replacement: FF C3 at the end of the text gives two.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
  // Can run over the finished string because the quotes and escapes added above contain none of
  // these three characters.
  return common::EscapeJsonHTML(out);  // "<", ">" and "&" as \u escapes
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string DescribeTarget(std::string_view link) {
  // The digest covers the link exactly as given, so records with the same link can still be
  // matched with each other.
  auto redacted = [&] { return "{\"redacted\":true,\"ref\":" + JsonQuote(Sha256Hex(link)) + "}"; };
  if (link.empty()) return redacted();
  // Relative references parse too, but they have no host and so fail the host check below.
  auto parsed = boost::urls::parse_uri_reference(link);
  if (!parsed) return redacted();
  // These parts can carry credentials or tokens, so their presence redacts the link even for an
  // allowed host and path.
  if (parsed->has_userinfo() || !parsed->encoded_query().empty() ||
      !parsed->encoded_fragment().empty()) {
    return redacted();
  }
  std::string host_name(parsed->host_type() == boost::urls::host_type::ipv6
                            ? std::string(parsed->host_address())
                            : std::string(parsed->host_address()));
  bool allowed_host = false;
  for (auto h : kAllowedHosts) allowed_host = allowed_host || host_name == h;
  std::string path = parsed->path();
  bool allowed_path = false;
  for (auto p : kAllowedPaths) allowed_path = allowed_path || path == p;
  if (!allowed_host || !allowed_path) return redacted();
  // The port is left out of the comparison but kept in the output: "captive.apple.com:8080" is
  // accepted and shown in full.
  std::string host(parsed->encoded_host_and_port());
  std::string scheme(parsed->scheme());
  // `tolower` is undefined for negative values other than EOF, hence the cast to `unsigned char`.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "{\"host\":" + JsonQuote(host) + ",\"path\":" + JsonQuote(path) +
         ",\"scheme\":" + JsonQuote(scheme) + "}";
}

std::string ClassifyProbeError(const Error& error, uint16_t delay) {
  if (!error) return delay != 0 ? "none" : "zero_delay";
  // The order of the tests decides when an error fits several classes: context errors come first,
  // then refusal, resolver and certificate errors.
  if (error.Is(ErrDeadlineExceeded())) return "timeout";
  if (error.Is(ErrCanceled())) return "canceled";
  if (CodeIs(error, std::errc::connection_refused) ||
      AnyCode(error, [](const std::error_code& c) { return c == std::errc::connection_refused; })) {
    return "refused";
  }
  if (AnyCode(error,
              [](const std::error_code& c) {
                // Asio's resolver errors are recognised by the names of their categories, whatever
                // the code; the message search covers errors that carry only text.
                std::string_view name = c.category().name();
                return name == "asio.netdb" || name == "asio.addrinfo";
              }) ||
      MessageHas(error, {"no such host"})) {
    return "dns";
  }
  if (MessageHas(error, {"unable to get local issuer certificate", "self-signed certificate",
                         "self signed certificate", "unknown authority", "Hostname mismatch",
                         "hostname mismatch", "certificate is not valid for"})) {
    return "tls_trust";
  }
  // A timeout reported by the system shares the class of an expired deadline. It is tested late,
  // so a chain that also holds a resolver error is reported as "dns".
  if (AnyCode(error, [](const std::error_code& c) { return c == std::errc::timed_out; })) {
    return "timeout";
  }
  return "native_error";
}

// The order of the appends is the key order of the output, so a new key must be inserted at its
// sorted place, not at the end.
std::string SerializeRecord(const ProbeRecord& r) {
  std::string out = "{";
  out += "\"actual_target\":";
  // An empty link stands for the default probe URL here, while `configured_target` below describes
  // the empty link itself.
  out +=
      DescribeTarget(r.link.empty() ? std::string_view(common::urltest::kDefaultProbeURL) : r.link);
  out += ',';
  AppendTime(out, "at", r.at);
  out += ",\"configured_target\":";
  out += DescribeTarget(r.link);
  out += ',';
  AppendNumber(out, "delay_ms", r.delay_ms);
  out += ',';
  AppendText(out, "effective_logger_level", r.effective_logger_level);
  out += ',';
  AppendNumber(out, "effective_timeout_ms", r.effective_timeout_ms);
  out += ',';
  AppendNumber(out, "elapsed_ms", r.elapsed_ms);
  out += ',';
  AppendText(out, "error_code", r.error_code);
  out += ',';
  AppendText(out, "outbound_kind", r.outbound_kind);
  out += ',';
  // Computed once, because `outbound_ref` and `selected_outbound_ref` carry the same digest.
  std::string ref = Sha256Hex(r.key);
  AppendText(out, "outbound_ref", ref);
  // Without an earlier entry the key is left out, not written as null.
  if (r.previous_history) {
    out += ",\"previous_history\":{";
    AppendTime(out, "at", r.previous_history->at);
    out += ',';
    AppendNumber(out, "delay_ms", r.previous_history->delay_ms);
    out += '}';
  }
  out += ",\"result\":";
  out += r.result ? "true" : "false";
  out += ',';
  AppendText(out, "selected_outbound_ref", ref);
  out += ',';
  AppendText(out, "stage", "native_urltest");
  out += ',';
  AppendNumber(out, "stored_delay_ms", r.stored_delay_ms);
  out += ',';
  AppendNumber(out, "timeout_ms", r.timeout_ms);
  out += '}';
  return out;
}

}  // namespace tarvex::outbound::group

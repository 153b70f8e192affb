/*
 * Turns a destination and parameters into the text of a CONNECT request, and judges the head of
 * the response. For a request, names are validated, values are flattened to one line and the path
 * is escaped before being joined. For a response, `FindHeadEnd` locates the end of the head,
 * `ParseResponseHead` reads its status line and `CheckResponse` maps the code to success or an
 * error. The functions share no state, so the caller does the reading and keeps the order.
 */
#include "tarvex/outbound/http/codec.h"

#include <openssl/evp.h>

#include <charconv>

#include "tarvex/option/codec.h"

namespace tarvex::outbound::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Base64(std::string_view in) {
  // Four characters per started group of three bytes, plus one for the NUL that `EVP_EncodeBlock`
  // appends. For "u:p" that is 5 bytes, cut to the returned length of 4 below.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Replaces CR and LF one for one with spaces, so a value cannot end its header line and begin
// another.
std::string OneLine(std::string_view value) {
  std::string out(value);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

Result<std::string> EscapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) {
      return Error::New("parse " + option::QuoteText(path) + ": invalid control character in URL");
    }
    if (c == '%') {
      // Both hex digits must be present: in "/a%2" the percent sign is at 2 and the size is 4, so
      // it is refused. A valid escape is copied as it is, which keeps "%20" from becoming "%2520".
      if (i + 2 >= path.size() || !IsHex(path[i + 1]) || !IsHex(path[i + 2])) {
        std::string_view bad = path.substr(i, 3);
        return Error::New("parse " + option::QuoteText(path) + ": invalid URL escape " +
                          option::QuoteText(bad));
      }
      out.append(path.substr(i, 3));
      i += 2;
      continue;
    }
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low: a space (0x20) becomes "%20" and the byte 0xC3 becomes "%C3".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::string> BuildConnectRequest(const Destination& dest, const RequestParams& params) {
  // A host equal to the destination's name is no override, so it may be combined with a path; the
  // Host line then carries the full destination.
  bool override_host = !params.host.empty() && params.host != dest.fqdn;
  if (override_host && !params.path.empty()) {
    return Error::New("Host header and path are not allowed at the same time");
  }
  std::string target = dest.ToString();
  if (!params.path.empty()) {
    TVX_ASSIGN_OR_RETURN(target, EscapePath(params.path));
  }

  std::map<std::string, std::vector<std::string>> lines;
  std::string user_agent(kDefaultUserAgent);
  for (const auto& [name, values] : params.headers) {
    for (unsigned char c : name) {
      // Names are written out unchanged, unlike values, so a bad character has to fail the request
      // here.
      if (!IsTokenChar(c))
        return Error::New("invalid header field name " + option::QuoteText(name));
    }
    if (name.empty()) return Error::New("invalid header field name " + option::QuoteText(name));
    if (name == "User-Agent") {
      if (!values.empty()) user_agent = values.front();
      continue;
    }
    if (name == "Host") continue;
    lines[name] = values;
  }
  // Set after the loop so that it replaces a configured entry of the same name. The credentials
  // below do likewise, but without a username a configured Proxy-Authorization stays.
  lines["Proxy-Connection"] = {"Keep-Alive"};
  if (!params.username.empty()) {
    lines["Proxy-Authorization"] = {"Basic " + Base64(params.username + ":" + params.password)};
  }

  std::string out = "CONNECT " + target + " HTTP/1.1\r\n";
  out += "Host: " + OneLine(override_host ? params.host : dest.ToString()) + "\r\n";
  out += "User-Agent: " + OneLine(user_agent) + "\r\n";
  for (const auto& [name, values] : lines) {
    for (const auto& v : values) out += name + ": " + OneLine(v) + "\r\n";
  }
  out += "\r\n";
  return out;
}

// Returns the offset just past the empty line, accepting bare LF as well as CRLF: "A\r\n\r\n"
// gives 5 and "A\n\n" gives 3. A cut-off ending gives `npos`, which makes the client read on.
size_t FindHeadEnd(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos)
    return Error::New("malformed HTTP response " + option::QuoteText(line));
  std::string_view version = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9') {
    return Error::New("malformed HTTP version " + option::QuoteText(version));
  }
  std::string_view code_text = status.substr(0, status.find(' '));
  int code = 0;
  auto [ptr, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  // `from_chars` stops quietly at the first non-digit, so "20x" parses as 20 and is caught by the
  // end pointer. The lower bound refuses "099" and "-12".
  if (code_text.size() != 3 || ec != std::errc() || ptr != code_text.data() + code_text.size() ||
      code < 100) {
    return Error::New("malformed HTTP status code " + option::QuoteText(code_text));
  }
  // The status keeps code and reason together, as in "403 Forbidden", for the error text of
  // `CheckResponse`.
  return ResponseHead{code, std::string(status)};
}

Status CheckResponse(const ResponseHead& head) {
  switch (head.code) {
    // Other 2xx codes, such as 204, fall to the default and fail.
    case 200:
      return Ok();
    case 405:
      return Error::New("method not allowed");
    case 407:
      return Error::New("authentication required");
    default:
      return Error::New("unexpected status: " + head.status);
  }
}

}  // namespace tarvex::outbound::http

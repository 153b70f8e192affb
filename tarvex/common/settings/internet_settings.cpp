/*
 * Turns "ProxyServer" text into endpoints by protocol and back, and picks the store that holds the
 * settings. Parsing cuts the text at separators and passes each address to `ParseEndpoint`, which
 * has its host checked by `ValidHost`; the first address refused ends the parse, so a caller gets
 * a complete list or an error. Formatting writes endpoints with `JoinHostPort`, in a form that
 * parsing reads back to the same list.
 */
#include "tarvex/common/settings/internet_settings.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "tarvex/common/netip.h"
#include "tarvex/common/settings/file_store.h"
#include "tarvex/common/settings/gsettings_store.h"

namespace tarvex::common::settings {
namespace {

bool IsSeparator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name or an address; one with colons must be an IPv6 address, so that its text form (in
// brackets) reads back as the same host.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    // These characters would split or reshape the entry when the text is read again; "@" also
    // keeps out "user@h". The unsigned cast matters: bytes above 0x7f could otherwise be negative
    // and fall under the 0x20 test.
    if (u < 0x20 || u == 0x7f || std::string_view(" ;=[]/\\@").find(c) != std::string_view::npos) {
      return false;
    }
  }
  if (host.find(':') == std::string_view::npos) return true;
  auto addr = ParseAddr(host);
  return addr.ok() && addr->Is6();
}

Result<ProxyEndpoint> ParseEndpoint(std::string_view address, uint16_t default_port) {
  std::string_view rest = address;
  // The scheme is dropped without a look at it, so it does not change the protocol or the default
  // port.
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto invalid = [&] {
    return Error::New("invalid proxy address \"" + std::string(address) + "\"");
  };
  std::string_view host = rest;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    // For "[::1]:9050" `close` is 4, so the host is the three characters "::1" and `after` is
    // ":9050".
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port_text = after.substr(1);
      if (port_text.empty()) return invalid();
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // More than one colon without brackets is a bare IPv6 address.
    if (rest.find(':') == colon) {
      host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return invalid();
    }
  }
  if (!ValidHost(host)) return invalid();
  ProxyEndpoint endpoint{std::string(host), default_port};
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // `from_chars` stops at the first non-digit, so the check of `end` refuses "80x". The range
    // check must come before the cast to 16 bits, which would turn 65536 into 0.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return invalid();
    }
    endpoint.port = static_cast<uint16_t>(port);
  }
  return endpoint;
}

std::string EndpointText(const ProxyEndpoint& endpoint) {
  return JoinHostPort(endpoint.host, endpoint.port);
}

}  // namespace

Result<ProxyServerList> ParseProxyServer(std::string_view text) {
  ProxyServerList list;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    // Only separators were left. Without this stop, trailing space would become an empty entry and
    // fail the parse.
    if (i == start) break;
    std::string_view entry = text.substr(start, i - start);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      TVX_ASSIGN_OR_RETURN(ProxyEndpoint endpoint, ParseEndpoint(entry, 80));
      list.http = list.https = list.ftp = endpoint;
      continue;
    }
    std::string_view protocol = entry.substr(0, eq);
    std::string_view address = entry.substr(eq + 1);
    std::optional<ProxyEndpoint>* slot = nullptr;
    uint16_t default_port = 80;
    if (protocol == "http") {
      slot = &list.http;
    } else if (protocol == "https") {
      slot = &list.https;
    } else if (protocol == "ftp") {
      slot = &list.ftp;
    } else if (protocol == "socks") {
      slot = &list.socks;
      default_port = 1080;
    }
    // Skipping happens before the address is parsed, so a malformed address under an unknown
    // protocol is no error.
    if (slot == nullptr) continue;
    TVX_ASSIGN_OR_RETURN(ProxyEndpoint endpoint, ParseEndpoint(address, default_port));
    *slot = std::move(endpoint);
  }
  return list;
}

std::string FormatProxyServer(const ProxyServerList& list) {
  // A bare address reads back as http, https and ftp alike and cannot carry SOCKS, so the short
  // form is right for exactly this case.
  if (list.http && list.http == list.https && list.http == list.ftp && !list.socks) {
    return "http://" + EndpointText(*list.http);
  }
  std::string out;
  auto add = [&](const char* protocol, const std::optional<ProxyEndpoint>& endpoint) {
    if (!endpoint) return;
    if (!out.empty()) out += ';';
    out.append(protocol).append("=").append(EndpointText(*endpoint));
  };
  add("http", list.http);
  add("https", list.https);
  add("ftp", list.ftp);
  add("socks", list.socks);
  return out;
}

Result<std::shared_ptr<SystemProxySettings>> DefaultSystemProxySettings() {
  if (GSettingsSystemProxySettings::Usable()) {
    auto gsettings = GSettingsSystemProxySettings::Open();
    // A failed `Open` is not reported: control falls through to the file store.
    if (gsettings.ok()) return std::shared_ptr<SystemProxySettings>(std::move(*gsettings));
  }
  TVX_ASSIGN_OR_RETURN(std::string path, DefaultSettingsFilePath());
  return std::shared_ptr<SystemProxySettings>(std::make_unique<FileSystemProxySettings>(path));
}

}  // namespace tarvex::common::settings

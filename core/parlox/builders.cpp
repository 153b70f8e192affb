/*
 * Turns a map of string parameters into the option structs of an outbound: TLS, V2Ray transport,
 * multiplexing and TLS fragmentation. The lookup and number helpers at the top treat absent or
 * malformed input as empty, zero or no value, so most builders cannot fail; only the transport
 * builder returns an error. That builder also writes "alpn" back into the shared map for some
 * transports, so its order relative to `GetTLSOptions` matters.
 */
#include "core/parlox/builders.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <utility>

#include "tarvex/option/transport.h"

namespace core::parlox {

using tarvex::Error;
using tarvex::Result;
namespace option = tarvex::option;

namespace {

// `Param` returns a reference, so a missing key needs a string that outlives the call.
const std::string kEmpty;

// The ws and httpupgrade path rule: a leading "/", and for ws the `ed` parameter of the
// path's query taken out as the early-data size. Fails on a path that is no URL reference.
Result<std::string> TransportPath(std::string path, bool early_data, uint32_t* max_early_data) {
  // An empty path becomes "/", and "chat" becomes "/chat".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string_view rest = path;
  std::string fragment;
  // The fragment is cut off before the search for "?", so "/a#b?ed=1" counts as having no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment.assign(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  // Only checks the escapes; the decoded text is dropped and the path keeps its escaped form.
  TVX_RETURN_IF_ERROR(Unescape(raw_path, false));
  // For httpupgrade the path ends here with its query untouched.
  if (q == std::string_view::npos || !early_data) return path;
  std::string_view raw_query = rest.substr(q + 1);
  auto query = ParseQuery(raw_query);
  auto ed = query.find("ed");
  if (ed == query.end()) return path;
  uint32_t value = 0;
  const std::string& first = ed->second.front();
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  // An `ed` that is not entirely a 32-bit number, such as "20x" or "4294967296", stays in the path
  // and sets no early-data size.
  if (ec != std::errc() || end != first.data() + first.size() || first.empty()) return path;
  *max_early_data = value;
  query.erase(ed);
  // The rest of the query, written again with its keys in sorted order.
  std::string encoded;
  auto escape = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Taking bytes as unsigned keeps `isalnum` and the shift valid above 0x7f. For example "a b/c"
    // becomes "a+b%2Fc", as "/" is 0x2F.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  for (const auto& [key, values] : query) {
    for (const auto& v : values) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += escape(key) + "=" + escape(v);
    }
  }
  // With early data on, "/chat?ed=2048&b=1&a=2#x" gives "/chat?a=2&b=1#x" and the size 2048. If
  // `ed` was the only parameter, the "?" goes too.
  std::string out(raw_path);
  if (!encoded.empty()) out += "?" + encoded;
  return out + fragment;
}

}  // namespace

// A missing key and an empty value look the same here; `Has` tells them apart. The reference
// points into `params`, so it follows later changes to that entry.
const std::string& Param(const Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it == params.end() ? kEmpty : it->second;
}

bool Has(const Params& params, std::string_view key) {
  return params.find(std::string(key)) != params.end();
}

// The order of `keys` is their priority. The first key present wins, even with an empty value.
Result<std::string> GetOneOf(const Params& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = params.find(std::string(key));
    if (it != params.end()) return it->second;
  }
  return Error::New("not found");
}

bool IsIPOnly(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  int64_t value = 0;
  const char* begin = text.data();
  // `from_chars` accepts no leading plus, so it is skipped by hand: "+5" gives 5.
  if (!text.empty() && text.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int32_t IntOrZero(std::string_view text) {
  auto v = ParseDecimal(text);
  // "3000000000" fits 64 bits but not 32, so it gives 0, just as unreadable text does.
  if (!v || *v > INT32_MAX || *v < INT32_MIN) return 0;
  return static_cast<int32_t>(*v);
}

// Empty pieces are kept: "a,,b" gives three items, and an empty text gives one empty item.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t pos = text.find(sep);
    out.emplace_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text = text.substr(pos + 1);
  }
  return out;
}

// Returns no options unless "tls" is "tls" or "security" is "tls" or "reality".
std::optional<option::OutboundTLSOptions> GetTLSOptions(const Params& params) {
  const std::string& security = Param(params, "security");
  if (Param(params, "tls") != "tls" && security != "tls" && security != "reality") {
    return std::nullopt;
  }
  option::OutboundTLSOptions tls;
  tls.enabled = true;
  tls.server_name = Param(params, "sni");
  if (tls.server_name.empty()) tls.server_name = Param(params, "add");
  tls.disable_sni = tls.server_name.empty();
  auto insecure = GetOneOf(params, {"insecure", "allowinsecure"});
  tls.insecure = insecure.ok() && (*insecure == "true" || *insecure == "1");
  // A present "ech" turns it on even when its value is empty; only "0" keeps it off.
  if (Has(params, "ech") && Param(params, "ech") != "0") {
    tls.ech.emplace();
    tls.ech->enabled = true;
  }
  if (!tls.server_name.empty()) {
    tls.utls.emplace();
    tls.utls->enabled = true;
    tls.utls->fingerprint = Param(params, "fp").empty() ? "chrome" : Param(params, "fp");
  }
  option::TLSTricksOptions tricks;
  tricks.mixedcase_sni = Param(params, "mc") == "1";
  tricks.padding_mode = Param(params, "padmode");
  tricks.padding_sni = Param(params, "padsni");
  tricks.padding_size = Param(params, "padsize");
  // The tricks are attached only when at least one of them is set, so otherwise the field stays
  // empty.
  if (tricks.mixedcase_sni || !tricks.padding_mode.empty() || !tricks.padding_sni.empty() ||
      !tricks.padding_size.empty()) {
    tls.tls_tricks = std::move(tricks);
  }
  const std::string& alpn = Param(params, "alpn");
  auto network = GetOneOf(params, {"type", "net"});
  std::string name = network.ok() ? *network : "";
  // For quic, `GetTransportOptions` puts "h3" into this parameter, which is seen here only if it
  // ran first.
  if (!alpn.empty() && name != "httpupgrade" && name != "ws" && name != "grpc" && name != "h2") {
    for (auto& item : Split(alpn, ',')) tls.alpn.push_back(std::move(item));
  }
  return tls;
}

// An empty optional means plain TCP, which is a success; an unknown transport name is an error.
Result<std::optional<option::V2RayTransportOptions>> GetTransportOptions(Params& params) {
  std::string network = Param(params, "net");
  if (network.empty()) network = Param(params, "type");
  std::string path = Param(params, "path");
  if (path.empty()) path = Param(params, "servicename");
  std::string host = Param(params, "host");
  if (network.empty() || network == "raw") network = "tcp";
  // HTTP header disguise on TCP is handled as the http transport: "net" as "tcp" with "headertype"
  // as "http" ends up there.
  if ((Param(params, "type") == "http" || Param(params, "headertype") == "http") &&
      network == "tcp") {
    network = "http";
  }
  option::V2RayTransportOptions transport;
  transport.type = network;
  // This must follow the rewrite above, or TCP with an http header would be returned as plain TCP.
  if (network == "tcp") return std::optional<option::V2RayTransportOptions>();
  if (network == "ws") {
    params["alpn"] = "http/1.1";
    auto& ws = transport.Mutable<option::V2RayWebsocketOptions>();
    if (!host.empty()) ws.headers.values["Host"] = {host};
    if (!path.empty()) {
      TVX_ASSIGN_OR_RETURN(ws.path, TransportPath(path, true, &ws.max_early_data));
      ws.early_data_header_name = "Sec-WebSocket-Protocol";
    }
  } else if (network == "grpc") {
    params["alpn"] = "h2";
    auto& grpc = transport.Mutable<option::V2RayGRPCOptions>();
    grpc.service_name = path;
    grpc.idle_timeout = std::chrono::seconds(15);
    grpc.ping_timeout = std::chrono::seconds(15);
  } else if (network == "http") {
    auto& http = transport.Mutable<option::V2RayHTTPOptions>();
    if (Param(params, "security") != "tls") http.method = "GET";
    if (!host.empty()) http.host.push_back(host);
    http.path = path.empty() ? "/" : path;
  } else if (network == "quic") {
    params["alpn"] = "h3";
    transport.Mutable<option::V2RayQUICOptions>();
  } else if (network == "httpupgrade") {
    params["alpn"] = "http/1.1";
    auto& upgrade = transport.Mutable<option::V2RayHTTPUpgradeOptions>();
    if (!host.empty()) upgrade.headers.values["Host"] = {host};
    if (!path.empty()) {
      // Receives nothing, since early data is switched off for this transport; the function just
      // needs a target.
      uint32_t unused = 0;
      TVX_ASSIGN_OR_RETURN(upgrade.path, TransportPath(path, false, &unused));
    }
  } else {
    return Error::New("unknown transport type: " + network);
  }
  return std::optional<option::V2RayTransportOptions>(std::move(transport));
}

std::optional<option::OutboundMultiplexOptions> GetMuxOptions(const Params& params) {
  if (Param(params, "muxtype").empty()) return std::nullopt;
  option::OutboundMultiplexOptions mux;
  mux.enabled = true;
  mux.protocol = Param(params, "muxtype");
  mux.max_connections = IntOrZero(Param(params, "muxmaxc"));
  mux.max_streams = IntOrZero(Param(params, "muxsmax"));
  mux.min_streams = IntOrZero(Param(params, "mux"));
  mux.padding = Param(params, "muxpad") == "true";
  // The bandwidth settings need both directions; one alone is ignored.
  if (!Param(params, "muxup").empty() && !Param(params, "muxdown").empty()) {
    mux.brutal.emplace();
    mux.brutal->enabled = true;
    mux.brutal->up_mbps = IntOrZero(Param(params, "muxup"));
    mux.brutal->down_mbps = IntOrZero(Param(params, "muxdown"));
  }
  return mux;
}

option::TLSFragmentOptions GetFragmentOptions(const Params& params) {
  option::TLSFragmentOptions fragment;
  const std::string& text = Param(params, "fragment");
  // A non-empty "fragment" decides alone: with fewer than three parts fragmentation stays off, and
  // "fgsize" and "fgsleep" are not consulted.
  if (!text.empty()) {
    auto parts = Split(text, ',');
    if (parts.size() >= 3) {
      // "tlshello,10-20,5-10" and "10-20,5-10,x" both give size "10-20" and sleep "5-10".
      bool hello = parts[0] == "tlshello";
      fragment.size = hello ? parts[1] : parts[0];
      fragment.sleep = hello ? parts[2] : parts[1];
    }
  } else {
    fragment.size = Param(params, "fgsize");
    fragment.sleep = Param(params, "fgsleep");
  }
  fragment.enabled = !fragment.size.empty();
  return fragment;
}

}  // namespace core::parlox

#include "core/parlox/parsers.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "core/parlox/builders.h"
#include "tarvex/common/netip.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/option/users.h"

namespace core::parlox {

using tarvex::Error;
using tarvex::Result;
namespace option = tarvex::option;

namespace {

// A new outbound of `type` named `tag`, and its record.
template <class T>
T& NewRecord(option::Outbound& out, std::string type, std::string tag) {
  out.type = std::move(type);
  out.tag = std::move(tag);
  return out.Mutable<T>();
}

// The blocks that vless, vmess and trojan links carry alike. The transport comes first: it
// fixes the `alpn` that the TLS block then reads.
template <class T>
tarvex::Status StreamBlocks(T& record, Params& p) {
  TVX_ASSIGN_OR_RETURN(record.transport, GetTransportOptions(p));
  record.tls = GetTLSOptions(p);
  record.dialer.tls_fragment = GetFragmentOptions(p);
  record.multiplex = GetMuxOptions(p);
  return tarvex::Ok();
}

option::ServerOptions Server(const UrlSchema& url) {
  option::ServerOptions server;
  server.server = url.hostname;
  server.server_port = url.port;
  return server;
}

std::optional<option::OutboundECHOptions> EchOf(const Params& params) {
  if (!Has(params, "ech") || Param(params, "ech") == "0") return std::nullopt;
  option::OutboundECHOptions ech;
  ech.enabled = true;
  return ech;
}

option::Json WarpMap(const std::string& key, const std::string& host, uint16_t port,
                     const std::string& fake_packets, const std::string& fake_packets_size,
                     const std::string& fake_packets_delay, const std::string& fake_packets_mode) {
  option::Json warp = option::Json::object();
  warp["key"] = key;
  warp["host"] = host;
  warp["port"] = port;
  warp["fake_packets"] = fake_packets;
  warp["fake_packets_size"] = fake_packets_size;
  warp["fake_packets_delay"] = fake_packets_delay;
  warp["fake_packets_mode"] = fake_packets_mode;
  return warp;
}

option::Outbound WarpOutbound(std::string tag, option::Json warp) {
  option::Outbound out;
  out.type = "custom";
  out.tag = std::move(tag);
  out.Mutable<option::FreeForm>().value["warp"] = std::move(warp);
  return out;
}

Result<option::Outbound> HttpOutbound(std::string_view link, bool always_tls) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 0));
  const Params& p = url.params;
  option::Outbound out;
  auto& http = NewRecord<option::HTTPOutboundOptions>(out, "http", url.name);
  http.server = Server(url);
  http.username = url.username;
  http.password = url.password;
  if (always_tls || Has(p, "tls") || Has(p, "sni") || Has(p, "insecure")) {
    auto& tls = http.tls.emplace();
    tls.enabled = true;
    if (Has(p, "sni")) tls.server_name = Param(p, "sni");
    // Certificate checks stay on unless the link turns them off with a true value; "0" and
    // "false" both keep them.
    if (Has(p, "insecure")) {
      const std::string& insecure = Param(p, "insecure");
      tls.insecure = insecure != "0" && insecure != "false";
    }
  }
  if (Has(p, "path")) http.path = Param(p, "path");
  return out;
}

}  // namespace

uint16_t PortOr(std::string_view text, uint16_t fallback) {
  auto v = ParseDecimal(text);
  if (!v || *v < 0 || *v > 65535) return fallback;
  return static_cast<uint16_t>(*v);
}

Result<Params> DecodeVmess(std::string_view link) {
  size_t sep = link.find("://");
  std::string_view body = sep == std::string_view::npos ? link : link.substr(sep + 3);
  TVX_ASSIGN_OR_RETURN(std::string decoded, DecodeBase64FaultTolerant(body));
  TVX_ASSIGN_OR_RETURN(option::Json json, option::ParseJson(decoded));
  if (!json.is_object()) return Error::New("json: cannot unmarshal into a vmess link object");
  Params out;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const option::Json& v = it.value();
    std::string text;
    if (v.is_string()) {
      text = v.get<std::string>();
    } else if (v.is_number_integer()) {
      text = v.dump();
    } else if (v.is_number_float()) {
      double d = std::trunc(v.get<double>());
      if (std::isfinite(d) && std::fabs(d) < 9.2e18) {
        text = std::to_string(static_cast<int64_t>(d));
      } else {
        text = "0";
      }
    } else if (v.is_boolean()) {
      text = v.get<bool>() ? "true" : "false";
    } else {
      text = option::DumpJson(v);
    }
    out[it.key()] = std::move(text);
  }
  return out;
}

Result<option::Outbound> VlessTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  Params& p = url.params;
  option::Outbound out;
  auto& vless = NewRecord<option::VLESSOutboundOptions>(out, "vless", url.name);
  TVX_RETURN_IF_ERROR(StreamBlocks(vless, p));
  if (vless.tls && Param(p, "security") == "reality") {
    auto& reality = vless.tls->reality.emplace();
    reality.enabled = true;
    reality.public_key = Param(p, "pbk");
    reality.short_id = Param(p, "sid");
  }
  vless.packet_encoding = Param(p, "packetencoding").empty() ? "xudp" : Param(p, "packetencoding");
  vless.server = Server(url);
  vless.uuid = url.username;
  vless.flow = Param(p, "flow");
  return out;
}

Result<option::Outbound> VmessTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(Params p, DecodeVmess(link));
  option::Outbound out;
  auto& vmess = NewRecord<option::VMessOutboundOptions>(out, "vmess", Param(p, "ps"));
  vmess.server.server_port = PortOr(Param(p, "port"), 443);
  TVX_RETURN_IF_ERROR(StreamBlocks(vmess, p));
  vmess.security = Param(p, "scy").empty() ? "auto" : Param(p, "scy");
  vmess.packet_encoding = Param(p, "packetEncoding").empty() ? "xudp" : Param(p, "packetEncoding");
  vmess.alter_id = IntOrZero(Param(p, "aid"));
  vmess.server.server = Param(p, "add");
  vmess.uuid = Param(p, "id");
  vmess.global_padding = false;
  vmess.authenticated_length = true;
  return out;
}

Result<option::Outbound> TrojanTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  Params& p = url.params;
  option::Outbound out;
  auto& trojan = NewRecord<option::TrojanOutboundOptions>(out, "trojan", url.name);
  TVX_RETURN_IF_ERROR(StreamBlocks(trojan, p));
  trojan.server = Server(url);
  trojan.password = url.username;
  return out;
}

Result<option::Outbound> ShadowsocksTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  if (url.password.empty()) {
    url.password = url.username;
    url.username = "none";
  }
  option::Outbound out;
  auto& ss = NewRecord<option::ShadowsocksOutboundOptions>(out, "shadowsocks", url.name);
  ss.server = Server(url);
  ss.method = url.username.empty() ? "chacha20-ietf-poly1305" : url.username;
  ss.password = url.password;
  ss.plugin = Param(url.params, "plugin");
  ss.plugin_opts = Param(url.params, "pluginopts");
  return out;
}

Result<option::Outbound> TuicTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  const Params& p = url.params;
  option::Outbound out;
  auto& tuic = NewRecord<option::TUICOutboundOptions>(out, "tuic", url.name);
  TVX_ASSIGN_OR_RETURN(tuic.turn_relay, ParseTurnURL(Param(p, "relay")));
  bool insecure = Param(p, "allowinsecure") == "1" || Param(p, "insecure") == "1";
  tuic.server = Server(url);
  tuic.uuid = url.username;
  tuic.password = url.password;
  tuic.congestion_control = Param(p, "congestioncontrol");
  tuic.udp_relay_mode = Param(p, "udprelaymode");
  tuic.zero_rtt_handshake = false;
  tuic.heartbeat = std::chrono::seconds(10);
  auto& tls = tuic.tls.emplace();
  tls.enabled = true;
  tls.server_name = Param(p, "sni");
  tls.disable_sni = tls.server_name.empty();
  tls.insecure = insecure;
  tls.alpn = {"h3", "spdy/3.1"};
  tls.ech = EchOf(p);
  return out;
}

Result<option::Outbound> HysteriaTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  const Params& p = url.params;
  option::Outbound out;
  auto& hy = NewRecord<option::HysteriaOutboundOptions>(out, url.scheme, url.name);
  hy.server = Server(url);
  auto& tls = hy.tls.emplace();
  tls.enabled = true;
  tls.server_name = Param(p, "peer");
  tls.disable_sni = IsIPOnly(tls.server_name);
  tls.insecure = Param(p, "insecure") == "1";
  hy.auth_str = Param(p, "auth");
  if (auto up = ParseDecimal(Param(p, "upmbps")); up && *up >= INT32_MIN && *up <= INT32_MAX) {
    hy.up_mbps = static_cast<int32_t>(*up);
  }
  if (auto down = ParseDecimal(Param(p, "downmbps"));
      down && *down >= INT32_MIN && *down <= INT32_MAX) {
    hy.down_mbps = static_cast<int32_t>(*down);
  }
  hy.obfs = Param(p, "obfsparam");
  TVX_ASSIGN_OR_RETURN(hy.turn_relay, ParseTurnURL(Param(p, "relay")));
  return out;
}

Result<option::Outbound> Hysteria2Tarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  const Params& p = url.params;
  option::Outbound out;
  auto& hy = NewRecord<option::Hysteria2OutboundOptions>(out, "hysteria2", url.name);
  if (!Param(p, "obfs").empty()) {
    auto& obfs = hy.obfs.emplace();
    obfs.type = Param(p, "obfs");
    obfs.password = Param(p, "obfs-password");
  }
  std::string server_name = Param(p, "sni");
  if (server_name.empty()) server_name = Param(p, "hostname");
  TVX_ASSIGN_OR_RETURN(hy.turn_relay, ParseTurnURL(Param(p, "relay")));
  hy.password = url.password.empty() ? url.username : url.username + ":" + url.password;
  hy.server = Server(url);
  auto& tls = hy.tls.emplace();
  tls.enabled = true;
  tls.insecure = Param(p, "insecure") == "1";
  tls.disable_sni = IsIPOnly(server_name);
  tls.server_name = server_name;
  tls.ech = EchOf(p);
  return out;
}

Result<option::Outbound> SSHTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 22));
  const Params& p = url.params;
  option::Outbound out;
  auto& ssh = NewRecord<option::SSHOutboundOptions>(out, "ssh", url.name);
  ssh.server = Server(url);
  auto keys = Split(Param(p, "pk"), ',');
  if (!(keys.size() == 1 && keys[0].empty())) {
    for (const auto& key : keys) {
      ssh.private_key.push_back("-----BEGIN OPENSSH PRIVATE KEY-----\n" + key +
                                "\n-----END OPENSSH PRIVATE KEY-----\n");
    }
  }
  auto host_keys = Split(Param(p, "hk"), ',');
  if (!(host_keys.size() == 1 && host_keys[0].empty())) {
    for (auto& key : host_keys) ssh.host_key.push_back(std::move(key));
  }
  ssh.user = url.username;
  ssh.password = url.password;
  return out;
}

Result<option::Outbound> WireguardTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 0));
  const Params& p = url.params;
  TVX_ASSIGN_OR_RETURN(std::string fake_packets, GetOneOf(p, {"ifp", "wnoisecount"}));
  TVX_ASSIGN_OR_RETURN(std::string fake_delay, GetOneOf(p, {"ifpd", "wnoisedelay"}));
  TVX_ASSIGN_OR_RETURN(std::string fake_size, GetOneOf(p, {"ifps", "wpayloadsize"}));
  std::string fake_mode = Param(p, "wnoise") == "quic" ? "m4" : Param(p, "ifpm");

  option::Outbound out;
  auto& wg = NewRecord<option::WireGuardOutboundOptions>(out, "wireguard", url.name);
  wg.server = Server(url);
  wg.fake_packets = fake_packets;
  wg.fake_packets_delay = fake_delay;
  wg.fake_packets_size = fake_size;
  wg.fake_packets_mode = fake_mode;
  wg.private_key = GetOneOf(p, {"privatekey", "pk"}).value_or("");
  wg.peer_public_key = GetOneOf(p, {"peerpublickey", "publickey", "pub", "peerpub"}).value_or("");
  wg.pre_shared_key = GetOneOf(p, {"presharedkey", "psk"}).value_or("");
  if (Has(p, "workers")) {
    wg.workers = IntOrZero(Param(p, "workers"));
  }
  if (Has(p, "mtu")) {
    if (auto mtu = ParseDecimal(Param(p, "mtu")); mtu && *mtu >= 0 && *mtu <= UINT32_MAX) {
      wg.mtu = static_cast<uint32_t>(*mtu);
    }
  }
  if (Has(p, "reserved")) {
    std::vector<uint8_t> bytes;
    for (const auto& item : Split(Param(p, "reserved"), ',')) {
      auto v = ParseDecimal(item);
      if (!v || *v < 0 || *v > 255) {
        return Error::New("strconv.ParseUint: parsing \"" + item.substr(0, 32) +
                          "\": invalid reserved byte");
      }
      bytes.push_back(static_cast<uint8_t>(*v));
    }
    wg.reserved = option::Bytes(std::move(bytes));
  }
  if (auto address = GetOneOf(p, {"localaddress", "ip", "address"}); address.ok()) {
    for (auto item : Split(*address, ',')) {
      if (item.find('/') == std::string::npos) item += "/24";
      TVX_ASSIGN_OR_RETURN(auto prefix, tarvex::ParsePrefix(item));
      wg.local_address.push_back(prefix);
    }
  }
  if (wg.private_key.empty()) {
    return WarpOutbound(url.name, WarpMap(url.username, url.hostname, url.port, fake_packets,
                                          fake_size, fake_delay, fake_mode));
  }
  return out;
}

Result<option::Outbound> WarpTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 0));
  const Params& p = url.params;
  return WarpOutbound(url.name.empty() ? "WARP" : url.name,
                      WarpMap(url.username, url.hostname, url.port, Param(p, "ifp"),
                              Param(p, "ifps"), Param(p, "ifpd"), Param(p, "ifpm")));
}

Result<option::Outbound> DirectTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 0));
  option::Outbound out;
  out.type = "direct";
  out.tag = url.name;
  out.Mutable<option::DirectOutboundOptions>().dialer.tls_fragment = GetFragmentOptions(url.params);
  return out;
}

Result<option::Outbound> SocksTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 0));
  option::Outbound out;
  auto& socks = NewRecord<option::SocksOutboundOptions>(out, "socks", url.name);
  socks.server = Server(url);
  socks.username = url.username;
  socks.password = url.password;
  if (auto version = GetOneOf(url.params, {"v", "ver", "version"}); version.ok()) {
    socks.version = *version;
  }
  return out;
}

Result<option::Outbound> HttpTarvex(std::string_view link) { return HttpOutbound(link, false); }

Result<option::Outbound> HttpsTarvex(std::string_view link) { return HttpOutbound(link, true); }

Result<std::optional<option::TurnRelayOptions>> ParseTurnURL(std::string_view text) {
  if (text.empty()) return std::optional<option::TurnRelayOptions>();
  TVX_ASSIGN_OR_RETURN(RawUrl url, ParseRawUrl(text));
  if (url.scheme != "turn") return Error::New("Invalid URL scheme:" + url.scheme);
  auto parts = Split(url.HostPort(), ':');
  if (parts.size() != 2) return Error::New("Invalid host:port format");
  auto port = ParseDecimal(parts[1]);
  if (!port || *port < 0 || *port > 65535) {
    // The number the failed conversion gives: 0 for a text that is no number, the largest
    // port for one that is too large.
    bool digits =
        !parts[1].empty() && parts[1].find_first_not_of("0123456789") == std::string::npos;
    int64_t shown = digits ? 65535 : 0;
    return Error::New("Invalid server port:" + std::to_string(shown));
  }
  option::TurnRelayOptions relay;
  relay.server.server = parts[0];
  relay.server.server_port = static_cast<uint16_t>(*port);
  relay.username = url.username;
  relay.password = url.password;
  auto query = ParseQuery(url.raw_query);
  if (auto realm = query.find("realm"); realm != query.end()) relay.realm = realm->second.front();
  return std::optional<option::TurnRelayOptions>(std::move(relay));
}

Result<option::Outbound> ParseSSConfAnswer(std::string_view body, std::string_view fallback_name) {
  auto json = option::ParseJson(body);
  bool settings = json.ok() && json->is_object();
  if (settings) {
    for (const char* key : {"server", "server_port", "password", "method", "name", "prefix"}) {
      auto it = json->find(key);
      if (it != json->end() && !it->is_string()) settings = false;
    }
  }
  if (!settings) {
    std::string_view trimmed = body;
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    size_t begin = trimmed.find_first_not_of(kBlanks);
    trimmed = begin == std::string_view::npos
                  ? std::string_view()
                  : trimmed.substr(begin, trimmed.find_last_not_of(kBlanks) - begin + 1);
    return ShadowsocksTarvex(trimmed);
  }
  auto text = [&](const char* key) {
    auto it = json->find(key);
    return it == json->end() ? std::string() : it->get<std::string>();
  };
  option::Outbound out;
  auto& ss = NewRecord<option::ShadowsocksOutboundOptions>(
      out, "shadowsocks", text("name").empty() ? std::string(fallback_name) : text("name"));
  ss.server.server = text("server");
  ss.server.server_port = PortOr(text("server_port"), 443);
  ss.method = text("method");
  ss.password = text("password");
  return out;
}

}  // namespace core::parlox

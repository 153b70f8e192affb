/*
 * Turns share links into outbounds in Xray's JSON form. Each public link function parses its link
 * into parameters, has GetStreamSettingsXray build the transport part (DirectXray writes a fixed
 * one instead), adds the protocol's own server and user entries and hands the result to
 * MakeXrayOptions. The parameter map is shared, changing state: the chosen transport writes its
 * "alpn" there, and the TLS settings read it afterwards. An unknown transport or a link that
 * doesn't parse is returned as an error.
 */
#include "core/parlox/xray.h"

#include <utility>

#include "core/parlox/builders.h"
#include "core/parlox/fault.h"
#include "core/parlox/parsers.h"
#include "tarvex/option/outbound_records.h"

namespace core::parlox {

using tarvex::Error;
using tarvex::Result;
namespace option = tarvex::option;
using option::Json;

namespace {

std::string OrSlash(const std::string& path) { return path.empty() ? "/" : path; }

Json SplitToList(const std::string& text) {
  Json list = Json::array();
  for (auto& item : Split(text, ',')) list.push_back(std::move(item));
  return list;
}

// Gives nothing unless "tls" or "security" is exactly "tls", so the caller can leave the whole
// block out.
std::optional<Json> GetTLSOptionsXray(const Params& p) {
  if (Param(p, "tls") != "tls" && Param(p, "security") != "tls") return std::nullopt;
  Json tls = Json::object();
  // Without "sni" the name comes from "add", the key VmessXray also uses for the server address.
  // The host of a URL link is not consulted, so the name can be empty.
  tls["serverName"] = Param(p, "sni").empty() ? Param(p, "add") : Param(p, "sni");
  tls["rejectUnknownSni"] = false;
  auto insecure = GetOneOf(p, {"insecure", "allowinsecure"});
  tls["allowInsecure"] = insecure.ok() && (*insecure == "true" || *insecure == "1");
  // The transport has already written "alpn" when this runs, so a link's own list survives only
  // for xhttp. The two-entry default applies when the value is still empty.
  tls["alpn"] =
      !Param(p, "alpn").empty() ? SplitToList(Param(p, "alpn")) : Json::array({"h2", "http/1.1"});
  tls["fingerprint"] = Param(p, "fp");
  return tls;
}

std::optional<Json> GetMuxOptionsXray(const Params& p) {
  // Nothing here means that the callers write no "mux" key at all; "8" gives an enabled block with
  // concurrency 8.
  if (Param(p, "mux").empty()) return std::nullopt;
  return Json{{"enabled", true}, {"concurrency", IntOrZero(Param(p, "mux"))}};
}

Json GetSplitHttp(const Params& p) {
  Json xhttp = Json::object();
  xhttp["path"] = OrSlash(Param(p, "path"));
  xhttp["host"] = Param(p, "host");
  if (!Param(p, "mode").empty()) xhttp["mode"] = Param(p, "mode");
  if (Has(p, "extra")) {
    auto extra = option::ParseJson(Param(p, "extra"));
    // An "extra" that is not a JSON object discards the path, host and mode set above as well. The
    // caller gets an empty object, not an error, so the link still converts.
    if (!extra.ok() || !extra->is_object()) return Json::object();
    xhttp["extra"] = std::move(extra).value();
  }
  return xhttp;
}

// Shared by vless and trojan, which differ in the protocol name, the server entry and the key of
// the list holding it ("vnext" or "servers").
Json UrlOutbound(const UrlSchema& url, const char* protocol, Json server_entry,
                 const char* list_key, Json stream) {
  Json out = Json::object();
  out["protocol"] = protocol;
  out["settings"] = Json{{list_key, Json::array({std::move(server_entry)})}};
  out["tag"] = url.name;
  out["streamSettings"] = std::move(stream);
  if (auto mux = GetMuxOptionsXray(url.params)) out["mux"] = std::move(*mux);
  return out;
}

}  // namespace

Result<Json> GetStreamSettingsXray(Params& p) {
  // "net" wins over "type". The older names are then mapped, so the branches below and the written
  // "network" know only "xhttp" and "raw".
  std::string network = Param(p, "net");
  if (network.empty()) network = Param(p, "type");
  if (network == "splithttp") network = "xhttp";
  if (network == "tcp") network = "raw";
  const std::string path = Param(p, "path");
  const std::string host = Param(p, "host");
  Json stream = Json::object();
  stream["network"] = network;
  if (network == "h2") {
    // The host is a list for h2, but a plain string for ws and httpupgrade.
    stream["h2Settings"] = Json{{"path", OrSlash(path)}, {"host", SplitToList(host)}};
    p["alpn"] = "h2";
  } else if (network == "ws") {
    stream["wsSettings"] = Json{{"path", OrSlash(path)}, {"host", host}};
    p["alpn"] = "http/1.1";
  } else if (network == "raw") {
    stream["rawSettings"] = Json::object();
    p["alpn"] = "http/1.1";
  } else if (network == "grpc") {
    stream["grpcSettings"] = Json{{"authority", Param(p, "authority")},
                                  {"serviceName", Param(p, "servicename")},
                                  {"mode", Param(p, "mode")}};
    p["alpn"] = "h2";
  } else if (network == "quic") {
    stream["quicSettings"] = Json{{"security", Param(p, "quicSecurity")},
                                  {"key", Param(p, "key")},
                                  {"header", Json{{"type", Param(p, "headertype")}}}};
    p["alpn"] = "h3";
  } else if (network == "xhttp") {
    stream["xhttpSettings"] = GetSplitHttp(p);
    // The one transport that respects the link's choice: "alpn=h3,h2" stays, and h2 is filled in
    // only when the key is missing.
    if (!Has(p, "alpn")) p["alpn"] = "h2";
  } else if (network == "httpupgrade") {
    stream["httpupgradeSettings"] = Json{{"path", OrSlash(path)}, {"host", host}};
    p["alpn"] = "http/1.1";
  } else {
    // A link with neither "net" nor "type" ends here too, since its network is empty.
    return Error::New("unknown transport type: " + network);
  }
  // Must follow the transport branches, because it reads the "alpn" they have just written.
  if (auto tls = GetTLSOptionsXray(p)) {
    stream["security"] = "tls";
    stream["tlsSettings"] = std::move(*tls);
  }
  // Comes after TLS so that "reality" wins in "security". A link with both tls=tls and
  // security=reality carries both settings blocks.
  if (Param(p, "security") == "reality") {
    stream["security"] = "reality";
    stream["realitySettings"] =
        Json{{"serverName", Param(p, "sni").empty() ? Param(p, "add") : Param(p, "sni")},
             {"fingerprint", Param(p, "fp")},
             {"shortId", Param(p, "sid")},
             {"spiderX", Param(p, "spx")},
             {"publicKey", Param(p, "pbk")}};
  }
  return stream;
}

// Without "fragment" the outbound itself is the configuration; with it, the configuration is an
// object whose "outbounds" list holds the link's outbound first and the hop second. Readers of
// `xconfig` must expect both shapes.
option::Outbound MakeXrayOptions(const Params& params, Json outbound) {
  Json config;
  if (!Param(params, "fragment").empty()) {
    Json& stream = outbound["streamSettings"];
    // Indexing a missing key creates a null, which is made an object here. Existing socket options
    // are kept, such as those DirectXray sets.
    if (!stream.is_object()) stream = Json::object();
    Json& sockopt = stream["sockopt"];
    if (!sockopt.is_object()) sockopt = Json::object();
    sockopt["dialerProxy"] = kXrayFragmentHop;
    Json hop = Json::object();
    hop["tag"] = kXrayFragmentHop;
    hop["protocol"] = "freedom";
    hop["settings"] = Json{{"domainStrategy", "ForceIP"}};
    hop["streamSettings"] = Json{{"sockopt", Json{{"tcpNoDelay", true}}}};
    config = Json::object();
    // `outbound` is copied, not moved, here and in the other branch, because its tag is read
    // further down.
    config["outbounds"] = Json::array({outbound, std::move(hop)});
  } else {
    config = outbound;
  }
  option::Outbound out;
  out.type = "xray";
  auto tag = outbound.find("tag");
  if (tag != outbound.end() && tag->is_string()) out.tag = tag->get<std::string>();
  auto& xray = out.Mutable<option::XrayOutboundOptions>();
  // Created and switched off explicitly, so that the option is present with the value false
  // instead of being unset.
  xray.udp_over_tcp.emplace();
  xray.udp_over_tcp->enabled = false;
  xray.xconfig.value = std::move(config);
  return out;
}

Result<option::Outbound> VlessXray(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  TVX_ASSIGN_OR_RETURN(Json stream, GetStreamSettingsXray(url.params));
  Json user = Json::object();
  user["encryption"] = "none";
  user["id"] = url.username;
  if (!Param(url.params, "flow").empty()) user["flow"] = Param(url.params, "flow");
  Json server = Json::object();
  server["address"] = url.hostname;
  server["port"] = url.port;
  server["users"] = Json::array({std::move(user)});
  return MakeXrayOptions(url.params,
                         UrlOutbound(url, "vless", std::move(server), "vnext", std::move(stream)));
}

Result<option::Outbound> TrojanXray(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  TVX_ASSIGN_OR_RETURN(Json stream, GetStreamSettingsXray(url.params));
  Json server = Json::object();
  server["address"] = url.hostname;
  server["port"] = url.port;
  // A trojan link has its password in front of "@", which the parser stores as the user name.
  server["password"] = url.username;
  return MakeXrayOptions(
      url.params, UrlOutbound(url, "trojan", std::move(server), "servers", std::move(stream)));
}

// The parameters come straight from DecodeVmess, without a UrlSchema, so the outbound is put
// together here and takes its address and tag from "add" and "ps".
Result<option::Outbound> VmessXray(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(Params p, DecodeVmess(link));
  uint16_t port = PortOr(Param(p, "port"), 443);
  TVX_ASSIGN_OR_RETURN(Json stream, GetStreamSettingsXray(p));
  Json user = Json::object();
  user["id"] = Param(p, "id");
  user["security"] = Param(p, "scy").empty() ? "auto" : Param(p, "scy");
  Json server = Json::object();
  server["address"] = Param(p, "add");
  server["port"] = port;
  server["users"] = Json::array({std::move(user)});
  Json out = Json::object();
  out["protocol"] = "vmess";
  out["settings"] = Json{{"vnext", Json::array({std::move(server)})}};
  out["tag"] = Param(p, "ps");
  out["streamSettings"] = std::move(stream);
  if (auto mux = GetMuxOptionsXray(p)) out["mux"] = std::move(*mux);
  return MakeXrayOptions(p, std::move(out));
}

Result<option::Outbound> DirectXray(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(UrlSchema url, ParseUrl(link, 443));
  Json fragment = Json::object();
  auto value = GetOneOf(url.params, {"frg", "fragment"});
  if (value.ok() && !value->empty()) {
    auto parts = Split(*value, ',');
    // Parts beyond the third are ignored: "1,2,3,4" uses 1, 2 and 3, while "1,2" fails. A missing
    // or empty value is no error and leaves the object empty.
    if (parts.size() < 3) {
      return FaultError("Error in Parsing:", "fragment needs three parts: packets,length,interval",
                        CurrentTrace());
    }
    fragment["packets"] = parts[0];
    fragment["length"] = parts[1];
    fragment["interval"] = parts[2];
  }
  Json out = Json::object();
  out["protocol"] = "freedom";
  out["domainStrategy"] = "AsIs";
  out["settings"] = Json{{"fragment", std::move(fragment)}};
  out["streamSettings"] = Json{{"sockopt", Json{{"tcpNoDelay", true}, {"tcpKeepAliveIdle", 100}}}};
  out["tag"] = url.name;
  // MakeXrayOptions looks only at "fragment", so a link that uses "frg" gets the settings above
  // but no extra hop.
  return MakeXrayOptions(url.params, std::move(out));
}

}  // namespace core::parlox

/*
 * Turns the proxies of a Clash YAML document into outbounds for the engine. Reading checks size
 * and nesting, then copies each proxy into a JSON tree whose scalars stay text. Conversion picks a
 * function by the proxy's type, and the field helpers interpret the text only when a field is
 * asked for. Errors in the document's structure refuse it whole, while a field that cannot be
 * converted costs only its own proxy. The last step puts the outbounds into a configuration
 * together with the groups that select among them. The HTTP upgrade flags come from a separate
 * read of the same kind of text.
 */
#include "core/v2/config/parse/clash.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>
#include <functional>
#include <map>

#include "tarvex/option/outbound.h"

namespace core::v2::config::parse {

namespace {

using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;
using tarvex::option::Json;

// ---- YAML reading ----

// Flow collections ("[", "{") nested deeper than the limit, counted outside quotes, before the
// YAML reader sees the text (its own guard allows far more than a stack under test needs).
bool FlowTooDeep(std::string_view text) {
  // Only brackets are counted; nesting by indentation is left to the depth check in
  // Converter::Value. A closing bracket at depth zero is ignored, so the count never goes negative
  // and "]][[" still reaches 2.
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // In double quotes a backslash hides the next character, so \" does not end the text. Single
      // quotes need no such case: a doubled '' closes and opens again at once.
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxYamlDepth open levels pass; one more ends the scan.
      if (++depth > kMaxYamlDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The order matters: the size bounds the scan, and the scan must finish before the YAML reader
// starts to recurse. That reader reports malformed text by throwing, which becomes an Error here.
Result<YAML::Node> Load(std::string_view text) {
  if (text.size() > kMaxYamlBytes) return Error::New("yaml: document too large");
  if (FlowTooDeep(text)) return Error::New("yaml: nested too deeply");
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

// Copies YAML nodes into JSON and counts every visit. An anchor used through several aliases is
// counted each time it is reached, so a short text that expands into a large tree still meets the
// limits. One converter should serve a whole document, because the total count lives in the
// object.
class Converter {
 public:
  // One proxy's fields.
  Result<Json> Proxy(const YAML::Node& node) {
    proxy_visited_ = 0;
    // The proxy mapping itself is level 1.
    return Value(node, 1);
  }

 private:
  Result<Json> Value(const YAML::Node& node, int depth) {
    if (depth > kMaxYamlDepth) return Error::New("yaml: nested too deeply");
    // Both counts go up before the node is looked at, so nulls and empty collections count as
    // well.
    if (++visited_ > kMaxYamlNodes || ++proxy_visited_ > kMaxYamlNodesPerProxy)
      return Error::New("yaml: document too large");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Json(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& text = node.Scalar();
        // The YAML reader tags quoted scalars "!", which keeps them text: password: "null" is the
        // word null, while password: null is a JSON null. An empty quoted text stays an empty text
        // in the same way.
        if (node.Tag() != "!" && (text == "~" || text == "null" || text == "Null" ||
                                  text == "NULL" || text.empty())) {
          return Json(nullptr);
        }
        // Numbers and booleans stay text too: port: 443 becomes "443". A password such as 007 or
        // 1e5 thus keeps its exact spelling, and Int and Flag do the reading later.
        return Json(text);
      }
      case YAML::NodeType::Sequence: {
        Json list = Json::array();
        for (const YAML::Node& item : node) {
          TVX_ASSIGN_OR_RETURN(Json value, Value(item, depth + 1));
          list.push_back(std::move(value));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        Json object = Json::object();
        for (const auto& entry : node) {
          // An entry whose key is a list or a mapping is passed over together with its value.
          if (!entry.first.IsScalar()) continue;
          TVX_ASSIGN_OR_RETURN(Json value, Value(entry.second, depth + 1));
          // When a key is repeated, the later value replaces the earlier one.
          object[entry.first.Scalar()] = std::move(value);
        }
        return object;
      }
    }
    return Json(nullptr);
  }

  // Runs over all proxies given to this converter and is never reset.
  size_t visited_ = 0;
  // Restarted by Proxy for each proxy.
  size_t proxy_visited_ = 0;
};

// ---- field access on a proxy ----

std::string Str(const Json& p, std::string_view key) {
  // Missing, null, list and mapping all give "", so a caller cannot tell an absent field from an
  // empty one; Has exists for that.
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool Has(const Json& p, std::string_view key) {
  auto it = p.find(key);
  return it != p.end() && !it->is_null();
}

// The pointer refers into `p`; null stands for a missing key or a value that is no mapping.
const Json* Obj(const Json& p, std::string_view key) {
  auto it = p.find(key);
  return it != p.end() && it->is_object() ? &*it : nullptr;
}

// Takes the text forms that the converter leaves, in three spellings each. "yes", "on" and "1"
// give no value, which callers can tell apart from false.
std::optional<bool> Flag(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& t = value.get_ref<const std::string&>();
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// An absent or null field is false, but a present one that Flag cannot read is an error instead of
// a silent false.
Result<bool> Bool(const Json& p, std::string_view key) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return false;
  auto flag = Flag(*it);
  if (!flag) return Error::New(std::string(key) + ": not a boolean");
  return *flag;
}

// An absent or null field gives 0 without a range check, so 0 also means "not set" to the callers.
Result<int64_t> Int(const Json& p, std::string_view key, int64_t low, int64_t high) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return int64_t{0};
  if (!it->is_string()) return Error::New(std::string(key) + ": not a whole number");
  const std::string& t = it->get_ref<const std::string&>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The end check refuses trailing text: "443x" parses as 443 but stops at the x. A number too big
  // for 64 bits fails through `ec` and gets the same message.
  if (ec != std::errc() || end != t.data() + t.size())
    return Error::New(std::string(key) + ": not a whole number: " + tarvex::option::QuoteText(t));
  if (n < low || n > high) return Error::New(std::string(key) + ": out of range: " + t);
  return n;
}

// A list of texts from a YAML list or a comma-separated text.
Json Texts(const Json& p, std::string_view key) {
  // "h2, http/1.1" gives ["h2", "http/1.1"], and "a,,b" gives two items since empty parts are
  // dropped. Items of a YAML list are copied untrimmed, and those that are not text are left out.
  Json list = Json::array();
  auto it = p.find(key);
  if (it == p.end()) return list;
  if (it->is_array()) {
    for (const Json& item : *it)
      if (item.is_string()) list.push_back(item);
  } else if (it->is_string()) {
    std::string_view t = it->get_ref<const std::string&>();
    while (!t.empty()) {
      size_t comma = t.find(',');
      std::string_view part = t.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (!part.empty()) list.push_back(std::string(part));
      if (comma == std::string_view::npos) break;
      t.remove_prefix(comma + 1);
    }
  }
  return list;
}

// Header maps: texts or lists of texts.
Json Headers(const Json* headers) {
  // Values that are neither text nor a list, such as null, are dropped together with their name.
  // Callers pass what Obj returns, so null means there is no header map.
  Json out = Json::object();
  if (headers == nullptr) return out;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (it->is_string()) {
      out[it.key()] = *it;
    } else if (it->is_array()) {
      Json list = Json::array();
      for (const Json& v : *it)
        if (v.is_string()) list.push_back(v);
      out[it.key()] = std::move(list);
    }
  }
  return out;
}

// ---- blocks ----

Status SetServer(const Json& p, Json& out) {
  out["server"] = Str(p, "server");
  TVX_ASSIGN_OR_RETURN(int64_t port, Int(p, "port", 0, 65535));
  out["server_port"] = port;
  // dialer-proxy names another proxy of the document. ConvertOne uses a proxy's name as its tag,
  // so the text serves as a detour unchanged.
  if (std::string detour = Str(p, "dialer-proxy"); !detour.empty()) out["detour"] = detour;
  return Ok();
}

// `always` is for the types that need TLS whatever the proxy says: with it, tls: false has no
// effect, though a value that is not a boolean is still an error. Without TLS no block is written
// at all. The name is taken from servername first and from sni only when that is empty.
Status SetTLS(const Json& p, Json& out, bool always) {
  TVX_ASSIGN_OR_RETURN(bool tls, Bool(p, "tls"));
  if (!tls && !always) return Ok();
  Json block = {{"enabled", true}};
  std::string name = Str(p, "servername");
  if (name.empty()) name = Str(p, "sni");
  if (!name.empty()) block["server_name"] = name;
  TVX_ASSIGN_OR_RETURN(bool insecure, Bool(p, "skip-cert-verify"));
  if (insecure) block["insecure"] = true;
  if (Json alpn = Texts(p, "alpn"); !alpn.empty()) block["alpn"] = std::move(alpn);
  if (const Json* reality = Obj(p, "reality-opts")) {
    block["reality"] = {{"enabled", true},
                        {"public_key", Str(*reality, "public-key")},
                        {"short_id", Str(*reality, "short-id")}};
  }
  out["tls"] = std::move(block);
  return Ok();
}

// No network, or "tcp", means a plain connection and no transport block. An unknown network is an
// error, so the proxy is refused instead of being dialed in a way it did not ask for.
Status SetTransport(const Json& p, Json& out) {
  const std::string network = Str(p, "network");
  if (network.empty() || network == "tcp") return Ok();
  Json transport;
  if (network == "ws") {
    transport = {{"type", "ws"}};
    if (const Json* ws = Obj(p, "ws-opts")) {
      if (std::string path = Str(*ws, "path"); !path.empty()) transport["path"] = path;
      if (Json h = Headers(Obj(*ws, "headers")); !h.empty()) transport["headers"] = std::move(h);
      TVX_ASSIGN_OR_RETURN(int64_t early, Int(*ws, "max-early-data", 0, 1 << 30));
      if (early > 0) transport["max_early_data"] = early;
      if (std::string name = Str(*ws, "early-data-header-name"); !name.empty())
        transport["early_data_header_name"] = name;
    }
  } else if (network == "grpc") {
    transport = {{"type", "grpc"}};
    if (const Json* grpc = Obj(p, "grpc-opts")) {
      if (std::string name = Str(*grpc, "grpc-service-name"); !name.empty())
        transport["service_name"] = name;
    }
  } else if (network == "h2") {
    // Both h2 and http become the engine's "http" type; they differ in the options block they read
    // and in its fields.
    transport = {{"type", "http"}};
    if (const Json* h2 = Obj(p, "h2-opts")) {
      if (Json host = Texts(*h2, "host"); !host.empty()) transport["host"] = std::move(host);
      if (std::string path = Str(*h2, "path"); !path.empty()) transport["path"] = path;
    }
  } else if (network == "http") {
    transport = {{"type", "http"}};
    if (const Json* http = Obj(p, "http-opts")) {
      if (std::string method = Str(*http, "method"); !method.empty()) transport["method"] = method;
      // Here path is a list and the engine's field gets one text, so only the first is used:
      // ["/a", "/b"] gives "/a".
      if (Json paths = Texts(*http, "path"); !paths.empty()) transport["path"] = paths[0];
      if (Json h = Headers(Obj(*http, "headers")); !h.empty()) transport["headers"] = std::move(h);
    }
  } else {
    return Error::New("unsupported network: " + network);
  }
  out["transport"] = std::move(transport);
  return Ok();
}

Status SetUdp(const Json& p, Json& out) {
  // Bool alone would read a missing key as false and switch UDP off. With this check only an
  // explicit false limits the outbound to TCP.
  if (!Has(p, "udp")) return Ok();
  TVX_ASSIGN_OR_RETURN(bool udp, Bool(p, "udp"));
  if (!udp) out["network"] = "tcp";
  return Ok();
}

// ---- the eleven types ----

Status Shadowsocks(const Json& p, Json& out) {
  out["type"] = "shadowsocks";
  out["method"] = Str(p, "cipher");
  out["password"] = Str(p, "password");
  if (std::string plugin = Str(p, "plugin"); !plugin.empty()) {
    // The options become one text of key=value parts joined by ';'. For obfs, mode: http and host:
    // a.example give the parts "obfs=http" and "obfs-host=a.example".
    std::string opts;
    if (const Json* o = Obj(p, "plugin-opts")) {
      for (auto it = o->begin(); it != o->end(); ++it) {
        if (!it->is_string()) continue;
        std::string value = it->get<std::string>();
        // The plug-in's own words for the Clash keys.
        std::string key = it.key();
        if (plugin == "obfs" && key == "mode") key = "obfs";
        if (plugin == "obfs" && key == "host") key = "obfs-host";
        // The tls option is a bare word in this text: true adds "tls" without a value, false adds
        // nothing. Other booleans are written as key=value.
        if (auto flag = Flag(*it); flag && key == "tls") {
          if (*flag) opts += opts.empty() ? "tls" : ";tls";
          continue;
        }
        if (!opts.empty()) opts += ';';
        opts += key + "=" + value;
      }
    }
    // Renamed only after the loop, which still compares with the Clash name "obfs".
    if (plugin == "obfs") plugin = "obfs-local";
    out["plugin"] = plugin;
    if (!opts.empty()) out["plugin_opts"] = opts;
  }
  TVX_ASSIGN_OR_RETURN(bool uot, Bool(p, "udp-over-tcp"));
  if (uot) out["udp_over_tcp"] = true;
  return SetUdp(p, out);
}

Status ShadowsocksR(const Json& p, Json& out) {
  out["type"] = "shadowsocksr";
  out["method"] = Str(p, "cipher");
  out["password"] = Str(p, "password");
  out["obfs"] = Str(p, "obfs");
  out["obfs_param"] = Str(p, "obfs-param");
  out["protocol"] = Str(p, "protocol");
  out["protocol_param"] = Str(p, "protocol-param");
  return SetUdp(p, out);
}

Status VMess(const Json& p, Json& out) {
  out["type"] = "vmess";
  out["uuid"] = Str(p, "uuid");
  std::string cipher = Str(p, "cipher");
  // A missing cipher leaves the choice to the engine as "auto".
  out["security"] = cipher.empty() ? "auto" : cipher;
  TVX_ASSIGN_OR_RETURN(int64_t alter_id, Int(p, "alterId", 0, 65535));
  if (alter_id > 0) out["alter_id"] = alter_id;
  TVX_RETURN_IF_ERROR(SetTLS(p, out, false));
  TVX_RETURN_IF_ERROR(SetTransport(p, out));
  return SetUdp(p, out);
}

Status VLESS(const Json& p, Json& out) {
  out["type"] = "vless";
  out["uuid"] = Str(p, "uuid");
  if (std::string flow = Str(p, "flow"); !flow.empty()) out["flow"] = flow;
  // Reality runs inside the TLS block, so its options switch the block on even when the proxy does
  // not say tls: true.
  TVX_RETURN_IF_ERROR(SetTLS(p, out, Obj(p, "reality-opts") != nullptr));
  TVX_RETURN_IF_ERROR(SetTransport(p, out));
  return SetUdp(p, out);
}

Status Trojan(const Json& p, Json& out) {
  out["type"] = "trojan";
  out["password"] = Str(p, "password");
  // For trojan TLS is not optional, so the block is written even without a tls key.
  TVX_RETURN_IF_ERROR(SetTLS(p, out, true));
  TVX_RETURN_IF_ERROR(SetTransport(p, out));
  return SetUdp(p, out);
}

Status Socks(const Json& p, Json& out) {
  out["type"] = "socks";
  out["version"] = "5";
  if (std::string user = Str(p, "username"); !user.empty()) out["username"] = user;
  if (std::string pass = Str(p, "password"); !pass.empty()) out["password"] = pass;
  return SetUdp(p, out);
}

Status Http(const Json& p, Json& out) {
  out["type"] = "http";
  if (std::string user = Str(p, "username"); !user.empty()) out["username"] = user;
  if (std::string pass = Str(p, "password"); !pass.empty()) out["password"] = pass;
  return SetTLS(p, out, false);
}

// "30 Mbps" or "30": the number of megabits per second.
Result<int64_t> Mbps(const Json& p, std::string_view key) {
  std::string t = Str(p, key);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (t.empty()) return int64_t{0};
  // At most nine digits are taken, which keeps the conversion below within range. Text that does
  // not start with a digit, such as "fast", is refused, while an absent rate has already returned
  // 0.
  if (digits == 0 || digits > 9) return Error::New(std::string(key) + ": not a rate: " + t);
  return std::stoll(t.substr(0, digits));
}

Status Hysteria(const Json& p, Json& out) {
  out["type"] = "hysteria";
  TVX_ASSIGN_OR_RETURN(int64_t up, Mbps(p, "up"));
  TVX_ASSIGN_OR_RETURN(int64_t down, Mbps(p, "down"));
  // Both rates are written even when they are 0; Hysteria2 leaves a zero rate out instead.
  out["up_mbps"] = up;
  out["down_mbps"] = down;
  if (std::string obfs = Str(p, "obfs"); !obfs.empty()) out["obfs"] = obfs;
  // Two spellings of the key are accepted, and the one with the hyphen wins.
  std::string auth = Str(p, "auth-str");
  if (auth.empty()) auth = Str(p, "auth_str");
  if (!auth.empty()) out["auth_str"] = auth;
  return SetTLS(p, out, true);
}

Status Hysteria2(const Json& p, Json& out) {
  out["type"] = "hysteria2";
  out["password"] = Str(p, "password");
  TVX_ASSIGN_OR_RETURN(int64_t up, Mbps(p, "up"));
  TVX_ASSIGN_OR_RETURN(int64_t down, Mbps(p, "down"));
  if (up > 0) out["up_mbps"] = up;
  if (down > 0) out["down_mbps"] = down;
  if (std::string obfs = Str(p, "obfs"); !obfs.empty())
    out["obfs"] = {{"type", obfs}, {"password", Str(p, "obfs-password")}};
  return SetTLS(p, out, true);
}

Status WireGuard(const Json& p, Json& out) {
  out["type"] = "wireguard";
  out["private_key"] = Str(p, "private-key");
  out["peer_public_key"] = Str(p, "public-key");
  if (std::string psk = Str(p, "pre-shared-key"); !psk.empty()) out["pre_shared_key"] = psk;
  Json addresses = Json::array();
  if (std::string ip = Str(p, "ip"); !ip.empty())
    addresses.push_back(ip.find('/') == std::string::npos ? ip + "/32" : ip);
  if (std::string ip = Str(p, "ipv6"); !ip.empty())
    addresses.push_back(ip.find('/') == std::string::npos ? ip + "/128" : ip);
  out["local_address"] = std::move(addresses);
  if (auto it = p.find("reserved"); it != p.end() && it->is_array()) {
    Json bytes = Json::array();
    for (const Json& b : *it) {
      // Int reads a field of an object, so each item is wrapped in one to get the same checks:
      // "300" is refused as out of range. A reserved value given as text is passed on unchanged
      // further down.
      Json one = {{"b", b}};
      TVX_ASSIGN_OR_RETURN(int64_t n, Int(one, "b", 0, 255));
      bytes.push_back(n);
    }
    out["reserved"] = std::move(bytes);
  } else if (std::string text = Str(p, "reserved"); !text.empty()) {
    out["reserved"] = text;
  }
  TVX_ASSIGN_OR_RETURN(int64_t mtu, Int(p, "mtu", 0, 65535));
  if (mtu > 0) out["mtu"] = mtu;
  return SetUdp(p, out);
}

Status Tuic(const Json& p, Json& out) {
  out["type"] = "tuic";
  out["uuid"] = Str(p, "uuid");
  out["password"] = Str(p, "password");
  if (std::string cc = Str(p, "congestion-controller"); !cc.empty()) out["congestion_control"] = cc;
  if (std::string mode = Str(p, "udp-relay-mode"); !mode.empty()) out["udp_relay_mode"] = mode;
  TVX_ASSIGN_OR_RETURN(bool zero_rtt, Bool(p, "reduce-rtt"));
  if (zero_rtt) out["zero_rtt_handshake"] = true;
  TVX_ASSIGN_OR_RETURN(int64_t heartbeat, Int(p, "heartbeat-interval", 0, 1 << 30));
  // The number is in milliseconds and the engine's field takes a duration text, so 10000 becomes
  // "10000ms".
  if (heartbeat > 0) out["heartbeat"] = std::to_string(heartbeat) + "ms";
  return SetTLS(p, out, true);
}

using TypeConverter = Status (*)(const Json&, Json&);

// The match is exact, including case; null means the type has no converter.
TypeConverter ConverterOf(std::string_view type) {
  static const std::map<std::string_view, TypeConverter> kTypes = {
      {"ss", Shadowsocks}, {"ssr", ShadowsocksR},   {"vmess", VMess},
      {"vless", VLESS},    {"trojan", Trojan},      {"socks5", Socks},
      {"http", Http},      {"hysteria", Hysteria},  {"hysteria2", Hysteria2},
      {"wireguard", WireGuard}, {"tuic", Tuic}};
  auto it = kTypes.find(type);
  return it == kTypes.end() ? nullptr : it->second;
}

Result<Json> ConvertOne(const Json& proxy) {
  // A proxy without a type gives an empty text here and ends in the same error as an unknown one.
  const std::string type = Str(proxy, "type");
  TypeConverter convert = ConverterOf(type);
  if (convert == nullptr) return Error::New("unsupported proxy type: " + tarvex::option::QuoteText(type));
  Json out = Json::object();
  // Each converter overwrites this null with the engine's own type name, which can differ from the
  // Clash one, as with "ss" and "shadowsocks".
  out["type"] = nullptr;  // first key
  out["tag"] = Str(proxy, "name");
  TVX_RETURN_IF_ERROR(SetServer(proxy, out));
  TVX_RETURN_IF_ERROR(convert(proxy, out));
  // What the engine's reader refuses is refused here, proxy by proxy.
  tarvex::option::Outbound outbound;
  tarvex::option::JsonPath path;
  // The record serves only as a check and is then discarded; the caller gets the JSON tree.
  TVX_RETURN_IF_ERROR(tarvex::option::ReadValue(out, outbound, path));
  return out;
}

}  // namespace

// `proxies` has three outcomes: it stays unset for an empty document or one without the key, it is
// an empty list when the key is there with no value, and otherwise it holds one tree per entry in
// document order. One entry that is not a mapping refuses the whole document.
Result<ClashDocument> ReadClashDocument(std::string_view text) {
  TVX_ASSIGN_OR_RETURN(YAML::Node root, Load(text));
  ClashDocument doc;
  // The YAML library can also throw while nodes are being read, not just while the text is parsed,
  // so this part has a guard of its own.
  try {
    if (root.IsNull() || !root.IsDefined()) return doc;
    if (!root.IsMap()) return Error::New("yaml: document is not a mapping");
    const YAML::Node proxies = root["proxies"];
    if (!proxies.IsDefined()) return doc;
    if (proxies.IsNull()) {
      doc.proxies.emplace();
      return doc;
    }
    if (!proxies.IsSequence()) return Error::New("yaml: proxies is not a list");
    // Shared by all entries so that the node limit of the document adds up across them.
    Converter converter;
    std::vector<Json> list;
    for (size_t i = 0; i < proxies.size(); ++i) {
      const YAML::Node item = proxies[i];
      if (!item.IsMap()) return Error::New("yaml: proxy " + std::to_string(i) + " is not a mapping");
      TVX_ASSIGN_OR_RETURN(Json proxy, converter.Proxy(item));
      list.push_back(std::move(proxy));
    }
    doc.proxies = std::move(list);
    return doc;
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

// Entry i of the result belongs to entry i of the proxies list, so a flag is added for every
// proxy, whatever its type. A document without proxies gives an empty result.
Result<std::vector<bool>> ReadHttpUpgradeFlags(std::string_view text) {
  TVX_ASSIGN_OR_RETURN(YAML::Node root, Load(text));
  std::vector<bool> flags;
  try {
    if (!root.IsMap()) return flags;
    const YAML::Node proxies = root["proxies"];
    if (!proxies.IsDefined() || proxies.IsNull()) return flags;
    if (!proxies.IsSequence()) return Error::New("yaml: proxies is not a list");
    for (size_t i = 0; i < proxies.size(); ++i) {
      const YAML::Node item = proxies[i];
      if (!item.IsMap()) return Error::New("yaml: proxy is not a mapping");
      bool flag = false;
      // A missing or null value at either level leaves the flag false; one of the wrong kind
      // refuses the whole read.
      const YAML::Node ws = item["ws-opts"];
      if (ws.IsDefined() && !ws.IsNull()) {
        if (!ws.IsMap()) return Error::New("yaml: ws-opts is not a mapping");
        const YAML::Node upgrade = ws["v2ray-http-upgrade"];
        if (upgrade.IsDefined() && !upgrade.IsNull()) {
          if (!upgrade.IsScalar()) return Error::New("yaml: v2ray-http-upgrade is not a boolean");
          auto value = Flag(Json(upgrade.Scalar()));
          if (!value) return Error::New("yaml: v2ray-http-upgrade is not a boolean");
          flag = *value;
        }
      }
      flags.push_back(flag);
    }
    return flags;
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

// A failing proxy does not stop the others, so the result can hold outbounds and an error at once.
// Failed ones leave no gap: with three proxies and the second refused there are two outbounds, and
// positions no longer match the input.
ConvertedProxies ConvertClashProxies(const std::vector<Json>& proxies) {
  ConvertedProxies result;
  std::vector<Error> failures;
  for (const Json& proxy : proxies) {
    auto converted = ConvertOne(proxy);
    if (converted.ok()) {
      result.outbounds.push_back(std::move(*converted));
    } else {
      failures.push_back(
          Error::Wrap("proxy " + tarvex::option::QuoteText(Str(proxy, "name")), converted.error()));
    }
  }
  result.error = Error::Join(failures);
  return result;
}

// Replaces the whole outbounds list of `config` and leaves its other keys alone. The select group
// comes first, then the converted outbounds in their order, the three fixed ones, and the urltest
// group last.
Result<std::string> PlaceClashOutbounds(std::string_view config, const std::vector<Json>& outbounds) {
  TVX_ASSIGN_OR_RETURN(Json doc, tarvex::option::ParseJson(config));
  if (!doc.is_object()) return Error::New("configuration is not a JSON object");
  Json members = Json::array();
  for (const Json& outbound : outbounds) {
    const std::string tag = Str(outbound, "tag");
    // An outbound without a tag cannot be named by a group, and a shadowtls one is not offered as
    // a choice. Both still go into the list.
    if (!tag.empty() && Str(outbound, "type") != "shadowtls") members.push_back(tag);
  }
  // Filled from `members` before that list is moved into the urltest group below. With urltest as
  // first member and default, select is usable even when there are no other tags.
  Json select_members = Json::array({"urltest"});
  for (const Json& tag : members) select_members.push_back(tag);
  Json list = Json::array();
  list.push_back({{"type", "selector"},
                  {"tag", "select"},
                  {"outbounds", std::move(select_members)},
                  {"default", "urltest"}});
  for (const Json& outbound : outbounds) list.push_back(outbound);
  list.push_back({{"type", "direct"}, {"tag", "direct"}});
  list.push_back({{"type", "block"}, {"tag", "block"}});
  list.push_back({{"type", "dns"}, {"tag", "dns-out"}});
  list.push_back({{"type", "urltest"}, {"tag", "urltest"}, {"outbounds", std::move(members)}});
  doc["outbounds"] = std::move(list);
  return tarvex::option::DumpJson(doc, 2);
}

}  // namespace core::v2::config::parse

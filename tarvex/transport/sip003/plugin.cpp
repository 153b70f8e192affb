#include "tarvex/transport/sip003/plugin.h"

#include <charconv>

#include "tarvex/common/muxcool/muxcool.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/transport.h"
#include "tarvex/option/v2ray_transport.h"
#include "tarvex/transport/simpleobfs/obfs.h"
#include "tarvex/transport/v2ray/v2ray.h"

namespace tarvex::transport::sip003 {

namespace {

// Reads up to the first unescaped byte of `stops` (or the end); returns the text without its
// escaping backslashes and the bytes consumed.
Result<std::pair<std::string, size_t>> ReadUnescaped(std::string_view s, std::string_view stops) {
  std::string out;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i >= s.size())
        return Error::New("nothing following final escape in " + option::QuoteText(s));
      out.push_back(s[i]);
      continue;
    }
    if (stops.find(s[i]) != std::string_view::npos) break;
    out.push_back(s[i]);
  }
  return std::pair(std::move(out), i);
}

class ObfsLocal final : public Plugin {
 public:
  ObfsLocal(std::shared_ptr<adapter::Dialer> dialer, Destination server, bool tls, std::string host)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        tls_(tls),
        host_(std::move(host)),
        port_(std::to_string(server_.port)) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) override {
    auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!conn.ok()) co_return conn.error();
    if (tls_) co_return simpleobfs::NewTLSObfs(std::move(*conn), host_);
    co_return simpleobfs::NewHTTPObfs(std::move(*conn), host_, port_);
  }

 private:
  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_;
  bool tls_;
  std::string host_;
  std::string port_;
};

Result<std::shared_ptr<Plugin>> NewObfsLocal(const Context&, const Args& args, adapter::Router*,
                                             std::shared_ptr<adapter::Dialer> dialer,
                                             const Destination& server) {
  std::string mode = args.GetOr("obfs", "http");
  std::string host = args.GetOr("obfs-host", "");
  if (mode != "http" && mode != "tls") return Error::New("unknown obfs mode " + mode);
  return std::shared_ptr<Plugin>(
      std::make_shared<ObfsLocal>(std::move(dialer), server, mode == "tls", std::move(host)));
}

// A stream transport serving as the plug-in.
class TransportPlugin final : public Plugin {
 public:
  TransportPlugin(std::shared_ptr<adapter::V2RayClientTransport> transport, bool mux)
      : transport_(std::move(transport)), mux_(mux) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) override {
    auto conn = co_await transport_->DialContext(ctx);
    if (!conn.ok() || !mux_) co_return conn;
    co_return common::muxcool::NewClientConn(
        std::move(*conn),
        Destination(std::string(common::muxcool::kMarkerDomain), common::muxcool::kMarkerPort));
  }

 private:
  std::shared_ptr<adapter::V2RayClientTransport> transport_;
  bool mux_;
};

// strconv.Atoi's forms: an optional sign, decimal digits, nothing else.
Result<long long> Atoi(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  if (!syntax)
    return Error::New("strconv.Atoi: parsing " + option::QuoteText(text) + ": invalid syntax");
  long long value = 0;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Error::New("strconv.Atoi: parsing " + option::QuoteText(text) + ": value out of range");
  }
  return value;
}

Result<std::shared_ptr<Plugin>> NewV2RayPlugin(const Context& ctx, const Args& args,
                                               adapter::Router*,
                                               std::shared_ptr<adapter::Dialer> dialer,
                                               const Destination& server) {
  option::OutboundTLSOptions tls_options;
  if (args.Has("tls")) tls_options.enabled = true;
  if (const auto* cert = args.Get("cert")) tls_options.certificate_path = *cert;
  if (const auto* raw = args.Get("certRaw")) {
    tls_options.certificate = option::Listable<std::string>(
        {"-----BEGIN CERTIFICATE-----\n" + *raw + "\n-----END CERTIFICATE-----"});
  }
  std::string mode = args.GetOr("mode", "websocket");
  std::string http_host = kDefaultV2RayHost;
  if (const auto* host = args.Get("host")) {
    http_host = *host;
    tls_options.server_name = *host;
  }
  std::string path = args.GetOr("path", "/");

  common::tls::ConfigPtr tls_config;
  if (tls_options.enabled) {
    TVX_ASSIGN_OR_RETURN(tls_config, common::tls::NewClient(ctx, server.Host(), tls_options));
  }

  option::V2RayTransportOptions transport;
  long long mux = 0;
  if (mode == "websocket") {
    transport.type = "ws";
    auto& ws = transport.Mutable<option::V2RayWebsocketOptions>();
    ws.path = path;
    ws.headers.values["Host"] = option::Listable<std::string>({http_host});
    mux = 1;
    if (const auto* text = args.Get("mux")) {
      auto parsed = Atoi(*text);
      if (!parsed.ok()) return Error::Wrap("parse mux value", parsed.error());
      mux = *parsed;
    }
  } else if (mode == "quic") {
    transport.type = "quic";
    transport.Mutable<option::V2RayQUICOptions>();
  } else {
    return Error::New("v2ray-plugin: unknown mode: " + mode);
  }

  // The transport lives as long as the outbound, not as long as this call's context.
  TVX_ASSIGN_OR_RETURN(auto client,
                       transport::v2ray::NewClientTransport(Context(), std::move(dialer), server,
                                                            transport, std::move(tls_config)));
  return std::shared_ptr<Plugin>(std::make_shared<TransportPlugin>(std::move(client), mux > 0));
}

const std::map<std::string, PluginConstructor, std::less<>>& Registry() {
  static const std::map<std::string, PluginConstructor, std::less<>> registry = {
      {"obfs-local", NewObfsLocal},
      {"v2ray-plugin", NewV2RayPlugin},
  };
  return registry;
}

}  // namespace

const std::string* Args::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

Result<Args> ParsePluginOptions(std::string_view text) {
  Args args;
  size_t i = 0;
  while (i < text.size()) {
    TVX_ASSIGN_OR_RETURN(auto key, ReadUnescaped(text.substr(i), "=;"));
    if (key.first.empty()) return Error::New("empty key in " + option::QuoteText(key.first));
    i += key.second;
    if (i >= text.size() || text[i] == ';') {
      args.Add(std::move(key.first), "1");
      ++i;
      continue;
    }
    TVX_ASSIGN_OR_RETURN(auto value, ReadUnescaped(text.substr(i + 1), ";"));
    i += 1 + value.second + 1;
    args.Add(std::move(key.first), std::move(value.first));
  }
  return args;
}

Result<std::shared_ptr<Plugin>> CreatePlugin(const Context& ctx, std::string_view name,
                                             std::string_view options, adapter::Router* router,
                                             std::shared_ptr<adapter::Dialer> dialer,
                                             const Destination& server) {
  auto args = ParsePluginOptions(options);
  if (!args.ok()) return Error::Wrap("parse plugin_opts", args.error());
  auto it = Registry().find(name);
  if (it == Registry().end()) return Error::New("plugin not found: " + std::string(name));
  return it->second(ctx, *args, router, std::move(dialer), server);
}

}  // namespace tarvex::transport::sip003

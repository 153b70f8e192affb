#pragma once

// SIP003 plug-ins of the Shadowsocks outbound, run inside the engine (no plug-in process is
// started): "obfs-local" wraps each server connection in simple-obfs camouflage, and
// "v2ray-plugin" carries it over the WebSocket or QUIC stream transport, optionally with TLS
// and a single-stream Mux.Cool wrapper.
//
// Option texts are "key=value" or bare "key" entries separated by ";"; a backslash takes the
// next character literally. A bare key has the value "1"; a repeated key collects its values
// in order and the first one counts.
//
// Plug-ins hold only their configuration and may dial from many tasks at once; each dial makes
// a fresh connection owned by the caller.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/router.h"

namespace tarvex::transport::sip003 {

namespace asio = boost::asio;

// Key -> its values in order of appearance.
class Args {
 public:
  void Add(std::string key, std::string value) {
    values_[std::move(key)].push_back(std::move(value));
  }
  // The first value of `key`, if it has one.
  const std::string* Get(std::string_view key) const;
  std::string GetOr(std::string_view key, std::string fallback) const {
    const std::string* v = Get(key);
    return v ? *v : std::move(fallback);
  }
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  const std::map<std::string, std::vector<std::string>, std::less<>>& values() const {
    return values_;
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses an option text. Failures: `empty key in ""` for an entry that begins with "=" or ";";
// "nothing following final escape in " and the quoted text from the start of the key or value
// being read, for a text that ends in a lone backslash.
Result<Args> ParsePluginOptions(std::string_view text);

class Plugin {
 public:
  virtual ~Plugin() = default;
  // A new connection to the Shadowsocks server, already wrapped.
  virtual asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) = 0;
};

using PluginConstructor = std::function<Result<std::shared_ptr<Plugin>>(
    const Context& ctx, const Args& args, adapter::Router* router,
    std::shared_ptr<adapter::Dialer> dialer, const Destination& server)>;

// Parses `options` and builds the plug-in `name` (exact, case-sensitive). Failures:
// "parse plugin_opts: " and the parse error; "plugin not found: " and the name; the
// constructor's own errors unchanged:
//   obfs-local: "unknown obfs mode " and the mode (`obfs` "http", the default, or "tls");
//   v2ray-plugin: TLS client errors, "v2ray-plugin: unknown mode: " and the mode,
//   "parse mux value: " and the conversion error, the transport's errors ("TLS required" for
//   "quic" without `tls`).
Result<std::shared_ptr<Plugin>> CreatePlugin(const Context& ctx, std::string_view name,
                                             std::string_view options, adapter::Router* router,
                                             std::shared_ptr<adapter::Dialer> dialer,
                                             const Destination& server);

// The host name the WebSocket mode of v2ray-plugin sends when `host` is not given.
inline constexpr char kDefaultV2RayHost[] = "cloudfront.com";

}  // namespace tarvex::transport::sip003

/*
 * Builds the Clash API server from its options, runs its lifecycle and decides what each HTTP
 * request may do. NewServer checks the options and fills a Server; Start binds the listener, whose
 * handler makes a Routes object for each Exchange and awaits Run. Run checks the origin, sets the
 * CORS headers, branches off to the dashboard, then checks host and secret before Dispatch picks a
 * route by path segments and method. mu_ guards the mode, its hook, the listen address and the
 * listener objects. Close cancels the serve context and then drops the connections.
 */
#include "tarvex/experimental/clashapi/server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/own_listeners.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/start_up.h"
#include "tarvex/common/strings.h"
#include "tarvex/constant/path.h"
#include "tarvex/constant/proxy.h"
#include "tarvex/constant/version.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/experimental/clashapi/internal/http_server.h"
#include "tarvex/experimental/servers.h"
#include "tarvex/log/file_service.h"
#include "tarvex/outbound/group/selector.h"

namespace tarvex::experimental::clashapi {

namespace asio = boost::asio;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using internal::Exchange;
using internal::JSONText;
using internal::Message;

// Uses the IoPool registered in the context when there is one. Otherwise all callers share one
// fallback pool, made on first use and never deleted, so no destructor can stop it at process exit
// while something still runs on it.
asio::any_io_executor internal::ExecutorFor(const Context& ctx) {
  if (auto pool = ServiceFromContext<common::IoPool>(ctx)) return pool->executor();
  static auto* pool = new common::IoPool(2);
  return pool->executor();
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SecretEquals(std::string_view given, std::string_view secret) {
  // Digests of equal length, compared in constant time: neither the secret's bytes nor its
  // length show in the timing.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), b);
  return CRYPTO_memcmp(a, b, sizeof(a)) == 0;
}

// The host part of a Host header ("[::1]:9090" -> "::1").
std::string HostOfHeader(std::string_view host) {
  // Brackets mark an IPv6 literal, whose own colons must not be taken for the port separator. A
  // missing closing bracket is tolerated: "[::1" also gives "::1".
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    return std::string(end == std::string_view::npos ? host.substr(1) : host.substr(1, end - 1));
  }
  // Cuts a port only when there is exactly one colon: "localhost:9090" gives "localhost", while a
  // bare "::1" has several and is returned whole.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

// Matches an origin against a list, ignoring case. An entry is "*", an exact origin, or a pattern
// in which the first star stands for any run of characters, an empty one included.
bool OriginAllowed(const std::vector<std::string>& allowed, const std::string& origin) {
  std::string o = Lower(origin);
  for (const auto& entry : allowed) {
    std::string a = Lower(entry);
    if (a == "*") return true;
    auto star = a.find('*');
    if (star == std::string::npos) {
      if (a == o) return true;
      continue;
    }
    std::string prefix = a.substr(0, star), suffix = a.substr(star + 1);
    if (o.size() >= prefix.size() + suffix.size() && o.compare(0, prefix.size(), prefix) == 0 &&
        o.compare(o.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// The origins of pages on this machine: without a secret only they (and requests without an
// origin, which do not come from a web page) may use the API.
const std::vector<std::string>& LoopbackOrigins() {
  static const std::vector<std::string> origins = {
      "http://127.0.0.1",   "http://127.0.0.1:*",   "http://localhost",   "http://localhost:*",
      "http://[::1]",       "http://[::1]:*",       "https://127.0.0.1",  "https://127.0.0.1:*",
      "https://localhost",  "https://localhost:*",  "https://[::1]",      "https://[::1]:*",
  };
  return origins;
}

// Case-sensitive, so Cors upper-cases the method a preflight asks for before calling this. HEAD
// and OPTIONS are not in the list and get no allow-origin header.
bool MethodAllowed(std::string_view method) {
  static const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (const char* m : kMethods) {
    if (method == m) return true;
  }
  return false;
}

// Splits a comma-separated header value, trims spaces and tabs and drops empty parts:
// "content-type, ,authorization" gives two names. An empty value gives an empty list, which Cors
// accepts as no headers requested.
std::vector<std::string> SplitHeaders(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Wraps a redirect target in the header list that Exchange::Reply takes as its last argument.
std::vector<std::pair<std::string, std::string>> Location(std::string target) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Location", std::move(target));
  return headers;
}

// True for "localhost" in any case and for a loopback address literal. No name is resolved here,
// so another name that points at this machine does not count.
bool IsLoopbackHost(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  auto addr = ParseAddr(std::string(host));
  return addr.ok() && addr->IsLoopback();
}

// ---------------------------------------------------------------------------------------------
// Construction, modes, lifecycle.

Result<std::shared_ptr<adapter::ClashServer>> NewServer(
    const Context& ctx, adapter::Router* router, std::shared_ptr<log::ObservableFactory> factory,
    const option::ClashAPIOptions& options) {
  // Any of these old fields is refused outright, so a configuration that still sets them fails to
  // start instead of losing its storage unnoticed.
  if (options.store_mode || options.store_selected || options.store_fakeip ||
      !options.cache_file.empty() || !options.cache_id.empty()) {
    return Error::New(
        "cache_file and related fields in Clash API is deprecated in Tarvex 1.8.0, use "
        "experimental.cache_file instead.");
  }
  if (!options.external_controller.empty() && options.secret.empty()) {
    auto listen = ParseDestination(options.external_controller);
    std::string host = listen.ok() ? listen->Host() : "";
    if (!listen.ok() || !IsLoopbackHost(host)) {
      return Error::New("external controller " + options.external_controller +
                        " is not a loopback address: set a secret to serve the API on it");
    }
  }
  std::shared_ptr<Server> server(new Server());
  server->ctx_ = ctx;
  server->router_ = router;
  server->log_factory_ = factory;
  server->logger_ = factory ? factory->NewLogger("clash-api") : nullptr;
  server->options_ = options;
  server->mode_list_ = options.mode_list;
  server->history_ = ServiceFromContext<common::urltest::HistoryStorage>(ctx);
  // Falls back to a private history, so the routes can dereference history_ without a check.
  if (!server->history_) server->history_ = std::make_shared<common::urltest::HistoryStorage>();
  server->mode_ = options.default_mode.empty() ? "Rule" : options.default_mode;
  // Makes sure the starting mode can be selected again later: with no default and the list
  // "Global", "Direct", the list becomes "Rule", "Global", "Direct". SetMode accepts only modes
  // from this list.
  if (std::find(server->mode_list_.begin(), server->mode_list_.end(), server->mode_) ==
      server->mode_list_.end()) {
    server->mode_list_.insert(server->mode_list_.begin(), server->mode_);
  }
  if (!options.external_ui.empty()) {
    std::string folder = constant::ExpandEnv(options.external_ui);
    const PathPolicy* policy = ctx.Value<PathPolicy>();
    if (policy == nullptr || !policy->allow_outside_working_folder) {
      // Checked after the environment variables are expanded, since a variable may bring in an
      // absolute path. A folder that is empty after expansion is refused as well.
      bool escapes = folder.empty() || folder.front() == '/';
      for (size_t start = 0; !escapes && start <= folder.size();) {
        size_t slash = folder.find('/', start);
        // Compares whole path elements, so "ui/../x" is refused while "..ui" and "a..b" are
        // allowed.
        if (folder.substr(start, slash - start) == "..") escapes = true;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      if (escapes) {
        return Error::New("external_ui must stay inside the working folder: " + folder);
      }
    }
    // A relative folder is resolved by the file service when one is registered, and otherwise
    // stays relative to the process's working directory.
    if (!folder.empty() && folder.front() != '/') {
      auto files = ServiceFromContext<log::FileService>(ctx);
      folder = files ? files->ResolvePath(folder) : folder;
    }
    server->external_ui_ = folder;
  }
  // Starts from an empty context instead of `ctx`. It is cancelled by Close, and group delay tests
  // derive their lifetime from it.
  std::tie(server->serve_ctx_, server->cancel_serve_) = WithCancel(Context());
  return std::shared_ptr<adapter::ClashServer>(server);
}

TVX_START_UP void Register() {
  RegisterClashServerConstructor([](const Context& ctx, adapter::Router* router,
                                    std::shared_ptr<log::ObservableFactory> factory,
                                    const option::ClashAPIOptions& options) {
    return NewServer(ctx, router, std::move(factory), options);
  });
}

Server::~Server() { (void)Close(); }

std::string Server::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

std::string Server::ListenAddress() const {
  std::lock_guard lock(mu_);
  return listen_address_;
}

void Server::SetModeUpdateHook(std::shared_ptr<common::Channel<int>> hook) {
  std::lock_guard lock(mu_);
  mode_hook_ = std::move(hook);
}

// Restores the mode kept in the cache file, in place of the default. A stored mode that matches no
// entry of the list, ignoring case, is passed over and the default stays.
Status Server::PreStart() {
  auto cache = ServiceFromContext<adapter::CacheFile>(ctx_);
  if (!cache) return Ok();
  std::string stored = cache->LoadMode();
  for (const auto& entry : mode_list_) {
    if (Lower(entry) == Lower(stored)) {
      std::lock_guard lock(mu_);
      mode_ = stored;
      break;
    }
  }
  return Ok();
}

void Server::SetMode(const std::string& requested) {
  // Points into mode_list_, so the list must not change while this method runs.
  const std::string* resolved = nullptr;
  // An exact match goes first so that entries differing only in case stay selectable: with "rule"
  // and "Rule" in the list, asking for "Rule" gets the second. An unknown mode changes nothing and
  // reports no error.
  for (const auto& entry : mode_list_) {
    if (entry == requested) {
      resolved = &entry;
      break;
    }
  }
  if (resolved == nullptr) {
    for (const auto& entry : mode_list_) {
      if (Lower(entry) == Lower(requested)) {
        resolved = &entry;
        break;
      }
    }
  }
  if (resolved == nullptr) return;
  std::shared_ptr<common::Channel<int>> hook;
  {
    std::lock_guard lock(mu_);
    // Asking for the current mode stops here, without waking the hook, clearing the DNS cache or
    // writing to the cache file.
    if (mode_ == *resolved) return;
    mode_ = *resolved;
    // Copied under the lock and used after it is released, so neither the push nor the slower
    // steps below hold up callers of Mode().
    hook = mode_hook_;
  }
  if (hook) hook->TryPush(0);
  if (router_ != nullptr) router_->ClearDNSCache();
  if (auto cache = ServiceFromContext<adapter::CacheFile>(ctx_)) {
    // A failed save is only logged; the new mode is already in force and stays so.
    if (Status s = cache->StoreMode(*resolved); !s.ok() && logger_) {
      logger_->Error(Error::Wrap("save mode", s.error()));
    }
  }
  if (logger_) logger_->Info("updated mode: ", *resolved);
}

std::pair<adapter::StreamPtr, adapter::TrackerPtr> Server::RoutedConnection(
    const Context&, adapter::StreamPtr conn, const adapter::InboundContext& metadata,
    std::shared_ptr<adapter::Rule> matched) {
  // The connection moves into the tracker, so the caller must go on with the returned stream and
  // not with the one it passed in. The second value is the same tracker in its other role.
  auto tracker = trafficontrol::NewTCPTracker(std::move(conn), traffic_, router_,
                                              std::move(matched), metadata);
  return {trafficontrol::AsStream(tracker), tracker};
}

std::pair<adapter::PacketConnPtr, adapter::TrackerPtr> Server::RoutedPacketConnection(
    const Context&, adapter::PacketConnPtr conn, const adapter::InboundContext& metadata,
    std::shared_ptr<adapter::Rule> matched) {
  auto tracker = trafficontrol::NewUDPTracker(std::move(conn), traffic_, router_,
                                              std::move(matched), metadata);
  return {trafficontrol::AsPacketConn(tracker), tracker};
}

Status Server::Start() {
  // Without a controller address the server still keeps modes and trackers but opens no port.
  if (options_.external_controller.empty()) return Ok();
  if (!external_ui_.empty()) Routes::CheckAndDownloadExternalUI(*this);
  auto listen = ParseDestination(options_.external_controller);
  if (!listen.ok()) return Error::Wrap("external controller listen error", listen.error());
  std::string host = listen->Host();
  // Listen takes an IP address as text, not a name, so "localhost" is turned into one first.
  if (Lower(host) == "localhost") host = "127.0.0.1";
  // The server owns http_, which holds this handler; a strong pointer here would form a cycle and
  // the server would never be destroyed.
  std::weak_ptr<Server> weak = weak_from_this();
  auto handler = [weak](Exchange& ex) -> asio::awaitable<void> {
    // Held until the request is finished, so the Server cannot go away under a suspended route. If
    // it is already gone, the request stays unanswered and gets 500.
    auto self = weak.lock();
    if (!self) co_return;
    Routes routes{*self, ex};
    co_await routes.Run();
  };
  auto http = std::make_unique<internal::HttpServer>(internal::ExecutorFor(ctx_), handler);
  auto bound = http->Listen(host, listen->port);
  if (!bound.ok()) return Error::Wrap("external controller listen error", bound.error());
  std::shared_ptr<void> own;
  // Registers the address really bound, which differs from the configured one when the port is 0.
  // The handle is kept in own_listener_ and released by Close.
  if (auto where = ParseDestination(*bound); where.ok()) own = adapter::RegisterOwnListener(*where);
  {
    // The members are published together, and only after the bind succeeded; a failed start leaves
    // them untouched.
    std::lock_guard lock(mu_);
    listen_address_ = *bound;
    http_ = std::move(http);
    own_listener_ = std::move(own);
  }
  if (logger_) logger_->Info("restful api listening at ", *bound);
  return Ok();
}

Status Server::Close() {
  std::unique_ptr<internal::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed outside it, so callers of Mode() or ListenAddress() do
    // not wait while connections drop. A second Close, such as the destructor's after an explicit
    // one, finds no listener left.
    http = std::move(http_);
    own_listener_.reset();
  }
  cancel_serve_();
  if (http) http->Close();
  if (history_) history_->Close();
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// The route tree.

namespace internal {

std::string JSONText(const json& j) {
  // Tags and error texts may hold bytes that are not valid UTF-8. The replace handler writes the
  // replacement character for them, where the default one would throw in the middle of a request.
  return common::EscapeJsonHTML(j.dump(-1, ' ', false, json::error_handler_t::replace));
}
std::string JSONText(const ojson& j) {
  return common::EscapeJsonHTML(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

std::string Message(std::string_view text) {
  json j = json::object();
  j["message"] = text;
  return JSONText(j);
}

}  // namespace internal

// Errors of the API itself go out as a JSON object with a "message"; unmatched paths get the plain
// text of NotFound instead.
asio::awaitable<void> Routes::Fail(int status, std::string_view text) {
  co_await ex.Reply(status, Message(text));
}

asio::awaitable<void> Routes::NotFound() {
  co_await ex.Reply(404, "404 page not found\n", "text/plain; charset=utf-8");
}

asio::awaitable<void> Routes::MethodNotAllowed() { co_await ex.Reply(405, "", ""); }

// The origins named in the options, except the bare "*".
std::vector<std::string> ConfiguredOrigins(const option::ClashAPIOptions& options) {
  std::vector<std::string> out = options.access_control_allow_origin.items();
  std::erase(out, "*");
  return out;
}

// With a secret set, the secret decides and any origin may go on to the later checks. Without one,
// a request passes if it has no Origin, comes from a loopback page or comes from an origin the
// options name.
bool Routes::OriginAllowedWithoutSecret() {
  if (!s.options_.secret.empty()) return true;
  const std::string origin = ex.Header("Origin");
  if (origin.empty()) return true;
  if (OriginAllowed(LoopbackOrigins(), origin)) return true;
  // A dashboard served from elsewhere counts when the options name its origin.
  return OriginAllowed(ConfiguredOrigins(s.options_), origin);
}

// Adds the CORS headers and returns true when the request is a preflight, which Run then answers
// without routing it. A refused preflight returns true as well: it lacks the allow headers, and
// that is what makes the browser stop.
bool Routes::Cors() {
  std::vector<std::string> allowed = s.options_.access_control_allow_origin.items();
  // An empty option means any origin, but this holds only with a secret; the branch below replaces
  // the list otherwise.
  if (allowed.empty()) allowed = {"*"};
  bool all = std::find(allowed.begin(), allowed.end(), "*") != allowed.end();
  if (s.options_.secret.empty()) {
    // Without a secret no page elsewhere may read the answers: only the origins let through by
    // OriginAllowedWithoutSecret, each answered by name.
    allowed = ConfiguredOrigins(s.options_);
    allowed.insert(allowed.end(), LoopbackOrigins().begin(), LoopbackOrigins().end());
    all = false;
  }
  const std::string origin = ex.Header("Origin");
  const std::string requested = ex.Header("Access-Control-Request-Method");
  const bool origin_ok = !origin.empty() && OriginAllowed(allowed, origin);
  // OPTIONS alone is not a preflight. Without the requested method it goes on to routing like any
  // other request.
  if (ex.Method() == "OPTIONS" && !requested.empty()) {
    // Added before the decision, so that a cache keeps refusals and approvals apart for each
    // origin, method and header list.
    ex.AddHeader("Vary", "Origin");
    ex.AddHeader("Vary", "Access-Control-Request-Method");
    ex.AddHeader("Vary", "Access-Control-Request-Headers");
    std::string method = requested;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto headers = SplitHeaders(ex.Header("Access-Control-Request-Headers"));
    bool headers_ok = std::all_of(headers.begin(), headers.end(), [](const std::string& h) {
      std::string l = Lower(h);
      return l == "content-type" || l == "authorization";
    });
    if (origin_ok && MethodAllowed(method) && headers_ok) {
      // "*" is sent only when a secret is set and the options allow any origin; in the other cases
      // the request's own origin is echoed.
      ex.AddHeader("Access-Control-Allow-Origin", all ? "*" : origin);
      ex.AddHeader("Access-Control-Allow-Methods", method);
      if (!headers.empty()) {
        std::string joined;
        for (const auto& h : headers) joined += (joined.empty() ? "" : ", ") + h;
        ex.AddHeader("Access-Control-Allow-Headers", joined);
      }
      ex.AddHeader("Access-Control-Max-Age", "300");
      if (s.options_.access_control_allow_private_network &&
          ex.Header("Access-Control-Request-Private-Network") == "true") {
        ex.AddHeader("Access-Control-Allow-Private-Network", "true");
      }
    }
    return true;
  }
  ex.AddHeader("Vary", "Origin");
  if (origin_ok && MethodAllowed(ex.Method())) {
    ex.AddHeader("Access-Control-Allow-Origin", all ? "*" : origin);
  }
  return false;
}

// Accepts the secret as a bearer token or, for WebSocket upgrades, as the "token" query parameter,
// because browsers cannot set an Authorization header on a WebSocket. An upgrade without a token
// falls back to the header; one with a wrong token fails at once.
bool Routes::Authorized() {
  const std::string& secret = s.options_.secret;
  if (secret.empty()) return true;
  if (ex.IsWebSocketUpgrade()) {
    std::string token = ex.Query("token");
    if (!token.empty()) return SecretEquals(token, secret);
  }
  std::string header = ex.Header("Authorization");
  auto space = header.find(' ');
  // The scheme must be exactly "Bearer", and all that follows the first space is compared, so a
  // second space counts as part of the secret.
  if (space == std::string::npos || header.substr(0, space) != "Bearer") return false;
  return SecretEquals(std::string_view(header).substr(space + 1), secret);
}

bool Routes::HostAllowed() {
  // Without a secret a request must name the machine itself, so that a web page cannot reach
  // the API through a domain name it points at the loopback address.
  if (!s.options_.secret.empty()) return true;
  std::string host = HostOfHeader(ex.Header("Host"));
  if (host.empty() || IsLoopbackHost(host)) return true;
  auto listen = ParseDestination(s.options_.external_controller);
  return listen.ok() && Lower(listen->Host()) == Lower(host);
}

// Entry point for each request. The order of the checks matters: each one that fails answers and
// ends the request, so Dispatch sees only requests that passed them all.
asio::awaitable<void> Routes::Run() {
  // Before anything else, WebSocket upgrades and preflights included: a page of another site
  // must not reach an API that has no secret to stop it.
  if (!OriginAllowedWithoutSecret()) co_return co_await Fail(403, "Forbidden");
  if (Cors()) co_return co_await ex.Reply(200, "", "");
  const auto& seg = ex.Segments();
  // Dashboard paths are answered before the host and secret checks, so a browser can load the page
  // without sending the secret. When no folder is set, "ui" goes on to Dispatch and ends as 404.
  if (!seg.empty() && seg[0] == "ui" && !s.external_ui_.empty()) {
    // "/ui" has one segment and is redirected; "/ui/" has two, "ui" and "", so the redirect does
    // not loop.
    if (seg.size() == 1) {
      if (ex.Method() != "GET") co_return co_await MethodNotAllowed();
      co_return co_await ex.Reply(301, "", "", Location("/ui/"));
    }
    co_return co_await Dashboard();
  }
  if (!HostAllowed()) co_return co_await Fail(403, "Forbidden");
  if (!Authorized()) co_return co_await Fail(401, "Unauthorized");
  co_await Dispatch();
}

// Tests the routes from top to bottom. Most conditions fix the number of segments, so "/version/"
// with its empty second segment is not "/version" and falls through to the 404 at the end. A known
// path with a wrong method gets 405.
asio::awaitable<void> Routes::Dispatch() {
  const auto& seg = ex.Segments();
  const std::string& m = ex.Method();
  const size_t n = seg.size();
  const std::string first = n > 0 ? seg[0] : "";
  auto is = [&](const char* method) { return m == method; };

  if (n == 0) {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    // A browser opening the root is sent to the dashboard; a client that sends a JSON content
    // type, or any client when there is no dashboard, gets the greeting.
    if (!s.external_ui_.empty() && ex.Header("Content-Type") != "application/json") {
      co_return co_await ex.Reply(307, "", "", Location("/ui/"));
    }
    co_return co_await ex.Reply(200, R"({"hello":"clash"})");
  }
  if (n == 1 && first == "version") {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    json j = json::object();
    j["version"] = std::string("Tarvex ") + constant::kVersion;
    j["premium"] = true;
    j["meta"] = true;
    co_return co_await ex.Reply(200, JSONText(j));
  }
  if (n == 1 && first == "logs") {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    co_return co_await Logs();
  }
  if (n == 1 && first == "traffic") {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    co_return co_await Traffic();
  }
  if (n == 1 && first == "memory") {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    co_return co_await Memory();
  }
  if (n == 1 && first == "configs") {
    if (is("GET")) co_return co_await GetConfigs();
    if (is("PUT")) {
      // The request is accepted with 204 so that clients which send it do not see an error; the
      // log tells the operator that nothing was changed.
      if (s.logger_) s.logger_->Warn("PUT /configs changes nothing in this engine");
      co_return co_await ex.NoContent();
    }
    if (is("PATCH")) co_return co_await PatchConfigs();
    co_return co_await MethodNotAllowed();
  }
  if (first == "proxies" && n >= 1 && n <= 3) {
    if (n == 1) {
      if (!is("GET")) co_return co_await MethodNotAllowed();
      co_return co_await Proxies();
    }
    // Must come before the handlers below: Proxy and ProxyDelay look the name up again and use the
    // result unchecked. It also comes before the method checks, so an unknown name gives 404 for
    // every method.
    if (!s.router_ || !s.router_->Outbound(seg[1]))
      co_return co_await Fail(404, "Resource not found");
    if (n == 2) {
      if (is("GET")) co_return co_await Proxy(seg[1]);
      if (is("PUT")) co_return co_await UpdateProxy(seg[1]);
      co_return co_await MethodNotAllowed();
    }
    if (seg[2] == "delay") {
      if (!is("GET")) co_return co_await MethodNotAllowed();
      co_return co_await ProxyDelay(seg[1]);
    }
    co_return co_await NotFound();
  }
  if (first == "group" && n >= 1 && n <= 3) {
    if (n == 1) {
      if (!is("GET")) co_return co_await MethodNotAllowed();
      co_return co_await Groups();
    }
    // The same lookup as for proxies; whether the outbound really is a group is checked later, in
    // Group and GroupDelay.
    if (!s.router_ || !s.router_->Outbound(seg[1]))
      co_return co_await Fail(404, "Resource not found");
    if (n == 2) {
      if (!is("GET")) co_return co_await MethodNotAllowed();
      co_return co_await Group(seg[1]);
    }
    if (seg[2] == "delay") {
      if (!is("GET")) co_return co_await MethodNotAllowed();
      co_return co_await GroupDelay(seg[1]);
    }
    co_return co_await NotFound();
  }
  if (n == 1 && first == "rules") {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    co_return co_await Rules();
  }
  if (first == "connections") {
    if (n == 1) {
      if (is("GET")) co_return co_await Connections();
      if (is("DELETE")) co_return co_await CloseAllConnections();
      co_return co_await MethodNotAllowed();
    }
    if (n == 2) {
      if (!is("DELETE")) co_return co_await MethodNotAllowed();
      co_return co_await CloseConnection(seg[1]);
    }
    co_return co_await NotFound();
  }
  // Providers are answered as empty sets, an object for proxies and an array for rules, and any
  // path below them is 404. Another second segment matches nothing here and reaches the plain 404
  // at the end.
  if (first == "providers" && n >= 2 && (seg[1] == "proxies" || seg[1] == "rules")) {
    if (n == 2) {
      if (!is("GET")) co_return co_await MethodNotAllowed();
      co_return co_await ex.Reply(
          200, seg[1] == "proxies" ? R"({"providers":{}})" : R"({"providers":[]})");
    }
    co_return co_await Fail(404, "Resource not found");
  }
  if (n == 1 && first == "script") {
    if (is("POST")) co_return co_await Fail(400, "not implemented");
    if (is("PATCH")) co_return co_await ex.NoContent();
    co_return co_await MethodNotAllowed();
  }
  if (n == 2 && first == "profile" && seg[1] == "tracing") {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    co_return co_await Fail(404, "Resource not found");
  }
  if (n == 3 && first == "cache" && seg[1] == "fakeip" && seg[2] == "flush") {
    if (!is("POST")) co_return co_await MethodNotAllowed();
    co_return co_await FlushFakeIP();
  }
  if (n == 2 && first == "dns" && seg[1] == "query") {
    if (!is("GET")) co_return co_await MethodNotAllowed();
    co_return co_await QueryDNS();
  }
  co_await NotFound();
}

}  // namespace tarvex::experimental::clashapi

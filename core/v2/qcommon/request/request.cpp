/*
 * Runs HTTP requests to completion on the calling thread: each call builds its own io_context,
 * spawns one coroutine on it and runs it until no work is left. Get fills in a request for Do,
 * which performs one exchange through a direct dialer. Send fills in options for Fetch, which
 * hands over to Exchange; that loop picks a dialer through HopDialer for each hop, sends the
 * request and either follows a redirect or converts the answer. HopDialer consults
 * ProxyFromEnvironment only for the environment route. Calls share no state here beyond the
 * process environment, which is read anew each time.
 */
#include "core/v2/qcommon/request/request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/v2/qcommon/request/text.h"
#include "tarvex/common/context.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/netip.h"
#include "tarvex/option/dialer.h"
#include "tarvex/outbound/http/client.h"
#include "tarvex/outbound/socks/client.h"

namespace core::v2::qcommon::request {

namespace asio = boost::asio;
namespace httpclient = tarvex::common::httpclient;
using tarvex::Result;

// Sets only the URL; the method and everything else keep the defaults of httpclient::Request.
Result<httpclient::Response> Get(const std::string& url, const Options& options) {
  httpclient::Request request;
  request.url = url;
  return Do(std::move(request), options);
}

Result<httpclient::Response> Do(httpclient::Request request, const Options& options) {
  auto dialer = tarvex::common::dialer::New(nullptr, tarvex::option::DialerOptions{});
  if (!dialer.ok()) return dialer.error();
  httpclient::Options client_options;
  client_options.dialer = std::move(*dialer);
  client_options.timeout = options.timeout;
  client_options.max_body_size = options.max_body_size;
  if (!options.ca_pem.empty()) client_options.tls.certificate.push_back(options.ca_pem);

  asio::io_context io;
  // Stays empty if the coroutine ends by an exception, because asio::detached discards it; the
  // check after run() then turns that into an error.
  std::optional<Result<httpclient::Response>> result;
  // The lambda captures locals by reference. That holds because io.run() below does not return to
  // the caller while the coroutine still has work pending.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        httpclient::Client client(client_options);
        auto [ctx, cancel] = tarvex::WithTimeout(tarvex::Context::Background(), options.timeout);
        result = co_await client.Do(ctx, std::move(request));
        cancel();
        client.CloseIdleConnections();
      },
      asio::detached);
  io.run();
  if (!result) return tarvex::Error::New("request ended without an answer");
  return std::move(*result);
}

namespace {

using tarvex::Destination;
using tarvex::Error;

// A variable that is set but empty counts as unset, so an empty upper-case name still lets the
// lower-case one apply.
std::string EnvValue(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

bool IsLoopbackHost(std::string_view host) {
  if (LowerAscii(host) == "localhost") return true;
  auto addr = tarvex::ParseAddr(host);
  return addr.ok() && addr->IsLoopback();
}

// NO_PROXY: comma-separated entries; "*" matches every host, "example.com" and ".example.com"
// the host and every name below it, anything else the exact host (ports ignored).
bool ExcludedByNoProxy(std::string_view host) {
  const std::string list = EnvValue("NO_PROXY", "no_proxy");
  const std::string name = LowerAscii(host);
  size_t start = 0;
  // The last entry ends at list.size(), which sets start to size + 1 and ends the loop. An empty
  // list makes one pass with an empty entry and matches nothing.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = LowerAscii(TrimSpace(std::string_view(list).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() != '[') {
      // Exactly one colon means a port, so "example.com:8080" becomes "example.com". Two or more
      // colons mean a bare IPv6 address, which must stay whole.
      if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
        entry.resize(colon);
      }
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (name == entry) return true;
    // The character before the suffix must be a dot. With entry "internal.example" (16
    // characters), "a.internal.example" has a dot at index 18 - 16 - 1 = 1 and matches, while
    // "notinternal.example" has a 't' at index 2 and does not.
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Failure comes back as a null pointer, which HopDialer reports as "request: no dialer".
std::shared_ptr<tarvex::adapter::Dialer> DirectDialer() {
  auto dialer = tarvex::common::dialer::New(nullptr, tarvex::option::DialerOptions{});
  return dialer.ok() ? std::move(*dialer) : nullptr;
}

// The dialer of one hop of the exchange.
tarvex::Result<std::shared_ptr<tarvex::adapter::Dialer>> HopDialer(const FetchOptions& options,
                                                                   const std::string& url) {
  auto direct = DirectDialer();
  if (!direct) return Error::New("request: no dialer");
  switch (options.route) {
    case Route::kDirect:
      return direct;
    case Route::kLocalSocks:
      // The SOCKS client reaches the local port through the direct dialer. If nothing listens
      // there, the request fails; there is no fallback to a direct connection.
      return std::shared_ptr<tarvex::adapter::Dialer>(
          std::make_shared<tarvex::outbound::socks::Client>(
              direct, Destination::FromHostPort("127.0.0.1", options.socks_port),
              tarvex::outbound::socks::Version::kV5, "", ""));
    case Route::kEnvironment:
      break;
  }
  // Empty covers several cases alike: no variable set, a loopback host, a NO_PROXY match or a
  // scheme without a variable. All of them go direct.
  const std::string proxy = ProxyFromEnvironment(url);
  if (proxy.empty()) return direct;
  auto parsed = boost::urls::parse_uri(proxy);
  if (!parsed) return Error::New("invalid proxy address " + proxy);
  const std::string scheme = LowerAscii(parsed->scheme());
  uint16_t port = 0;
  if (parsed->has_port()) {
    port = parsed->port_number();
  } else {
    port = scheme == "https" ? 443 : scheme.starts_with("socks") ? 1080 : 80;
  }
  auto server = Destination::FromHostPort(parsed->host(), port);
  // user() and password() return percent-decoded text, so a password written as "p%40ss" reaches
  // the proxy client as "p@ss".
  std::string user = parsed->has_userinfo() ? std::string(parsed->user()) : "";
  std::string password = parsed->has_password() ? std::string(parsed->password()) : "";
  if (scheme == "socks5" || scheme == "socks5h") {
    return std::shared_ptr<tarvex::adapter::Dialer>(
        std::make_shared<tarvex::outbound::socks::Client>(direct, server,
                                                          tarvex::outbound::socks::Version::kV5,
                                                          std::move(user), std::move(password)));
  }
  if (scheme == "http") {
    return std::shared_ptr<tarvex::adapter::Dialer>(
        std::make_shared<tarvex::outbound::http::Client>(
            direct, server, std::move(user), std::move(password), "",
            std::map<std::string, std::vector<std::string>>{}));
  }
  return Error::New("proxy: unsupported scheme " + scheme);
}

// Other 3xx codes, such as 304, are ordinary answers and go back to the caller.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Strings are taken by value so that the coroutine frame owns them across suspensions. `options`
// is a reference and must outlive the coroutine, which Fetch ensures by blocking in io.run().
asio::awaitable<Result<Response>> Exchange(tarvex::Context ctx, std::string method, std::string url,
                                           const FetchOptions& options) {
  // The fragment names a place in the answer; it is never sent.
  if (size_t hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  for (int redirects = 0;; ++redirects) {
    // Chosen again for each hop, because a redirect may change the scheme or host and with it the
    // proxy variable or the NO_PROXY result.
    auto dialer = HopDialer(options, url);
    if (!dialer.ok()) co_return dialer.error();
    httpclient::Options client_options;
    client_options.dialer = std::move(*dialer);
    client_options.max_body_size = options.max_body_size;
    if (!options.ca_pem.empty()) client_options.tls.certificate.push_back(options.ca_pem);
    httpclient::Request request;
    request.method = method;
    request.url = url;
    request.headers = options.headers;
    httpclient::Client client(client_options);
    httpclient::Progress progress;
    auto answer = co_await client.Do(ctx, std::move(request), &progress);
    // Copied before the error return so that the caller also sees it on failure. Each hop
    // overwrites the previous one, leaving the state of the last request made.
    if (options.progress != nullptr) *options.progress = progress;
    client.CloseIdleConnections();
    if (!answer.ok()) co_return answer.error();
    const std::string location = answer->Get("Location");
    // A redirect status without a Location header cannot be followed and is returned as the final
    // answer.
    if (IsRedirect(answer->status) && !location.empty()) {
      // The count is checked before following: requests 1 to 11 run with `redirects` 0 to 10, so a
      // redirect in the eleventh answer is the one that fails.
      if (redirects == kMaxRedirects) co_return Error::New("stopped after 10 redirects");
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(location);
      if (!base || !ref) co_return Error::New("failed to parse Location header " + location);
      boost::urls::url next;
      if (auto resolved = boost::urls::resolve(*base, *ref, next); !resolved) {
        co_return Error::New("failed to parse Location header " + location);
      }
      next.remove_fragment();
      url = std::string(next.buffer());
      // IsRedirect has already limited the status, so <= 303 means 301, 302 or 303; 307 and 308
      // keep the method.
      if (answer->status <= 303 && method != "HEAD") method = "GET";
      continue;
    }
    Response response;
    response.status_code = answer->status;
    response.status = answer->Status();
    response.body = std::move(answer->body);
    for (auto& field : answer->headers) {
      // Fields whose names differ only in case end up under one key, their values in order of
      // arrival.
      response.header[CanonicalHeaderKey(field.name)].push_back(std::move(field.value));
    }
    co_return response;
  }
}

}  // namespace

// A hyphen arms the upper-case flag for the next character, and any other character clears it, so
// "x--y" becomes "X--Y". The cast to unsigned char is needed because toupper and tolower are
// undefined for negative values.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string ProxyFromEnvironment(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "";
  const std::string scheme = LowerAscii(parsed->scheme());
  std::string proxy;
  if (scheme == "https") {
    proxy = EnvValue("HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    // Under CGI the HTTP_PROXY variable may be set by a client's Proxy header; not honoured
    // there.
    if (std::getenv("REQUEST_METHOD") == nullptr) proxy = EnvValue("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  std::string host(parsed->host());
  // The URL parser keeps the brackets of an IPv6 host. "[::1]" must become "::1" before the
  // loopback and NO_PROXY checks can compare it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (IsLoopbackHost(host) || ExcludedByNoProxy(host)) return "";
  // A bare "proxy.example:3128" is taken as an HTTP proxy. HopDialer parses the result as a full
  // URI and needs the scheme.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<Response> Fetch(std::string_view method, std::string_view url, const FetchOptions& options) {
  // The method is checked first, so a call with both empty reports "empty method".
  if (method.empty()) return Error::New("empty method");
  if (url.empty()) return Error::New("empty url");
  asio::io_context io;
  std::optional<Result<Response>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tarvex::Context ctx = tarvex::Context::Background();
        tarvex::CancelFunc cancel;
        // One deadline is set before the redirect loop starts, so all hops draw on the same time
        // budget.
        if (options.timeout) std::tie(ctx, cancel) = tarvex::WithTimeout(ctx, *options.timeout);
        result = co_await Exchange(ctx, std::string(method), std::string(url), options);
        cancel();
      },
      asio::detached);
  io.run();
  if (!result) return Error::New("request ended without an answer");
  return std::move(*result);
}

// Headers, CA and body limit keep the FetchOptions defaults, so answers above 16 MiB fail here
// too.
Result<Response> Send(std::string_view method, std::string_view url, uint16_t socks_port,
                      std::chrono::milliseconds timeout) {
  FetchOptions options;
  options.route = socks_port == 0 ? Route::kDirect : Route::kLocalSocks;
  options.socks_port = socks_port;
  options.timeout = timeout;
  return Fetch(method, url, options);
}

}  // namespace core::v2::qcommon::request

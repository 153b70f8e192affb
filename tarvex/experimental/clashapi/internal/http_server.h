#pragma once

// The control API's HTTP/1.1 and WebSocket server on Boost.Beast: one coroutine per connection
// on a strand of its own, keep-alive, bounded requests, and streams that end when the client
// goes away. The route logic lives in the handler; Beast stays inside http_server.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"

namespace tarvex::experimental::clashapi::internal {

namespace asio = boost::asio;

// Request bodies above this size are refused with 413.
inline constexpr size_t kMaxRequestBody = 1 << 20;

class Session;

// One request and its answer. The handler answers once, with `Reply` or `Stream`; a request the
// handler leaves unanswered gets 500.
class Exchange {
 public:
  explicit Exchange(Session* session) : session_(session) {}

  const std::string& Method() const { return method_; }
  // The raw request target ("/proxies/a%20b?x=1").
  const std::string& Target() const { return target_; }
  // The path's segments, percent-decoded ("+" kept); "/" gives none, "/a/" gives {"a", ""}.
  const std::vector<std::string>& Segments() const { return segments_; }
  // The decoded query parameter, or "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const { return query_.count(std::string(name)) > 0; }
  // The header's value, or "" when absent.
  std::string Header(std::string_view name) const;
  const std::string& Body() const { return body_; }
  bool IsWebSocketUpgrade() const { return Header("Upgrade") == "websocket"; }

  // Headers added to whatever answer is sent (CORS).
  void AddHeader(std::string name, std::string value) {
    extra_headers_.emplace_back(std::move(name), std::move(value));
  }

  // Sends a whole answer; an empty `content_type` sends none.
  asio::awaitable<void> Reply(int status, std::string body,
                              std::string content_type = "application/json",
                              std::vector<std::pair<std::string, std::string>> headers = {});
  asio::awaitable<void> NoContent() { return Reply(204, "", ""); }

  // Sends reports until `produce` returns or a send fails (the client went away): over a
  // WebSocket when the request asks for the upgrade, else as an endless chunked 200 body of
  // type "application/json". `send` answers false once the stream is gone.
  using Send = std::function<asio::awaitable<bool>(std::string)>;
  asio::awaitable<void> Stream(std::function<asio::awaitable<void>(Send)> produce);

  bool answered() const { return answered_; }

  // The request's own lifetime, for work done on the client's behalf: a context derived from
  // `parent` that also ends when the client goes away (its connection ends or fails) while the
  // handler runs, and ends at the latest when the handler returns. A client that sends its next
  // request before this answer (pipelining) is not watched any further.
  Context ClientContext(const Context& parent);

 private:
  friend class Session;
  Session* session_;
  std::string method_;
  std::string target_;
  std::vector<std::string> segments_;
  std::multimap<std::string, std::string> query_;
  std::vector<std::pair<std::string, std::string>> request_headers_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  bool answered_ = false;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// Accepts on a bound listener and serves every connection with `handler`.
class HttpServer {
 public:
  HttpServer(asio::any_io_executor executor, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `host` (an IP address text, or "" for every address) and `port`.
  // Returns the bound address as "host:port".
  Result<std::string> Listen(const std::string& host, uint16_t port);
  // Closes the listener and drops every open connection (and with them the streams).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Splits a request target into decoded path segments and query parameters. A path element
// that fails to decode is kept raw.
void ParseTarget(std::string_view target, std::vector<std::string>& segments,
                 std::multimap<std::string, std::string>& query);

}  // namespace tarvex::experimental::clashapi::internal

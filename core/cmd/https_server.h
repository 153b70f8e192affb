#pragma once

// A small HTTPS (HTTP/1.1) server for the extension test server: one thread per connection,
// bounded requests, answers whole or chunked (for streams), and a graceful shutdown that stops
// accepting, closes idle connections and waits for the exchanges in progress.
//
//   HttpsServer server([](const HttpsRequest& req, HttpsResponse& res) { res.Send(200, "hi"); });
//   std::thread web([&] { Status s = server.Serve("127.0.0.1", 12346, cert, key); });
//   ...
//   server.Shutdown();  // `Serve` returns Ok
//
// Only clients whose socket belongs to this process's user are served: every page and call is
// the user's own. Beast and OpenSSL stay inside https_server.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common/error.h"

namespace core::cmd {

// Request bodies above this size are answered with 413.
inline constexpr size_t kMaxHttpsRequestBody = 4 << 20;

struct HttpsRequest {
  std::string method;
  std::string target;
  std::string body;
  // The header's value, or "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpsConnection;

// The answer to one request: headers first, then one whole answer or a chunked one. Headers set
// after the answer started are dropped; a second answer is ignored.
class HttpsResponse {
 public:
  explicit HttpsResponse(HttpsConnection* connection, bool head)
      : connection_(connection), head_(head) {}

  void SetHeader(std::string name, std::string value);
  // A whole answer; an empty `content_type` sends none.
  void Send(int status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
  // Starts a chunked answer; each `Write` sends one chunk and answers false once the client is
  // gone; `End` sends the last chunk.
  bool Start(int status, std::string_view content_type);
  bool Write(std::string_view data);
  void End();

  bool started() const { return started_; }
  bool failed() const { return failed_; }

 private:
  friend class HttpsConnection;
  HttpsConnection* connection_;
  bool head_;
  bool started_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  bool failed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

using HttpsHandler = std::function<void(const HttpsRequest&, HttpsResponse&)>;

class HttpsServer {
 public:
  explicit HttpsServer(HttpsHandler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Loads the certificate chain and key (PEM files), listens on `host`:`port` and serves until
  // `Shutdown`, which makes it return Ok. Failures: the files' ("load certificate: ...") or the
  // listener's ("listen tcp 127.0.0.1:12346: Address already in use"). Once per server.
  tarvex::Status Serve(const std::string& host, uint16_t port, const std::string& cert_file,
                       const std::string& key_file);

  // Stops accepting, closes idle connections and waits until the exchanges in progress have
  // ended and `Serve` has returned (or at once when it never started). Idempotent.
  void Shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace core::cmd

#pragma once

// A small HTTP/3 client (RFC 9114) on nghttp3 over one QUIC connection: requests with a body
// and a whole, size-limited response. All of its HTTP/3 state lives on the connection's strand.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/quic/connection.h"

namespace tarvex::dns::h3::internal {

struct Request {
  std::string method = "GET";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Client {
 public:
  struct Core;
  explicit Client(std::shared_ptr<Core> core);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts HTTP/3 on `conn` (its control and QPACK streams). The client owns the connection.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> Start(
      Context ctx, tarvex::common::quic::ConnectionPtr conn);

  // Sends one request and reads its response, whose body may hold at most `max_body` bytes.
  boost::asio::awaitable<Result<Response>> Do(Context ctx, Request request, size_t max_body);

  // Whether the client can take no more requests (its connection ended, HTTP/3 failed, or the
  // server sent GOAWAY).
  bool IsClosed() const;
  // Closes the connection (H3_NO_ERROR). Idempotent; any thread.
  void Close();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarvex::dns::h3::internal

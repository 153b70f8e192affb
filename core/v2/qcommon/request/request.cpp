#include "core/v2/qcommon/request/request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

#include "tarvex/common/context.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/option/dialer.h"

namespace core::v2::qcommon::request {

namespace asio = boost::asio;
namespace httpclient = tarvex::common::httpclient;
using tarvex::Result;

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
  std::optional<Result<httpclient::Response>> result;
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

}  // namespace core::v2::qcommon::request

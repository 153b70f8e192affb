#pragma once

// The HTTP CONNECT client: opens tcp connections through an HTTP proxy (plain, or TLS when the
// given dialer runs a TLS handshake).
//
// Each dial opens a fresh "tcp" connection to the proxy through the dialer, sends the request
// of codec.h and reads the response head. On status 200 the result is the proxy connection,
// with any bytes that came after the head delivered first. Otherwise the connection is closed
// and the dial fails with the texts of `CheckResponse` ("authentication required" for 407),
// the head's parse error, "response head too large" beyond 64 KiB, or a read error (an end of
// stream before the head is complete reads "unexpected EOF"). When the context ends during the
// exchange, the connection is closed and the context's error returned.
//
// Networks: "tcp*" only; "udp*" fails with `tls::ErrInvalidArgument()`, anything else with
// "unknown network: " and the network. `ListenPacket` fails with `tls::ErrInvalidArgument()`.
// The client holds no mutable state; dials may run on many tasks at once.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/outbound/http/codec.h"

namespace tarvex::outbound::http {

namespace asio = boost::asio;

inline constexpr size_t kMaxResponseHead = 64 * 1024;

class Client final : public adapter::Dialer {
 public:
  // `headers` in canonical form; the "Host" entry is taken out of it and its first value kept as
  // the Host override.
  Client(std::shared_ptr<adapter::Dialer> dialer, Destination server, std::string username,
         std::string password, std::string path,
         std::map<std::string, std::vector<std::string>> headers);

  // Dialer implementation.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;

 private:
  asio::awaitable<Result<adapter::StreamPtr>> Exchange(adapter::StreamPtr conn,
                                                       const std::string& request);

  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_;
  RequestParams params_;
};

}  // namespace tarvex::outbound::http

#pragma once

// The `httpupgrade` transport: one HTTP/1.1 upgrade exchange per stream (a WebSocket-like
// request without a key, answered 101), then the connection's raw bytes.

#include <memory>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/transport.h"

namespace tarvex::transport::v2rayhttpupgrade {

namespace asio = boost::asio;

// The client. Fails with "parse path: <cause>". An empty ALPN list of `tls` is set to
// "http/1.1" (in place). `DialContext` fails with "v2ray-http-upgrade: unexpected status:
// <code> <reason>" for any answer but 101 with `Connection: upgrade` and `Upgrade: websocket`;
// the exchange is bounded by 15 s.
Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer,
    const option::V2RayHTTPUpgradeOptions& options, Destination server, common::tls::ConfigPtr tls);

// The server. Refusals reach the handler's `NewError` as "process connection from
// <remote>: <cause>": 400 "bad host: ", 404 "bad path: ", "bad method: ", "not a upgrade
// request", "not a websocket request", "real websocket request received".
std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, const option::V2RayHTTPUpgradeOptions& options,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

}  // namespace tarvex::transport::v2rayhttpupgrade

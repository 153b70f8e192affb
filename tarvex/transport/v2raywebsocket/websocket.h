#pragma once

// The `ws` transport: each stream in one WebSocket connection over HTTP/1.1 (with or without
// TLS), with optional early data carried in the handshake request's path or in a header.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/transport.h"

namespace tarvex::transport::v2raywebsocket {

namespace asio = boost::asio;

// The client. Fails with "parse path: <cause>" for a `path` that is not a valid escaped path.
// An empty ALPN list of `tls` is set to "http/1.1" (in place).
//
// `DialContext` with `max_early_data` 0 dials and shakes hands at once (15 s for the upgrade
// exchange; "unexpected HTTP response status: <code>" for an answer other than 101); otherwise
// it returns a stream that dials on its first write, carrying up to `max_early_data` bytes of
// it in the request (URL-safe unpadded base64, after the path or in `early_data_header_name`).
Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, common::tls::ConfigPtr tls,
    Destination server, const option::V2RayWebsocketOptions& options);

// The server. Refusals reach the handler's `NewError` as "process connection from
// <remote>: <cause>": 404 "bad path: <path>", 400 "decode early data: <cause>", and "upgrade
// websocket connection: <cause>" with a 400 answer for a request that is not a WebSocket
// handshake.
std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, const option::V2RayWebsocketOptions& options,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

}  // namespace tarvex::transport::v2raywebsocket

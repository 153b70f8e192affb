#pragma once

// The gRPC-lite transport: the wire format of the `grpc` transport written by hand on plain
// HTTP/2, without a gRPC library. Each tunnelled stream is one POST to "/<service_name>/Tun"
// (the name escaped as one path segment) whose request and response bodies carry `Hunk`
// messages (v2raygrpc/hunk.h). Messages are read by their gRPC length prefix, so the empty
// message a library sends for an empty `Hunk` (00 00 00 00 00) reads as no bytes.
//
// Client. `DialContext` returns a stream at once and runs the request on a task of its own;
// writes wait until the request is open, reads until the response has arrived. Requests
// share HTTP/2 connections: a connection takes new requests while it has room for streams, and
// a new one is dialled (through the dialer chain, then the TLS handshake when configured,
// with "h2" as ALPN list when it was empty, changed in place) otherwise. The authority is the
// TLS server name with the server port when there is one, else the server address. With
// `idle_timeout` above 0 a connection pings after that long without a frame and is closed
// when the answer takes longer than `ping_timeout` (15 s when 0). A response other than 200
// fails reads with "v2ray-grpc: unexpected status: <code> <reason>". `CloseWrite` ends the
// request body; `Close` ends it too, then ends the stream. Cancelling the dial's context
// aborts the request. `Close` of the client closes every connection; the next dial opens a
// new one.
//
// Server. Serves HTTP/2 on plain TCP (prior knowledge) or, with a TLS configuration ("h2" put
// in front of its ALPN list in place), after the handshake. A request whose unescaped path is
// not the service path, whose method is not POST or whose content type does not begin with
// "application/grpc" is answered 404 and reported to the handler's `NewError` as "process
// connection from <remote>: bad path: <path>" ("bad method: ", "bad content type: "). An
// HTTP/1.1 request that passes these checks is answered 400 ("HTTP/2 required"). The
// stream's source is the remote address, replaced by the first item of `X-Forwarded-For`
// that is an IP address (port kept). When the handler returns (or half-closes), the response
// ends with the trailer "grpc-status: 0", so that library clients read every message before
// the end. Connections idle for `idle_timeout` (above 0) are closed.

#include <chrono>
#include <memory>
#include <string>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/transport.h"

namespace tarvex::transport::v2raygrpclite {

namespace asio = boost::asio;

std::shared_ptr<adapter::V2RayClientTransport> NewClient(const Context& ctx,
                                                         std::shared_ptr<adapter::Dialer> dialer,
                                                         common::tls::ConfigPtr tls,
                                                         Destination server,
                                                         const option::V2RayGRPCOptions& options);

// `path` is "/" + service name + "/Tun".
std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, std::string path, std::chrono::nanoseconds idle_timeout,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// Error translation of reads and writes: end of stream stays; texts holding "client
// disconnected", "body closed by handler", "response body closed" or "; CANCEL" become the
// closed-connection error; others stay.
Error TranslateError(const Error& error);

// `name` escaped as one URL path segment.
std::string EscapePathSegment(std::string_view name);

}  // namespace tarvex::transport::v2raygrpclite

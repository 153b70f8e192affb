#pragma once

// The `http` transport: each stream is the body of one long HTTP request and of its answer.
//
// Without TLS the client writes an HTTP/1.1 request head by hand on a fresh TCP connection
// (with its first payload) and then uses the connection as a raw byte stream both ways. With
// TLS it opens one HTTP/2 stream per proxied stream on pooled HTTP/2 connections. The server
// takes HTTP/1.1 requests (and keeps their connection), HTTP/2 over its TLS layer and
// cleartext HTTP/2 with prior knowledge.

#include <memory>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/transport.h"

namespace tarvex::transport::v2rayhttp {

namespace asio = boost::asio;

// The HTTP/2 authority sent when no `host` is configured.
inline constexpr char kPlaceholderHost[] = "www.example.com";
// Bound on a request body the server reads before answering (HTTP/1.1 with Content-Length).
inline constexpr size_t kMaxRequestBody = 1 << 20;

// The client. Fails with "parse path: <cause>". With `tls`, an empty ALPN list is set to "h2"
// (in place), and the streams are HTTP/2: a stream whose request cannot be sent or whose
// answer is not 200 fails its first read ("v2ray-http: unexpected status: <code> <reason>").
// Without it, `DialContext` returns the TCP dial's error or a stream that sends its request
// head with the first write ("write request: <cause>") and reads the answer head with the
// first read ("read response: <cause>", or the unexpected status as above).
//
// `Close` closes the pooled HTTP/2 connections (their streams fail with "http2: client
// connection force closed via ClientConn.Close"); the client stays usable.
Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    const option::V2RayHTTPOptions& options, common::tls::ConfigPtr tls);

// The server. Refusals reach the handler's `NewError` as "process connection from
// <remote>: <cause>": 400 "bad host: <host>", 404 "bad path: <path>", 404 "bad method:
// <method>", and without a status of their own "read request: <cause>". With `tls`, "h2" is
// put in front of its ALPN list when missing ("h2", "http/1.1" when empty).
std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler,
    const option::V2RayHTTPOptions& options);

}  // namespace tarvex::transport::v2rayhttp

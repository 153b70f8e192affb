#pragma once

// The `grpc` transport: every tunnelled stream is one bidirectional-streaming gRPC call
// "/<service_name>/Tun" carrying `Hunk` messages (hunk.h), and all streams of one client share
// one HTTP/2 connection to the server, as a gRPC library's channel would.
//
// Client. The shared connection is opened by the first dial that needs it and reused while it
// works; the dials that arrive meanwhile wait for the same attempt. An attempt retries with
// exponential back-off (500 ms, multiplier 1.5, jitter 0.2, at most 19 s between attempts, at
// least 5 s for each attempt's dial) until it succeeds, the client's context ends or
// `kConnectWaitLimit` has passed; it then fails with "v2ray-grpc: connect: <last connection
// error>". A dial also stops waiting when its own context is done. With `idle_timeout` above 0
// the connection sends keep-alive pings after that long without a frame (answer within
// `ping_timeout`, 20 s when 0), also without open streams when `permit_without_stream` is set.
// With TLS, an empty ALPN list of the configuration becomes "h2" (in place), and a
// configuration without server name uses the host of the server address.
//
// Streams read the payload of the server's messages; the end of the call reads as end of
// stream when the server's status is OK, as "rpc error: code = <name> desc = <message>" for
// another status, and as the closed-connection error when the server ended the call without
// status. A response other than 200 with a gRPC content type fails reads with "rpc error: code
// = <name> desc = unexpected HTTP status code received from server: <code> (<reason>)".
// `CloseWrite` half-closes the call; `Close` cancels it; cancelling the dial's context cancels
// it too. Deadlines are not kept (`SetReadDeadline` answers false).
//
// Server. Serves HTTP/2 (with prior knowledge, or over TLS with "h2" put in front of the ALPN
// list in place) and runs each call of "/<service_name>/Tun" as one stream for the handler;
// other paths are answered with status UNIMPLEMENTED. The stream's source is the connection's
// remote address, replaced by every item of the call's "x-forwarded-for" metadata (values
// joined and split at ",", not trimmed) that is an IP address or a domain name with an
// optional port (the last one wins; IPv4-mapped IPv6 unmapped; no port gives 0). When the
// stream fails to read or write (the client's half-close included) or is closed, the call ends
// with status OK. `Close` stops at once: listeners, connections and calls end.

#include <chrono>
#include <memory>
#include <string>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/transport.h"

namespace tarvex::transport::v2raygrpc {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kConnectWaitLimit{30};

std::shared_ptr<adapter::V2RayClientTransport> NewClient(const Context& ctx,
                                                         std::shared_ptr<adapter::Dialer> dialer,
                                                         common::tls::ConfigPtr tls,
                                                         Destination server,
                                                         const option::V2RayGRPCOptions& options);

std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, std::string service_name, std::chrono::nanoseconds idle_timeout,
    std::chrono::nanoseconds ping_timeout, common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// Error translation of stream errors: texts holding "EOF" become end of stream, "Canceled"
// the cancelled-context error, "the client connection is closing" or "server closed the
// stream without sending trailers" the closed-connection error; others stay.
Error TranslateError(const Error& error);

// The source address of a call from `remote` with the given "x-forwarded-for" values.
Destination CallSource(const Destination& remote, const std::vector<std::string>& forwarded_for);

}  // namespace tarvex::transport::v2raygrpc

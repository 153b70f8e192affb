#pragma once

// Builds the stream transport an outbound's or inbound's `transport` block selects.

#include <functional>
#include <memory>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/tls/config.h"
#include "tarvex/option/transport.h"

namespace tarvex::transport::v2ray {

namespace asio = boost::asio;

using QUICServerConstructor = std::function<Result<std::shared_ptr<adapter::V2RayServerTransport>>(
    const Context& ctx, const option::V2RayQUICOptions& options, common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler)>;
using QUICClientConstructor = std::function<Result<std::shared_ptr<adapter::V2RayClientTransport>>(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    const option::V2RayQUICOptions& options, common::tls::ConfigPtr tls)>;

// Fills the QUIC slots; meant to run once at program start, before any transport is built.
void RegisterQUICConstructor(QUICServerConstructor server, QUICClientConstructor client);

// The client transport of `options.type`: nullptr and no error for an empty type; "ws" and
// "httpupgrade" as their packages build them; "quic" fails with "TLS required" without `tls`
// and with `tls::ErrInvalidArgument()` while no QUIC constructor is registered; "grpc" through
// `NewGRPCClient`; "http" as its package builds it; any other type "unknown transport
// type: <type>". Constructor errors are returned unchanged.
Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClientTransport(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    const option::V2RayTransportOptions& options, common::tls::ConfigPtr tls);

// The server side of the same table.
Result<std::shared_ptr<adapter::V2RayServerTransport>> NewServerTransport(
    const Context& ctx, const option::V2RayTransportOptions& options,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// The "grpc" branch: the gRPC-lite transport when `options.force_lite` is set, else the gRPC
// transport. Both speak the same wire format.
std::shared_ptr<adapter::V2RayClientTransport> NewGRPCClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    const option::V2RayGRPCOptions& options, common::tls::ConfigPtr tls);
std::shared_ptr<adapter::V2RayServerTransport> NewGRPCServer(
    const Context& ctx, const option::V2RayGRPCOptions& options, common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

}  // namespace tarvex::transport::v2ray

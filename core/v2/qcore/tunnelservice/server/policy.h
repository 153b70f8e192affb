#pragma once

// The fixed tunnel policy, the local-port check and the engine options of a start.

#include <cstdint>
#include <vector>

#include "core/v2/wininstall/owner.h"
#include "tarvex/common/error.h"
#include "tarvex/common/process/searcher.h"
#include "tarvex/option/options.h"
#include "v2/qcore/tunnelservice/tunnel.pb.h"

namespace core::v2::qcore::tunnelservice::server {

inline constexpr int32_t kMinServerPort = 1024;
inline constexpr int32_t kMaxServerPort = 65535;
inline constexpr char kStack[] = "gvisor";
inline constexpr char kInterfaceName[] = "QuarnVPNTunnel";
inline constexpr char kInterfaceAddress[] = "172.20.0.1/30";
inline constexpr char kInterfaceAddress6[] = "fdfe:dcba:9876::1/126";

// "unsupported Windows beta tunnel policy".
const tarvex::Error& ErrTunnelPolicy();

// The only accepted request: no unknown fields, `ipv6` false, `strict_route` and
// `endpoint_independent_nat` true, `stack` "gvisor", `server_port` 1024 to 65535, no user name
// or password. `ErrTunnelPolicy()` otherwise (also for a missing request).
tarvex::Status ValidateWindowsRequest(const ::tunnelservice::TunnelStartRequest* request);

// The request a start builds its options from: `port` and the policy's fixed values.
::tunnelservice::TunnelStartRequest FixedRequest(int32_t port);

// The engine options for `request`: the TUN inbound "tun-in", SOCKS5 to 127.0.0.1 on the
// request's port ("socks-out", the final outbound), "direct-out" for the product's own programs.
tarvex::Result<tarvex::option::Options> MakeTunnelConfig(
    const ::tunnelservice::TunnelStartRequest& request);

// The listening TCP sockets on `port`, IPv4 then IPv6 (socket diagnostics).
struct PortListeners {
  std::vector<tarvex::common::process::TCPSocket> ipv4;
  std::vector<tarvex::common::process::TCPSocket> ipv6;
};
tarvex::Result<PortListeners> ListenersOn(uint16_t port);

// The port check: `owner` alive, `port` 1024 to 65535, and exactly one listening TCP socket on
// the port over both families: IPv4, bound to 127.0.0.1, held by the owner (one of the sockets
// of /proc/<owner>/fd); the owner still alive afterwards. `ErrHelperOperation()` otherwise.
tarvex::Status VerifyLocalPort(int32_t port, const core::v2::wininstall::OwnerProcess& owner);

}  // namespace core::v2::qcore::tunnelservice::server

#include "core/v2/qcore/tunnelservice/server/policy.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/v2/wininstall/errors.h"

namespace core::v2::qcore::tunnelservice::server {

namespace {

namespace process = tarvex::common::process;
using tarvex::Result;
using tarvex::Status;

// The product's own programs, sent direct.
constexpr const char* kOwnPrograms[] = {"QuarnVPN.exe", "QuarnVPN", "QuarnVPNCli",
                                        "QuarnVPNCli.exe", "QuarnVPNHelper.exe"};

// The kernel's TCP state number of a listening socket.
constexpr uint8_t kTcpListen = 10;

bool IsLoopback4(const tarvex::IPAddr& addr) {
  static constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
  return addr.Is4() && std::memcmp(addr.data(), kLoopback, 4) == 0;
}

}  // namespace

// One object, made on first use and kept until the program ends, so the reference stays valid and
// callers can recognise the error with Is.
const tarvex::Error& ErrTunnelPolicy() {
  static const tarvex::Error kError = tarvex::Error::New("unsupported Windows beta tunnel policy");
  return kError;
}

Status ValidateWindowsRequest(const ::tunnelservice::TunnelStartRequest* request) {
  // The null test must come first, as the others dereference the request. A request left at its
  // defaults fails too, since `strict_route` is false in it; port 1023 fails and 1024 passes.
  if (request == nullptr ||
      !request->GetReflection()->GetUnknownFields(*request).empty() || request->ipv6() ||
      !request->strict_route() || !request->endpoint_independent_nat() ||
      request->stack() != kStack || request->server_port() < kMinServerPort ||
      request->server_port() > kMaxServerPort || !request->server_username().empty() ||
      !request->server_password().empty()) {
    return ErrTunnelPolicy();
  }
  return tarvex::Ok();
}

::tunnelservice::TunnelStartRequest FixedRequest(int32_t port) {
  ::tunnelservice::TunnelStartRequest request;
  // `ipv6`, the user name and the password stay at their defaults, false and empty, so the result
  // passes ValidateWindowsRequest for a port in range. The port isn't checked here.
  request.set_server_port(port);
  request.set_strict_route(true);
  request.set_endpoint_independent_nat(true);
  request.set_stack(kStack);
  return request;
}

Result<tarvex::option::Options> MakeTunnelConfig(
    const ::tunnelservice::TunnelStartRequest& request) {
  // Builds the options as JSON and lets the engine's own parser read them. The request's values
  // are taken as they are, so a caller that wants the policy kept must validate first or start
  // from FixedRequest.
  nlohmann::json address = nlohmann::json::array({kInterfaceAddress});
  if (request.ipv6()) address.push_back(kInterfaceAddress6);
  nlohmann::json socks = {{"type", "socks"},
                          {"tag", "socks-out"},
                          {"server", "127.0.0.1"},
                          {"server_port", request.server_port()},
                          {"version", "5"}};
  // Empty credentials leave the keys out altogether instead of passing empty strings to the
  // parser.
  if (!request.server_username().empty()) socks["username"] = request.server_username();
  if (!request.server_password().empty()) socks["password"] = request.server_password();
  nlohmann::json doc = {
      {"log", {{"level", "warn"}}},
      {"inbounds",
       nlohmann::json::array({{{"type", "tun"},
                               {"tag", "tun-in"},
                               {"interface_name", kInterfaceName},
                               {"address", address},
                               {"auto_route", true},
                               {"strict_route", request.strict_route()},
                               {"endpoint_independent_nat", request.endpoint_independent_nat()},
                               {"stack", request.stack()}}})},
      {"outbounds", nlohmann::json::array({socks, {{"type", "direct"}, {"tag", "direct-out"}}})},
      {"route",
       {{"rules", nlohmann::json::array({{{"process_name", kOwnPrograms},
                                          {"outbound", "direct-out"}}})},
        {"final", "socks-out"}}}};
  auto options = tarvex::option::ParseOptions(doc.dump());
  if (!options.ok()) return core::v2::wininstall::ErrHelperOperation();
  // The text may contain the SOCKS password, so the parsed options don't carry it along.
  options->raw_text.clear();
  return options;
}

Result<PortListeners> ListenersOn(uint16_t port) {
  PortListeners out;
  TVX_ASSIGN_OR_RETURN(out.ipv4, process::LocalTCPSockets(port, false, kTcpListen));
  TVX_ASSIGN_OR_RETURN(out.ipv6, process::LocalTCPSockets(port, true, kTcpListen));
  return out;
}

Status VerifyLocalPort(int32_t port, const core::v2::wininstall::OwnerProcess& owner) {
  const tarvex::Error& fail = core::v2::wininstall::ErrHelperOperation();
  if (!core::v2::wininstall::ProcessAlive(owner)) return fail;
  // Comes before the cast to 16 bits, which would wrap: 67616 would turn into 2080 and the wrong
  // port would be checked.
  if (port < kMinServerPort || port > kMaxServerPort) return fail;
  const auto wanted = static_cast<uint16_t>(port);
  auto listeners = ListenersOn(wanted);
  if (!listeners.ok()) return fail;

  // Any IPv6 listener on the port, one bound elsewhere than 127.0.0.1 or two of them fail.
  size_t count = 0;
  for (const auto& row : listeners->ipv6) {
    if (row.local_port == wanted) return fail;
  }
  const process::TCPSocket* found = nullptr;
  for (const auto& row : listeners->ipv4) {
    if (row.local_port != wanted) continue;
    // A second match fails whatever its address. Inode 0 identifies no socket, so it could not be
    // looked for among the owner's descriptors.
    if (found != nullptr || !IsLoopback4(row.local) || row.inode == 0) return fail;
    found = &row;
    ++count;
  }
  // Also guards the use of `found` below, which is null when nothing listens on the port.
  if (count != 1) return fail;
  // Ties the listener to the owner: the inode from the socket table must be among those the
  // owner's descriptors refer to.
  auto held = process::ProcessSocketInodes(owner.pid());
  if (!held.ok() || std::find(held->begin(), held->end(), found->inode) == held->end()) {
    return fail;
  }
  // Asked again because the owner may have ended during the lookups, and its pid could then belong
  // to another process.
  if (!core::v2::wininstall::ProcessAlive(owner)) return fail;
  return tarvex::Ok();
}

}  // namespace core::v2::qcore::tunnelservice::server

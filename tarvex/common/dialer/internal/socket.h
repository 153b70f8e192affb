#pragma once

// Socket-level steps of the default dialer: socket options as control functions, and the
// dials and listens that apply a dialer's settings. Dials run on the strand of the socket they
// make, so their timers and cancellations never race.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/dialer/dialer.h"

namespace tarvex::common::dialer::internal {

// "what: " + the system error of `err`.
Error SystemError(std::string_view what, int err);

// Runs the chain on `fd` in order; stops at the first failure.
Status ApplyControl(const std::vector<adapter::SocketControlFunc>& control,
                    std::string_view network, std::string_view address, int fd);

// Binds the socket to the interface `name` (SO_BINDTODEVICE).
adapter::SocketControlFunc BindToInterface(std::string name);
// SO_REUSEADDR on.
adapter::SocketControlFunc ReuseAddr();
// On UDP sockets ("udp", "udp4", "udp6"): IP_MTU_DISCOVER to IP_PMTUDISC_DO, and for "udp6"
// IPV6_MTU_DISCOVER to IPV6_PMTUDISC_DO too. Other networks pass unchanged.
adapter::SocketControlFunc DontFragment();
// Receive and send buffers of 7 MiB (forced where the process may, else as far as the
// system's limits allow).
adapter::SocketControlFunc WireGuardBuffers();

// A kernel TCP connection to `destination` (an address), made with `settings` on a new strand
// of `executor` (or in the caller's turn, when it runs on `executor` and that is a pool's loop
// or a strand on one): control chain, local address, keep-alive, connect within the time limit
// (or until `ctx` is done). Failures read "dial tcp " + destination + ": " + the cause.
asio::awaitable<Result<std::shared_ptr<adapter::TcpStream>>> DialTcp(Context ctx,
                                                                     adapter::Executor executor,
                                                                     SocketSettings settings,
                                                                     Destination destination);

// The same with TCP fast open: `data` goes out with the connection request where the kernel
// and the server support it (TCP_FASTOPEN_CONNECT), else right after the handshake. Returns
// once the connection is established and `data` is written.
asio::awaitable<Result<std::shared_ptr<adapter::TcpStream>>> DialFastOpen(
    Context ctx, adapter::Executor executor, SocketSettings settings, Destination destination,
    std::vector<uint8_t> data);

// A connected UDP socket to `destination` (an address) as a stream.
Result<adapter::StreamPtr> DialUdp(adapter::Executor executor, const SocketSettings& settings,
                                   const Destination& destination);

// An unconnected UDP socket. `network` is "udp", "udp4" or "udp6"; without `local`, "udp" is
// a dual-stack IPv6 socket and "udp4" binds 0.0.0.0.
Result<adapter::PacketConnPtr> ListenUdp(adapter::Executor executor,
                                         const std::vector<adapter::SocketControlFunc>& control,
                                         std::string_view network,
                                         const std::optional<Destination>& local);

// The addresses of `host` from the system resolver, in its order; `family` 4 or 6 keeps only
// that family, 0 keeps both.
asio::awaitable<Result<std::vector<IPAddr>>> SystemLookup(adapter::Executor executor,
                                                          std::string host, int family);

}  // namespace tarvex::common::dialer::internal

#pragma once

// The pseudo-destinations through which clients ask for multiplexing and UDP over TCP. Inbounds
// that enable these features take such connections before they reach the router, which refuses
// what gets through.

namespace tarvex::route {

inline constexpr char kMuxDestination[] = "sp.mux.tarvex.arpa";
inline constexpr char kV2RayLegacyMuxDestination[] = "v1.mux.cool";
inline constexpr char kUoTLegacyDestination[] = "sp.udp-over-tcp.tarvex.arpa";
inline constexpr char kUoTDestination[] = "sp.v2.udp-over-tcp.tarvex.arpa";

}  // namespace tarvex::route

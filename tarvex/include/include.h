#pragma once

// The registrations that decide which optional parts this build of the engine carries. Each
// package that brings a part adds its registration to `Register`; what is left out gets a
// constructor that fails with a message saying so.

namespace tarvex::include {

// Registers once per process; later calls do nothing. Thread-safe. The engine instance calls
// it before it builds anything.
//
// This build: the engine cache file of tarvex/experimental/cachefile; the "tun" inbound of
// tarvex/inbound/tun; a V2Ray API server
// constructor that always fails with "v2ray api is not included in this build, rebuild with
// -tags with_v2ray_api" (DHCP DNS servers are refused by the DNS package itself).
void Register();

}  // namespace tarvex::include

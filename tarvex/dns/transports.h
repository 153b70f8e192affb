#pragma once

// The built-in DNS servers. `CreateTransport` (transport.h) builds them from address texts;
// these constructors are for code that has the parts already.

#include <memory>

#include "tarvex/common/worker_pool.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns {

// DNS over TCP: each query is written with a two-byte length in front; a connection that
// answered is kept (up to a few, for 20 s) and used again, and a kept connection that fails is
// replaced by a fresh one once. `Reset` and `Close` close the kept connections.
std::shared_ptr<Transport> NewTCPTransport(const TransportOptions& options, Destination server);

// DNS over UDP: one socket per query, the answer matched by id, question and (for an address
// server) sender. For an address server a socket of the dialer's own is connected to it, so a
// closed port fails the query at once ("read udp <server>: Connection refused"). Answers may be
// as long as the query allows (512 bytes, or the larger UDP payload size of its OPT record). A
// truncated answer, or one longer than that, is asked again over TCP to the same server with
// the info line "response truncated, retrying with TCP".
std::shared_ptr<Transport> NewUDPTransport(const TransportOptions& options, Destination server);

// The operating system's resolver (getaddrinfo on `pool`, or on the shared resolver pool when
// null). Not raw: it only looks names up.
std::shared_ptr<Transport> NewLocalTransport(const TransportOptions& options,
                                             std::shared_ptr<common::WorkerPool> pool = nullptr);

// Answers every message with response code `rcode` and no records.
std::shared_ptr<Transport> NewRcodeTransport(const TransportOptions& options, uint16_t rcode);

// The response code named by an rcode address ("success", "format_error", "server_failure",
// "name_error", "not_implemented", "refused"), or none.
std::optional<uint16_t> ParseRcodeName(std::string_view name);

}  // namespace tarvex::dns

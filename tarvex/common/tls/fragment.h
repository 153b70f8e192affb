#pragma once

// ClientHello fragmentation: a stream layer that sends a TLS ClientHello record as many small
// TLS records, written in small batches with random pauses between them, so that a censor
// matching whole hellos sees none. The hello's bytes are unchanged; only their framing into
// records and writes is. The receiving TLS layer joins the records again.
//
// Every write is inspected afresh for the connection's whole life: a write that begins with a
// complete handshake record (type 22, record version at least 0x0301) whose first handshake
// byte is 1 (ClientHello) is fragmented; bytes behind that first record follow in one more
// write; every other write passes unchanged.

#include "tarvex/adapter/stream.h"
#include "tarvex/option/types.h"

namespace tarvex::common::tls {

struct TLSFragment {
  bool enabled = false;
  option::IntRange sleep;  // pause after each batch, milliseconds; max 0: no pauses
  option::IntRange size;   // payload bytes per record; confined to 1..1019 here
};

// Wraps `inner` (owned by the result). Reads, half-close, deadlines and addresses pass to
// `inner`. Pauses are timers on `inner`'s executor; `Close` ends a pause at once, and the
// write then fails with ErrClosed().
adapter::StreamPtr NewFragmentStream(adapter::StreamPtr inner, TLSFragment fragment);

}  // namespace tarvex::common::tls

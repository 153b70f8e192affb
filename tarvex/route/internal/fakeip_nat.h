#pragma once

#include "tarvex/adapter/stream.h"

namespace tarvex::route::internal {

namespace asio = boost::asio;

// The packet connection of a flow to a fake address: packets the client sends to `fake` (any
// port) are handed on as addressed to `domain` with the same port, and replies from `domain`
// (any port) reach the client as coming from `fake` with the reply's port. Other packets pass
// unchanged.
adapter::PacketConnPtr NewFakeIPPacketConn(adapter::PacketConnPtr inner, IPAddr fake,
                                           std::string domain);

}  // namespace tarvex::route::internal

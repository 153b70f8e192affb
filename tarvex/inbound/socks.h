#pragma once

// The SOCKS 4, 4a and 5 server of the local proxy inbounds: CONNECT, UDP ASSOCIATE (version 5),
// no authentication or user name and password.
//
// The server reads the handshake through the connection's read buffer, answers the client,
// puts the authenticated user (or the SOCKS 4 user ID) into the context (`ContextWithUser`)
// and hands the proxied connection over to `handler` with the protocol name ("socks4",
// "socks5"), the source from the starting metadata and the requested destination. The
// handshake runs under the read deadline the caller set on the connection; the server clears
// it before the hand-over. Every byte the client sent after its request stays in front of the
// handed-over connection.
//
// Failures returned (the reply, when there is one, has been sent):
//   "socks4: authentication failed, username=<id>"   (reply 91)
//   "socks4: unsupported command <n>"                (reply 91)
//   "socks5: authentication failed, username=<name>" (status 1; the password never appears)
//   "socks5: no acceptable authentication method"    (method 0xFF)
//   "socks5: unsupported command <n>"                (reply 7)
//   ErrInvalidArgument() for a first byte that is no SOCKS version
// and the codec's failures for malformed messages.

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/common/context.h"
#include "tarvex/inbound/auth.h"
#include "tarvex/inbound/internal/read_buffer.h"

namespace tarvex::inbound {

namespace asio = boost::asio;

// Serves the connection of `reader`, which holds the bytes read so far (at least the version
// byte is read by the server itself). `auth` null: no authentication. Returns the hand-over's
// result, or the handshake failure.
asio::awaitable<Status> HandleSocks(Context ctx, internal::ReadBuffer& reader,
                                    const Authenticator* auth,
                                    std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                    const adapter::ConnectionMetadata& start);

// The packet connection of a UDP association over `udp`: datagrams from IP addresses other than
// `client` are dropped, as are fragments; replies go to the address the client last sent
// from (and are dropped before the first). Reads give the requested destination; writes take
// the reply's source, written into the SOCKS header. Takes ownership of `udp`.
adapter::PacketConnPtr NewSocks5AssociateConn(adapter::PacketConnPtr udp, IPAddr client);

}  // namespace tarvex::inbound

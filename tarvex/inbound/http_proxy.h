#pragma once

// The HTTP proxy server of the local proxy inbounds: CONNECT, upgrade requests and plain
// requests with an absolute URL, with Basic proxy authentication.
//
// Requests are read one after another from the connection's read buffer (the caller sets the
// read deadline of the first; between requests the server sets `idle_timeout`). What each kind
// does:
//   - CONNECT: "HTTP/<major>.<minor> 200 Connection established" and an empty line, then the
//     rest of the connection (with the bytes the client already sent) is handed over to the
//     requested host and port (protocol "http").
//   - "Connection: upgrade": the request and the bytes after it are written into a connection
//     handed over to the request's host, and both streams are relayed both ways.
//   - Any other request must carry an absolute "http" URL, else 400. It is forwarded over a
//     connection handed over to the URL's host: hop-by-hop headers removed both ways, port 80
//     dropped from the Host header, nothing added (no compression asked, redirects passed
//     back). A failed exchange answers 502. The connection stays open for the next request
//     only for HTTP/1.1 or later with "Proxy-Connection: keep-alive" (and a response whose
//     end is known); the response then carries "Proxy-Connection" and "Connection" set to
//     "keep-alive" and "Keep-Alive: timeout=4".
//
// With a user table every request needs "Proxy-Authorization" in the Basic scheme naming a
// user and one of its passwords; otherwise the client receives 407 with
// `Proxy-Authenticate: Basic realm="tarvex" charset="UTF-8"` and the connection ends with
// "http: authentication failed, username=<name>", "http: authentication failed, bad
// Proxy-Authorization header" or "http: authentication failed, no Proxy-Authorization header".
// No error text carries a password or the header's value. The authenticated user goes into
// the context (`ContextWithUser`). The source of every hand-over is the client's address.
//
// A request that cannot be read ends the connection with "read http request: <cause>".

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/common/context.h"
#include "tarvex/inbound/auth.h"
#include "tarvex/inbound/internal/read_buffer.h"

namespace tarvex::inbound {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kHTTPIdleTimeout{30};

// Serves the connection of `reader` (a buffer whose limit is the largest request head it
// accepts). `auth` null: no authentication.
asio::awaitable<Status> HandleHTTP(Context ctx, internal::ReadBuffer& reader,
                                   const Authenticator* auth,
                                   std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                   const adapter::ConnectionMetadata& start,
                                   std::chrono::milliseconds idle_timeout = kHTTPIdleTimeout);

}  // namespace tarvex::inbound

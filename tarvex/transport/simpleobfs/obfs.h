#pragma once

// The client side of simple-obfs camouflage, as stream layers that own the server connection:
//   - HTTP mode: the first write goes out as the body of an HTTP/1.1 "GET /" request that asks
//     for a WebSocket upgrade; the server's response head is skipped on the first read; later
//     bytes pass unchanged both ways.
//   - TLS mode: the first write (its first 16384 bytes) goes out as the session ticket of a fake
//     TLS 1.2 ClientHello, later bytes as application-data records; reads skip the server's fake
//     ServerHello and ChangeCipherSpec and then take the payload out of its records.
// Neither adds any security. Nothing is sent until the first write. Every operation not named
// here (close, addresses, deadlines) is the connection's. One reader and one writer may run at
// once; the layers keep the Stream contract, so a read never returns 0 bytes: an empty
// payload (a response head with nothing after it, an empty record) makes the read go on to the
// next bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/stream.h"

namespace tarvex::transport::simpleobfs {

// Largest chunk of a TLS-mode write.
inline constexpr size_t kMaxChunk = 16384;
// The block the first HTTP response is read into.
inline constexpr size_t kHTTPResponseBlock = 32768;

// The fields a fake hello draws at random (a fast non-cryptographic generator by default).
struct HelloRandom {
  uint32_t unix_time = 0;
  uint8_t random[28] = {};
  uint8_t session_id[32] = {};
};
HelloRandom DrawHelloRandom();

// The fake ClientHello record for the payload chunk `data` (at most kMaxChunk bytes) and the
// server name `server` (at most 255 bytes): 217 + data.size() + server.size() bytes.
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server,
                                        const HelloRandom& random);

// The fields the HTTP request draws at random.
struct RequestRandom {
  int major = 0;  // 0..53
  int minor = 0;  // 0..1
  uint8_t key[16] = {};
};
RequestRandom DrawRequestRandom();

// The request head for a body of `body_size` bytes (see the header comment for the layout).
// The Host line carries `host`, joined with ":" and `port` unless `port` is "80". Fails with
// "http obfs: invalid host " and the quoted host for a host with spaces, control characters
// or other bytes no URL host has.
Result<std::string> MakeHTTPRequestHead(std::string_view host, std::string_view port,
                                        size_t body_size, const RequestRandom& random);

// HTTP mode over `conn` (owned).
adapter::StreamPtr NewHTTPObfs(adapter::StreamPtr conn, std::string host, std::string port);
// TLS mode over `conn` (owned), naming `server` in the hello (may be empty).
adapter::StreamPtr NewTLSObfs(adapter::StreamPtr conn, std::string server);

}  // namespace tarvex::transport::simpleobfs

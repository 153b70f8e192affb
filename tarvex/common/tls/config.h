#pragma once

// TLS configurations: what outbounds, inbounds and transports hold to make TLS connections.
//
// `Config` is the client contract that every client kind fulfils (the standard OpenSSL kind
// here; fingerprint, Reality and ECH kinds plug in through `RegisterClientFactory` of
// client.h). `ServerConfig` adds the server side and a service lifecycle.
//
// Thread safety: a configuration is shared by every task that dials through its owner;
// `Client`, `Server`, the getters and `Clone` may run at the same time from any thread. The
// setters are meant for a private copy made with `Clone` before it is shared.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/tls/conn.h"

// OpenSSL's context type, without including OpenSSL here.
typedef struct ssl_ctx_st SSL_CTX;

namespace tarvex::common::tls {

// The engine's clock, when it runs a corrected one (NTP). Registered in the engine's service
// registry; TLS verification and certificate generation read it from their context and use
// the local clock when it is absent.
class TimeService {
 public:
  virtual ~TimeService() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// Now by the context's time service, else by the local clock.
std::chrono::system_clock::time_point NowFromContext(const Context& ctx);

using ::tarvex::ErrInvalidArgument;

class Config {
 public:
  virtual ~Config() = default;

  virtual std::string ServerName() const = 0;
  virtual void SetServerName(std::string name) = 0;
  // The ALPN list, in order of preference.
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  // The OpenSSL context behind this configuration, for components that drive OpenSSL
  // themselves; owned by the configuration. Kinds without one fail.
  virtual Result<SSL_CTX*> STDConfig() = 0;
  // Wraps `conn` in a client TLS connection of this kind; no I/O yet.
  virtual Result<ConnPtr> Client(adapter::StreamPtr conn) = 0;
  // An independent copy: its setters do not change this configuration.
  virtual std::shared_ptr<Config> Clone() const = 0;
};

using ConfigPtr = std::shared_ptr<Config>;

// Optional capability: a configuration that runs its whole handshake itself (Reality).
// `ClientHandshake` of client.h tests for it with dynamic_cast.
class HandshakeConfig {
 public:
  virtual ~HandshakeConfig() = default;
  virtual asio::awaitable<Result<ConnPtr>> ClientHandshake(Context ctx,
                                                           adapter::StreamPtr conn) = 0;
};

// Fills the 32-byte session ID of a ClientHello, given the serialized hello.
using SessionIDGenerator =
    std::function<Status(std::span<const uint8_t> client_hello, std::span<uint8_t> session_id)>;

// Optional capability: a configuration whose ClientHello session ID the caller produces
// (fingerprint and Reality kinds).
class SessionIDConfig {
 public:
  virtual ~SessionIDConfig() = default;
  virtual void SetSessionIDGenerator(SessionIDGenerator generator) = 0;
};

class ServerConfig : public Config {
 public:
  // Starts what the configuration runs while serving (the watch of certificate files).
  virtual Status Start() = 0;
  // Stops it; idempotent.
  virtual Status Close() = 0;
  // Wraps `conn` in a server TLS connection of this kind; no I/O yet.
  virtual Result<ConnPtr> Server(adapter::StreamPtr conn) = 0;
};

using ServerConfigPtr = std::shared_ptr<ServerConfig>;

// "1.0" -> 0x0301, "1.1" -> 0x0302, "1.2" -> 0x0303, "1.3" -> 0x0304; anything else fails
// with "unknown tls version:" directly followed by the text.
Result<uint16_t> ParseTLSVersion(std::string_view text);

// Each ASCII letter in lower or upper case at random, from a non-cryptographic generator;
// every other byte unchanged (server names on the wire are ASCII: IDNA A-labels).
std::string RandomizeCase(std::string_view text);

}  // namespace tarvex::common::tls

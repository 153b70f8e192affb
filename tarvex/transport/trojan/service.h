#pragma once

// The trojan server side. `Service` reads the request of each accepted connection, checks the
// key against its users and hands the connection on as a stream, as a datagram connection or
// as a multiplexed session. Anything that is not a trojan request of a known user goes, with
// the bytes already read put back in front, to the fallback handler when there is one, so that
// a trojan server can share its port with another service.
//
// The key is read whole before anything is decided: a key that arrives in several pieces (TCP
// segments, TLS records) still authenticates. The key read ends early, and the bytes go to the
// fallback, when a byte that cannot belong to a key (anything but 0-9 and a-f) arrives, at the
// end of the stream, or when no complete key has come within `kKeyReadTimeout`.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"
#include "tarvex/transport/trojan/protocol.h"

namespace tarvex::transport::trojan {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kKeyReadTimeout{30};
// Front room a datagram write on a server packet connection needs: address, length, CR LF.
inline constexpr size_t kServerPacketFrontHeadroom = kMaxAddressLength + 4;

// Where connections that are not trojan requests go.
class FallbackHandler {
 public:
  virtual ~FallbackHandler() = default;
  // Takes ownership of the connection; its first reads return the bytes the service read.
  virtual asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                                adapter::ConnectionMetadata metadata) = 0;
};

// The accepted connection (or a multiplexed stream) as datagrams in the packet framing.
// Reads: "read destination", "read chunk length", "skip crlf" and the cause, "short buffer"
// for a payload longer than the buffer (the stream is then out of step). Writes: one frame in
// one write, "write packet" and the cause on failure.
class ServerPacketConn final : public adapter::PacketConn {
 public:
  explicit ServerPacketConn(adapter::StreamPtr conn) : conn_(std::move(conn)) {}

  adapter::Executor GetExecutor() override { return conn_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override;
  void Close() override { conn_->Close(); }
  Destination LocalAddr() const override { return conn_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return conn_->SetReadDeadline(deadline);
  }

  size_t FrontHeadroom() const { return kServerPacketFrontHeadroom; }
  // The reader applies its own idle deadline.
  bool NeedAdditionalReadDeadline() const { return true; }
  adapter::Stream* Upstream() { return conn_.get(); }

 private:
  adapter::StreamPtr conn_;
};

// The user-independent work of `Service`.
class ServiceBase {
 public:
  ServiceBase(std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
              std::shared_ptr<FallbackHandler> fallback)
      : handler_(std::move(handler)), fallback_(std::move(fallback)) {}
  virtual ~ServiceBase() = default;

  // Reads the request and hands the connection on; returns the result of the handler it
  // called, or an error: the first read's error as it came; "skip crlf", "read command",
  // "read destination" and the cause; "unknown command " and the byte in decimal. Without a
  // fallback handler, what would go there fails with "bad request size: fallback disabled"
  // (fewer than 56 bytes) or "bad request: fallback disabled" (an unknown key). The fallback
  // gets the context and metadata exactly as given.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata metadata);

  // Serves a multiplexed session on `conn` until the peer ends it, an accept fails or `ctx`
  // ends; returns that error (the context's when it ended first). Each stream runs on a task of
  // its own; a failed stream is reported through `handler`'s `NewError` with "process
  // trojan-go multiplex connection" and the cause, and the session goes on.
  asio::awaitable<Status> HandleMuxConnection(
      Context ctx, adapter::StreamPtr conn, adapter::ConnectionMetadata metadata,
      std::shared_ptr<adapter::UpstreamHandlerAdapter> handler);

 protected:
  // `ctx` with the user of `key` in it, or nullopt for an unknown key.
  virtual std::optional<Context> Authenticate(const Context& ctx, std::string_view key) const = 0;

 private:
  asio::awaitable<Status> Fallback(Context ctx, adapter::StreamPtr conn, std::vector<uint8_t> read,
                                   const char* reason, adapter::ConnectionMetadata metadata);

  std::shared_ptr<adapter::UpstreamHandlerAdapter> handler_;
  std::shared_ptr<FallbackHandler> fallback_;
};

// The user of an authenticated connection, as the service stores it in the context.
template <class User>
struct AuthenticatedUser {
  User user;
};

// The authenticated user in `ctx` (set by a `Service<User>`), or nullptr.
template <class User>
const User* UserFromContext(const Context& ctx) {
  const auto* value = ctx.Value<AuthenticatedUser<User>>();
  return value ? &value->user : nullptr;
}

template <class User>
class Service final : public ServiceBase {
 public:
  // A service with no users: every connection goes to the fallback. `fallback` may be null.
  Service(std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
          std::shared_ptr<FallbackHandler> fallback)
      : ServiceBase(std::move(handler), std::move(fallback)) {}

  // Replaces both tables with `users` paired by position with `passwords`; on failure the old
  // tables stay. Failures: "user already exists"; for a password of two users "user already
  // exists: password used by " and the earlier user.
  Status UpdateUsers(const std::vector<User>& users, const std::vector<std::string>& passwords) {
    if (users.size() != passwords.size()) return Error::New("users and passwords differ in number");
    auto tables = std::make_shared<Tables>();
    for (size_t i = 0; i < users.size(); ++i) {
      if (tables->users.count(users[i])) return Error::New("user already exists");
      std::string key = Key(passwords[i]);
      auto it = tables->keys.find(key);
      if (it != tables->keys.end()) {
        return Error::New("user already exists: password used by " + Format(it->second));
      }
      tables->users.emplace(users[i], key);
      tables->keys.emplace(std::move(key), users[i]);
    }
    std::lock_guard lock(mu_);
    tables_ = std::move(tables);
    return Ok();
  }

 protected:
  std::optional<Context> Authenticate(const Context& ctx, std::string_view key) const override {
    std::shared_ptr<const Tables> tables;
    {
      std::lock_guard lock(mu_);
      tables = tables_;
    }
    if (!tables) return std::nullopt;
    auto it = tables->keys.find(std::string(key));
    if (it == tables->keys.end()) return std::nullopt;
    return WithValue(ctx, AuthenticatedUser<User>{it->second});
  }

 private:
  struct Tables {
    std::map<User, std::string> users;
    std::map<std::string, User, std::less<>> keys;
  };

  static std::string Format(const User& user) {
    if constexpr (std::is_integral_v<User>) {
      return std::to_string(user);
    } else {
      return std::string(user);
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Tables> tables_;
};

}  // namespace tarvex::transport::trojan

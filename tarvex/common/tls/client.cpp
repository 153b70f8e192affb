/*
 * Builds TLS client configurations from options and runs handshakes with them. `NewClient` picks a
 * kind and either calls its registered factory or builds the standard configuration, which does
 * the costly work once: versions, suites and trust store go into one OpenSSL context.
 * `ClientHandshake` then wraps a connected stream, limits the handshake in time and closes the
 * stream when it fails. `Dialer` puts this behind the plain dialer interface, so its users get a
 * stream that has finished its handshake. The factory table is the one piece of process-wide state
 * and is guarded by its mutex.
 */
#include "tarvex/common/tls/client.h"

#include <map>
#include <mutex>

#include "tarvex/common/tls/internal/openssl.h"
#include "tarvex/common/tls/internal/ssl_conn.h"

namespace tarvex::common::tls {

namespace {

using internal::SslCtxPtr;

// The standard kind: one OpenSSL context (verification store, versions, suites) shared by every
// connection and every clone; the name and ALPN list are per configuration and applied to each
// connection.
class STDClientConfig final : public Config {
 public:
  STDClientConfig(SslCtxPtr ctx, std::string server_name, std::string verify_name, bool verify)
      : ctx_(std::move(ctx)),
        server_name_(std::move(server_name)),
        verify_name_(std::move(verify_name)),
        verify_(verify) {}

  // Config implementation.
  std::string ServerName() const override { return server_name_; }
  void SetServerName(std::string name) override { server_name_ = std::move(name); }
  std::vector<std::string> NextProtos() const override { return next_protos_; }
  void SetNextProtos(std::vector<std::string> protos) override { next_protos_ = std::move(protos); }
  // Hands out the shared context itself, so a change made through this pointer also reaches the
  // clones.
  Result<SSL_CTX*> STDConfig() override { return ctx_.get(); }
  Result<ConnPtr> Client(adapter::StreamPtr conn) override {
    internal::ClientParams params;
    // Server name indication carries host names and not IP addresses, so a literal is left out of
    // the hello. It can still serve as the name to verify.
    bool ip = internal::IsIPLiteral(server_name_);
    if (!ip) params.sni = server_name_;
    params.verify = verify_;
    if (verify_) {
      // With disable_sni the name sent is a placeholder; the certificate must match the
      // derived name instead.
      params.verify_name = verify_name_.empty() ? server_name_ : verify_name_;
      if (params.verify_name.empty()) {
        return Error::New("tls: either a server name or insecure must be set");
      }
    }
    // Encoded for each connection, because `SetNextProtos` may have changed the list since the
    // last one.
    TVX_ASSIGN_OR_RETURN(params.alpn_wire, internal::AlpnWire(next_protos_));
    TVX_ASSIGN_OR_RETURN(auto tls,
                         internal::SslConn::NewClient(ctx_, std::move(conn), std::move(params)));
    return ConnPtr(std::move(tls));
  }
  std::shared_ptr<Config> Clone() const override {
    // Copies the names and the ALPN list, which can then be changed without touching the original.
    return std::make_shared<STDClientConfig>(*this);
  }

 private:
  SslCtxPtr ctx_;
  std::string server_name_;
  std::string verify_name_;  // set with disable_sni
  bool verify_;
  std::vector<std::string> next_protos_;
};

// Function-local statics are built on first use, so a factory can be registered from a static
// initialiser in another source file, whatever order those run in.
std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}

// The caller must hold `FactoryMutex` for as long as it uses the map or an iterator into it.
std::map<ClientKind, ClientFactory>& Factories() {
  static std::map<ClientKind, ClientFactory> factories;
  return factories;
}

const char* MissingKindText(ClientKind kind) {
  switch (kind) {
    case ClientKind::kECH:
      return "ECH client is not included in this build";
    case ClientKind::kReality:
      return "reality client is not included in this build";
    case ClientKind::kUTLS:
      return "uTLS client is not included in this build";
    case ClientKind::kStandard:
      break;
  }
  return "unknown TLS client kind";
}

}  // namespace

namespace internal {

// `conn` is closed here when no TLS connection could be made from it; after that the TLS
// connection is the one to close. Parameters are taken by value so that they live in the coroutine
// frame across the suspension.
asio::awaitable<Result<ConnPtr>> FinishHandshake(Context limited, CancelFunc cancel,
                                                 adapter::StreamPtr conn, Result<ConnPtr> tls) {
  if (!tls.ok()) {
    cancel();
    conn->Close();
    co_return tls.error();
  }
  Status handshake = co_await (*tls)->HandshakeContext(limited);
  // Releases the timer as soon as the handshake ends, on success too, so the limit does not carry
  // over to the life of the connection.
  cancel();
  if (!handshake.ok()) {
    (*tls)->Close();
    co_return handshake.error();
  }
  co_return OfferReadWaiting(std::move(*tls));
}

// An invalid-argument error means that the wrapper does not fit this kind of connection, so the
// connection is returned as it is. Any other error closes it, since the caller gets no handle to
// do so.
Result<ConnPtr> OfferReadWaiting(ConnPtr tls) {
  auto waiting = badtls::NewReadWaitConn(tls);
  if (waiting.ok()) return std::move(*waiting);
  if (waiting.error().Is(ErrInvalidArgument())) return tls;
  tls->Close();
  return waiting.error();
}

}  // namespace internal

// An explicit name wins over the address. An address that is an IP literal gives an empty name,
// which the standard client accepts only with `insecure`.
std::string DeriveServerName(std::string_view server_address,
                             const option::OutboundTLSOptions& options) {
  if (!options.server_name.empty()) return options.server_name;
  if (!server_address.empty() && !internal::IsIPLiteral(server_address)) {
    return std::string(server_address);
  }
  return {};
}

// The order decides when several are enabled: ECH with uTLS selects ECH, and reality with uTLS
// selects reality.
ClientKind SelectClientKind(const option::OutboundTLSOptions& options) {
  if (options.ech && options.ech->enabled) return ClientKind::kECH;
  if (options.reality && options.reality->enabled) return ClientKind::kReality;
  if (options.utls && options.utls->enabled) return ClientKind::kUTLS;
  return ClientKind::kStandard;
}

void RegisterClientFactory(ClientKind kind, ClientFactory factory) {
  // `NewClient` builds the standard kind directly and would not look up an entry for it.
  if (kind == ClientKind::kStandard) return;
  std::lock_guard lock(FactoryMutex());
  if (factory) {
    Factories()[kind] = std::move(factory);
  } else {
    Factories().erase(kind);
  }
}

// Disabled TLS is a success with a null configuration, so callers must check the pointer as well
// as the status.
Result<ConfigPtr> NewClient(const Context& ctx, std::string_view server_address,
                            const option::OutboundTLSOptions& options) {
  if (!options.enabled) return ConfigPtr();
  ClientKind kind = SelectClientKind(options);
  if (kind == ClientKind::kStandard) return NewSTDClient(ctx, server_address, options);
  ClientFactory factory;
  {
    // The factory is copied out and called after the lock is released. Called under it, a factory
    // that registers another one would deadlock on the non-recursive mutex.
    std::lock_guard lock(FactoryMutex());
    auto it = Factories().find(kind);
    if (it != Factories().end()) factory = it->second;
  }
  if (!factory) return Error::New(MissingKindText(kind));
  return factory(ctx, server_address, options);
}

Result<ConfigPtr> NewSTDClient(const Context& ctx, std::string_view server_address,
                               const option::OutboundTLSOptions& options) {
  std::string server_name = DeriveServerName(server_address, options);
  if (server_name.empty() && !options.insecure) {
    return Error::New("missing server_name or insecure=true");
  }
  TVX_ASSIGN_OR_RETURN(SslCtxPtr ssl_ctx, internal::NewSslCtx(TLS_client_method()));

  std::string sent_name;
  // Chooses the name for the hello, which is also the name to verify unless `disable_sni` is set.
  // Mixed case does no harm to that check, as host names match without regard to case.
  if (options.disable_sni) {
    sent_name = "127.0.0.1";  // an IP literal: never sent as a name
  } else if (options.tls_tricks && options.tls_tricks->mixedcase_sni) {
    sent_name = RandomizeCase(server_name);
  } else {
    sent_name = server_name;
  }

  // The encoded list is dropped; the call makes a bad list fail when the configuration is built
  // and not at the first connection.
  TVX_RETURN_IF_ERROR(internal::AlpnWire(options.alpn.items()));
  TVX_RETURN_IF_ERROR(
      internal::ApplyVersions(ssl_ctx.get(), options.min_version, options.max_version));
  TVX_RETURN_IF_ERROR(internal::ApplyCipherSuites(ssl_ctx.get(), options.cipher_suites.items()));

  if (!options.insecure) {
    std::string pem;
    std::string source;  // where a file's text came from, for the error
    // Inline certificate text takes precedence, and the path is then not read.
    if (!options.certificate.empty()) {
      pem = internal::JoinLines(options.certificate);
    } else if (!options.certificate_path.empty()) {
      auto content = internal::ReadSmallFile(options.certificate_path);
      if (!content.ok()) return Error::Wrap("read certificate", content.error());
      pem = std::move(*content);
      source = options.certificate_path;
    }
    if (!pem.empty()) {
      auto certs = internal::ParsePEMCertificates(pem);
      if (certs.empty()) {
        // A file's content is never echoed: the path may name any local file.
        if (!source.empty()) {
          return Error::New("failed to parse certificate:\n\nno PEM certificate in " + source +
                            " (" + std::to_string(pem.size()) + " bytes)");
        }
        return Error::New("failed to parse certificate:\n\n" + pem);
      }
      // This store replaces the context's own, so the system's certificates are not consulted when
      // custom ones are given. Each added certificate gets its own reference, and the context
      // takes over the store, so neither is freed here.
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr) return internal::TakeOpenSSLError("create certificate pool");
      for (const auto& cert : certs) X509_STORE_add_cert(store, cert.get());
      SSL_CTX_set_cert_store(ssl_ctx.get(), store);
    } else if (SSL_CTX_set_default_verify_paths(ssl_ctx.get()) != 1) {
      return internal::TakeOpenSSLError("load system certificates");
    }
  }

  // The separate verify name is filled in only for `disable_sni`, where the first name is a
  // placeholder; otherwise it stays empty and `Client` falls back to the name it sends.
  auto config = std::make_shared<STDClientConfig>(std::move(ssl_ctx), std::move(sent_name),
                                                  options.disable_sni ? server_name : std::string(),
                                                  !options.insecure);
  if (!options.alpn.empty()) config->SetNextProtos(options.alpn.items());
  return ConfigPtr(std::move(config));
}

asio::awaitable<Result<ConnPtr>> ClientHandshake(Context ctx, adapter::StreamPtr conn,
                                                 ConfigPtr config,
                                                 std::chrono::milliseconds timeout) {
  // The limit is a child of the caller's context, so whichever ends first stops the handshake.
  auto [limited, cancel] = WithTimeout(ctx, timeout);
  if (auto* own = dynamic_cast<HandshakeConfig*>(config.get())) {
    // The configuration does the whole handshake; only the limit is ours.
    auto result = co_await own->ClientHandshake(limited, conn);
    cancel();
    if (!result.ok()) {
      conn->Close();
      co_return result;
    }
    co_return internal::OfferReadWaiting(std::move(*result));
  }
  // Passes a copy of the stream pointer, because `FinishHandshake` needs the stream to close it if
  // this call fails.
  auto tls = config->Client(conn);
  co_return co_await internal::FinishHandshake(limited, std::move(cancel), std::move(conn),
                                               std::move(tls));
}

Dialer::Dialer(std::shared_ptr<adapter::Dialer> inner, ConfigPtr config)
    : inner_(std::move(inner)), config_(std::move(config)) {}

asio::awaitable<Result<adapter::StreamPtr>> Dialer::DialContext(Context ctx,
                                                                std::string_view network,
                                                                Destination destination) {
  // Refused before the inner dialer is called, so no connection is opened for a network that
  // cannot carry TLS here.
  if (network != "tcp") co_return ErrInvalidArgument();
  auto conn = co_await inner_->DialContext(ctx, network, destination);
  if (!conn.ok()) co_return conn.error();
  // Nothing to close on failure: `ClientHandshake` has already closed the connection on each of
  // its error paths.
  auto tls = co_await ClientHandshake(ctx, std::move(*conn), config_);
  if (!tls.ok()) co_return tls.error();
  co_return adapter::StreamPtr(std::move(*tls));
}

asio::awaitable<Result<adapter::PacketConnPtr>> Dialer::ListenPacket(Context ctx,
                                                                     Destination destination) {
  co_return ErrInvalidArgument();
}

// The name to verify is settled here from the options and `server_address`; the destination of a
// later dial does not change it. With TLS disabled the inner dialer is returned unwrapped.
Result<std::shared_ptr<adapter::Dialer>> NewDialerFromOptions(
    const Context& ctx, std::shared_ptr<adapter::Dialer> inner, std::string_view server_address,
    const option::OutboundTLSOptions& options) {
  if (!options.enabled) return inner;
  TVX_ASSIGN_OR_RETURN(ConfigPtr config, NewClient(ctx, server_address, options));
  return std::shared_ptr<adapter::Dialer>(
      std::make_shared<Dialer>(std::move(inner), std::move(config)));
}

}  // namespace tarvex::common::tls

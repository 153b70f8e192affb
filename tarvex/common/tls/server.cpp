#include "tarvex/common/tls/server.h"

#include <mutex>

#include "tarvex/common/service_registry.h"
#include "tarvex/common/tls/certificate.h"
#include "tarvex/common/tls/internal/certs.h"
#include "tarvex/common/tls/internal/file_watcher.h"
#include "tarvex/common/tls/internal/openssl.h"
#include "tarvex/common/tls/internal/ssl_conn.h"

namespace tarvex::common::tls {

namespace {

using internal::CertSource;
using internal::SslCtxPtr;

constexpr std::chrono::milliseconds kReloadSettle{100};

// The configured pair; replaced as one step on reload, so a handshake sees the old pair or the
// new one, never a mix.
class StaticCerts final : public CertSource {
 public:
  explicit StaticCerts(CertificatePairPtr pair) : pair_(std::move(pair)) {}
  Result<CertificatePairPtr> Get(const Context&, std::string_view) override { return Current(); }
  CertificatePairPtr Current() const {
    std::lock_guard lock(mu_);
    return pair_;
  }
  void Set(CertificatePairPtr pair) {
    std::lock_guard lock(mu_);
    pair_ = std::move(pair);
  }

 private:
  mutable std::mutex mu_;
  CertificatePairPtr pair_;
};

// Insecure mode: a new self-signed certificate for each handshake, over one key made when the
// configuration was built.
class GeneratedCerts final : public CertSource {
 public:
  explicit GeneratedCerts(internal::KeyPtr key) : key_(std::move(key)) {}
  Result<CertificatePairPtr> Get(const Context& ctx, std::string_view server_name) override {
    auto now = NowFromContext(ctx);
    TVX_ASSIGN_OR_RETURN(
        auto cert, internal::SelfSigned(key_.get(), server_name, now, now + std::chrono::hours(1)));
    X509_up_ref(cert.get());
    EVP_PKEY_up_ref(key_.get());
    return CertificatePairPtr(std::make_shared<CertificatePair>(cert.get(), nullptr, key_.get()));
  }

 private:
  internal::KeyPtr key_;
};

class STDServerConfig final : public ServerConfig {
 public:
  STDServerConfig(SslCtxPtr ctx, std::shared_ptr<CertSource> certs)
      : ctx_(std::move(ctx)), certs_(std::move(certs)) {}
  ~STDServerConfig() override { (void)Close(); }

  void SetReloadSources(std::shared_ptr<log::ContextLogger> logger, std::string certificate,
                        std::string key, std::string certificate_path, std::string key_path) {
    logger_ = std::move(logger);
    certificate_ = std::move(certificate);
    key_ = std::move(key);
    certificate_path_ = std::move(certificate_path);
    key_path_ = std::move(key_path);
  }

  // Config implementation.
  std::string ServerName() const override { return server_name_; }
  void SetServerName(std::string name) override { server_name_ = std::move(name); }
  std::vector<std::string> NextProtos() const override { return next_protos_; }
  void SetNextProtos(std::vector<std::string> protos) override { next_protos_ = std::move(protos); }
  Result<SSL_CTX*> STDConfig() override { return ctx_.get(); }
  Result<ConnPtr> Client(adapter::StreamPtr conn) override {
    std::call_once(client_roots_once_, [this] {
      client_roots_ = SSL_CTX_set_default_verify_paths(ctx_.get()) == 1
                          ? Status()
                          : Status(internal::TakeOpenSSLError("load system certificates"));
    });
    TVX_RETURN_IF_ERROR(client_roots_);
    if (server_name_.empty()) return Error::New("tls: missing server name");
    internal::ClientParams params;
    if (!internal::IsIPLiteral(server_name_)) params.sni = server_name_;
    params.verify_name = server_name_;
    TVX_ASSIGN_OR_RETURN(params.alpn_wire, internal::AlpnWire(next_protos_));
    TVX_ASSIGN_OR_RETURN(auto tls,
                         internal::SslConn::NewClient(ctx_, std::move(conn), std::move(params)));
    return ConnPtr(std::move(tls));
  }
  std::shared_ptr<Config> Clone() const override {
    std::shared_ptr<CertSource> certs = certs_;
    if (auto* fixed = dynamic_cast<StaticCerts*>(certs_.get())) {
      certs = std::make_shared<StaticCerts>(fixed->Current());
    }
    auto clone = std::make_shared<STDServerConfig>(ctx_, std::move(certs));
    clone->server_name_ = server_name_;
    clone->next_protos_ = next_protos_;
    return clone;
  }

  // ServerConfig implementation.
  Status Start() override {
    std::vector<std::string> paths;
    if (!certificate_path_.empty()) paths.push_back(certificate_path_);
    if (!key_path_.empty()) paths.push_back(key_path_);
    if (paths.empty()) return Ok();
    auto watcher = internal::FileWatcher::Start(
        std::move(paths), [this](const std::string& path) { Reload(path); }, kReloadSettle);
    if (!watcher.ok()) {
      if (logger_) logger_->Warn("create fsnotify watcher: ", watcher.error());
      return Ok();
    }
    std::lock_guard lock(watcher_mu_);
    watcher_ = std::move(*watcher);
    return Ok();
  }
  Status Close() override {
    std::unique_ptr<internal::FileWatcher> watcher;
    {
      std::lock_guard lock(watcher_mu_);
      watcher = std::move(watcher_);
    }
    return watcher ? watcher->Close() : Ok();
  }
  Result<ConnPtr> Server(adapter::StreamPtr conn) override {
    TVX_RETURN_IF_ERROR(internal::AlpnWire(next_protos_));
    internal::ServerParams params;
    params.alpn = next_protos_;
    params.certs = certs_;
    TVX_ASSIGN_OR_RETURN(auto tls,
                         internal::SslConn::NewServer(ctx_, std::move(conn), std::move(params)));
    return ConnPtr(std::move(tls));
  }

 private:
  // Runs on the watcher's thread.
  void Reload(const std::string& path) {
    std::lock_guard lock(reload_mu_);
    // One file may hold both the chain and the key.
    if (path == certificate_path_) {
      auto content = internal::ReadSmallFile(path);
      if (!content.ok()) {
        if (logger_) logger_->Error("reload certificate from ", path, ": ", content.error());
        return;
      }
      certificate_ = std::move(*content);
    }
    if (path == key_path_) {
      auto content = internal::ReadSmallFile(path);
      if (!content.ok()) {
        if (logger_) logger_->Error("reload key from ", path, ": ", content.error());
        return;
      }
      key_ = std::move(*content);
    }
    auto pair = ParseX509KeyPair(certificate_, key_);
    if (!pair.ok()) {
      if (logger_) logger_->Error(Error::Wrap("reload key pair", pair.error()));
      return;
    }
    if (auto* fixed = dynamic_cast<StaticCerts*>(certs_.get())) fixed->Set(std::move(*pair));
    if (logger_) logger_->Info("reloaded TLS certificate");
  }

  const SslCtxPtr ctx_;
  std::shared_ptr<CertSource> certs_;
  std::string server_name_;
  std::vector<std::string> next_protos_;

  std::shared_ptr<log::ContextLogger> logger_;
  std::mutex reload_mu_;
  std::string certificate_, key_;  // guarded by reload_mu_
  std::string certificate_path_, key_path_;

  std::mutex watcher_mu_;
  std::unique_ptr<internal::FileWatcher> watcher_;  // guarded by watcher_mu_

  std::once_flag client_roots_once_;
  Status client_roots_;
};

class TLSListener final : public adapter::Listener {
 public:
  TLSListener(adapter::ListenerPtr inner, ServerConfigPtr config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  // Listener implementation.
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    auto conn = co_await inner_->Accept();
    if (!conn.ok()) co_return conn.error();
    auto tls = config_->Server(*conn);
    if (!tls.ok()) {
      (*conn)->Close();
      co_return tls.error();
    }
    co_return adapter::StreamPtr(std::move(*tls));
  }
  void Close() override { inner_->Close(); }
  Destination LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  adapter::ListenerPtr inner_;
  ServerConfigPtr config_;
};

std::mutex& EchMutex() {
  static std::mutex mu;
  return mu;
}

ServerFactory& EchFactory() {
  static ServerFactory factory;
  return factory;
}

}  // namespace

void RegisterECHServerFactory(ServerFactory factory) {
  std::lock_guard lock(EchMutex());
  EchFactory() = std::move(factory);
}

Result<ServerConfigPtr> NewServer(const Context& ctx, std::shared_ptr<log::ContextLogger> logger,
                                  const option::InboundTLSOptions& options) {
  if (!options.enabled) return ServerConfigPtr();
  if (options.ech && options.ech->enabled) {
    ServerFactory factory;
    {
      std::lock_guard lock(EchMutex());
      factory = EchFactory();
    }
    if (!factory) return Error::New("ECH server is not included in this build");
    return factory(ctx, std::move(logger), options);
  }
  if (options.reality && options.reality->enabled) {
    return Error::New(
        "reality server is not included in this build, rebuild with -tags with_reality_server");
  }
  return NewSTDServer(ctx, std::move(logger), options);
}

Result<ServerConfigPtr> NewSTDServer(const Context& ctx, std::shared_ptr<log::ContextLogger> logger,
                                     const option::InboundTLSOptions& options) {
  if (!options.enabled) return ServerConfigPtr();
  if (options.acme && !options.acme->domain.empty()) {
    return Error::New("ACME is not included in this build, rebuild with -tags with_acme");
  }
  TVX_ASSIGN_OR_RETURN(SslCtxPtr ssl_ctx, internal::NewSslCtx(TLS_method()));
  TVX_RETURN_IF_ERROR(internal::AlpnWire(options.alpn.items()));
  TVX_RETURN_IF_ERROR(
      internal::ApplyVersions(ssl_ctx.get(), options.min_version, options.max_version));
  TVX_RETURN_IF_ERROR(internal::ApplyCipherSuites(ssl_ctx.get(), options.cipher_suites.items()));

  std::string certificate, key;
  if (!options.certificate.empty()) {
    certificate = internal::JoinLines(options.certificate);
  } else if (!options.certificate_path.empty()) {
    auto content = internal::ReadSmallFile(options.certificate_path);
    if (!content.ok()) return Error::Wrap("read certificate", content.error());
    certificate = std::move(*content);
  }
  if (!options.key.empty()) {
    key = internal::JoinLines(options.key);
  } else if (!options.key_path.empty()) {
    auto content = internal::ReadSmallFile(options.key_path);
    if (!content.ok()) return Error::Wrap("read key", content.error());
    key = std::move(*content);
  }

  std::shared_ptr<CertSource> certs;
  if (certificate.empty()) {
    if (!key.empty() || !options.insecure) return Error::New("missing certificate");
    TVX_ASSIGN_OR_RETURN(auto generated_key, internal::NewRSAKey());
    certs = std::make_shared<GeneratedCerts>(std::move(generated_key));
  } else {
    if (key.empty()) return Error::New("missing key");
    auto pair = ParseX509KeyPair(certificate, key);
    if (!pair.ok()) return Error::Wrap("parse x509 key pair", pair.error());
    certs = std::make_shared<StaticCerts>(std::move(*pair));
  }

  auto config = std::make_shared<STDServerConfig>(std::move(ssl_ctx), std::move(certs));
  if (!options.server_name.empty()) config->SetServerName(options.server_name);
  if (!options.alpn.empty()) config->SetNextProtos(options.alpn.items());
  config->SetReloadSources(std::move(logger), std::move(certificate), std::move(key),
                           options.certificate_path, options.key_path);
  return ServerConfigPtr(std::move(config));
}

asio::awaitable<Result<ConnPtr>> ServerHandshake(Context ctx, adapter::StreamPtr conn,
                                                 ServerConfigPtr config,
                                                 std::chrono::milliseconds timeout) {
  auto [limited, cancel] = WithTimeout(ctx, timeout);
  auto tls = config->Server(conn);
  co_return co_await internal::FinishHandshake(limited, std::move(cancel), std::move(conn),
                                               std::move(tls));
}

adapter::ListenerPtr NewListener(adapter::ListenerPtr inner, ServerConfigPtr config) {
  return std::make_shared<TLSListener>(std::move(inner), std::move(config));
}

}  // namespace tarvex::common::tls

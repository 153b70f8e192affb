#include "app/quarnvpncore/core_interface.h"

#include <absl/synchronization/mutex.h>

#include <utility>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>

#include <climits>

namespace app::quarnvpncore {
namespace {

constexpr const char* kCredentialsFailed = "failed to obtain mTLS credentials for the core bridge";

// The process's setup secret: made the first time the core's setup is about to be called, kept
// in memory only, handed to the core and nowhere else.
const QString& ProcessSecret() {
  static const QString secret = GenerateRandomPassword();
  return secret;
}

std::string StatusText(const grpc::Status& status) {
  return "SayHello failed with status " + std::to_string(status.error_code()) + ": " +
         status.error_message();
}

// Optimised builds run gRPC's locks without the lock-order graph that the lock library keeps
// when it is built with its checks (as the system's is): the graph is updated on every lock and
// unlock, about a seventh of the client's instructions per call. Checked builds keep it.
void SkipLockOrderGraph() {
#ifdef NDEBUG
  static const bool skipped = [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    return true;
  }();
  (void)skipped;
#endif
}

}  // namespace

tarvex::Result<LocalMtlsChannelCredentials> LocalMtlsChannelCredentials::FromJson(
    const QJsonObject& map) {
  struct Member {
    const char* key;
    const char* kind;
    std::string LocalMtlsChannelCredentials::*field;
  };
  static const Member kMembers[] = {
      {"ca_certificate", "CERTIFICATE", &LocalMtlsChannelCredentials::ca_certificate_},
      {"client_certificate", "CERTIFICATE", &LocalMtlsChannelCredentials::client_certificate_},
      {"client_private_key", "PRIVATE KEY", &LocalMtlsChannelCredentials::client_private_key_},
  };
  LocalMtlsChannelCredentials credentials;
  for (const Member& member : kMembers) {
    const QJsonValue value = map.value(QLatin1String(member.key));
    const QString marker = QStringLiteral("-----BEGIN %1-----").arg(QLatin1String(member.kind));
    if (!value.isString() || !value.toString().contains(marker)) {
      return tarvex::Error::New(std::string("mTLS credentials: \"") + member.key +
                                "\" must be a PEM " + member.kind);
    }
    credentials.*member.field = value.toString().toStdString();
  }
  return credentials;
}

std::shared_ptr<grpc::ChannelCredentials> LocalMtlsChannelCredentials::Make() const {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ca_certificate_;
  options.pem_cert_chain = client_certificate_;
  options.pem_private_key = client_private_key_;
  return grpc::SslCredentials(options);
}

std::shared_ptr<grpc::Channel> OpenBridgeChannel(
    const std::shared_ptr<grpc::ChannelCredentials>& credentials, int port) {
  SkipLockOrderGraph();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 300 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // No call has a retry policy: without the retry layer a call's messages are not also kept for
  // a second attempt (a call caught by the core closing the connection fails UNAVAILABLE rather
  // than being sent again on a new one).
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // The core listens on 127.0.0.1 only: the channel goes there without a name lookup, and
  // speaks to "localhost" (the name in the core's server certificate and the authority).
  const std::string authority = "localhost:" + std::to_string(port);
  args.SetSslTargetNameOverride("localhost");
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, authority);
  return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port), credentials, args);
}

BridgeChannel::BridgeChannel(std::shared_ptr<grpc::ChannelCredentials> credentials, int port,
                             utils::Clock& clock)
    : credentials_(std::move(credentials)), port_(port), clock_(clock) {
  channel_ = OpenBridgeChannel(credentials_, port_);
  opened_at_ = clock_.Now();
}

std::shared_ptr<grpc::Channel> BridgeChannel::Current() {
  if (!credentials_) return nullptr;
  const auto now = clock_.Now();
  if (now - opened_at_ > kMaxAge) {
    // Calls in flight keep the old channel until they end.
    channel_ = OpenBridgeChannel(credentials_, port_);
    opened_at_ = now;
  }
  return channel_;
}

void BridgeChannel::Shutdown() {
  channel_.reset();
  credentials_.reset();
}

QString GenerateRandomPassword() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  QString password;
  password.reserve(100);
  for (int i = 0; i < 100; ++i) {
    password.append(QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(62)]));
  }
  return password;
}

CoreInterfaceDesktop::CoreInterfaceDesktop(gen::QuarnVPNCoreNativeLibrary& library, int port,
                                           utils::Clock& clock)
    : InfraLogger("CoreInterfaceDesktop"), library_(library), port_(port), clock_(clock) {}

CoreInterfaceDesktop::~CoreInterfaceDesktop() = default;

QCoro::Task<tarvex::Result<QString>> CoreInterfaceDesktop::Setup(
    core::directories::AppDirectories folders, bool debug_mode, int mode) {
  if (close_) co_return QString("Bridge is shutting down");
  if (auto running = setup_) {
    co_await running->done.Wait();
    // A task moves from a non-const value handed to co_return: a result others read too is
    // handed out as const, so that each reader gets a copy.
    co_return std::as_const(*running->result);
  }
  auto operation = std::make_shared<SharedOperation<tarvex::Result<QString>>>();
  setup_ = operation;
  operation->result = co_await RunSetup(std::move(folders), debug_mode, mode);
  setup_.reset();
  operation->done.Set();
  co_return std::as_const(*operation->result);
}

tarvex::Result<LocalMtlsChannelCredentials> CoreInterfaceDesktop::BridgeCredentials() {
  auto text = library_.GetGrpcClientCredentials();
  if (!text) return text.error();
  if (text->isEmpty()) {
    return tarvex::Error::New("core returned no mTLS credentials — see the core log for details");
  }
  QJsonParseError parse_error;
  const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &parse_error);
  if (parse_error.error != QJsonParseError::NoError) {
    return tarvex::Error::New("mTLS credentials are not JSON: " +
                              parse_error.errorString().toStdString());
  }
  if (!document.isObject()) return tarvex::Error::New("mTLS credentials are not a JSON object");
  return LocalMtlsChannelCredentials::FromJson(document.object());
}

void CoreInterfaceDesktop::LogBuild(const hello::HelloResponse& response) const {
  if (!response.core_lib_build().empty()) {
    logger().Info("QuarnVPN core library build (SayHello): " + response.core_lib_build());
  }
}

QCoro::Task<tarvex::Result<QString>> CoreInterfaceDesktop::RunSetup(
    core::directories::AppDirectories folders, bool debug_mode, int mode) {
  if (mode != 1) {
    logger().Warning("desktop bridge ignores requested setup mode " + std::to_string(mode) +
                     ": GRPC_NORMAL (mTLS) is mandatory");
  }
  auto credentials = BridgeCredentials();
  if (!credentials) {
    logger().Error(kCredentialsFailed, credentials.error());
    co_return QString::fromStdString(std::string(kCredentialsFailed) + ": " +
                                     credentials.error().message());
  }
  std::shared_ptr<grpc::ChannelCredentials> channel_credentials = credentials->Make();
  auto probe = std::make_unique<HelloClient>(OpenBridgeChannel(channel_credentials, port_));
  auto hello = co_await probe->SayHello("test");
  if (hello.ok()) {
    LogBuild(hello.response);
    logger().Info("core is already started!");
  } else {
    auto answer = library_.Setup(folders.base_dir, folders.working_dir, folders.temp_dir, 1,
                                 QStringLiteral("127.0.0.1:%1").arg(port_), ProcessSecret(), 0,
                                 debug_mode);
    if (!answer) co_return answer.error();
    if (!answer->isEmpty()) co_return *answer;
    // The probe channel is still backing off from the first probe's failed connection.
    hello = co_await probe->SayHello("test", /*wait_for_ready=*/true);
    if (!hello.ok()) co_return tarvex::Error::New(StatusText(hello.status));
    LogBuild(hello.response);
    logger().Info(hello.response.ShortDebugString());
  }
  probe.reset();
  if (!channel_) {
    channel_ = std::make_shared<BridgeChannel>(std::move(channel_credentials), port_, clock_);
  }
  auto client = std::make_shared<CoreClient>(channel_);
  fg_client_ = client;
  bg_client_ = client;
  co_return QString();
}

QCoro::Task<tarvex::Status> CoreInterfaceDesktop::CloseBridge() {
  if (auto closing = close_) {
    co_await closing->done.Wait();
    co_return std::as_const(*closing->result);
  }
  auto operation = std::make_shared<SharedOperation<tarvex::Status>>();
  close_ = operation;
  operation->result = co_await RunClose();
  operation->done.Set();
  co_return std::as_const(*operation->result);
}

QCoro::Task<tarvex::Status> CoreInterfaceDesktop::RunClose() {
  if (auto running = setup_) {
    co_await running->done.Wait();
    if (!running->result->ok()) co_return running->result->error();
  }
  if (channel_) {
    channel_->Shutdown();
    channel_.reset();
  }
  if (auto closed = library_.CloseGrpc(1); !closed) co_return closed;
  co_return library_.Cleanup();
}

std::unique_ptr<CoreInterface> GetCoreInterface() {
  return std::make_unique<CoreInterfaceDesktop>(gen::QuarnVPNCoreNativeLibrary::Instance());
}

}  // namespace app::quarnvpncore

#pragma once

// The bridge to the core of this process: the client credentials the core made for it, the
// `SayHello` probe, the core's `setup` export when nothing answers, and the one persistent
// mutual-TLS channel that carries every later call. Runs on the UI event loop.

#include <grpcpp/grpcpp.h>

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/directories/app_directories.h"
#include "app/core/logger/logger.h"
#include "app/gen/quarnvpn_core_native_library.h"
#include "app/quarnvpncore/core_client.h"
#include "app/utils/async_event.h"
#include "app/utils/clock.h"
#include "tarvex/common/error.h"

namespace app::quarnvpncore {

// TLS credentials of the bridge: only the core's CA is trusted (not the system's roots), and the
// client certificate with its key is presented. grpc++ offers the protocols "grpc-exp" and "h2"
// and has no setting to offer "h2" alone.
class LocalMtlsChannelCredentials {
 public:
  // The three PEM texts of the credentials JSON, each checked for its PEM begin marker in the
  // order ca_certificate, client_certificate, client_private_key.
  static tarvex::Result<LocalMtlsChannelCredentials> FromJson(const QJsonObject& map);

  std::shared_ptr<grpc::ChannelCredentials> Make() const;

 private:
  std::string ca_certificate_;
  std::string client_certificate_;
  std::string client_private_key_;
};

// The channel settings of the bridge for "localhost:port" (connected at 127.0.0.1): an idle
// connection closes after 300 s, no keep-alive pings, no retries.
std::shared_ptr<grpc::Channel> OpenBridgeChannel(
    const std::shared_ptr<grpc::ChannelCredentials>& credentials, int port);

// The persistent channel: opened again when a call starts on one older than 3000 s (grpc++ has
// no client-side connection age); none once shut down.
class BridgeChannel : public ChannelSource {
 public:
  static constexpr std::chrono::seconds kMaxAge{3000};

  BridgeChannel(std::shared_ptr<grpc::ChannelCredentials> credentials, int port,
                utils::Clock& clock);
  std::shared_ptr<grpc::Channel> Current() override;
  void Shutdown();

 private:
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
  int port_;
  utils::Clock& clock_;
  std::shared_ptr<grpc::Channel> channel_;
  std::chrono::microseconds opened_at_{};
};

// 100 characters drawn uniformly from a-z, A-Z and 0-9.
QString GenerateRandomPassword();

class CoreInterface {
 public:
  virtual ~CoreInterface() = default;

  // "" on success, otherwise the failure text; an error when the core fails after its setup.
  virtual QCoro::Task<tarvex::Result<QString>> Setup(
      core::directories::AppDirectories folders, bool debug_mode, int mode) = 0;
  virtual QCoro::Task<tarvex::Status> CloseBridge() = 0;

  CoreClient* fg_client() const { return fg_client_.get(); }
  CoreClient* bg_client() const { return bg_client_.get(); }
  bool is_single_channel() const { return fg_client_ && fg_client_ == bg_client_; }
  bool is_initialized() const { return bg_client_ != nullptr; }

 protected:
  std::shared_ptr<CoreClient> fg_client_;
  std::shared_ptr<CoreClient> bg_client_;
};

class CoreInterfaceDesktop : public CoreInterface, public core::logger::InfraLogger {
 public:
  static constexpr int kPort = 18078;

  explicit CoreInterfaceDesktop(gen::QuarnVPNCoreNativeLibrary& library, int port = kPort,
                                utils::Clock& clock = utils::Clock::System());
  ~CoreInterfaceDesktop() override;

  QCoro::Task<tarvex::Result<QString>> Setup(core::directories::AppDirectories folders,
                                             bool debug_mode, int mode) override;
  QCoro::Task<tarvex::Status> CloseBridge() override;

  int port() const { return port_; }
  // The persistent channel's source, none before the first successful setup and after close.
  const std::shared_ptr<BridgeChannel>& channel() const { return channel_; }

 private:
  template <class T>
  struct SharedOperation {
    utils::AsyncEvent done;
    std::optional<T> result;
  };

  QCoro::Task<tarvex::Result<QString>> RunSetup(core::directories::AppDirectories folders,
                                                bool debug_mode, int mode);
  QCoro::Task<tarvex::Status> RunClose();
  tarvex::Result<LocalMtlsChannelCredentials> BridgeCredentials();
  void LogBuild(const hello::HelloResponse& response) const;

  gen::QuarnVPNCoreNativeLibrary& library_;
  int port_;
  utils::Clock& clock_;
  std::shared_ptr<BridgeChannel> channel_;
  std::shared_ptr<SharedOperation<tarvex::Result<QString>>> setup_;
  std::shared_ptr<SharedOperation<tarvex::Status>> close_;
};

// The bridge of this process's core: the library in the program's folder, port 18078.
std::unique_ptr<CoreInterface> GetCoreInterface();

}  // namespace app::quarnvpncore

#pragma once

// The `Core` gRPC service: a base that answers every method "method <Name> not implemented"
// (UNIMPLEMENTED), the core's implementation over the process-wide core, the mapping of the
// core's errors to call statuses, and the client the command line uses.
//
//   CoreService service(streams);       // streams: the server's live-stream registry, or null
//   builder.RegisterService(&service);
//
// Thread safety: the services hold no state of their own; calls may run in parallel.

#include <grpcpp/grpcpp.h>

#include <memory>

#include "tarvex/common/error.h"
#include "v2/qcore/qcore_service.grpc.pb.h"

namespace core::v2::qcore {

class StreamRegistry;

// The call status of a core operation's outcome: OK; DEADLINE_EXCEEDED or CANCELLED for an
// error that is or wraps an expired deadline or a cancellation; else UNKNOWN. The message is
// always the error's whole text.
grpc::Status ToGrpcStatus(const tarvex::Status& status);

// Every method answers UNIMPLEMENTED "method <Name> not implemented" (the generated base
// answers with no text).
class UnimplementedCoreServer : public ::qcore::Core::Service {
 public:
  grpc::Status Start(grpc::ServerContext*, const ::qcore::StartRequest*,
                     ::qcore::CoreInfoResponse*) override;
  grpc::Status CoreInfoListener(grpc::ServerContext*, const ::qcommon::Empty*,
                                grpc::ServerWriter<::qcore::CoreInfoResponse>*) override;
  grpc::Status OutboundsInfo(grpc::ServerContext*, const ::qcommon::Empty*,
                             grpc::ServerWriter<::qcore::OutboundGroupList>*) override;
  grpc::Status MainOutboundsInfo(grpc::ServerContext*, const ::qcommon::Empty*,
                                 grpc::ServerWriter<::qcore::OutboundGroupList>*) override;
  grpc::Status GetSystemInfo(grpc::ServerContext*, const ::qcommon::Empty*,
                             grpc::ServerWriter<::qcore::SystemInfo>*) override;
  grpc::Status Setup(grpc::ServerContext*, const ::qcore::SetupRequest*,
                     ::qcommon::Response*) override;
  grpc::Status Parse(grpc::ServerContext*, const ::qcore::ParseRequest*,
                     ::qcore::ParseResponse*) override;
  grpc::Status ChangeQuarnVPNSettings(grpc::ServerContext*,
                                      const ::qcore::ChangeQuarnVPNSettingsRequest*,
                                      ::qcore::CoreInfoResponse*) override;
  grpc::Status StartService(grpc::ServerContext*, const ::qcore::StartRequest*,
                            ::qcore::CoreInfoResponse*) override;
  grpc::Status Stop(grpc::ServerContext*, const ::qcommon::Empty*,
                    ::qcore::CoreInfoResponse*) override;
  grpc::Status Restart(grpc::ServerContext*, const ::qcore::StartRequest*,
                       ::qcore::CoreInfoResponse*) override;
  grpc::Status SelectOutbound(grpc::ServerContext*, const ::qcore::SelectOutboundRequest*,
                              ::qcommon::Response*) override;
  grpc::Status UrlTest(grpc::ServerContext*, const ::qcore::UrlTestRequest*,
                       ::qcommon::Response*) override;
  grpc::Status GenerateWarpConfig(grpc::ServerContext*, const ::qcore::GenerateWarpConfigRequest*,
                                  ::qcore::WarpGenerationResponse*) override;
  grpc::Status GetSystemProxyStatus(grpc::ServerContext*, const ::qcommon::Empty*,
                                    ::qcore::SystemProxyStatus*) override;
  grpc::Status SetSystemProxyEnabled(grpc::ServerContext*,
                                     const ::qcore::SetSystemProxyEnabledRequest*,
                                     ::qcommon::Response*) override;
  grpc::Status LogListener(grpc::ServerContext*, const ::qcommon::Empty*,
                           grpc::ServerWriter<::qcore::LogMessage>*) override;
  grpc::Status Pause(grpc::ServerContext*, const ::qcore::PauseRequest*,
                     ::qcommon::Empty*) override;
};

// The core's implementation (the streams, `SelectOutbound` and `UrlTest` in core_streams.cpp).
// `streams` (may be null: the plain Core-only server) is the registry through which the
// server's close ends open streams.
class CoreService : public UnimplementedCoreServer {
 public:
  explicit CoreService(std::shared_ptr<StreamRegistry> streams = nullptr)
      : streams_(std::move(streams)) {}

  grpc::Status Start(grpc::ServerContext*, const ::qcore::StartRequest*,
                     ::qcore::CoreInfoResponse*) override;
  grpc::Status Setup(grpc::ServerContext*, const ::qcore::SetupRequest*,
                     ::qcommon::Response*) override;
  grpc::Status Parse(grpc::ServerContext*, const ::qcore::ParseRequest*,
                     ::qcore::ParseResponse*) override;
  grpc::Status ChangeQuarnVPNSettings(grpc::ServerContext*,
                                      const ::qcore::ChangeQuarnVPNSettingsRequest*,
                                      ::qcore::CoreInfoResponse*) override;
  grpc::Status StartService(grpc::ServerContext*, const ::qcore::StartRequest*,
                            ::qcore::CoreInfoResponse*) override;
  grpc::Status Stop(grpc::ServerContext*, const ::qcommon::Empty*,
                    ::qcore::CoreInfoResponse*) override;
  grpc::Status Restart(grpc::ServerContext*, const ::qcore::StartRequest*,
                       ::qcore::CoreInfoResponse*) override;
  grpc::Status GenerateWarpConfig(grpc::ServerContext*, const ::qcore::GenerateWarpConfigRequest*,
                                  ::qcore::WarpGenerationResponse*) override;
  grpc::Status GetSystemProxyStatus(grpc::ServerContext*, const ::qcommon::Empty*,
                                    ::qcore::SystemProxyStatus*) override;
  grpc::Status SetSystemProxyEnabled(grpc::ServerContext*,
                                     const ::qcore::SetSystemProxyEnabledRequest*,
                                     ::qcommon::Response*) override;
  grpc::Status Pause(grpc::ServerContext*, const ::qcore::PauseRequest*,
                     ::qcommon::Empty*) override;
  grpc::Status CoreInfoListener(grpc::ServerContext*, const ::qcommon::Empty*,
                                grpc::ServerWriter<::qcore::CoreInfoResponse>*) override;
  grpc::Status LogListener(grpc::ServerContext*, const ::qcommon::Empty*,
                           grpc::ServerWriter<::qcore::LogMessage>*) override;
  grpc::Status GetSystemInfo(grpc::ServerContext*, const ::qcommon::Empty*,
                             grpc::ServerWriter<::qcore::SystemInfo>*) override;
  grpc::Status OutboundsInfo(grpc::ServerContext*, const ::qcommon::Empty*,
                             grpc::ServerWriter<::qcore::OutboundGroupList>*) override;
  grpc::Status MainOutboundsInfo(grpc::ServerContext*, const ::qcommon::Empty*,
                                 grpc::ServerWriter<::qcore::OutboundGroupList>*) override;
  grpc::Status SelectOutbound(grpc::ServerContext*, const ::qcore::SelectOutboundRequest*,
                              ::qcommon::Response*) override;
  grpc::Status UrlTest(grpc::ServerContext*, const ::qcore::UrlTestRequest*,
                       ::qcommon::Response*) override;

  const std::shared_ptr<StreamRegistry>& streams() const { return streams_; }

 private:
  std::shared_ptr<StreamRegistry> streams_;
};

// The client of `Core` over `channel`.
std::unique_ptr<::qcore::Core::Stub> NewCoreClient(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace core::v2::qcore

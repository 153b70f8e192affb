/*
 * Answers unary calls of the `Core` gRPC service by handing each request to a function of this
 * namespace and turning the outcome into a reply and a call status. Those functions mostly yield a
 * response paired with a status, which `Answer` unpacks; the system proxy calls yield a single
 * result holding either a value or an error. Failures go through `ToGrpcStatus`, so callers see
 * the same codes whichever method failed. Two macros generate the base class whose methods refuse
 * the call, and `CoreService` overrides them.
 */
#include "core/v2/qcore/core_service.h"

#include "core/v2/qcore/core.h"
#include "core/v2/qcore/setup.h"
#include "core/v2/qcore/user_proxy.h"
#include "tarvex/common/errors.h"

namespace core::v2::qcore {
namespace {

grpc::Status NotImplemented(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      std::string("method ") + method + " not implemented");
}

// The reply goes out only with success.
template <class Reply>
grpc::Status Answer(Reply reply, const tarvex::Status& status, Reply& out) {
  // On failure `out` is left untouched and the response that came with the error is dropped, so
  // the caller learns of the failure from the status alone.
  if (!status.ok()) return ToGrpcStatus(status);
  out = std::move(reply);
  return grpc::Status::OK;
}

}  // namespace

// The deadline is tested before the cancellation, so an error that matches both is reported as
// DEADLINE_EXCEEDED. An error matching neither keeps UNKNOWN, with its message still passed on.
grpc::Status ToGrpcStatus(const tarvex::Status& status) {
  if (status.ok()) return grpc::Status::OK;
  const tarvex::Error& error = status.error();
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  if (error.Is(tarvex::ErrDeadlineExceeded())) {
    code = grpc::StatusCode::DEADLINE_EXCEEDED;
  } else if (error.Is(tarvex::ErrCanceled())) {
    code = grpc::StatusCode::CANCELLED;
  }
  return grpc::Status(code, error.message());
}

// `#Method` turns the method's name into text, so `Setup` answers "method Setup not implemented".
// The name must therefore be spelled exactly as in the class declaration.
#define QUARN_UNIMPLEMENTED(Method, Request, Reply)                                     \
  grpc::Status UnimplementedCoreServer::Method(grpc::ServerContext*, const Request*, Reply*) { \
    return NotImplemented(#Method);                                                      \
  }
// The streaming form differs in its signature: the request is `Empty` and the third parameter is a
// writer. Nothing is written before the refusal is returned.
#define QUARN_UNIMPLEMENTED_STREAM(Method, Reply)                               \
  grpc::Status UnimplementedCoreServer::Method(grpc::ServerContext*, const ::qcommon::Empty*, \
                                               grpc::ServerWriter<Reply>*) {    \
    return NotImplemented(#Method);                                             \
  }

// One line is needed for each override declared in `UnimplementedCoreServer`; a declared method
// without its definition here fails at link time.
QUARN_UNIMPLEMENTED(Start, ::qcore::StartRequest, ::qcore::CoreInfoResponse)
QUARN_UNIMPLEMENTED_STREAM(CoreInfoListener, ::qcore::CoreInfoResponse)
QUARN_UNIMPLEMENTED_STREAM(OutboundsInfo, ::qcore::OutboundGroupList)
QUARN_UNIMPLEMENTED_STREAM(MainOutboundsInfo, ::qcore::OutboundGroupList)
QUARN_UNIMPLEMENTED_STREAM(GetSystemInfo, ::qcore::SystemInfo)
QUARN_UNIMPLEMENTED(Setup, ::qcore::SetupRequest, ::qcommon::Response)
QUARN_UNIMPLEMENTED(Parse, ::qcore::ParseRequest, ::qcore::ParseResponse)
QUARN_UNIMPLEMENTED(ChangeQuarnVPNSettings, ::qcore::ChangeQuarnVPNSettingsRequest,
                    ::qcore::CoreInfoResponse)
QUARN_UNIMPLEMENTED(StartService, ::qcore::StartRequest, ::qcore::CoreInfoResponse)
QUARN_UNIMPLEMENTED(Stop, ::qcommon::Empty, ::qcore::CoreInfoResponse)
QUARN_UNIMPLEMENTED(Restart, ::qcore::StartRequest, ::qcore::CoreInfoResponse)
QUARN_UNIMPLEMENTED(SelectOutbound, ::qcore::SelectOutboundRequest, ::qcommon::Response)
QUARN_UNIMPLEMENTED(UrlTest, ::qcore::UrlTestRequest, ::qcommon::Response)
QUARN_UNIMPLEMENTED(GenerateWarpConfig, ::qcore::GenerateWarpConfigRequest,
                    ::qcore::WarpGenerationResponse)
QUARN_UNIMPLEMENTED(GetSystemProxyStatus, ::qcommon::Empty, ::qcore::SystemProxyStatus)
QUARN_UNIMPLEMENTED(SetSystemProxyEnabled, ::qcore::SetSystemProxyEnabledRequest,
                    ::qcommon::Response)
QUARN_UNIMPLEMENTED_STREAM(LogListener, ::qcore::LogMessage)
QUARN_UNIMPLEMENTED(Pause, ::qcore::PauseRequest, ::qcommon::Empty)

#undef QUARN_UNIMPLEMENTED
#undef QUARN_UNIMPLEMENTED_STREAM

grpc::Status CoreService::Start(grpc::ServerContext*, const ::qcore::StartRequest* request,
                                ::qcore::CoreInfoResponse* reply) {
  // `qcore::` here is this namespace, while the message types need the leading `::` to reach the
  // global `qcore`. Without the qualifier, `StartService` would name the member below, which calls
  // `Start` again.
  auto [response, status] = qcore::StartService(request);
  return Answer(std::move(response), status, *reply);
}

grpc::Status CoreService::StartService(grpc::ServerContext* ctx,
                                       const ::qcore::StartRequest* request,
                                       ::qcore::CoreInfoResponse* reply) {
  // Both RPC names lead to the same start operation, so a change to `Start` changes this one too.
  return Start(ctx, request, reply);
}

grpc::Status CoreService::Stop(grpc::ServerContext*, const ::qcommon::Empty*,
                               ::qcore::CoreInfoResponse* reply) {
  auto [response, status] = qcore::Stop();
  return Answer(std::move(response), status, *reply);
}

grpc::Status CoreService::Restart(grpc::ServerContext*, const ::qcore::StartRequest* request,
                                  ::qcore::CoreInfoResponse* reply) {
  auto [response, status] = qcore::Restart(request);
  return Answer(std::move(response), status, *reply);
}

grpc::Status CoreService::Setup(grpc::ServerContext*, const ::qcore::SetupRequest* request,
                                ::qcommon::Response* reply) {
  // `SetupMethod` needs no qualifier, because its name does not collide with the member `Setup`.
  auto [response, status] = SetupMethod(*request);
  return Answer(std::move(response), status, *reply);
}

grpc::Status CoreService::Parse(grpc::ServerContext*, const ::qcore::ParseRequest* request,
                                ::qcore::ParseResponse* reply) {
  auto [response, status] = qcore::Parse(*request);
  return Answer(std::move(response), status, *reply);
}

grpc::Status CoreService::ChangeQuarnVPNSettings(
    grpc::ServerContext*, const ::qcore::ChangeQuarnVPNSettingsRequest* request,
    ::qcore::CoreInfoResponse* reply) {
  // A settings change that comes in as a call passes `store` as true; the client has no say in it.
  auto [response, status] = qcore::ChangeQuarnVPNSettings(*request, /*store=*/true);
  return Answer(std::move(response), status, *reply);
}

grpc::Status CoreService::GenerateWarpConfig(grpc::ServerContext*,
                                             const ::qcore::GenerateWarpConfigRequest* request,
                                             ::qcore::WarpGenerationResponse* reply) {
  auto [response, status] = qcore::GenerateWarpConfig(*request);
  return Answer(std::move(response), status, *reply);
}

grpc::Status CoreService::GetSystemProxyStatus(grpc::ServerContext*, const ::qcommon::Empty*,
                                               ::qcore::SystemProxyStatus* reply) {
  auto status = qcore::GetSystemProxyStatus();
  // The bare error converts to a `tarvex::Status` on the way into `ToGrpcStatus`. The value may be
  // dereferenced only after this check.
  if (!status.ok()) return ToGrpcStatus(status.error());
  *reply = std::move(*status);
  return grpc::Status::OK;
}

grpc::Status CoreService::SetSystemProxyEnabled(
    grpc::ServerContext*, const ::qcore::SetSystemProxyEnabledRequest* request,
    ::qcommon::Response* reply) {
  auto response = qcore::SetSystemProxyEnabled(*request);
  if (!response.ok()) return ToGrpcStatus(response.error());
  *reply = std::move(*response);
  return grpc::Status::OK;
}

// There is no failure path here: the call answers OK with whatever `qcore::Pause` returns.
grpc::Status CoreService::Pause(grpc::ServerContext*, const ::qcore::PauseRequest* request,
                                ::qcommon::Empty* reply) {
  *reply = qcore::Pause(request);
  return grpc::Status::OK;
}

std::unique_ptr<::qcore::Core::Stub> NewCoreClient(
    std::shared_ptr<grpc::ChannelInterface> channel) {
  // The caller owns the stub, and the stub shares ownership of the channel, so the caller need not
  // keep its own reference.
  return ::qcore::Core::NewStub(std::move(channel));
}

}  // namespace core::v2::qcore

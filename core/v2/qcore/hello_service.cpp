/*
 * Answers greetings, singly or over a stream, with one helper building the replies of both. The
 * streaming call registers itself on entry and passes its final status through that registration.
 */
#include "core/v2/qcore/hello_service.h"

#include <chrono>
#include <thread>

#include "core/v2/qcommon/build_id.h"
#include "core/v2/qcore/local_server.h"
#include "core/v2/sensitivelog/stdlog.h"

namespace core::v2::qcore {
namespace {

::hello::HelloResponse Reply(std::string message) {
  ::hello::HelloResponse reply;
  reply.set_message(std::move(message));
  reply.set_core_lib_build(std::string(qcommon::kBuildIdentifier));
  return reply;
}

}  // namespace

grpc::Status HelloService::SayHello(grpc::ServerContext*, const ::hello::HelloRequest* request,
                                    ::hello::HelloResponse* reply) {
  *reply = Reply("Hello, " + request->name());
  return grpc::Status::OK;
}

grpc::Status HelloService::SayHelloStream(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<::hello::HelloResponse, ::hello::HelloRequest>* stream) {
  auto scope = StreamRegistry::Enter(streams_, ctx, /*cancel_on_stop=*/false);
  ::hello::HelloRequest request;
  for (;;) {
    // Read gives false both when the client has finished and when the call is broken; either way
    // the handler's own result is OK.
    if (!stream->Read(&request)) {
      sensitivelog::StdLog("stream.Recv() failed: EOF");
      break;
    }
    sensitivelog::StdLog("Received: " + request.name());
    // Sleeps on the call's own thread, so three requests sent at once take about three seconds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!stream->Write(Reply("Hello, " + request.name())) ||
        !stream->Write(Reply("Hello again, " + request.name()))) {
      sensitivelog::StdLog("stream.Send() failed: stream closed");
      break;
    }
  }
  return scope.Finish(grpc::Status::OK);
}

}  // namespace core::v2::qcore

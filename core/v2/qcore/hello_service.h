#pragma once

// The `Hello` gRPC service, the core's liveness probe: `SayHello` answers "Hello, <name>" with
// the core's build identifier; `SayHelloStream` answers each request twice, 1 s after it came.
// Registered on the setup-mode servers only.
//
// Thread safety: stateless; calls may run in parallel.

#include <memory>

#include "v2/hello/hello_service.grpc.pb.h"

namespace core::v2::qcore {

class StreamRegistry;

class HelloService final : public ::hello::Hello::Service {
 public:
  // `streams` (may be null): the server's live-stream registry, so that a close turns the end
  // of an open stream into CANCELLED.
  explicit HelloService(std::shared_ptr<StreamRegistry> streams = nullptr)
      : streams_(std::move(streams)) {}

  grpc::Status SayHello(grpc::ServerContext* ctx, const ::hello::HelloRequest* request,
                        ::hello::HelloResponse* reply) override;
  // Does not watch its call: an open stream keeps its server's close waiting until the client
  // ends its side.
  grpc::Status SayHelloStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::hello::HelloResponse, ::hello::HelloRequest>* stream) override;

 private:
  std::shared_ptr<StreamRegistry> streams_;
};

}  // namespace core::v2::qcore

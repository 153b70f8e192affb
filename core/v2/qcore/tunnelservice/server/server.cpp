/*
 * Serves the helper's four unary methods over connections whose descriptors are handed in, with no
 * listening address of its own. The handler makes one Call per RPC, which reads the request,
 * decodes it strictly, checks the protocol and build headers, and only then asks the TunnelService
 * to act. Replies go back through the strict encoder, and service errors are reduced to two fixed
 * statuses. HelperServer owns the handler and the gRPC server; Serve feeds it connections until
 * `accept` fails, and Stop shuts it down once.
 */
#include "core/v2/qcore/tunnelservice/server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "core/v2/qcore/tunnelservice/server/policy.h"
#include "core/v2/wininstall/driver.h"
#include "core/v2/wininstall/errors.h"
#include "v2/qcommon/common.pb.h"

namespace core::v2::qcore::tunnelservice::server {

namespace {

namespace wininstall = core::v2::wininstall;
using tarvex::Result;
using tarvex::Status;

constexpr char kMethodPrefix[] = "/tunnelservice.TunnelService/";

std::string Lower(std::string_view text) { return wininstall::AsciiLower(text); }

// Carries the general message alone; which step failed isn't told to the client.
grpc::Status OperationFailed() {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(wininstall::ErrHelperOperation().message()));
}

// The status of a failed method.
grpc::Status StatusOf(const tarvex::Error& error) {
  // A policy violation is the one service error that keeps its own text and code.
  if (error.Is(ErrTunnelPolicy())) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(ErrTunnelPolicy().message()));
  }
  return OperationFailed();
}

// One unary call: the request's bytes are read, the method runs on a task of its own (a start
// may wait for its transition), and the reply or the failure ends the call.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  // `build` points into the Handler, which must therefore outlive its calls.
  Call(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<TunnelService> service,
       const std::string* build)
      : ctx_(ctx), service_(std::move(service)), build_(build) {
    auto deadline = ctx_->deadline();
    tarvex::Context base;
    // A deadline of max() means the client set none. Otherwise the time point is turned into the
    // span that WithTimeout takes: a deadline three seconds ahead gives a context that ends in
    // about three seconds.
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto left = deadline - std::chrono::system_clock::now();
      auto [limited, cancel] = tarvex::WithTimeout(
          base, std::chrono::duration_cast<tarvex::Context::Clock::duration>(left));
      call_ctx_ = limited;
      cancel_deadline_ = cancel;
    } else {
      call_ctx_ = base;
    }
    // Layered over the deadline, so that OnCancel can end the context whether or not there is a
    // time limit.
    auto [ctx_with_cancel, cancel] = tarvex::WithCancel(call_ctx_);
    call_ctx_ = ctx_with_cancel;
    cancel_ = cancel;
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client closed its side without sending a message.
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    // Moved off gRPC's callback thread, which a waiting start would block. The detached thread may
    // use `this` because OnDone, which deletes the object, can't come before Run has finished the
    // call; after that step Run must touch no member.
    std::thread([this] { Run(); }).detach();
  }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    cancel_();
    cancel_deadline_();
    delete this;
  }

 private:
  void Run() {
    std::string bytes;
    std::vector<grpc::Slice> slices;
    if (request_.Dump(&slices).ok()) {
      // gRPC may deliver one message in several slices, while the decoder wants it in one piece.
      for (const grpc::Slice& s : slices) {
        bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    Metadata headers;
    std::string reply_bytes;
    grpc::Status status = Handle(bytes, &headers, &reply_bytes);
    if (!status.ok()) {
      Finish(status);
      return;
    }
    // Initial metadata leaves with the first write, so it has to be added before
    // StartWriteAndFinish. A failed call has already returned and carries none of these headers.
    for (const auto& [key, value] : headers) ctx_->AddInitialMetadata(key, value);
    grpc::Slice slice(reply_bytes);
    // Kept in a member because the write goes on after Run returns.
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  grpc::Status Handle(const std::string& bytes, Metadata* headers, std::string* reply_bytes) {
    const std::string& method = ctx_->method();
    if (method.rfind(kMethodPrefix, 0) != 0) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method);
    }
    // sizeof counts the closing zero, so 30 - 1 = 29 characters are cut, and
    // "/tunnelservice.TunnelService/Stop" leaves "Stop".
    const std::string name = method.substr(sizeof(kMethodPrefix) - 1);
    const bool start = name == "Start";
    if (!start && name != "Stop" && name != "Status" && name != "Exit") {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method);
    }
    ::tunnelservice::TunnelStartRequest start_request;
    ::qcommon::Empty empty;
    // Stop, Status and Exit take an empty message, so any byte in their body makes the decode
    // fail.
    google::protobuf::Message* request = start ? static_cast<google::protobuf::Message*>(&start_request)
                                               : &empty;
    // Decoded before the version check, so a malformed body is answered with INTERNAL even when
    // the build differs too.
    if (!StrictDecode(bytes, request).ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "grpc: error unmarshalling request: " +
                              std::string(wininstall::ErrHelperOperation().message()));
    }
    // The version check, before the method.
    Metadata md;
    // Repeated keys are kept as separate entries, which lets OneValue refuse them.
    for (const auto& [k, v] : ctx_->client_metadata()) {
      md.emplace(Lower(std::string_view(k.data(), k.size())), std::string(v.data(), v.size()));
    }
    if (!OneValue(md, "quarn-protocol", "2") || !OneValue(md, "quarn-build", *build_)) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kVersionMismatch);
    }

    // Starts as a failure and is replaced by exactly one of the calls below, since other names
    // were turned away above.
    Result<TunnelReply> reply = wininstall::ErrHelperOperation();
    if (start) reply = service_->Start(call_ctx_, start_request);
    if (name == "Stop") reply = service_->Stop(call_ctx_);
    if (name == "Status") reply = service_->Status(call_ctx_);
    if (name == "Exit") reply = service_->Exit(call_ctx_);
    if (!reply.ok()) return StatusOf(reply.error());
    // Stop and Exit answer without these headers.
    if (start || name == "Status") *headers = EffectiveHeaders(*build_, reply->port, reply->driver_origin);
    ::tunnelservice::TunnelResponse response;
    response.set_message(reply->message);
    auto encoded = StrictEncode(response);
    if (!encoded.ok()) return OperationFailed();
    *reply_bytes = std::move(*encoded);
    return grpc::Status::OK;
  }

  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<TunnelService> service_;
  const std::string* build_;
  tarvex::Context call_ctx_;
  tarvex::CancelFunc cancel_;
  tarvex::CancelFunc cancel_deadline_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

}  // namespace

// Accepts nothing but the exact bytes StrictEncode would produce. A varint 1 written as 81 00
// instead of 01 parses to the same value but encodes shorter, so it is refused, as are unknown
// fields. After a failure `message` may hold parsed values and must not be used.
Status StrictDecode(std::string_view bytes, google::protobuf::Message* message) {
  const tarvex::Error& fail = wininstall::ErrHelperOperation();
  if (message == nullptr) return fail;
  message->Clear();
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return fail;
  if (!message->GetReflection()->GetUnknownFields(*message).empty()) return fail;
  auto again = StrictEncode(*message);
  if (!again.ok() || *again != bytes) return fail;
  return tarvex::Ok();
}

Result<std::string> StrictEncode(const google::protobuf::Message& message) {
  if (!message.IsInitialized()) return wininstall::ErrHelperOperation();
  std::string out;
  {
    // The streams reserve more room in `out` than they fill and give the rest back when destroyed,
    // so the block has to end before `out` is returned.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Gives map entries a fixed order; without it equal messages could encode differently and
    // StrictDecode's comparison would fail.
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) return wininstall::ErrHelperOperation();
  }
  return out;
}

bool OneValue(const Metadata& metadata, std::string_view key, std::string_view want) {
  // The keys in `metadata` must already be lower case, as only `key` is lowered here. A missing
  // key and a repeated one both give false, and the value is compared exactly.
  auto [begin, end] = metadata.equal_range(Lower(key));
  return begin != end && std::next(begin) == end && begin->second == want;
}

Metadata EffectiveHeaders(std::string_view build, int32_t port, std::string_view driver_origin) {
  Metadata out;
  // Any other origin, the empty one included, leaves out all three driver headers, so the version
  // and hash never appear without an origin.
  if (driver_origin == wininstall::kOriginPreexisting ||
      driver_origin == wininstall::kOriginInstalled) {
    out.emplace("quarn-driver-origin", std::string(driver_origin));
    out.emplace("quarn-driver-version", std::string(wininstall::kDriverVersion));
    out.emplace("quarn-driver-sha256", std::string(wininstall::kWintunSysSha256));
  }
  out.emplace("quarn-protocol", "2");
  out.emplace("quarn-build", std::string(build));
  // Route, IPv6, stack and bind address are the policy's constants; only the port and the driver
  // origin vary with the reply.
  out.emplace("quarn-strict-route", "true");
  out.emplace("quarn-ipv6", "disabled");
  out.emplace("quarn-stack", kStack);
  out.emplace("quarn-bind", "127.0.0.1");
  out.emplace("quarn-port", std::to_string(port));
  return out;
}

class HelperServer::Handler final : public grpc::CallbackGenericService {
 public:
  Handler(std::shared_ptr<TunnelService> service, std::string build)
      : service_(std::move(service)), build_(std::move(build)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // No owner is needed: the Call deletes itself in OnDone.
    return new Call(ctx, service_, &build_);
  }

 private:
  std::shared_ptr<TunnelService> service_;
  const std::string build_;
};

Result<std::unique_ptr<HelperServer>> HelperServer::New(std::shared_ptr<TunnelService> service,
                                                        std::string build) {
  if (service == nullptr) return wininstall::ErrHelperOperation();
  std::unique_ptr<HelperServer> server(new HelperServer());
  // The builder gets a bare pointer to the handler, so the handler must live as long as the gRPC
  // server.
  server->handler_ = std::make_unique<Handler>(std::move(service), std::move(build));
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreams);
  builder.RegisterCallbackGenericService(server->handler_.get());
  server->server_ = builder.BuildAndStart();
  // BuildAndStart reports failure as null, and the unfinished object is then dropped; its
  // destructor's Stop copes with the missing server.
  if (server->server_ == nullptr) return wininstall::ErrHelperOperation();
  return server;
}

HelperServer::~HelperServer() { Stop(); }

// A failing `accept` is the sole way out of the loop; Stop doesn't wake it, so whoever stops the
// server must also make `accept` return an error.
void HelperServer::Serve(const std::function<Result<int>()>& accept) {
  for (;;) {
    Result<int> fd = accept();
    if (!fd.ok()) return;
    // The RPC layer polls the descriptor and owns it from here on.
    int flags = ::fcntl(*fd, F_GETFL);
    if (flags < 0 || ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(*fd);
      // A descriptor that can't be made non-blocking costs that one connection, not the loop.
      continue;
    }
    grpc::AddInsecureChannelFromFd(server_.get(), *fd);
  }
}

void HelperServer::Stop() {
  // Stop may be called explicitly and again by the destructor; the shutdown runs once, and a
  // caller arriving meanwhile waits for it to end.
  std::call_once(stop_once_, [this] {
    // A call that asked for the exit (a failed start, Exit) still gets its answer out: calls
    // have a second to finish before the rest are cancelled.
    if (server_ != nullptr) {
      // Blocks until the calls are done. Those still open after the second get OnCancel, which
      // ends the context their method is running with.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
  });
}

}  // namespace core::v2::qcore::tunnelservice::server

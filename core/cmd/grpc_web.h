#pragma once

// The gRPC-Web side of the extension test server: a call whose body is gRPC-Web frames goes to
// a gRPC server's registered method through a channel (the server's in-process channel) and
// its answers come back as gRPC-Web frames.
//
//   auto reply = CallGrpcWeb(server->InProcessChannel({}), "/qcore.Core/Parse",
//                            "application/grpc-web+proto", body, emit);
//
// Frames are a flag byte and a 4-byte big-endian length, then the message; the trailers come
// last in a frame flagged 0x80 ("grpc-status:0\r\ngrpc-message:\r\n"). The "-text" content
// types carry the same bytes in base64, request and answer alike. Every method kind works:
// each request frame is sent, then the answers are read until the call ends.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"

namespace core::cmd {

// Request bodies above this size are refused.
inline constexpr size_t kMaxGrpcWebBody = 4 << 20;

// Whether the content type is one of gRPC-Web's ("application/grpc-web",
// "application/grpc-web+proto", "application/grpc-web-text", "application/grpc-web-text+proto",
// parameters after ";" allowed).
bool IsGrpcWebContentType(std::string_view content_type);

// The request's messages: its data frames, in order. Fails on a body that is not whole frames
// ("malformed grpc-web frame"), on a compressed or trailer frame, and, for "-text", on a body
// that is not base64.
tarvex::Result<std::vector<std::string>> DecodeGrpcWebRequest(std::string_view content_type,
                                                              std::string_view body);

// One frame: flag 0 for a message, 0x80 for the trailers; base64 for the "-text" types.
std::string EncodeGrpcWebFrame(std::string_view content_type, uint8_t flag,
                               std::string_view payload);

// Emits each answer frame, then the trailer frame; `emit` answers false once the client is
// gone, which cancels the call. A malformed request is an error and emits nothing; a failing
// call is a trailer with its status. `method` is "/package.Service/Method". The call runs under
// `context` when one is given (fresh, one per call), so that another thread may cancel it.
using EmitFrame = std::function<bool(std::string)>;
tarvex::Status CallGrpcWeb(const std::shared_ptr<grpc::Channel>& channel,
                           const std::string& method, std::string_view content_type,
                           std::string_view body, const EmitFrame& emit,
                           grpc::ClientContext* context = nullptr);

}  // namespace core::cmd

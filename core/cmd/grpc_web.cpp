/*
 * Translates between gRPC-Web bodies and a generic gRPC call that needs no generated stubs. The
 * request body is split into messages, these are written to the channel while answers are read,
 * and each answer goes to the emit callback as a frame: a flag byte, a four-byte big-endian length
 * and the payload, in base64 for the text types. A last frame carries the call's status, so a
 * failed call still returns success here; only a body that cannot be decoded returns an error,
 * before anything is emitted.
 */
#include "core/cmd/grpc_web.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstdio>

#include "tarvex/common/base64/base64.h"

namespace core::cmd {
namespace {

using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

constexpr uint8_t kTrailerFlag = 0x80;

std::string_view MediaType(std::string_view content_type) {
  if (auto semi = content_type.find(';'); semi != std::string_view::npos) {
    content_type = content_type.substr(0, semi);
  }
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  return content_type;
}

bool IsText(std::string_view content_type) {
  return MediaType(content_type).starts_with("application/grpc-web-text");
}

// The base64 body: one or more padded runs, one after the other.
Result<std::string> DecodeText(std::string_view body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.size();
    if (size_t eq = body.find('=', pos); eq != std::string_view::npos) {
      // A run ends at the four-character group holding its first '=', counted from pos. For
      // "QQ==QUJD", eq is 2, so end is (2 / 4 + 1) * 4 = 4; the next run has no padding and takes
      // the rest.
      end = std::min(body.size(), pos + ((eq - pos) / 4 + 1) * 4);
    }
    auto part = tarvex::common::base64::Decode(body.substr(pos, end - pos));
    if (!part.ok()) return Error::New("malformed grpc-web-text body");
    out += *part;
    pos = end;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Line breaks must not survive, as they would end the trailer line early: "a\nb" becomes
    // "a%0Ab". The percent sign is encoded too, so that decoding is unambiguous.
    if (c < 0x20 || c > 0x7e || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One step of the call on the queue; false when the step failed.
bool Await(grpc::CompletionQueue& cq, void* tag) {
  void* got = nullptr;
  bool ok = false;
  // Events with other tags are dropped, so use this only when no other result is still of
  // interest.
  while (cq.Next(&got, &ok)) {
    if (got == tag) return ok;
  }
  return false;
}

}  // namespace

bool IsGrpcWebContentType(std::string_view content_type) {
  std::string_view type = MediaType(content_type);
  return type == "application/grpc-web" || type == "application/grpc-web+proto" ||
         type == "application/grpc-web-text" || type == "application/grpc-web-text+proto";
}

Result<std::vector<std::string>> DecodeGrpcWebRequest(std::string_view content_type,
                                                      std::string_view body) {
  // The limit applies to the body as received, before base64 decoding.
  if (body.size() > kMaxGrpcWebBody) return Error::New("grpc-web request too large");
  std::string decoded;
  if (IsText(content_type)) {
    TVX_ASSIGN_OR_RETURN(decoded, DecodeText(body));
    body = decoded;
  }
  std::vector<std::string> messages;
  while (!body.empty()) {
    if (body.size() < 5) return Error::New("malformed grpc-web frame");
    auto flag = static_cast<uint8_t>(body[0]);
    uint32_t length = 0;
    // The cast stops a signed char from spreading its sign bit over the length. Bytes 00 00 01 2C
    // give 300.
    for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<uint8_t>(body[i]);
    // Subtracting is sound because at least five bytes are present, and it avoids the overflow
    // that 5 + length could have.
    if (length > body.size() - 5) return Error::New("malformed grpc-web frame");
    if (flag != 0) return Error::New("unsupported grpc-web frame flag");
    messages.emplace_back(body.substr(5, length));
    body.remove_prefix(5 + length);
  }
  return messages;
}

std::string EncodeGrpcWebFrame(std::string_view content_type, uint8_t flag,
                               std::string_view payload) {
  std::string frame;
  frame.reserve(5 + payload.size());
  frame.push_back(static_cast<char>(flag));
  auto n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  frame.append(payload);
  // Each frame is encoded by itself, so padding can occur in the middle of a text body.
  if (IsText(content_type)) return tarvex::common::base64::Encode(frame);
  return frame;
}

Status CallGrpcWeb(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                   std::string_view content_type, std::string_view body, const EmitFrame& emit,
                   grpc::ClientContext* context) {
  TVX_ASSIGN_OR_RETURN(auto requests, DecodeGrpcWebRequest(content_type, body));
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext own_context;
  grpc::ClientContext& ctx = context != nullptr ? *context : own_context;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  // Only the addresses matter: they are the distinct tags that tell the queue's events apart.
  int start = 0, write = 0, done = 0, read = 0, finish = 0;
  call->StartCall(&start);
  bool open = Await(cq, &start);
  // Writes and reads run side by side: a stream's server may answer the first request before
  // it takes the next one.
  size_t next = 0;
  bool writing = false, reading = false;
  auto write_next = [&] {
    // gRPC allows one outstanding write, so the next starts only when the last has completed. With
    // no messages left, or none at all, the sending side is closed.
    if (next < requests.size()) {
      grpc::Slice slice(requests[next++]);
      grpc::ByteBuffer buffer(&slice, 1);
      call->Write(buffer, &write);
    } else {
      call->WritesDone(&done);
    }
    writing = true;
  };
  grpc::ByteBuffer answer;
  if (open) {
    write_next();
    call->Read(&answer, &read);
    reading = true;
  }
  // Runs until neither direction has an operation pending. A failed write stops further writes but
  // leaves reading to go on until it fails, which marks the end of the answers.
  while (writing || reading) {
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) break;
    if (tag == &write) {
      writing = false;
      if (ok) write_next();
    } else if (tag == &done) {
      writing = false;
    } else if (tag == &read) {
      reading = false;
      if (!ok) continue;
      if (!emit(EncodeGrpcWebFrame(content_type, 0, Flatten(answer)))) {
        // The receiver takes no more frames, so the call is cancelled and the loop only waits for
        // a write still pending.
        ctx.TryCancel();
        continue;
      }
      call->Read(&answer, &read);
      reading = true;
    }
  }
  grpc::Status status;
  // Also reached when the call never opened, to learn the status for the trailers.
  call->Finish(&status, &finish);
  (void)Await(cq, &finish);
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  std::string trailers = "grpc-status:" + std::to_string(static_cast<int>(status.error_code())) +
                         "\r\ngrpc-message:" + PercentEncode(status.error_message()) + "\r\n";
  (void)emit(EncodeGrpcWebFrame(content_type, kTrailerFlag, trailers));
  return Status();
}

}  // namespace core::cmd

// Bodies of gRPC-Web requests as a web page sends them to the extension test server: refused,
// or whole frames whose messages framed again give the body back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/cmd/grpc_web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto messages = core::cmd::DecodeGrpcWebRequest("application/grpc-web+proto", body);
  if (messages.ok()) {
    std::string again;
    for (const auto& m : *messages) {
      again += core::cmd::EncodeGrpcWebFrame("application/grpc-web+proto", 0, m);
    }
    if (again != body) std::abort();
  }
  (void)core::cmd::DecodeGrpcWebRequest("application/grpc-web-text", body);
  return 0;
}

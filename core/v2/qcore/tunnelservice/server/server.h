#pragma once

// The helper's RPC server for `TunnelService`.
//
// Each connection the listener hands over is given to the RPC layer as it is (no transport
// security; the listener has checked the peer). Requests larger than 4096 bytes are refused by
// the RPC layer, and a connection carries at most 4 streams. The service is generic: the
// method gets the request's raw bytes and decodes them strictly (`StrictDecode`), so a request
// the deterministic encoding would not produce byte for byte ends with status 13 before the
// service sees it. Then the version check: "quarn-protocol" "2" and "quarn-build" the build
// identifier, one value each, else status 9 "Windows helper release mismatch" (the call is
// not contact). `Start` and `Status` send the effective-settings headers (and the driver
// evidence once an engine has started after the driver checks) on success, none on failure.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/v2/qcore/tunnelservice/server/service.h"
#include "tarvex/common/error.h"

namespace google::protobuf {
class Message;
}
namespace grpc {
class Server;
}

namespace core::v2::qcore::tunnelservice::server {

inline constexpr int kMaxMessageBytes = 4096;
inline constexpr int kMaxStreams = 4;
inline constexpr char kVersionMismatch[] = "Windows helper release mismatch";

// Decodes `bytes` into `message`: the bytes parse, leave no unknown fields, and are exactly the
// message's deterministic encoding. `ErrHelperOperation()` otherwise.
tarvex::Status StrictDecode(std::string_view bytes, google::protobuf::Message* message);
// The deterministic encoding.
tarvex::Result<std::string> StrictEncode(const google::protobuf::Message& message);

// Metadata or headers by lower-case key.
using Metadata = std::multimap<std::string, std::string>;

// `key` (lower-cased) has exactly one value, equal to `want` byte for byte.
bool OneValue(const Metadata& metadata, std::string_view key, std::string_view want);

// The response headers for `port` and the recorded driver origin: the driver evidence when the
// origin is "preexisting" or "installed", then the seven effective settings.
Metadata EffectiveHeaders(std::string_view build, int32_t port, std::string_view driver_origin);

class HelperServer {
 public:
  // Serves `service` for clients of the build `build`.
  static tarvex::Result<std::unique_ptr<HelperServer>> New(std::shared_ptr<TunnelService> service,
                                                           std::string build);
  ~HelperServer();

  // Hands every connection `accept` returns to the RPC layer, until it fails.
  void Serve(const std::function<tarvex::Result<int>()>& accept);
  // Closes every connection at once; running calls are cancelled. Runs once.
  void Stop();

 private:
  class Handler;
  HelperServer() = default;

  std::unique_ptr<Handler> handler_;
  std::unique_ptr<grpc::Server> server_;
  std::once_flag stop_once_;
};

}  // namespace core::v2::qcore::tunnelservice::server

#pragma once

// The application's side of the core's local gRPC API: `CoreClient` (service "qcore.Core") and
// `HelloClient` (service "hello.Hello"). Calls start on the UI thread and complete there: a
// unary call is a task that resumes on the UI event loop, a stream hands each item and its end
// to the UI event loop. Calls carry no metadata; only `SayHello` (5 s) and `SelectOutbound`
// (1 s) carry a deadline.
//
// The calls run on grpc++'s generic stub over one completion queue that a single thread of the
// process serves (it reads, decodes and hands over, so a response costs one hop to the UI
// thread), and decode with the generated message classes, except the group lists, which are
// read from their bytes straight into the application's rows: a response that does not decode
// fails the call (INTERNAL). Fields the schemas do not know are kept aside by the decoder and
// ignored.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/quarnvpncore/group_list.h"
#include "v2/hello/hello.pb.h"
#include "v2/qcommon/common.pb.h"
#include "v2/qcore/qcore.pb.h"

namespace app::quarnvpncore {

// The status of a finished call and, when it is OK, the response.
template <class Response>
struct CallResult {
  grpc::Status status;
  Response response;
  bool ok() const { return status.ok(); }
};

// Cancels the one call it is handed to (`CoreClient::UrlTest`), whether it is in flight or not
// yet started; a cancelled call ends with CANCELLED. UI thread only.
class Cancellation {
 public:
  void Cancel();
  bool cancelled() const { return cancelled_; }

  // The call that was handed this one, while it runs.
  void Attach(grpc::ClientContext* context);
  void Detach() { context_ = nullptr; }

 private:
  grpc::ClientContext* context_ = nullptr;
  bool cancelled_ = false;
};

// A server stream in progress. Destroying it or `Cancel` stops the call; nothing is delivered
// after that. Items and the end arrive on the UI thread in the order the core sent them.
class StreamSubscription {
 public:
  virtual ~StreamSubscription() = default;
  virtual void Cancel() = 0;
};

// The persistent channel of the bridge as the clients see it: the channel to use now, or none
// once the bridge is closed.
class ChannelSource {
 public:
  virtual ~ChannelSource() = default;
  virtual std::shared_ptr<grpc::Channel> Current() = 0;
};

namespace internal {

inline grpc::Status ChannelClosed() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the core bridge is closed");
}

}  // namespace internal

// Members of a generated configuration as the application stores them.
struct WarpGeneration {
  std::string account_id;
  std::string access_token;
  std::string log;
  // The proto3 JSON form of the WireGuard settings ("private-key", ...; empty fields left out).
  std::string config_json;
};

// The JSON form of `config` (empty fields left out).
std::string WarpConfigToJson(const qcore::WarpWireguardConfig& config);

class CoreClient {
 public:
  // An item is the receiver's to keep: it may move from it.
  template <class Item>
  using OnItem = std::function<void(Item&)>;
  using OnEnd = std::function<void(const grpc::Status&)>;

  explicit CoreClient(std::shared_ptr<ChannelSource> channel) : channel_(std::move(channel)) {}

  // Start sets `config_path`, `disable_memory_limit` and `config_name`; Restart also
  // `delay_start`.
  QCoro::Task<CallResult<qcore::CoreInfoResponse>> Start(std::string config_path,
                                                         bool disable_memory_limit,
                                                         std::string config_name);
  QCoro::Task<CallResult<qcore::CoreInfoResponse>> Restart(std::string config_path,
                                                           bool disable_memory_limit,
                                                           std::string config_name);
  QCoro::Task<CallResult<qcore::CoreInfoResponse>> Stop();
  QCoro::Task<CallResult<qcore::CoreInfoResponse>> ChangeQuarnVPNSettings(
      std::string settings_json);
  // `debug` is always false; `temp_path` is sent only when given.
  QCoro::Task<CallResult<qcore::ParseResponse>> Parse(std::string config_path,
                                                      std::optional<std::string> temp_path);
  // Deadline 1 s.
  QCoro::Task<CallResult<qcommon::Response>> SelectOutbound(std::string group_tag,
                                                            std::string outbound_tag);
  // `cancellation`, when given, must outlive the call.
  QCoro::Task<CallResult<qcommon::Response>> UrlTest(std::string group_tag,
                                                     Cancellation* cancellation = nullptr);
  QCoro::Task<CallResult<WarpGeneration>> GenerateWarpConfig(std::string license_key,
                                                             std::string account_id,
                                                             std::string access_token);

  std::unique_ptr<StreamSubscription> CoreInfoListener(OnItem<qcore::CoreInfoResponse> on_item,
                                                       OnEnd on_end);
  std::unique_ptr<StreamSubscription> LogListener(OnItem<qcore::LogMessage> on_item,
                                                  OnEnd on_end);
  std::unique_ptr<StreamSubscription> GetSystemInfo(OnItem<qcore::SystemInfo> on_item,
                                                    OnEnd on_end);
  // The group lists, read from their bytes into rows (group_list.h) on the completion thread.
  std::unique_ptr<StreamSubscription> OutboundsInfo(OnItem<GroupListRows> on_item, OnEnd on_end);
  std::unique_ptr<StreamSubscription> MainOutboundsInfo(OnItem<GroupListRows> on_item,
                                                        OnEnd on_end);

 private:
  template <class Response, class Request>
  QCoro::Task<CallResult<Response>> Unary(const std::string& method, const Request& request,
                                          std::optional<std::chrono::milliseconds> deadline,
                                          Cancellation* cancellation = nullptr);
  template <class Item>
  std::unique_ptr<StreamSubscription> Stream(
      const std::string& method, OnItem<Item> on_item, OnEnd on_end,
      std::chrono::milliseconds coalesce = std::chrono::milliseconds(0));

  std::shared_ptr<ChannelSource> channel_;
};

class HelloClient {
 public:
  explicit HelloClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  // Name "test" as the bridge sends it; deadline 5 s. With `wait_for_ready` the call waits,
  // within its deadline, for a channel still backing off from a failed connection.
  QCoro::Task<CallResult<hello::HelloResponse>> SayHello(std::string name,
                                                         bool wait_for_ready = false);

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace app::quarnvpncore

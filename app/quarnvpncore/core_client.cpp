#include "app/quarnvpncore/core_client.h"

#include <google/protobuf/util/json_util.h>

#include <atomic>

namespace app::quarnvpncore {
namespace {

using Async = qcore::Core::Stub::async_interface;
using Done = std::function<void(grpc::Status)>;

// One server stream: reads until the core ends the call and hands every item and the end to
// the UI thread. Deletes itself when grpc++ is done with it.
template <class Item>
class StreamCall final : public grpc::ClientReadReactor<Item> {
 public:
  struct Shared {
    std::atomic<bool> cancelled{false};
    grpc::ClientContext context;
    CoreClient::OnItem<Item> on_item;
    CoreClient::OnEnd on_end;
  };

  class Subscription final : public StreamSubscription {
   public:
    explicit Subscription(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Subscription() override { Cancel(); }
    void Cancel() override {
      if (shared_->cancelled.exchange(true)) return;
      shared_->context.TryCancel();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  explicit StreamCall(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  template <class Method>
  void Begin(Method method, Async* async) {
    method(async, &shared_->context, &request_, this);
    this->StartRead(&item_);
    this->StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows with the status.
    auto item = std::make_shared<Item>(std::move(item_));
    item_.Clear();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [shared = shared_, item] {
          if (!shared->cancelled && shared->on_item) shared->on_item(*item);
        },
        Qt::QueuedConnection);
    this->StartRead(&item_);
  }

  void OnDone(const grpc::Status& status) override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [shared = shared_, status] {
          if (!shared->cancelled && shared->on_end) shared->on_end(status);
        },
        Qt::QueuedConnection);
    delete this;
  }

 private:
  std::shared_ptr<Shared> shared_;
  qcommon::Empty request_;
  Item item_;
};

}  // namespace

void Cancellation::Cancel() {
  cancelled_ = true;
  if (context_) context_->TryCancel();
}

void Cancellation::Attach(grpc::ClientContext* context) {
  context_ = context;
  if (cancelled_) context_->TryCancel();
}

std::string WarpConfigToJson(const qcore::WarpWireguardConfig& config) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(config, &json);
  return json;
}

CoreClient::Stub* CoreClient::CurrentStub() {
  std::shared_ptr<grpc::Channel> channel = channel_->Current();
  if (!channel) {
    stub_.reset();
    stub_channel_.reset();
    return nullptr;
  }
  if (channel != stub_channel_) {
    stub_ = qcore::Core::NewStub(channel);
    stub_channel_ = std::move(channel);
  }
  return stub_.get();
}

template <class Request, class Response, class Method>
QCoro::Task<CallResult<Response>> CoreClient::Unary(
    Method method, Request request, std::optional<std::chrono::milliseconds> deadline,
    Cancellation* cancellation) {
  CallResult<Response> result;
  Stub* stub = CurrentStub();
  if (!stub) {
    result.status = internal::ChannelClosed();
    co_return result;
  }
  grpc::ClientContext context;
  if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
  if (cancellation) cancellation->Attach(&context);
  result.status = co_await internal::CallAwaiter([&](Done done) {
    method(stub->async(), &context, &request, &result.response, std::move(done));
  });
  if (cancellation) cancellation->Detach();
  co_return result;
}

template <class Item, class Method>
std::unique_ptr<StreamSubscription> CoreClient::Stream(Method method, OnItem<Item> on_item,
                                                       OnEnd on_end) {
  using Call = StreamCall<Item>;
  auto shared = std::make_shared<typename Call::Shared>();
  shared->on_item = std::move(on_item);
  shared->on_end = std::move(on_end);
  auto subscription = std::make_unique<typename Call::Subscription>(shared);
  Stub* stub = CurrentStub();
  if (!stub) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [shared] {
          if (!shared->cancelled && shared->on_end) shared->on_end(internal::ChannelClosed());
        },
        Qt::QueuedConnection);
    return subscription;
  }
  (new Call(shared))->Begin(method, stub->async());
  return subscription;
}

namespace {

qcore::StartRequest MakeStart(std::string config_path, bool disable_memory_limit,
                              std::string config_name) {
  qcore::StartRequest request;
  request.set_config_path(std::move(config_path));
  request.set_disable_memory_limit(disable_memory_limit);
  request.set_config_name(std::move(config_name));
  return request;
}

}  // namespace

QCoro::Task<CallResult<qcore::CoreInfoResponse>> CoreClient::Start(std::string config_path,
                                                                   bool disable_memory_limit,
                                                                   std::string config_name) {
  return Unary<qcore::StartRequest, qcore::CoreInfoResponse>(
      [](Async* a, grpc::ClientContext* c, const qcore::StartRequest* q,
         qcore::CoreInfoResponse* r, Done d) { a->Start(c, q, r, std::move(d)); },
      MakeStart(std::move(config_path), disable_memory_limit, std::move(config_name)),
      std::nullopt);
}

QCoro::Task<CallResult<qcore::CoreInfoResponse>> CoreClient::Restart(std::string config_path,
                                                                     bool disable_memory_limit,
                                                                     std::string config_name) {
  qcore::StartRequest request =
      MakeStart(std::move(config_path), disable_memory_limit, std::move(config_name));
  request.set_delay_start(true);
  return Unary<qcore::StartRequest, qcore::CoreInfoResponse>(
      [](Async* a, grpc::ClientContext* c, const qcore::StartRequest* q,
         qcore::CoreInfoResponse* r, Done d) { a->Restart(c, q, r, std::move(d)); },
      std::move(request), std::nullopt);
}

QCoro::Task<CallResult<qcore::CoreInfoResponse>> CoreClient::Stop() {
  return Unary<qcommon::Empty, qcore::CoreInfoResponse>(
      [](Async* a, grpc::ClientContext* c, const qcommon::Empty* q, qcore::CoreInfoResponse* r,
         Done d) { a->Stop(c, q, r, std::move(d)); },
      qcommon::Empty(), std::nullopt);
}

QCoro::Task<CallResult<qcore::CoreInfoResponse>> CoreClient::ChangeQuarnVPNSettings(
    std::string settings_json) {
  qcore::ChangeQuarnVPNSettingsRequest request;
  request.set_quarnvpn_settings_json(std::move(settings_json));
  return Unary<qcore::ChangeQuarnVPNSettingsRequest, qcore::CoreInfoResponse>(
      [](Async* a, grpc::ClientContext* c, const qcore::ChangeQuarnVPNSettingsRequest* q,
         qcore::CoreInfoResponse* r, Done d) { a->ChangeQuarnVPNSettings(c, q, r, std::move(d)); },
      std::move(request), std::nullopt);
}

QCoro::Task<CallResult<qcore::ParseResponse>> CoreClient::Parse(
    std::string config_path, std::optional<std::string> temp_path) {
  qcore::ParseRequest request;
  request.set_config_path(std::move(config_path));
  if (temp_path) request.set_temp_path(std::move(*temp_path));
  request.set_debug(false);
  return Unary<qcore::ParseRequest, qcore::ParseResponse>(
      [](Async* a, grpc::ClientContext* c, const qcore::ParseRequest* q, qcore::ParseResponse* r,
         Done d) { a->Parse(c, q, r, std::move(d)); },
      std::move(request), std::nullopt);
}

QCoro::Task<CallResult<qcommon::Response>> CoreClient::SelectOutbound(std::string group_tag,
                                                                      std::string outbound_tag) {
  qcore::SelectOutboundRequest request;
  request.set_group_tag(std::move(group_tag));
  request.set_outbound_tag(std::move(outbound_tag));
  return Unary<qcore::SelectOutboundRequest, qcommon::Response>(
      [](Async* a, grpc::ClientContext* c, const qcore::SelectOutboundRequest* q,
         qcommon::Response* r, Done d) { a->SelectOutbound(c, q, r, std::move(d)); },
      std::move(request), std::chrono::milliseconds(1000));
}

QCoro::Task<CallResult<qcommon::Response>> CoreClient::UrlTest(std::string group_tag,
                                                               Cancellation* cancellation) {
  qcore::UrlTestRequest request;
  request.set_group_tag(std::move(group_tag));
  return Unary<qcore::UrlTestRequest, qcommon::Response>(
      [](Async* a, grpc::ClientContext* c, const qcore::UrlTestRequest* q, qcommon::Response* r,
         Done d) { a->UrlTest(c, q, r, std::move(d)); },
      std::move(request), std::nullopt, cancellation);
}

QCoro::Task<CallResult<WarpGeneration>> CoreClient::GenerateWarpConfig(std::string license_key,
                                                                       std::string account_id,
                                                                       std::string access_token) {
  qcore::GenerateWarpConfigRequest request;
  request.set_license_key(std::move(license_key));
  request.set_account_id(std::move(account_id));
  request.set_access_token(std::move(access_token));
  auto call = co_await Unary<qcore::GenerateWarpConfigRequest, qcore::WarpGenerationResponse>(
      [](Async* a, grpc::ClientContext* c, const qcore::GenerateWarpConfigRequest* q,
         qcore::WarpGenerationResponse* r, Done d) { a->GenerateWarpConfig(c, q, r, std::move(d)); },
      std::move(request), std::nullopt);
  CallResult<WarpGeneration> result;
  result.status = std::move(call.status);
  if (result.ok()) {
    result.response.account_id = call.response.account().account_id();
    result.response.access_token = call.response.account().access_token();
    result.response.log = call.response.log();
    result.response.config_json = WarpConfigToJson(call.response.config());
  }
  co_return result;
}

std::unique_ptr<StreamSubscription> CoreClient::CoreInfoListener(
    OnItem<qcore::CoreInfoResponse> on_item, OnEnd on_end) {
  return Stream<qcore::CoreInfoResponse>(
      [](Async* a, grpc::ClientContext* c, const qcommon::Empty* q,
         grpc::ClientReadReactor<qcore::CoreInfoResponse>* r) { a->CoreInfoListener(c, q, r); },
      std::move(on_item), std::move(on_end));
}

std::unique_ptr<StreamSubscription> CoreClient::LogListener(OnItem<qcore::LogMessage> on_item,
                                                            OnEnd on_end) {
  return Stream<qcore::LogMessage>(
      [](Async* a, grpc::ClientContext* c, const qcommon::Empty* q,
         grpc::ClientReadReactor<qcore::LogMessage>* r) { a->LogListener(c, q, r); },
      std::move(on_item), std::move(on_end));
}

std::unique_ptr<StreamSubscription> CoreClient::GetSystemInfo(OnItem<qcore::SystemInfo> on_item,
                                                              OnEnd on_end) {
  return Stream<qcore::SystemInfo>(
      [](Async* a, grpc::ClientContext* c, const qcommon::Empty* q,
         grpc::ClientReadReactor<qcore::SystemInfo>* r) { a->GetSystemInfo(c, q, r); },
      std::move(on_item), std::move(on_end));
}

std::unique_ptr<StreamSubscription> CoreClient::OutboundsInfo(
    OnItem<qcore::OutboundGroupList> on_item, OnEnd on_end) {
  return Stream<qcore::OutboundGroupList>(
      [](Async* a, grpc::ClientContext* c, const qcommon::Empty* q,
         grpc::ClientReadReactor<qcore::OutboundGroupList>* r) { a->OutboundsInfo(c, q, r); },
      std::move(on_item), std::move(on_end));
}

std::unique_ptr<StreamSubscription> CoreClient::MainOutboundsInfo(
    OnItem<qcore::OutboundGroupList> on_item, OnEnd on_end) {
  return Stream<qcore::OutboundGroupList>(
      [](Async* a, grpc::ClientContext* c, const qcommon::Empty* q,
         grpc::ClientReadReactor<qcore::OutboundGroupList>* r) { a->MainOutboundsInfo(c, q, r); },
      std::move(on_item), std::move(on_end));
}

QCoro::Task<CallResult<hello::HelloResponse>> HelloClient::SayHello(std::string name) {
  CallResult<hello::HelloResponse> result;
  hello::HelloRequest request;
  request.set_name(std::move(name));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  result.status = co_await internal::CallAwaiter([&](Done done) {
    stub_->async()->SayHello(&context, &request, &result.response, std::move(done));
  });
  co_return result;
}

}  // namespace app::quarnvpncore

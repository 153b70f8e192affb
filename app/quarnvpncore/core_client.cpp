#include "app/quarnvpncore/core_client.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/async_stream.h>

#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace app::quarnvpncore {
namespace {

// The method paths, made once.
const std::string kStart = "/qcore.Core/Start";
const std::string kRestart = "/qcore.Core/Restart";
const std::string kStop = "/qcore.Core/Stop";
const std::string kChangeSettings = "/qcore.Core/ChangeQuarnVPNSettings";
const std::string kParse = "/qcore.Core/Parse";
const std::string kSelectOutbound = "/qcore.Core/SelectOutbound";
const std::string kUrlTest = "/qcore.Core/UrlTest";
const std::string kGenerateWarpConfig = "/qcore.Core/GenerateWarpConfig";
const std::string kCoreInfoListener = "/qcore.Core/CoreInfoListener";
const std::string kLogListener = "/qcore.Core/LogListener";
const std::string kGetSystemInfo = "/qcore.Core/GetSystemInfo";
const std::string kOutboundsInfo = "/qcore.Core/OutboundsInfo";
const std::string kMainOutboundsInfo = "/qcore.Core/MainOutboundsInfo";
const std::string kSayHello = "/hello.Hello/SayHello";

template <class Message>
grpc::ByteBuffer Encode(const Message& message) {
  grpc::ByteBuffer buffer;
  bool own = false;
  (void)grpc::SerializationTraits<Message>::Serialize(message, &buffer, &own);
  return buffer;
}

// The one thread that completes every call of the process, unary and streaming: it waits on
// one completion queue, so it is also the thread that polls the core's connection. A response
// is read, decrypted, decoded and handed to the UI event loop on this thread, with no hop
// between grpc++'s own threads (its callback calls run the completion on another thread than
// the one that read it, and every further thread waiting on grpc++ takes reads in turn). Made
// on first use and kept for the life of the process.
class Completions {
 public:
  // An operation waiting for its completion; `ok` as the queue reports it.
  class Waiter {
   public:
    virtual void Complete(bool ok) = 0;

   protected:
    ~Waiter() = default;
  };

  static grpc::CompletionQueue* Queue() {
    static Completions* completions = new Completions();
    return &completions->queue_;
  }

 private:
  Completions() : thread_([this] { Run(); }) { thread_.detach(); }
  void Run() {
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) static_cast<Waiter*>(tag)->Complete(ok);
  }

  grpc::CompletionQueue queue_;
  std::thread thread_;
};

// One unary call on the completion thread; `co_await call.Run()` starts it and resumes on the
// UI event loop with its status.
class UnaryCall final : public Completions::Waiter {
 public:
  UnaryCall(grpc::GenericStub& stub, grpc::ClientContext& context, const std::string& method,
            const grpc::ByteBuffer& request, grpc::ByteBuffer& response)
      : stub_(stub), context_(context), method_(method), request_(request), response_(response) {}

  class Awaiter {
   public:
    explicit Awaiter(UnaryCall* call) : call_(call) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { call_->Begin(handle); }
    grpc::Status await_resume() { return std::move(call_->status_); }

   private:
    UnaryCall* call_;
  };
  Awaiter Run() { return Awaiter(this); }

  void Complete(bool /*ok*/) override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle = handle_] { handle.resume(); },
        Qt::QueuedConnection);
  }

 private:
  void Begin(std::coroutine_handle<> handle) {
    handle_ = handle;
    reader_ = stub_.PrepareUnaryCall(&context_, method_, request_, Completions::Queue());
    reader_->StartCall();
    reader_->Finish(&response_, &status_, static_cast<Completions::Waiter*>(this));
  }

  grpc::GenericStub& stub_;
  grpc::ClientContext& context_;
  const std::string& method_;
  const grpc::ByteBuffer& request_;
  grpc::ByteBuffer& response_;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader_;
  grpc::Status status_;
  std::coroutine_handle<> handle_;
};

// One unary call: the encoded request out, the response decoded with the generated class.
template <class Response>
QCoro::Task<CallResult<Response>> RunUnary(std::shared_ptr<grpc::Channel> channel,
                                           const std::string& method,
                                           grpc::ByteBuffer request,
                                           std::optional<std::chrono::milliseconds> deadline,
                                           Cancellation* cancellation, bool wait_for_ready) {
  CallResult<Response> result;
  if (!channel) {
    result.status = internal::ChannelClosed();
    co_return result;
  }
  grpc::GenericStub stub(std::move(channel));
  grpc::ByteBuffer response;
  grpc::ClientContext context;
  if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
  context.set_wait_for_ready(wait_for_ready);
  if (cancellation) cancellation->Attach(&context);
  UnaryCall call(stub, context, method, request, response);
  result.status = co_await call.Run();
  if (cancellation) cancellation->Detach();
  if (result.ok()) {
    result.status = grpc::SerializationTraits<Response>::Deserialize(&response, &result.response);
  }
  co_return result;
}

// One server stream on the completion thread: sends the one `Empty` and half-closes, then reads
// until the core ends the call, decoding each item on the completion thread and handing the
// items and the end to the UI thread. An item that does not decode ends the call with
// INTERNAL. Deletes itself when the call is over.
template <class Item>
class StreamCall {
 public:
  // Items and the end wait in `pending`/`end` for the UI thread, which takes every waiting one
  // in one turn of its event loop: a burst of items costs one wake-up, not one each.
  struct Shared {
    std::atomic<bool> cancelled{false};
    grpc::ClientContext context;
    CoreClient::OnItem<Item> on_item;
    CoreClient::OnEnd on_end;

    // Above zero: after a delivery, the next one waits this long, so that a steady stream wakes
    // the UI thread a few dozen times a second rather than once per item.
    std::chrono::milliseconds coalesce{0};

    std::mutex mu;
    // The first `count` are waiting; the rest are delivered ones whose room the reader decodes
    // into again (a swap hands a message over, so a steady stream allocates little).
    std::vector<Item> pending;        // guarded by mu
    size_t count = 0;                 // guarded by mu
    std::vector<Item> spare;          // UI thread; the last delivery's items, for reuse
    std::optional<grpc::Status> end;  // guarded by mu
    bool posted = false;              // guarded by mu; a delivery is on its way

    // Completion thread: hands `item` over and takes an older message back in its place.
    void Push(Item& item, const std::shared_ptr<Shared>& self) {
      std::lock_guard lock(mu);
      if (count == pending.size()) pending.emplace_back();
      pending[count++].Swap(&item);
      PostLocked(self);
    }

    // Any thread, `mu` held: makes sure one delivery is on its way.
    static void PostLocked(const std::shared_ptr<Shared>& shared) {
      if (shared->posted) return;
      shared->posted = true;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [shared] { Deliver(shared); }, Qt::QueuedConnection);
    }
    // UI thread: the items that are waiting, in order, then the end if it came.
    static void Deliver(const std::shared_ptr<Shared>& shared) {
      std::vector<Item> items;
      size_t count = 0;
      std::optional<grpc::Status> end;
      {
        std::lock_guard lock(shared->mu);
        items.swap(shared->pending);
        count = std::exchange(shared->count, 0);
        shared->pending.swap(shared->spare);
        end = std::exchange(shared->end, std::nullopt);
        // With coalescing, a delivery that found items keeps the slot and comes back after the
        // pause for whatever arrives meanwhile; one that found nothing frees it.
        const bool again = shared->coalesce.count() > 0 && count > 0 && !end &&
                           !shared->cancelled;
        shared->posted = again;
        if (again) {
          QTimer::singleShot(shared->coalesce, QCoreApplication::instance(),
                             [shared] { Deliver(shared); });
        }
      }
      for (size_t i = 0; i < count; ++i) {
        if (shared->cancelled || !shared->on_item) break;
        shared->on_item(items[i]);
      }
      if (end && !shared->cancelled && shared->on_end) shared->on_end(*end);
      shared->spare = std::move(items);
    }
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

  // UI thread: starts the call; from here on it runs on the completion thread.
  static void Begin(std::shared_ptr<Shared> shared, std::shared_ptr<grpc::Channel> channel,
                    const std::string& method) {
    auto* call = new StreamCall(std::move(shared), std::move(channel));
    const grpc::internal::RpcMethod rpc(method.c_str(),
                                        grpc::internal::RpcMethod::SERVER_STREAMING);
    call->reader_.reset(grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
        call->channel_.get(), Completions::Queue(), rpc, &call->shared_->context,
        qcommon::Empty(), /*start=*/false, nullptr));
    call->reader_->StartCall(&call->started_);
  }

 private:
  // One kind of completion of the call.
  class Step final : public Completions::Waiter {
   public:
    Step(StreamCall* call, void (StreamCall::*on)(bool)) : call_(call), on_(on) {}
    void Complete(bool ok) override { (call_->*on_)(ok); }

   private:
    StreamCall* call_;
    void (StreamCall::*on_)(bool);
  };

  StreamCall(std::shared_ptr<Shared> shared, std::shared_ptr<grpc::Channel> channel)
      : shared_(std::move(shared)), channel_(std::move(channel)) {}

  void OnStarted(bool ok) {
    if (!ok) {
      reader_->Finish(&status_, &finished_);
      return;
    }
    reader_->Read(&buffer_, &read_);
  }

  void OnRead(bool ok) {
    if (ok) {
      grpc::Status decoded = grpc::SerializationTraits<Item>::Deserialize(&buffer_, &item_);
      if (decoded.ok()) {
        shared_->Push(item_, shared_);
        reader_->Read(&buffer_, &read_);
        return;
      }
      decode_error_ = std::move(decoded);
      shared_->context.TryCancel();
    }
    reader_->Finish(&status_, &finished_);
  }

  void OnFinished(bool /*ok*/) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->end = decode_error_ ? *decode_error_ : status_;
      Shared::PostLocked(shared_);
    }
    delete this;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader_;
  Step started_{this, &StreamCall::OnStarted};
  Step read_{this, &StreamCall::OnRead};
  Step finished_{this, &StreamCall::OnFinished};
  grpc::ByteBuffer buffer_;
  Item item_;  // decoded into, then swapped into the waiting items
  grpc::Status status_;
  std::optional<grpc::Status> decode_error_;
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

template <class Response, class Request>
QCoro::Task<CallResult<Response>> CoreClient::Unary(
    const std::string& method, const Request& request,
    std::optional<std::chrono::milliseconds> deadline, Cancellation* cancellation) {
  std::shared_ptr<grpc::Channel> channel = channel_->Current();
  grpc::ByteBuffer encoded;
  if (channel) encoded = Encode(request);
  return RunUnary<Response>(std::move(channel), method, std::move(encoded), deadline,
                            cancellation, /*wait_for_ready=*/false);
}

template <class Item>
std::unique_ptr<StreamSubscription> CoreClient::Stream(const std::string& method,
                                                       OnItem<Item> on_item, OnEnd on_end,
                                                       std::chrono::milliseconds coalesce) {
  using Call = StreamCall<Item>;
  auto shared = std::make_shared<typename Call::Shared>();
  shared->on_item = std::move(on_item);
  shared->on_end = std::move(on_end);
  shared->coalesce = coalesce;
  auto subscription = std::make_unique<typename Call::Subscription>(shared);
  std::shared_ptr<grpc::Channel> channel = channel_->Current();
  if (!channel) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [shared] {
          if (!shared->cancelled && shared->on_end) shared->on_end(internal::ChannelClosed());
        },
        Qt::QueuedConnection);
    return subscription;
  }
  Call::Begin(std::move(shared), std::move(channel), method);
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
  return Unary<qcore::CoreInfoResponse>(
      kStart, MakeStart(std::move(config_path), disable_memory_limit, std::move(config_name)),
      std::nullopt);
}

QCoro::Task<CallResult<qcore::CoreInfoResponse>> CoreClient::Restart(std::string config_path,
                                                                     bool disable_memory_limit,
                                                                     std::string config_name) {
  qcore::StartRequest request =
      MakeStart(std::move(config_path), disable_memory_limit, std::move(config_name));
  request.set_delay_start(true);
  return Unary<qcore::CoreInfoResponse>(kRestart, request, std::nullopt);
}

QCoro::Task<CallResult<qcore::CoreInfoResponse>> CoreClient::Stop() {
  return Unary<qcore::CoreInfoResponse>(kStop, qcommon::Empty(), std::nullopt);
}

QCoro::Task<CallResult<qcore::CoreInfoResponse>> CoreClient::ChangeQuarnVPNSettings(
    std::string settings_json) {
  qcore::ChangeQuarnVPNSettingsRequest request;
  request.set_quarnvpn_settings_json(std::move(settings_json));
  return Unary<qcore::CoreInfoResponse>(kChangeSettings, request, std::nullopt);
}

QCoro::Task<CallResult<qcore::ParseResponse>> CoreClient::Parse(
    std::string config_path, std::optional<std::string> temp_path) {
  qcore::ParseRequest request;
  request.set_config_path(std::move(config_path));
  if (temp_path) request.set_temp_path(std::move(*temp_path));
  request.set_debug(false);
  return Unary<qcore::ParseResponse>(kParse, request, std::nullopt);
}

QCoro::Task<CallResult<qcommon::Response>> CoreClient::SelectOutbound(std::string group_tag,
                                                                      std::string outbound_tag) {
  qcore::SelectOutboundRequest request;
  request.set_group_tag(std::move(group_tag));
  request.set_outbound_tag(std::move(outbound_tag));
  return Unary<qcommon::Response>(kSelectOutbound, request, std::chrono::milliseconds(1000));
}

QCoro::Task<CallResult<qcommon::Response>> CoreClient::UrlTest(std::string group_tag,
                                                               Cancellation* cancellation) {
  qcore::UrlTestRequest request;
  request.set_group_tag(std::move(group_tag));
  return Unary<qcommon::Response>(kUrlTest, request, std::nullopt, cancellation);
}

QCoro::Task<CallResult<WarpGeneration>> CoreClient::GenerateWarpConfig(std::string license_key,
                                                                       std::string account_id,
                                                                       std::string access_token) {
  qcore::GenerateWarpConfigRequest request;
  request.set_license_key(std::move(license_key));
  request.set_account_id(std::move(account_id));
  request.set_access_token(std::move(access_token));
  auto call =
      co_await Unary<qcore::WarpGenerationResponse>(kGenerateWarpConfig, request, std::nullopt);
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
  return Stream<qcore::CoreInfoResponse>(kCoreInfoListener, std::move(on_item),
                                         std::move(on_end));
}

std::unique_ptr<StreamSubscription> CoreClient::LogListener(OnItem<qcore::LogMessage> on_item,
                                                            OnEnd on_end) {
  // Log lines come in thousands a second; the screens follow them a frame at a time.
  return Stream<qcore::LogMessage>(kLogListener, std::move(on_item), std::move(on_end),
                                   std::chrono::milliseconds(16));
}

std::unique_ptr<StreamSubscription> CoreClient::GetSystemInfo(OnItem<qcore::SystemInfo> on_item,
                                                              OnEnd on_end) {
  return Stream<qcore::SystemInfo>(kGetSystemInfo, std::move(on_item), std::move(on_end));
}

std::unique_ptr<StreamSubscription> CoreClient::OutboundsInfo(OnItem<GroupListRows> on_item,
                                                              OnEnd on_end) {
  return Stream<GroupListRows>(kOutboundsInfo, std::move(on_item), std::move(on_end));
}

std::unique_ptr<StreamSubscription> CoreClient::MainOutboundsInfo(OnItem<GroupListRows> on_item,
                                                                  OnEnd on_end) {
  return Stream<GroupListRows>(kMainOutboundsInfo, std::move(on_item), std::move(on_end));
}

QCoro::Task<CallResult<hello::HelloResponse>> HelloClient::SayHello(std::string name,
                                                                    bool wait_for_ready) {
  hello::HelloRequest request;
  request.set_name(std::move(name));
  return RunUnary<hello::HelloResponse>(channel_, kSayHello, Encode(request),
                                        std::chrono::seconds(5), nullptr, wait_for_ready);
}

}  // namespace app::quarnvpncore

#include "tarvex/common/dialer/internal/fragment.h"

namespace tarvex::dialer::internal {

namespace {

namespace asio = boost::asio;

class Opaque final : public adapter::Stream {
 public:
  explicit Opaque(adapter::StreamPtr inner) : inner_(std::move(inner)) {}

  // Stream implementation; everything but `NativeHandle` passes to the fragmenting layer.
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    return inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  Destination LocalAddr() const override { return inner_->LocalAddr(); }
  Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  adapter::Stream* Lower() override { return inner_.get(); }

 private:
  adapter::StreamPtr inner_;
};

}  // namespace

adapter::StreamPtr NewFragmentConn(adapter::StreamPtr conn, const tls::TLSFragment& fragment) {
  auto fragmenting = tls::NewFragmentStream(std::move(conn), fragment);
  // The fragmenting layer passes the socket through for relays; keep them above it.
  if (fragmenting->NativeHandle() < 0) return fragmenting;
  return std::make_shared<Opaque>(std::move(fragmenting));
}

}  // namespace tarvex::dialer::internal

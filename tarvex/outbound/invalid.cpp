/*
 * Provides an outbound that carries no traffic and holds an error instead. Dials log the
 * destination and the error and then end with EOF, while connections handed to it are closed and
 * reported as handled. The logger may be null; the results are then the same without the lines.
 */
#include <utility>

#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound {

namespace {

class InvalidConfig final : public adapter::Outbound {
 public:
  InvalidConfig(std::shared_ptr<log::ContextLogger> logger, std::string tag, Error error)
      : logger_(std::move(logger)), tag_(std::move(tag)), error_(std::move(error)) {}

  // Dialer implementation.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override {
    Report(ctx, "InvalidConfiged connection to ", destination);
    co_return adapter::ErrEOF();
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override {
    Report(ctx, "InvalidConfiged packet connection to ", destination);
    co_return adapter::ErrEOF();
  }

  // Outbound implementation.
  std::vector<std::string> Dependencies() const override { return {}; }
  // Both networks are listed although neither is carried.
  std::vector<std::string> Network() const override { return {"udp", "tcp"}; }
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    // Closing comes first and does not depend on the logger. Only the info line is written on this
    // path, without the stored error.
    conn->Close();
    if (logger_) logger_->InfoContext(ctx, "InvalidConfiged connection to ", metadata.destination);
    // Success tells the caller that the connection has been dealt with; the refusal shows only in
    // the closed connection and the log.
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override {
    conn->Close();
    if (logger_) {
      logger_->InfoContext(ctx, "InvalidConfiged packet connection to ", metadata.destination);
    }
    co_return Ok();
  }
  std::string Tag() const override { return tag_; }
  // The error text is returned in place of a type name, so callers must not compare it with known
  // types.
  std::string Type() const override { return error_.message(); }

 private:
  // Writes two lines for a dial: the destination at info level, then the tag with the stored error
  // at error level.
  void Report(const Context& ctx, std::string_view what, const Destination& destination) {
    if (!logger_) return;
    logger_->InfoContext(ctx, what, destination);
    logger_->ErrorContext(ctx, tag_, error_);
  }

  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  Error error_;
};

}  // namespace

adapter::OutboundPtr NewInvalidConfig(std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                      Error error) {
  return std::make_shared<InvalidConfig>(std::move(logger), std::move(tag), std::move(error));
}

}  // namespace tarvex::outbound

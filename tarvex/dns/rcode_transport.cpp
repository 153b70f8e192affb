// The fixed-answer server of "rcode://" addresses.

#include <array>
#include <utility>

#include "tarvex/dns/errors.h"
#include "tarvex/dns/internal/base.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

// Answers each message on the spot with one fixed response code. It holds no connection, so
// starting, resetting and closing have nothing to do.
class RcodeTransport final : public internal::TransportBase {
 public:
  RcodeTransport(const TransportOptions& options, uint16_t rcode)
      : TransportBase(options), rcode_(rcode) {}

  Status Close() override { return Ok(); }
  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context, DNSMessagePtr message) override {
    if (!message) co_return ErrInvalidArgument();
    // The reply is built from the query itself, so different queries get their own replies with
    // the same code.
    co_return std::make_shared<message::Message>(message::RcodeReply(*message, rcode_));
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  bool Raw() const override { return true; }
  void Reset() override {}
  Status Start() override { return Ok(); }

 private:
  uint16_t rcode_;
};

// The array's size must equal the number of rows: with a larger size the spare rows would hold an
// empty name and code 0, and an empty name would then match.
constexpr std::array<std::pair<std::string_view, uint16_t>, 6> kRcodeNames = {{
    {"success", message::kRcodeSuccess},
    {"format_error", message::kRcodeFormatError},
    {"server_failure", message::kRcodeServerFailure},
    {"name_error", message::kRcodeNameError},
    {"not_implemented", message::kRcodeNotImplemented},
    {"refused", message::kRcodeRefused},
}};

}  // namespace

// The match is exact and case-sensitive: "refused" gives a code, "REFUSED" gives nullopt.
std::optional<uint16_t> ParseRcodeName(std::string_view name) {
  for (const auto& [text, code] : kRcodeNames) {
    if (text == name) return code;
  }
  return std::nullopt;
}

std::shared_ptr<Transport> NewRcodeTransport(const TransportOptions& options, uint16_t rcode) {
  return std::make_shared<RcodeTransport>(options, rcode);
}

}  // namespace tarvex::dns

#pragma once

// Shared pieces of the built-in servers.

#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/stream.h"
#include "tarvex/dns/transport.h"

namespace tarvex::dns::internal {

// Keeps the name, logger and dialer of a server.
class TransportBase : public Transport {
 public:
  explicit TransportBase(const TransportOptions& options)
      : name_(options.name), logger_(options.logger), dialer_(options.dialer) {}

  std::string Name() const override { return name_; }

 protected:
  std::string name_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<adapter::Dialer> dialer_;
};

// A random query id.
uint16_t RandomId();

// Whether `answer` answers `query`: a response with the query's id and the same first question
// (names compared without regard to case).
bool Answers(const message::Message& query, const message::Message& answer);

// Reads exactly `buf.size()` bytes.
asio::awaitable<Status> ReadFull(adapter::Stream& stream, std::span<uint8_t> buf);

}  // namespace tarvex::dns::internal

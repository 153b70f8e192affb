/*
 * Answers DNS queries by POSTing them through an HTTP client that keeps idle connections.
 * NewTransport checks the address and hands it on unchanged as the URL; Exchange packs a copy of
 * the message, sends it, and checks the unpacked body against the query before it puts the
 * caller's id back. closed_ is the one piece of state the class guards itself: once Close has set
 * it, Exchange refuses new queries.
 */
#include "tarvex/dns/https/transport.h"

#include <mutex>

#include "tarvex/common/errors.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/start_up.h"
#include "tarvex/dns/internal/base.h"

namespace tarvex::dns::https {
namespace {

constexpr char kMediaType[] = "application/dns-message";
// A DNS message never exceeds 65535 bytes; a larger body is not an answer.
constexpr size_t kMaxAnswerSize = 65535;

class HTTPSTransport final : public internal::TransportBase {
 public:
  HTTPSTransport(const TransportOptions& options, std::string url)
      : TransportBase(options), url_(std::move(url)), client_(ClientOptions(options)) {}

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      // Set before the idle connections are dropped; a query already past the check in Exchange is
      // not stopped by it.
      closed_ = true;
    }
    client_.CloseIdleConnections();
    return Ok();
  }

  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override {
    if (!message) co_return ErrInvalidArgument();
    {
      // The block ends the lock before the first co_await, so it is not held while the coroutine
      // is suspended.
      std::lock_guard lock(mu_);
      if (closed_) co_return adapter::ErrClosed();
    }
    // Id 0 keeps answers cacheable by HTTP caches (RFC 8484 section 4.1).
    message::Message query = *message;
    query.id = 0;
    auto packed = message::Pack(query);
    if (!packed.ok()) co_return packed.error();

    common::httpclient::Request request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"Content-Type", kMediaType}, {"Accept", kMediaType}};
    request.body.assign(packed->begin(), packed->end());
    auto response = co_await client_.Do(ctx, std::move(request));
    if (!response.ok()) co_return response.error();
    if (response->status != 200) {
      co_return Error::New("unexpected status: " + response->Status());
    }
    const std::string& body = response->body;
    auto answer = message::Unpack(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!answer.ok()) co_return answer.error();
    // Compared with the query as sent, before the id is restored: id 7 goes out as 0 and comes
    // back as 7.
    if (!internal::Answers(query, *answer)) co_return Error::New("dns: unexpected response");
    answer->id = message->id;
    co_return std::make_shared<message::Message>(std::move(*answer));
  }

  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  bool Raw() const override { return true; }
  // closed_ is left alone, so later queries are still accepted.
  void Reset() override { client_.CloseIdleConnections(); }
  Status Start() override { return Ok(); }

 private:
  // Static because it runs while the members are still being initialised.
  static common::httpclient::Options ClientOptions(const TransportOptions& options) {
    common::httpclient::Options out;
    out.dialer = options.dialer;
    out.attempt_http2 = true;
    out.max_body_size = kMaxAnswerSize;
    return out;
  }

  std::string url_;
  common::httpclient::Client client_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options) {
  TVX_ASSIGN_OR_RETURN(ServerAddress parsed, ParseServerAddress(options.address));
  // The destination is computed just to reject a bad host or port early; the client works from the
  // URL itself.
  if (auto server = ServerDestination(parsed, kDefaultPort); !server.ok()) return server.error();
  if (!options.dialer) return Error::New("missing dialer");
  return std::shared_ptr<Transport>(std::make_shared<HTTPSTransport>(options, options.address));
}

TVX_START_UP void RegisterTransport() { dns::RegisterTransport("https", NewTransport); }

}  // namespace tarvex::dns::https

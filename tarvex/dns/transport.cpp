/*
 * Turns the text of a DNS server address into a working transport. CreateTransport picks a
 * constructor from a process-wide registry, first by the whole text and then by the lower-cased
 * scheme, and runs it. The network constructors split the text with ParseServerAddress, turn the
 * parts into a destination with ServerDestination and hand that to the UDP or TCP transport. When
 * the options carry a valid client subnet and the result is raw, it is wrapped so that outgoing
 * messages gain the subnet. A scheme that is not built in must be registered before an address
 * using it is created.
 */
#include "tarvex/dns/transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "tarvex/common/domain.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Zero stands for "no port given". That is why an explicit "0" is refused: callers could not tell
// it from an absent port and would use the default.
Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return uint16_t{0};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` with the end of the text refuses trailing characters, as in "53x", where
  // from_chars stops after 53 without an error. A number too large for `unsigned` sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return ErrInvalidServerAddress();
  }
  return static_cast<uint16_t>(value);
}

// Adds the server's client subnet to queries that carry none.
class ClientSubnetTransport final : public Transport {
 public:
  ClientSubnetTransport(std::shared_ptr<Transport> inner, IPPrefix subnet)
      : inner_(std::move(inner)), subnet_(std::move(subnet)) {}

  Status Close() override { return inner_->Close(); }
  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override {
    if (message && !message::HasClientSubnetOption(*message)) {
      // Works on a copy because the caller's message must stay unchanged. A query that already has
      // a subnet option is forwarded as it is, so the client's own choice wins over the configured
      // one.
      auto with_subnet = std::make_shared<message::Message>(*message);
      Status set = message::SetClientSubnet(*with_subnet, subnet_);
      if (!set.ok()) co_return set.error();
      message = std::move(with_subnet);
    }
    co_return co_await inner_->Exchange(std::move(ctx), std::move(message));
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                      uint8_t strategy) override {
    co_return co_await inner_->Lookup(std::move(ctx), std::move(domain), strategy);
  }
  std::string Name() const override { return inner_->Name(); }
  bool Raw() const override { return inner_->Raw(); }
  void Reset() override { inner_->Reset(); }
  Status Start() override { return inner_->Start(); }

 private:
  std::shared_ptr<Transport> inner_;
  IPPrefix subnet_;
};

// The address is checked before the dialer, so a bad address is reported as such even when the
// dialer is missing too.
Result<std::shared_ptr<Transport>> NewNetwork(const TransportOptions& options, bool tcp) {
  TVX_ASSIGN_OR_RETURN(ServerAddress parsed, ParseServerAddress(options.address));
  TVX_ASSIGN_OR_RETURN(Destination server, ServerDestination(parsed, 53));
  if (!options.dialer) return Error::New("missing dialer");
  if (tcp) return NewTCPTransport(options, std::move(server));
  return NewUDPTransport(options, std::move(server));
}

class Registry {
 public:
  Registry() {
    constructors_["local"] =
        [](const TransportOptions& options) -> Result<std::shared_ptr<Transport>> {
      return NewLocalTransport(options, ServiceFromContext<common::WorkerPool>(options.context));
    };
    constructors_["udp"] = [](const TransportOptions& options) {
      return NewNetwork(options, /*tcp=*/false);
    };
    constructors_["tcp"] = [](const TransportOptions& options) {
      return NewNetwork(options, /*tcp=*/true);
    };
    constructors_["rcode"] =
        [](const TransportOptions& options) -> Result<std::shared_ptr<Transport>> {
      TVX_ASSIGN_OR_RETURN(ServerAddress parsed, ParseServerAddress(options.address));
      auto code = ParseRcodeName(parsed.host);
      if (!code) return Error::New("unknown rcode: " + options.name);
      return NewRcodeTransport(options, *code);
    };
    constructors_["dhcp"] = [](const TransportOptions&) -> Result<std::shared_ptr<Transport>> {
      return Error::New("DHCP is not included in this build, rebuild with -tags with_dhcp");
    };
  }

  void Set(std::string name, TransportConstructor constructor) {
    std::unique_lock lock(mu_);
    constructors_[std::move(name)] = std::move(constructor);
  }

  // Returns a copy, so the constructor runs after the lock is released. It may therefore call
  // CreateTransport or RegisterTransport itself without deadlock, and a concurrent Set cannot
  // replace it while it runs. An unknown name gives an empty function, which callers must test.
  TransportConstructor Find(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = constructors_.find(name);
    return it == constructors_.end() ? TransportConstructor() : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TransportConstructor> constructors_;
};

Registry& TheRegistry() {
  // Built on first use, so start-up code in other source files can register before this file's own
  // statics would be ready. It is never destroyed, so it also stays valid during program exit.
  static Registry* const kRegistry = new Registry();
  return *kRegistry;
}

}  // namespace

Result<ServerAddress> ParseServerAddress(std::string_view address) {
  ServerAddress out;
  std::string_view authority = address;
  if (auto sep = address.find("://"); sep != std::string_view::npos) {
    out.scheme = Lower(address.substr(0, sep));
    std::string_view rest = address.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    if (end != std::string_view::npos) out.path = std::string(rest.substr(end));
    // User information is not part of a server's address.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
  }
  out.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[2001:db8::1]:53" gives the host "2001:db8::1" and the port "53". Only a colon may follow the
  // closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return ErrInvalidServerAddress();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return ErrInvalidServerAddress();
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':');
             colon != std::string_view::npos &&
             authority.find(':', colon + 1) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // More than one colon without brackets: a bare IPv6 address, no port.
  out.host = std::string(host);
  TVX_ASSIGN_OR_RETURN(out.port, ParsePort(port));
  return out;
}

Result<Destination> ServerDestination(const ServerAddress& address, uint16_t default_port) {
  uint16_t port = address.port != 0 ? address.port : default_port;
  if (auto ip = ParseAddr(address.host); ip.ok()) return Destination(ip->Unmap(), port);
  if (address.host.empty() || !IsValidDomainName(address.host)) return ErrInvalidServerAddress();
  return Destination(address.host, port);
}

void RegisterTransport(std::string name, TransportConstructor constructor) {
  TheRegistry().Set(std::move(name), std::move(constructor));
}

Result<std::shared_ptr<Transport>> CreateTransport(const TransportOptions& options) {
  Registry& registry = TheRegistry();
  TransportConstructor constructor = registry.Find(options.address);
  if (!constructor) {
    std::string scheme = "udp";
    if (auto sep = options.address.find("://"); sep != std::string::npos) {
      // Only the looked-up scheme is lower-cased, not the registered name, so a scheme must be
      // registered in lower case to be found here.
      scheme = Lower(std::string_view(options.address).substr(0, sep));
    }
    constructor = registry.Find(scheme);
  }
  if (!constructor) return Error::New("unknown DNS server format: " + options.address);
  TVX_ASSIGN_OR_RETURN(std::shared_ptr<Transport> transport, constructor(options));
  // A transport that is not raw, such as "local", is returned unwrapped and the subnet has no
  // effect on it.
  if (options.client_subnet.IsValid() && transport->Raw()) {
    transport =
        std::make_shared<ClientSubnetTransport>(std::move(transport), options.client_subnet);
  }
  return transport;
}

}  // namespace tarvex::dns

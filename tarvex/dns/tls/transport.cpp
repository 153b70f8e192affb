#include "tarvex/dns/tls/transport.h"

#include "tarvex/common/start_up.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/dns/transports.h"
#include "tarvex/option/tls.h"

namespace tarvex::dns::tls {

Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options) {
  TVX_ASSIGN_OR_RETURN(ServerAddress parsed, ParseServerAddress(options.address));
  TVX_ASSIGN_OR_RETURN(Destination server, ServerDestination(parsed, kDefaultPort));
  if (!options.dialer) return Error::New("missing dialer");

  // The host itself is the name to verify: an IP literal is checked against the certificate's
  // IP entries and not sent as SNI.
  option::OutboundTLSOptions tls_options;
  tls_options.enabled = true;
  tls_options.server_name = parsed.host;
  TVX_ASSIGN_OR_RETURN(
      tarvex::common::tls::ConfigPtr config,
      tarvex::common::tls::NewSTDClient(options.context, parsed.host, tls_options));

  // The TCP server brings the framing and the connection reuse; it only needs its
  // connections to speak TLS.
  TransportOptions inner = options;
  inner.dialer = std::make_shared<tarvex::common::tls::Dialer>(options.dialer, std::move(config));
  return NewTCPTransport(inner, std::move(server));
}

TVX_START_UP void RegisterTransport() { dns::RegisterTransport("tls", NewTransport); }

}  // namespace tarvex::dns::tls

// The table of inbound type keywords and the records they select.

#include "tarvex/option/inbound.h"
#include "tarvex/option/inbound_records.h"

namespace tarvex::option {

// Both locals are static, so the table is built on the first call, once even when threads race,
// and the returned reference stays valid between calls.
const TypeTable& InboundTypes() {
  // A new inbound type needs a row here as well as its record. A keyword without a row is refused,
  // as in "unknown inbound type: nope".
  static const TypeEntry kTypes[] = {
      RecordType<TunInboundOptions>("tun"),
      RecordType<RedirectInboundOptions>("redirect"),
      RecordType<TProxyInboundOptions>("tproxy"),
      RecordType<DirectInboundOptions>("direct"),
      RecordType<SocksInboundOptions>("socks"),
      RecordType<HTTPMixedInboundOptions>("http"),
      RecordType<HTTPMixedInboundOptions>("mixed"),
      RecordType<ShadowsocksInboundOptions>("shadowsocks"),
      RecordType<VMessInboundOptions>("vmess"),
      RecordType<TrojanInboundOptions>("trojan"),
      RecordType<NaiveInboundOptions>("naive"),
      RecordType<HysteriaInboundOptions>("hysteria"),
      RecordType<ShadowTLSInboundOptions>("shadowtls"),
      RecordType<VLESSInboundOptions>("vless"),
      RecordType<TUICInboundOptions>("tuic"),
      RecordType<Hysteria2InboundOptions>("hysteria2"),
  };
  static const TypeTable kTable{kTypes};
  return kTable;
}

}  // namespace tarvex::option

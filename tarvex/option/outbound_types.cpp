// The table of outbound type keywords and the records they select.

#include "tarvex/option/outbound.h"
#include "tarvex/option/outbound_records.h"

namespace tarvex::option {

// A new outbound type needs its own line in this list. For a keyword that is not listed, the
// lookup finds no entry and the block methods of `Outbound` give false.
const TypeTable& OutboundTypes() {
  static const TypeEntry kTypes[] = {
      RecordType<DirectOutboundOptions>("direct"),
      NoRecordType("block"),
      NoRecordType("dns"),
      RecordType<SocksOutboundOptions>("socks"),
      RecordType<HTTPOutboundOptions>("http"),
      RecordType<ShadowsocksOutboundOptions>("shadowsocks"),
      RecordType<VMessOutboundOptions>("vmess"),
      RecordType<TrojanOutboundOptions>("trojan"),
      RecordType<WireGuardOutboundOptions>("wireguard"),
      RecordType<HysteriaOutboundOptions>("hysteria"),
      RecordType<TorOutboundOptions>("tor"),
      RecordType<SSHOutboundOptions>("ssh"),
      RecordType<ShadowTLSOutboundOptions>("shadowtls"),
      RecordType<ShadowsocksROutboundOptions>("shadowsocksr"),
      RecordType<VLESSOutboundOptions>("vless"),
      RecordType<TUICOutboundOptions>("tuic"),
      RecordType<Hysteria2OutboundOptions>("hysteria2"),
      RecordType<SelectorOutboundOptions>("selector"),
      RecordType<URLTestOutboundOptions>("urltest"),
      RecordType<XrayOutboundOptions>("xray"),
      RecordType<FreeForm>("custom"),
  };
  // Function-local statics are built once, on the first call and safely across threads, with
  // `kTypes` ready before the table made from it. A call from another file's static initializer
  // therefore still gets a finished table.
  static const TypeTable kTable{kTypes};
  return kTable;
}

}  // namespace tarvex::option

// The table of V2Ray transport type keywords and the records they select.

#include "tarvex/option/transport.h"
#include "tarvex/option/v2ray_transport.h"

namespace tarvex::option {

const TypeTable& TransportTypes() {
  static const TypeEntry kTypes[] = {
      RecordType<V2RayHTTPOptions>("http"),
      RecordType<V2RayWebsocketOptions>("ws"),
      RecordType<V2RayQUICOptions>("quic"),
      RecordType<V2RayGRPCOptions>("grpc"),
      RecordType<V2RayHTTPUpgradeOptions>("httpupgrade"),
  };
  static const TypeTable kTable{kTypes};
  return kTable;
}

}  // namespace tarvex::option

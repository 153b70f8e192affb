/*
 * Registers the constructors of the engine's optional parts, so that code building an instance can
 * find them later. One guarded block does all the work on the first call, and the V2Ray API gets a
 * constructor that only returns an error.
 */
#include "tarvex/include/include.h"

#include <mutex>

#include "tarvex/common/start_up.h"
#include "tarvex/experimental/cachefile/cache_file.h"
#include "tarvex/experimental/clashapi/server.h"
#include "tarvex/experimental/servers.h"
#include "tarvex/inbound/tun/tun.h"
#include "tarvex/outbound/dns/dns.h"
#include "tarvex/outbound/group/urltest_group.h"
#include "tarvex/outbound/http/http_outbound.h"
#include "tarvex/outbound/shadowsocks/shadowsocks_outbound.h"
#include "tarvex/outbound/socks/socks_outbound.h"
#include "tarvex/outbound/trojan/trojan.h"
#include "tarvex/outbound/vless/vless.h"
#include "tarvex/outbound/vmess/vmess.h"

namespace tarvex::include {

TVX_START_UP void Register() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so on return the registrations are
  // in place. Nothing inside may call `Register` again, as the nested call would wait for itself.
  std::call_once(once, [] {
    experimental::cachefile::RegisterConstructor();
    experimental::clashapi::Register();
    inbound::tun::Register();
    outbound::dns::RegisterDNS();
    outbound::group::Register();
    outbound::http::RegisterHTTP();
    outbound::shadowsocks::RegisterShadowsocks();
    outbound::socks::RegisterSocks();
    outbound::trojan::RegisterTrojan();
    outbound::vless::RegisterVLESS();
    outbound::vmess::RegisterVMess();
    experimental::RegisterV2RayServerConstructor(
        [](std::shared_ptr<log::ContextLogger>,
           const option::V2RayAPIOptions&) -> Result<std::shared_ptr<adapter::V2RayServer>> {
          return Error::New(
              "v2ray api is not included in this build, rebuild with -tags with_v2ray_api");
        });
  });
}

}  // namespace tarvex::include

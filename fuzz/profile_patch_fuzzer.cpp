// Profile outbounds and inbounds are outside input. Whatever keys an engine-valid profile holds,
// the build with every patch on either succeeds with a configuration that reads back strictly,
// or fails with the patch error of one entry. The build runs offline
// (fuzz/offline_build_settings.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/v2/config/build.h"
#include "fuzz/offline_build_settings.h"
#include "tarvex/option/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::v2::config;
  auto profile = tarvex::option::ParseOptions(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profile.ok()) return 0;
  QuarnVPNOptions options = DefaultQuarnVPNOptions();
  options.enable_full_config = true;
  options.tls_tricks.enable_fragment = true;
  options.tls_tricks.enable_padding = true;
  options.tls_tricks.mixed_sni_case = true;
  options.mux.enable = true;
  options.force_hysteria2_obfs = true;
  options.dns.enable_fake_dns = true;
  options.dns.enable_dns_routing = true;
  auto built = BuildConfigJson(options, *profile, fuzz::OfflineBuildSettings());
  if (!built.ok()) {
    const std::string& m = built.error().message();
    if (!m.starts_with("error patching outbound[") && !m.starts_with("error patching inbound[")) std::abort();
    return 0;
  }
  if (!tarvex::option::ParseOptions(*built).ok()) std::abort();
  return 0;
}

// Parses arbitrary plug-in option texts, and builds both plug-ins from those that parse (no
// connection is made: building only reads the options; texts naming a certificate file are
// only parsed).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarvex/transport/sip003/plugin.h"

using namespace tarvex;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = transport::sip003::ParsePluginOptions(text);
  if (!args.ok()) {
    Check(!args.error().message().empty());
    return 0;
  }
  for (const auto& [key, values] : args->values()) Check(!key.empty() && !values.empty());
  // Certificate paths would make the TLS client read files; they are no part of the syntax.
  if (args->Has("cert")) return 0;
  for (const char* name : {"obfs-local", "v2ray-plugin"}) {
    auto plugin = transport::sip003::CreatePlugin(Context(), name, text, nullptr, nullptr,
                                                  Destination("server.test", 8388));
    Check(plugin.ok() || !plugin.error().message().empty());
  }
  return 0;
}

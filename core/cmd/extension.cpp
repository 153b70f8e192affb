#include "core/cmd/extension.h"

namespace core::cmd {

tarvex::Status StartTestExtensionServer(const std::string& allow_origin) {
  (void)allow_origin;
  // The HTTPS side (gRPC-Web and the extension's pages) is not built yet; nothing is started.
  return tarvex::Error::New("the extension test server is not part of this build");
}

}  // namespace core::cmd

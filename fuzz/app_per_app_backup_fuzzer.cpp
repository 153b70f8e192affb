// A per-app backup comes from a file or the clipboard: any bytes, read in either form, must give
// a backup or an error, never a crash, and a backup read must survive writing and reading back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/features/per_app_proxy/per_app_proxy_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using app::features::per_app_proxy::PerAppProxyBackup;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (auto read : {&PerAppProxyBackup::FromDocument, &PerAppProxyBackup::FromFileForm}) {
    auto backup = read(text);
    if (!backup.ok()) continue;
    auto document = PerAppProxyBackup::FromDocument(backup->ToDocument());
    auto file = PerAppProxyBackup::FromFileForm(backup->ToFileForm());
    if (!document.ok() || !file.ok() || !(*document == *backup) || !(*file == *backup)) {
      std::abort();
    }
  }
  return 0;
}

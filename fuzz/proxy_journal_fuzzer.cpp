// The recovery journal of the desktop proxy switch is read back from disk after a crash:
// reading any text must never crash, and a journal that reads must read again the same after
// being written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/v2/qcore/user_proxy.h"

using core::v2::qcore::DecodeProxyJournal;
using core::v2::qcore::EncodeProxyJournal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kFile = {"Flags", "ProxyServer", "ProxyOverride",
                                                 "AutoConfigURL"};
  static const std::vector<std::string> kDesktop = {
      "mode",      "autoconfig-url", "ignore-hosts", "http.host",  "http.port",  "https.host",
      "https.port", "ftp.host",      "ftp.port",     "socks.host", "socks.port"};
  for (const auto* names : {&kFile, &kDesktop}) {
    auto journal = DecodeProxyJournal(text, *names);
    if (!journal.ok()) {
      if (journal.error().message().empty()) std::abort();
      continue;
    }
    if (journal->Version != 1 || journal->State.Raw.size() != names->size()) std::abort();
    auto again = DecodeProxyJournal(EncodeProxyJournal(*journal), *names);
    if (!again.ok() || again->OwnerPID != journal->OwnerPID || !(again->State == journal->State)) {
      std::abort();
    }
  }
  return 0;
}

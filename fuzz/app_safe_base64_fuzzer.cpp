// Pasted texts and subscription bodies are tried as base64. The decoding never fails: it gives
// the text itself or a decoded text whose own encoding is as long as the input and decodes to it
// again.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/features/profile/data/profile_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using app::features::profile::data::ProfileParser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = ProfileParser::safeDecodeBase64(text);
  if (decoded == text) return 0;
  const QByteArray encoded =
      QByteArray(decoded.data(), static_cast<qsizetype>(decoded.size())).toBase64();
  const std::string again = ProfileParser::safeDecodeBase64(encoded.toStdString());
  if (static_cast<size_t>(encoded.size()) != text.size() || again != decoded) std::abort();
  return 0;
}

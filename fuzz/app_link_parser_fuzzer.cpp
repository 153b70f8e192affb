// Pasted and deep-linked texts are read for subscription links. Reading never fails for texts
// that are no import link, and a found link's share link names the link again in its fragment.
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/features/profile/add/link_parser/link_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using app::features::profile::add::link_parser::LinkParser;
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto found = LinkParser::parse(text);
  if (!found.ok()) {
    // Only the app's own import links fail, and only without a path.
    if (!text.trimmed().startsWith(QLatin1String("quarnvpn"), Qt::CaseInsensitive)) std::abort();
    return 0;
  }
  if (!found->has_value()) return 0;
  const QString share = LinkParser::generateSubShareLink((*found)->url, (*found)->name);
  if (share.isEmpty()) return 0;
  const QUrl link(share, QUrl::StrictMode);
  if (!link.isValid() || link.fragment(QUrl::FullyDecoded) != (*found)->name) std::abort();
  return 0;
}

#pragma once

// `LinkParser`: finds a subscription in a pasted, shared or deep-linked text, and builds the share
// link of a subscription. A found link is a name (possibly empty) and the subscription's URL.

#include <QString>

#include <optional>

#include "tarvex/common/error.h"

namespace app::features::profile::add::link_parser {

struct ProfileLink {
  QString name;
  QString url;
  friend bool operator==(const ProfileLink&, const ProfileLink&) = default;
};

class LinkParser {
 public:
  // `simple`, and `deep` when that finds nothing. Fails where `deep` fails.
  static tarvex::Result<std::optional<ProfileLink>> parse(const QString& text);
  // An http, https or ftp subscription URL as it is; its `name` parameter names it.
  static std::optional<ProfileLink> simple(const QString& text);
  // A "quarnvpn" (or other known scheme) link that carries a subscription URL. A "quarnvpn"
  // link with neither a `url` parameter nor a path fails.
  static tarvex::Result<std::optional<ProfileLink>> deep(const QString& text);
  // The subscription's URL with `name` as its fragment; "" when `url` does not parse.
  static QString generateSubShareLink(const QString& url, const QString& name);
};

}  // namespace app::features::profile::add::link_parser

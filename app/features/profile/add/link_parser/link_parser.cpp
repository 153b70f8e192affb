#include "app/features/profile/add/link_parser/link_parser.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <array>

#include "app/core/preferences/validators.h"

namespace app::features::profile::add::link_parser {
namespace {

// The first value of the query parameter `key` as written in the link, before any decoding.
std::optional<QString> RawParameter(const QUrl& url, const QString& key) {
  if (!url.hasQuery()) return std::nullopt;
  const QString query = url.query(QUrl::FullyEncoded);
  for (const QString& pair : query.split('&')) {
    const qsizetype equals = pair.indexOf('=');
    const QString name = equals < 0 ? pair : pair.left(equals);
    if (QUrl::fromPercentEncoding(name.toUtf8()) != key) continue;
    return equals < 0 ? QString() : pair.mid(equals + 1);
  }
  return std::nullopt;
}

QString Decoded(const QString& raw) { return QUrl::fromPercentEncoding(raw.toUtf8()); }

// Names are written by forms and share sheets, which encode a blank as "+".
QString DecodedName(const std::optional<QString>& raw) {
  if (!raw) return {};
  QString text = *raw;
  text.replace('+', ' ');
  return Decoded(text);
}

// The schemes of other clients' import links that carry the subscription as `url`.
constexpr std::array<const char*, 6> kUrlParameterSchemes = {
    "v2ray", "v2rayn", "v2rayng", "clash", "clashmeta", "tarvex"};

}  // namespace

tarvex::Result<std::optional<ProfileLink>> LinkParser::parse(const QString& text) {
  if (auto link = simple(text)) return link;
  return deep(text);
}

std::optional<ProfileLink> LinkParser::simple(const QString& text) {
  if (!core::preferences::IsUrl(text)) return std::nullopt;
  const QUrl url(text.trimmed());
  return ProfileLink{DecodedName(RawParameter(url, QStringLiteral("name"))),
                     url.toString(QUrl::FullyEncoded)};
}

tarvex::Result<std::optional<ProfileLink>> LinkParser::deep(const QString& text) {
  const QString trimmed = text.trimmed();
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::optional<ProfileLink>();
  // The scheme must be followed by an authority part ("scheme://").
  if (trimmed.mid(url.scheme().size(), 3) != QStringLiteral("://")) {
    return std::optional<ProfileLink>();
  }
  const QString scheme = url.scheme().toLower();
  const auto url_parameter = RawParameter(url, QStringLiteral("url"));
  if (scheme == QStringLiteral("quarnvpn")) {
    if (url_parameter) {
      return std::optional<ProfileLink>(ProfileLink{
          DecodedName(RawParameter(url, QStringLiteral("name"))), Decoded(*url_parameter)});
    }
    const QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty()) {
      return tarvex::Error::New(
        "the link names no subscription: its path is empty");
    }
    QString target = path.mid(1);
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded);
    return std::optional<ProfileLink>(
        ProfileLink{url.fragment(QUrl::FullyEncoded), std::move(target)});
  }
  for (const char* known : kUrlParameterSchemes) {
    if (scheme != QLatin1String(known)) continue;
    if (!url_parameter) return std::optional<ProfileLink>();
    return std::optional<ProfileLink>(ProfileLink{
        DecodedName(RawParameter(url, QStringLiteral("name"))), Decoded(*url_parameter)});
  }
  return std::optional<ProfileLink>();
}

QString LinkParser::generateSubShareLink(const QString& url, const QString& name) {
  const QUrl parsed(url.trimmed(), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().isEmpty()) return {};
  // The user information stays out: a share link is meant to be passed on.
  QUrl share;
  share.setScheme(parsed.scheme());
  share.setHost(parsed.host(QUrl::FullyEncoded), QUrl::StrictMode);
  share.setPort(parsed.port());
  share.setPath(parsed.path(QUrl::FullyEncoded), QUrl::StrictMode);
  if (parsed.hasQuery()) share.setQuery(parsed.query(QUrl::FullyEncoded), QUrl::StrictMode);
  share.setFragment(name, QUrl::DecodedMode);
  return share.toString(QUrl::FullyEncoded);
}

}  // namespace app::features::profile::add::link_parser

// Subscription answers are outside input: their bodies' comment keys, their usage, title,
// disposition and interval headers and the profile's URL. The first line of the input is the
// URL, every other line also serves as the value of each header; the whole input is the body.
// The readers must stay within their limits (at most 29 keys, lower case, one value each; usage
// totals never 0) and never crash.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/v2/qcore/instance/standalone.h"
#include "core/v2/qcore/profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace profile = core::v2::qcore::profile;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto keys = profile::ParseHeadersFromContent(body);
  if (keys.size() > 29) std::abort();
  for (const auto& [key, values] : keys) {
    if (values.size() != 1 || values.front().empty()) std::abort();
    for (char c : key) {
      if (std::isupper(static_cast<unsigned char>(c))) std::abort();
    }
  }

  const size_t line_end = body.find('\n');
  std::string url(body.substr(0, line_end));
  std::string value(line_end == std::string_view::npos ? "" : body.substr(line_end + 1));
  core::v2::qcommon::request::Header header;
  for (const char* name : {"Profile-Title", "Content-Disposition", "Profile-Update-Interval",
                           "Subscription-Userinfo", "Profile-Web-Page-Url", "Support-Url"}) {
    header[name] = {value};
  }
  ::profile::ProfileEntity entity;
  entity.set_url(url);
  profile::Parse(entity, header);
  if (entity.name().empty() || !entity.has_sub_info() || !entity.has_options()) std::abort();
  if (entity.sub_info().total() == 0 || entity.sub_info().expire() == 0) std::abort();

  (void)profile::ParseSubscriptionInfo(body);
  (void)core::v2::qcore::instance::ExtractRefreshInterval(header, body);
  return 0;
}
